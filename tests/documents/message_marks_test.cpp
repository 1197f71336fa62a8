// What became of a message after it was sent is marked on the page in both styles: edits with
// their earlier versions, unsent messages and parts, replies with what they answer, recently
// deleted messages, and group changes as a line in words instead of a message from someone.

#include <sstream>

#include <gtest/gtest.h>

#include "documents_runner.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/message_history.h"

namespace {

[[maybe_unused]] const auto* const reads_pdfs = ::testing::AddGlobalTestEnvironment(new casebind::test::PdfReadingEnvironment);

namespace fs = std::filesystem;
using namespace casebind::test;

// Every page's text in reading order without white space.
std::string pdf_text(const fs::path& pdf) {
    std::string text;
    for (const std::string& page : page_texts(pdf, true)) text += page;
    return without_space(text);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The history fixture, plus a long message answered by a reply and a reply whose message is not
// in the transcript.
fs::path history_backup(const fs::path& folder) {
    BackupSpec plan = message_history_backup();
    auto at = [](int minute) { return apple_ns(2023, 5, 1, 12, minute); };
    plan.messages->messages.push_back({.rowid = 12, .chats = {1},
                                       .text = "The quick brown fox jumps over the lazy dog near the river bank today",
                                       .date = at(0), .handle_id = 1, .guid = "G12"});
    plan.messages->messages.push_back({.rowid = 13, .chats = {1}, .text = "Indeed", .date = at(1), .is_from_me = true,
                                       .guid = "G13", .thread_originator_guid = "G12", .thread_originator_part = "0:0:69"});
    plan.messages->messages.push_back({.rowid = 14, .chats = {1}, .text = "About that", .date = at(2), .handle_id = 2,
                                       .guid = "G14", .thread_originator_guid = "GONE", .thread_originator_part = "0:0:3"});
    return build_backup(plan, folder);
}

class MarksTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MarksTest, EveryKindOfMessageHasItsMark) {
    TempDir tmp;
    const fs::path backup = history_backup(tmp / "backup");
    const fs::path pdf = tmp / "marks.pdf";
    const DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--style", GetParam()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string body = pdf_text(pdf);

    // Each mark beside its message, in the conversation's order.
    const std::vector<std::string> marks = {
        "Final plan", "Edited 2 times", "10:00:00 AM: First plan", "10:02:30 AM: Second plan",
        "Unsent at 10:11:00 AM",
        "Keep this", "Unsent at 10:21:00 AM (1 part of the message)",
        "Reply to Ann: Final plan", "Sounds good",
        "Via RCS",
        "Oops, wrong chat", "Deleted at May 2, 2023 9:00:00 AM",
        "Reply to Ann: The quick brown fox jumps over the lazy...", "Indeed",
        "Reply to a message not in this transcript", "About that",
    };
    std::size_t from = 0;
    for (const std::string& mark : marks) {
        const std::size_t hit = body.find(without_space(mark), from);
        EXPECT_NE(hit, std::string::npos) << "not found in order: " << mark << "\nafter: " << body.substr(from, 300);
        if (hit != std::string::npos) from = hit;
    }
    EXPECT_EQ(body.find(without_space("riverbank")), body.rfind(without_space("riverbank")))
        << "the reply quotes only the answered message's first words";

    // A group change is one line in words with its time, never a message headed by its actor:
    // its time appears nowhere else.
    const struct {
        std::string words;
        std::string time;
    } events[] = {
        {"+15551230002 renamed the conversation to \"Weekend trip\"", "10:30:00 AM"},
        {"Me added +15551230003", "10:40:00 AM"},
        {"Ann removed +15551230002", "10:41:00 AM"},
        {"+15551230003 left the conversation", "10:42:00 AM"},
        {"Ann changed the group photo", "11:10:00 AM"},
    };
    for (const auto& event : events) {
        SCOPED_TRACE(event.words);
        EXPECT_NE(body.find(without_space(event.words + ", " + event.time)), std::string::npos) << body;
        EXPECT_EQ(occurrences(body, without_space(event.time)), 1u);
    }
}

// A message cut between pages: each further page opens with its sender and time, "(continued)".
TEST_P(MarksTest, MessageContinuedOnTheNextPageRepeatsItsSenderAndTime) {
    TempDir tmp;
    std::string long_text;
    for (int i = 1; i <= 120; ++i) long_text += "Line " + std::to_string(1000 + i) + " of the long message\n";
    BackupSpec plan = message_history_backup();
    plan.messages->messages.push_back(
        {.rowid = 20, .chats = {1}, .text = long_text, .date = apple_ns(2023, 5, 1, 13), .handle_id = 1, .guid = "G20"});
    const fs::path backup = build_backup(plan, tmp / "backup");
    const fs::path pdf = tmp / "long.pdf";
    const DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--style", GetParam()});
    ASSERT_EQ(r.status, 0) << r.err;

    int continued_pages = 0;
    bool started = false;
    for (const std::string& page : page_texts(pdf, true)) {
        const std::string text = without_space(page);
        const bool holds_lines = text.find("ofthelongmessage") != std::string::npos;
        if (!holds_lines) continue;
        if (!started) {
            started = true;
            EXPECT_EQ(text.find("(continued)"), std::string::npos);
            continue;
        }
        ++continued_pages;
        // The first line under the page's header names the message again.
        std::istringstream lines(page);
        std::string line, first_line;
        for (int seen = 0; seen < 2 && std::getline(lines, line);) {
            if (without_space(line).empty()) continue;
            if (++seen == 2) first_line = without_space(line);
        }
        EXPECT_NE(first_line.find("Ann"), std::string::npos) << first_line;
        EXPECT_NE(first_line.find("1:00:00PM"), std::string::npos) << first_line;
        EXPECT_NE(first_line.find("(continued)"), std::string::npos) << first_line;
        EXPECT_EQ(occurrences(text, "(continued)"), 1u);
    }
    EXPECT_GE(continued_pages, 1);
}

INSTANTIATE_TEST_SUITE_P(Styles, MarksTest, ::testing::Values("classic", "ios"));

}  // namespace
