// Writes a plain backup of about 1 GB for the package benchmark (bench/package_throughput.sh): a
// messages database with hundreds of thousands of messages of varied length in many chats, and
// attachment files of random (incompressible) bytes, as photos and videos are.
//
// Usage: bench_package_fixture FOLDER [--messages N] [--chats N] [--attachments N] [--attachment-kib N]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/backup_builder.h"
#include "support/random.h"

namespace {

using namespace casebind::test;
namespace fs = std::filesystem;


void write_random_file(const fs::path& path, std::uint64_t size, Random& random) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> chunk(1 << 14);  // 128 KiB
    while (size > 0) {
        for (auto& word : chunk) word = random.next();
        const std::uint64_t n = std::min<std::uint64_t>(size, chunk.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_package_fixture FOLDER [--messages N] [--chats N] [--attachments N] "
                     "[--attachment-kib N]\n";
        return 2;
    }
    const fs::path folder = argv[1];
    SyntheticMessagesSpec plan{.chats = 120, .messages = 300'000, .attachments = 2'000, .group_every = 8};
    long long attachment_kib = 470;  // average size; sizes spread from half to one and a half times it
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const long long value = std::stoll(argv[i + 1]);
        if (option == "--messages") plan.messages = static_cast<int>(value);
        else if (option == "--chats") plan.chats = static_cast<int>(value);
        else if (option == "--attachments") plan.attachments = static_cast<int>(value);
        else if (option == "--attachment-kib") attachment_kib = value;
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
        const std::uint64_t size = static_cast<std::uint64_t>(attachment_kib) * 1024 / 2 +
                                   random.next() % (static_cast<std::uint64_t>(attachment_kib) * 1024 + 1);
        write_random_file(stored_path(folder, file.domain, file.relative_path), size, random);
        total += size;
    }
    std::printf("%s: %d messages in %d chats, %zu attachment files (%.1f MiB)\n", folder.string().c_str(),
                plan.messages, plan.chats, backup.files.size(), static_cast<double>(total) / 1048576.0);
    return 0;
}
