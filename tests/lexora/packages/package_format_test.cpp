/*
 * Checks the pieces of a package: its file name, the property list and JSON manifests, the
 * checksum of the messages database and the Manifest.db rows. Nearly every test builds a small
 * folder tree in a TempDir, runs the library on it and compares whole texts or whole row lists, so
 * an extra key, row or line end fails too. Dates are passed in as fixed LocalDateTime values,
 * apart from one file name check that reads the clock. Python's plistlib and the sha256sum tool
 * act as second readers, so the library is not judged by its own parser and hash alone.
 */
#include "lexora/packages/package_format.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/sqlite.h"
#include "lexora/system/os.h"
#include "support/fixtures.h"
#include "support/log_records.h"
#include "support/package_builder.h"
#include "support/reader_fixtures.h"
#include "support/platform.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::TempDir;
using casebind::test::write_file;
using lexora::LocalDateTime;

// Uses local time, not UTC, to match LocalDateTime::now(). The eight digits and the terminator fit
// well within the 16 bytes.
std::string today_yyyymmdd() {
    std::tm tm{};
    lexora::os::local_time(std::time(nullptr), tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

TEST(PackageFileName, KeepsUnicodeLettersAndDigitsAndUsesTheDate) {
    struct Case {
        const char* client;
        const char* safe;
    };
    // Spaces become underscores and other disallowed characters vanish: "Acme Corp. #2" loses "."
    // and "#" and becomes "Acme_Corp_2". A tab is dropped, not turned into an underscore. The last
    // row shows that outer spaces go after the drop: "#!? ." shrinks to a lone space, which must
    // give "" and not "_".
    const Case cases[] = {
        {"Acme Corp. #2", "Acme_Corp_2"},
        {"  Zo\xC3\xAB M\xC3\xBCller-Smith  ", "Zo\xC3\xAB_M\xC3\xBCller-Smith"},        // Zoë Müller-Smith
        {"\xE6\x97\xA5\xE6\x9C\xAC \xE5\x95\x86\xE4\xBA\x8B", "\xE6\x97\xA5\xE6\x9C\xAC_\xE5\x95\x86\xE4\xBA\x8B"},  // 日本 商事
        {"\xD9\xA1\xD9\xA2\xD9\xA3 a_b", "\xD9\xA1\xD9\xA2\xD9\xA3_a_b"},                  // Arabic-Indic digits
        {"tab\there\xF0\x9F\x8E\x89", "tabhere"},                                           // tab and emoji dropped
        {"#!? .", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(lexora::safe_client_name(c.client), c.safe) << c.client;

    // The last microsecond of the day: any rounding up or shift of time zone would show as
    // 20260124.
    LocalDateTime day{2026, 1, 23, 23, 59, 59, 999999};
    EXPECT_EQ(lexora::package_file_name("Acme Corp. #2", day), "Acme_Corp_2_20260123.casebind");
    // With nothing left of the client name, the underscore before the date still stays.
    EXPECT_EQ(lexora::package_file_name("#!?", day), "_20260123.casebind");
    EXPECT_EQ(lexora::package_file_name("Client", LocalDateTime::now()), "Client_" + today_yyyymmdd() + ".casebind");
}

// What Python's plistlib reads from a property list file: the two copied keys as JSON, data and
// dates tagged; empty when Python cannot be run.
std::string plistlib_reading(const fs::path& file) {
    if (casebind::test::on_windows) return "";  // Python is the build machine's, out of reach
    // The script uses single quotes inside because the shell's double quotes enclose it.
    // json.dumps calls tag() only for types JSON has no form for, here bytes and datetimes.
    // Standard error is merged into the output, so a Python traceback ends up in the returned
    // text.
    const std::string command =
        "python3 -c \"import plistlib, sys, json, datetime\n"
        "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "def tag(v):\n"
        "    if isinstance(v, bytes): return 'data:' + v.hex()\n"
        "    if isinstance(v, datetime.datetime): return 'date:' + v.isoformat()\n"
        "    raise TypeError(v)\n"
        "print(json.dumps([d['SystemDomainsVersion'], d['Version']], default=tag))\" '" +
        file.string() + "' 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        // A non-zero exit gives text that matches no expected JSON, so a file plistlib rejects
        // fails the test and shows the reason.
        if (pclose(pipe) != 0) return "failed: " + output;
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

TEST(ManifestPlist, WrittenFileReadsBackThroughLibplistAndPlistlibWithEveryValue) {
    using lexora::plist::Value;
    // source and read_back differ only in the first case, where characters have to be replaced;
    // all other values must survive unchanged, type included.
    struct Case {
        Value source;           // the source's "Version"
        Value read_back;        // what any reader must find
        std::string plistlib;   // its JSON form as plistlib reads it
        bool warns;
    };
    // U+FFFD in UTF-8. The first case needs eight of them: six control characters, then U+FFFE and
    // U+FFFF. Tab and newline are legal in XML and stay, as the second case shows.
    const std::string replacement = "\xEF\xBF\xBD";
    // Each expected JSON starts with "20.0", the default, because the sources hold no
    // SystemDomainsVersion. 10.0 must stay a real and not turn into 10. 9007199254740993 is 2^53 +
    // 1, which a detour through double would change to ...992. The smallest 64-bit integer is
    // spelled as a subtraction because its positive part does not fit the type. 1700000000 seconds
    // after the Unix epoch is 2023-11-14T22:13:20 UTC.
    const Case cases[] = {
        // Copied from a source that holds characters XML cannot carry.
        {Value("10.0\x01\x08\x0B\x0C\x0E\x1F\xEF\xBF\xBE\xEF\xBF\xBF<&>"),
         Value("10.0" + replacement + replacement + replacement + replacement + replacement + replacement +
               replacement + replacement + "<&>"),
         R"(["20.0", "10.0\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd<&>"])", true},
        {Value("tab\tline\nok \xE2\x80\x94 \xF0\x9F\x98\x80"), Value("tab\tline\nok \xE2\x80\x94 \xF0\x9F\x98\x80"),
         R"(["20.0", "tab\tline\nok \u2014 \ud83d\ude00"])", false},
        {Value(10.0), Value(10.0), R"(["20.0", 10.0])", false},
        {Value(0.1), Value(0.1), R"(["20.0", 0.1])", false},
        {Value(-2.5e-7), Value(-2.5e-7), R"(["20.0", -2.5e-07])", false},
        {Value(1e300), Value(1e300), R"(["20.0", 1e+300])", false},
        {Value(std::int64_t{9007199254740993}), Value(std::int64_t{9007199254740993}), R"(["20.0", 9007199254740993])",
         false},
        {Value(std::int64_t{-9223372036854775807 - 1}), Value(std::int64_t{-9223372036854775807 - 1}),
         R"(["20.0", -9223372036854775808])", false},
        {Value(lexora::plist::Date{1700000000}), Value(lexora::plist::Date{1700000000}),
         R"(["20.0", "date:2023-11-14T22:13:20"])", false},
        {Value(lexora::Bytes{0, 1, 0xFE, 0xFF}), Value(lexora::Bytes{0, 1, 0xFE, 0xFF}), R"(["20.0", "data:0001feff"])",
         false},
    };
    TempDir tmp;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plistlib);
        // A new number for each case keeps its source and output folders apart from those of the
        // others.
        const fs::path source = tmp / ("source" + std::to_string(++n));
        Value manifest{lexora::plist::Dict{}};
        manifest.set("Version", c.source);
        write_file(source / "Manifest.plist", lexora::plist::to_binary(manifest));
        const fs::path out = tmp / ("out" + std::to_string(n));
        fs::create_directories(out);

        // Set up before the manifest is created and written, so that warnings from either step are
        // caught.
        casebind::test::LogRecords log;
        lexora::write_manifest_plist(out, lexora::create_manifest_plist(source, LocalDateTime{2026, 1, 23, 14, 5, 9, 0}));
        std::vector<std::string> warnings;
        for (const auto& [level, message] : log.records())
            if (level == lexora::LogLevel::Warning) warnings.push_back(message);
        // Comparing the whole list asks for exactly one warning per value, even though eight
        // characters were replaced, and for none in the other cases.
        EXPECT_EQ(warnings, c.warns ? std::vector<std::string>{"Characters that XML cannot hold were written as U+FFFD "
                                                               "in the value of key \"Version\""}
                                    : std::vector<std::string>{});

        const Value read = lexora::plist::parse(casebind::test::read_file(out / "Manifest.plist"));
        // Has to be an ASSERT, since the next line dereferences the pointer.
        ASSERT_NE(read.find("Version"), nullptr);
        EXPECT_EQ(*read.find("Version"), c.read_back);
        const std::string python = plistlib_reading(out / "Manifest.plist");
        if (python.empty()) continue;  // no Python on this machine
        EXPECT_EQ(python, c.plistlib);
    }
}

TEST(ManifestPlist, ExactXmlWithSourceVersionsOrDefaults) {
    // Away from UTC, so a date converted to UTC would show.
    const casebind::test::ScopedTimeZone zone("America/New_York");
    TempDir tmp;
    // The expected date ends at 14:05:09, so the microseconds must be cut off. Converted to UTC it
    // would read 19:05:09, as New York is five hours behind in January.
    LocalDateTime now{2026, 1, 23, 14, 5, 9, 654321};
    // Takes complete XML elements, not bare values, so each check also fixes whether a version is
    // written as a string or as a real.
    auto expected = [](const std::string& system_domains, const std::string& version) {
        return casebind::test::expected_manifest_plist("2026-01-23T14:05:09", system_domains, version);
    };

    // A source with "Version" 9.1 (a real number) and no "SystemDomainsVersion", in binary form.
    fs::path source = tmp / "source";
    lexora::plist::Value manifest{lexora::plist::Dict{}};
    manifest.set("Version", 9.1);
    // Must leave no trace: the same template, given only other version elements, also has to match
    // the output for sources that cannot be read.
    manifest.set("IsEncrypted", true);
    write_file(source / "Manifest.plist", lexora::plist::to_binary(manifest));

    fs::path out = tmp / "out";
    fs::create_directories(out);
    lexora::write_manifest_plist(out, lexora::create_manifest_plist(source, now));
    // The real number keeps its type, while the missing key falls back to the string default. Each
    // of the two keys is thus defaulted on its own.
    EXPECT_EQ(casebind::test::read_file(out / "Manifest.plist"),
              expected("<string>20.0</string>", "<real>9.1</real>"));

    // Missing and unreadable sources give the defaults.
    write_file(tmp / "broken" / "Manifest.plist", "<plist><dict><key>");
    // "nowhere" is never created, and the XML in "broken" stops in the middle of a key. Neither
    // may throw or carry anything over.
    for (const fs::path& folder : {tmp / "nowhere", tmp / "broken"}) {
        EXPECT_EQ(lexora::plist::to_xml(lexora::create_manifest_plist(folder, now)),
                  expected("<string>20.0</string>", "<string>10.0</string>"));
    }
}

TEST(PackageManifestJson, ExactAsciiTextWithPlatformLineEnds) {
    lexora::PackageManifest m;
    // Zero microseconds print no fraction at all, while the backup date's 250000 prints as
    // ".250000". No serial number or phone number is set here; the expected text has null for the
    // first and "" for the second.
    m.created = LocalDateTime{2026, 1, 23, 9, 30, 0, 0};
    m.source_backup.device_name = "Zo\xC3\xAB's iPhone \xF0\x9F\x93\xB1";  // Zoë's iPhone 📱
    m.source_backup.udid = "00008110-000A1B2C3D4E5F60";
    m.source_backup.product_type = "iPhone14,2";
    m.source_backup.ios_version = "17.5";
    m.source_backup.backup_date = LocalDateTime{2026, 1, 20, 18, 2, 3, 250000};
    m.source_backup.was_encrypted = true;
    m.selected_conversations = {{7, "chat123456", "Family \"Crew\"\x7f\x01", 42, 3}, {3, "+15551234567", "", 5, 0}};
    // Written as given and not summed up: the conversations above say 3 and 0, yet the total stays
    // 2.
    m.attachment_count = 2;
    m.sms_db_sha256 = std::string(64, 'a');

    const std::string expected =
        "{\n"
        "  \"version\": \"1.0\",\n"
        "  \"format\": \"casebind\",\n"
        "  \"created\": \"2026-01-23T09:30:00\",\n"
        "  \"source_backup\": {\n"
        "    \"device_name\": \"Zo\\u00eb's iPhone \\ud83d\\udcf1\",\n"
        "    \"serial_number\": null,\n"
        "    \"udid\": \"00008110-000A1B2C3D4E5F60\",\n"
        "    \"product_type\": \"iPhone14,2\",\n"
        "    \"ios_version\": \"17.5\",\n"
        "    \"backup_date\": \"2026-01-20T18:02:03.250000\",\n"
        "    \"was_encrypted\": true,\n"
        "    \"phone_number\": \"\"\n"
        "  },\n"
        "  \"selected_conversations\": [\n"
        "    {\n"
        "      \"chat_id\": 7,\n"
        "      \"chat_identifier\": \"chat123456\",\n"
        "      \"display_name\": \"Family \\\"Crew\\\"\\u007f\\u0001\",\n"
        "      \"message_count\": 42,\n"
        "      \"attachment_count\": 3\n"
        "    },\n"
        "    {\n"
        "      \"chat_id\": 3,\n"
        "      \"chat_identifier\": \"+15551234567\",\n"
        "      \"display_name\": \"\",\n"
        "      \"message_count\": 5,\n"
        "      \"attachment_count\": 0\n"
        "    }\n"
        "  ],\n"
        "  \"attachment_count\": 2,\n"
        "  \"checksums\": {\n"
        "    \"sms_db_sha256\": \"" + std::string(64, 'a') + "\"\n"
        "  }\n"
        "}";
    EXPECT_EQ(lexora::package_manifest_text(m, "\n"), expected);

    std::string crlf;
    for (char c : expected) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Describing the platform as data lets the Windows line ends be checked on any machine; the
    // written file below uses those of the real one.
    lexora::PlatformFacts windows{"win32", {}, {}, {}};
    EXPECT_EQ(lexora::package_manifest_text(m, lexora::text_line_end(windows)), crlf);

    TempDir tmp;
    lexora::write_package_manifest(tmp.path(), m);
    std::string written = casebind::test::read_file(tmp / "manifest.json");
    EXPECT_EQ(written, casebind::test::on_windows ? crlf : expected);
    // Without the cast, a byte of 0x80 or more would be negative where char is signed, and would
    // pass the check.
    for (char c : written) EXPECT_LT(static_cast<unsigned char>(c), 0x80);

    // No selection: an empty array.
    m.selected_conversations.clear();
    EXPECT_NE(lexora::package_manifest_text(m, "\n").find("\"selected_conversations\": [],"), std::string::npos);
}

TEST(PackageChecksum, EqualsWhatSha256sumComputes) {
    TempDir tmp;
    // No database in the folder yet: the result is an empty string, not an exception.
    EXPECT_EQ(lexora::packaged_messages_db_sha256(tmp.path()), "");

    // More than one read chunk, with a tail.
    std::string bytes(3 * 1024 * 1024 + 777, '\0');
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (char& c : bytes) c = static_cast<char>(rng());
    fs::path db = tmp / "3d" / lexora::MESSAGES_DB_HASH;
    write_file(db, bytes);

    const std::string tool = casebind::test::sha256sum_of(db);
    // Stops here if the tool gave no 64-digit digest, so that a missing tool is not mistaken for a
    // wrong checksum.
    ASSERT_EQ(tool.size(), 64u) << "sha256sum (coreutils) gave no digest";
    EXPECT_EQ(lexora::packaged_messages_db_sha256(tmp.path()), tool);
    EXPECT_EQ(lexora::sha256_file_hex(db), tool);
}

// One row of the Files table. The optionals keep NULL apart from an empty text or a zero, and the
// file column is reduced to whether it is NULL. The defaulted comparison lets whole lists be
// checked at once.
struct FilesRow {
    std::string file_id;
    std::optional<std::string> domain;
    std::optional<std::string> relative_path;
    std::optional<std::int64_t> flags;
    bool file_is_null;
    bool operator==(const FilesRow&) const = default;
};

std::vector<FilesRow> files_rows(const fs::path& db_path) {
    auto db = lexora::sqlite::Database::open_read_only(db_path);
    // The fixed order makes the lists comparable, so expected rows have to be written in ascending
    // fileID order.
    auto st = db.prepare("SELECT fileID, domain, relativePath, flags, file IS NULL FROM Files ORDER BY fileID");
    std::vector<FilesRow> rows;
    while (st.step()) {
        // fileID is dereferenced unchecked, so it must not be NULL; the other columns may be.
        rows.push_back({*st.get_text(0), st.get_text(1), st.get_text(2), st.get_int(3), st.get_int(4) == 1});
    }
    return rows;
}

TEST(ManifestDb, RowsForTheDatabasesAndTheListedAttachmentsOnly) {
    TempDir tmp;
    fs::path work = tmp / "work";
    write_file(work / "3d" / lexora::MESSAGES_DB_HASH, "db");
    write_file(work / "31" / lexora::CONTACTS_DB_HASH, "contacts");  // no images database

    const std::string listed = "aa11111111111111111111111111111111111111";
    const std::string unlisted = "bb22222222222222222222222222222222222222";
    std::map<std::string, lexora::ManifestFileRow> source = {
        {listed, {listed, "MediaDomain", "Library/SMS/Attachments/aa/00/IMG_0001.HEIC", 4}},
        // A source row for an ID the package already lists is not taken over.
        {lexora::CONTACTS_DB_HASH, {lexora::CONTACTS_DB_HASH, "OtherDomain", "elsewhere", 9}},
    };
    // An empty optional means that the source manifest does not know the ID.
    auto lookup = [&](const std::string& id) -> std::optional<lexora::ManifestFileRow> {
        auto it = source.find(id);
        if (it == source.end()) return std::nullopt;
        return it->second;
    };
    // Of the three IDs, the first gets the source's row, the second gets none because the lookup
    // finds nothing, and the contacts ID keeps its built-in row, with HomeDomain and flags 1
    // instead of OtherDomain and 9.
    lexora::create_manifest_db(work, {listed, unlisted, lexora::CONTACTS_DB_HASH}, lookup);

    EXPECT_EQ(files_rows(work / "Manifest.db"),
              (std::vector<FilesRow>{
                  {lexora::CONTACTS_DB_HASH, "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", 1, true},
                  {lexora::MESSAGES_DB_HASH, "HomeDomain", "Library/SMS/sms.db", 1, true},
                  {listed, "MediaDomain", "Library/SMS/Attachments/aa/00/IMG_0001.HEIC", 4, true},
              }));
    auto db = lexora::sqlite::Database::open_read_only(work / "Manifest.db");
    // The table has to exist, or the query itself would fail, but it holds no rows.
    auto props = db.prepare("SELECT COUNT(*) FROM Properties");
    ASSERT_TRUE(props.step());
    EXPECT_EQ(props.get_int(0), 0);
    db.close();
    // Nothing but the database itself is left beside it (no journal to be zipped by mistake).
    EXPECT_FALSE(fs::exists(work / "Manifest.db-journal"));

    // Without a source manifest, no attachment rows.
    fs::path bare = tmp / "bare";
    write_file(bare / "3d" / lexora::MESSAGES_DB_HASH, "db");
    // The null lookup leaves only the messages row. There is no contacts row either, since this
    // folder has no such file: database rows depend on what is on disk.
    lexora::create_manifest_db(bare, {listed}, nullptr);
    EXPECT_EQ(files_rows(bare / "Manifest.db").size(), 1u);
}

TEST(ManifestDb, CopiesRowsFromARealBackupManifest) {
    SKIP_WITHOUT_SHARED_FIXTURE(backup, "ios/partial-backup/backup/Manifest.db");
    TempDir tmp;
    write_file(tmp / "3d" / lexora::MESSAGES_DB_HASH, "db");
    const lexora::ManifestDb source(lexora::sqlite::Database::open_read_only(backup), false);
    const std::string recordings = "1a300d26e5c2e033afdee82564c980fd161c17e8";
    // The ID made of forty f's must yield no row, while the recordings ID brings its domain, path
    // and flags from the source.
    lexora::create_manifest_db(tmp.path(), {recordings, std::string(40, 'f')}, lexora::manifest_lookup(source));
    EXPECT_EQ(files_rows(tmp / "Manifest.db"),
              (std::vector<FilesRow>{
                  {recordings, "MediaDomain", "Media/Recordings/AssetManifest.plist", 1, true},
                  {lexora::MESSAGES_DB_HASH, "HomeDomain", "Library/SMS/sms.db", 1, true},
              }));
}

}  // namespace
