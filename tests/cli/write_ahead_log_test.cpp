// A backup whose messages database still has its write-ahead log: the log's messages are read,
// packaged with the log, verified, and read again from the unpacked package, while the backup
// stays byte for byte and nothing is left in the temporary folder.

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/packages/package_format.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/log_records.h"
#include "support/package_builder.h"
#include "support/private_temp_folder.h"
#include "support/reader_fixtures.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::apple_ns;
using casebind::test::BackupSpec;
using casebind::test::MessagesDb;
using casebind::test::run_casebind;
using casebind::test::TempDir;

// Encrypts the backup and, with a newline added, is what the commands read from standard input.
const std::string kPassPhrase = "wal-pass";
const std::string kWalMember = lexora::stored_file_member(lexora::MESSAGES_DB_WAL_HASH);

// Two messages in the database, a third only in its write-ahead log.
BackupSpec backup_with_wal(bool encrypted) {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "in the file", .date = apple_ns(2024, 2, 1, 9), .handle_id = 1},
                   {.rowid = 2, .chats = {1}, .text = "also in the file", .date = apple_ns(2024, 2, 1, 10), .is_from_me = true}};
    // Kept apart from `messages` so that a reader ignoring the log finds two messages instead of
    // three. Its time, 11:00 after 9:00 and 10:00, puts it last in the expected list.
    db.wal_messages = {{.rowid = 3, .chats = {1}, .text = "only in the log", .date = apple_ns(2024, 2, 1, 11), .handle_id = 1}};
    BackupSpec plan;
    plan.messages = db;
    // Without this the encryption stays unset and the backup is a plain one.
    if (encrypted) plan.encryption = casebind::test::EncryptionSpec{.pass_phrase = kPassPhrase};
    return plan;
}

// Expects one JSON object with a string "text" on each line. Anything else makes the parser or the
// conversion throw, which fails the test.
std::vector<std::string> texts(const std::string& out) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) found.push_back(nlohmann::json::parse(line)["text"]);
    return found;
}

// Adds only the flag, to its own copy of the arguments. The caller must also pass the pass phrase
// as standard input, or the command has none to read.
std::vector<std::string> with_password(std::vector<std::string> args, bool encrypted) {
    if (encrypted) args.push_back("--password-stdin");
    return args;
}

TEST(WriteAheadLog, ReadPackagedVerifiedAndReadAgainWithTheSourceUntouched) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        // Fixes the time zone, so that results do not hang on the machine's own setting.
        casebind::test::ScopedTimeZone zone("UTC");
        TempDir dir;
        // Has to be in place before the first command runs, since the check at the end looks for
        // what the commands left in it.
        casebind::test::PrivateTempFolder temp;
        const fs::path backup = casebind::test::build_backup(backup_with_wal(encrypted), dir / "backup");
        // Taken before any command has touched the backup, and compared only after all of them
        // have run.
        const auto before = casebind::test::snapshot_tree(backup);
        const std::string stdin_text = encrypted ? kPassPhrase + "\n" : "";
        const std::vector<std::string> expected = {"in the file", "also in the file", "only in the log"};

        // Must exist before the command runs to receive its messages, which are examined below.
        casebind::test::LogRecords log;
        auto listed = run_casebind(with_password({"messages", backup.string(), "--chat", "1"}, encrypted), stdin_text);
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(texts(listed.out), expected);
        // The stored files of an encrypted backup are no database to count with.
        const std::int64_t frames =
            encrypted ? 0
                      : casebind::test::wal_frames_by_checkpoint(
                            backup / lexora::stored_file_member(lexora::MESSAGES_DB_HASH), backup / kWalMember);
        // With no frames there would be no log to apply, and the rest of the round would prove
        // nothing.
        if (!encrypted) {
            ASSERT_GT(frames, 0);
        }
        // Both rounds need the message, but only the plain one knows its frame count. There the
        // shorter test for "Applied" means that any message starting with that word must match the
        // full sentence exactly.
        bool told = false;
        for (const auto& [level, message] : log.records()) {
            told = told || message.starts_with("Applied the messages database's write-ahead log (");
            if (!encrypted && message.starts_with("Applied")) {
                EXPECT_EQ(message, "Applied the messages database's write-ahead log (" + std::to_string(frames) + " frames)");
            }
        }
        EXPECT_TRUE(told);

        auto packaged = run_casebind(
            with_password({"package", backup.string(), "--chat", "1", "--out", (dir / "out").string()}, encrypted),
            stdin_text);
        ASSERT_EQ(packaged.status, 0) << packaged.err;
        // The command prints the path of the package and a newline; the last character is cut off
        // to get the path.
        const fs::path package = packaged.out.substr(0, packaged.out.size() - 1);
        lexora::zip::ZipReader zip(package);
        const std::string wal = zip.read_all(kWalMember);
        auto manifest = nlohmann::json::parse(zip.read_all(lexora::PACKAGE_MANIFEST_NAME));
        const fs::path unpacked = dir / "unpacked";
        ASSERT_EQ(run_casebind({"unpack", package.string(), unpacked.string()}).status, 0);
        // Hashes the file as it was unpacked, so the manifest is held to what a user of the
        // package gets. This covers the encrypted round too, where the backup's stored bytes are
        // no use for comparison.
        EXPECT_EQ(manifest["checksums"]["sms_db_wal_sha256"], casebind::test::sha256sum_of(unpacked / kWalMember));
        if (!encrypted) {
            // Carried unchanged: the backup's own bytes.
            EXPECT_EQ(wal, casebind::test::read_file(backup / kWalMember));
        }

        // No pass phrase is given in either round: the package of an encrypted backup must be
        // verifiable without it.
        auto verified = run_casebind({"verify", package.string()});
        EXPECT_EQ(verified.status, 0) << verified.out;
        EXPECT_NE(verified.out.find("ok: sms_db_wal_sha256 matches"), std::string::npos) << verified.out;

        // Reads the unpacked package without a pass phrase as well. The output must equal the
        // first listing byte for byte, so the message from the log has to survive packaging, not
        // just the two in the database.
        auto again = run_casebind({"messages", unpacked.string(), "--chat", "1"});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, listed.out);

        // Covers listing and packaging, the two commands that were given the backup itself.
        EXPECT_EQ(casebind::test::snapshot_tree(backup), before);
        EXPECT_EQ(temp.entries(), std::vector<std::string>{});
    }
}

TEST(WriteAheadLog, PackagesWithoutALogSayNothingOfOne) {
    TempDir dir;
    BackupSpec plan = backup_with_wal(false);
    // The only difference from the backup of the other tests: two messages in the database and
    // none for a log.
    plan.messages->wal_messages.clear();
    const fs::path backup = casebind::test::build_backup(plan, dir / "backup");
    auto packaged = run_casebind({"package", backup.string(), "--chat", "1", "--out", (dir / "out").string()});
    ASSERT_EQ(packaged.status, 0) << packaged.err;
    lexora::zip::ZipReader zip(packaged.out.substr(0, packaged.out.size() - 1));
    // Neither the member nor its checksum may appear. The key has to be absent from the manifest,
    // so an empty or null value would fail as well.
    EXPECT_FALSE(zip.contains(kWalMember));
    auto manifest = nlohmann::json::parse(zip.read_all(lexora::PACKAGE_MANIFEST_NAME));
    EXPECT_FALSE(manifest["checksums"].contains("sms_db_wal_sha256"));
}

// The log is checked like the database: a changed log, a log without its checksum, and a checksum
// without its log all fail.
TEST(WriteAheadLog, VerifyRefusesALogThatDoesNotMatch) {
    TempDir dir;
    const fs::path backup = casebind::test::build_backup(backup_with_wal(false), dir / "backup");
    auto packaged = run_casebind({"package", backup.string(), "--chat", "1", "--out", (dir / "out").string()});
    ASSERT_EQ(packaged.status, 0) << packaged.err;
    const fs::path good = packaged.out.substr(0, packaged.out.size() - 1);
    std::string wal = lexora::zip::ZipReader(good).read_all(kWalMember);
    // Changes one bit of the last byte and keeps the length. Writing the member anew gives it a
    // fitting CRC, which leaves the checksum to show the change.
    wal[wal.size() - 1] = static_cast<char>(wal[wal.size() - 1] ^ 0x01);
    casebind::test::copy_with_member_replaced(good, dir / "edited.casebind", kWalMember, wal);
    auto manifest = nlohmann::ordered_json::parse(lexora::zip::ZipReader(good).read_all(lexora::PACKAGE_MANIFEST_NAME));
    // The log itself stays in this copy. The next one is the reverse: the checksum stays and the
    // log goes.
    manifest["checksums"].erase("sms_db_wal_sha256");
    casebind::test::copy_with_member_replaced(good, dir / "unstated.casebind", lexora::PACKAGE_MANIFEST_NAME,
                                              manifest.dump(2));
    casebind::test::copy_without_member(good, dir / "lacking.casebind", kWalMember);

    // The first text ends before the digest, so it need not be known here; the other two give the
    // reason, which tells a missing checksum from a missing log.
    const std::pair<const char*, std::string> cases[] = {
        {"edited.casebind", "FAILED: sms_db_wal_sha256 "},
        {"unstated.casebind", "FAILED: sms_db_wal_sha256: manifest.json gives no checksum"},
        {"lacking.casebind", "FAILED: sms_db_wal_sha256: the write-ahead log member is missing"},
    };
    for (const auto& [file, failed] : cases) {
        auto r = run_casebind({"verify", (dir / file).string()});
        EXPECT_EQ(r.status, 1) << file;
        // Searches the whole report, so other failed checks may stand beside the expected one.
        EXPECT_NE(r.out.find(failed), std::string::npos) << file << "\n" << r.out;
    }
}

}  // namespace
