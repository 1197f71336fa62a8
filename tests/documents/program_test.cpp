/*
 * Starts the built documents program as a separate process and checks its exit codes, its two
 * output streams and the PDF it writes. This covers the handling of the real command line.
 */
#include <QProcess>
#include <gtest/gtest.h>

#include "documents_runner.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"

namespace {

// Registers the PDF environment before the tests start; GoogleTest owns it from then on.
[[maybe_unused]] const auto* const reads_pdfs = ::testing::AddGlobalTestEnvironment(new casebind::test::PdfReadingEnvironment);

namespace fs = std::filesystem;
using namespace casebind::test;

// The program itself, as people run it: its own options reach it whole even where the
// application object knows one of the same name ("--style").
TEST(DocumentsProgram, RunsWithItsOptions) {
    TempDir tmp;
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "From the program", .date = apple_ns(2024, 5, 1, 9), .handle_id = 1}};
    BackupSpec plan;
    plan.messages = db;
    const fs::path backup = build_backup(plan, tmp / "backup");
    const fs::path pdf = tmp / "out.pdf";

    QProcess process;
    // The command word is left out, which is a usage error with status 2.
    process.start(CASEBIND_DOCUMENTS_PROGRAM, {q(backup), "--out", q(pdf), "--style", "ios"});
    process.waitForFinished(120000);
    EXPECT_EQ(process.exitCode(), 2) << "the command comes first";

    // The same QProcess can start again because the first run has finished.
    process.start(CASEBIND_DOCUMENTS_PROGRAM, {"pdf", q(backup), "--out", q(pdf), "--style", "ios", "--bates", "X:7"});
    ASSERT_TRUE(process.waitForFinished(120000));
    const std::string err = process.readAllStandardError().toStdString();
    ASSERT_EQ(process.exitCode(), 0) << err;
    // Standard output holds the document's path and nothing else, so a script can use it directly.
    EXPECT_EQ(process.readAllStandardOutput().toStdString(), pdf.string() + "\n");
    EXPECT_EQ(err.find("QStandardPaths"), std::string::npos) << "Qt's notes go to the log: " << err;
    std::string text;
    for (const auto& page : page_texts(pdf)) text += page;
    EXPECT_NE(text.find("ios style"), std::string::npos) << text;
    EXPECT_NE(text.find("From the program"), std::string::npos);
    // The option X:7 numbers the first page 7, padded to six digits.
    EXPECT_NE(text.find("X000007"), std::string::npos);
}

}  // namespace
