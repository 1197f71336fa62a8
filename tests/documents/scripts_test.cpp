// Every script on the page: the world's scripts drawn in embedded fonts and given back by a text
// reader, a clear refusal for what no font can draw, emoji pictures that carry their text, and
// reactions in words.

#include <QStandardPaths>
#include <gtest/gtest.h>

#include "documents/fonts.h"
#include "documents_runner.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/reader_fixtures.h"

namespace {

[[maybe_unused]] const auto* const reads_pdfs = ::testing::AddGlobalTestEnvironment(new casebind::test::PdfReadingEnvironment);

namespace fs = std::filesystem;
using namespace casebind::test;

// One conversation with Ann whose messages are `texts`, a minute apart; message N has GUID "GN".
fs::path backup_with(const fs::path& folder, const std::vector<std::string>& texts,
                     std::vector<MessageRow> more = {}) {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        db.messages.push_back({.rowid = n, .chats = {1}, .text = texts[i], .date = apple_ns(2024, 3, 1, 9, n),
                               .is_from_me = i % 2 == 1, .handle_id = i % 2 == 1 ? 0 : 1, .guid = "G" + std::to_string(n)});
    }
    for (MessageRow& row : more) db.messages.push_back(std::move(row));
    BackupSpec plan;
    plan.messages = db;
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .last = "Lee", .phones = {"555-123-0001"}}}};
    return build_backup(plan, folder);
}

std::string all_text(const fs::path& pdf) {
    std::string text;
    for (const auto& page : page_texts(pdf)) text += page;
    return without_space(text);
}

// The transcript of `backup` in `style` written to `pdf`, as a reader gives its text back.
std::string transcript_text(const fs::path& backup, const fs::path& pdf, const std::string& style) {
    const DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--style", style});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? all_text(pdf) : std::string();
}

bool have_tool(const char* tool) { return !QStandardPaths::findExecutable(tool).isEmpty(); }

void expect_qpdf_check_clean(const fs::path& pdf) {
    if (!have_tool("qpdf")) return;
    QProcess check;
    check.start("qpdf", {"--check", q(pdf)});
    ASSERT_TRUE(check.waitForFinished(120000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString() << check.readAllStandardError().toStdString();
}

const std::string kChinese = "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE6\x98\x8E\xE5\xA4\xA9\xE8\xA7\x81";  // 你好，明天见
const std::string kJapanese = "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE4\xB8\x96\xE7\x95\x8C";  // こんにちは世界
const std::string kArabic = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85";  // مرحبا بالعالم
const std::string kHebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D";  // שלום עולם
const std::string kDevanagari = "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87";  // नमस्ते
const std::string kThai = "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5";  // สวัสดี

// Chinese and Japanese come back from the text layer in a CJK font that is embedded; the other
// scripts are drawn in fonts of their own (no empty boxes) and the file is sound.
TEST(Scripts, EveryScriptInEmbeddedFonts) {
    if (casebind::documents::script_font_families().isEmpty()) GTEST_SKIP() << "the Noto fonts are not installed";
    TempDir tmp;
    const fs::path backup = backup_with(tmp / "backup", {kChinese, kJapanese, kArabic, kHebrew, kDevanagari, kThai});
    for (const std::string style : {"classic", "ios"}) {
        SCOPED_TRACE(style);
        const fs::path pdf = tmp / (style + ".pdf");
        const std::string text = transcript_text(backup, pdf, style);
        EXPECT_NE(text.find(kChinese), std::string::npos) << text;
        EXPECT_NE(text.find(kJapanese), std::string::npos) << text;
        EXPECT_NE(text.find(kThai), std::string::npos) << text;

        const std::string fonts = poppler("pdffonts", {q(pdf)});
        for (const char* family : {"NotoSansCJK", "NotoSansArabic", "NotoSansHebrew", "NotoSansDevanagari", "NotoSansThai"})
            EXPECT_NE(fonts.find(family), std::string::npos) << family << "\n" << fonts;
        expect_fonts_embedded(pdf);
        expect_qpdf_check_clean(pdf);
    }
}

// A character no font has is refused with its count and code points, and nothing is written;
// allowed, the cover lists it.
TEST(Scripts, MissingGlyphsRefusedUnlessAllowed) {
    TempDir tmp;
    // Two code points of the private use plane 16, which no font draws, one of them twice.
    const fs::path backup =
        backup_with(tmp / "backup", {"odd \xF4\x8F\xBF\xBD here", "and \xF4\x8F\xBF\xBC \xF4\x8F\xBF\xBD there"});
    const fs::path pdf = tmp / "out.pdf";
    DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("2 characters that no embedded font can draw: U+10FFFD, U+10FFFC"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--allow-missing-glyphs"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(pdf));

    r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--allow-missing-glyphs"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cover = without_space(page_texts(pdf).front());
    EXPECT_NE(cover.find(without_space("Missing glyphs 2 characters that no embedded font can draw: U+10FFFD, U+10FFFC")),
              std::string::npos)
        << cover;
}

// Emoji are pictures whose text a reader gives back; a reaction under its message says its kind.
TEST(Scripts, EmojiCarryTheirTextAndReactionsTheirKind) {
    TempDir tmp;
    const std::string thumbs = "\xF0\x9F\x91\x8D";
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    std::vector<MessageRow> reactions;
    const std::pair<int, const char*> kinds[] = {{2000, "loved"}, {2001, "liked"}, {2002, "disliked"},
                                                 {2003, "laughed at"}, {2004, "emphasized"}, {2005, "questioned"}};
    int rowid = 10;
    for (const auto& [kind, words] : kinds) {
        reactions.push_back({.rowid = rowid, .chats = {1}, .date = apple_ns(2024, 3, 1, 10, rowid), .handle_id = 1,
                             .associated_message_type = kind, .associated_message_guid = "p:0/G2"});
        ++rowid;
    }
    const fs::path backup = backup_with(tmp / "backup", {"Ready?", "Great " + thumbs + " see you " + family}, reactions);
    for (const std::string style : {"classic", "ios"}) {
        SCOPED_TRACE(style);
        const fs::path pdf = tmp / (style + ".pdf");
        const std::string text = transcript_text(backup, pdf, style);
        // (The bubble may be cut between its lines at a page's foot.)
        EXPECT_NE(text.find("Great" + thumbs), std::string::npos) << text;
        EXPECT_NE(text.find("seeyou" + family), std::string::npos) << text;
        for (const auto& [kind, words] : kinds) EXPECT_NE(text.find(without_space(std::string("Ann Lee ") + words)), std::string::npos) << words;
        expect_qpdf_check_clean(pdf);
    }
}

}  // namespace
