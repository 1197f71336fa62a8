#include <algorithm>
#include <regex>
#include <sstream>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "documents/emoji.h"
#include "documents_runner.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/reader_fixtures.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/sqlite.h"

namespace {

[[maybe_unused]] const auto* const reads_pdfs = ::testing::AddGlobalTestEnvironment(new casebind::test::PdfReadingEnvironment);

namespace fs = std::filesystem;
using namespace casebind::test;
using nlohmann::json;

const std::regex kPageFooter(R"(^\s*Page \d+ of \d+\s*$)");

// The transcript's text line by line down each page (bubbles on either side alike), without its
// page headers and footers, and without white space.
std::string body_text(const fs::path& pdf) {
    std::string body;
    for (const std::string& page : page_texts(pdf, true)) {
        std::istringstream lines(page);
        std::string line;
        bool first = true;
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            if (first) {  // the header: the conversation's title
                first = false;
                continue;
            }
            if (std::regex_match(line, kPageFooter)) continue;
            body += line + "\n";
        }
    }
    return without_space(body);
}

std::vector<json> json_lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// Checks that every text appears in `body` in this order; returns how many were found.
std::size_t expect_in_order(const std::string& body, const std::vector<std::string>& texts) {
    std::size_t at = 0, found = 0;
    for (const std::string& text : texts) {
        if (text.empty()) continue;
        const std::size_t hit = body.find(text, at);
        EXPECT_NE(hit, std::string::npos) << "not found in order: " << text << "\nafter: " << body.substr(at, 400);
        if (hit == std::string::npos) continue;
        at = hit + text.size();
        ++found;
    }
    return found;
}

std::string png_picture(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor("#336699"));
    QPainter painter(&image);
    painter.fillRect(QRect(width / 4, height / 4, width / 2, height / 2), QColor("#FFCC00"));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

class StyleTest : public ::testing::TestWithParam<std::string> {};

// Every conversation of a real messages database, in each style: every message's text, as
// `casebind messages` prints it, in order; the page count; the fonts embedded.
TEST_P(StyleTest, EveryConversationOfARealBackupInOrder) {
    SKIP_WITHOUT_SHARED_FIXTURE(sms_db, "ios/real-sms-db/sms.db");
    TempDir tmp;
    backup_around_messages_db(sms_db, tmp / "backup");
    const std::string backup = (tmp / "backup").string();

    const CliResult listing = run_casebind({"conversations", backup, "--json"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    const json chats = json::parse(listing.out);
    ASSERT_EQ(chats.size(), 7u);

    const fs::path pdf = tmp / "transcript.pdf";
    const DocumentsResult r = run_documents({"pdf", backup, "--out", pdf.string(), "--style", GetParam()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, pdf.string() + "\n");
    EXPECT_NE(r.err.find("Reading conversation 7 of 7"), std::string::npos) << r.err;

    // The transcript takes the conversations oldest first: the listing's order reversed.
    std::vector<std::string> expected;
    std::size_t messages = 0;
    for (auto chat = chats.rbegin(); chat != chats.rend(); ++chat) {
        const CliResult m = run_casebind({"messages", backup, "--chat", std::to_string((*chat)["chat_id"].get<int>())});
        ASSERT_EQ(m.status, 0) << m.err;
        for (const json& record : json_lines(m.out)) {
            ++messages;
            if (!record["is_tapback"].get<bool>()) expected.push_back(without_space(record["text"].get<std::string>()));
        }
    }
    EXPECT_EQ(messages, 105u);
    const std::string body = body_text(pdf);
    expect_in_order(body, expected);

    const int pages = page_count(pdf);
    EXPECT_GE(pages, 14);  // a cover and at least one page of messages per conversation
    EXPECT_NE(r.err.find("Wrote " + std::to_string(pages) + " pages"), std::string::npos) << r.err;
    expect_fonts_embedded(pdf);
    // Nothing but the PDF is left in the output folder: the temporary name is gone.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path())) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

INSTANTIATE_TEST_SUITE_P(Styles, StyleTest, ::testing::Values("classic", "ios"));

// Emoji become pictures, one per sequence; reactions sit under their message; a long message
// continues on the next page without a line twice; a large picture is embedded downsampled.
TEST(Transcript, EmojiReactionsLongMessagesAndPictures) {
    TempDir tmp;
    const std::string dir = "~/Library/SMS/Attachments/ab/01/X/";
    std::string long_text;
    for (int i = 1; i <= 120; ++i) long_text += "Line " + std::to_string(1000 + i) + " of the long message\n";
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}};
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "Hello there", .date = apple_ns(2024, 3, 1, 9), .handle_id = 1, .guid = "G1"},
        {.rowid = 2, .chats = {1}, .text = "Great \xF0\x9F\x8E\x89 family \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 thumbs \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD flag \xF0\x9F\x87\xBA\xF0\x9F\x87\xB8 done",
         .date = apple_ns(2024, 3, 1, 9, 5), .is_from_me = true},
        {.rowid = 3, .chats = {1}, .date = apple_ns(2024, 3, 1, 9, 6), .handle_id = 1, .associated_message_type = 2001,
         .associated_message_guid = "p:0/G1"},
        {.rowid = 4, .chats = {1}, .text = "See https://example.com/page please", .date = apple_ns(2024, 3, 1, 9, 7), .handle_id = 1},
        {.rowid = 5, .chats = {1}, .text = long_text, .date = apple_ns(2024, 3, 2, 9), .handle_id = 1},
        {.rowid = 6, .chats = {1}, .text = "Photo", .date = apple_ns(2024, 3, 3, 9), .is_from_me = true},
        {.rowid = 7, .chats = {1}, .text = "After the photo", .date = apple_ns(2024, 3, 3, 10), .handle_id = 1},
    };
    db.attachments = {{.rowid = 1, .messages = {6}, .filename = dir + "big.png", .mime_type = "image/png",
                       .transfer_name = "big.png"},
                      {.rowid = 2, .messages = {6}, .filename = dir + "notes.txt", .mime_type = "text/plain",
                       .transfer_name = "notes.txt", .total_bytes = 3}};
    BackupSpec plan;
    plan.messages = db;
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .phones = {"555-123-0001"}}}};
    plan.files = {attachment_file(dir + "big.png", png_picture(3000, 2000)), attachment_file(dir + "notes.txt", "abc")};
    const fs::path backup = build_backup(plan, tmp / "backup");

    for (const std::string style : {"classic", "ios"}) {
        SCOPED_TRACE(style);
        const fs::path pdf = tmp / (style + ".pdf");
        const DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--style", style});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string body = body_text(pdf);

        // The emoji are pictures that read as their text.
        expect_in_order(body, {without_space("Hello there"), "Ann", "liked", "Great\xF0\x9F\x8E\x89" "family", "thumbs", "flag", "done",
                               "https://example.com/page", "Line1001", "Line1120", "Photo", "notes.txt",
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "Afterthephoto"});
        EXPECT_EQ(body.find("Reactedto"), std::string::npos) << "the reaction is shown under its message";
        // Each line of the long message once, in order, across the page break.
        for (int i = 1; i <= 120; ++i) {
            const std::string line = "Line" + std::to_string(1000 + i) + "ofthelongmessage";
            const std::size_t first = body.find(line);
            ASSERT_NE(first, std::string::npos) << line;
            EXPECT_EQ(body.find(line, first + 1), std::string::npos) << line << " appears twice";
        }

        std::istringstream images(poppler("pdfimages", {"-list", q(pdf)}));
        std::string line;
        int emoji_pictures = 0, photos = 0;
        std::getline(images, line);
        std::getline(images, line);
        while (std::getline(images, line)) {
            std::istringstream fields(line);
            std::string page, num, type;
            int width = 0, height = 0;
            fields >> page >> num >> type >> width >> height;
            if (type != "image") continue;
            if (width == casebind::documents::EmojiHandler::PICTURE_SIZE && height == width) ++emoji_pictures;
            if (width > 200) {
                ++photos;
                EXPECT_LE(width, 800) << "a 3000-pixel picture is downsampled before it is embedded";
                EXPECT_NEAR(static_cast<double>(width) / height, 1.5, 0.02);
            }
        }
        EXPECT_GE(emoji_pictures, 4);  // party popper, family, thumbs up with skin tone, flag (and the reaction's)
        EXPECT_EQ(photos, 1);
    }
}

}  // namespace

namespace {

// Every message of a chat is on the page: the undated ones after the dated ones, in the order of
// their rows, under their own heading, as `casebind messages` lists them; the cover says in one
// line what the listing counts and the transcript leaves out, and the date filter when one is
// given.
TEST_P(StyleTest, UndatedMessagesAndWhatTheCoverLeavesOut) {
    TempDir tmp;
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}};
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "Dated first", .date = apple_ns(2024, 5, 1, 9), .handle_id = 1, .guid = "G1"},
        {.rowid = 2, .chats = {1}, .text = "Undated by zero", .date = 0, .handle_id = 1},
        {.rowid = 3, .chats = {1}, .text = "Undated by null", .date = std::nullopt, .is_from_me = true},
        {.rowid = 4, .chats = {1}, .date = apple_ns(2024, 5, 1, 10), .handle_id = 1, .associated_message_type = 3001,
         .associated_message_guid = "p:0/G1"},
        {.rowid = 5, .chats = {1}, .text = "Dated last", .date = apple_ns(2024, 5, 2, 9), .is_from_me = true},
    };
    BackupSpec plan;
    plan.messages = db;
    const fs::path backup = build_backup(plan, tmp / "backup");
    {
        lexora::sqlite::Database raw = lexora::sqlite::Database::open_read_write(backup / "3d" / lexora::MESSAGES_DB_HASH);
        raw.exec("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (1, 900, 0)");
    }

    const CliResult m = run_casebind({"messages", backup.string(), "--chat", "1"});
    ASSERT_EQ(m.status, 0) << m.err;
    std::vector<std::string> listed;
    for (const json& record : json_lines(m.out)) listed.push_back(record["text"].get<std::string>());
    EXPECT_EQ(listed, (std::vector<std::string>{"Dated first", "Dated last", "Undated by zero", "Undated by null"}));
    EXPECT_TRUE(json_lines(m.out).back()["timestamp"].is_null());

    const fs::path pdf = tmp / "all.pdf";
    DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--style", GetParam()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string body = body_text(pdf);
    EXPECT_EQ(expect_in_order(body, {"Datedfirst", "Datedlast", "Messageswithoutadate", "Undatedbyzero", "Undatedbynull"}), 5u);
    EXPECT_NE(body.find(without_space("4 (2 without a date)")), std::string::npos) << body;
    EXPECT_NE(body.find(without_space("2 of the 6 messages the conversation list counts: 1 withdrawn reaction, 1 join row "
                                      "whose message row is gone")),
              std::string::npos)
        << body;

    const fs::path filtered = tmp / "filtered.pdf";
    r = run_documents({"pdf", backup.string(), "--out", filtered.string(), "--style", GetParam(), "--from", "2024-05-02"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string filtered_body = body_text(filtered);
    EXPECT_EQ(filtered_body.find("Undated"), std::string::npos);
    EXPECT_NE(filtered_body.find(without_space("5 of the 6 messages the conversation list counts: 1 join row whose message "
                                               "row is gone, 4 outside the dates chosen (from May 2, 2024 12:00:00 AM)")),
              std::string::npos)
        << filtered_body;
}

// A backup of iOS 9 keeps its files flat: the transcript reads (and fingerprints) its messages
// database where that layout stores it.
TEST(Transcript, RealDatabaseInAnOldLayoutBackup) {
    SKIP_WITHOUT_SHARED_FIXTURE(chat_db, "ios/ios9-chat-db/chat.db");
    TempDir tmp;
    BackupSpec plan;
    plan.flat_layout = true;
    plan.files = {StoredFile{.domain = "HomeDomain", .relative_path = "Library/SMS/sms.db", .bytes = read_file(chat_db)}};
    const fs::path backup = build_backup(plan, tmp / "backup");
    ASSERT_TRUE(fs::is_regular_file(backup / lexora::MESSAGES_DB_HASH));
    const fs::path pdf = tmp / "old.pdf";
    const DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(body_text(pdf).find(without_space("Did you try to send me a message?")), std::string::npos);
}

// A real database whose chat joins more message IDs than it has rows: the cover says so.
TEST(Transcript, JoinRowsWithoutMessagesOfARealDatabase) {
    SKIP_WITHOUT_SHARED_FIXTURE(chat_db, "ios/ios9-chat-db/chat.db");
    TempDir tmp;
    backup_around_messages_db(chat_db, tmp / "backup");
    const fs::path pdf = tmp / "chat2.pdf";
    const DocumentsResult r = run_documents({"pdf", (tmp / "backup").string(), "--out", pdf.string(), "--chat", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(body_text(pdf).find(without_space("213 of the 215 messages the conversation list counts: 213 join rows whose "
                                                "message rows are gone")),
              std::string::npos)
        << body_text(pdf);
}

}  // namespace
