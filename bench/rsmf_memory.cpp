// Writes the sources of the RSMF memory benchmark (bench/rsmf_memory.sh): one conversation with
// Ann whose attachments add up to about --mib MiB (600 by default): --videos videos of
// --video-mib MiB each (random bytes in a .mov: the export only hashes and copies them), then
// photos copied in turn from the seed files of --seeds (camera JPEGs and HEIC pictures that real
// encoders made; each HEIC gets a JPEG rendering in the export) until the total is reached. Text
// messages lie between them. The same conversation is written three ways:
//   FOLDER/plain/<udid>       a plain backup
//   FOLDER/encrypted/<udid>   its encrypted twin (pass phrase "bench pass phrase", small counts)
//   FOLDER/android.xml        an Android export in which each attachment is an MMS part in Base64
// and a line of figures is printed.
//
// Usage: bench_rsmf_memory FOLDER --seeds DIR [--mib N] [--videos N] [--video-mib N] [--messages N]
#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/backup_builder.h"
#include "support/encrypted_backup_writer.h"

namespace {

using namespace casebind::test;
namespace fs = std::filesystem;

constexpr std::uint64_t MIB = 1 << 20;
const char* const UDID = "00008110-RSMF00000000001";
const char* const ANN = "+15551230001";

struct Plan {
    fs::path folder;
    fs::path seeds;
    std::uint64_t mib = 600;
    int videos = 3;
    std::uint64_t video_mib = 150;
    int messages = 2000;
};

struct Attachment {
    std::string name;  // IMG_0001.mov, IMG_0002.JPG, ...
    std::string mime;
    fs::path seed;     // empty: random bytes of `size`
    std::uint64_t size = 0;
};

std::string mime_of(const fs::path& seed) {
    std::string ext = seed.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".heic") return "image/heic";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    throw std::runtime_error("seed of no known kind: " + seed.string());
}

std::vector<Attachment> attachments_of(const Plan& plan) {
    std::vector<fs::path> seeds;
    for (const auto& entry : fs::directory_iterator(plan.seeds))
        if (entry.is_regular_file()) seeds.push_back(entry.path());
    std::sort(seeds.begin(), seeds.end());
    if (seeds.empty()) throw std::runtime_error("no seed files in " + plan.seeds.string());
    std::vector<Attachment> list;
    std::uint64_t total = 0;
    auto name = [&list](const std::string& ext) {
        char text[32];
        std::snprintf(text, sizeof text, "IMG_%04zu%s", list.size() + 1, ext.c_str());
        return std::string(text);
    };
    for (int i = 0; i < plan.videos; ++i) {
        list.push_back({name(".MOV"), "video/quicktime", {}, plan.video_mib * MIB});
        total += plan.video_mib * MIB;
    }
    for (std::size_t i = 0; total < plan.mib * MIB; ++i) {
        const fs::path& seed = seeds[i % seeds.size()];
        std::string ext = seed.extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        list.push_back({name(ext), mime_of(seed), seed, fs::file_size(seed)});
        total += list.back().size;
    }
    return list;
}

// The attachment's bytes, a piece at a time.
void for_each_piece(const Attachment& a, const std::function<void(const char*, std::size_t)>& take) {
    std::vector<char> piece(3 * (1 << 18));  // a multiple of 3: Base64 of the pieces joins up
    if (!a.seed.empty()) {
        std::ifstream in(a.seed, std::ios::binary);
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
            take(piece.data(), static_cast<std::size_t>(in.gcount()));
        return;
    }
    std::mt19937_64 random(a.size);
    for (std::uint64_t left = a.size; left > 0;) {
        for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
            const std::uint64_t word = random();
            std::copy_n(reinterpret_cast<const char*>(&word), 8, piece.data() + i);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        take(piece.data(), n);
        left -= n;
    }
}

void write_file(const Attachment& a, const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for_each_piece(a, [&out](const char* data, std::size_t n) { out.write(data, static_cast<std::streamsize>(n)); });
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string filename_column(const Attachment& a, std::size_t i) {
    char folder[64];
    std::snprintf(folder, sizeof folder, "~/Library/SMS/Attachments/%02zx/%02zu/A%zu/", i % 256, i % 100, i);
    return folder + a.name;
}

// Message n's Apple date: one a minute from 2024-03-01.
std::int64_t date_of(int n) { return apple_ns(2024, 3, 1) + std::int64_t{n} * 60'000'000'000; }

// Which message carries attachment i: spread evenly over the conversation.
int carrier(std::size_t i, std::size_t count, int messages) {
    return 1 + static_cast<int>(i * static_cast<std::size_t>(messages) / count);
}

void write_backup(const Plan& plan, const std::vector<Attachment>& attachments, const fs::path& folder, bool encrypted) {
    MessagesDb db{.handles = {{.rowid = 1, .id = ANN}}, .chats = {{.rowid = 1, .chat_identifier = ANN, .handles = {1}}}};
    for (int n = 1; n <= plan.messages; ++n)
        db.messages.push_back({.rowid = n, .chats = {1}, .text = "Message " + std::to_string(n), .date = date_of(n),
                               .is_from_me = n % 3 == 0, .handle_id = n % 3 == 0 ? 0 : 1});
    BackupSpec backup;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        const std::string column = filename_column(attachments[i], i);
        db.attachments.push_back({.rowid = static_cast<std::int64_t>(i + 1),
                                  .messages = {carrier(i, attachments.size(), plan.messages)},
                                  .filename = column,
                                  .mime_type = attachments[i].mime,
                                  .transfer_name = attachments[i].name,
                                  .total_bytes = static_cast<std::int64_t>(attachments[i].size)});
        StoredFile file = attachment_file(column, "");
        file.on_disk = false;  // written below, a piece at a time
        backup.files.push_back(std::move(file));
    }
    backup.messages = std::move(db);
    build_backup(backup, folder);
    for (std::size_t i = 0; i < attachments.size(); ++i)
        write_file(attachments[i], stored_path(folder, backup.files[i].domain, backup.files[i].relative_path));
    if (encrypted) encrypt_backup_folder(folder, EncryptionSpec{.pass_phrase = "bench pass phrase"});
}

// An "SMS Backup & Restore" export of the same conversation: texts as SMS, each attachment an
// MMS of its own with the part's bytes in Base64 on its one line, as the app writes them.
void write_android(const Plan& plan, const std::vector<Attachment>& attachments, const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::int64_t start_ms = 1709280000000;  // 2024-03-01T08:00:00Z
    out << "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n<smses count=\""
        << plan.messages + static_cast<int>(attachments.size()) << "\" type=\"full\">\n";
    std::size_t next = 0;
    for (int n = 1; n <= plan.messages; ++n) {
        const std::int64_t ms = start_ms + std::int64_t{n} * 60'000;
        out << "  <sms protocol=\"0\" address=\"" << ANN << "\" date=\"" << ms << "\" type=\"" << (n % 3 == 0 ? 2 : 1)
            << "\" body=\"Message " << n << "\" read=\"1\" contact_name=\"Ann\" />\n";
        for (; next < attachments.size() && carrier(next, attachments.size(), plan.messages) == n; ++next) {
            const Attachment& a = attachments[next];
            out << "  <mms date=\"" << ms + 1000 << "\" ct_t=\"application/vnd.wap.multipart.related\" msg_box=\"1\" address=\""
                << ANN << "\" read=\"1\" contact_name=\"Ann\">\n    <parts>\n      <part seq=\"0\" ct=\"" << a.mime
                << "\" name=\"" << a.name << "\" cl=\"" << a.name << "\" data=\"";
            for_each_piece(a, [&out](const char* data, std::size_t n) {
                out << QByteArray::fromRawData(data, static_cast<qsizetype>(n)).toBase64().toStdString();
            });
            out << "\" />\n    </parts>\n    <addrs>\n      <addr address=\"" << ANN
                << "\" type=\"137\" charset=\"106\" />\n    </addrs>\n  </mms>\n";
        }
    }
    out << "</smses>\n";
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

Plan parse(int argc, char** argv) {
    if (argc < 2) throw std::runtime_error("usage");
    Plan plan;
    plan.folder = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--seeds") plan.seeds = value;
        else if (option == "--mib") plan.mib = std::stoull(value);
        else if (option == "--videos") plan.videos = std::stoi(value);
        else if (option == "--video-mib") plan.video_mib = std::stoull(value);
        else if (option == "--messages") plan.messages = std::stoi(value);
        else throw std::runtime_error("unknown option " + option);
    }
    if (plan.seeds.empty()) throw std::runtime_error("--seeds DIR is required");
    return plan;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Plan plan = parse(argc, argv);
        const std::vector<Attachment> attachments = attachments_of(plan);
        write_backup(plan, attachments, plan.folder / "plain" / UDID, false);
        write_backup(plan, attachments, plan.folder / "encrypted" / UDID, true);
        write_android(plan, attachments, plan.folder / "android.xml");
        std::uint64_t total = 0, videos = 0, jpegs = 0, heics = 0;
        for (const Attachment& a : attachments) {
            total += a.size;
            videos += a.mime.starts_with("video/");
            jpegs += a.mime == "image/jpeg";
            heics += a.mime == "image/heic";
        }
        std::printf("one conversation of %d messages with %zu attachments of %.1f MiB: %llu videos of %llu MiB, "
                    "%llu camera JPEGs, %llu HEIC pictures\n",
                    plan.messages, attachments.size(), static_cast<double>(total) / MIB,
                    static_cast<unsigned long long>(videos), static_cast<unsigned long long>(plan.video_mib),
                    static_cast<unsigned long long>(jpegs), static_cast<unsigned long long>(heics));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_rsmf_memory: " << e.what()
                  << "\nusage: bench_rsmf_memory FOLDER --seeds DIR [--mib N] [--videos N] [--video-mib N] [--messages N]\n";
        return 2;
    }
}
