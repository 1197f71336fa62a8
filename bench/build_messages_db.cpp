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
    const MessagesDb db = synthetic_messages_db({.chats = kChats, .messages = kMessages});
    TempDir dir;
    auto t0 = std::chrono::steady_clock::now();
    write_messages_db(db, dir / "sms.db");
    auto t1 = std::chrono::steady_clock::now();
    std::printf("write_messages_db: %d messages in %.2f s\n", kMessages,
                std::chrono::duration<double>(t1 - t0).count());
}
