// A selection of more members than a ZIP archive without ZIP64 can hold.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "cli/cli_runner.h"
#include "lexora/formats/zip_archive.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;

// Collects standard output and standard error together, since popen reads only the former. The
// result is the wait status from pclose, not the plain exit code, so callers should only compare
// it with 0; -1 means the command could not be started.
int shell(const std::string& command, std::string& output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    return pclose(pipe);
}

// 70,000 tiny attachments: the package needs ZIP64 for its member count, and our verifier,
// Info-ZIP's unzip and Python's zipfile all accept it.
TEST(CliPackageZip64, SeventyThousandTinyAttachments) {
    // The classic ZIP end record counts members in 16 bits, at most 65,535, so 70,000 is past it
    // even before the databases are added.
    constexpr int kAttachments = 70000;
    TempDir tmp;
    BackupSpec plan;
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551234567"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551234567", .handles = {1}}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "many", .date = apple_ns(2023, 5, 1), .handle_id = 1}};
    // Spreads the files over 100 folders of 700 each. The running number keeps the names apart,
    // and row IDs start at 1: for i = 12345 the file is 45/t12345 and its row ID 12346.
    for (int i = 0; i < kAttachments; ++i) {
        const std::string filename = "~/Library/SMS/Attachments/" + std::to_string(i % 100) + "/t" + std::to_string(i);
        db.attachments.push_back({.rowid = i + 1, .messages = {1}, .filename = filename});
        plan.files.push_back(attachment_file(filename, "tiny " + std::to_string(i)));
    }
    plan.messages = db;
    const fs::path backup = build_backup(plan, tmp / "backup");

    CliResult built = run_casebind({"package", backup.string(), "--all", "--out", (tmp / "out").string()});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string package = built.out.substr(0, built.out.find('\n'));
    // and Manifest.plist, Info.plist, the messages database, Manifest.db and manifest.json
    EXPECT_EQ(lexora::zip::ZipReader(package).members().size(), kAttachments + 5u);

    CliResult verified = run_casebind({"verify", package});
    EXPECT_EQ(verified.status, 0) << verified.out;
    SKIP_ON_WINDOWS("Info-ZIP's unzip and Python's zipfile are the build machine's tools, out of a Windows "
                    "program's reach; the package's own reading and verification above passed");
    // The single quotes keep the path one argument for the shell.
    std::string unzip;
    EXPECT_EQ(shell("unzip -tqq '" + package + "'", unzip), 0) << unzip;
    std::string python;
    EXPECT_EQ(shell("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                    "assert z.testzip() is None; print(len(z.namelist()))\" '" + package + "'", python), 0)
        << python;
    // Python's print adds the line end; the expected text is 70005, the same count our own reader
    // gave.
    EXPECT_EQ(python, std::to_string(kAttachments + 5) + "\n");
}

}  // namespace
