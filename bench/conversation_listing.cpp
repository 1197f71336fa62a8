// Time to list the conversations of a messages database the size of a heavy user's phone:
// 500,000 messages in 2,000 chats (one in ten a group of three) with one attachment for every ten
// messages, or as many as `--messages N --chats N` say. For comparison it also times the look-up
// of participants and attachments chat by chat. With `--keep FOLDER` the backup is written there
// and kept, for timing the tool over it as a whole process (bench/run-all.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "lexora/backup/iphone_backup.h"
#include "lexora/messages/message_reader.h"
#include "lexora/formats/sqlite.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/messages_db_builder.h"

namespace {

using namespace casebind::test;
using Clock = std::chrono::steady_clock;

struct Plan {
    int chats = 2'000;
    int messages = 500'000;
    std::optional<std::filesystem::path> keep;
};

MessagesDb heavy_database(const Plan& plan) {
    return synthetic_messages_db({.chats = plan.chats,
                                  .messages = plan.messages,
                                  .attachments = plan.messages / 10,
                                  .group_every = 10,
                                  .start_year = 2018});
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Participants and attachment counts one chat at a time, two statements per chat.
double per_chat_lookups(const lexora::sqlite::Database& db, const std::vector<lexora::ConversationInfo>& chats) {
    auto t0 = Clock::now();
    std::size_t seen = 0;
    for (const auto& chat : chats) {
        auto participants = db.prepare(
            "SELECT h.id FROM handle h JOIN chat_handle_join chj ON h.ROWID = chj.handle_id WHERE chj.chat_id = ?");
        participants.bind(1, chat.chat_id);
        while (participants.step()) ++seen;
        auto attachments = db.prepare(
            "SELECT COUNT(DISTINCT maj.attachment_id) FROM chat_message_join cmj JOIN message_attachment_join maj "
            "ON cmj.message_id = maj.message_id WHERE cmj.chat_id = ?");
        attachments.bind(1, chat.chat_id);
        if (attachments.step()) seen += static_cast<std::size_t>(attachments.get_int(0).value_or(0));
    }
    double elapsed = seconds_since(t0);
    std::printf("  (%zu rows)\n", seen);
    return elapsed;
}

}  // namespace

int run(const Plan& sizes) {
    TempDir dir;
    BackupSpec plan;
    plan.messages = heavy_database(sizes);
    auto t0 = Clock::now();
    std::filesystem::path folder = build_backup(plan, sizes.keep ? *sizes.keep : dir / "backup");
    std::printf("built the backup: %d messages, %d chats, %d attachments in %.2f s\n", sizes.messages, sizes.chats,
                sizes.messages / 10, seconds_since(t0));

    lexora::iPhoneBackup backup(folder);
    backup.load();
    lexora::iPhoneMessageParser parser(backup);
    std::vector<lexora::ConversationInfo> conversations;
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        auto t1 = Clock::now();
        auto reading = parser.scope();
        conversations = parser.get_conversations();
        double elapsed = seconds_since(t1);
        best = std::min(best, elapsed);
        std::printf("get_conversations run %d: %zu chats in %.3f s\n", run + 1, conversations.size(), elapsed);
    }
    std::printf("get_conversations best: %.3f s\n", best);

    auto db = lexora::sqlite::Database::open_read_only(backup.get_messages_db_path());
    std::printf("participants and attachment counts chat by chat:\n");
    double per_chat = per_chat_lookups(db, conversations);
    std::printf("  %.3f s for %zu chats\n", per_chat, conversations.size());
    return 0;
}

int main(int argc, char** argv) {
    Plan plan;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--messages") plan.messages = std::stoi(argv[i + 1]);
        else if (option == "--chats") plan.chats = std::stoi(argv[i + 1]);
        else if (option == "--keep") plan.keep = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: bench_conversation_listing [--messages N] [--chats N] [--keep FOLDER]\n");
            return 2;
        }
    }
    // Failures are reported, not left to terminate, so the scratch folder is removed.
    try {
        return run(plan);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_conversation_listing: %s\n", e.what());
        return 2;
    }
}
