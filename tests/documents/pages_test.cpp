#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "documents/page_layout.h"
#include "documents_runner.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/reader_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;

// Two messages on either side of the start of daylight-saving time in New York (2024-03-10).
fs::path dst_backup(const fs::path& folder) {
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

std::string all_text(const fs::path& pdf) {
    std::string text;
    for (const auto& page : page_texts(pdf)) text += page;
    return text;
}

TEST(TranscriptTimeZone, ShiftsEveryTimeAndNamesTheZone) {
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
    EXPECT_NE(without_space(text).find(without_space("Daylight-saving time changes within this range: from 2024-03-10 "
                                                     "03:00:00 the offset is UTC-04:00")),
              std::string::npos)
        << text;
    EXPECT_STREQ(std::getenv("TZ"), "UTC") << "the process's zone is put back";

    // Bounds are the computer's local times: 2024-03-10 00:00 UTC is 19:00 the evening before in
    // New York, after the first message.
    const fs::path bounded = tmp / "bounded.pdf";
    ASSERT_EQ(run_documents({"pdf", backup.string(), "--out", bounded.string(), "--timezone", "America/New_York",
                             "--from", "2024-03-10"})
                  .status,
              0);
    text = all_text(bounded);
    EXPECT_EQ(text.find("Before the change"), std::string::npos);
    EXPECT_NE(text.find("After the change"), std::string::npos);
}

TEST(TranscriptBates, NumbersEveryPageInOrder) {
    TempDir tmp;
    const fs::path backup = dst_backup(tmp / "backup");
    for (const auto& [option, first] : std::vector<std::pair<std::string, int>>{{"ACME:100", 100}, {"ACME", 1}}) {
        const fs::path pdf = tmp / "bates.pdf";
        ASSERT_EQ(run_documents({"pdf", backup.string(), "--out", pdf.string(), "--bates", option}).status, 0);
        const std::vector<std::string> pages = page_texts(pdf);
        ASSERT_EQ(static_cast<int>(pages.size()), page_count(pdf));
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

TEST(TranscriptBates, Options) {
    using casebind::documents::parse_bates;
    EXPECT_EQ(parse_bates("ACME:100")->prefix, "ACME");
    EXPECT_EQ(parse_bates("ACME:100")->start, 100);
    EXPECT_EQ(parse_bates("ACME")->start, 1);
    EXPECT_EQ(parse_bates("CASE:12:7")->prefix, "CASE:12");
    for (const char* bad : {"", ":1", "ACME:", "ACME:x", "ACME:-1", "ACME:1000000000"}) EXPECT_FALSE(parse_bates(bad)) << bad;
    EXPECT_EQ(casebind::documents::bates_label({"ACME", 100}, 2), "ACME000102");
    EXPECT_EQ(casebind::documents::bates_label({"X", 999999}, 1), "X1000000");
}

}  // namespace
