/*
 * Checks the conversations command from a built backup folder to its printed table or JSON, and in
 * the last test the messages command beside it. The fixture supplies one small message database
 * with an address book, which tests build as it is or encrypt first; others wrap a real database
 * or a prepared history. Each test builds its backup before running the command and then compares
 * counts, names, dates or exit status. The numbers expected from real databases hold only for
 * those files.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/message_history.h"
#include "support/reader_fixtures.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::apple_ns;
using casebind::test::BackupSpec;
using casebind::test::build_backup;
using casebind::test::CliResult;
using casebind::test::MessagesDb;
using casebind::test::run_casebind;
using casebind::test::TempDir;

class ConversationsCommandTest : public ::testing::Test {
protected:
    // Ann is in the address book; the group has no name and four members.
    BackupSpec plan() {
        // The three chats cover the cases the listing must tell apart: a single contact with a
        // known name, an unnamed group, and an e-mail address that is not in the address book.
        MessagesDb db;
        db.handles = {{.rowid = 1, .id = "+15551230001"}, {.rowid = 2, .id = "+15551230002"},
                      {.rowid = 3, .id = "+15551230003"}, {.rowid = 4, .id = "dan@example.com"}};
        db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .service_name = "SMS", .handles = {1}},
                    {.rowid = 2, .chat_identifier = "chat77", .handles = {1, 2, 3, 4}},
                    {.rowid = 3, .chat_identifier = "dan@example.com", .handles = {4}}};
        // The latest message of chat 2 is from April, that of chat 1 from March, and chat 3 has
        // only a message with date 0, which counts as undated. Newest first therefore means 2, 1,
        // 3, which differs from the order of the row ids.
        db.messages = {{.rowid = 1, .chats = {1}, .text = "hi", .date = apple_ns(2021, 3, 1, 9), .handle_id = 1},
                       {.rowid = 2, .chats = {1}, .text = "yo", .date = apple_ns(2021, 3, 2, 9, 30), .is_from_me = true},
                       {.rowid = 3, .chats = {2}, .text = "all", .date = apple_ns(2021, 4, 1), .handle_id = 2},
                       {.rowid = 4, .chats = {3}, .text = "undated", .date = 0, .handle_id = 4}};
        // Tied to message 1, so chat 1 is the only one with an attachment count of 1.
        db.attachments = {{.rowid = 1, .messages = {1}, .filename = "~/Library/SMS/Attachments/a/b/c/x.jpg",
                           .mime_type = "image/jpeg"}};
        BackupSpec plan;
        plan.messages = db;
        // The number is written with spaces and brackets while the handle is bare digits after a
        // plus sign, so Ann's name appears only if both forms are recognised as the same number.
        plan.address_book = casebind::test::AddressBookSpec{
            .people = {{.rowid = 1, .first = "Ann", .last = "Lee", .phones = {"+1 (555) 123-0001"}}}};
        return plan;
    }

    // With UTC as the local zone the printed dates equal the ones given in the plan, wherever the
    // test runs.
    casebind::test::ScopedTimeZone zone_{"UTC"};
    TempDir dir_;
};

TEST_F(ConversationsCommandTest, ListsNewestFirstWithAddressBookNames) {
    fs::path folder = build_backup(plan(), dir_ / "backup");
    CliResult r = run_casebind({"conversations", folder.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The unnamed group is titled by its first three members, and "+1" stands for the fourth. Ann
    // appears by name there too, while the numbers without a contact stay as they are. The
    // comparison covers the whole text, column widths included.
    EXPECT_EQ(r.out,
              "   CHAT  MESSAGES  ATTACHMENTS  DATE RANGE                CONVERSATION\n"
              "      2         1            0  2021-04-01 to 2021-04-01  Ann Lee, +15551230002, +15551230003 +1\n"
              "      1         2            1  2021-03-01 to 2021-03-02  Ann Lee\n"
              "      3         1            0  Unknown                   dan@example.com\n");
}

TEST_F(ConversationsCommandTest, JsonCarriesEveryField) {
    fs::path folder = build_backup(plan(), dir_ / "backup");
    CliResult r = run_casebind({"conversations", folder.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json.size(), 3u);
    // The whole object is compared, so an added or missing field fails the test. Plain
    // nlohmann::json sorts its keys, which leaves the printed order unchecked here.
    EXPECT_EQ(json[1], nlohmann::json::parse(R"({
        "chat_id": 1, "chat_identifier": "+15551230001", "display_name": "", "service": "SMS",
        "title": "Ann Lee", "message_count": 2, "attachment_count": 1,
        "first_date": "2021-03-01T09:00:00", "last_date": "2021-03-02T09:30:00",
        "is_group": false, "participants": ["+15551230001"], "recently_deleted_count": 0,
        "missing_message_rows": 0})"));
    // Where the table prints "Unknown", the JSON has null for both ends of the range.
    EXPECT_TRUE(json[2]["first_date"].is_null());
    EXPECT_TRUE(json[2]["last_date"].is_null());
    EXPECT_EQ(json[0]["is_group"], true);
    EXPECT_EQ(json[0]["participants"].size(), 4u);
}

// The counts stay the database's (the gone row counted, the deleted message not); beside them, what
// was deleted.
TEST_F(ConversationsCommandTest, JsonTellsRecentlyDeletedMessagesAndMissingRows) {
    fs::path folder = build_backup(casebind::test::message_history_backup(), dir_ / "history");
    CliResult r = run_casebind({"conversations", folder.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["message_count"], 11);
    EXPECT_EQ(json[0]["recently_deleted_count"], 1);
    EXPECT_EQ(json[0]["missing_message_rows"], 1);
}

// An iOS 9 database has no "Recently Deleted"; its own deletions show as join rows without rows.
TEST_F(ConversationsCommandTest, RealIosNineDatabaseShowsItsGoneRows) {
    SKIP_WITHOUT_SHARED_FIXTURE(chat_db, "ios/ios9-chat-db/chat.db");
    casebind::test::backup_around_messages_db(chat_db, dir_ / "backup");
    CliResult r = run_casebind({"conversations", (dir_ / "backup").string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Keyed by chat id so that the order of the listing does not matter. Each pair holds the
    // message count and the missing rows; a chat that was not listed would read as two zeros and
    // fail below.
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> counts;
    for (const auto& c : nlohmann::json::parse(r.out)) {
        EXPECT_EQ(c["recently_deleted_count"], 0);
        counts[c["chat_id"]] = {c["message_count"], c["missing_message_rows"]};
    }
    // The missing rows are part of the count: of 14 messages 6 are gone and 8 remain. In chat 3
    // the single message is gone, yet the conversation is still listed.
    EXPECT_EQ(counts[1], std::make_pair(std::int64_t{14}, std::int64_t{6}));
    EXPECT_EQ(counts[2], std::make_pair(std::int64_t{215}, std::int64_t{213}));
    EXPECT_EQ(counts[3], std::make_pair(std::int64_t{1}, std::int64_t{1}));
}

TEST_F(ConversationsCommandTest, EncryptedBackupTakesItsPasswordFromStandardInput) {
    BackupSpec encrypted = plan();
    encrypted.encryption = casebind::test::EncryptionSpec{.pass_phrase = "s3cret"};
    fs::path folder = build_backup(encrypted, dir_ / "backup");

    // The newline only ends the input line: the password set above has none, so the backup opens
    // only if it is stripped.
    CliResult r = run_casebind({"conversations", folder.string(), "--password-stdin"}, "s3cret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The two leading spaces and the newline pick out Ann's own row, because in the group's row
    // her name is followed by a comma.
    EXPECT_NE(r.out.find("  Ann Lee\n"), std::string::npos);

    CliResult wrong = run_casebind({"conversations", folder.string(), "--password-stdin"}, "nope\n");
    // A wrong password is a failure at run time with status 1, not a usage error.
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("casebind: error: "), std::string::npos);
}

TEST_F(ConversationsCommandTest, RealDatabaseListsSevenChats) {
    SKIP_WITHOUT_SHARED_FIXTURE(sms_db, "ios/real-sms-db/sms.db");
    casebind::test::backup_around_messages_db(sms_db, dir_ / "backup");
    CliResult r = run_casebind({"conversations", (dir_ / "backup").string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json.size(), 7u);
    // Summing over the chats checks the totals without fixing the count of each one; the last
    // expectation then checks that the newest chat comes first.
    std::int64_t messages = 0, attachments = 0;
    for (const auto& c : json) {
        messages += c["message_count"].get<std::int64_t>();
        attachments += c["attachment_count"].get<std::int64_t>();
    }
    EXPECT_EQ(messages, 105);
    EXPECT_EQ(attachments, 7);
    EXPECT_EQ(json[0]["chat_id"], 6);
}

TEST_F(ConversationsCommandTest, FailuresAndWrongUsage) {
    CliResult missing = run_casebind({"conversations", (dir_ / "nowhere").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("casebind: error: Manifest.plist not found in"), std::string::npos) << missing.err;

    CliResult none = run_casebind({"conversations"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("usage: casebind conversations"), std::string::npos);
    EXPECT_EQ(run_casebind({"conversations", "a", "b"}).status, 2);
    // The folder "a" is not created here, yet the status is 2 and not the 1 of a missing backup:
    // the arguments are checked before the folder is opened.
    EXPECT_EQ(run_casebind({"conversations", "a", "--verbose"}).status, 2);
}

// The address book files people under their e-mail addresses too: a chat with an address names
// its conversation and its sender, whatever the case and spaces of either side, and an address
// stays whole as the sender's handle (its digits are no phone number).
TEST(EmailContacts, NameTheConversationAndTheSenderInBothCommands) {
    // This test stands outside the fixture because it compares no dates and so needs no fixed time
    // zone.
    TempDir dir;
    const std::string folder = build_backup(casebind::test::email_contacts_backup(), dir / "backup").string();

    CliResult listed = run_casebind({"conversations", folder, "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const nlohmann::json chats = nlohmann::json::parse(listed.out);
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0]["title"], "Carol Nguyen");
    EXPECT_EQ(chats[1]["title"], "xxxxxx2015@icloud.com");

    // One row for each chat: the name expected for the sender and the handle expected beside it.
    struct Case {
        const char* chat;
        const char* name;
        const char* phone;
    };
    // The handle keeps the case in which the database has it, even when a contact is found. For
    // the address without a contact, the address itself serves as the name, and its digits "2015"
    // must not be cut out as a number.
    for (const Case& c : {Case{"1", "Carol Nguyen", "Carol@Example.com"},
                          Case{"2", "xxxxxx2015@icloud.com", "xxxxxx2015@icloud.com"}}) {
        SCOPED_TRACE(c.chat);
        CliResult messages = run_casebind({"messages", folder, "--chat", c.chat});
        ASSERT_EQ(messages.status, 0) << messages.err;
        // The messages command prints one record per line, so the text up to the first newline is
        // the chat's first message.
        const nlohmann::json record = nlohmann::json::parse(messages.out.substr(0, messages.out.find('\n')));
        EXPECT_EQ(record["sender_name"], c.name);
        EXPECT_EQ(record["sender_phone"], c.phone);
    }
}

}  // namespace
