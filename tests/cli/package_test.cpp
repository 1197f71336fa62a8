/*
 * Runs the package, verify, unpack, backups and conversations commands from end to end on small
 * generated backups and checks the exit status, both output streams and what is left on disk. The
 * usual path is sample_backup into a TempDir, then run_casebind; a successful package prints the
 * new file's path on standard output, and the tests cut off the line end and hand that path to
 * verify, unpack or ZipReader. The terminal bar is checked through run_cli instead, with a CliIo
 * whose terminal flags the test sets itself. Each test makes its own TempDir and backup, so they
 * can run in any order.
 */
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/packages/package_format.h"
#include "lexora/system/os.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/package_builder.h"
#include "support/owner_only.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;

// Serves both to encrypt the sample backup and as the typed input. One test also searches both
// output streams for it, so it must stay a text that ordinary messages would not contain.
const std::string kPassPhrase = "cli pass phrase";
// Written as the messages database names the file. The tests derive the stored file's ID and the
// package member from this same text through attachment_file, so changing it here keeps them in
// step.
const std::string kPhoto = "~/Library/SMS/Attachments/a1/01/P1/photo.jpg";
const std::string kVoice = "~/Library/SMS/Attachments/a2/02/V2/voice.caf";

// Chat 1 with a photo, chat 2 with a voice memo, chat 3 without attachments.
fs::path sample_backup(const fs::path& folder, bool encrypted = false) {
    // The selection tests rest on the links made here: chat 1 leads to message 1 and the photo,
    // chat 2 to message 2 and the voice memo. Choosing chats 1 and 2 therefore gives two
    // attachments, and chat 3 none.
    BackupSpec plan;
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551234567"}, {.rowid = 2, .id = "+15552222222"}};
    // Chat 3 has no handle, so its one message below is marked as sent by the owner instead of
    // naming a handle_id.
    db.chats = {{.rowid = 1, .chat_identifier = "+15551234567", .handles = {1}},
                {.rowid = 2, .chat_identifier = "+15552222222", .handles = {2}},
                {.rowid = 3, .chat_identifier = "ann@example.com", .handles = {}}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "photo", .date = apple_ns(2023, 5, 1), .handle_id = 1},
                   {.rowid = 2, .chats = {2}, .text = "memo", .date = apple_ns(2023, 5, 2), .handle_id = 2},
                   {.rowid = 3, .chats = {3}, .text = "hi", .date = apple_ns(2023, 5, 3), .is_from_me = true}};
    // These rows only name the files; the bytes are put into the backup by plan.files below. Both
    // sides must use the same file names, or a row would point at nothing.
    db.attachments = {{.rowid = 1, .messages = {1}, .filename = kPhoto},
                      {.rowid = 2, .messages = {2}, .filename = kVoice}};
    plan.messages = db;
    plan.files = {attachment_file(kPhoto, "photo bytes"), attachment_file(kVoice, "voice bytes")};
    // Left unset for a plain backup, so both kinds hold the same chats and files and differ only
    // in encryption.
    if (encrypted) plan.encryption = EncryptionSpec{.pass_phrase = kPassPhrase};
    return build_backup(plan, folder);
}

// The line ends are dropped. A last line without one still counts, and empty text gives an empty
// list.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Keeps the order of the report, because the damaged-copy cases compare the failures one by one by
// position.
std::vector<std::string> failed_lines(const std::string& out) {
    std::vector<std::string> failed;
    for (const auto& line : lines_of(out))
        if (line.starts_with("FAILED: ")) failed.push_back(line);
    return failed;
}

// The ID comes from the domain and the relative path, not from the contents, so an empty content
// is enough to find the member of a file stored with other bytes.
std::string media_member(const std::string& filename) {
    return lexora::stored_file_member(file_id("MediaDomain", attachment_file(filename, "").relative_path));
}

TEST(CliPackage, BuildsWithProgressLinesAndVerifyCatchesDamagedCopies) {
    TempDir tmp;
    fs::path backup = sample_backup(tmp / "backup");
    auto r = run_casebind(
        {"package", backup.string(), "--chat", "1", "--chat", "2", "--client", "Acme Corp.", "--out", (tmp / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output holds the path and one line end, so dropping the last character leaves the
    // path. Had the tool printed anything more, the checks below on the file and its folder would
    // fail.
    const fs::path package = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_TRUE(package.is_absolute());
    EXPECT_EQ(package.parent_path(), tmp / "out");
    // The space of the client name has become an underscore. Only the start of the name is
    // compared, which leaves the rest of it free to change.
    EXPECT_TRUE(package.filename().string().starts_with("Acme_Corp_")) << package;
    EXPECT_TRUE(fs::is_regular_file(package));
    // The fixed steps around the members; between them, the members being written, in the band
    // from 20 up to 80.
    const std::vector<std::string> lines = lines_of(r.err);
    const std::vector<std::string> before = {"0% Collecting attachments...",         "5% Creating metadata...",
                                             "10% Copying messages database...",     "15% Copying contacts database...",
                                             "18% Copying contact photos database...", "20% Copying 2 attachments..."};
    const std::vector<std::string> after = {"85% Creating manifest database...", "90% Creating package metadata...",
                                            "95% Creating package file...", "100% Package created successfully!"};
    // Strictly more than 6 + 4 lines, so at least one member line stands between the fixed steps.
    // It must be an ASSERT: the iterator arithmetic below would run outside a shorter list.
    ASSERT_GT(lines.size(), before.size() + after.size()) << r.err;
    // The 6 here and the 4 below are the lengths of the two lists above; a step added to either
    // list needs its number changed here and in the loop too.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), before);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), after);
    // The pattern takes 20 to 79 percent, so a member line that already says 80 fails. The exact
    // percentages are left open, and so is how many lines each member gets.
    for (auto line = lines.begin() + 6; line != lines.end() - 4; ++line) {
        EXPECT_TRUE(std::regex_match(*line, std::regex("[2-7][0-9]% Copying (messages database|contacts database|"
                                                       "contact photos database|attachment [12]/2)\\.\\.\\.")))
            << *line;
    }
    // The loop above would also pass if only databases were reported; this asks for at least one
    // line about the first attachment, at whatever percentage.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.ends_with("% Copying attachment 1/2...");
    })) << r.err;

    // An undamaged package must pass first. Otherwise the failures of the damaged copies below
    // could not be put down to the damage.
    auto verified = run_casebind({"verify", package.string()});
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_TRUE(failed_lines(verified.out).empty()) << verified.out;
    EXPECT_NE(verified.out.find("ok: attachment_count matches the 2 attachment members"), std::string::npos)
        << verified.out;

    // One byte of the messages database changed (the copy's CRCs are right), and a copy without
    // an attachment.
    const std::string db_member = lexora::stored_file_member(lexora::MESSAGES_DB_HASH);
    std::string db = lexora::zip::ZipReader(package).read_all(db_member);
    // Flipping one bit with XOR changes the byte whatever its value was, and the size stays the
    // same. Writing a fixed value could by chance leave the database as it was.
    db[100] = static_cast<char>(db[100] ^ 0x20);
    copy_with_member_replaced(package, tmp / "edited.casebind", db_member, db);
    // The manifest and Manifest.db are copied as they were, so they still speak of two attachments
    // while only the photo's member is left.
    copy_without_member(package, tmp / "lacking.casebind", media_member(kVoice));
    struct Case {
        const char* file;
        std::vector<std::string> failed_starts;
    };
    // Each list names every failure expected, in report order. The changed database breaks only
    // its recorded hash; the lacking member is noticed twice, by the Manifest.db row that names it
    // and by the count.
    const Case cases[] = {
        {"edited.casebind", {"FAILED: sms_db_sha256 "}},
        {"lacking.casebind",
         {"FAILED: every Manifest.db file row names a member", "FAILED: attachment_count is 2 but"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto damaged = run_casebind({"verify", (tmp / c.file).string()});
        EXPECT_EQ(damaged.status, 1);
        auto failed = failed_lines(damaged.out);
        // Equal counts mean that no unrelated check failed as well. It also has to stop the test,
        // since the loop below indexes the expected list by the number of actual failures.
        ASSERT_EQ(failed.size(), c.failed_starts.size()) << damaged.out;
        for (std::size_t i = 0; i < failed.size(); ++i) EXPECT_TRUE(failed[i].starts_with(c.failed_starts[i])) << failed[i];
    }
}

TEST(CliPackage, AllConversationsOfAnEncryptedBackupWithThePassPhraseOnStandardInput) {
    TempDir tmp;
    fs::path backup = sample_backup(tmp / "backup", true);
    auto r = run_casebind({"package", backup.string(), "--all", "--password-stdin", "--out", (tmp / "out").string()},
                          kPassPhrase + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The pass phrase must not be repeated on either stream, where a terminal or a script's log
    // would keep it.
    EXPECT_EQ(r.out.find(kPassPhrase), std::string::npos);
    EXPECT_EQ(r.err.find(kPassPhrase), std::string::npos);
    const fs::path package = r.out.substr(0, r.out.size() - 1);
    auto manifest = nlohmann::json::parse(lexora::zip::ZipReader(package).read_all("manifest.json"));
    // --all also takes chat 3, which has no attachments, so three conversations go with two
    // attachments.
    EXPECT_EQ(manifest["selected_conversations"].size(), 3u);
    EXPECT_EQ(manifest["attachment_count"], 2);
    EXPECT_EQ(manifest["source_backup"]["was_encrypted"], true);
    // No pass phrase is given here: the package can be verified without the one that opened the
    // backup.
    EXPECT_EQ(run_casebind({"verify", package.string()}).status, 0);

    auto wrong = run_casebind({"package", backup.string(), "--all", "--password-stdin", "--out", (tmp / "out2").string()},
                              "wrong\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("casebind: error: "), std::string::npos);
    // A refused pass phrase must not leave even an empty output folder behind.
    EXPECT_FALSE(fs::exists(tmp / "out2"));
}

TEST(CliPackage, BarOnATerminal) {
    TempDir tmp;
    fs::path backup = sample_backup(tmp / "backup");
    std::ostringstream out, err;
    std::istringstream in;
    // Standard input is marked as no terminal and standard error as one; the second flag is what
    // turns the progress lines into a bar.
    casebind::cli::CliIo io{out, err, in, false, true};
    ASSERT_EQ(casebind::cli::run_cli({"package", backup.string(), "--chat", "3", "--out", tmp.path().string()}, io), 0)
        << err.str();
    const std::string bar = err.str();
    // The bar has 30 cells and the percentage is padded to three places: 0% fills no cell, 20%
    // fills 6 (30 * 20 / 100) and 100% fills all 30. The closing escape sequence erases what a
    // longer earlier text left on the row.
    EXPECT_TRUE(bar.starts_with("\r[------------------------------]   0% Collecting attachments...\x1b[K")) << bar;
    // Chat 3 has no attachments, so the count is 0. The carriage return at the end of the searched
    // text shows that the next redraw starts on the same row.
    EXPECT_NE(bar.find("\r[######------------------------]  20% Copying 0 attachments...\x1b[K\r"), std::string::npos)
        << bar;
    EXPECT_TRUE(bar.ends_with("\r[##############################] 100% Package created successfully!\x1b[K\n")) << bar;
    // While members are written, the bar also tells the bytes done of all.
    EXPECT_NE(bar.find(" MB)\x1b[K"), std::string::npos) << bar;
    // The one line end is the final one, checked above; one after any redraw would leave a trail
    // of bars on the screen.
    EXPECT_EQ(std::count(bar.begin(), bar.end(), '\n'), 1);
}

TEST(CliPackage, WrongUsageAndUnknownConversations) {
    TempDir tmp;
    fs::path backup = sample_backup(tmp / "backup");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;
    };
    // Status 2 stands for arguments that are wrong in themselves, status 1 for a command that was
    // understood but could not be carried out. So '1x' gives 2, while chat 9, a proper number that
    // this backup lacks, gives 1.
    const Case cases[] = {
        {{"package", backup.string()}, 2, "choose conversations with --chat ID or --all"},
        {{"package", backup.string(), "--all", "--chat", "1"}, 2, "give either --chat or --all, not both"},
        {{"package", backup.string(), "--chat", "1x"}, 2, "'1x' is not a chat ID"},
        {{"package", "--all"}, 2, "expected exactly one backup folder"},
        {{"package", backup.string(), "--chat", "1", "--chat", "9"}, 1, "no conversation with chat ID 9 in "},
        {{"package", (tmp / "nowhere").string(), "--all"}, 1, "casebind: error: Manifest.plist not found"},
        // The window refuses a client name without a character; so does the tool.
        {{"package", backup.string(), "--all", "--client", "", "--out", (tmp / "out").string()}, 2,
         "the client name must not be empty"},
        {{"package", backup.string(), "--all", "--client", "  \t ", "--out", (tmp / "out").string()}, 2,
         "the client name must not be empty"},
        {{"package", backup.string(), "--all", "--out", (backup / "3d").string()}, 1,
         "casebind: error: The output folder " + (backup / "3d").string() + " is inside the backup folder "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = run_casebind(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // Standard output is where a script reads the package path, so a failed command must leave
        // it empty.
        EXPECT_TRUE(r.out.empty());
    }
}

// An earlier package of the same name is kept byte for byte unless --replace is given.
TEST(CliPackage, ReplacesAnEarlierPackageOnlyWithReplace) {
    TempDir tmp;
    const fs::path backup = sample_backup(tmp / "backup");
    const std::vector<std::string> args = {"package", backup.string(), "--chat", "1", "--out", (tmp / "out").string()};
    auto first = run_casebind(args);
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path package = first.out.substr(0, first.out.size() - 1);
    // Puts a short known text in place of the package, under the very name the second run will
    // choose, so that any write to it would show.
    write_file(package, "the earlier package");

    auto kept = run_casebind(args);
    EXPECT_EQ(kept.status, 1);
    EXPECT_TRUE(kept.out.empty());
    // Only the end is compared, so the refusal has to be the last thing told, whatever came before
    // it.
    EXPECT_TRUE(kept.err.ends_with("casebind: error: " + package.string() +
                                   " already exists (use --replace to replace it)\n"))
        << kept.err;
    EXPECT_EQ(read_file(package), "the earlier package");
    // The folder must hold the earlier package alone: a refused build may not leave a partial or
    // temporary file beside it.
    std::vector<fs::path> in_out;
    for (const auto& entry : fs::directory_iterator(tmp / "out")) in_out.push_back(entry.path());
    EXPECT_EQ(in_out, std::vector<fs::path>{package});

    std::vector<std::string> replacing = args;
    replacing.push_back("--replace");
    auto replaced = run_casebind(replacing);
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    // The same arguments give the same path, so the new package took the earlier one's place. The
    // verification below then shows that it is a whole package and no longer the short text.
    EXPECT_EQ(replaced.out, first.out);
    EXPECT_EQ(run_casebind({"verify", package.string()}).status, 0);
}

// A package of an encrypted backup holds decrypted data: only its owner may read it. A plain
// backup's package keeps the permissions of any file the user makes.
TEST(CliPackage, PackageOfAnEncryptedBackupIsOwnerOnly) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TempDir tmp;
        const fs::path backup = sample_backup(tmp / "backup", encrypted);
        // Under 022 an ordinary new file comes out as 0644, readable by others. With a stricter
        // mask such as 077 from the caller's shell, the plain package would be owner-only too and
        // the comparison below would fail.
        const mode_t old_mask = umask(022);
        // The plain backup gets the same arguments and input, so a difference in permissions can
        // only come from the encryption.
        auto r = run_casebind({"package", backup.string(), "--all", "--password-stdin", "--out", (tmp / "out").string()},
                              kPassPhrase + "\n");
        // The mask belongs to the whole process, so it is put back before the ASSERT, which may
        // leave the test early.
        umask(old_mask);
        ASSERT_EQ(r.status, 0) << r.err;
        // The encrypted package is checked everywhere. The plain one is checked only where
        // access_lists_kept() holds.
        if (encrypted || casebind::test::access_lists_kept()) {
            EXPECT_EQ(casebind::test::owner_only(r.out.substr(0, r.out.size() - 1)), encrypted);
        }
    }
}

// More threads than four per core are capped, with a note; the build goes on.
TEST(CliPackage, TooManyJobsAreCappedWithANote) {
    TempDir tmp;
    const fs::path backup = sample_backup(tmp / "backup");
    // hardware_concurrency may return 0 when the number is unknown, and max turns that into 1.
    // With 8 cores the note must say 32; the 1024 asked for is above the cap on any machine of
    // fewer than 256 cores.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    auto r = run_casebind({"package", backup.string(), "--all", "--jobs", "1024", "--out", (tmp / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The note has to come before the progress lines, which follow it on the same stream.
    EXPECT_TRUE(r.err.starts_with("casebind: note: --jobs 1024 is more than 4 per core; using " +
                                  std::to_string(4 * cores) + "\n"))
        << r.err;
}

// A stored file of an encrypted backup replaced by other bytes of the same size no longer
// decrypts as recorded: the build says so on standard error, not only in the log.
TEST(CliPackage, StoredFileThatDoesNotDecryptAsRecordedIsToldOnStandardError) {
    TempDir tmp;
    const fs::path backup = sample_backup(tmp / "backup", true);
    // A stored file lies in a folder named by the first two characters of its ID, under the full
    // ID as its name.
    const std::string id = file_id("MediaDomain", attachment_file(kPhoto, "").relative_path);
    const fs::path stored = backup / id.substr(0, 2) / id;
    std::string garbage(fs::file_size(stored), '\0');
    // A fixed pattern, the same in every run: the first bytes are 7, 158 and 53 (309 less 256).
    // The size is kept, so comparing sizes alone could not reveal the change.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 151 + 7);
    write_file(stored, garbage);
    auto r = run_casebind({"package", backup.string(), "--all", "--password-stdin", "--out", (tmp / "out").string()},
                          kPassPhrase + "\n");
    // The exit status is left open here; the test asks only that the warning reaches the user.
    EXPECT_NE(r.err.find("casebind: warning: "), std::string::npos) << r.err;
}

// An unpacking that fails leaves nothing it wrote; a folder with files in it is not unpacked into.
TEST(CliUnpack, FailureLeavesNothingAndAFullFolderIsRefused) {
    TempDir tmp;
    const fs::path backup = sample_backup(tmp / "backup");
    auto packaged = run_casebind({"package", backup.string(), "--all", "--out", (tmp / "out").string()});
    ASSERT_EQ(packaged.status, 0) << packaged.err;
    const fs::path package = packaged.out.substr(0, packaged.out.size() - 1);
    // Every member is out before the manifest turns out not to be JSON.
    copy_with_member_replaced(package, tmp / "damaged.casebind", "manifest.json", "not JSON");
    // The target gets a parent folder of its own, so the emptiness check below covers both the
    // target and anything written next to it while unpacking.
    fs::create_directories(tmp / "into");
    auto failed = run_casebind({"unpack", (tmp / "damaged.casebind").string(), (tmp / "into" / "target").string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Failed to extract package"), std::string::npos) << failed.err;
    EXPECT_TRUE(fs::is_empty(tmp / "into"));

    write_file(tmp / "full" / "mine.txt", "mine");
    auto refused = run_casebind({"unpack", package.string(), (tmp / "full").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("is not an empty folder"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(tmp / "full" / "mine.txt"), "mine");
    // The count shows that nothing was added beside the user's file, which the line above finds
    // unchanged.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "full"), fs::directory_iterator()), 1);

    // A folder that exists but is empty is accepted, so the refusal above is about its contents
    // and not its existence.
    fs::create_directories(tmp / "empty");
    auto unpacked = run_casebind({"unpack", package.string(), (tmp / "empty").string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_TRUE(fs::is_regular_file(tmp / "empty" / "manifest.json"));
}

}  // namespace

// Paths travel as UTF-8 text through the tool: a backup in a folder whose name is not ASCII is
// found, listed, packaged and verified, and the JSON gives its folder as the same text.
TEST(CliPackage, BackupInAFolderNamedOutsideAscii) {
    // The helpers and using directives of the unnamed namespace above stay visible here, since its
    // names can be used in the rest of the file.
    TempDir tmp;
    // Mixes characters of two bytes in UTF-8 (U+00EB, U+00FC) with some of three (U+65E5, U+672C),
    // and has spaces as well.
    const std::string name = "Zo\u00eb \u65e5\u672c \u00fc";
    // The conversion is explicit because a path built from a narrow string on Windows is read in
    // the system's code page, which need not be UTF-8.
    const fs::path root = tmp.path() / lexora::os::utf8_to_path(name);
    const fs::path backup = sample_backup(root / "Backup" / "00008110-001A2B3C4D5E6F01");
    const std::string backup_text = lexora::os::path_to_utf8(backup);
    // Makes sure the name survived the way into a path and back; otherwise the comparisons below
    // would prove nothing about the tool.
    ASSERT_NE(backup_text.find(name), std::string::npos);

    // The search starts at the parent folder, so the tool itself has to read the backup's path
    // from the file system and turn it into text.
    auto found = run_casebind({"backups", "--search", lexora::os::path_to_utf8(root / "Backup"), "--json"});
    ASSERT_EQ(found.status, 0) << found.err;
    auto backups = nlohmann::json::parse(found.out);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0]["path"], backup_text);

    auto listed = run_casebind({"conversations", backup_text, "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(nlohmann::json::parse(listed.out).size(), 3u);

    // The output folder lies beside the backup's parent, not inside the backup, which the tool
    // would refuse.
    auto packaged = run_casebind({"package", backup_text, "--all", "--out", lexora::os::path_to_utf8(root / "Pakete")});
    ASSERT_EQ(packaged.status, 0) << packaged.err;
    const std::string package_text = packaged.out.substr(0, packaged.out.size() - 1);
    EXPECT_NE(package_text.find(name), std::string::npos) << package_text;
    EXPECT_TRUE(fs::is_regular_file(lexora::os::utf8_to_path(package_text)));

    auto verified = run_casebind({"verify", package_text});
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_TRUE(failed_lines(verified.out).empty()) << verified.out;

    // The target does not exist yet and has a name outside ASCII of its own, so the tool must also
    // create such a folder.
    auto unpacked = run_casebind({"unpack", package_text, lexora::os::path_to_utf8(root / lexora::os::utf8_to_path("Entpackt \u00e4"))});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_TRUE(fs::is_regular_file(root / lexora::os::utf8_to_path("Entpackt \u00e4") / "manifest.json"));
}
