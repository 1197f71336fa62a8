/*
 * Builds backup folders in temporary directories, runs discovery over them and compares the list,
 * the errors and the logged warnings with what the plan should give. The machine is described by a
 * PlatformFacts value, so the rules for Windows, macOS and Linux run on whatever host executes the
 * tests. A scan takes the standard folders of that platform plus the folders passed in, reads the
 * property lists of the backups there and sorts the result by date. Two further arguments can be
 * replaced by functions: the one that lists a folder, to simulate a refusal, and the one that runs
 * a program, to observe how System Settings is opened. Where warnings are checked, the log
 * recorder is created before the scan starts.
 */
#include "lexora/backup/backup_discovery.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/backup_builder.h"
#include "support/environment.h"
#include "support/fixtures.h"
#include "support/other_account.h"
#include "support/platform.h"
#include "support/warning_records.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::BackupSpec;
using casebind::test::build_backup;
using casebind::test::PlistFormat;
using casebind::test::TempDir;
using casebind::test::utc_date;
using lexora::BackupInfo;
using lexora::LocalDateTime;
using lexora::PlatformFacts;

PlatformFacts platform(const std::string& name, const fs::path& home) {
    PlatformFacts facts;
    facts.name = name;
    facts.home = home;
    // Answers every name with no value, so variables set on the host cannot lead the search to
    // real folders; what is found depends on the name and home alone.
    facts.getenv = [](const std::string&) { return std::optional<std::string>(); };
    return facts;
}

// Linux has no standard folder, as the last LocationCase shows, so a scan with these facts covers
// just the folders passed in. That lets a test use one temporary folder both as home and as search
// folder without finding its backups twice.
PlatformFacts linux_without_backups(const fs::path& home) { return platform("linux", home); }

// The default hour pairs with utc_date called without one: a backup dated utc_date(2023, 2, 3) is
// expected as wall_clock(2023, 2, 3). The UTC time in the property list is thus expected
// unshifted, with no conversion to the host's time zone.
LocalDateTime wall_clock(int year, int month, int day, int hour = 12) {
    LocalDateTime dt;
    dt.year = year;
    dt.month = month;
    dt.day = day;
    dt.hour = hour;
    return dt;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the content.
// The names are those of the backup folders, from which discovery takes the udid.
std::vector<std::string> udids(const std::vector<BackupInfo>& backups) {
    std::vector<std::string> names;
    for (const auto& backup : backups) names.push_back(backup.udid);
    return names;
}

// --- Standard folders ---------------------------------------------------------------------------

struct LocationCase {
    std::string platform;
    std::vector<std::string> present;   // folders created below home
    std::vector<std::string> expected;  // what get_backup_locations gives, below home
};

// GoogleTest finds this overload by argument-dependent look-up and uses it to describe the
// parameter in a failure, instead of dumping its bytes.
void PrintTo(const LocationCase& c, std::ostream* os) {
    *os << c.platform << " with " << c.present.size() << " folder(s)";
}

class BackupLocations : public ::testing::TestWithParam<LocationCase> {};

TEST_P(BackupLocations, ListsTheExistingStandardFoldersInOrder) {
    const LocationCase& c = GetParam();
    TempDir home;
    // Folders are created in the order of the case, which for the first Windows case is the
    // reverse of the expected one. The result can therefore not be an echo of creation order.
    for (const auto& folder : c.present) fs::create_directories(home.path() / folder);
    std::vector<fs::path> expected;
    for (const auto& folder : c.expected) expected.push_back(home.path() / folder);
    // Comparing whole vectors also catches a folder that should not be there, such as the macOS
    // one on Windows.
    EXPECT_EQ(lexora::get_backup_locations(platform(c.platform, home.path())), expected);
}

const char* const WIN_FIRST = "Apple/MobileSync/Backup";
const char* const WIN_SECOND = "AppData/Roaming/Apple Computer/MobileSync/Backup";
const char* const MAC = "Library/Application Support/MobileSync/Backup";

// With all three folders present, "win32" gives its two in fixed order and passes over the macOS
// one, while "darwin" gives just its own. A standard folder that does not exist is dropped, so the
// second case yields one entry, and "linux" yields none even though all three exist.
INSTANTIATE_TEST_SUITE_P(
    Platforms, BackupLocations,
    ::testing::Values(LocationCase{"win32", {WIN_SECOND, WIN_FIRST, MAC}, {WIN_FIRST, WIN_SECOND}},
                      LocationCase{"win32", {WIN_SECOND}, {WIN_SECOND}},
                      LocationCase{"win32", {}, {}},
                      LocationCase{"darwin", {MAC, WIN_FIRST}, {MAC}},
                      LocationCase{"darwin", {}, {}},
                      LocationCase{"linux", {WIN_FIRST, WIN_SECOND, MAC}, {}}));

// Both backups carry the same date, so the order in which the standard folders are searched has to
// break the tie. "second" is built first to rule out creation order, and the empty list means that
// no folder beyond the standard ones is searched.
TEST(FindAvailableBackups, WindowsListsTheFirstStandardFolderFirstOnEqualDates) {
    TempDir home;
    BackupSpec plan;
    plan.date = utc_date(2024, 3, 1);
    build_backup(plan, home.path() / WIN_SECOND / "second");
    build_backup(plan, home.path() / WIN_FIRST / "first");
    auto backups = lexora::find_available_backups({}, platform("win32", home.path()));
    EXPECT_EQ(udids(backups), (std::vector<std::string>{"first", "second"}));
}

// --- Reading one backup -------------------------------------------------------------------------

struct ReadCase {
    std::string name;
    BackupSpec plan;
    BackupInfo expected;  // path and udid are filled in by the test
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadBackupInfo : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadBackupInfo, TakesEachFieldFromItsPropertyList) {
    const ReadCase& c = GetParam();
    TempDir parent;
    fs::path folder = build_backup(c.plan, parent / "00008030-001A2B3C4D5E802E");
    // Recording starts after the builder is done and before the scan, so a warning found at the
    // end comes from the scan.
    casebind::test::LogRecords log;

    auto backups = lexora::find_available_backups({parent.path()}, linux_without_backups(parent.path()));

    // Has to stop the test on failure, since backups[0] below would be read out of range for an
    // empty list.
    ASSERT_EQ(backups.size(), 1u);
    // The parameter is constant and cannot know the temporary folder, so the path and udid are
    // completed in a copy.
    BackupInfo expected = c.expected;
    expected.path = folder;
    expected.udid = "00008030-001A2B3C4D5E802E";
    EXPECT_EQ(backups[0], expected);
    EXPECT_TRUE(casebind::test::warnings(log).empty());
}

BackupSpec full_spec(PlistFormat format) {
    BackupSpec plan;
    plan.manifest_plist.format = format;
    plan.info_plist.format = format;
    plan.is_encrypted = true;
    // The two dates differ on purpose: full_info expects the one of 2024, so a reader that
    // preferred the last backup date of 2020 would fail.
    plan.date = utc_date(2024, 5, 6, 7, 8, 9);
    plan.last_backup_date = utc_date(2020, 1, 1);
    plan.device_name = "Ann's iPhone";
    plan.product_type = "iPhone14,2";
    plan.product_version = "17.4.1";
    plan.serial_number = "C39XK1ABCDEF";
    plan.phone_number = "+1 (555) 010-0001";
    return plan;
}

BackupInfo full_info() {
    BackupInfo info;
    info.device_name = "Ann's iPhone";
    info.product_type = "iPhone14,2";
    info.ios_version = "17.4.1";
    // Must come before the next two lines: they reach into the optional date, which holds nothing
    // until this assignment. wall_clock takes no minutes or seconds, hence 08:09 is added
    // afterwards.
    info.backup_date = wall_clock(2024, 5, 6, 7);
    info.backup_date->minute = 8;
    info.backup_date->second = 9;
    info.is_encrypted = true;
    info.serial_number = "C39XK1ABCDEF";
    info.phone_number = "+1 (555) 010-0001";
    return info;
}

std::vector<ReadCase> read_cases() {
    std::vector<ReadCase> cases;
    // The XML and binary cases share one expectation, because the encoding of the property lists
    // must not show in the result.
    cases.push_back({"Xml", full_spec(PlistFormat::Xml), full_info()});
    cases.push_back({"Binary", full_spec(PlistFormat::Binary), full_info()});
    {
        // The plan keeps its default device fields, which the cases below show as "Test iPhone"
        // and so on. Without Info.plist none of them can be known, so the expected BackupInfo
        // stays at its own defaults apart from the date.
        ReadCase c{"WithoutInfoPlist", {}, {}};
        c.plan.info_plist.present = false;
        c.plan.date = utc_date(2023, 2, 3);
        c.plan.last_backup_date = utc_date(2024, 1, 1);
        c.expected.backup_date = wall_clock(2023, 2, 3);
        cases.push_back(c);  // "Unknown Device", empty type and version, no serial or phone
    }
    {
        // An empty name that is present is kept, and not replaced by the placeholder used when
        // Info.plist is absent. Likewise, a serial or phone number not given in an existing
        // Info.plist is expected as an empty string, where an absent file leaves it without a
        // value.
        ReadCase c{"EmptyDeviceNameStaysEmpty", {}, {}};
        c.plan.device_name = "";
        c.plan.product_type.reset();
        c.plan.product_version.reset();
        c.plan.serial_number.reset();
        c.plan.phone_number.reset();
        c.expected.device_name = "";
        c.expected.serial_number = "";
        c.expected.phone_number = "";
        cases.push_back(c);
    }
    {
        // An empty first number counts as not given, so the second is taken. The remaining
        // expectations are the defaults of BackupSpec.
        ReadCase c{"EmptyPhoneNumberFallsBackToTheSecond", {}, {}};
        c.plan.phone_number = "";
        c.plan.phone_number_2 = "+44 20 7946 0000";
        c.expected.device_name = "Test iPhone";
        c.expected.product_type = "iPhone12,1";
        c.expected.ios_version = "14.3";
        c.expected.serial_number = "F2LXK0AAAAAA";
        c.expected.phone_number = "+44 20 7946 0000";
        cases.push_back(c);
    }
    {
        // The manifest gets no date, so the one from Info.plist is used. 23:00 on the last day of
        // 2022 makes a time zone conversion visible: one hour east would already give 2023.
        ReadCase c{"LastBackupDateWhenManifestHasNoDate", {}, {}};
        c.plan.manifest_plist.format = PlistFormat::Binary;
        c.plan.last_backup_date = utc_date(2022, 12, 31, 23);
        c.plan.phone_number_2 = "+44 20 7946 0000";  // not used: the first number is set
        c.expected.device_name = "Test iPhone";
        c.expected.product_type = "iPhone12,1";
        c.expected.ios_version = "14.3";
        c.expected.serial_number = "F2LXK0AAAAAA";
        c.expected.phone_number = "+1 (555) 010-0000";
        c.expected.backup_date = wall_clock(2022, 12, 31, 23);
        cases.push_back(c);
    }
    return cases;
}

// The last argument names the instances. GoogleTest accepts only letters, digits and underscores
// there and wants each name once, which is why the case names have no spaces.
INSTANTIATE_TEST_SUITE_P(Backups, ReadBackupInfo, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) { return info.param.name; });

// --- Scanning ------------------------------------------------------------------------------------

TEST(FindAvailableBackups, LeavesOutADamagedManifestWithOneWarningAndListsTheOthers) {
    TempDir parent;
    BackupSpec good;
    good.date = utc_date(2024, 1, 1);
    build_backup(good, parent / "good-one");
    BackupSpec binary = good;
    binary.manifest_plist.format = PlistFormat::Binary;
    build_backup(binary, parent / "good-two");
    BackupSpec damaged = good;
    // Starts like a binary property list, so the failure comes from parsing and not from an
    // unknown format. The space after \x02 also ends the escape, which would otherwise swallow a
    // following hexadecimal digit.
    damaged.manifest_plist.raw = "bplist00\x01\x02 this is not a property list";
    fs::path broken = build_backup(damaged, parent / "damaged");
    casebind::test::LogRecords log;

    auto backups = lexora::find_available_backups({parent.path()}, linux_without_backups(parent.path()));

    std::vector<std::string> names = udids(backups);
    // The two backups share a date and a parent folder, so their order depends on how the system
    // lists entries; sorting takes that out of the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"good-one", "good-two"}));
    auto warnings = casebind::test::warnings(log);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 can match just at the start, which makes this a prefix test. What
    // follows the colon is the reader's own reason and is left open.
    EXPECT_EQ(warnings[0].rfind("Could not read backup at " + broken.string() + ": ", 0), 0u) << warnings[0];
}

TEST(FindAvailableBackups, NewestFirstWithUndatedBackupsLastInDiscoveryOrder) {
    // Each search folder holds at most one backup of each kind, so discovery order is the order
    // of the folders whatever order the system lists a folder's entries in.
    TempDir parent;
    auto backup = [&](const std::string& folder, const std::string& name, std::optional<lexora::plist::Date> date) {
        BackupSpec plan;
        plan.date = date;
        // Without Info.plist there is no second date to fall back on, so a backup given no date
        // here really is undated.
        plan.info_plist.present = false;
        build_backup(plan, parent / folder / name);
    };
    backup("a", "undated-1", std::nullopt);
    backup("a", "old", utc_date(2023, 6, 1));
    backup("b", "newest", utc_date(2024, 6, 1));
    backup("b", "undated-2", std::nullopt);
    backup("c", "old-twin", utc_date(2023, 6, 1));

    auto backups = lexora::find_available_backups({parent / "a", parent / "b", parent / "c"},
                                                  linux_without_backups(parent.path()));

    // 2024-06-01 leads, then the two of 2023-06-01 in the order of folders "a" and "c", then the
    // undated ones from "a" and "b". Equal and absent dates keep their order, so the sort has to
    // be stable.
    EXPECT_EQ(udids(backups), (std::vector<std::string>{"newest", "old", "old-twin", "undated-1", "undated-2"}));
}

TEST(FindAvailableBackups, SkipsNonBackupsAndMissingFoldersSilentlyAndScansRepeatedFoldersTwice) {
    TempDir parent;
    build_backup(BackupSpec{}, parent / "backups" / "real");
    fs::create_directories(parent / "backups" / "no-manifest");
    // A folder counts as a backup by its Manifest.plist. This text is no property list, so trying
    // to read it would leave a warning, and the test expects none.
    casebind::test::write_file(parent / "backups" / "no-manifest" / "Info.plist", "not read");
    // Lies directly in the search folder, where just subfolders are candidates; it must neither be
    // taken for a backup nor turn the search folder into one.
    casebind::test::write_file(parent / "backups" / "Manifest.plist", "a file, not a backup folder");
    casebind::test::LogRecords log;

    auto backups = lexora::find_available_backups(
        {parent / "backups", parent / "does-not-exist", parent / "backups"}, linux_without_backups(parent.path()));

    EXPECT_EQ(udids(backups), (std::vector<std::string>{"real", "real"}));
    EXPECT_TRUE(casebind::test::warnings(log).empty());
}

TEST(FindAvailableBackups, OnLinuxOnlyTheGivenFoldersAreSearched) {
    TempDir home;
    build_backup(BackupSpec{}, home.path() / MAC / "mac-style");
    EXPECT_TRUE(lexora::find_available_backups({}, linux_without_backups(home.path())).empty());
}

// --- Full Disk Access ----------------------------------------------------------------------------

std::vector<fs::path> refuse(const fs::path& folder) {
    // Passed in place of the real folder lister, so that a refusal needs no permission bits and
    // behaves alike on each host and account.
    throw lexora::PermissionDeniedError("Cannot list " + folder.string() + ": Operation not permitted");
}

TEST(FullDiskAccess, ErrorCarriesTheFixedMessageAndIsAPermissionFailure) {
    lexora::FullDiskAccessError plain;
    EXPECT_FALSE(plain.path.has_value());
    EXPECT_STREQ(plain.what(),
                 "Full Disk Access permission required.\n\n"
                 "macOS restricts access to iPhone backups for privacy.\n"
                 "To allow this app to read backups, grant Full Disk Access in System Settings.");
    // The derivation matters to callers: a handler for the general permission failure catches this
    // one too, so a handler for the special case has to stand before it.
    EXPECT_THROW(throw lexora::FullDiskAccessError("/x"), lexora::PermissionDeniedError);
}

TEST(FullDiskAccess, RefusedMacFolderEndsTheScanWithFullDiskAccessError) {
    TempDir home;
    fs::path standard = home.path() / MAC;
    build_backup(BackupSpec{}, standard / "would-be-found");
    // This folder would be refused as well. That the error names the standard folder, with one
    // warning in the log, shows that the standard folder is listed first and that the scan stops
    // there.
    TempDir extra;
    build_backup(BackupSpec{}, extra / "also-found");
    PlatformFacts mac = platform("darwin", home.path());
    casebind::test::LogRecords log;

    try {
        lexora::find_available_backups({extra.path()}, mac, refuse);
        FAIL() << "the scan went on";
    } catch (const lexora::FullDiskAccessError& e) {
        ASSERT_TRUE(e.path.has_value());
        EXPECT_EQ(*e.path, standard);
        EXPECT_EQ(std::string(e.what()), lexora::FullDiskAccessError::MESSAGE);
        // The refusal itself travels along as the cause.
        EXPECT_THROW(std::rethrow_if_nested(e), lexora::PermissionDeniedError);
    }
    EXPECT_EQ(casebind::test::warnings(log), (std::vector<std::string>{"Permission denied accessing " + standard.string() +
                                                        ": Full Disk Access may be required"}));
    // The same refusal that makes the scan throw is reported here as a plain false.
    EXPECT_FALSE(lexora::check_full_disk_access(mac, refuse));
}

TEST(FullDiskAccess, ElsewhereTheRefusalPassesUnchanged) {
    TempDir folder;
    casebind::test::LogRecords log;
    // The handler for the derived error comes first; in the other order the general one would take
    // a FullDiskAccessError as well and hide the mistake this test looks for.
    try {
        lexora::find_available_backups({folder.path()}, platform("win32", folder.path()), refuse);
        FAIL() << "the scan went on";
    } catch (const lexora::FullDiskAccessError&) {
        FAIL() << "only macOS speaks of Full Disk Access";
    } catch (const lexora::PermissionDeniedError& e) {
        EXPECT_NE(std::string(e.what()).find("Operation not permitted"), std::string::npos);
    }
    EXPECT_TRUE(casebind::test::warnings(log).empty());
    // Off macOS the answer is true even with a lister that refuses everything, since the question
    // arises on macOS alone.
    EXPECT_TRUE(lexora::check_full_disk_access(platform("win32", folder.path()), refuse));
}

// The refusing lister throws on any call, so these results show that an absent standard folder is
// never listed. Once the folder exists, the check runs with the default lister and can read it.
TEST(FullDiskAccess, MacWithoutAStandardFolderHasAccessAndFindsNothing) {
    TempDir home;
    PlatformFacts mac = platform("darwin", home.path());
    EXPECT_TRUE(lexora::check_full_disk_access(mac, refuse));
    EXPECT_TRUE(lexora::find_available_backups({}, mac, refuse).empty());
    fs::create_directories(home.path() / MAC);
    EXPECT_TRUE(lexora::check_full_disk_access(mac));
}

TEST(FullDiskAccess, ListingReportsARealRefusalAsPermissionDenied) {
    SKIP_WHERE_PERMISSION_BITS_REFUSE_NOTHING();
    TempDir parent;
    // Lets the other account pass through the parent, so that the refusal comes from "locked"
    // itself.
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(parent / "locked");
    fs::permissions(parent / "locked", fs::perms::none);
    EXPECT_TRUE(casebind::test::as_another_account([&] {
        try {
            lexora::list_directory(parent / "locked");
        } catch (const lexora::PermissionDeniedError&) {
            return true;
        } catch (...) {
        }
        return false;
    }));
    // Gives the owner access again, which removing the temporary folder recursively may need in
    // order to open this one.
    fs::permissions(parent / "locked", fs::perms::owner_all);
}

// Kept apart from a refusal, so that a path that is no folder does not send the user looking for a
// permission to grant.
TEST(FullDiskAccess, ListingAFileIsAnInputOutputFailure) {
    TempDir parent;
    casebind::test::write_file(parent / "plain-file", "x");
    EXPECT_THROW(lexora::list_directory(parent / "plain-file"), lexora::InputOutputError);
}

// --- Opening System Settings -------------------------------------------------------------------

struct Call {
    std::string program;
    std::vector<std::string> arguments;
    // Lets whole lists of calls be compared, program and arguments together.
    bool operator==(const Call&) const = default;
};

struct OpenCase {
    std::vector<int> statuses;  // what each successive "open" gives
    bool expected;
    std::size_t expected_calls;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    for (int status : c.statuses) *os << status << " ";
}

class OpenSettings : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenSettings, TriesTheAnchoredPageThenThePrivacyPage) {
    const OpenCase& c = GetParam();
    std::vector<Call> calls;
    auto runner = [&](const std::string& program, const std::vector<std::string>& arguments) {
        calls.push_back({program, arguments});
        // The call has just been recorded, so the first one reads index 0. A call beyond the
        // planned statuses makes at() throw and fails the test.
        return c.statuses.at(calls.size() - 1);
    };
    EXPECT_EQ(lexora::open_full_disk_access_settings(platform("darwin", "/Users/ann"), runner), c.expected);
    std::vector<Call> expected = {
        {"open", {"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"}},
        {"open", {"x-apple.systempreferences:com.apple.preference.security"}}};
    // Cuts the full sequence to the calls expected: with status 0 on the first try, just the
    // anchored page remains.
    expected.resize(c.expected_calls);
    EXPECT_EQ(calls, expected);
}

// Statuses {1, 0} mean a failed first page and a successful second, hence true after two calls. A
// negative status, as run_command_and_wait gives for a program that cannot start, counts as a
// failure like any other non-zero one and still leads to the second page.
INSTANTIATE_TEST_SUITE_P(Statuses, OpenSettings,
                         ::testing::Values(OpenCase{{0}, true, 1}, OpenCase{{1, 0}, true, 2},
                                           OpenCase{{1, 1}, false, 2}, OpenCase{{-2, 0}, true, 2},
                                           OpenCase{{-2, -2}, false, 2}));

TEST(OpenSettings, DoesNothingOffMacOS) {
    bool called = false;
    auto runner = [&](const std::string&, const std::vector<std::string>&) {
        called = true;
        // Reports success, so a false result below can only come from not asking the runner at
        // all.
        return 0;
    };
    EXPECT_FALSE(lexora::open_full_disk_access_settings(platform("win32", "C:/Users/ann"), runner));
    EXPECT_FALSE(lexora::open_full_disk_access_settings(platform("linux", "/home/ann"), runner));
    EXPECT_FALSE(called);
}

TEST(OpenSettings, RunsOpenWithOneArgumentAndNoShell) {
    SKIP_ON_WINDOWS("the stand-in for macOS's \"open\" is a shell script");
    // A stand-in "open" first on PATH records the arguments it receives and fails, so both pages
    // are tried. A shell would split or expand the texts; the stand-in would then see otherwise.
    TempDir bin;
    fs::path record = bin / "calls.txt";
    // For each run the script appends the number of arguments and then each argument on its own
    // line. Exit status 3 makes the first page count as failed, which brings on the second.
    casebind::test::write_file(bin / "open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + record.string() +
                                                "'\nexit 3\n");
    fs::permissions(bin / "open", fs::perms::owner_all);
    bool opened = false;
    {
        const std::optional<std::string> old_path = casebind::test::environment_value("PATH");
        casebind::test::ScopedEnvironment path("PATH", bin.path().string() + ":" + old_path.value_or(""));
        opened = lexora::open_full_disk_access_settings(platform("darwin", bin.path()));
    }

    EXPECT_FALSE(opened);
    // The "1" before each address shows that it arrived as a single argument, with its question
    // mark untouched.
    EXPECT_EQ(casebind::test::read_file(record),
              "1\nx-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles\n"
              "1\nx-apple.systempreferences:com.apple.preference.security\n");
}

// The negative result keeps a failed start apart from an exit status, and the Statuses cases above
// treat it as not opened.
TEST(OpenSettings, AProgramThatCannotStartCountsAsNotOpened) {
    EXPECT_LT(lexora::run_command_and_wait("/nonexistent/casebind-no-such-program", {"x"}), 0);
}

}  // namespace
