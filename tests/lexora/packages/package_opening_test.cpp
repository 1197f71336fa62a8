/*
 * Checks how .casebind packages are recognised, opened and searched for, and how JSON bytes are
 * decoded, by running the library on small archives written to a temporary folder. A typical test
 * builds its archives, makes the call, then compares the returned value, the files on disk, the
 * exception text or the log lines. Log lines come through the one global logger, so a LogWatch has
 * to be alive before the call whose lines are wanted. Leftover working folders are found by
 * comparing two listings of the temporary folder, one taken before the failing calls and one
 * after.
 */
#include "lexora/packages/package_opening.h"

#include <mutex>

#include <gtest/gtest.h>

#include "lexora/core/app_logger.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/core/errors.h"
#include "lexora/packages/package_format.h"
#include "lexora/system/os.h"
#include "support/fixtures.h"
#include "support/owner_only.h"
#include "support/package_builder.h"
#include "support/platform.h"
#include "support/private_temp_folder.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::read_file;
using casebind::test::TempDir;
using casebind::test::write_file;
using casebind::test::write_raw_zip;

// Handed to the calls under test as an argument, so that one host can exercise the rules of more
// than one system.
const lexora::PlatformFacts kLinux{"linux", {}, {}, {}};
const lexora::PlatformFacts kWindows{"win32", {}, {}, {}};

// Records the log lines of one level while alive.
class LogWatch {
public:
    // The callback holds a pointer to this object, so the destructor has to clear it before the
    // members go away. It sets the observer to null and does not restore an earlier one, so two
    // watches must not be nested.
    explicit LogWatch(lexora::LogLevel level) {
        lexora::get_logger().set_observer([this, level](lexora::LogLevel l, const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The level must match exactly: a watch on Warning gathers no lines of a higher or
            // lower level.
            if (l == level) lines_.push_back(message);
        });
    }
    ~LogWatch() { lexora::get_logger().set_observer(nullptr); }
    // Returns a copy made under the lock, so a caller can compare the lines while others are still
    // being added.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Working folders of ours: in the temporary folder, or in this process's private folder there.
std::vector<fs::path> casebind_temp_folders() {
    std::vector<fs::path> out;
    // The process ID tells this process's private folder from others. With ID 4711,
    // "casebind_4711_ab" is opened and its children are listed, while "casebind_99_cd" is listed
    // itself. This longer prefix has to be tested first, because such names also begin with
    // "casebind_".
    const std::string home_prefix = "casebind_" + std::to_string(lexora::os::current_process_id()) + "_";
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(home_prefix, 0) == 0) {
            // An empty private folder adds nothing, so creating that folder alone does not count
            // as a leftover.
            for (const auto& inner : fs::directory_iterator(entry.path())) out.push_back(inner.path());
        } else if (name.rfind("casebind_", 0) == 0) {
            out.push_back(entry.path());
        }
    }
    // A directory iterator gives entries in no fixed order. Sorting lets two listings be compared
    // with ==.
    std::sort(out.begin(), out.end());
    return out;
}

const std::string kMinimalManifest = R"({"version": "1.0", "format": "casebind"})";

TEST(IsCasebindPackage, NeedsTheExtensionAFileAndBothManifests) {
    TempDir tmp;
    fs::path good = tmp / "Client_20260123.casebind";
    casebind::test::build_test_package(good);
    // The same bytes under two other names: what differs is the extension, so the results show
    // that its case is ignored and that ".zip" is refused whatever the content.
    fs::copy_file(good, tmp / "UPPER.CASEBIND");
    fs::copy_file(good, tmp / "wrong.zip");
    fs::create_directories(tmp / "folder.casebind");
    write_file(tmp / "text.casebind", "not a zip archive");
    write_raw_zip(tmp / "no-plist.casebind", {{"manifest.json", kMinimalManifest}});
    // Both manifest names occur, but below "x/", so a check that looked at the last part of the
    // names would wrongly accept this one.
    write_raw_zip(tmp / "nested.casebind", {{"x/manifest.json", "{}"}, {"x/Manifest.plist", ""}});

    EXPECT_TRUE(lexora::is_casebind_package(good));
    EXPECT_TRUE(lexora::is_casebind_package(tmp / "UPPER.CASEBIND"));
    // "missing.casebind" is not created above: a path that does not exist has to give false, not
    // an exception.
    for (const char* name : {"wrong.zip", "folder.casebind", "text.casebind", "no-plist.casebind", "nested.casebind",
                             "missing.casebind"}) {
        EXPECT_FALSE(lexora::is_casebind_package(tmp / name)) << name;
    }
}

TEST(OpenCasebindPackage, TemporaryFolderIsPrivateAndCleanupRemovesIt) {
    TempDir tmp;
    auto built = casebind::test::build_test_package(tmp / "p.casebind");
    // Started after the package is built, because the comparison below expects exactly one Info
    // line.
    LogWatch info(lexora::LogLevel::Info);

    lexora::OpenedPackage opened = lexora::open_casebind_package(tmp / "p.casebind");
    EXPECT_TRUE(opened.is_package);
    EXPECT_EQ(opened.package_source, tmp / "p.casebind");
    // In the process's private folder inside the temporary folder.
    EXPECT_EQ(opened.path.parent_path().parent_path(), casebind::test::temp_folder());
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(opened.path.filename().string().rfind("casebind_", 0), 0u);
    EXPECT_TRUE(casebind::test::owner_only(opened.path));
    EXPECT_EQ(opened.metadata["format"], "casebind");
    // The builder returns the digest of the database it packed, and the manifest read back from
    // the archive must carry the same one.
    EXPECT_EQ(opened.metadata["checksums"]["sms_db_sha256"], built.messages_db_sha256);
    // A backup keeps a file in a subfolder named after the first two characters of its ID, so this
    // also shows that nested members are unpacked into their folders.
    EXPECT_TRUE(fs::is_regular_file(opened.path / "3d" / lexora::MESSAGES_DB_HASH));
    EXPECT_TRUE(fs::is_regular_file(opened.path / "Manifest.db"));
    EXPECT_EQ(info.lines(), std::vector<std::string>{"Extracted .casebind package to " + opened.path.string()});

    opened.cleanup();
    EXPECT_FALSE(fs::exists(opened.path));
}

TEST(OpenCasebindPackage, ChosenFolderIsCreatedAndKeptByCleanup) {
    TempDir tmp;
    casebind::test::build_test_package(tmp / "p.casebind");
    // Neither "deep" nor "target" exists yet, so opening has to create both levels.
    fs::path target = tmp / "deep" / "target";
    lexora::OpenedPackage opened = lexora::open_casebind_package(tmp / "p.casebind", target);
    EXPECT_EQ(opened.path, target);
    // The caller chose this folder, so cleanup must leave it alone, unlike the temporary one in
    // the test above.
    opened.cleanup();
    EXPECT_TRUE(fs::is_regular_file(target / "manifest.json"));
}

TEST(OpenCasebindPackage, RefusalsAndDamagedManifestLeaveNoTemporaryFolder) {
    TempDir tmp;
    // A temporary folder of the test's own: tests running beside it make folders of these names too.
    casebind::test::PrivateTempFolder private_temp;
    auto before = casebind_temp_folders();

    // Without "Manifest.plist" the file is not taken for a package, which gives InvalidValueError
    // and not the InputOutputError of a damaged one.
    write_raw_zip(tmp / "half.casebind", {{"manifest.json", "{}"}});
    try {
        lexora::open_casebind_package(tmp / "half.casebind");
        // Reached when the call returns normally. FAIL also leaves the test function at once.
        FAIL() << "no failure";
    } catch (const lexora::InvalidValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Not a valid .casebind package: " + (tmp / "half.casebind").string());
    }

    // Both names are present, so the file passes as a package, and the failure comes from the JSON
    // that breaks off after the colon.
    write_raw_zip(tmp / "damaged.casebind", {{"Manifest.plist", ""}, {"manifest.json", "{\"version\": "}});
    try {
        lexora::open_casebind_package(tmp / "damaged.casebind");
        FAIL() << "no failure";
    } catch (const lexora::InputOutputError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to extract package: ", 0), 0u) << e.what();
        // rethrow_if_nested throws the stored cause and does nothing if there is none, so this
        // fails when the parser's error is not kept inside the outer one.
        EXPECT_THROW(std::rethrow_if_nested(e), lexora::InvalidValueError);
    }
    EXPECT_EQ(casebind_temp_folders(), before);
}

TEST(OpenCasebindPackage, HostileMemberNamesStayInsideTheFolderOnEveryPlatform) {
    TempDir tmp;
    write_raw_zip(tmp / "evil.casebind", {{"Manifest.plist", ""},
                                          {"manifest.json", kMinimalManifest},
                                          {"../x", "1"},
                                          {"/abs", "2"},
                                          {"a/../../b", "3"},
                                          {"C:\\x", "4"},
                                          {"a\\..\\b", "5"}});
    for (const auto& platform : {kLinux, kWindows}) {
        // A system's rules are only ever asked for on that system (see SafeMemberPath).
        if (!platform.is_windows() && casebind::test::on_windows) continue;
        // The scan starts one level above the target, so a member that climbed out would be seen:
        // "../x" would show up as "x" instead of "target/x".
        fs::path outer = tmp / platform.name;
        fs::path target = outer / "target";
        lexora::open_casebind_package(tmp / "evil.casebind", target, platform);
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(outer)) {
            if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(outer).generic_string());
        }
        std::sort(found.begin(), found.end());
        // Climbing parts and leading slashes are dropped: "a/../../b" becomes "a/b". Under Windows
        // rules "C:\x" and "a\..\b" also end up as "x" and "a/b", so seven members leave five
        // files. Elsewhere a backslash is an ordinary character and seven files remain.
        std::vector<std::string> expected =
            platform.is_windows()
                ? std::vector<std::string>{"target/Manifest.plist", "target/a/b", "target/abs", "target/manifest.json",
                                           "target/x"}
                : std::vector<std::string>{"target/C:\\x",  "target/Manifest.plist", "target/a/b",
                                           "target/a\\..\\b", "target/abs",           "target/manifest.json",
                                           "target/x"};
        EXPECT_EQ(found, expected) << platform.name;
    }
}

// created_field must bring its own leading comma, while source_field must not. With conversations
// = 2 the list becomes [{"chat_id": 0}, {"chat_id": 1}].
std::string manifest_json(const std::string& created_field, const std::string& source_field, int conversations,
                          int attachments) {
    std::string selected = "[";
    for (int i = 0; i < conversations; ++i) selected += (i ? ", " : "") + std::string("{\"chat_id\": ") + std::to_string(i) + "}";
    selected += "]";
    return "{\"version\": \"1.0\"" + created_field + ", \"source_backup\": {" + source_field +
           "}, \"selected_conversations\": " + selected + ", \"attachment_count\": " + std::to_string(attachments) + "}";
}

TEST(FindCasebindPackages, ListsNewestFirstWithDefaultsAndWarnings) {
    TempDir tmp;
    fs::path downloads = tmp / "Downloads";
    fs::path desktop = tmp / "Desktop";
    write_raw_zip(downloads / "older.casebind",
                  {{"manifest.json", manifest_json(", \"created\": \"2026-01-02T08:00:00\"",
                                                   "\"device_name\": \"Anna's iPhone\", \"ios_version\": \"17.5\"", 2, 3)},
                   {"Manifest.plist", ""}});
    // Listed although "Manifest.plist" is missing; a null device name stays absent.
    write_raw_zip(downloads / "newer.casebind",
                  {{"manifest.json", manifest_json(", \"created\": \"2026-03-01T09:00:00.500000\"",
                                                   "\"device_name\": null", 1, 0)}});
    // UTF-16 manifest without "created" or device name.
    std::string utf16 = "\xFF\xFE";
    // Little-endian UTF-16 for ASCII text: "{" becomes the bytes 7B 00. This works because the
    // manifest holds no other characters.
    for (char c : manifest_json("", "", 0, 0)) utf16 += std::string{c, '\0'};
    write_raw_zip(desktop / "undated.casebind", {{"manifest.json", utf16}});
    // Left out of the result without a warning, unlike the two unreadable files that follow.
    write_raw_zip(desktop / "no-manifest.casebind", {{"Manifest.plist", ""}});
    write_raw_zip(desktop / "bad-json.casebind", {{"manifest.json", "{oops"}});
    write_file(desktop / "junk.casebind", "not a zip");
    // Missing from the first search, since the Linux rules compare the extension exactly. The
    // Windows search at the end finds it.
    write_raw_zip(desktop / "CAPS.CASEBIND", {{"manifest.json", manifest_json(", \"created\": \"2026-02-01T00:00:00\"", "", 0, 0)}});
    // A folder with the extension is no package, and the search does not go down into this folder
    // or the next one.
    write_raw_zip(desktop / "sub.casebind" / "inner.casebind", {{"manifest.json", "{}"}});
    write_raw_zip(desktop / "deeper" / "inner.casebind", {{"manifest.json", "{}"}});

    LogWatch warnings(lexora::LogLevel::Warning);
    auto packages = lexora::find_casebind_packages({downloads, tmp / "missing", desktop}, kLinux);

    std::vector<std::string> names;
    for (const auto& p : packages) names.push_back(p.name);
    // March comes before January, and a package without a date goes last.
    EXPECT_EQ(names, (std::vector<std::string>{"newer", "older", "undated"}));
    ASSERT_EQ(packages.size(), 3u);
    // A null name and a missing name differ: null stays absent, while a missing one becomes
    // "Unknown Device" below.
    EXPECT_EQ(packages[0].device_name, std::nullopt);
    EXPECT_EQ(packages[0].ios_version, "");
    EXPECT_EQ(packages[0].created, "2026-03-01T09:00:00.500000");
    EXPECT_EQ(packages[1], (lexora::PackageInfo{downloads / "older.casebind", "older", "Anna's iPhone", "17.5",
                                                "2026-01-02T08:00:00", 2, 3, true}));
    EXPECT_EQ(packages[2].device_name, "Unknown Device");
    EXPECT_EQ(packages[2].created, std::nullopt);

    auto lines = warnings.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The reason after the colon is left open. The order of the two lines follows the file names.
    EXPECT_EQ(lines[0].rfind("Could not read package " + (desktop / "bad-json.casebind").string() + ": ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Could not read package " + (desktop / "junk.casebind").string() + ": ", 0), 0u);

    // Windows matches the extension in any case.
    auto on_windows = lexora::find_casebind_packages({desktop}, kWindows);
    ASSERT_EQ(on_windows.size(), 2u);
    EXPECT_EQ(on_windows[0].name, "CAPS");

    EXPECT_TRUE(lexora::find_casebind_packages({}, kLinux).empty());
}

// Valid JSON of the wrong shape is thrown out of the search, whereas text that cannot be parsed
// costs one warning and the search goes on.
TEST(FindCasebindPackages, ManifestThatIsNoObjectEndsTheSearch) {
    TempDir tmp;
    write_raw_zip(tmp / "list.casebind", {{"manifest.json", "[1, 2]"}});
    EXPECT_THROW(lexora::find_casebind_packages({tmp.path()}, kLinux), lexora::InvalidValueError);
    write_raw_zip(tmp / "list.casebind", {{"manifest.json", "{\"source_backup\": \"phone\"}"}});
    EXPECT_THROW(lexora::find_casebind_packages({tmp.path()}, kLinux), lexora::InvalidValueError);
}

// A manifest.json one byte over the limit, valid JSON throughout.
std::string oversized_manifest() {
    const std::string head = "{\"created\": \"2026-01-01T00:00:00\", \"pad\": \"";
    const std::string tail = "\"}";
    const auto limit = static_cast<std::size_t>(lexora::MAX_PACKAGE_MANIFEST_SIZE);
    // The padding makes the total exactly limit + 1: with a limit of 16777216 the text has
    // 16777217 bytes. As the JSON is valid, size alone can be the reason for a refusal.
    return head + std::string(limit + 1 - head.size() - tail.size(), 'x') + tail;
}

TEST(FindCasebindPackages, AHugeClaimedOrRealManifestIsOneWarningAndTheSearchGoesOn) {
    TempDir tmp;
    // The readable packages "a" and "d" stand on either side of the two bad ones by name, so
    // finding both shows that the search went on.
    write_raw_zip(tmp / "a.casebind", {{"manifest.json", R"({"created": "2026-01-02"})"}});
    // A few hundred bytes whose directory claims a manifest of 2^62 bytes.
    casebind::test::write_zip_with_claimed_sizes(
        tmp / "b.casebind", {{"manifest.json", "{}", std::uint64_t{1} << 62}, {"Manifest.plist", "<plist/>"}});
    write_raw_zip(tmp / "c.casebind", {{"manifest.json", oversized_manifest()}});
    write_raw_zip(tmp / "d.casebind", {{"manifest.json", R"({"created": "2026-01-01"})"}});

    LogWatch warnings(lexora::LogLevel::Warning);
    const auto packages = lexora::find_casebind_packages({tmp.path()}, kLinux);
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0].name, "a");
    EXPECT_EQ(packages[1].name, "d");
    const auto lines = warnings.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Could not read package " + (tmp / "b.casebind").string() + ": ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Could not read package " + (tmp / "c.casebind").string() + ": ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("larger than 16777216 bytes"), std::string::npos) << lines[1];
}

TEST(OpenCasebindPackage, AManifestOverTheLimitIsRefusedAsDamaged) {
    TempDir tmp;
    // A temporary folder of the test's own: tests running beside it make folders of these names too.
    casebind::test::PrivateTempFolder private_temp;
    auto before = casebind_temp_folders();
    // "Manifest.plist" is included so that the file passes as a package and the size limit is what
    // stops it.
    write_raw_zip(tmp / "big.casebind", {{"Manifest.plist", ""}, {"manifest.json", oversized_manifest()}});
    try {
        lexora::open_casebind_package(tmp / "big.casebind");
        FAIL() << "no failure";
    } catch (const lexora::InputOutputError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to extract package: manifest.json is larger than 16777216 bytes");
    }
    EXPECT_EQ(casebind_temp_folders(), before);
}

TEST(ParseJsonBytes, TellsUtfEncodingsApart) {
    const std::string json = "{\"a\": \"\xC3\xA9\"}";
    // Writes each character as one unit of the given width: "{" with width 2 gives 7B 00, or 00 7B
    // when big-endian. The pair C3 A9 is first joined into the single unit E9.
    auto widen = [](const std::string& ascii_or_e, int width, bool big_endian) {
        // Only ASCII and U+00E9 occur: each is one code unit.
        std::string out;
        for (std::size_t i = 0; i < ascii_or_e.size(); ++i) {
            unsigned int unit = static_cast<unsigned char>(ascii_or_e[i]);
            if (unit == 0xC3) {
                unit = 0xE9;
                ++i;
            }
            std::string bytes(width, '\0');
            bytes[big_endian ? width - 1 : 0] = static_cast<char>(unit);
            out += bytes;
        }
        return out;
    };
    // Forms without a byte order mark can be told apart only by where their zero bytes fall. The
    // last mark is given a length of 4, because it begins with zero bytes and would otherwise be
    // read as an empty string.
    const std::vector<std::string> forms = {
        json,
        "\xEF\xBB\xBF" + json,
        widen(json, 2, false),
        widen(json, 2, true),
        "\xFF\xFE" + widen(json, 2, false),
        widen(json, 4, false),
        std::string("\x00\x00\xFE\xFF", 4) + widen(json, 4, true),
    };
    for (const auto& bytes : forms) {
        // The value comes back as UTF-8 whatever the encoding of the input.
        EXPECT_EQ(lexora::parse_json_bytes(bytes)["a"], "\xC3\xA9");
    }
    EXPECT_THROW(lexora::parse_json_bytes("{\"a\": "), lexora::InvalidValueError);
}

}  // namespace
