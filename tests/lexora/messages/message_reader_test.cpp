#include "lexora/messages/message_reader.h"

#include <map>

#include <gtest/gtest.h>

#include "lexora/formats/backup_file_ids.h"
#include "lexora/core/errors.h"
#include "lexora/backup/iphone_backup.h"
#include "lexora/formats/sqlite.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/messages_db_builder.h"
#include "support/reader_fixtures.h"
#include "support/platform.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::apple_ns;
using casebind::test::BackupSpec;
using casebind::test::build_backup;
using casebind::test::MessagesDb;
using casebind::test::TempDir;
using lexora::ConversationInfo;
using lexora::iPhoneBackup;
using lexora::iPhoneMessageParser;
using lexora::LocalDateTime;
using lexora::sqlite::Database;

// Dates are naive local times: the zone is pinned so the expectations hold on any machine.
class MessageReaderTest : public ::testing::Test {
protected:
    // A plain backup around a messages database built from `db`.
    fs::path backup_with(const MessagesDb& db) {
        BackupSpec plan;
        plan.messages = db;
        return build_backup(plan, dir_ / "backup");
    }

    fs::path backup_around(const fs::path& sms_db) {
        return casebind::test::backup_around_messages_db(sms_db, dir_ / "backup");
    }

    std::vector<ConversationInfo> conversations_of(const fs::path& folder) {
        iPhoneBackup backup(folder);
        backup.load();
        iPhoneMessageParser parser(backup);
        auto reading = parser.scope();
        return parser.get_conversations();
    }

    casebind::test::ScopedTimeZone zone_{"America/New_York"};
    TempDir dir_;
};

std::vector<std::string> folder_listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------------------------
// The real iOS 13 database

struct RealChat {
    std::int64_t chat_id;
    std::string identifier;
    std::string service;
    std::int64_t messages;
    std::int64_t attachments;
    std::int64_t first_date;
    std::int64_t last_date;
};

// What the sqlite3 tool reports for the fixture (grouped over chat_message_join, newest first).
const std::vector<RealChat> kRealChats = {
    {6, "22000", "SMS", 3, 0, 599079037641931008, 606704455800776064},
    {45, "+17542276288", "SMS", 1, 0, 604891220576035072, 604891220576035072},
    {28, "+18028293349", "SMS", 49, 5, 601494632287672064, 604890823030340992},
    {17, "+15183808956", "iMessage", 45, 2, 599938199777601920, 601340283268287232},
    {24, "+17744371821", "iMessage", 4, 0, 600925910903008512, 600925954381732992},
    {11, "40404", "SMS", 2, 0, 599597538743052928, 599597559193572992},
    {10, "+12092664939", "SMS", 1, 0, 599595446726397056, 599595446726397056},
};

TEST_F(MessageReaderTest, RealDatabaseListsItsSevenChatsWithTheDatabasesCounts) {
    SKIP_WITHOUT_SHARED_FIXTURE(sms_db, "ios/real-sms-db/sms.db");
    fs::path copy = backup_around(sms_db);
    std::string before = casebind::test::read_file(copy);
    auto listing_before = folder_listing(copy.parent_path());

    auto conversations = conversations_of(dir_ / "backup");

    ASSERT_EQ(conversations.size(), kRealChats.size());
    for (std::size_t i = 0; i < kRealChats.size(); ++i) {
        const RealChat& want = kRealChats[i];
        const ConversationInfo& got = conversations[i];
        SCOPED_TRACE("chat " + std::to_string(want.chat_id));
        EXPECT_EQ(got.chat_id, want.chat_id);
        EXPECT_EQ(got.chat_identifier, want.identifier);
        EXPECT_EQ(got.display_name, "");
        EXPECT_EQ(got.service, want.service);
        EXPECT_EQ(got.message_count, want.messages);
        EXPECT_EQ(got.attachment_count, want.attachments);
        EXPECT_EQ(got.date_range.first, lexora::apple_nanoseconds_to_local(want.first_date));
        EXPECT_EQ(got.date_range.second, lexora::apple_nanoseconds_to_local(want.last_date));
        EXPECT_EQ(got.participants, std::vector<std::string>{want.identifier});
        EXPECT_FALSE(got.is_group);
    }
    // A WAL database opened for reading leaves neither a byte changed nor a file beside it.
    EXPECT_EQ(casebind::test::read_file(copy), before);
    EXPECT_EQ(folder_listing(copy.parent_path()), listing_before);
}

TEST_F(MessageReaderTest, RealDatabaseCountsByRangeAndByHandleAgreeWithTheDatabase) {
    SKIP_WITHOUT_SHARED_FIXTURE(sms_db, "ios/real-sms-db/sms.db");
    backup_around(sms_db);
    iPhoneBackup backup(dir_ / "backup");
    backup.load();
    iPhoneMessageParser parser(backup);
    auto reading = parser.scope();

    std::vector<std::int64_t> all;
    for (const RealChat& chat : kRealChats) all.push_back(chat.chat_id);
    EXPECT_EQ(parser.count_messages_in_range(all), 105);
    // Bounds are local times to the microsecond; the whole seconds around chat 28's first and
    // last messages take in all of them, and one second less at either end loses one.
    auto whole_second = [](std::int64_t ns) {
        auto local = lexora::apple_nanoseconds_to_local(ns);
        local->microsecond = 0;
        return local;
    };
    const std::int64_t first = 601494632287672064, last = 604890823030340992;
    EXPECT_EQ(parser.count_messages_in_range({28}, whole_second(first), whole_second(last + 1'000'000'000)), 49);
    EXPECT_EQ(parser.count_messages_in_range({28}, whole_second(first + 1'000'000'000), whole_second(last)), 47);

    auto counts = parser.get_all_phone_numbers();
    // sqlite3: SELECT h.id, COUNT(*) FROM handle h JOIN message m ON m.handle_id = h.ROWID GROUP BY h.id
    std::map<std::string, std::int64_t> by_handle(counts.begin(), counts.end());
    std::map<std::string, std::int64_t> want = {{"+18028293349", 49}, {"+15183808956", 45}, {"+17744371821", 4},
                                                {"22000", 3},         {"40404", 2},         {"+12092664939", 1},
                                                {"+17542276288", 1}};
    EXPECT_EQ(by_handle, want);
    for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_GE(counts[i - 1].second, counts[i].second);
}

// ---------------------------------------------------------------------------------------------
// Listing rules

TEST_F(MessageReaderTest, ListingFollowsTheChatRules) {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}, {.rowid = 2, .id = "+15551230002"}, {.rowid = 3, .id = "a@b.example"}};
    db.chats = {
        {.rowid = 1, .chat_identifier = "+15551230001", .display_name = "", .service_name = std::nullopt, .handles = {1}},
        {.rowid = 2, .chat_identifier = "chat123456", .display_name = "Team", .handles = {1}},
        {.rowid = 3, .chat_identifier = "+15551230002", .handles = {1, 2}},
        {.rowid = 4, .chat_identifier = "+15551230009", .handles = {}},
        {.rowid = 5, .chat_identifier = "a@b.example", .service_name = "", .handles = {3}},  // undated only
        {.rowid = 6, .chat_identifier = "no-messages", .handles = {2}},
        {.rowid = 7, .chat_identifier = "missing-rows", .handles = {2}},
        {.rowid = 8, .chat_identifier = std::nullopt, .handles = {}, .guid = "SMS;-;none"},
    };
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "a", .date = apple_ns(2021, 1, 1)},
        {.rowid = 2, .chats = {1}, .text = "b", .date = apple_ns(2021, 1, 3)},
        {.rowid = 3, .chats = {2}, .text = "c", .date = apple_ns(2021, 2, 1)},
        {.rowid = 4, .chats = {3}, .text = "d", .date = 0},
        {.rowid = 5, .chats = {3}, .text = "e", .date = apple_ns(2021, 3, 1)},
        {.rowid = 6, .chats = {4}, .text = "f", .date = apple_ns(2020, 6, 1)},
        {.rowid = 7, .chats = {5}, .text = "g", .date = 0},
        {.rowid = 8, .chats = {5}, .text = "h", .date = std::nullopt},
        {.rowid = 9, .chats = {8}, .text = "i", .date = apple_ns(2019, 1, 1)},
    };
    fs::path folder = backup_with(db);
    {
        // Join rows whose message rows are gone.
        Database raw = Database::open_read_write(folder / "3d" / lexora::MESSAGES_DB_HASH);
        raw.exec("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (7, 900, 0), (7, 901, 0)");
        // A join row without a message ID lists nothing.
        raw.exec("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (6, NULL, 0)");
    }

    auto conversations = conversations_of(folder);
    std::vector<std::int64_t> order;
    for (const auto& c : conversations) order.push_back(c.chat_id);
    // Newest last message first; chats without a dated message (null maximum) at the end.
    ASSERT_EQ(order.size(), 7u);
    EXPECT_EQ(std::vector<std::int64_t>(order.begin(), order.begin() + 5), (std::vector<std::int64_t>{3, 2, 1, 4, 8}));
    std::map<std::int64_t, ConversationInfo> by_id;
    for (const auto& c : conversations) by_id[c.chat_id] = c;
    EXPECT_FALSE(by_id.count(6));

    EXPECT_EQ(by_id[1].service, "SMS");  // null service
    EXPECT_EQ(by_id[5].service, "SMS");  // empty service
    EXPECT_EQ(by_id[1].display_name, "");
    EXPECT_EQ(by_id[2].display_name, "Team");
    EXPECT_EQ(by_id[1].message_count, 2);
    EXPECT_EQ(by_id[1].date_range.first, lexora::apple_nanoseconds_to_local(apple_ns(2021, 1, 1)));
    EXPECT_EQ(by_id[1].date_range.second, lexora::apple_nanoseconds_to_local(apple_ns(2021, 1, 3)));

    // Group rules: one participant but a "chat" identifier; two participants; none.
    EXPECT_FALSE(by_id[1].is_group);
    EXPECT_TRUE(by_id[2].is_group);
    EXPECT_TRUE(by_id[3].is_group);
    EXPECT_EQ(by_id[3].participants, (std::vector<std::string>{"+15551230001", "+15551230002"}));
    EXPECT_FALSE(by_id[4].is_group);
    EXPECT_TRUE(by_id[4].participants.empty());
    // A chat without identifier is listed, as "" and not a group.
    EXPECT_EQ(by_id[8].chat_identifier, "");
    EXPECT_FALSE(by_id[8].is_group);

    // A minimum of 0 among dated messages leaves the first date absent.
    EXPECT_FALSE(by_id[3].date_range.first);
    EXPECT_TRUE(by_id[3].date_range.second);
    // Only date 0 and null: no dates at all.
    EXPECT_EQ(by_id[5].message_count, 2);
    EXPECT_FALSE(by_id[5].date_range.first);
    EXPECT_FALSE(by_id[5].date_range.second);
    // Join rows without message rows still count.
    EXPECT_EQ(by_id[7].message_count, 2);
    EXPECT_FALSE(by_id[7].date_range.first);
    EXPECT_FALSE(by_id[7].date_range.second);

    // The cheap list of IDs names exactly the listed chats, and the listing read through a
    // connection of its own is the same listing.
    iPhoneBackup backup(folder);
    backup.load();
    iPhoneMessageParser parser(backup);
    auto reading = parser.scope();
    std::vector<std::int64_t> ids = parser.listed_chat_ids();
    std::sort(ids.begin(), ids.end());
    std::vector<std::int64_t> listed = order;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(ids, listed);
    std::vector<std::int64_t> again;
    for (const auto& c : iPhoneMessageParser::list_conversations(folder / "3d" / lexora::MESSAGES_DB_HASH))
        again.push_back(c.chat_id);
    EXPECT_EQ(again, order);
}

// The same join rows in the same order, in a join table without its unique key: the listing of
// such a table is always the grouped query's.
void drop_unique_join_key(const fs::path& sms_db) {
    Database::open_read_write(sms_db).exec(
        "CREATE TABLE cmj_copy AS SELECT * FROM chat_message_join ORDER BY rowid;"
        "DROP TABLE chat_message_join;"
        "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER DEFAULT 0);"
        "INSERT INTO chat_message_join SELECT * FROM cmj_copy ORDER BY rowid;"
        "DROP TABLE cmj_copy;");
}

// The listing tallies a phone's join rows in one pass; a database whose join table could hold a
// pair twice is listed by the grouped query instead. Both must list the same database alike:
// ties by chat ID, dates 0 and null, dates in seconds, join rows without message row, without
// message ID or without chat, and rows naming a chat that is not there.
TEST_F(MessageReaderTest, OnePassOverTheJoinRowsListsAsTheGroupedQuery) {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}, {.rowid = 2, .id = "+15551230002"}};
    db.chats = {
        {.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}},
        {.rowid = 2, .chat_identifier = "chat-tie-b", .handles = {1, 2}},
        {.rowid = 3, .chat_identifier = "chat-tie-a", .handles = {2}},
        {.rowid = 4, .chat_identifier = "+15551230004", .handles = {}},
        {.rowid = 5, .chat_identifier = "+15551230005", .handles = {1}},
        {.rowid = 6, .chat_identifier = "missing-rows", .handles = {2}},
        {.rowid = 7, .chat_identifier = "seconds", .handles = {2}},
    };
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "a", .date = apple_ns(2021, 1, 1)},
        {.rowid = 2, .chats = {3}, .text = "b", .date = apple_ns(2022, 5, 5)},  // the tie, chat 3 first
        {.rowid = 3, .chats = {2}, .text = "c", .date = apple_ns(2022, 5, 5)},
        {.rowid = 4, .chats = {2, 1}, .text = "d", .date = apple_ns(2020, 1, 1)},
        {.rowid = 5, .chats = {4}, .text = "e", .date = 0},
        {.rowid = 6, .chats = {4}, .text = "f", .date = apple_ns(2019, 3, 3)},
        {.rowid = 7, .chats = {5}, .text = "g", .date = std::nullopt},
        {.rowid = 8, .chats = {5}, .text = "h", .date = apple_ns(2018, 8, 8)},
        {.rowid = 9, .chats = {7}, .text = "i", .date = casebind::test::apple_seconds(2017, 7, 7)},
    };
    const fs::path folder = backup_with(db);
    const fs::path sms_db = folder / "3d" / lexora::MESSAGES_DB_HASH;
    {
        Database raw = Database::open_read_write(sms_db);
        raw.exec(
            "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (6, 900, 0), (1, 901, 0), "
            "(6, NULL, 0), (NULL, 1, 0), (99, 2, 0)");
    }
    const auto tallied = conversations_of(folder);
    ASSERT_EQ(tallied.size(), 7u);
    EXPECT_EQ(tallied[0].chat_id, 2);  // equal last dates: by chat ID
    EXPECT_EQ(tallied[1].chat_id, 3);
    EXPECT_EQ(tallied[2].message_count, 3);  // chat 1: two messages and a join row without its row
    EXPECT_EQ(tallied[2].missing_message_rows, 1);

    {
        // A message row far beyond the others: too wide a span of ROWIDs to hold every message's
        // date by ROWID, so each join row's message is looked up instead.
        Database raw = Database::open_read_write(sms_db);
        raw.exec("INSERT INTO message (ROWID, guid, date) VALUES (1099511627776, 'far-away', 1)");
    }
    EXPECT_EQ(conversations_of(folder), tallied);

    drop_unique_join_key(sms_db);
    EXPECT_EQ(conversations_of(folder), tallied);
}

// Dates the one pass cannot take as the grouped query does (a real number, a text, a product in
// nanoseconds that SQL turns into a real number), or that it could mistake for its own marks of a
// missing row or date (the lowest integers), leave the listing to the grouped query: the listing
// is the same as without the join table's unique key, where the grouped query always answers.
TEST_F(MessageReaderTest, DatesTheOnePassCannotTakeListAsTheGroupedQuery) {
    const std::vector<std::pair<const char*, const char*>> odd_dates = {
        {"lowest integer", "-9223372036854775808"},
        {"third lowest integer", "-9223372036854775806"},
        {"seconds whose nanoseconds overflow", "9300000000"},
        {"real number", "5.5e17"},
        {"text", "'600000000000000000'"},
    };
    for (const auto& [name, date] : odd_dates) {
        SCOPED_TRACE(name);
        MessagesDb db;
        db.handles = {{.rowid = 1, .id = "+15551230001"}};
        db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}},
                    {.rowid = 2, .chat_identifier = "+15551230002", .handles = {1}}};
        db.messages = {
            {.rowid = 1, .chats = {1}, .text = "a", .date = apple_ns(2021, 1, 1)},
            {.rowid = 2, .chats = {1}, .text = "b", .date = apple_ns(2021, 2, 2)},
            {.rowid = 3, .chats = {2}, .text = "c", .date = apple_ns(2022, 3, 3)},
        };
        const fs::path folder = backup_with(db);
        const fs::path sms_db = folder / "3d" / lexora::MESSAGES_DB_HASH;
        Database::open_read_write(sms_db).exec(std::string("UPDATE message SET date = ") + date + " WHERE ROWID = 2");
        const auto listed = conversations_of(folder);
        drop_unique_join_key(sms_db);
        const auto grouped = conversations_of(folder);
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed, grouped);
        fs::remove_all(folder);
    }
}

// The listing gathers participants and attachment counts for all chats at once; a look-up per
// chat (the plain form) must give exactly the same, in the same order, whatever indexes the
// database carries.
struct SchemaCase {
    const char* name;
    const char* chat_handle_join;  // its CREATE statements
};

void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.name; }

class GroupedListingTest : public MessageReaderTest, public ::testing::WithParamInterface<SchemaCase> {};

TEST_P(GroupedListingTest, MatchesTheLookUpPerChat) {
    const fs::path db_path = dir_ / "sms.db";
    {
        Database db = Database::open_read_write(db_path);
        db.exec(
            "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, guid TEXT, chat_identifier TEXT, display_name TEXT, "
            "service_name TEXT);"
            "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT NOT NULL, service TEXT);"
            "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT, date INTEGER, handle_id INTEGER);"
            "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, PRIMARY KEY (chat_id, message_id));"
            "CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);"
            "CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER, "
            "UNIQUE(message_id, attachment_id));");
        db.exec(GetParam().chat_handle_join);
        db.exec(
            "INSERT INTO chat VALUES (1, 'g1', 'chat1', NULL, 'iMessage'), (2, 'g2', 'chat2', NULL, 'iMessage'), "
            "(3, 'g3', '+15550000003', NULL, 'SMS');"
            "INSERT INTO handle VALUES (1, '+15550000001', 'iMessage'), (2, '+15550000002', 'iMessage'), "
            "(3, '+15550000003', 'SMS'), (4, 'x@y.example', 'iMessage'), (5, '+15550000001', 'SMS');"
            // Members join in an order that differs from both handle and row order.
            "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (1, 4), (2, 3), (1, 2), (1, 5), (2, 1), (1, 1), "
            "(3, 3), (2, 99);"
            "INSERT INTO message VALUES (1, 'm1', 100, 1), (2, 'm2', 200, 2), (3, 'm3', 300, 3), (4, 'm4', 50, 1), "
            "(5, 'm5', 400, 3), (6, 'm6', 500, 2);"
            "INSERT INTO chat_message_join VALUES (1, 1), (1, 2), (2, 3), (2, 4), (3, 5), (1, 5), (1, 6);"
            // Attachment 10 sits on a message shared by chats 1 and 3; 11 on two messages of chat 1.
            "INSERT INTO message_attachment_join VALUES (1, 11), (2, 11), (5, 10), (3, 12), (3, 13), (4, 12);");
    }
    backup_around(db_path);
    auto conversations = conversations_of(dir_ / "backup");
    ASSERT_EQ(conversations.size(), 3u);

    Database db = Database::open_read_only(db_path);
    for (const ConversationInfo& c : conversations) {
        SCOPED_TRACE("chat " + std::to_string(c.chat_id));
        auto participants = db.prepare(
            "SELECT h.id FROM handle h JOIN chat_handle_join chj ON h.ROWID = chj.handle_id WHERE chj.chat_id = ?");
        participants.bind(1, c.chat_id);
        std::vector<std::string> want;
        while (participants.step()) want.push_back(*participants.get_text(0));
        EXPECT_EQ(c.participants, want);

        auto attachments = db.prepare(
            "SELECT COUNT(DISTINCT maj.attachment_id) FROM chat_message_join cmj JOIN message_attachment_join maj "
            "ON cmj.message_id = maj.message_id WHERE cmj.chat_id = ?");
        attachments.bind(1, c.chat_id);
        ASSERT_TRUE(attachments.step());
        EXPECT_EQ(c.attachment_count, *attachments.get_int(0));
    }
    EXPECT_EQ(conversations[0].attachment_count, 2);  // chat 1: attachments 10 and 11
    EXPECT_EQ(conversations[1].attachment_count, 1);  // chat 3: attachment 10
    EXPECT_EQ(conversations[2].attachment_count, 2);  // chat 2: 12 (twice) and 13
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, GroupedListingTest,
    ::testing::Values(
        // As on every phone: the look-up walks the unique index, by handle.
        SchemaCase{"PhoneSchema",
                   "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE(chat_id, handle_id));"
                   "CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join(handle_id);"},
        // Without an index the look-up scans the table, in row order.
        SchemaCase{"NoIndex", "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);"},
        // An index on the chat alone keeps row order within a chat.
        SchemaCase{"ChatIndexOnly",
                   "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);"
                   "CREATE INDEX chat_handle_join_idx_chat_id ON chat_handle_join(chat_id);"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Counts

TEST_F(MessageReaderTest, CountsInRangeIncludeBothBoundsAndEveryJoinedMessage) {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}},
                {.rowid = 2, .chat_identifier = "chat2", .handles = {1}}};
    db.messages = {
        {.rowid = 1, .chats = {1}, .date = apple_ns(2021, 1, 1, 9)},
        {.rowid = 2, .chats = {1}, .date = apple_ns(2021, 1, 2, 9)},
        {.rowid = 3, .chats = {1}, .date = apple_ns(2021, 1, 3, 9), .associated_message_type = 2001},
        {.rowid = 4, .chats = {1}, .date = 0},
        {.rowid = 5, .chats = {1, 2}, .date = apple_ns(2021, 1, 2, 10)},
    };
    iPhoneBackup backup(backup_with(db));
    backup.load();
    iPhoneMessageParser parser(backup);
    auto reading = parser.scope();

    EXPECT_EQ(parser.count_messages_in_range({}), 0);
    EXPECT_EQ(parser.count_messages_in_range({1}), 5);
    EXPECT_EQ(parser.count_messages_in_range({1, 2}), 6);  // message 5 once per chat
    EXPECT_EQ(parser.count_messages_in_range({1, 1}), 5);  // a repeated ID counts once
    LocalDateTime start{2021, 1, 2, 9, 0, 0};
    LocalDateTime end{2021, 1, 3, 9, 0, 0};
    EXPECT_EQ(parser.count_messages_in_range({1}, start, end), 3);  // both ends included
    EXPECT_EQ(parser.count_messages_in_range({1}, start), 3);
    EXPECT_EQ(parser.count_messages_in_range({1}, std::nullopt, LocalDateTime{2021, 1, 2, 9, 0, 0}), 3);  // 0 too

    // A list longer than one statement takes is split, and still counts each chat once.
    std::vector<std::int64_t> many;
    for (std::int64_t id = 1; id <= 2500; ++id) many.push_back(id);
    EXPECT_EQ(parser.count_messages_in_range(many), 6);
}

TEST_F(MessageReaderTest, MessageCountsPerHandleMergeHandlesWithOneIdLargestFirst) {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001", .service = "iMessage"},
                  {.rowid = 2, .id = "+15551230001", .service = "SMS"},
                  {.rowid = 3, .id = "b@c.example"},
                  {.rowid = 4, .id = "+15551239999"}};
    db.chats = {{.rowid = 1, .chat_identifier = "chat1", .handles = {1, 2, 3}}};
    db.messages = {
        {.rowid = 1, .chats = {1}, .date = 1, .handle_id = 1}, {.rowid = 2, .chats = {1}, .date = 2, .handle_id = 2},
        {.rowid = 3, .chats = {1}, .date = 3, .handle_id = 3}, {.rowid = 4, .chats = {1}, .date = 4, .handle_id = 2},
        {.rowid = 5, .chats = {1}, .date = 5, .is_from_me = true},
    };
    iPhoneBackup backup(backup_with(db));
    backup.load();
    iPhoneMessageParser parser(backup);
    auto reading = parser.scope();
    lexora::HandleMessageCounts want = {{"+15551230001", 3}, {"b@c.example", 1}};
    EXPECT_EQ(parser.get_all_phone_numbers(), want);
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

TEST_F(MessageReaderTest, OpeningWithoutMessagesDatabaseFailsWithItsPath) {
    fs::path folder = build_backup(BackupSpec{}, dir_ / "backup");
    iPhoneBackup backup(folder);
    backup.load();
    iPhoneMessageParser parser(backup);
    try {
        parser.open();
        FAIL() << "open succeeded";
    } catch (const lexora::FileNotFoundError& e) {
        fs::path expected = backup.get_messages_db_path();
        EXPECT_EQ(std::string(e.what()), "Messages database not found: " + expected.string());
    }
    EXPECT_FALSE(parser.is_open());
    EXPECT_THROW(parser.get_conversations(), lexora::WrongStateError);
}

TEST_F(MessageReaderTest, ScopeClosesAlsoWhenAFailureLeavesItAndTheReaderOpensAgain) {
    MessagesDb db;
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001"}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "x", .date = apple_ns(2021, 1, 1)}};
    iPhoneBackup backup(backup_with(db));
    backup.load();
    iPhoneMessageParser parser(backup);
    EXPECT_THROW(
        {
            auto reading = parser.scope();
            EXPECT_TRUE(parser.is_open());
            throw std::runtime_error("inside");
        },
        std::runtime_error);
    EXPECT_FALSE(parser.is_open());
    parser.close();  // closing a closed reader does nothing
    {
        auto reading = parser.scope();
        EXPECT_EQ(reading->get_conversations().size(), 1u);
    }
    EXPECT_FALSE(parser.is_open());
}

TEST_F(MessageReaderTest, TimestampsAreSecondsBeforeIosElevenAndNanosecondsSince) {
    EXPECT_FALSE(iPhoneMessageParser::apple_timestamp_to_datetime(std::nullopt));
    EXPECT_FALSE(iPhoneMessageParser::apple_timestamp_to_datetime(0));
    struct Case {
        std::int64_t stored;
        LocalDateTime local;  // New York
        bool summer = false;
    };
    const Case cases[] = {
        // 2001-01-01 00:00:01 UTC is the evening before in New York.
        {1, {2000, 12, 31, 19, 0, 1, 0}},
        {1'000'000'000, {2032, 9, 8, 21, 46, 40, 0}, true},                  // seconds
        {100'000'000'000, {2000, 12, 31, 19, 1, 40, 0}},                     // the smallest in nanoseconds
        {500'000'000'000'000'000, {2016, 11, 4, 20, 53, 20, 0}, true},       // nanoseconds
        {-31'536'000, {2000, 1, 1, 19, 0, 0, 0}},                            // a year before, in seconds
    };
    for (const Case& c : cases) {
        // The Windows C runtime reads a TZ value such as EST5EDT by daylight-saving rules of its
        // own, not the tz database's; there only the winter times are the zone's.
        if (c.summer && casebind::test::on_windows) continue;
        EXPECT_EQ(iPhoneMessageParser::apple_timestamp_to_datetime(c.stored), c.local) << c.stored;
    }
}

TEST_F(MessageReaderTest, AnIosTenDatabaseListsAndCountsByItsRealDates) {
    using casebind::test::apple_seconds;
    MessagesDb db;
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001"}, {.rowid = 2, .chat_identifier = "+15551230002"}};
    db.messages = {
        {.rowid = 1, .chats = {1}, .date = apple_seconds(2016, 10, 2, 9)},
        {.rowid = 2, .chats = {1}, .date = apple_seconds(2017, 6, 30, 18)},
        // After the update to iOS 11 the same database goes on in nanoseconds.
        {.rowid = 3, .chats = {1}, .date = apple_ns(2017, 11, 1, 7)},
        {.rowid = 4, .chats = {2}, .date = apple_seconds(2015, 1, 1, 12)},
    };
    auto conversations = conversations_of(backup_with(db));
    ASSERT_EQ(conversations.size(), 2u);
    EXPECT_EQ(conversations[0].chat_id, 1);
    EXPECT_EQ(conversations[0].date_range.first, (LocalDateTime{2016, 10, 2, 9, 0, 0, 0}));
    EXPECT_EQ(conversations[0].date_range.second, (LocalDateTime{2017, 11, 1, 7, 0, 0, 0}));
    EXPECT_EQ(conversations[1].date_range.first, (LocalDateTime{2015, 1, 1, 12, 0, 0, 0}));

    iPhoneBackup backup(dir_ / "backup");
    backup.load();
    iPhoneMessageParser parser(backup);
    auto reading = parser.scope();
    EXPECT_EQ(parser.count_messages_in_range({1}, LocalDateTime{2016, 10, 2, 9, 0, 0, 0},
                                             LocalDateTime{2017, 6, 30, 18, 0, 0, 0}),
              2);
    EXPECT_EQ(parser.count_messages_in_range({1, 2}, LocalDateTime{2017, 1, 1, 0, 0, 0, 0}), 2);
    EXPECT_EQ(parser.count_messages_in_range({1, 2}, std::nullopt, LocalDateTime{2016, 1, 1, 0, 0, 0, 0}), 1);
}

}  // namespace
