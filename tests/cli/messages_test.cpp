#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "lexora/formats/plist.h"
#include "support/backup_builder.h"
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

const std::string kDir = "~/Library/SMS/Attachments/ab/01/X/";
// SHA-256 of the three bytes "abc".
const std::string kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

lexora::Bytes preview_payload() {
    using lexora::plist::Array;
    using lexora::plist::Dict;
    using lexora::plist::Uid;
    Array objects{"$null",
                  Dict{{"originalURL", Uid{2}}, {"title", Uid{3}}, {"image", Uid{4}}},
                  "https://example.com/",
                  "Example",
                  Dict{{"richLinkImageAttachmentSubstituteIndex", 0}}};
    while (objects.size() < 10) objects.push_back("padding");
    Dict archive{{"$archiver", "NSKeyedArchiver"}, {"$top", Dict{{"root", Uid{1}}}}, {"$objects", objects}};
    std::string bytes = lexora::plist::to_binary(archive);
    return lexora::Bytes(bytes.begin(), bytes.end());
}

std::vector<json> json_lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

class MessagesCommandTest : public ::testing::Test {
protected:
    fs::path backup() {
        MessagesDb db;
        db.handles = {{.rowid = 1, .id = "+15551230001"}, {.rowid = 2, .id = "+15551230002"}};
        db.chats = {{.rowid = 1, .chat_identifier = "chat1", .handles = {1, 2}}};
        db.messages = {
            {.rowid = 1, .chats = {1}, .text = "Hello", .date = apple_ns(2021, 3, 1, 9), .handle_id = 1, .guid = "G1"},
            {.rowid = 2, .chats = {1}, .text = "Hi", .date = apple_ns(2021, 3, 2, 9), .is_from_me = true, .service = "SMS"},
            {.rowid = 3, .chats = {1}, .date = apple_ns(2021, 3, 3, 9), .handle_id = 2, .associated_message_type = 2001,
             .associated_message_guid = "p:0/G1"},
            {.rowid = 4, .chats = {1}, .text = "files", .date = apple_ns(2021, 3, 4, 9), .handle_id = 2},
            {.rowid = 5, .chats = {1}, .text = "https://example.com/", .date = apple_ns(2021, 3, 5, 9),
             .handle_id = 1, .payload_data = preview_payload()},
        };
        db.attachments = {
            {.rowid = 1, .messages = {4}, .filename = kDir + "a.jpg", .mime_type = "image/jpeg", .transfer_name = "a.jpg"},
            {.rowid = 2, .messages = {4}, .filename = kDir + "gone.png", .mime_type = "image/png"},
            {.rowid = 3, .messages = {4}, .filename = kDir + "r.pdf", .mime_type = "application/pdf",
             .transfer_name = "r.pdf", .total_bytes = 1000},
            {.rowid = 4, .messages = {5}, .filename = kDir + "p.pluginPayloadAttachment"},
        };
        BackupSpec plan;
        plan.messages = db;
        plan.address_book = casebind::test::AddressBookSpec{
            .people = {{.rowid = 1, .first = "Ann", .phones = {"555-123-0001"}}}};
        plan.files = {attachment_file(kDir + "a.jpg", "abc"), attachment_file(kDir + "r.pdf", "abc"),
                      attachment_file(kDir + "p.pluginPayloadAttachment", std::string("\xFF\xD8xyz", 5))};
        return build_backup(plan, dir_ / "backup");
    }

    casebind::test::ScopedTimeZone zone_{"UTC"};
    TempDir dir_;
};

TEST_F(MessagesCommandTest, PrintsOneRecordPerLineWithSizesAndDigestsInsteadOfBytes) {
    CliResult r = run_casebind({"messages", backup().string(), "--chat", "1", "--owner", "Counsel"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 5u);

    EXPECT_EQ(lines[0], json::parse(R"({"timestamp": "2021-03-01T09:00:00", "sender_name": "Ann",
        "sender_phone": "5551230001", "text": "Hello", "is_sent": false, "service": "iMessage", "is_tapback": false,
        "images": null, "videos": null, "audios": null, "files": null, "link_preview": null})"));
    EXPECT_EQ(lines[1]["sender_name"], "Counsel");
    EXPECT_TRUE(lines[1]["sender_phone"].is_null());
    EXPECT_EQ(lines[1]["service"], "SMS");
    EXPECT_EQ(lines[2]["text"], "\xF0\x9F\x91\x8D Reacted to: \"Hello\"");
    EXPECT_EQ(lines[2]["is_tapback"], true);
    EXPECT_EQ(lines[2]["sender_name"], "+15551230002");

    EXPECT_EQ(lines[3]["images"], json::parse(R"([
        {"type": "image/jpeg", "filename": "a.jpg", "size": 3, "sha256": ")" + kAbcSha256 + R"("},
        {"type": "image/png", "filename": null, "size": null, "sha256": null}])"));
    EXPECT_EQ(lines[3]["files"], json::parse(R"([{"content_type": "application/pdf", "filename": "r.pdf",
        "size": 1000, "data_size": 3, "sha256": ")" + kAbcSha256 + R"("}])"));

    EXPECT_EQ(lines[4]["link_preview"], json::parse(R"({"url": "https://example.com/", "title": "Example",
        "summary": null, "site_name": null, "image_index": 0, "icon_index": null,
        "image_type": "image/jpeg", "image_size": 5})"));
    EXPECT_TRUE(lines[4]["files"].is_null());
    EXPECT_EQ(r.out.find("xyz"), std::string::npos);
}

TEST_F(MessagesCommandTest, DateOptionsLimitTheRecords) {
    fs::path folder = backup();
    CliResult r = run_casebind({"messages", folder.string(), "--chat", "1", "--from", "2021-03-02T09:00:00",
                                "--to", "2021-03-04"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["text"], "Hi");

    CliResult none = run_casebind({"messages", folder.string(), "--chat", "99"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("No messages found in chat 99."), std::string::npos);
}

TEST_F(MessagesCommandTest, WrongUsage) {
    fs::path folder = backup();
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
    for (const auto& line : lines) images += line["images"].is_null() ? 0 : static_cast<int>(line["images"].size());
    EXPECT_EQ(images, 2);
}

}  // namespace
