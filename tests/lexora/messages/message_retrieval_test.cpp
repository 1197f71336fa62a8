/*
 * Checks how messages are read from an iPhone backup, first as plain rules and then end to end.
 * The rule tests call small functions directly: naming a sender, finding and quoting a reaction's
 * target, and choosing a preview image or a file name. The reading tests describe database rows,
 * have a backup folder built around them, load it, open a parser on it and compare the records it
 * returns. A parser is used while the object returned by its scope() is alive, and the time zone
 * stays pinned meanwhile. The last group also reads a real database and compares it with texts
 * fetched by a separate SQL query.
 */
#include "lexora/messages/message_retrieval.h"

#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "lexora/backup/iphone_backup.h"
#include "lexora/messages/message_reader.h"
#include "lexora/formats/plist.h"
#include "lexora/formats/sqlite.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/message_history.h"
#include "support/warning_records.h"
#include "support/messages_db_builder.h"
#include "support/reader_fixtures.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::apple_ns;
using casebind::test::attachment_file;
using casebind::test::AttachmentRow;
using casebind::test::BackupSpec;
using casebind::test::build_backup;
using casebind::test::MessageRow;
using casebind::test::MessagesDb;
using casebind::test::StoredFile;
using casebind::test::TempDir;
using lexora::Bytes;
using lexora::iPhoneBackup;
using lexora::iPhoneMessageParser;
using lexora::LocalDateTime;
using lexora::MessageRecord;
using lexora::PhoneMap;
using namespace lexora::detail;

// Four bytes in UTF-8 but one character, which is why it also serves to tell a cut by characters
// from a cut by bytes in the reaction tests.
const std::string kThumbsUp = "\xF0\x9F\x91\x8D";
// U+FFFC, three bytes in UTF-8, which Messages puts in a text where an attachment sits. The reader
// drops it from a record's text but keeps it when a reaction quotes that text.
const std::string kObjectReplacement = "\xEF\xBF\xBC";

// Keeps embedded zero bytes when given a std::string, since the view carries its length. A bare
// literal would end at its first zero byte, so contents holding one have to arrive as a string
// with an explicit length.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------------------------------------
// Rules

TEST(SenderNaming, FirstMatchingEntryOfThePhoneMapNamesTheSender) {
    // The key is punctuated and the handles carry a country code, so a match needs both sides
    // reduced to digits: "+1 555 123 4567" has eleven digits, and the expected phone is the last
    // ten, 5551234567.
    const PhoneMap ann = {{"(555) 123-4567", "Ann"}};
    const PhoneMap emails = {{"alice@x.example", "Alice"}, {"bob@x.example", "Bob"}};
    const PhoneMap twenty_fifteen = {{"2015", "Not the sender"}};
    const PhoneMap empty_first = {{"5551234567", ""}, {"555-123-4567", "Later"}};
    // The map is a pointer because the caller may have none: null and a map without a match both
    // leave the handle as the name, and an empty handle becomes "Unknown" with an empty phone.
    struct Case {
        std::string handle;
        const PhoneMap* map;
        std::string name;
        std::string phone;
    } cases[] = {
        {"+1 555 123 4567", &ann, "Ann", "5551234567"},
        {"+1 555 999 0000", &ann, "+1 555 999 0000", "5559990000"},
        {"+15551234567", nullptr, "+15551234567", "5551234567"},
        {"", nullptr, "Unknown", ""},
        // The first entry for the number decides, even with an empty name.
        {"+15551234567", &empty_first, "+15551234567", "5551234567"},
        // Texts without digits match only the key written like them.
        {"bob@x.example", &emails, "Bob", "bob@x.example"},
        {"carol@x.example", &emails, "carol@x.example", "carol@x.example"},
        {"", &emails, "Unknown", ""},
        // An e-mail address is one in any case and with spaces around it, and stays whole.
        {" BOB@X.Example", &emails, "Bob", " BOB@X.Example"},
        {"xxxxxx2015@icloud.com", &twenty_fifteen, "xxxxxx2015@icloud.com", "xxxxxx2015@icloud.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        SenderName sender = name_received_sender(c.handle, c.map);
        EXPECT_EQ(sender.name, c.name);
        EXPECT_EQ(sender.phone, c.phone);
    }
}

// What counts is the part after the last slash: "p:12/x/ABC-2" gives "ABC-2". Without a slash a
// leading "bp:" or "p:" is dropped, and a bare GUID passes through unchanged.
TEST(ReactionRules, TargetGuidAndQuotedText) {
    EXPECT_EQ(tapback_target_guid("p:0/ABC-1"), "ABC-1");
    EXPECT_EQ(tapback_target_guid("p:12/x/ABC-2"), "ABC-2");
    EXPECT_EQ(tapback_target_guid("bp:ABC-3"), "ABC-3");
    EXPECT_EQ(tapback_target_guid("p:ABC-4"), "ABC-4");
    EXPECT_EQ(tapback_target_guid("ABC-5"), "ABC-5");
    EXPECT_EQ(tapback_target_guid(""), "");

    // Fifty characters is the longest quote kept whole. Longer texts keep 47 characters and gain
    // three dots, so the result is again 50 long.
    const std::string fifty(50, 'a');
    // The letter changes exactly at the cut, so a quote one character too long would show a "c"
    // and one too short would lack a "b".
    const std::string sixty = std::string(47, 'b') + std::string(13, 'c');
    EXPECT_EQ(reaction_text(kThumbsUp, fifty), kThumbsUp + " Reacted to: \"" + fifty + "\"");
    EXPECT_EQ(reaction_text(kThumbsUp, sixty), kThumbsUp + " Reacted to: \"" + std::string(47, 'b') + "...\"");
    // The smallest text that is cut: 51 characters become 47 and the dots, which pins the limit
    // from the other side of the fifty above.
    EXPECT_EQ(reaction_text(kThumbsUp, fifty + "d"), kThumbsUp + " Reacted to: \"" + fifty.substr(0, 47) + "...\"");
    // Characters, not bytes: 50 two-byte letters stay whole, 60 four-byte emoji are cut after 47.
    std::string e_acute;
    // Comes to 100 bytes for 50 characters. A limit counted in bytes would cut this text, though
    // it is just short enough to stay whole.
    for (int i = 0; i < 50; ++i) e_acute += "\xC3\xA9";
    EXPECT_EQ(reaction_text(kThumbsUp, e_acute), kThumbsUp + " Reacted to: \"" + e_acute + "\"");
    std::string emoji60, emoji47;
    // 60 characters in 240 bytes. The expected cut falls after 47 characters, at byte 188; a cut
    // at byte 47 would split an emoji and leave invalid UTF-8.
    for (int i = 0; i < 60; ++i) emoji60 += kThumbsUp;
    for (int i = 0; i < 47; ++i) emoji47 += kThumbsUp;
    EXPECT_EQ(reaction_text("X", emoji60), "X Reacted to: \"" + emoji47 + "...\"");
    EXPECT_EQ(reaction_text(kThumbsUp, ""), kThumbsUp + " Reacted to a message");
}

// The type is read from the leading bytes alone, and two are enough for a JPEG. Whatever is not
// recognised is reported as PNG, here a RIFF/WEBP header and a lone 0xFF that is too short to
// decide.
TEST(PreviewRules, SniffedTypes) {
    EXPECT_EQ(sniff_preview_image_type({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}), "image/png");
    EXPECT_EQ(sniff_preview_image_type({0xFF, 0xD8}), "image/jpeg");
    EXPECT_EQ(sniff_preview_image_type({0x00, 0x00, 0x01, 0x00, 0x01}), "image/x-icon");
    EXPECT_EQ(sniff_preview_image_type(bytes_of("GIF89a")), "image/gif");
    EXPECT_EQ(sniff_preview_image_type(bytes_of("RIFF....WEBP")), "image/png");
    EXPECT_EQ(sniff_preview_image_type({0xFF}), "image/png");
}

TEST(PreviewRules, ChoiceTakesTheIndexFirstThenTheLargestNonIcon) {
    // Each candidate holds its attachment position, its size in bytes and whether it is an icon.
    // The link preview test further down stores parts of the same order and sizes in a backup.
    const std::vector<PreviewCandidate> icon_png_jpeg = {{0, 900, true}, {1, 10'000, false}, {2, 30'000, false}};
    struct Case {
        const char* name;
        std::vector<PreviewCandidate> candidates;
        std::optional<std::int64_t> image_index;
        std::optional<std::int64_t> icon_index;
        // Null means the preview gets no image. With image index 7 no candidate fits, so size
        // decides and 2 wins. In "icon position left out" neither candidate is flagged as an icon,
        // yet the 50,000-byte one is passed over because it sits at icon index 0, leaving the
        // 10,000-byte one at 1.
        std::optional<std::size_t> chosen;
    } cases[] = {
        {"largest non-icon", icon_png_jpeg, std::nullopt, 0, 2},
        {"index match first, even an icon", icon_png_jpeg, 0, 0, 0},
        {"index match over size", icon_png_jpeg, 1, 0, 1},
        {"index without candidate", icon_png_jpeg, 7, 0, 2},
        {"icon position left out", {{0, 50'000, false}, {1, 10'000, false}}, std::nullopt, 0, 1},
        {"equal sizes: lower position", {{3, 500, false}, {1, 500, false}, {2, 400, false}}, std::nullopt, std::nullopt, 1},
        {"only icons", {{0, 500, true}, {1, 600, true}}, std::nullopt, std::nullopt, std::nullopt},
        {"none", {}, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_preview_candidate(c.candidates, c.image_index, c.icon_index), c.chosen);
    }
}

// The names are tried in order: the transfer name, then the last component of the stored path,
// then the fixed word "attachment". An empty string counts as missing at both steps, just as null
// does.
TEST(AttachmentRules, PlainFileNames) {
    EXPECT_EQ(other_file_name("Report.pdf", "~/Library/SMS/Attachments/ab/01/X/r.pdf"), "Report.pdf");
    EXPECT_EQ(other_file_name("", "~/Library/SMS/Attachments/ab/01/X/report.pdf"), "report.pdf");
    EXPECT_EQ(other_file_name(std::nullopt, "report.pdf"), "report.pdf");
    EXPECT_EQ(other_file_name(std::nullopt, std::nullopt), "attachment");
    EXPECT_EQ(other_file_name(std::nullopt, ""), "attachment");
}

// ---------------------------------------------------------------------------------------------
// Reading a chat

// Dates are naive local times: the zone is pinned so the expectations hold on any machine.
class GetMessagesTest : public ::testing::Test {
protected:
    // What `use` makes of an open reader of a backup around `db`.
    template <typename Use>
    auto with_reader(const MessagesDb& db, const std::vector<StoredFile>& files, Use use) {
        BackupSpec plan;
        plan.messages = db;
        plan.files = files;
        // The counter gives each call its own folder, so a test may read several databases, or the
        // same one twice, without building into a folder that is already filled.
        fs::path folder = build_backup(plan, dir_ / ("backup" + std::to_string(++backups_)));
        iPhoneBackup backup(folder);
        backup.load();
        iPhoneMessageParser parser(backup);
        // Has to stay a named local: as a temporary it would end with this statement, before `use`
        // runs. Locals go in reverse order, so the scope ends first, then the parser, then the
        // backup the parser was built on.
        auto reading = parser.scope();
        // The result is formed before the backup and parser are destroyed, and the plain auto
        // return type makes it a value. `use` must therefore not hand out pointers or views into
        // the parser. It may also return nothing, as the throwing sink test relies on.
        return use(parser);
    }

    std::vector<MessageRecord> read_chat(const MessagesDb& db, std::int64_t chat_id,
                                         const std::vector<StoredFile>& files = {},
                                         const std::optional<LocalDateTime>& start = std::nullopt,
                                         const std::optional<LocalDateTime>& end = std::nullopt,
                                         const PhoneMap* phone_map = nullptr) {
        // Capturing by reference works because with_reader calls the lambda before it returns,
        // while the arguments of this function still exist.
        return with_reader(db, files,
                           [&](iPhoneMessageParser& parser) { return parser.get_messages(chat_id, start, end, phone_map); });
    }

    casebind::test::ScopedTimeZone zone_{"Europe/Berlin"};
    TempDir dir_;
    int backups_ = 0;
};

// Apple nanoseconds for n minutes after 10:00 local time on 1 May 2021, so minute(2) is 10:02. The
// tests use n as the sort key of a message, and 115, the largest they reach, is still the same
// day.
std::int64_t minute(int n) { return apple_ns(2021, 5, 1, 10) + std::int64_t(n) * 60'000'000'000LL; }

// A blob whose text "Hello" sits after the second NSString marker and a one-byte length.
Bytes attributed_hello() {
    // The byte "\x05" is the length of "Hello", so another text needs another count. None of the
    // pieces contains a zero byte, which is why they can be joined from plain literals without
    // being cut short.
    std::string blob = std::string("\x04\x0bstreamtyped") + "NSString\x01\x94\x84\x01+" + "\x05" + "Hello" + "\x86\x84\x02";
    return bytes_of(blob);
}

// Rows are listed out of date order on purpose, so that record positions differ from row numbers:
// the seven records come from rows 2, 1, 5, 6, 7, 3 and 4.
TEST_F(GetMessagesTest, SendersTextsAndDatesInDateOrder) {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+1 555 123 4567"}, {.rowid = 2, .id = "bob@x.example"}};
    db.chats = {{.rowid = 1, .chat_identifier = "chat1", .handles = {1, 2}}};
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "  Hi " + kObjectReplacement + " ", .date = minute(2), .handle_id = 1},
        {.rowid = 2, .chats = {1}, .text = "Sent", .date = minute(1), .is_from_me = true, .service = "SMS"},
        {.rowid = 3, .chats = {1}, .text = "undated", .date = 0, .handle_id = 1},
        {.rowid = 4, .chats = {1}, .text = "null date", .date = std::nullopt, .handle_id = 1},
        {.rowid = 5, .chats = {1}, .text = " " + kObjectReplacement + "\n", .attributed_body = attributed_hello(),
         .date = minute(3), .service = std::nullopt, .handle_id = 2},
        {.rowid = 6, .chats = {1}, .text = std::nullopt, .attributed_body = attributed_hello(), .date = minute(4)},
        {.rowid = 7, .chats = {1}, .text = std::nullopt, .attributed_body = bytes_of("junk"), .date = minute(5)},
    };
    // Only the phone number is mapped. The e-mail handle has no entry and must come back as its
    // own name.
    const PhoneMap names = {{"(555) 123-4567", "Ann"}};
    auto records = read_chat(db, 1, {}, std::nullopt, std::nullopt, &names);

    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].text, "Sent");
    EXPECT_TRUE(records[0].dated);
    EXPECT_TRUE(records[0].is_sent);
    EXPECT_EQ(records[0].sender_name, "Me");
    // A sent message has no sender phone at all, while a received one without a handle has an
    // empty string. Callers can tell the two apart, so the difference has to be kept.
    EXPECT_FALSE(records[0].sender_phone);
    EXPECT_EQ(records[0].service, "SMS");
    EXPECT_EQ(records[0].timestamp, lexora::apple_nanoseconds_to_local(minute(1)));

    EXPECT_EQ(records[1].text, "Hi");
    EXPECT_FALSE(records[1].is_sent);
    EXPECT_EQ(records[1].sender_name, "Ann");
    EXPECT_EQ(records[1].sender_phone, "5551234567");
    EXPECT_EQ(records[1].is_tapback, false);
    // A kind of attachment with no entries is left null rather than given as an empty list, and
    // the same holds for a missing link preview.
    EXPECT_FALSE(records[1].images || records[1].videos || records[1].audios || records[1].files);
    EXPECT_FALSE(records[1].link_preview);

    // Only whitespace and object replacement in the text column: the attributed body speaks.
    EXPECT_EQ(records[2].text, "Hello");
    EXPECT_EQ(records[2].sender_name, "bob@x.example");
    EXPECT_EQ(records[2].sender_phone, "bob@x.example");
    EXPECT_FALSE(records[2].service);

    // No handle at all.
    EXPECT_EQ(records[3].text, "Hello");
    EXPECT_EQ(records[3].sender_name, "Unknown");
    EXPECT_EQ(records[3].sender_phone, "");
    // An unreadable body leaves no text.
    EXPECT_EQ(records[4].text, "");

    // Messages without a date (0 or null) come after the dated ones, in the order of their rows.
    EXPECT_EQ(records[5].text, "undated");
    EXPECT_EQ(records[6].text, "null date");
    EXPECT_FALSE(records[5].dated || records[6].dated);
    EXPECT_EQ(records[6].sender_name, "Ann");
}

// What the listing counts and the records leave out adds up, whatever bounds are given: listed
// less the withdrawn reactions, the join rows without a message row and the messages outside
// the bounds (undated ones among them) is the number of records.
TEST_F(GetMessagesTest, UnshownMessagesAddUpToTheListing) {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}};
    // Row 3 withdraws the reaction of row 2 and yields no record, but the reaction itself still
    // does. Without bounds that leaves rows 1, 2, 4 and 5, which is four records.
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "first", .date = minute(1), .handle_id = 1, .guid = "G1"},
        {.rowid = 2, .chats = {1}, .date = minute(2), .handle_id = 1, .associated_message_type = 2001,
         .associated_message_guid = "p:0/G1"},
        {.rowid = 3, .chats = {1}, .date = minute(3), .handle_id = 1, .associated_message_type = 3001,
         .associated_message_guid = "p:0/G1"},
        {.rowid = 4, .chats = {1}, .text = "undated", .date = 0, .is_from_me = true},
        {.rowid = 5, .chats = {1}, .text = "last", .date = minute(5), .is_from_me = true},
    };
    BackupSpec plan;
    plan.messages = db;
    const fs::path folder = build_backup(plan, dir_ / "backup");
    {
        // Adds join rows that lead to no message: one names the absent row 900, the other has a
        // null message. Only the first is counted as missing, so the listing stands at 6, the five
        // messages and that one. The block closes this connection before the backup is loaded.
        // Backups keep a file in a folder named after the first two characters of its hashed name,
        // hence "3d".
        lexora::sqlite::Database raw = lexora::sqlite::Database::open_read_write(folder / "3d" / lexora::MESSAGES_DB_HASH);
        raw.exec("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (1, 900, 0), (1, NULL, 0)");
    }
    iPhoneBackup backup(folder);
    backup.load();
    iPhoneMessageParser parser(backup);
    auto reading = parser.scope();
    const std::int64_t listed = parser.get_conversations().front().message_count;
    struct Case {
        std::optional<LocalDateTime> start, end;
        std::int64_t outside;
    };
    // Uses the same conversion that gives records their timestamps, so a bound can fall exactly on
    // a message's date and test that it is included.
    const auto at = [](int n) { return lexora::apple_nanoseconds_to_local(minute(n)); };
    // With 6 listed, a start at minute 2 leaves out row 1 and the undated row 4, giving 6 - 1 - 2
    // - 1 = 2 records. An end at minute 3 leaves out rows 4 and 5, again 2. A start in 1990
    // precedes all the dated rows but still leaves out the undated one, giving 6 - 1 - 1 - 1 = 3.
    for (const Case& c : {Case{std::nullopt, std::nullopt, 0}, Case{at(2), std::nullopt, 2}, Case{std::nullopt, at(3), 2},
                          Case{LocalDateTime{1990, 1, 1}, std::nullopt, 1}}) {
        const lexora::UnshownMessages unshown = parser.unshown_messages(1, c.start, c.end);
        const std::vector<MessageRecord> records = parser.get_messages(1, c.start, c.end);
        EXPECT_EQ(unshown.listed, listed);
        EXPECT_EQ(unshown.missing_rows, 1);
        EXPECT_EQ(unshown.outside_dates, c.outside);
        // A removal that lies outside the bounds belongs to the messages outside them and must not
        // be subtracted a second time. The one end given here is minute 3 itself, the removal's
        // own date, which the bounds include.
        EXPECT_EQ(unshown.withdrawn_reactions, c.end && *c.end < at(3) ? 0 : 1);
        EXPECT_EQ(unshown.listed - unshown.missing_rows - unshown.outside_dates - unshown.withdrawn_reactions,
                  static_cast<std::int64_t>(records.size()));
    }
}

TEST_F(GetMessagesTest, DateBoundsAreInclusiveAndTheOwnerNameIsTheCallers) {
    MessagesDb db;
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001"}};
    for (int i = 1; i <= 5; ++i) {
        // Appended rather than "m" + std::to_string(i): GCC 12 at -O3 warns falsely (-Wrestrict)
        // about the inlined insert that the operator+ form becomes.
        std::string text = "m";
        text += std::to_string(i);
        db.messages.push_back({.rowid = i, .chats = {1}, .text = text, .date = minute(i), .is_from_me = true});
    }
    BackupSpec plan;
    plan.messages = db;
    iPhoneBackup backup(build_backup(plan, dir_ / "backup"));
    backup.load();
    iPhoneMessageParser parser(backup);
    auto reading = parser.scope();
    auto start = lexora::apple_nanoseconds_to_local(minute(2));
    auto end = lexora::apple_nanoseconds_to_local(minute(4));
    // Bounds at minutes 2 and 4 keep m2, m3 and m4, so messages dated exactly on a bound belong to
    // the result. The last argument replaces the default "Me" as the name on sent messages.
    auto records = parser.get_messages(1, start, end, nullptr, "Owner");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.front().text, "m2");
    EXPECT_EQ(records.back().text, "m4");
    EXPECT_EQ(records.front().sender_name, "Owner");
    // The former end now serves as the start, with no end given: m4 and m5 remain.
    EXPECT_EQ(parser.get_messages(1, end).size(), 2u);
    // A chat ID that the database does not have gives an empty list, not an exception.
    EXPECT_TRUE(parser.get_messages(2).empty());
}

TEST_F(GetMessagesTest, SecondsAndNanosecondsInOneDatabaseGiveTheirRealDatesBoundsAndOrder) {
    using casebind::test::apple_seconds;
    MessagesDb db;
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001"}};
    // The newest message has the lowest row, so reading in row order would put it first. Its date
    // is in nanoseconds and the others are in seconds, which makes the stored numbers differ by a
    // factor of about a billion.
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "iOS 11", .date = apple_ns(2018, 3, 1, 8), .is_from_me = true},
        {.rowid = 2, .chats = {1}, .text = "iOS 10", .date = apple_seconds(2016, 10, 2, 9, 30), .is_from_me = true},
        {.rowid = 3, .chats = {1}, .text = "iOS 10 later", .date = apple_seconds(2017, 1, 5, 7), .is_from_me = true},
    };
    auto all = read_chat(db, 1);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].text, "iOS 10");
    EXPECT_EQ(all[0].timestamp, (LocalDateTime{2016, 10, 2, 9, 30, 0, 0}));
    EXPECT_EQ(all[1].timestamp, (LocalDateTime{2017, 1, 5, 7, 0, 0, 0}));
    EXPECT_EQ(all[2].timestamp, (LocalDateTime{2018, 3, 1, 8, 0, 0, 0}));

    // The start equals the first message's date exactly. Were the bound turned into nanoseconds
    // and compared with the stored numbers, both messages dated in seconds would look far too old
    // and drop out.
    auto bounded = read_chat(db, 1, {}, LocalDateTime{2016, 10, 2, 9, 30, 0, 0}, LocalDateTime{2018, 1, 1, 0, 0, 0, 0});
    ASSERT_EQ(bounded.size(), 2u);
    EXPECT_EQ(bounded[0].text, "iOS 10");
    EXPECT_EQ(bounded[1].text, "iOS 10 later");
}

TEST_F(GetMessagesTest, AnIosNineDatabaseWithoutReactionOrPayloadColumnsIsRead) {
    using casebind::test::apple_seconds;
    MessagesDb db;
    // SQLite refuses to prepare a statement that names a column the table lacks, so the reader has
    // to fit its query to the schema it finds instead of expecting the newer columns.
    db.schema = casebind::test::MessagesSchema::Ios9;
    db.handles = {{.rowid = 1, .id = "+15551230001", .service = "SMS"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .service_name = "SMS", .handles = {1}}};
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "Old phone", .date = apple_seconds(2015, 6, 1, 12), .service = "SMS",
         .handle_id = 1},
        {.rowid = 2, .chats = {1}, .text = "Reply", .date = apple_seconds(2015, 6, 1, 12, 5), .is_from_me = true,
         .service = "SMS"},
    };
    auto records = read_chat(db, 1);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "Old phone");
    EXPECT_EQ(records[0].timestamp, (LocalDateTime{2015, 6, 1, 12, 0, 0, 0}));
    // Without a reaction column the answer is a definite false, the same as for an ordinary
    // message in a newer database, and not null.
    EXPECT_EQ(records[0].is_tapback, false);
    EXPECT_FALSE(records[0].link_preview);
    EXPECT_EQ(records[1].text, "Reply");
    EXPECT_TRUE(records[1].is_sent);
}

TEST_F(GetMessagesTest, ReactionsQuoteTheirTargetAndRemovalsAreLeftOut) {
    const std::string sixty = std::string(47, 'x') + std::string(13, 'y');
    const std::string fifty(50, 'z');
    MessagesDb db;
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001"}, {.rowid = 2, .chat_identifier = "+15551230002"}};
    // Each target exercises another source of the quote: a text that is cut, one kept whole, one
    // that is only the replacement character, one without a date, one held in the attributed body
    // and one joined to another chat.
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = sixty, .date = minute(1), .guid = "G-SIXTY"},
        {.rowid = 2, .chats = {1}, .text = fifty, .date = minute(2), .guid = "G-FIFTY"},
        {.rowid = 3, .chats = {1}, .text = kObjectReplacement, .date = minute(3), .guid = "G-OBJECT"},
        {.rowid = 4, .chats = {1}, .text = " undated ", .date = 0, .guid = "G-UNDATED"},
        {.rowid = 5, .chats = {1}, .attributed_body = attributed_hello(), .date = minute(4), .guid = "G-BODY"},
        {.rowid = 6, .chats = {2}, .text = "elsewhere", .date = minute(5), .guid = "G-OTHER-CHAT"},
    };
    struct Reaction {
        std::int64_t kind;
        std::optional<std::string> target;
    };
    // Kinds 2000 to 2005 add a reaction and 3000 to 3005 take one back, so the latter leave no
    // record. 1999 and 3006 lie just outside those ranges and are read as ordinary messages, even
    // though they name a target.
    const Reaction reactions[] = {
        {2000, "p:0/G-SIXTY"}, {2001, "bp:G-FIFTY"}, {2002, "G-OBJECT"}, {2003, "p:1/G-UNDATED"},
        {2004, "p:0/G-BODY"},  {2005, "p:0/G-OTHER-CHAT"},           {2001, std::nullopt},
        {3000, "p:0/G-SIXTY"}, {3001, "p:0/G-SIXTY"},  {3002, "p:0/G-SIXTY"}, {3003, "p:0/G-SIXTY"},
        {3004, "p:0/G-SIXTY"}, {3005, "p:0/G-SIXTY"},  {3006, "p:0/G-SIXTY"}, {1999, "p:0/G-SIXTY"},
    };
    // Raised before use, so the reactions get rows and minutes from 101 on. All of them are later
    // than the dated targets, and so the records keep the order of the array.
    std::int64_t rowid = 100;
    for (const Reaction& r : reactions) {
        ++rowid;
        // The reaction's own text makes a wrong reading visible: a reaction must show the quote in
        // its place, an ordinary message must keep it, and a removal must not show up at all.
        db.messages.push_back({.rowid = rowid, .chats = {1}, .text = "own text " + std::to_string(r.kind),
                               .date = minute(static_cast<int>(rowid)), .associated_message_type = r.kind,
                               .associated_message_guid = r.target});
    }
    auto records = read_chat(db, 1);

    std::vector<std::string> texts;
    std::vector<bool> tapbacks;
    // The first four records are the dated targets of chat 1. What follows is seven reactions, the
    // two ordinary messages and, last of all, the undated target, ten in total.
    for (std::size_t i = 4; i < records.size(); ++i) {
        texts.push_back(records[i].text);
        tapbacks.push_back(records[i].is_tapback.value_or(false));
    }
    const std::vector<std::string> want = {
        "\xE2\x9D\xA4\xEF\xB8\x8F Reacted to: \"" + std::string(47, 'x') + "...\"",
        kThumbsUp + " Reacted to: \"" + fifty + "\"",
        "\xF0\x9F\x91\x8E Reacted to: \"" + kObjectReplacement + "\"",  // the text as stored
        "\xF0\x9F\x98\x82 Reacted to: \" undated \"",                  // undated targets are quoted too
        "\xE2\x80\xBC\xEF\xB8\x8F Reacted to: \"Hello\"",               // text from the body
        "\xE2\x9D\x93 Reacted to a message",                            // target in another chat
        kThumbsUp + " Reacted to a message",                            // no target
        "own text 3006",
        "own text 1999",
        "undated",  // after the dated ones
    };
    // The undated message appears in two forms: trimmed as a record of its own, but with its
    // surrounding spaces where the reaction quotes it. Quotes use the stored text, records the
    // cleaned one.
    EXPECT_EQ(texts, want);
    EXPECT_EQ(tapbacks, (std::vector<bool>{true, true, true, true, true, true, true, false, false, false}));
}

// A keyed archive of a link preview whose image and icon name attachment positions.
Bytes link_preview_archive(std::optional<std::int64_t> image_index, std::optional<std::int64_t> icon_index) {
    using lexora::plist::Array;
    using lexora::plist::Dict;
    using lexora::plist::Uid;
    // In a keyed archive a Uid is a position in the "$objects" array. Both URL fields point at
    // entry 2 and the title at entry 3, so the first four entries below must keep their order.
    Dict metadata{{"originalURL", Uid{2}}, {"URL", Uid{2}}, {"title", Uid{3}}};
    // Entry 0 is the archive's null object. Entry 1 is an empty placeholder for the metadata,
    // which cannot be finished until the positions of the image and the icon are known.
    Array objects{"$null", Dict{}, "https://example.com/page", "Example page"};
    if (image_index) {
        // Taken before the push, the size is the position the next entry will get. With both
        // indexes given the image becomes entry 4 and the icon entry 5; with only an icon, the
        // icon becomes entry 4.
        metadata.push_back({"image", Uid{objects.size()}});
        objects.push_back(Dict{{"richLinkImageAttachmentSubstituteIndex", *image_index}});
    }
    if (icon_index) {
        metadata.push_back({"icon", Uid{objects.size()}});
        objects.push_back(Dict{{"richLinkImageAttachmentSubstituteIndex", *icon_index}});
    }
    // Array entries are copies, so the metadata goes in only after its last change. Stored
    // earlier, it would lack the image and icon references.
    objects[1] = metadata;
    while (objects.size() < 12) objects.push_back("padding");
    // The root points at entry 1, from which the title, URL, image and icon are reached through
    // their positions.
    Dict archive{{"$version", 100000},
                 {"$archiver", "NSKeyedArchiver"},
                 {"$top", Dict{{"root", Uid{1}}}},
                 {"$objects", objects}};
    return bytes_of(lexora::plist::to_binary(archive));
}

std::string sized(std::string magic, std::size_t size) {
    // Pads the end, leaving the signature in front where the type is detected. A size below the
    // signature's length would cut the signature itself.
    magic.resize(size, 'p');
    return magic;
}

// The lengths are spelled out because a literal otherwise ends at its first zero byte. The icon
// signature starts with one and would come out empty.
const std::string kPngMagic("\x89PNG\r\n\x1a\n", 8);
const std::string kJpegMagic("\xFF\xD8\xFF\xE0", 4);
const std::string kIconMagic("\x00\x00\x01\x00", 4);

std::string part_name(int message, int position) {
    // The message number is part of the directory, so parts at the same position in different
    // messages are separate files in the backup.
    return "~/Library/SMS/Attachments/aa/0" + std::to_string(message) + "/P/" + std::to_string(position) +
           ".pluginPayloadAttachment";
}

TEST_F(GetMessagesTest, LinkPreviewsTakeTheirBestImageAndHideTheirParts) {
    MessagesDb db;
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001"}};
    // 1: icon at 0, small PNG at 1, large JPEG at 2, no image index: the JPEG.
    // 2: the same parts with image index 0: the icon, since the index decides first.
    // 3: a preview but no attachments flagged: no image.
    // 4: no preview: a plugin part is an ordinary (untyped) file.
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "https://example.com/page", .date = minute(1),
         .payload_data = link_preview_archive(std::nullopt, 0)},
        {.rowid = 2, .chats = {1}, .text = "again", .date = minute(2), .payload_data = link_preview_archive(0, 0)},
        {.rowid = 3, .chats = {1}, .text = "flag off", .date = minute(3), .cache_has_attachments = 0,
         .payload_data = link_preview_archive(std::nullopt, std::nullopt)},
        {.rowid = 4, .chats = {1}, .text = "no preview", .date = minute(4)},
    };
    std::vector<StoredFile> files;
    std::int64_t rowid = 0;
    for (int message : {1, 2, 3}) {
        // The size order opposes the position order: the icon is first and smallest, the JPEG last
        // and largest. A choice by position and a choice by size therefore give different images.
        const std::string parts[] = {sized(kIconMagic, 900), sized(kPngMagic, 10'000), sized(kJpegMagic, 30'000)};
        for (int position = 0; position < 3; ++position) {
            // Row numbers run on across the messages and rise with the position, so within a
            // message the order of the attachment rows matches the positions that the archive's
            // indexes refer to.
            db.attachments.push_back({.rowid = ++rowid, .messages = {message}, .filename = part_name(message, position),
                                      .mime_type = std::nullopt, .transfer_name = std::nullopt});
            files.push_back(attachment_file(part_name(message, position), parts[position]));
        }
    }
    db.attachments.push_back({.rowid = ++rowid, .messages = {4}, .filename = part_name(4, 0), .total_bytes = 5});
    files.push_back(attachment_file(part_name(4, 0), "bytes"));

    auto records = read_chat(db, 1, files);
    ASSERT_EQ(records.size(), 4u);

    ASSERT_TRUE(records[0].link_preview);
    EXPECT_EQ(records[0].link_preview->url, "https://example.com/page");
    EXPECT_EQ(records[0].link_preview->title, "Example page");
    EXPECT_EQ(records[0].link_preview->image_type, "image/jpeg");
    EXPECT_EQ(records[0].link_preview->image_data, bytes_of(sized(kJpegMagic, 30'000)));
    // The parts have gone into the preview, so they must not show up a second time as attachments
    // of the message.
    EXPECT_FALSE(records[0].images || records[0].videos || records[0].audios || records[0].files);

    ASSERT_TRUE(records[1].link_preview);
    EXPECT_EQ(records[1].link_preview->image_type, "image/x-icon");
    EXPECT_EQ(records[1].link_preview->image_data, bytes_of(sized(kIconMagic, 900)));
    EXPECT_FALSE(records[1].files);

    // The URL and title come from the message's own payload, so the preview survives. Its image
    // would come from the attachments, which are not looked up when the flag is 0, although the
    // parts are in the backup.
    ASSERT_TRUE(records[2].link_preview);
    EXPECT_FALSE(records[2].link_preview->image_data);
    EXPECT_FALSE(records[2].link_preview->image_type);

    EXPECT_FALSE(records[3].link_preview);
    ASSERT_TRUE(records[3].files);
    ASSERT_EQ(records[3].files->size(), 1u);
    EXPECT_EQ((*records[3].files)[0].filename, "0.pluginPayloadAttachment");
    EXPECT_EQ((*records[3].files)[0].content_type, "application/octet-stream");
    EXPECT_EQ((*records[3].files)[0].data, bytes_of("bytes"));
}

TEST_F(GetMessagesTest, AttachmentsAreFiledByMimeTypeWithTheirBytes) {
    const std::string dir = "~/Library/SMS/Attachments/ab/01/X/";
    MessagesDb db;
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001"}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = std::nullopt, .date = minute(1)},
                   {.rowid = 2, .chats = {1}, .text = "flag off", .date = minute(2), .cache_has_attachments = 0}};
    // The row numbers are deliberately out of order, with 7 listed first, because the records must
    // follow the attachment ROWID. Rows 7 and 8 have no MIME type and land among the plain files.
    db.attachments = {
        {.rowid = 7, .messages = {1}, .filename = dir + "report.pdf", .mime_type = std::nullopt,
         .transfer_name = std::nullopt, .total_bytes = 6},
        {.rowid = 3, .messages = {1}, .filename = dir + "photo.jpg", .mime_type = "image/jpeg",
         .transfer_name = "IMG_1.jpg", .total_bytes = 4},
        {.rowid = 4, .messages = {1}, .filename = dir + "clip.mov", .mime_type = "video/quicktime",
         .transfer_name = "clip.mov", .total_bytes = 1234},
        {.rowid = 5, .messages = {1}, .filename = dir + "note.m4a", .mime_type = "audio/x-m4a",
         .transfer_name = std::nullopt, .total_bytes = 99},
        {.rowid = 8, .messages = {1}, .filename = std::nullopt, .mime_type = std::nullopt},
        {.rowid = 9, .messages = {1}, .filename = dir + "gone.png", .mime_type = "image/png", .transfer_name = "gone.png"},
        {.rowid = 10, .messages = {1}, .filename = dir + "x.vcf", .mime_type = "Image/JPEG", .transfer_name = "card.vcf"},
        {.rowid = 11, .messages = {2}, .filename = dir + "skipped.jpg", .mime_type = "image/jpeg"},
    };
    // The file for gone.png is left out so that its row has no bytes to find. The one for
    // skipped.jpg is present, so its absence from the second record can only come from the flag.
    std::vector<StoredFile> files = {attachment_file(dir + "report.pdf", "%PDF-1"), attachment_file(dir + "photo.jpg", "JPEG"),
                                     attachment_file(dir + "clip.mov", "MOOV"), attachment_file(dir + "note.m4a", "M4A"),
                                     attachment_file(dir + "x.vcf", "VCARD"), attachment_file(dir + "skipped.jpg", "J")};
    auto records = read_chat(db, 1, files);
    ASSERT_EQ(records.size(), 2u);
    const MessageRecord& r = records[0];
    EXPECT_EQ(r.text, "");

    ASSERT_TRUE(r.images);
    ASSERT_EQ(r.images->size(), 2u);
    EXPECT_EQ((*r.images)[0].type, "image/jpeg");
    EXPECT_EQ((*r.images)[0].filename, "IMG_1.jpg");
    EXPECT_EQ((*r.images)[0].data, bytes_of("JPEG"));
    EXPECT_EQ((*r.images)[1].filename, "gone.png");
    EXPECT_FALSE((*r.images)[1].data);  // the backup lacks the file

    ASSERT_TRUE(r.videos);
    EXPECT_EQ((*r.videos)[0].content_type, "video/quicktime");
    // The size is the one the database states, not the length of the data: 1234 against the four
    // bytes stored. That way a size is known even when the backup lacks the file.
    EXPECT_EQ((*r.videos)[0].size, 1234);
    EXPECT_EQ((*r.videos)[0].data, bytes_of("MOOV"));
    ASSERT_TRUE(r.audios);
    // An audio without a transfer name keeps none. Plain files differ here: report.pdf, which also
    // has no transfer name, takes its name from the path.
    EXPECT_FALSE((*r.audios)[0].filename);
    EXPECT_EQ((*r.audios)[0].size, 99);

    // Files in attachment ROWID order: report (7), the nameless one (8), the vCard (10).
    ASSERT_TRUE(r.files);
    ASSERT_EQ(r.files->size(), 3u);
    EXPECT_EQ((*r.files)[0].content_type, "application/octet-stream");
    EXPECT_EQ((*r.files)[0].filename, "report.pdf");
    EXPECT_EQ((*r.files)[0].data, bytes_of("%PDF-1"));
    EXPECT_EQ((*r.files)[0].size, 6);
    // A row without path, name or type is still recorded, under the fallback name and without
    // data, so that the attachment does not vanish unnoticed.
    EXPECT_EQ((*r.files)[1].filename, "attachment");
    EXPECT_FALSE((*r.files)[1].data);
    EXPECT_EQ((*r.files)[2].content_type, "Image/JPEG");  // the prefix test is case-sensitive
    EXPECT_EQ((*r.files)[2].filename, "card.vcf");

    // cache_has_attachments 0: its attachments are not even looked up.
    EXPECT_FALSE(records[1].images || records[1].files);
}

// ---------------------------------------------------------------------------------------------
// The real iOS 13 database: every chat's texts equal the text column, and the attributed bodies
// give the same texts when that column is blank.

std::string clean(std::string text) {
    // The search starts over after each removal and ends because the text gets shorter every time.
    // Removal comes before trimming, as it can expose further spaces at the ends.
    for (std::size_t at; (at = text.find(kObjectReplacement)) != std::string::npos;) text.erase(at, kObjectReplacement.size());
    const char* space = " \t\n\r\v\f";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    // The count includes both end positions. "  Hi  " has its first letter at 2 and its last at 3,
    // so two characters are taken from position 2.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// chat ID → cleaned text column of its dated messages, by date.
std::map<std::int64_t, std::vector<std::string>> texts_per_chat(const fs::path& sms_db) {
    // Read-only, since this is the shared fixture itself and other tests read it too.
    auto db = lexora::sqlite::Database::open_read_only(sms_db);
    // Gets the expected texts without using the parser. A null date is left out as well, because
    // comparing null with 0 is not true in SQL, and the row number settles equal dates so that the
    // order is fixed.
    auto stmt = db.prepare(
        "SELECT cmj.chat_id, m.text FROM message m JOIN chat_message_join cmj ON m.ROWID = cmj.message_id "
        "WHERE m.date != 0 ORDER BY cmj.chat_id, m.date, m.ROWID");
    std::map<std::int64_t, std::vector<std::string>> texts;
    while (stmt.step()) texts[*stmt.get_int(0)].push_back(clean(stmt.get_text(1).value_or("")));
    return texts;
}

class RealDatabaseMessagesTest : public GetMessagesTest {
protected:
    void check_texts(const fs::path& db_copy, const std::map<std::int64_t, std::vector<std::string>>& want) {
        // The database lies in a subfolder of the backup, so the backup's root is two levels above
        // the file.
        iPhoneBackup backup(db_copy.parent_path().parent_path());
        backup.load();
        iPhoneMessageParser parser(backup);
        auto reading = parser.scope();
        std::size_t total = 0;
        for (const auto& [chat_id, texts] : want) {
            SCOPED_TRACE("chat " + std::to_string(chat_id));
            std::vector<std::string> got;
            for (const MessageRecord& r : parser.get_messages(chat_id)) got.push_back(r.text);
            // Expected rather than asserted, so a mismatch in one chat still lets the others be
            // compared, and the trace names the chat.
            EXPECT_EQ(got, texts);
            total += got.size();
        }
        // Keeps the test from passing on too little: empty lists on both sides would compare
        // equal, but the sum would miss 105.
        EXPECT_EQ(total, 105u);
    }

    fs::path copy_into_backup(const fs::path& sms_db) {
        return casebind::test::backup_around_messages_db(sms_db, dir_ / "backup");
    }
};

TEST_F(RealDatabaseMessagesTest, TextsEqualTheTextColumn) {
    SKIP_WITHOUT_SHARED_FIXTURE(sms_db, "ios/real-sms-db/sms.db");
    // The expected texts come from the original file and the parser reads the copy, so building
    // the backup must not change them either.
    auto want = texts_per_chat(sms_db);
    ASSERT_EQ(want.size(), 7u);
    check_texts(copy_into_backup(sms_db), want);
}

TEST_F(RealDatabaseMessagesTest, TextsComeFromTheAttributedBodyWhenTheColumnIsBlank) {
    SKIP_WITHOUT_SHARED_FIXTURE(sms_db, "ios/real-sms-db/sms.db");
    // Taken from the fixture, whose text column stays filled. The copy is blanked below and could
    // no longer supply these texts.
    auto want = texts_per_chat(sms_db);
    fs::path copy = copy_into_backup(sms_db);
    {
        auto db = lexora::sqlite::Database::open_read_write(copy);
        // Leaving WAL mode makes SQLite fold the write-ahead log into the database file and delete
        // it, so the update below ends up in the main file.
        db.exec("PRAGMA journal_mode=DELETE");
        // With the column null for all messages, the parser has to take the same texts from the
        // attributed bodies. The block then closes the connection before the backup is read.
        db.exec("UPDATE message SET text = NULL");
    }
    // A leftover log would mean that the file alone might not hold the whole state, and the
    // comparison would rest on something else than intended.
    ASSERT_FALSE(fs::exists(copy.string() + "-wal"));
    check_texts(copy, want);
}

// A summary that cannot be read costs the message its edits and unsent parts, never the listing.
TEST_F(GetMessagesTest, ADamagedSummaryLeavesTheHistoryOutWithAWarning) {
    MessagesDb db;
    db.chats = {{.rowid = 1, .chat_identifier = "chat1"}};
    // The summary starts like a binary property list but does not go on as one, so the failure
    // comes from parsing it and not from an unknown format.
    db.messages = {{.rowid = 1, .chats = {1}, .text = "now", .date = minute(0), .guid = "BAD", .date_edited = minute(2),
                    .message_summary_info = bytes_of("bplist00 not really")},
                   {.rowid = 2, .chats = {1}, .text = "next", .date = minute(1)}};
    // Has to exist before the chat is read, since the warning is logged during the read.
    casebind::test::LogRecords log;
    std::vector<MessageRecord> records = read_chat(db, 1);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "now");
    EXPECT_FALSE(records[0].edits);
    EXPECT_FALSE(records[0].unsent_parts);
    EXPECT_FALSE(records[0].unsent_at);
    // The edit time has its own column and does not depend on the summary, so it is kept even
    // though the edits themselves are lost.
    EXPECT_EQ(records[0].edited_at, lexora::apple_date_to_local(minute(2)));
    std::vector<std::string> warned = casebind::test::warnings(log);
    ASSERT_EQ(warned.size(), 1u);
    // The warning names the message by its GUID, which lets a user find the one affected.
    EXPECT_NE(warned[0].find("message BAD cannot be read"), std::string::npos) << warned[0];
}

// "Recently Deleted" holds messages of several chats; a chat reads its own, within its bounds, and a
// message still joined to the chat is read once, as not deleted.
TEST_F(GetMessagesTest, RecentlyDeletedMessagesOfTheChatWithinTheBounds) {
    MessagesDb db;
    db.chats = {{.rowid = 1, .chat_identifier = "chat1"}, {.rowid = 2, .chat_identifier = "chat2"}};
    // Rows 2 to 4 are joined to no chat and belong to one only through the recoverable table. Row
    // 5 is in both places, which would give it two records if the two sources were simply added
    // up.
    db.messages = {{.rowid = 1, .chats = {1}, .text = "kept", .date = minute(1)},
                   {.rowid = 2, .chats = {}, .text = "deleted early", .date = minute(0)},
                   {.rowid = 3, .chats = {}, .text = "deleted late", .date = minute(9)},
                   {.rowid = 4, .chats = {}, .text = "other chat's", .date = minute(2)},
                   {.rowid = 5, .chats = {1}, .text = "both", .date = minute(3)}};
    db.recoverable = {{.chat_id = 1, .message_id = 2, .delete_date = minute(20)},
                      {.chat_id = 1, .message_id = 3, .delete_date = minute(21)},
                      {.chat_id = 2, .message_id = 4, .delete_date = minute(22)},
                      {.chat_id = 1, .message_id = 5, .delete_date = minute(23)}};
    std::vector<MessageRecord> all = read_chat(db, 1);
    // Deleted messages are sorted in by the date they were sent: minutes 0, 1, 3 and 9. The
    // deletion dates, minutes 20 to 23, play no part in the order.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].text, "deleted early");
    EXPECT_EQ(all[0].deleted_at, lexora::apple_date_to_local(minute(20)));
    EXPECT_EQ(all[1].text, "kept");
    EXPECT_FALSE(all[1].deleted_at);
    EXPECT_EQ(all[2].text, "both");
    EXPECT_FALSE(all[2].deleted_at);
    EXPECT_EQ(all[3].text, "deleted late");

    // The bounds also apply to the date sent. "deleted early" was sent at minute 0 and stays,
    // although it was deleted at minute 20, long after the end; "deleted late", sent at minute 9,
    // drops out.
    std::vector<MessageRecord> bounded =
        read_chat(db, 1, {}, lexora::apple_date_to_local(minute(0)), lexora::apple_date_to_local(minute(5)));
    ASSERT_EQ(bounded.size(), 3u);
    EXPECT_EQ(bounded[0].text, "deleted early");
}

// Records go out one at a time as they are read, so a reaction's quote is looked up, not taken
// from texts read before: it must still find a target read after the reaction (an earlier clock),
// one in "Recently Deleted", and none outside the bounds or in another chat.
TEST_F(GetMessagesTest, StreamedReactionsQuoteTargetsWhereverTheReadHasThem) {
    MessagesDb db;
    db.chats = {{.rowid = 1, .chat_identifier = "chat1"}, {.rowid = 2, .chat_identifier = "chat2"}};
    // The targets cover the cases in turn: G-LATER is dated after its reaction, G-GONE is in the
    // recoverable table only, G-EARLY was read before, and G-OTHER belongs to chat 2 and must not
    // be quoted.
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "early", .date = minute(0), .guid = "G-EARLY"},
        {.rowid = 2, .chats = {1}, .date = minute(2), .associated_message_type = 2000, .associated_message_guid = "p:0/G-LATER"},
        {.rowid = 3, .chats = {1}, .date = minute(3), .associated_message_type = 2001, .associated_message_guid = "p:0/G-GONE"},
        {.rowid = 4, .chats = {1}, .date = minute(4), .associated_message_type = 2002, .associated_message_guid = "p:0/G-EARLY"},
        {.rowid = 5, .chats = {1}, .date = minute(5), .associated_message_type = 2003, .associated_message_guid = "p:0/G-OTHER"},
        {.rowid = 6, .chats = {1}, .text = "later", .date = minute(6), .guid = "G-LATER"},
        {.rowid = 7, .chats = {}, .text = "gone", .date = minute(1), .guid = "G-GONE"},
        {.rowid = 8, .chats = {2}, .text = "other", .date = minute(1), .guid = "G-OTHER"},
    };
    db.recoverable = {{.chat_id = 1, .message_id = 7, .delete_date = minute(20)}};
    // Keeps the reactions alone, in record order, so the expected lists need not repeat the
    // ordinary messages between them.
    auto quotes = [](const std::vector<MessageRecord>& records) {
        std::vector<std::string> texts;
        for (const MessageRecord& r : records)
            if (r.is_tapback.value_or(false)) texts.push_back(r.text);
        return texts;
    };
    const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";
    EXPECT_EQ(quotes(read_chat(db, 1)),
              (std::vector<std::string>{heart + " Reacted to: \"later\"", kThumbsUp + " Reacted to: \"gone\"",
                                        "\xF0\x9F\x91\x8E Reacted to: \"early\"",
                                        "\xF0\x9F\x98\x82 Reacted to a message"}));
    // Bounds that leave out the first and the last message leave their reactions unquoted.
    EXPECT_EQ(quotes(read_chat(db, 1, {}, lexora::apple_date_to_local(minute(1)), lexora::apple_date_to_local(minute(5)))),
              (std::vector<std::string>{heart + " Reacted to a message", kThumbsUp + " Reacted to: \"gone\"",
                                        "\xF0\x9F\x91\x8E Reacted to a message",
                                        "\xF0\x9F\x98\x82 Reacted to a message"}));

    // A sink that gives up stops the read with its failure, after the records it took.
    int taken = 0;
    with_reader(db, {}, [&](iPhoneMessageParser& parser) {
        // The exception must reach the caller with its own type. The chat has seven records, so
        // stopping at two shows that the read ended early and did not merely run out.
        EXPECT_THROW(parser.for_each_message(1, std::nullopt, std::nullopt, nullptr, "Me",
                                             [&](MessageRecord&&) {
                                                 if (++taken == 2) throw std::runtime_error("enough");
                                             }),
                     std::runtime_error);
    });
    // The counter is raised before the throw, so 2 means that the second record was the last one
    // handed over.
    EXPECT_EQ(taken, 2);
}

}  // namespace
