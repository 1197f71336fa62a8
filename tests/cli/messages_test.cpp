/*
 * Runs the messages command on phone backups and checks its exit status, its standard output (one
 * JSON object per line) and its error text. Synthetic backups are described as database rows plus
 * files and written into a temporary folder; real databases come from shared fixtures. Some tests
 * parse the lines and look at values, others compare the raw text so that key order and spacing
 * count too. The fixture class pins the time zone, because the printed timestamps carry no offset.
 */
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "lexora/formats/plist.h"
#include "lexora/formats/sqlite.h"
#include "support/backup_builder.h"
#include "support/message_history.h"
#include "support/fixtures.h"
#include "support/reader_fixtures.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::apple_ns;
using casebind::test::attachment_file;
using casebind::test::BackupSpec;
using casebind::test::build_backup;
using casebind::test::CliResult;
using casebind::test::MessagesDb;
using casebind::test::run_casebind;
using casebind::test::TempDir;
using nlohmann::json;

// Prefix shared by the attachment rows and the files stored in the backup. A row and its file
// belong together only through the same full path, so both sides must build it from here.
const std::string kDir = "~/Library/SMS/Attachments/ab/01/X/";
// SHA-256 of the three bytes "abc".
const std::string kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Builds the payload of a link preview as a keyed archive in binary plist form, in which objects
// refer to one another by their index in one flat array.
lexora::Bytes preview_payload() {
    using lexora::plist::Array;
    using lexora::plist::Dict;
    using lexora::plist::Uid;
    // Order matters: a Uid is an index into this array. Uid 2 is the URL, Uid 3 the title and Uid
    // 4 the image dictionary, whose 0 comes out as "image_index": 0. An object inserted earlier
    // would shift them all.
    Array objects{"$null",
                  Dict{{"originalURL", Uid{2}}, {"title", Uid{3}}, {"image", Uid{4}}},
                  "https://example.com/",
                  "Example",
                  Dict{{"richLinkImageAttachmentSubstituteIndex", 0}}};
    while (objects.size() < 10) objects.push_back("padding");
    // The root is Uid 1, the preview dictionary, since index 0 holds "$null". The padding fills
    // indices 5 to 9 and so leaves these references as they are.
    Dict archive{{"$archiver", "NSKeyedArchiver"}, {"$top", Dict{{"root", Uid{1}}}}, {"$objects", objects}};
    std::string bytes = lexora::plist::to_binary(archive);
    return lexora::Bytes(bytes.begin(), bytes.end());
}

// The GUID the database stores for a message.
std::string guid_of(const fs::path& db_path, std::int64_t rowid) {
    // Opened read-only, since the path may be that of a shared fixture, which other tests use too.
    lexora::sqlite::Database db = lexora::sqlite::Database::open_read_only(db_path);
    lexora::sqlite::Statement stmt = db.prepare("SELECT guid FROM message WHERE ROWID = ?");
    stmt.bind(1, rowid);
    // A missing row and a NULL guid both give an empty string.
    return stmt.step() ? stmt.get_text(0).value_or("") : "";
}

// Parses each output line by itself. Empty output gives an empty vector, while a blank or
// malformed line makes json::parse throw, which fails the test.
std::vector<json> json_lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

class MessagesCommandTest : public ::testing::Test {
protected:
    // Writes a backup with one group chat of two people. It goes to a fixed folder under dir_, so
    // a test calls it once and keeps the path.
    fs::path backup() {
        MessagesDb db;
        db.handles = {{.rowid = 1, .id = "+15551230001"}, {.rowid = 2, .id = "+15551230002"}};
        db.chats = {{.rowid = 1, .chat_identifier = "chat1", .handles = {1, 2}}};
        // One message a day at 09:00, from 1 to 5 March 2021, so output record i is row i + 1 and
        // date limits are easy to trace. They are a plain text, a sent SMS, a tapback on G1, a
        // message with attachments and a link with a preview.
        db.messages = {
            {.rowid = 1, .chats = {1}, .text = "Hello", .date = apple_ns(2021, 3, 1, 9), .handle_id = 1, .guid = "G1"},
            {.rowid = 2, .chats = {1}, .text = "Hi", .date = apple_ns(2021, 3, 2, 9), .is_from_me = true, .service = "SMS"},
            {.rowid = 3, .chats = {1}, .date = apple_ns(2021, 3, 3, 9), .handle_id = 2, .associated_message_type = 2001,
             .associated_message_guid = "p:0/G1"},
            {.rowid = 4, .chats = {1}, .text = "files", .date = apple_ns(2021, 3, 4, 9), .handle_id = 2},
            {.rowid = 5, .chats = {1}, .text = "https://example.com/", .date = apple_ns(2021, 3, 5, 9),
             .handle_id = 1, .payload_data = preview_payload()},
        };
        // Rows 1 to 3 belong to message 4: an image with its file, an image whose file is absent,
        // and a document whose recorded size differs from its stored bytes. Row 4 is the picture
        // of message 5's preview and has no MIME type.
        db.attachments = {
            {.rowid = 1, .messages = {4}, .filename = kDir + "a.jpg", .mime_type = "image/jpeg", .transfer_name = "a.jpg"},
            {.rowid = 2, .messages = {4}, .filename = kDir + "gone.png", .mime_type = "image/png"},
            {.rowid = 3, .messages = {4}, .filename = kDir + "r.pdf", .mime_type = "application/pdf",
             .transfer_name = "r.pdf", .total_bytes = 1000},
            {.rowid = 4, .messages = {5}, .filename = kDir + "p.pluginPayloadAttachment"},
        };
        BackupSpec plan;
        plan.messages = db;
        // Only the first handle has a contact, with the number written without country code and
        // with dashes, so finding "Ann" needs the two forms matched. The second handle stays
        // without a name.
        plan.address_book = casebind::test::AddressBookSpec{
            .people = {{.rowid = 1, .first = "Ann", .phones = {"555-123-0001"}}}};
        // No file is stored for gone.png. The last string is given its length, 5, which is the
        // image_size expected of the preview.
        plan.files = {attachment_file(kDir + "a.jpg", "abc"), attachment_file(kDir + "r.pdf", "abc"),
                      attachment_file(kDir + "p.pluginPayloadAttachment", std::string("\xFF\xD8xyz", 5))};
        return build_backup(plan, dir_ / "backup");
    }

    // Expected times are written in UTC: apple_ns(2021, 3, 1, 9) must print as 09:00:00 whatever
    // the zone of the machine.
    casebind::test::ScopedTimeZone zone_{"UTC"};
    TempDir dir_;
};

TEST_F(MessagesCommandTest, PrintsOneRecordPerLineWithSizesAndDigestsInsteadOfBytes) {
    CliResult r = run_casebind({"messages", backup().string(), "--chat", "1", "--owner", "Counsel"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    // An assertion, not an expectation, because the checks below index lines[0] to lines[4].
    ASSERT_EQ(lines.size(), 5u);

    // The whole object is compared, so a key added to or dropped from the record fails here, even
    // one whose value is null. Both sides are parsed, so key order and spacing do not count.
    EXPECT_EQ(lines[0], json::parse(R"({"timestamp": "2021-03-01T09:00:00", "sender_name": "Ann",
        "sender_phone": "5551230001", "text": "Hello", "is_sent": false, "service": "iMessage", "is_tapback": false,
        "images": null, "videos": null, "audios": null, "files": null, "link_preview": null, "guid": "G1",
        "edits": null, "edited_at": null, "unsent_at": null, "unsent_parts": null, "event": null,
        "reply_to_guid": null, "deleted_at": null})"));
    // The sent message takes its name from --owner and has no phone.
    EXPECT_EQ(lines[1]["sender_name"], "Counsel");
    EXPECT_TRUE(lines[1]["sender_phone"].is_null());
    EXPECT_EQ(lines[1]["service"], "SMS");
    // The tapback's target "p:0/G1" leads to message G1, whose text "Hello" is quoted. The four
    // escaped bytes are the thumbs-up emoji in UTF-8.
    EXPECT_EQ(lines[2]["text"], "\xF0\x9F\x91\x8D Reacted to: \"Hello\"");
    EXPECT_EQ(lines[2]["is_tapback"], true);
    // Without a contact, the handle's own ID stands in for the name.
    EXPECT_EQ(lines[2]["sender_name"], "+15551230002");

    // An image without a stored file is still listed, with null size and digest. Its filename is
    // null as well, because that row has no transfer_name, though it does have a path.
    EXPECT_EQ(lines[3]["images"], json::parse(R"([
        {"type": "image/jpeg", "filename": "a.jpg", "size": 3, "sha256": ")" + kAbcSha256 + R"("},
        {"type": "image/png", "filename": null, "size": null, "sha256": null}])"));
    // "size" is the 1000 recorded in the row, "data_size" the 3 bytes really stored.
    EXPECT_EQ(lines[3]["files"], json::parse(R"([{"content_type": "application/pdf", "filename": "r.pdf",
        "size": 1000, "data_size": 3, "sha256": ")" + kAbcSha256 + R"("}])"));

    // The type is expected although the row names none; the stored bytes start with FF D8, the
    // JPEG start marker.
    EXPECT_EQ(lines[4]["link_preview"], json::parse(R"({"url": "https://example.com/", "title": "Example",
        "summary": null, "site_name": null, "image_index": 0, "icon_index": null,
        "image_type": "image/jpeg", "image_size": 5})"));
    // The preview's picture shows up in link_preview only, not as a file of the message.
    EXPECT_TRUE(lines[4]["files"].is_null());
    EXPECT_EQ(r.out.find("xyz"), std::string::npos);
}

// The tool's form of a compact JSON text: a space after every ":" and "," outside strings.
std::string spaced(const std::string& compact) {
    std::string out;
    // Tracks whether the scan is inside a string, so {"a":"x:y","b":1} becomes {"a": "x:y", "b":
    // 1} and the colon in x:y gets no space.
    bool in_string = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        out.push_back(c);
        // Copies the escaped character along with its backslash; otherwise an escaped quote would
        // be taken for the end of the string.
        if (in_string && c == '\\') {
            out.push_back(compact[++i]);
        } else if (c == '"') {
            in_string = !in_string;
        } else if (!in_string && (c == ':' || c == ',')) {
            out.push_back(' ');
        }
    }
    return out;
}

TEST_F(MessagesCommandTest, EveryMessageAsItHappened) {
    CliResult r = run_casebind({"messages", build_backup(casebind::test::message_history_backup(), dir_ / "history").string(), "--chat", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Keys that are null in all the records below, kept in their output position between
    // "is_tapback" and "guid".
    const std::string none = R"("images":null,"videos":null,"audios":null,"files":null,"link_preview":null,)";
    // For records neither edited nor unsent; G1 to G3 spell these keys out.
    const std::string plain = R"("edits":null,"edited_at":null,"unsent_at":null,"unsent_parts":null,)";
    // Edits list the earlier texts, while "text" holds the latest. A message unsent as a whole
    // (G2) has null text; one unsent in part (G3) keeps the rest. Group events have an empty text,
    // not null.
    const std::vector<std::string> golden = {
        R"({"timestamp":"2023-05-01T10:00:00","sender_name":"Ann","sender_phone":"5551230001","text":"Final plan","is_sent":false,"service":"iMessage","is_tapback":false,)" + none +
            R"("guid":"G1","edits":[{"timestamp":"2023-05-01T10:00:00.250000","text":"First plan"},{"timestamp":"2023-05-01T10:02:30.500000","text":"Second plan"}],"edited_at":"2023-05-01T10:05:00","unsent_at":null,"unsent_parts":null,"event":null,"reply_to_guid":null,"deleted_at":null})",
        R"({"timestamp":"2023-05-01T10:10:00","sender_name":"Me","sender_phone":null,"text":null,"is_sent":true,"service":"iMessage","is_tapback":false,)" + none +
            R"("guid":"G2","edits":null,"edited_at":null,"unsent_at":"2023-05-01T10:11:00","unsent_parts":[0],"event":null,"reply_to_guid":null,"deleted_at":null})",
        R"({"timestamp":"2023-05-01T10:20:00","sender_name":"+15551230002","sender_phone":"5551230002","text":"Keep this","is_sent":false,"service":"iMessage","is_tapback":false,)" + none +
            R"("guid":"G3","edits":null,"edited_at":null,"unsent_at":"2023-05-01T10:21:00","unsent_parts":[1],"event":null,"reply_to_guid":null,"deleted_at":null})",
        R"({"timestamp":"2023-05-01T10:30:00","sender_name":"+15551230002","sender_phone":"5551230002","text":"","is_sent":false,"service":"iMessage","is_tapback":false,)" + none +
            R"("guid":"G4",)" + plain + R"("event":{"kind":"renamed","actor_name":"+15551230002","actor_phone":"5551230002","target_name":null,"target_phone":null,"new_name":"Weekend trip"},"reply_to_guid":null,"deleted_at":null})",
        R"({"timestamp":"2023-05-01T10:40:00","sender_name":"Me","sender_phone":null,"text":"","is_sent":true,"service":"iMessage","is_tapback":false,)" + none +
            R"("guid":"G5",)" + plain + R"("event":{"kind":"member_added","actor_name":"Me","actor_phone":null,"target_name":"+15551230003","target_phone":"5551230003","new_name":null},"reply_to_guid":null,"deleted_at":null})",
        R"({"timestamp":"2023-05-01T10:41:00","sender_name":"Ann","sender_phone":"5551230001","text":"","is_sent":false,"service":"iMessage","is_tapback":false,)" + none +
            R"("guid":"G6",)" + plain + R"("event":{"kind":"member_removed","actor_name":"Ann","actor_phone":"5551230001","target_name":"+15551230002","target_phone":"5551230002","new_name":null},"reply_to_guid":null,"deleted_at":null})",
        R"({"timestamp":"2023-05-01T10:42:00","sender_name":"+15551230003","sender_phone":"5551230003","text":"","is_sent":false,"service":"iMessage","is_tapback":false,)" + none +
            R"("guid":"G7",)" + plain + R"("event":{"kind":"member_left","actor_name":"+15551230003","actor_phone":"5551230003","target_name":null,"target_phone":null,"new_name":null},"reply_to_guid":null,"deleted_at":null})",
        R"({"timestamp":"2023-05-01T10:50:00","sender_name":"Ann","sender_phone":"5551230001","text":"Sounds good","is_sent":false,"service":"iMessage","is_tapback":false,)" + none +
            R"("guid":"G8",)" + plain + R"("event":null,"reply_to_guid":"G1","deleted_at":null})",
        R"({"timestamp":"2023-05-01T10:55:00","sender_name":"+15551230002","sender_phone":"5551230002","text":"Via RCS","is_sent":false,"service":"RCS","is_tapback":false,)" + none +
            R"("guid":"G9",)" + plain + R"("event":null,"reply_to_guid":null,"deleted_at":null})",
        R"({"timestamp":"2023-05-01T11:00:00","sender_name":"Me","sender_phone":null,"text":"Oops, wrong chat","is_sent":true,"service":"iMessage","is_tapback":false,)" + none +
            R"("guid":"G10",)" + plain + R"("event":null,"reply_to_guid":null,"deleted_at":"2023-05-02T09:00:00"})",
        R"({"timestamp":"2023-05-01T11:10:00","sender_name":"Ann","sender_phone":"5551230001","text":"","is_sent":false,"service":"iMessage","is_tapback":false,)" + none +
            R"("guid":"G11",)" + plain + R"("event":{"kind":"photo_changed","actor_name":"Ann","actor_phone":"5551230001","target_name":null,"target_phone":null,"new_name":null},"reply_to_guid":null,"deleted_at":null})",
    };
    // Kept as raw text: parsing would lose the key order and spacing that this test pins down.
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), golden.size()) << r.out;
    for (std::size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(lines[i], spaced(golden[i])) << "record " << i + 1;
}

// A database from before edits, unsends, replies and "Recently Deleted" reads as it always did, with
// none of them.
TEST_F(MessagesCommandTest, RealIosNineDatabaseReadsAsBefore) {
    SKIP_WITHOUT_SHARED_FIXTURE(chat_db, "ios/ios9-chat-db/chat.db");
    casebind::test::backup_around_messages_db(chat_db, dir_ / "ios9");
    CliResult r = run_casebind({"messages", (dir_ / "ios9").string(), "--chat", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // The GUID is read from the database, row 8, and dump() adds its quotes and escapes. An e-mail
    // sender appears in full as both name and phone.
    EXPECT_EQ(lines[0], spaced(R"({"timestamp":"2015-11-30T10:48:40","sender_name":"xxxxxx2015@icloud.com",)"
                               R"("sender_phone":"xxxxxx2015@icloud.com","text":"Did you try to send me a message?",)"
                               R"("is_sent":false,"service":"iMessage","is_tapback":false,"images":null,"videos":null,)"
                               R"("audios":null,"files":null,"link_preview":null,"guid":)" +
                               json(guid_of(chat_db, 8)).dump() +
                               R"(,"edits":null,"edited_at":null,"unsent_at":null,"unsent_parts":null,"event":null,)"
                               R"("reply_to_guid":null,"deleted_at":null})"));
}

TEST_F(MessagesCommandTest, DateOptionsLimitTheRecords) {
    fs::path folder = backup();
    // The start is inclusive: "Hi", sent at exactly 09:00 on 2 March, is kept. A bare end date
    // means its midnight, so the message of 4 March at 09:00 is out, leaving "Hi" and the tapback.
    CliResult r = run_casebind({"messages", folder.string(), "--chat", "1", "--from", "2021-03-02T09:00:00",
                                "--to", "2021-03-04"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["text"], "Hi");

    // A chat without messages is not an error: status 0, nothing on standard output, and the
    // notice on the error stream.
    CliResult none = run_casebind({"messages", folder.string(), "--chat", "99"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("No messages found in chat 99."), std::string::npos);
}

TEST_F(MessagesCommandTest, WrongUsage) {
    fs::path folder = backup();
    // The message is a fragment looked for in the error text, not the full wording.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"messages", folder.string()}, "option '--chat' is required"},
        {{"messages", folder.string(), "--chat", "12x"}, "needs a chat ID"},
        {{"messages", folder.string(), "--chat", "1", "--from", "03/01/2021"}, "needs a date"},
        {{"messages", "--chat", "1"}, "expected exactly one backup folder"},
    };
    for (const Case& c : cases) {
        CliResult r = run_casebind(c.args);
        // Usage errors have their own status, 2, whether an argument is missing or malformed;
        // "12x" must not pass as chat 12.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(MessagesCommandTest, RealDatabaseTextsComeThrough) {
    SKIP_WITHOUT_SHARED_FIXTURE(sms_db, "ios/real-sms-db/sms.db");
    casebind::test::backup_around_messages_db(sms_db, dir_ / "real");
    CliResult r = run_casebind({"messages", (dir_ / "real").string(), "--chat", "17"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    EXPECT_EQ(lines.size(), 45u);
    // The two images of that chat are listed, although the bare database has no files beside it.
    int images = 0;
    // A record without images holds null there, which counts as 0.
    for (const auto& line : lines) images += line["images"].is_null() ? 0 : static_cast<int>(line["images"].size());
    EXPECT_EQ(images, 2);
}

}  // namespace
