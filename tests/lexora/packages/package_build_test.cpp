/*
 * Builds packages out of small made-up backups and reads the results back, comparing archive
 * members, manifests, progress reports and log lines with values worked out by hand. A test that
 * runs a build goes the same way: describe a backup, write it to a temporary folder, load it with
 * an extractor, choose conversations, run the build, then open the archive. The helpers at the top
 * supply the shared sample backup and record what a running build reports about itself. Other
 * tests break the process on purpose, by failing reads, cancelling, holding one build back or
 * changing a source file, and check what remains on disk. Comparisons with the extractor's own
 * files come before it is closed, while checks for leftover temporary files come after.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lexora/packages/backup_extractor.h"
#include "lexora/packages/package_build.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/core/errors.h"
#include "lexora/packages/package_format.h"
#include "lexora/packages/package_opening.h"
#include "lexora/packages/package_verify.h"
#include "lexora/system/os.h"
#include "lexora/formats/sqlite.h"
#include "lexora/formats/zip_archive.h"
#include "support/backup_builder.h"
#include "support/environment.h"
#include "support/fixtures.h"
#include "support/log_records.h"
#include "support/package_builder.h"
#include "support/platform.h"
#include "support/symbolic_links.h"
#include "support/tree_snapshot.h"
#include "support/warning_records.h"

namespace {

using namespace casebind::test;
using lexora::BackupExtractor;
using lexora::LocalDateTime;
using lexora::PackageBuild;
using lexora::PackageBuildOptions;
using lexora::stored_file_member;
namespace fs = std::filesystem;

constexpr const char* kPassPhrase = "fixture-pass";
const std::string kDeviceName = "Zo\xC3\xAB's iPhone \xF0\x9F\x93\xB1";  // Zoë's iPhone 📱
// The photo belongs to chat 1, the next two files to chat 2 and the last to chat 3, so a choice of
// chats 1 and 2 must bring in three of these four files.
const std::string kPhoto = "~/Library/SMS/Attachments/a1/01/P1/photo.jpg";
const std::string kHeic = "~/Library/SMS/Attachments/a2/02/P2/IMG_0002.HEIC";
const std::string kVoice = "~/Library/SMS/Attachments/a3/03/V3/voice.caf";
const std::string kNotChosen = "~/Library/SMS/Attachments/a5/05/N5/elsewhere.jpg";

std::string media_id(const std::string& filename) {
    // Just the relative path of the entry counts for the ID, so the file is described with empty
    // content.
    return file_id("MediaDomain", attachment_file(filename, "").relative_path);
}

// Chat 1 with Ann (one photo), the group chat 2 "Family" (two files and a row without a file),
// chat 3 that is not chosen, and chat 6 without messages.
BackupSpec typical_backup() {
    // The expected JSON and member sets below are written out by hand from these rows, so a
    // changed chat, message, date or attachment here has to be followed there.
    BackupSpec plan;
    plan.device_name = kDeviceName;
    plan.date = utc_date(2024, 3, 9, 14, 30, 5);
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551234567"}, {.rowid = 2, .id = "+15552222222"},
                  {.rowid = 3, .id = "+15553333333"}, {.rowid = 4, .id = "+15550006666"}};
    // Handle 3 belongs to both the chosen group and the chat that is not chosen. A selection that
    // went by person instead of by chat would therefore bring in chat 3's message and file and be
    // noticed.
    db.chats = {{.rowid = 1, .chat_identifier = "+15551234567", .handles = {1}},
                {.rowid = 2, .chat_identifier = "chat123456", .display_name = "Family", .handles = {2, 3}},
                {.rowid = 3, .chat_identifier = "+15553333333", .handles = {3}},
                {.rowid = 6, .chat_identifier = "+15550006666", .handles = {4}}};
    // The dates fix the order of the conversations: chat 2 ends on 3 June and chat 1 on 2 May, so
    // chat 2 is expected first wherever conversations are listed.
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "hello", .date = apple_ns(2023, 5, 1), .handle_id = 1},
        {.rowid = 2, .chats = {1}, .date = apple_ns(2023, 5, 2), .is_from_me = true},
        {.rowid = 3, .chats = {2}, .date = apple_ns(2023, 6, 1), .handle_id = 2},
        {.rowid = 4, .chats = {2}, .date = apple_ns(2023, 6, 2), .handle_id = 3},
        {.rowid = 5, .chats = {2}, .text = "see you", .date = apple_ns(2023, 6, 3), .is_from_me = true},
        {.rowid = 6, .chats = {3}, .text = "other", .date = apple_ns(2023, 7, 1), .handle_id = 3},
    };
    // Row 4 has no filename. It still counts among its chat's attachments, giving chat 2 a count
    // of 3, but there is no file to pack, so the package as a whole holds 3 files and not 4.
    db.attachments = {{.rowid = 1, .messages = {2}, .filename = kPhoto},
                      {.rowid = 2, .messages = {3}, .filename = kHeic},
                      {.rowid = 3, .messages = {4}, .filename = kVoice},
                      {.rowid = 4, .messages = {4}},
                      {.rowid = 5, .messages = {6}, .filename = kNotChosen}};
    plan.messages = db;
    // The phone number is written differently from the handle in chat 1. The manifest still
    // expects an empty display name for that chat, since Ann's name comes from the address book
    // and not from the chat's own row.
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .phones = {"+1 (555) 123-4567"}}},
                                        .thumbnails = {{.record_id = 1, .data = "JPEGDATA"}}};
    // The four contents differ, so a member filled with another attachment's bytes cannot pass for
    // the right one.
    plan.files = {attachment_file(kPhoto, "photo bytes"), attachment_file(kHeic, "heic bytes"),
                  attachment_file(kVoice, "voice bytes"), attachment_file(kNotChosen, "not chosen")};
    return plan;
}

std::string today(const char* pattern) { return LocalDateTime::now().format(pattern); }

// One progress call, kept as a value. The defaulted comparison lets whole sequences of reports be
// compared as vectors, and GoogleTest finds PrintTo below by argument-dependent lookup to show
// them when they differ.
struct Report {
    int current;
    int total;
    std::string message;
    bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) { *os << r.current << "/" << r.total << " " << r.message; }

// Temporary folders go to `dir` while alive.
class TemporaryFolderAt {
public:
    // The folder is created while the argument for pointed_ is being worked out, so it exists
    // before the environment names it. Declare this object after the TempDir that holds the
    // folder, so that it is destroyed first, and before the extractor or build whose temporary
    // files should land there.
    explicit TemporaryFolderAt(const fs::path& dir) : pointed_(casebind::test::temp_folder_variables(), made(dir)) {}

private:
    static std::string made(const fs::path& dir) {
        fs::create_directories(dir);
        return lexora::os::path_to_utf8(dir);
    }
    casebind::test::ScopedEnvironment pointed_;
};

// What a finished build leaves for checking. The working folder and its permissions are noted
// during the run, because the folder no longer exists when run() has returned.
struct Built {
    fs::path package;
    std::vector<Report> reports;
    fs::path working_folder;
    // Stays unknown if no report found a working folder, which cannot be mistaken for the
    // owner-only permissions that are expected.
    fs::perms working_folder_permissions = fs::perms::unknown;
    std::optional<fs::path> working_folder_after;  // what the build names once it is done
};

Built build(BackupExtractor& extractor, const fs::path& out, const std::string& client = "Client",
            PackageBuildOptions options = {}) {
    // Replaces a progress callback already set in the options but keeps the other settings. If
    // run() throws, the recorded reports are lost with the local result, so the tests that look
    // into a failed build set up their own callback.
    Built built;
    // The callback has to exist before the build it asks about, since it is passed in through the
    // constructor. This pointer closes the circle: it is set after construction and before run(),
    // where the reports come from.
    const PackageBuild* running = nullptr;  // the reports look at the build they come from
    options.progress = [&](int current, int total, const std::string& message) {
        built.reports.push_back({current, total, message});
        if (auto dir = running->working_folder()) {
            built.working_folder = *dir;
            // The mask keeps the nine read, write and execute bits and drops set-ID and sticky
            // bits, so the value can be compared with owner_all directly.
            built.working_folder_permissions = fs::status(*dir).permissions() & fs::perms::all;
        }
    };
    PackageBuild package_build(extractor, std::move(options));
    running = &package_build;
    built.package = package_build.run(out, client);
    built.working_folder_after = package_build.working_folder();
    return built;
}

std::set<std::string> member_names(const fs::path& package) {
    // A set forgets duplicates and archive order. The end-to-end test compares its size with the
    // reader's member count to show that no name occurs twice.
    std::set<std::string> names;
    lexora::zip::ZipReader reader(package);
    for (const auto& member : reader.members()) names.insert(member.name);
    return names;
}

std::vector<std::string> infos(LogRecords& log) {
    std::vector<std::string> texts;
    for (const auto& [level, message] : log.records())
        if (level == lexora::LogLevel::Info) texts.push_back(message);
    return texts;
}

std::string expected_manifest_json(const std::string& created, bool encrypted, const std::string& sha) {
    // The text is spelled out instead of being produced by a JSON library, so that key order,
    // indentation and escapes are tested too. The parameters are the parts that differ between
    // runs. Chat 6 is chosen in the test but has no messages, and so has no entry here.
    return std::string("{\n") +
           "  \"version\": \"1.0\",\n"
           "  \"format\": \"casebind\",\n"
           "  \"created\": \"" + created + "\",\n"
           "  \"source_backup\": {\n"
           "    \"device_name\": \"Zo\\u00eb's iPhone \\ud83d\\udcf1\",\n"
           "    \"serial_number\": \"F2LXK0AAAAAA\",\n"
           "    \"udid\": \"00008030-001A\",\n"
           "    \"product_type\": \"iPhone12,1\",\n"
           "    \"ios_version\": \"14.3\",\n"
           "    \"backup_date\": \"2024-03-09T14:30:05\",\n"
           "    \"was_encrypted\": " + (encrypted ? "true" : "false") + ",\n"
           "    \"phone_number\": \"+1 (555) 010-0000\"\n"
           "  },\n"
           "  \"selected_conversations\": [\n"
           "    {\n"
           "      \"chat_id\": 2,\n"
           "      \"chat_identifier\": \"chat123456\",\n"
           "      \"display_name\": \"Family\",\n"
           "      \"message_count\": 3,\n"
           "      \"attachment_count\": 3\n"
           "    },\n"
           "    {\n"
           "      \"chat_id\": 1,\n"
           "      \"chat_identifier\": \"+15551234567\",\n"
           "      \"display_name\": \"\",\n"
           "      \"message_count\": 2,\n"
           "      \"attachment_count\": 1\n"
           "    }\n"
           "  ],\n"
           "  \"attachment_count\": 3,\n"
           "  \"checksums\": {\n"
           "    \"sms_db_sha256\": \"" + sha + "\"\n"
           "  }\n"
           "}";
}

using Row = std::tuple<std::string, std::string, std::string, std::int64_t, bool>;

std::vector<Row> files_rows(const fs::path& manifest_db) {
    auto db = lexora::sqlite::Database::open_read_only(manifest_db);
    // The query returns "file IS NULL" as 1 or 0, so a row shows whether its blob is absent
    // without the blob being read. Ordering by fileID matches std::sort on Row, whose first
    // element is that ID.
    auto stmt = db.prepare("SELECT fileID, domain, relativePath, flags, file IS NULL FROM Files ORDER BY fileID");
    std::vector<Row> rows;
    while (stmt.step()) {
        rows.emplace_back(*stmt.get_text(0), *stmt.get_text(1), *stmt.get_text(2), *stmt.get_int(3), *stmt.get_int(4) == 1);
    }
    // Checked on each call: the Properties table has to be there, or preparing the query fails,
    // and it has to be empty.
    auto properties = db.prepare("SELECT COUNT(*) FROM Properties");
    EXPECT_TRUE(properties.step());
    EXPECT_EQ(properties.get_int(0), 0);
    return rows;
}

Row media_row(const std::string& filename) {
    // The flags value 1 and the missing blob are what a package's manifest is expected to hold for
    // an attachment, with ID, domain and path the same as in the source.
    return {media_id(filename), "MediaDomain", attachment_file(filename, "").relative_path, 1, true};
}

// Hands out `good` bytes of a member, then fails as a disk would.
class FailingReader : public lexora::zip::ContentReader {
public:
    FailingReader(std::unique_ptr<lexora::zip::ContentReader> inner, std::size_t good)
        : inner_(std::move(inner)), left_(good) {}
    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        // Throws on the read after the allowance is used up. With 1000 bytes allowed and a buffer
        // of 600, the reads could give 600, then 400, then the failure. The member must hold at
        // least that many bytes, otherwise its normal end may come first and nothing fails.
        if (left_ == 0) throw lexora::InputOutputError("Simulated read failure");
        // The inner reader may return fewer bytes than asked for, so the allowance is reduced by
        // what was delivered and not by what was requested.
        std::size_t n = inner_->read(out, std::min(capacity, left_));
        left_ -= n;
        return n;
    }

private:
    std::unique_ptr<lexora::zip::ContentReader> inner_;
    std::size_t left_;
};

// The parameter says whether the source backup is encrypted. Both runs share one body and expect
// the same package, apart from the was_encrypted value in the manifest.
class EndToEnd : public ::testing::TestWithParam<bool> {};

// One long pass over a finished package, so that the parts are checked against each other: the
// members against the rows of Manifest.db, the checksum against the packed database, and the
// source folder against its state before the build.
TEST_P(EndToEnd, PackageHoldsTheChosenChatsAndLeavesTheSourceUntouched) {
    const bool encrypted = GetParam();
    TempDir tmp;
    const TemporaryFolderAt temp(tmp / "temp");
    BackupSpec plan = typical_backup();
    if (encrypted) plan.encryption = EncryptionSpec{.pass_phrase = kPassPhrase};
    fs::path source = build_backup(plan, tmp / "00008030-001A");
    // Copied files keep their times in the archive.
    const std::chrono::sys_seconds info_sys = std::chrono::sys_days{std::chrono::year{2020} / 2 / 2} + std::chrono::hours{10};
    // The file clock's epoch is left to the implementation, so the time is converted from system
    // time instead of being counted out by hand.
    const auto info_time = std::chrono::file_clock::from_sys(info_sys);
    fs::last_write_time(source / "Info.plist", info_time);
    // Taken after Info.plist got its new time, so the comparison at the end sees just what
    // loading, building and closing did to the source.
    const TreeSnapshot before = snapshot_tree(source);

    LogRecords log;
    // The log recorder is created before the extractor, so warnings from opening and loading the
    // backup also count in the check that there were none.
    BackupExtractor extractor(source, lexora::Passphrase(encrypted ? kPassPhrase : ""));
    extractor.load();
    // Chat 6 is chosen although it has no messages. It must neither break the build nor show up in
    // the manifest.
    extractor.set_selected_conversations({1, 2, 6});
    // The date is read before and after the build, and either one is accepted below, because
    // midnight may pass in between.
    const std::string day_before = today("%Y%m%d");
    const std::string iso_day_before = today("%Y-%m-%d");
    // The client name has spaces, a dot and a hash sign. The file name is expected to join the
    // remaining pieces with single underscores: "Acme Corp. #2" becomes "Acme_Corp_2".
    Built built = build(extractor, tmp / "out" / "new", "Acme Corp. #2");
    const std::string day_after = today("%Y%m%d");
    const std::string iso_day_after = today("%Y-%m-%d");

    // The file name carries today's date; the output folder was created.
    const std::string name = built.package.filename().string();
    EXPECT_TRUE(name == "Acme_Corp_2_" + day_before + ".casebind" || name == "Acme_Corp_2_" + day_after + ".casebind")
        << name;
    EXPECT_EQ(built.package.parent_path(), tmp / "out" / "new");
    EXPECT_EQ(lexora::zip::ZipReader(built.package).members().size(), member_names(built.package).size());

    // Members: metadata, the three databases and the chosen chats' attachment files, all deflated.
    const std::set<std::string> expected_members = {
        "Manifest.plist", "Info.plist", "manifest.json", "Manifest.db",
        stored_file_member(lexora::MESSAGES_DB_HASH), stored_file_member(lexora::CONTACTS_DB_HASH),
        stored_file_member(lexora::CONTACTS_IMAGES_DB_HASH), stored_file_member(media_id(kPhoto)),
        stored_file_member(media_id(kHeic)), stored_file_member(media_id(kVoice))};
    EXPECT_EQ(member_names(built.package), expected_members);
    lexora::zip::ZipReader zip(built.package);
    for (const auto& member : zip.members()) {
        EXPECT_EQ(member.compression_method, 8) << member.name;  // Deflate
        EXPECT_FALSE(member.is_directory()) << member.name;
    }
    EXPECT_EQ(zip.find("Info.plist")->mtime, std::chrono::system_clock::to_time_t(info_sys));
    EXPECT_EQ(zip.read_all("Info.plist"), read_file(source / "Info.plist"));
    EXPECT_EQ(zip.read_all(stored_file_member(media_id(kHeic))), "heic bytes");
    // The member must equal the whole messages database, so the rows of chats that were not chosen
    // travel along. The extractor has to be open here, since after close() the temporary folder
    // must be empty, decrypted copies included.
    EXPECT_EQ(zip.read_all(stored_file_member(lexora::MESSAGES_DB_HASH)),
              read_file(extractor.backup()->get_messages_db_path()));

    // Manifest.plist: the fixed XML form, dated now in local time, versions from the source.
    const std::string plist = zip.read_all("Manifest.plist");
    std::smatch date;
    // The time of the build cannot be known in advance, so it is taken out of the text and put
    // into the expected form. That leaves the rest to be compared exactly and the day to be
    // checked on its own.
    ASSERT_TRUE(std::regex_search(plist, date, std::regex("<date>(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)Z</date>")));
    EXPECT_EQ(plist, expected_manifest_plist(date[1].str(), "<string>24.0</string>", "<string>10.0</string>"));
    EXPECT_TRUE(date[1].str().starts_with(iso_day_before) || date[1].str().starts_with(iso_day_after)) << date[1];

    // Manifest.db: the databases and the source's rows of the copied attachments.
    zip.extract_file(*zip.find("Manifest.db"), tmp / "Manifest.db");
    std::vector<Row> expected_rows = {
        {lexora::MESSAGES_DB_HASH, "HomeDomain", "Library/SMS/sms.db", 1, true},
        {lexora::CONTACTS_DB_HASH, "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", 1, true},
        {lexora::CONTACTS_IMAGES_DB_HASH, "HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb", 1, true},
        media_row(kPhoto), media_row(kHeic), media_row(kVoice)};
    // The IDs are hashes, so the order in which the rows are written down here says nothing about
    // their order by ID.
    std::sort(expected_rows.begin(), expected_rows.end());
    EXPECT_EQ(files_rows(tmp / "Manifest.db"), expected_rows);

    // manifest.json: exact ASCII text; its checksum is what sha256sum computes over the member.
    const std::string json = zip.read_all("manifest.json");
    // Read as unsigned char, because where char is signed a byte such as 0xC3 would be negative
    // and would pass the comparison with 0x80.
    for (unsigned char c : json) ASSERT_LT(c, 0x80) << "not ASCII";
    zip.extract_file(*zip.find(stored_file_member(lexora::MESSAGES_DB_HASH)), tmp / "sms.db");
    // The checksum is computed over the extracted member and not over the source database, so it
    // ties the manifest to what the archive really holds.
    const std::string sha256sum = sha256sum_of(tmp / "sms.db");
    // A SHA-256 is 32 bytes, or 64 hex digits. Stopping here keeps a failed checksum helper from
    // looking like a wrong manifest.
    ASSERT_EQ(sha256sum.size(), 64u);
    // The creation time is taken from the manifest and put back into the expected text, so its own
    // form is checked by the pattern below, where six digits of a second's fraction may be present
    // or not.
    const std::string created = nlohmann::json::parse(json).at("created").get<std::string>();
    EXPECT_TRUE(std::regex_match(created, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?")))
        << created;
    std::string expected = expected_manifest_json(created, encrypted, sha256sum);
    if (casebind::test::on_windows) expected = std::regex_replace(expected, std::regex("\n"), "\r\n");  // Windows' line ends
    EXPECT_EQ(json, expected);
    // The escaped text must also parse back to the original UTF-8 name, surrogate pair included.
    EXPECT_EQ(nlohmann::json::parse(json)["source_backup"]["device_name"], kDeviceName);

    // Progress ends at 100; the working folder was private and is gone; the log tells the counts.
    ASSERT_FALSE(built.reports.empty());
    EXPECT_EQ(built.reports.back(), (Report{100, 100, "Package created successfully!"}));
    EXPECT_TRUE(built.working_folder.filename().string().starts_with("casebind_"));
    if (!casebind::test::on_windows) {  // on Windows, privacy is the access list's
        EXPECT_EQ(built.working_folder_permissions, fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(built.working_folder));
    EXPECT_FALSE(built.working_folder_after);
    auto info_lines = infos(log);
    EXPECT_NE(std::find(info_lines.begin(), info_lines.end(), "Copied 3/3 attachments"), info_lines.end());
    const auto created_line = std::find_if(info_lines.begin(), info_lines.end(),
                                           [](const std::string& s) { return s.starts_with("Created package: "); });
    ASSERT_NE(created_line, info_lines.end());
    EXPECT_TRUE(std::regex_match(*created_line, std::regex("Created package: .*\\.casebind \\(0\\.0 MB\\)"))) << *created_line;
    EXPECT_TRUE(warnings(log).empty());

    // Closing comes before both last checks: the source is compared after the extractor has
    // finished with it, and its temporary copies may exist until this call.
    extractor.close();
    EXPECT_EQ(snapshot_tree(source), before);
    // No working folder and no decrypted copy (messages, address book) is left behind.
    EXPECT_TRUE(fs::is_empty(tmp / "temp"));
}

// Gives the two runs the name endings "plain" and "encrypted" in place of the indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Sources, EndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "encrypted" : "plain"); });

// Takes a package round the full circle: built from an encrypted source, unpacked, and loaded by
// the same extractor class that reads ordinary backups, this time without a passphrase.
TEST(PackageAssembly, UnpackedPackageOpensAsAPlainBackupOfTheChosenChats) {
    TempDir tmp;
    BackupSpec plan = typical_backup();
    plan.encryption = EncryptionSpec{.pass_phrase = kPassPhrase};
    BackupExtractor source(build_backup(plan, tmp / "source"), lexora::Passphrase(kPassPhrase));
    source.load();
    source.set_selected_conversations({1, 2});
    const fs::path package = build(source, tmp / "out").package;
    source.close();

    lexora::OpenedPackage opened = lexora::open_casebind_package(package);
    BackupExtractor unpacked(opened.path);
    unpacked.load();
    EXPECT_TRUE(unpacked.is_casebind_package());
    EXPECT_FALSE(unpacked.backup()->is_encrypted());
    std::vector<std::int64_t> listed;
    for (const auto& c : unpacked.get_conversations()) listed.push_back(c.chat_id);
    // Newest conversation first, without chat 3. The packed messages database still holds chat 3's
    // rows, so the narrowing has to happen when the package is read.
    EXPECT_EQ(listed, (std::vector<std::int64_t>{2, 1}));
    unpacked.set_selected_conversations({1, 2});
    EXPECT_EQ(unpacked.collect_attachment_hashes(),
              (std::set<std::string>{media_id(kPhoto), media_id(kHeic), media_id(kVoice)}));
    EXPECT_EQ(unpacked.backup()->get_attachment_data(kVoice), to_bytes("voice bytes"));
    // The extractor reads from the unpacked folder, so it is closed before cleanup() removes that
    // folder.
    unpacked.close();
    opened.cleanup();
    EXPECT_FALSE(fs::exists(opened.path));
}

// One chat, one message carrying the attachments (their `filename` column and bytes).
BackupSpec one_chat_with_attachments(const std::vector<std::pair<std::string, std::string>>& files) {
    BackupSpec plan;
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551234567"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551234567", .handles = {1}}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "files", .date = apple_ns(2023, 5, 1), .handle_id = 1}};
    for (const auto& [filename, bytes] : files) {
        // The row ID comes from the size before the new element goes in, so the rows are numbered
        // 1, 2, 3 and so on.
        db.attachments.push_back({.rowid = static_cast<std::int64_t>(db.attachments.size()) + 1, .messages = {1}, .filename = filename});
        plan.files.push_back(attachment_file(filename, bytes));
    }
    plan.messages = db;
    return plan;
}

// The steps around the members are fixed; while the members are written, the reports stay in the
// band from 20 up to (never reaching) 80, never go back, name the member being written, and
// announce the first attachment of every ten.
TEST(PackageAssembly, ProgressSequenceForAnyNumberOfAttachments) {
    // The counts cover no attachment, one just past a group of ten, one ending inside a group, and
    // one ending on a full group. For 25 the announced attachments are 1, 11 and 21; for 100 the
    // last announced one is 91.
    for (const int attachments : {0, 11, 25, 100}) {
        SCOPED_TRACE(attachments);
        TempDir tmp;
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < attachments; ++i) {
            // Ten folders are reused, but the number in the file name keeps the paths, and with
            // them the file IDs, apart. Equal IDs would collapse into one member and upset the
            // counts.
            files.emplace_back("~/Library/SMS/Attachments/0" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin",
                               "content " + std::to_string(i));
        }
        BackupExtractor extractor(build_backup(one_chat_with_attachments(files), tmp / "backup"));
        extractor.load();
        extractor.set_selected_conversations({1});
        std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;  // done, total
        PackageBuildOptions counting;
        counting.byte_progress = [&](std::uint64_t done, std::uint64_t total) { bytes.emplace_back(done, total); };
        // The helper adds its own progress callback to these options and leaves the byte callback
        // alone, so both kinds of report come from the same build.
        Built built = build(extractor, tmp / "out", "Client", std::move(counting));

        // The byte count never passes its total and ends on it: every member's bytes, the
        // metadata made at the end included.
        std::uint64_t archived = 0;
        const lexora::zip::ZipReader archive(built.package);
        for (const auto& member : archive.members()) archived += member.size;
        ASSERT_FALSE(bytes.empty());
        for (const auto& [done, total] : bytes) EXPECT_LE(done, total);
        // Both halves matter: the last call must say that the work is complete, and its total must
        // equal the sizes summed from the finished archive.
        EXPECT_EQ(bytes.back(), std::make_pair(archived, archived));

        const std::string n = std::to_string(attachments);
        const std::vector<Report> before = {{0, 100, "Collecting attachments..."},
                                            {5, 100, "Creating metadata..."},
                                            {10, 100, "Copying messages database..."},
                                            {15, 100, "Copying contacts database..."},
                                            {18, 100, "Copying contact photos database..."},
                                            {20, 100, "Copying " + n + " attachments..."}};
        const std::vector<Report> after = {{85, 100, "Creating manifest database..."},
                                           {90, 100, "Creating package metadata..."},
                                           {95, 100, "Creating package file..."},
                                           {100, 100, "Package created successfully!"}};
        // Stops the test if there are fewer than the ten fixed reports, since the iterator
        // arithmetic below would otherwise leave the vector.
        ASSERT_GE(built.reports.size(), before.size() + after.size());
        EXPECT_EQ(std::vector<Report>(built.reports.begin(), built.reports.begin() + static_cast<std::ptrdiff_t>(before.size())), before);
        EXPECT_EQ(std::vector<Report>(built.reports.end() - static_cast<std::ptrdiff_t>(after.size()), built.reports.end()), after);

        // The members in the order they are written: the databases, then the attachments.
        const std::vector<Report> band(built.reports.begin() + static_cast<std::ptrdiff_t>(before.size()),
                                       built.reports.end() - static_cast<std::ptrdiff_t>(after.size()));
        // The database texts appeared among the fixed steps at 10, 15 and 18 and may come again
        // here, now naming the member that is being written.
        std::vector<std::string> order = {"Copying messages database...", "Copying contacts database...",
                                          "Copying contact photos database..."};
        for (int i = 1; i <= attachments; ++i) order.push_back("Copying attachment " + std::to_string(i) + "/" + n + "...");
        int percent = 20;
        std::size_t at = 0;
        std::set<std::string> named;
        for (const Report& r : band) {
            EXPECT_GE(r.current, percent) << r.message;
            EXPECT_LT(r.current, 80) << r.message;
            percent = r.current;
            // The search starts at the last match and not after it, so a member may be reported
            // many times, but the sequence cannot go back. After "attachment 11/25", a report for
            // "attachment 5/25" is no longer found and ends the test.
            const auto found = std::find(order.begin() + static_cast<std::ptrdiff_t>(at), order.end(), r.message);
            ASSERT_NE(found, order.end()) << "out of order or unknown: " << r.message;
            at = static_cast<std::size_t>(found - order.begin());
            named.insert(r.message);
        }
        for (int first = 1; first <= attachments; first += 10) {
            // The set holds a text once however often it was reported, so a count of 1 means
            // "announced at least once".
            EXPECT_EQ(named.count("Copying attachment " + std::to_string(first) + "/" + n + "..."), 1u) << first;
        }
        auto manifest = nlohmann::json::parse(lexora::zip::ZipReader(built.package).read_all("manifest.json"));
        EXPECT_EQ(manifest["attachment_count"], attachments);
        EXPECT_EQ(built.package.filename().string(), "Client_" + today("%Y%m%d") + ".casebind");
    }
}

// Each member weighs its size: a large attachment between two tiny ones moves the bar across the
// band while it is written (not one jump at its end), and the tiny ones barely move it.
TEST(PackageAssembly, ProgressFollowsTheBytesOfALargeMember) {
    TempDir tmp;
    // The middle file is 24 MiB, which is 25,165,824 bytes, against one byte on either side.
    // Nearly the whole band therefore has to pass while that one member is written.
    const BackupSpec plan = one_chat_with_attachments({{"~/Library/SMS/Attachments/00/a.bin", "a"},
                                                       {"~/Library/SMS/Attachments/01/b.mov", std::string(24u << 20, 'v')},
                                                       {"~/Library/SMS/Attachments/02/c.bin", "c"}});
    BackupExtractor extractor(build_backup(plan, tmp / "backup"));
    extractor.load();
    extractor.set_selected_conversations({1});
    PackageBuildOptions one_core;
    // Fixes the number of jobs instead of leaving it to the default, so the count of percentages
    // below does not depend on it.
    one_core.compression_jobs = 1;
    const Built built = build(extractor, tmp / "out", "Client", std::move(one_core));

    // The members go in the order of their IDs, which carries no meaning: the large one is the
    // attachment reported at the most percentages.
    std::map<std::string, std::set<int>> by_member;
    for (const Report& r : built.reports) {
        // A set per member keeps distinct percentages, so a bar that stands still gains nothing
        // from repeated reports.
        if (r.message.starts_with("Copying attachment ")) by_member[r.message].insert(r.current);
    }
    ASSERT_FALSE(by_member.empty());
    const auto& [large, percents] = *std::max_element(
        by_member.begin(), by_member.end(), [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    // The large member must show at least 12 different values, start near the band's beginning at
    // 20 and reach 79, the last whole percent below 80. A bar that jumped when the member was
    // finished would show just one or two.
    EXPECT_GE(percents.size(), 12u) << large;
    EXPECT_LE(*percents.begin(), 22) << large;
    EXPECT_EQ(*percents.rbegin(), 79) << large;
}

// One attachment of ten cannot be had: missing on disk (silently), stored empty or missing in an
// encrypted backup (a warning for the file that cannot be extracted).
TEST(PackageAssembly, AttachmentThatCannotBeHadIsLeftOutAndNotCounted) {
    // A link in place of a stored file, to an outside file whose size suits the cipher: following
    // it would decrypt that file under the attachment's key into the package.
    enum class Flaw { MissingOnDisk, Empty, LinkOutside };
    // attachment_warning is the expected outcome and not an input. An attachment that decrypts to
    // nothing is left out without a warning, unlike one that cannot be extracted at all.
    struct Case {
        const char* name;
        bool encrypted;
        Flaw flaw;
        bool attachment_warning;
    };
    const Case cases[] = {{"plain, missing on disk", false, Flaw::MissingOnDisk, false},
                          {"encrypted, missing on disk", true, Flaw::MissingOnDisk, true},
                          {"encrypted, decrypts to nothing", true, Flaw::Empty, false},
                          {"encrypted, a link to an outside file", true, Flaw::LinkOutside, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const TemporaryFolderAt temp(tmp / "temp");
        BackupSpec plan;  // and no address book
        MessagesDb db;
        db.handles = {{.rowid = 1, .id = "+15551234567"}};
        db.chats = {{.rowid = 1, .chat_identifier = "+15551234567", .handles = {1}}};
        db.messages = {{.rowid = 1, .chats = {1}, .date = apple_ns(2023, 5, 1), .handle_id = 1}};
        std::string flawed_id;
        for (int i = 0; i < 10; ++i) {
            std::string filename = "~/Library/SMS/Attachments/0" + std::to_string(i) + "/f.bin";
            db.attachments.push_back({.rowid = i + 1, .messages = {1}, .filename = filename});
            StoredFile file = attachment_file(filename, "content " + std::to_string(i));
            // The fifth attachment is the flawed one, with others before and after it, so the test
            // also shows that the build goes on past it.
            if (i == 4) {
                flawed_id = media_id(filename);
                // The file stays listed in the source manifest while its content is missing on
                // disk, so the gap is not noticed until the copy is attempted.
                if (c.flaw == Flaw::MissingOnDisk) file.on_disk = false;
                if (c.flaw == Flaw::Empty) file.bytes.clear();
            }
            plan.files.push_back(file);
        }
        plan.messages = db;
        if (c.encrypted) plan.encryption = EncryptionSpec{.pass_phrase = kPassPhrase};

        // Some systems do not let the process create symbolic links. The case is skipped there
        // before a backup is built for it.
        if (c.flaw == Flaw::LinkOutside && !casebind::test::symbolic_links_possible()) continue;
        const fs::path source = build_backup(plan, tmp / "backup");
        if (c.flaw == Flaw::LinkOutside) {
            // Sixty-four bytes make four whole 16-byte AES blocks, so the length alone would not
            // stop a decryption of this file.
            write_file(tmp / "outside.key", std::string(64, 'k'));
            const fs::path blob = stored_path(source, "MediaDomain", attachment_file(*db.attachments[4].filename, "").relative_path);
            // The stored file is removed first, because create_symlink fails if the path already
            // exists.
            fs::remove(blob);
            fs::create_symlink(tmp / "outside.key", blob);
        }
        LogRecords log;
        BackupExtractor extractor(source,
                                  lexora::Passphrase(c.encrypted ? kPassPhrase : ""));
        extractor.load();
        extractor.set_selected_conversations({1});
        Built built = build(extractor, tmp / "out");

        auto info_lines = infos(log);
        EXPECT_NE(std::find(info_lines.begin(), info_lines.end(), "Found 10 attachments for 1 conversations"),
                  info_lines.end());
        // The two log lines count different things: "Found 10" counts what the conversations refer
        // to, "Copied 9/10" what reached the archive. The manifest follows the second number.
        EXPECT_NE(std::find(info_lines.begin(), info_lines.end(), "Copied 9/10 attachments"), info_lines.end());
        auto names = member_names(built.package);
        EXPECT_EQ(names.size(), 5u + 9u);  // four metadata files, the messages database, nine attachments
        EXPECT_FALSE(names.count(stored_file_member(flawed_id)));
        EXPECT_FALSE(names.count(stored_file_member(lexora::CONTACTS_DB_HASH)));
        auto manifest = nlohmann::json::parse(lexora::zip::ZipReader(built.package).read_all("manifest.json"));
        EXPECT_EQ(manifest["attachment_count"], 9);

        std::vector<std::string> expected_warnings;
        if (c.encrypted) {
            // The backup has no address book. For an encrypted source that gives two warnings,
            // before the one for the attachment; for a plain source the missing databases pass
            // without a word.
            expected_warnings = {"Could not copy contacts database: ", "Could not copy contact photos database: "};
        }
        if (c.attachment_warning) expected_warnings.push_back("Could not extract attachment " + flawed_id + ": ");
        auto warned = warnings(log);
        // Stops on a different count, so the loop cannot index past the expected warnings. Only
        // the beginnings are compared, as the reason that follows is not part of the expectation.
        ASSERT_EQ(warned.size(), expected_warnings.size());
        for (std::size_t i = 0; i < warned.size(); ++i) EXPECT_TRUE(warned[i].starts_with(expected_warnings[i])) << warned[i];
        // The temporary copies of address book extractions that failed are gone too.
        extractor.close();
        EXPECT_TRUE(fs::is_empty(tmp / "temp"));
    }
}

// The metadata is written from the source backup's own manifest: an attachment file that
// the source manifest does not list is packed as a member but gets no row.
TEST(PackageAssembly, AttachmentTheSourceManifestDoesNotListGetsNoRow) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TempDir tmp;
        BackupSpec plan = typical_backup();
        if (encrypted) plan.encryption = EncryptionSpec{.pass_phrase = kPassPhrase};
        BackupExtractor extractor(build_backup(plan, tmp / "backup"),
                                  lexora::Passphrase(encrypted ? kPassPhrase : ""));
        extractor.load();
        // Forty characters, the length of a backup's file ID, so the ID has a regular form and
        // differs from the others simply by having no row in the source.
        const std::string unlisted = std::string(40, '9');
        fs::path working = tmp / "working";
        write_file(working / stored_file_member(lexora::MESSAGES_DB_HASH), "db");
        write_file(working / stored_file_member(media_id(kPhoto)), "photo bytes");
        write_file(working / stored_file_member(unlisted), "unlisted bytes");
        // Calls the manifest step directly with a hand-made working folder, because a full build
        // would take its IDs from the source and never meet an unlisted one. The source has an
        // address book, but its databases are not in this folder, and so no rows for them are
        // expected.
        lexora::create_source_manifest_db(*extractor.backup(), working, {media_id(kPhoto), unlisted});
        // Archived after the manifest database was written into the folder, so the archive holds
        // the same state as the rows checked below.
        lexora::zip::write_folder_archive(working, tmp / "p.casebind");

        EXPECT_TRUE(member_names(tmp / "p.casebind").count(stored_file_member(unlisted)));
        std::vector<Row> expected = {{lexora::MESSAGES_DB_HASH, "HomeDomain", "Library/SMS/sms.db", 1, true},
                                     media_row(kPhoto)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files_rows(working / "Manifest.db"), expected);
    }
}

// A source manifest is outside input (an unpacked package comes from someone else): a file ID
// that is not what the backup format makes ("../escaped") is never used as a path, so the build
// neither reads beside the backup nor writes beside its working folder.
TEST(PackageAssembly, FileIdsThatAreNoPlainIdsNeverBecomePaths) {
    TempDir tmp;
    const TemporaryFolderAt temp(tmp / "temp");  // working folders: tmp/temp/casebind_...
    const fs::path source = build_backup(typical_backup(), tmp / "a" / "b" / "backup");
    {
        // The inner block closes the database before the extractor opens the backup, so no
        // connection is left open on the changed manifest.
        auto manifest = lexora::sqlite::Database::open_read_write(source / "Manifest.db");
        auto update = manifest.prepare("UPDATE Files SET fileID = ? WHERE relativePath = ?");
        update.bind(1, std::string("../escaped")).bind(2, attachment_file(kPhoto, "").relative_path);
        update.run();
    }
    // Where the crafted ID points from the backup (read) and from the working folder (write).
    write_file(tmp / "a" / "escaped", "crafted bytes");
    // A stored file lies under the first two characters of its ID. For "../escaped" that is "..",
    // so the path from tmp/a/b/backup would be "../../escaped", which is tmp/a/escaped, where a
    // readable file waits. From tmp/temp/casebind_... the same steps lead to tmp/escaped, which
    // must stay absent.
    const fs::path written_outside = tmp / "escaped";

    BackupExtractor extractor(source);
    extractor.load();
    extractor.set_selected_conversations({1, 2});
    // The photo's changed ID is dropped when the IDs are collected, before the build uses them,
    // while the two other attachments stay. The manifest then counts 2 files instead of 3.
    EXPECT_EQ(extractor.collect_attachment_hashes(), (std::set<std::string>{media_id(kHeic), media_id(kVoice)}));
    const Built built = build(extractor, tmp / "out");
    EXPECT_FALSE(fs::exists(written_outside));
    EXPECT_EQ(member_names(built.package).count(stored_file_member(media_id(kHeic))), 1u);
    EXPECT_EQ(nlohmann::json::parse(lexora::zip::ZipReader(built.package).read_all("manifest.json"))["attachment_count"], 2);
}

// Goes through the failures in the order a build can meet them: no selection, no output folder, a
// broken read, and a name already taken. One extractor serves them all, which also shows that a
// failed build leaves it usable for the next.
TEST(PackageAssembly, FailedBuildLeavesNoPackageAndNoWorkingFolder) {
    TempDir tmp;
    fs::path source = build_backup(typical_backup(), tmp / "backup");
    const TreeSnapshot before = snapshot_tree(source);
    BackupExtractor extractor(source);
    extractor.load();

    // Nothing is created before the selection is checked.
    try {
        PackageBuild(extractor).run(tmp / "out");
        FAIL() << "no failure";
    } catch (const lexora::InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "No conversations selected. Call set_selected_conversations() first.");
    }
    EXPECT_FALSE(fs::exists(tmp / "out"));
    extractor.set_selected_conversations({1, 2});

    // An output folder that cannot be made (its parent is a file; root ignores permissions).
    write_file(tmp / "plain-file", "x");
    fs::path working;
    // The callback needs the build and the build needs the callback. The optional exists first and
    // is captured by reference; emplace() then puts the build in, and a second emplace() lets the
    // same callback watch the next build.
    std::optional<PackageBuild> failing;  // its reports note its working folder
    PackageBuildOptions watched;
    watched.progress = [&](int, int, const std::string&) { working = *failing->working_folder(); };
    failing.emplace(extractor, watched);
    EXPECT_THROW(failing->run(tmp / "plain-file" / "out", "Client"), lexora::InputOutputError);
    // A path was recorded, so a working folder existed while the build ran. Without this check,
    // the two that follow would also pass for a build that never made one.
    EXPECT_FALSE(working.empty());
    EXPECT_FALSE(fs::exists(working));
    EXPECT_FALSE(failing->working_folder());

    // An earlier package of the same name, then a read failure in the middle of a member, after
    // its first bytes went out: the build ends without a package, the earlier one untouched.
    fs::path out = tmp / "out";
    const fs::path earlier = build(extractor, out, "Acme").package;
    const std::string earlier_bytes = read_file(earlier);
    watched.member_reader_wrapper = [](const std::string& name, std::unique_ptr<lexora::zip::ContentReader> reader)
        -> std::unique_ptr<lexora::zip::ContentReader> {
        // Other members are passed through unchanged, so the failure strikes in the messages
        // database, which is longer than the 1000 bytes allowed.
        if (name != stored_file_member(lexora::MESSAGES_DB_HASH)) return reader;
        return std::make_unique<FailingReader>(std::move(reader), 1000);
    };
    failing.emplace(extractor, watched);
    try {
        failing->run(out, "Acme");
        FAIL() << "no failure";
    } catch (const lexora::InputOutputError& e) {
        EXPECT_STREQ(e.what(), "Simulated read failure");
    }
    EXPECT_EQ(read_file(earlier), earlier_bytes);
    std::vector<fs::path> in_out;
    for (const auto& entry : fs::directory_iterator(out)) in_out.push_back(entry.path());
    // The listing must hold the earlier package and nothing else, which also rules out a partly
    // written archive under another name.
    EXPECT_EQ(in_out, std::vector<fs::path>{earlier});
    EXPECT_FALSE(fs::exists(working));
    EXPECT_FALSE(failing->working_folder());

    // A later good build of the same name keeps the earlier package unless told to replace it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    try {
        build(extractor, out, "Acme");
        FAIL() << "no failure";
    } catch (const lexora::AlreadyExistsError& e) {
        // The path in the message is that of the package already there, so the caller can tell the
        // user which file is in the way.
        EXPECT_EQ(e.what(), lexora::os::path_to_utf8(earlier) + " already exists");
    }
    EXPECT_EQ(read_file(earlier), earlier_bytes);
    in_out.clear();
    for (const auto& entry : fs::directory_iterator(out)) in_out.push_back(entry.path());
    EXPECT_EQ(in_out, std::vector<fs::path>{earlier});
    PackageBuildOptions replacing;
    replacing.replace_existing = true;
    const fs::path again = build(extractor, out, "Acme", replacing).package;
    EXPECT_EQ(again, earlier);
    // The new package differs by its creation times. The wait of 1.1 seconds above makes sure that
    // times written in whole seconds have moved on; otherwise two builds of the same data could
    // come out the same.
    EXPECT_NE(read_file(again), earlier_bytes);

    extractor.close();
    EXPECT_EQ(snapshot_tree(source), before);
}

// A token of the caller's stops the build where it stands, before the archive is begun or while
// its members are written: the build fails as cancelled and leaves no package and no working folder.
TEST(PackageAssembly, CallersTokenStopsTheBuildAndLeavesNothingBehind) {
    // The first text comes from a step before the archive is begun, the second from the writing of
    // the members, where an unfinished archive may already be on disk.
    for (const std::string at : {"Creating metadata...", "Copying attachment 1/3..."}) {
        SCOPED_TRACE(at);
        TempDir tmp;
        BackupExtractor extractor(build_backup(typical_backup(), tmp / "backup"));
        extractor.load();
        extractor.set_selected_conversations({1, 2});
        // Declared before the build, which holds its address, and so destroyed after it.
        lexora::CancelToken token;
        fs::path working;
        std::optional<PackageBuild> cancelled;
        PackageBuildOptions options;
        options.cancel = &token;
        options.progress = [&](int, int, const std::string& message) {
            working = *cancelled->working_folder();
            // Cancelling from inside the progress callback stops the build at a known step,
            // without a second thread or a timed wait.
            if (message == at) token.cancel();
        };
        cancelled.emplace(extractor, options);
        EXPECT_THROW(cancelled->run(tmp / "out"), lexora::OperationCancelled);
        EXPECT_FALSE(working.empty());
        EXPECT_FALSE(fs::exists(working));
        // Both outcomes are accepted: the output folder may not have been made yet, or it may be
        // there without any file in it.
        EXPECT_TRUE(!fs::exists(tmp / "out") || fs::is_empty(tmp / "out"));
    }
}

// Holds a member's reading until released, so that another build can pass this one.
class Latch {
public:
    // Called by the test's thread. The predicate looks at the flag under the lock, so it makes no
    // difference whether the other thread opens the latch before or after this wait begins.
    void wait_opened() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return opened_; });
    }
    // Called by the held build's thread: it first tells the test that it has arrived, then sleeps
    // until release(). wait() gives up the mutex meanwhile, so release() can take it.
    void open_and_wait() {
        std::unique_lock lock(mutex_);
        opened_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags go from false to true and are never set back, so a latch serves for one meeting.
    // They share one condition variable, and each waiter checks its own flag on waking.
    bool opened_ = false;
    bool released_ = false;
};

// Two builds of one name into one folder at once: the one that finishes second fails with
// "already exists" and the package of the first stays as it was.
TEST(PackageAssembly, OfTwoBuildsOfOneNameTheSecondToFinishFails) {
    TempDir tmp;
    const fs::path source = build_backup(typical_backup(), tmp / "backup");
    // Each build has its own extractor, because the two run at the same time on different threads.
    BackupExtractor held_source(source), passing_source(source);
    for (BackupExtractor* e : {&held_source, &passing_source}) {
        e->load();
        e->set_selected_conversations({1, 2});
    }
    Latch latch;
    PackageBuildOptions held;
    held.member_reader_wrapper = [&](const std::string& name, std::unique_ptr<lexora::zip::ContentReader> reader) {
        // The first build stops when it opens Manifest.db for reading, so it is past the check for
        // an empty selection and in the middle of writing, but has not yet taken the final name.
        if (name == lexora::MANIFEST_DB_NAME) latch.open_and_wait();
        return reader;
    };
    // An exception that left the thread's function would end the program through std::terminate,
    // so it is carried over to the test's thread. The join below makes it readable there.
    std::exception_ptr held_failure;
    std::thread first([&] {
        try {
            PackageBuild(held_source, held).run(tmp / "out", "Acme");
        } catch (...) {
            held_failure = std::current_exception();
        }
    });
    latch.wait_opened();
    const fs::path package = PackageBuild(passing_source).run(tmp / "out", "Acme");
    // The bytes are read before the held build may go on, so they are the first package's content
    // as it was when that build finished.
    const std::string bytes = read_file(package);
    latch.release();
    first.join();
    ASSERT_TRUE(held_failure);
    try {
        std::rethrow_exception(held_failure);
    } catch (const lexora::AlreadyExistsError& e) {
        EXPECT_EQ(e.what(), lexora::os::path_to_utf8(package) + " already exists");
    } catch (const std::exception& e) {
        // A different error also means that the second build failed, but for the wrong reason, so
        // it is reported with its text.
        ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(read_file(package), bytes);
    std::vector<fs::path> in_out;
    for (const auto& entry : fs::directory_iterator(tmp / "out")) in_out.push_back(entry.path());
    EXPECT_EQ(in_out, std::vector<fs::path>{package});
}

// The messages database grows after its bytes went into the archive: the manifest's checksum is
// of what was packaged, so the package verifies.
TEST(PackageAssembly, ChecksumIsOfTheMessagesDatabaseAsPackaged) {
    TempDir tmp;
    const fs::path source = build_backup(typical_backup(), tmp / "backup");
    BackupExtractor extractor(source);
    extractor.load();
    extractor.set_selected_conversations({1, 2});
    const fs::path messages_db = source / "3d" / lexora::MESSAGES_DB_HASH;
    // Read before the build begins, since the wrapper changes the file on disk during it.
    const std::string packaged = read_file(messages_db);
    PackageBuildOptions options;
    options.member_reader_wrapper = [&](const std::string& name, std::unique_ptr<lexora::zip::ContentReader> reader) {
        // The messages database is already in the archive when Manifest.db is opened. Appending
        // now changes the source at a point where a checksum taken later from disk would differ
        // from the packed bytes.
        if (name == lexora::MANIFEST_DB_NAME) {
            std::ofstream grown(messages_db, std::ios::binary | std::ios::app);
            grown << std::string(4096, 'x');
        }
        return reader;
    };
    const fs::path package = build(extractor, tmp / "out", "Client", options).package;
    const nlohmann::json manifest =
        nlohmann::json::parse(lexora::zip::ZipReader(package).read_all(lexora::PACKAGE_MANIFEST_NAME));
    write_file(tmp / "as-packaged.db", packaged);
    EXPECT_EQ(manifest["checksums"]["sms_db_sha256"], lexora::sha256_file_hex(tmp / "as-packaged.db"));
    // Confirms that the file really grew. Without that, the checksum comparison above would hold
    // however the checksum was made.
    EXPECT_NE(read_file(messages_db), packaged);
    const std::vector<lexora::PackageCheck> checks = lexora::verify_package(package);
    for (const auto& check : checks) EXPECT_TRUE(check.ok) << check.text;
}

// An output folder that is the backup, inside it, or led into it by a link is refused before
// anything is read or made; the backup stays byte for byte. Beside it is fine.
TEST(PackageAssembly, RefusesAnOutputFolderInsideTheBackup) {
    TempDir tmp;
    const fs::path source = build_backup(typical_backup(), tmp / "backup");
    const bool linked = casebind::test::symbolic_links_possible();
    // The link lies beside the backup and leads to one of its folders, so the path itself shows
    // nothing of where it ends.
    if (linked) fs::create_directory_symlink(source / "3d", tmp / "into-backup");
    const TreeSnapshot before = snapshot_tree(source);
    BackupExtractor extractor(source);
    extractor.load();
    extractor.set_selected_conversations({1, 2});
    // The backup itself, a folder that exists in it, one that would have to be made, one reached
    // through the link, and one that comes back to the backup by "..". The last two are found just
    // by resolving the path, not by comparing its text.
    for (const fs::path& out : {source, source / "3d", source / "new" / "deeper", tmp / "into-backup" / "more",
                                tmp / "other" / ".." / "backup"}) {
        if (!linked && out == tmp / "into-backup" / "more") continue;
        SCOPED_TRACE(out);
        try {
            PackageBuild(extractor).run(out);
            ADD_FAILURE() << "no failure";
        } catch (const lexora::InvalidValueError& e) {
            // The message repeats the output folder as it was passed in, not in its resolved form,
            // so the user recognises their own input.
            EXPECT_EQ(std::string(e.what()), "The output folder " + lexora::os::path_to_utf8(out) +
                                                 " is inside the backup folder " + lexora::os::path_to_utf8(source) +
                                                 "; a package is never written into the backup. Choose another folder.");
        }
    }
    EXPECT_EQ(snapshot_tree(source), before);
    // The name begins with the same letters as the backup folder's but is a different folder. A
    // comparison of plain text prefixes would wrongly refuse it.
    EXPECT_NO_THROW(PackageBuild(extractor).run(tmp / "backup-packages"));
}

// A client name too long for a file name is cut (between characters) so that the package's name
// and its unfinished name fit the 255 bytes of a file name.
TEST(PackageAssembly, LongClientNameIsCutToFitAFileName) {
    TempDir tmp;
    BackupExtractor extractor(build_backup(typical_backup(), tmp / "backup"));
    extractor.load();
    extractor.set_selected_conversations({1});
    std::string client;
    // Three hundred characters make 600 bytes, far over the limit, and two bytes each let a cut at
    // an odd length fall inside a character.
    for (int i = 0; i < 300; ++i) client += "\xC3\xA9";  // é, two bytes each
    const fs::path package = build(extractor, tmp / "out", client).package;
    const std::string name = lexora::os::path_to_utf8(package.filename());
    // The unfinished file carries an extra ending while it is written, so its longest form has to
    // fit the limit as well as the final name.
    EXPECT_LE(name.size() + lexora::zip::ZipWriter::MAX_UNFINISHED_SUFFIX_BYTES, 255u);
    std::string kept;
    for (int i = 0; i < 106; ++i) kept += "\xC3\xA9";  // 212 bytes: the 213th would split a character
    // In numbers: 212 bytes of the client's name, 9 for the underscore and date, and 9 for
    // ".casebind" make 230, which leaves 25 of the 255 for the unfinished ending.
    EXPECT_EQ(name, kept + "_" + today("%Y%m%d") + ".casebind");
}

}  // namespace
