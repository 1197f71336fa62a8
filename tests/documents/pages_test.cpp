#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <optional>
#include <regex>

#include <QDateTime>
#include <gtest/gtest.h>

#include "documents/page_layout.h"
#include "documents/time_zone.h"
#include "documents_runner.h"
#include "support/environment.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/reader_fixtures.h"
#include "support/resource_bound.h"

namespace {

// The initializer is there for its side effect: it registers the environment during static
// initialization, before the tests start. GoogleTest takes ownership of the object, so it must not
// be deleted here.
[[maybe_unused]] const auto* const reads_pdfs = ::testing::AddGlobalTestEnvironment(new casebind::test::PdfReadingEnvironment);

namespace fs = std::filesystem;
using namespace casebind::test;

// Two messages on either side of the start of daylight-saving time in New York (2024-03-10).
fs::path dst_backup(const fs::path& folder) {
    // Both messages were sent at 20:00 UTC, so any difference between their shown times comes from
    // the zone alone: 3 PM in New York on March 9 and 4 PM on March 11.
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}};
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "Before the change", .date = apple_ns(2024, 3, 9, 20, 0, 0), .handle_id = 1},
        {.rowid = 2, .chats = {1}, .text = "After the change", .date = apple_ns(2024, 3, 11, 20, 0, 0), .handle_id = 1},
    };
    BackupSpec plan;
    plan.messages = db;
    return build_backup(plan, folder);
}

// Pages are joined with nothing between them and keep their white space, so a phrase that may wrap
// over lines has to be searched for through without_space.
std::string all_text(const fs::path& pdf) {
    std::string text;
    for (const auto& page : page_texts(pdf)) text += page;
    return text;
}

TEST(TranscriptTimeZone, ShiftsEveryTimeAndNamesTheZone) {
    // Has to stand before the first run: the transcript without --timezone uses the computer's
    // zone, which this makes UTC for the length of the test.
    ScopedTimeZone utc("UTC");
    TempDir tmp;
    const fs::path backup = dst_backup(tmp / "backup");

    const fs::path local = tmp / "local.pdf";
    ASSERT_EQ(run_documents({"pdf", backup.string(), "--out", local.string()}).status, 0);
    std::string text = all_text(local);
    EXPECT_NE(text.find("Saturday, March 9, 2024"), std::string::npos);
    EXPECT_NE(text.find("8:00:00 PM"), std::string::npos);
    EXPECT_NE(text.find("UTC+00:00"), std::string::npos);

    const fs::path shifted = tmp / "new_york.pdf";
    const DocumentsResult r =
        run_documents({"pdf", backup.string(), "--out", shifted.string(), "--timezone", "America/New_York"});
    ASSERT_EQ(r.status, 0) << r.err;
    text = all_text(shifted);
    EXPECT_EQ(text.find("8:00:00 PM"), std::string::npos) << "no time is left unshifted";
    EXPECT_NE(text.find("3:00:00 PM"), std::string::npos) << "UTC-05:00 before the change";
    EXPECT_NE(text.find("4:00:00 PM"), std::string::npos) << "UTC-04:00 after it";
    EXPECT_NE(text.find("America/New_York (EST, UTC-05:00)"), std::string::npos) << text;
    // Clocks in New York jump from 02:00 to 03:00 that night, so the note gives 03:00:00 as the
    // first time at the new offset. White space is dropped on both sides because the sentence may
    // wrap.
    EXPECT_NE(without_space(text).find(without_space("Daylight-saving time changes within this range: from 2024-03-10 "
                                                     "03:00:00 the offset is UTC-04:00")),
              std::string::npos)
        << text;
    EXPECT_EQ(casebind::test::environment_value("TZ"), casebind::test::ScopedTimeZone::value_for("UTC")) << "the process's zone is put back";

    // The bounds are read in the chosen zone: 4 PM in New York is 21:00 UTC, after the first
    // message (20:00 UTC); read in the computer's zone it would be 16:00 UTC, before it.
    const fs::path bounded = tmp / "bounded.pdf";
    ASSERT_EQ(run_documents({"pdf", backup.string(), "--out", bounded.string(), "--timezone", "America/New_York",
                             "--from", "2024-03-09T16:00:00"})
                  .status,
              0);
    text = all_text(bounded);
    EXPECT_EQ(text.find("Before the change"), std::string::npos);
    EXPECT_NE(text.find("After the change"), std::string::npos);
}

// Fixed offsets keep their sign (20:00 UTC at UTC+05:00 is 1 AM the next day), and the zone
// database's older aliases are zones like any other; the process's own zone is never touched.
TEST(TranscriptTimeZone, OffsetsAndAliasesShowTheRightTime) {
    ScopedTimeZone utc("UTC");
    TempDir tmp;
    const fs::path backup = dst_backup(tmp / "backup");
    struct Case {
        const char* zone;
        const char* day;
        const char* time;
        const char* label;
    };
    // Each case gives the first message's day and time. For example 20:00 plus 5:30 is 25:30,
    // which is 1:30 AM on March 10, while 20:00 minus 5:30 is 2:30 PM on the same day. The sign in
    // Etc/GMT+5 is reversed by convention: it lies five hours behind UTC.
    for (const Case& c : {Case{"UTC+05:00", "Sunday, March 10, 2024", "1:00:00 AM", "UTC+05:00"},
                          Case{"UTC-05:30", "Saturday, March 9, 2024", "2:30:00 PM", "UTC-05:30"},
                          Case{"Etc/GMT+5", "Saturday, March 9, 2024", "3:00:00 PM", "UTC-05:00"},
                          Case{"US/Eastern", "Saturday, March 9, 2024", "3:00:00 PM", "(EST, UTC-05:00)"},
                          Case{"Asia/Kolkata", "Sunday, March 10, 2024", "1:30:00 AM", "UTC+05:30"}}) {
        SCOPED_TRACE(c.zone);
        const fs::path pdf = tmp / "zone.pdf";
        // Every round writes to the same name, and an existing file is refused without --replace.
        fs::remove(pdf);
        const DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--timezone", c.zone});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = all_text(pdf);
        EXPECT_NE(text.find(c.day), std::string::npos) << text;
        EXPECT_NE(text.find(c.time), std::string::npos) << text;
        EXPECT_NE(text.find(c.label), std::string::npos) << text;
        // No case here puts either message at 8 PM, so finding that time would mean one was left
        // in UTC.
        EXPECT_EQ(text.find("8:00:00 PM"), std::string::npos) << text;
        EXPECT_EQ(casebind::test::environment_value("TZ"), casebind::test::ScopedTimeZone::value_for("UTC"));
    }
}

// Windows' zone table knows several renamed zones only by their older names; the current name
// must still be taken, and as the same zone.
TEST(TranscriptTimeZone, RenamedZonesAnswerToTheirCurrentNames) {
    const QDateTime instant = QDateTime::fromSecsSinceEpoch(1710014400, QTimeZone::utc());  // 2024-03-09 20:00 UTC
    // Offsets are in seconds east of UTC: 5 h 45 min is 20700, and three hours behind is -10800.
    // The fixed instant matters for Kyiv, which is at two hours in March before summer time
    // begins.
    for (const auto& [name, offset] : {std::pair{"Asia/Kolkata", 19800}, std::pair{"Asia/Kathmandu", 20700},
                                       std::pair{"Asia/Ho_Chi_Minh", 25200}, std::pair{"Europe/Kyiv", 7200},
                                       std::pair{"America/Argentina/Buenos_Aires", -10800}}) {
        SCOPED_TRACE(name);
        const std::optional<QTimeZone> zone = casebind::documents::time_zone_by_name(name);
        ASSERT_TRUE(zone.has_value());
        EXPECT_EQ(zone->offsetFromUtc(instant), offset);
    }
    EXPECT_FALSE(casebind::documents::time_zone_by_name("Asia/Nowhere").has_value());
}

// A chat of `messages` long texts with Ann, a minute apart; the last word is "word" followed by
// (messages + 1) * WORDS - 1.
constexpr int WORDS = 150;
fs::path long_texts_backup(const fs::path& folder, int messages) {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}};
    for (int m = 1; m <= messages; ++m) {
        std::string text;
        for (int w = 0; w < WORDS; ++w) text += "word" + std::to_string(m * WORDS + w) + " ";
        db.messages.push_back({.rowid = m, .chats = {1}, .text = text,
                               .date = apple_ns(2024, 1, 1, 9) + std::int64_t{m} * 60'000'000'000,
                               .is_from_me = m % 2 == 0, .handle_id = m % 2 == 0 ? 0 : 1});
    }
    BackupSpec plan;
    plan.messages = db;
    return build_backup(plan, folder);
}

// A long chat of long texts: its pages are set and painted a few at a time, so a transcript four
// times as long holds little more than its further records. Were every block laid out and kept
// until the last page was painted, the further words alone would take some 15 MB more here.
TEST(TranscriptPages, ALongChatIsSetAFewPagesAtATime) {
    TempDir tmp;
    // Fonts and the rest of what any transcript loads once are in place before the measures.
    ASSERT_EQ(run_documents({"pdf", dst_backup(tmp / "small").string(), "--out", (tmp / "warm.pdf").string()}).status, 0);
    const auto growth = [&](int messages, int& pages) {
        const fs::path backup = long_texts_backup(tmp / ("backup" + std::to_string(messages)), messages);
        const fs::path pdf = tmp / ("chat" + std::to_string(messages) + ".pdf");
        DocumentsResult r;
        const ResourceCost cost = measure_cost([&] { r = run_documents({"pdf", backup.string(), "--out", pdf.string()}); });
        EXPECT_EQ(r.status, 0) << r.err;
        pages = page_count(pdf);
        EXPECT_NE(page_texts(pdf).back().find("word" + std::to_string((messages + 1) * WORDS - 1)), std::string::npos);
        return cost.heap_measured ? cost.peak_heap_growth_bytes : cost.peak_growth_bytes;
    };
    int short_pages = 0, long_pages = 0;
    const std::uint64_t short_chat = growth(100, short_pages);
    const std::uint64_t long_chat = growth(400, long_pages);
    EXPECT_GT(long_pages, 150);
    EXPECT_GT(long_pages, 3 * short_pages);

    // The further records (a few KB each, with their texts), and the PDF's own note of each page.
    const std::uint64_t further_records = 300 * std::uint64_t{4096 + 2 * 10 * WORDS};
    EXPECT_LT(long_chat, short_chat + further_records + 4 * MEGABYTE)
        << short_pages << " pages took " << short_chat / MEGABYTE << " MB, " << long_pages << " pages "
        << long_chat / MEGABYTE << " MB";
}

TEST(TranscriptBates, NumbersEveryPageInOrder) {
    TempDir tmp;
    const fs::path backup = dst_backup(tmp / "backup");
    // With a start the first page is ACME000100 and the second ACME000101; without one, counting
    // begins at 1. Both rounds write the same file, hence --replace.
    for (const auto& [option, first] : std::vector<std::pair<std::string, int>>{{"ACME:100", 100}, {"ACME", 1}}) {
        const fs::path pdf = tmp / "bates.pdf";
        ASSERT_EQ(run_documents({"pdf", backup.string(), "--out", pdf.string(), "--bates", option, "--replace"}).status, 0);
        const std::vector<std::string> pages = page_texts(pdf);
        ASSERT_EQ(static_cast<int>(pages.size()), page_count(pdf));
        // With a single page the order of the numbers would not be tested at all.
        ASSERT_GE(pages.size(), 2u);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            char label[32];
            std::snprintf(label, sizeof label, "ACME%06d", first + static_cast<int>(i));
            EXPECT_NE(pages[i].find(label), std::string::npos) << "page " << i + 1 << ": " << pages[i];
            EXPECT_NE(pages[i].find("Page " + std::to_string(i + 1) + " of " + std::to_string(pages.size())),
                      std::string::npos);
        }
    }
}

// The widest label a prefix and a start may make stays clear of the page number on every page,
// and numbers past six digits go on with more and are told on standard error.
TEST(TranscriptBates, WidestLabelLeavesThePageNumberClear) {
    TempDir tmp;
    const fs::path backup = dst_backup(tmp / "backup");
    const fs::path pdf = tmp / "bates.pdf";
    // The longest prefix allowed, in a wide letter, with the highest start parse_bates accepts:
    // one more, 1000000000, is refused in the Options test below.
    const std::string prefix(casebind::documents::BATES_PREFIX_LIMIT, 'W');
    const DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--bates", prefix + ":999999999"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: the Bates numbers pass 999999 and go on with more digits"), std::string::npos) << r.err;

    // Word boxes: the page number's words and the label, per page.
    const std::string boxes = poppler("pdftotext", {"-bbox", q(pdf), "-"});
    const std::regex page_start("<page ");
    // Captures a word's left edge, right edge and text, in that order; the vertical edges are
    // matched but not kept.
    const std::regex word(R"re(<word xMin="([0-9.]+)" yMin="[0-9.]+" xMax="([0-9.]+)" yMax="[0-9.]+">([^<]*)</word>)re");
    std::vector<std::string> pages;
    // Cuts the output at each page tag. The last piece runs to the end of the text, and npos from
    // the search then ends the loop.
    for (std::size_t at = boxes.find("<page "); at != std::string::npos;) {
        const std::size_t next = boxes.find("<page ", at + 1);
        pages.push_back(boxes.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_GE(pages.size(), 2u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i + 1);
        std::optional<double> label_left;
        double number_right = 0;
        int number_words = 0;  // "Page", N, "of", M
        for (auto it = std::sregex_iterator(pages[i].begin(), pages[i].end(), word); it != std::sregex_iterator(); ++it) {
            const std::string text = (*it)[3];
            if (text.starts_with(prefix)) {
                label_left = std::stod((*it)[1]);
                // The second page already needs ten digits, 1000000000, so the label grows within
                // the document.
                EXPECT_EQ(text, prefix + std::to_string(999999999 + i));
            }
            // The count starts at 4 and the word "Page" itself uses the first, so the right edge
            // is taken over "Page", the number, "of" and the total.
            if (text == "Page") number_words = 4;
            if (number_words > 0) {
                number_right = std::max(number_right, std::stod((*it)[2]));
                --number_words;
            }
        }
        ASSERT_TRUE(label_left);
        // Zero would mean that no page number was found, and the comparison below would then pass
        // without testing anything.
        EXPECT_GT(number_right, 0);
        EXPECT_LT(number_right, *label_left);
    }
}

TEST(TranscriptBates, Options) {
    using casebind::documents::parse_bates;
    EXPECT_EQ(parse_bates("ACME:100")->prefix, "ACME");
    EXPECT_EQ(parse_bates("ACME:100")->start, 100);
    EXPECT_EQ(parse_bates("ACME")->start, 1);
    EXPECT_EQ(parse_bates("ÉTUDE-2024_")->prefix, "ÉTUDE-2024_");
    // Twenty letters are the longest prefix taken; the last refusal below has twenty-one.
    EXPECT_EQ(parse_bates("ABCDEFGHIJKLMNOPQRST:5")->start, 5);
    // Each refusal says why.
    const std::pair<const char*, const char*> refused[] = {
        {"", "empty"}, {":1", "empty"}, {"ACME:", "START"}, {"ACME:x", "START"}, {"ACME:-1", "START"},
        {"ACME:0", "START"}, {"ACME:1000000000", "START"}, {"CASE:12:7", "one colon"}, {"AC ME", "spaces"},
        {"AC/ME", "slashes"}, {"AC\\ME", "slashes"}, {"AC\tME", "control"}, {"ABCDEFGHIJKLMNOPQRSTU", "20 characters"}};
    // A refusal returns no value and puts its reason into the second argument, which may be left
    // out as in the calls above.
    for (const auto& [bad, reason] : refused) {
        std::string problem;
        EXPECT_FALSE(parse_bates(bad, &problem)) << bad;
        EXPECT_NE(problem.find(reason), std::string::npos) << bad << ": " << problem;
    }
    // The second argument counts pages from zero, so 100 plus 2 gives 102. Six digits are a
    // minimum width: 999999 plus 1 takes seven and loses none.
    EXPECT_EQ(casebind::documents::bates_label({"ACME", 100}, 2), "ACME000102");
    EXPECT_EQ(casebind::documents::bates_label({"X", 999999}, 1), "X1000000");
}

}  // namespace
