/*
 * Checks how the backups command finds, orders and prints backup folders, as JSON and as text. One
 * helper builds the same small set of folders for both listing tests, so a change to it has to be
 * carried into both expected outputs. Those tests fix the time zone before running the command,
 * since the printed dates are local. The last test covers an empty result and wrong usage.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/reader_fixtures.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::BackupSpec;
using casebind::test::build_backup;
using casebind::test::run_casebind;
using casebind::test::TempDir;
using casebind::test::utc_date;

// Three backups in one folder: an older plain one, a newer encrypted one without "Info.plist"
// and an undated one.
fs::path three_backups(const TempDir& parent) {
    BackupSpec older;
    older.date = utc_date(2023, 11, 2, 9, 30, 0);
    older.device_name = "Ann's iPhone";
    // The first number is left empty on purpose: the expected JSON carries the second one, which
    // shows that it is used when the first has no value.
    older.phone_number = "";
    older.phone_number_2 = "+1 (555) 010-0002";
    build_backup(older, parent / "older");

    BackupSpec newer;
    newer.date = utc_date(2024, 4, 5, 6, 7, 8);
    newer.is_encrypted = true;
    // Without this file the listing falls back to "Unknown Device", leaves product and version
    // empty and omits the serial and phone number keys.
    newer.info_plist.present = false;
    newer.manifest_plist.format = casebind::test::PlistFormat::Binary;
    build_backup(newer, parent / "newer");

    BackupSpec undated;
    undated.device_name = "Old Phone";
    build_backup(undated, parent / "undated");

    // A folder that holds no backup must be passed over, so the listing still has three entries.
    fs::create_directories(parent / "not-a-backup");
    return parent.path();
}

// The backups' dates are UTC times; the tool prints local ones. Eleven hours behind UTC, both
// dates fall on the day before.
TEST(CliBackups, JsonListsTheFixturesNewestFirstWithTheirFields) {
    // At UTC-11, 06:07:08 on 5 April becomes 19:07:08 on 4 April, and 09:30 on 2 November becomes
    // 22:30 on 1 November. A tool that printed UTC would show the wrong day as well as the wrong
    // hour.
    const casebind::test::ScopedTimeZone zone("Pacific/Pago_Pago");
    TempDir parent;
    three_backups(parent);

    auto result = run_casebind({"backups", "--search", parent.path().string(), "--json"});

    ASSERT_EQ(result.status, 0) << result.err;
    auto json = nlohmann::ordered_json::parse(result.out);
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 3u);

    // Paths are set as values: a Windows path's backslashes are no JSON text.
    auto newer = nlohmann::ordered_json::parse(R"({
        "path": "",
        "device_name": "Unknown Device", "product_type": "", "ios_version": "",
        "backup_date": "2024-04-04T19:07:08", "is_encrypted": true, "udid": "newer"})");
    // Assigning to the existing empty member keeps it in first place. That matters because
    // ordered_json compares members in order, so the equality below also fixes the order of the
    // keys.
    newer["path"] = (parent / "newer").string();
    EXPECT_EQ(json[0], newer);

    auto older = nlohmann::ordered_json::parse(R"({
        "path": "",
        "device_name": "Ann's iPhone", "product_type": "iPhone12,1", "ios_version": "14.3",
        "backup_date": "2023-11-01T22:30:00", "is_encrypted": false, "udid": "older",
        "serial_number": "F2LXK0AAAAAA", "phone_number": "+1 (555) 010-0002"})");
    older["path"] = (parent / "older").string();
    EXPECT_EQ(json[1], older);

    // A backup without a date sorts after the dated ones.
    EXPECT_EQ(json[2]["udid"], "undated");
    EXPECT_TRUE(json[2]["backup_date"].is_null());
    EXPECT_EQ(json[2]["device_name"], "Old Phone");
}

TEST(CliBackups, TextListsTheWindowsLabelsWithTheirFolders) {
    const casebind::test::ScopedTimeZone zone("Pacific/Pago_Pago");
    TempDir parent;
    three_backups(parent);

    auto result = run_casebind({"backups", "--search", parent.path().string()});

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Unknown Device (2024-04-04) [Encrypted]\n    " + (parent / "newer").string() +
                              "\n"
                              "Ann's iPhone (2023-11-01)\n    " +
                              (parent / "older").string() +
                              "\n"
                              "Old Phone (Unknown date)\n    " +
                              (parent / "undated").string() + "\n");
}

TEST(CliBackups, NothingFoundAndWrongUsage) {
    TempDir empty;
    // A search folder that does not exist is no failure: the status stays 0 and the notice goes to
    // the error stream, leaving standard output empty for scripts.
    auto text = run_casebind({"backups", "--search", (empty / "missing").string()});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "No backups found.\n");

    // With --json an empty result is still a valid document, and no notice is needed. This call
    // also covers the form that joins option and value with an equals sign.
    auto json = run_casebind({"backups", "--search=" + empty.path().string(), "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "[]\n");

    auto usage = run_casebind({"backups", "extra"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("usage: casebind backups"), std::string::npos);
    EXPECT_EQ(run_casebind({"backups", "--search"}).status, 2);
}

}  // namespace
