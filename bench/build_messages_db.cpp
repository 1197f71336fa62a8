// Time to write a messages database of 500,000 messages in 50 chats with the fixture builder, the
// size the listing and package benchmarks work on.
#include <chrono>
#include <cstdio>

#include "support/fixtures.h"
#include "support/messages_db_builder.h"

int main() {
    using namespace casebind::test;
    constexpr int kChats = 50;
    constexpr int kMessages = 500'000;
    MessagesDb db;
    for (int i = 1; i <= kChats; ++i) {
        std::string phone = "+1555" + std::to_string(1000000 + i);
        db.handles.push_back({i, phone, "iMessage"});
        db.chats.push_back({.rowid = i, .chat_identifier = phone, .handles = {i}});
    }
    std::int64_t start = apple_ns(2020, 1, 1);
    for (int m = 1; m <= kMessages; ++m) {
        int chat = 1 + m % kChats;
        db.messages.push_back({.rowid = m,
                               .chats = {chat},
                               .text = "message number " + std::to_string(m),
                               .date = start + std::int64_t(m) * 60'000'000'000LL,
                               .is_from_me = m % 2 == 0,
                               .handle_id = m % 2 == 0 ? 0 : chat});
    }
    TempDir dir;
    auto t0 = std::chrono::steady_clock::now();
    write_messages_db(db, dir / "sms.db");
    auto t1 = std::chrono::steady_clock::now();
    std::printf("write_messages_db: %d messages in %.2f s\n", kMessages,
                std::chrono::duration<double>(t1 - t0).count());
}
