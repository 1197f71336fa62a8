// Time to list the conversations of a messages database the size of a heavy user's phone:
// 500,000 messages in 2,000 chats (one in ten a group of three) with 50,000 attachments.
// For comparison it also times the look-up of participants and attachments chat by chat.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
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

constexpr int kChats = 2'000;
constexpr int kMessages = 500'000;
constexpr int kAttachments = 50'000;

MessagesDb heavy_database() {
    return synthetic_messages_db(
        {.chats = kChats, .messages = kMessages, .attachments = kAttachments, .group_every = 10, .start_year = 2018});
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

int run() {
    TempDir dir;
    BackupSpec plan;
    plan.messages = heavy_database();
    auto t0 = Clock::now();
    std::filesystem::path folder = build_backup(plan, dir / "backup");
    std::printf("built the backup: %d messages, %d chats, %d attachments in %.2f s\n", kMessages, kChats, kAttachments,
                seconds_since(t0));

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
    std::printf("get_conversations best: %.3f s (target: under 1 s)\n", best);

    auto db = lexora::sqlite::Database::open_read_only(backup.get_messages_db_path());
    std::printf("participants and attachment counts chat by chat:\n");
    double per_chat = per_chat_lookups(db, conversations);
    std::printf("  %.3f s for %zu chats\n", per_chat, conversations.size());
    return best < 1.0 ? 0 : 1;
}

int main() {
    // Failures are reported, not left to terminate, so the scratch folder is removed.
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_conversation_listing: %s\n", e.what());
        return 2;
    }
}
