// Writes a plain backup of about 1 GB for the package benchmark (bench/package_throughput.sh): a
// messages database with hundreds of thousands of messages of varied length in many chats, and
// attachment files of random (incompressible) bytes, as photos and videos are, or with
// `--attachment-kind text`, of text that Deflate shrinks to about a quarter, as documents and logs,
// or with `--attachment-seeds DIR`, copies of the files of DIR in turn (photos and video that real
// encoders made), whatever their sizes.
//
// Usage: bench_package_fixture FOLDER [--messages N] [--chats N] [--attachments N] [--attachment-kib N]
//                              [--first-attachment-mib N] [--attachment-kind random|text]
//                              [--attachment-seeds DIR] [--encrypt PASS]
//        bench_package_fixture --derivation-seconds
//
// The same options give the same bytes, so a second run with --encrypt makes the encrypted twin
// of a plain backup (encrypted with small iteration counts: the package benchmark times the build,
// and --derivation-seconds times one real-cost pass-phrase derivation on its own).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <chrono>
#include <optional>

#include "lexora/crypto/backup_crypto.h"
#include "support/backup_builder.h"
#include "support/encrypted_backup_writer.h"
#include "support/random.h"

namespace {

using namespace casebind::test;
namespace fs = std::filesystem;

const char* const kPhrases[] = {
    "ok",
    "Sounds good, see you then.",
    "Can you send me the address again?",
    "I'm running about ten minutes late, sorry!",
    "Did you get a chance to look at the documents I sent over yesterday afternoon?",
    "Yes",
    "Thanks so much \xF0\x9F\x99\x8F",
    "Let me check with the landlord and get back to you before the end of the week.",
    "Call me when you're free",
    "Here are the photos from the inspection, the damage to the kitchen ceiling is worse than we thought.",
    "lol",
    "The meeting moved to Thursday at 3pm, same room as last time.",
};

// An attachment of `size` bytes: random ones (as photos and videos are), or with `text`, phrases and
// numbers in a random order (about as compressible as a document or a log).
void write_attachment(const fs::path& path, std::uint64_t size, Random& random, bool text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk;
    while (size > 0) {
        chunk.clear();
        while (chunk.size() < (std::size_t{1} << 17)) {
            if (!text) {
                const std::uint64_t word = random.next();
                chunk.append(reinterpret_cast<const char*>(&word), sizeof word);
                continue;
            }
            chunk += kPhrases[random.next() % std::size(kPhrases)];
            chunk += ' ';
            chunk += std::to_string(random.next() % 1000000);
            char id[24];
            std::snprintf(id, sizeof id, " %016llx\n", static_cast<unsigned long long>(random.next()));
            chunk += id;
        }
        const std::uint64_t n = std::min<std::uint64_t>(size, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        size -= n;
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// One derivation of a real backup's key bag: PBKDF2-HMAC-SHA256 over 10,000,000 rounds, then
// PBKDF2-HMAC-SHA1 over 10,000.
double real_derivation_seconds() {
    const auto start = std::chrono::steady_clock::now();
    const lexora::Bytes salt(20, 7);
    auto first = lexora::crypto::pbkdf2_hmac_sha256(lexora::crypto::view("correct horse battery staple"), salt,
                                                    10'000'000, 32);
    lexora::crypto::pbkdf2_hmac_sha1(first.view(), salt, 10'000, 32);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--derivation-seconds") {
        std::printf("%.2f\n", real_derivation_seconds());
        return 0;
    }
    if (argc < 2) {
        std::cerr << "usage: bench_package_fixture FOLDER [--messages N] [--chats N] [--attachments N] "
                     "[--attachment-kib N] [--first-attachment-mib N] [--attachment-kind random|text] "
                     "[--attachment-seeds DIR] [--encrypt PASS]\n";
        return 2;
    }
    const fs::path folder = argv[1];
    SyntheticMessagesSpec plan{.chats = 120, .messages = 300'000, .attachments = 2'000, .group_every = 8};
    long long attachment_kib = 470;  // average size; sizes spread from half to one and a half times it
    long long first_attachment_mib = 0;
    bool text_attachments = false;
    std::optional<std::string> pass_phrase;
    std::vector<fs::path> seeds;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--encrypt") {
            pass_phrase = argv[i + 1];
            continue;
        }
        if (option == "--attachment-seeds") {
            for (const auto& entry : fs::directory_iterator(argv[i + 1]))
                if (entry.is_regular_file()) seeds.push_back(entry.path());
            std::sort(seeds.begin(), seeds.end());
            if (seeds.empty()) {
                std::cerr << "no seed files in " << argv[i + 1] << "\n";
                return 2;
            }
            continue;
        }
        if (option == "--attachment-kind") {
            text_attachments = std::string(argv[i + 1]) == "text";
            if (!text_attachments && std::string(argv[i + 1]) != "random") {
                std::cerr << "unknown attachment kind " << argv[i + 1] << "\n";
                return 2;
            }
            continue;
        }
        const long long value = std::stoll(argv[i + 1]);
        if (option == "--messages") plan.messages = static_cast<int>(value);
        else if (option == "--chats") plan.chats = static_cast<int>(value);
        else if (option == "--attachments") plan.attachments = static_cast<int>(value);
        else if (option == "--attachment-kib") attachment_kib = value;
        else if (option == "--first-attachment-mib") first_attachment_mib = value;
        else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }

    MessagesDb db = synthetic_messages_db(plan);
    for (auto& message : db.messages) {
        const auto pick = static_cast<std::size_t>(message.rowid * 7919 % std::size(kPhrases));
        message.text = kPhrases[pick];
    }
    BackupSpec backup;
    backup.date = utc_date(2024, 3, 28, 18, 5, 0);
    // The attachments are listed in the manifest here and written below, one at a time, so the
    // gigabyte never sits in memory.
    for (const auto& attachment : db.attachments) {
        StoredFile file = attachment_file(*attachment.filename, "");
        file.on_disk = false;
        backup.files.push_back(std::move(file));
    }
    backup.messages = std::move(db);
    build_backup(backup, folder);

    Random random{20240328};
    std::uint64_t total = 0;
    for (const auto& file : backup.files) {
        std::uint64_t size = static_cast<std::uint64_t>(attachment_kib) * 1024 / 2 +
                             random.next() % (static_cast<std::uint64_t>(attachment_kib) * 1024 + 1);
        if (&file == &backup.files.front() && first_attachment_mib > 0) {
            size = static_cast<std::uint64_t>(first_attachment_mib) * 1024 * 1024;
        }
        const fs::path path = stored_path(folder, file.domain, file.relative_path);
        if (!seeds.empty()) {
            const fs::path& seed = seeds[static_cast<std::size_t>(&file - backup.files.data()) % seeds.size()];
            fs::create_directories(path.parent_path());
            fs::copy_file(seed, path, fs::copy_options::overwrite_existing);
            total += fs::file_size(seed);
            continue;
        }
        write_attachment(path, size, random, text_attachments);
        total += size;
    }
    if (pass_phrase) encrypt_backup_folder(folder, EncryptionSpec{.pass_phrase = *pass_phrase});
    std::printf("%s%s: %d messages in %d chats, %zu attachment files (%.1f MiB)\n", pass_phrase ? "encrypted " : "", folder.string().c_str(),
                plan.messages, plan.chats, backup.files.size(), static_cast<double>(total) / 1048576.0);
    return 0;
}
