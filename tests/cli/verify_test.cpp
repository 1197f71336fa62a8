/*
 * Runs the verify and unpack commands on packages built in a temporary folder and checks their
 * exit status, report lines and error text. A test first builds a good package and then derives
 * damaged copies from it, so a failure can be traced to the one change made. The helpers cut the
 * report into lines and pick out the failed checks, whose order and number the tests compare.
 * Status 1 stands for a failed check or a refused file, 2 for a missing argument.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/packages/package_format.h"
#include "lexora/formats/zip_archive.h"
#include "support/fixtures.h"
#include "support/package_builder.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::run_casebind;
using casebind::test::TempDir;

// Cuts after each newline and drops it. For "a\nb\n" the newlines are found at 1 and 3 and `start`
// moves to 2 and then 4, the size of the text, so the closing newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Keeps the order of the report, which the comparisons by index below depend on.
std::vector<std::string> failed_lines(const std::string& out) {
    std::vector<std::string> failed;
    for (const auto& line : lines_of(out)) {
        // A search backwards from position 0 can match only at the start of the line, so "FAILED:
        // " further along does not count.
        if (line.rfind("FAILED: ", 0) == 0) failed.push_back(line);
    }
    return failed;
}

// The same name reaches the messages database inside the archive and, as a relative path, in an
// unpacked folder.
const std::string kDbMember = lexora::stored_file_member(lexora::MESSAGES_DB_HASH);

TEST(CliVerify, PassesEveryCheckOnAGoodPackage) {
    TempDir tmp;
    auto built = casebind::test::build_test_package(tmp / "good.casebind");
    auto r = run_casebind({"verify", (tmp / "good.casebind").string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto lines = lines_of(r.out);
    // The exact count catches a check that was dropped or skipped without a word, which the loop
    // over the remaining "ok: " lines would miss. A new check in the command must raise it.
    EXPECT_EQ(lines.size(), 12u) << r.out;
    for (const auto& line : lines) EXPECT_EQ(line.rfind("ok: ", 0), 0u) << line;
    // The digest comes from the builder's result, not from the manifest of the package under test.
    EXPECT_NE(r.out.find("ok: sms_db_sha256 matches the SHA-256 of the messages database " + built.messages_db_sha256),
              std::string::npos);
    EXPECT_NE(r.out.find("ok: attachment_count matches the 2 attachment members"), std::string::npos);
}

TEST(CliVerify, FailsNamingTheCheckOnDamagedCopies) {
    TempDir tmp;
    fs::path good = tmp / "good.casebind";
    auto built = casebind::test::build_test_package(good);
    const std::string attachment = lexora::stored_file_member(built.attachment_ids[0]);

    // Edited after packing and zipped again: CRCs fine, checksum not.
    std::string db = lexora::zip::ZipReader(good).read_all(kDbMember);
    // Flipping one bit keeps the length the same, so only the content can give the change away.
    db[db.size() / 2] = static_cast<char>(db[db.size() / 2] ^ 0x01);
    casebind::test::copy_with_member_replaced(good, tmp / "edited.casebind", kDbMember, db);
    // One byte of the stored data changed in place.
    casebind::test::copy_with_member_byte_flipped(good, tmp / "flipped.casebind", kDbMember);
    // The manifest and the Manifest.db row stay as they were, so two checks fail: the row has no
    // member, and the manifest's 2 meets 1 attachment left.
    casebind::test::copy_without_member(good, tmp / "lacking.casebind", attachment);
    // manifest.json with a field missing and one of the wrong type.
    auto manifest = nlohmann::ordered_json::parse(lexora::zip::ZipReader(good).read_all(lexora::PACKAGE_MANIFEST_NAME));
    // Both faults belong to the same check and share one FAILED line. The count is the right
    // number as a string, so it fails for its type, and the separate count check then has nothing
    // to compare.
    manifest.erase("created");
    manifest["attachment_count"] = "2";
    casebind::test::copy_with_member_replaced(good, tmp / "mistyped.casebind", lexora::PACKAGE_MANIFEST_NAME,
                                              manifest.dump(2));
    // An attachment member that no Manifest.db row names.
    const std::string unlisted = lexora::stored_file_member("ab" + std::string(38, '0'));
    // The made-up ID has 2 + 38 = 40 characters, the length of a SHA-1 in hex. The member is
    // counted as an attachment, which gives 3 against the manifest's 2.
    casebind::test::copy_with_member_added(good, tmp / "unlisted.casebind", unlisted, "smuggled bytes");
    // A Manifest.db that is no database.
    casebind::test::copy_with_member_replaced(good, tmp / "nodb.casebind", lexora::MANIFEST_DB_NAME,
                                              std::string(4096, 'z'));
    // A Manifest.db of kilobytes that inflates to far more than its package could honestly hold:
    // not unpacked to the temporary folder past the bound.
    casebind::test::copy_with_member_replaced(good, tmp / "bomb.casebind", lexora::MANIFEST_DB_NAME,
                                              std::string(8u << 20, '\0'));
    // Stops before the number, so the test holds whatever the bound is, as long as 8 MiB of zeros
    // exceeds it.
    const std::string bomb_refused =
        "Member Manifest.db of " + (tmp / "bomb.casebind").string() + " is larger than ";

    // `failed_starts` lists the start of every FAILED line expected for the file, in report order.
    // A further failure, even a justified one, has to be added here.
    struct Case {
        const char* file;
        std::vector<std::string> failed_starts;
    };
    // The first two cases differ in the CRC. The edited database was zipped again with a fitting
    // one, so it can be read and only its checksum differs; the flipped byte contradicts the
    // stored CRC, so the member cannot be read and both checks report it.
    const Case cases[] = {
        {"edited.casebind", {"FAILED: sms_db_sha256 " + built.messages_db_sha256 + " differs"}},
        {"flipped.casebind",
         {"FAILED: CRC check of the members: Cannot read member " + kDbMember,
          "FAILED: sms_db_sha256: the messages database member is missing or unreadable"}},
        {"lacking.casebind",
         {"FAILED: every Manifest.db file row names a member: no member for " + built.attachment_ids[0],
          "FAILED: attachment_count is 2 but the package holds 1 attachment members"}},
        {"mistyped.casebind",
         {"FAILED: manifest.json fields: \"created\" is missing; \"attachment_count\" is not an integer",
          "FAILED: attachment_count: manifest.json gives no count"}},
        {"unlisted.casebind",
         {"FAILED: every attachment member has a Manifest.db row: no row for " + unlisted,
          "FAILED: attachment_count is 2 but the package holds 3 attachment members"}},
        {"nodb.casebind",
         {"FAILED: every Manifest.db file row names a member: Cannot configure database: file is not a database",
          "FAILED: every attachment member has a Manifest.db row: Cannot configure database: file is not a database"}},
        {"bomb.casebind",
         {"FAILED: every Manifest.db file row names a member: " + bomb_refused,
          "FAILED: every attachment member has a Manifest.db row: " + bomb_refused}},
    };
    for (const Case& c : cases) {
        auto r = run_casebind({"verify", (tmp / c.file).string()});
        EXPECT_EQ(r.status, 1) << c.file;
        // The failures are listed on standard output, and standard error carries an error as well.
        EXPECT_NE(r.err.find("casebind: error: "), std::string::npos) << c.file;
        auto failed = failed_lines(r.out);
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same counter.
        ASSERT_EQ(failed.size(), c.failed_starts.size()) << c.file << "\n" << r.out;
        for (std::size_t i = 0; i < failed.size(); ++i) {
            EXPECT_EQ(failed[i].rfind(c.failed_starts[i], 0), 0u) << c.file << ": " << failed[i];
        }
    }

    // A manifest.json one byte over the limit is damaged: not read, so not its fields either.
    const std::string big = "{\"pad\": \"" + std::string(lexora::MAX_PACKAGE_MANIFEST_SIZE - 10, 'x') + "\"}";
    // The text around the padding takes 9 + 2 = 11 characters, so the whole is the limit - 10 +
    // 11, one byte over: 16777217 for the limit of 16777216 in the message below. It is valid
    // JSON, so only its size can be the reason for the refusal.
    casebind::test::copy_with_member_replaced(good, tmp / "big.casebind", lexora::PACKAGE_MANIFEST_NAME, big);
    auto big_run = run_casebind({"verify", (tmp / "big.casebind").string()});
    EXPECT_EQ(big_run.status, 1);
    EXPECT_NE(big_run.out.find("FAILED: manifest.json fields: not readable JSON: Member manifest.json of " +
                               (tmp / "big.casebind").string() + " is larger than 16777216 bytes"),
              std::string::npos)
        << big_run.out;

    casebind::test::write_file(tmp / "text.casebind", "not a zip");
    auto r = run_casebind({"verify", (tmp / "text.casebind").string()});
    EXPECT_EQ(r.status, 1);
    // Position 0 of the whole output: nothing is reported ahead of the archive that could not be
    // opened.
    EXPECT_EQ(r.out.rfind("FAILED: readable ZIP archive: ", 0), 0u) << r.out;
    EXPECT_EQ(run_casebind({"verify"}).status, 2);
}

// A second "manifest.json" slipped in after the real one: a reader that keeps either copy is
// fooled, so no reader keeps any. A package holds files only, so folder entries fail too.
TEST(CliVerify, ForgedDuplicateAndFolderEntriesAreRefused) {
    TempDir tmp;
    const fs::path good = tmp / "good.casebind";
    casebind::test::build_test_package(good);
    const fs::path forged = tmp / "forged.casebind";
    // The real manifest stays in the archive, and the forged one is a second entry under the same
    // name.
    casebind::test::copy_with_member_duplicated(good, forged, lexora::PACKAGE_MANIFEST_NAME, "{\"forged\": true}");

    const fs::path target = tmp / "out";
    auto unpacked = run_casebind({"unpack", forged.string(), target.string()});
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_EQ(unpacked.err, "casebind: error: Not a valid .casebind package: " + forged.string() +
                                " (duplicate member name: manifest.json)\n");
    // The target must not even exist as an empty folder, so the refusal has to come before
    // unpacking creates anything.
    EXPECT_FALSE(fs::exists(target)) << "something was unpacked";

    auto verified = run_casebind({"verify", forged.string()});
    EXPECT_EQ(verified.status, 1);
    // Comparing the whole list shows that this is the only failure reported: the checks on the
    // contents add none of their own.
    EXPECT_EQ(failed_lines(verified.out),
              std::vector<std::string>{"FAILED: readable ZIP archive: Cannot open " + forged.string() +
                                       " as a ZIP archive: duplicate member name: manifest.json"});

    const fs::path folders = tmp / "folders.casebind";
    // A name ending in a slash marks a folder entry in a ZIP archive. The second copy is made from
    // the first, so `folders` holds both entries, and one FAILED line must name them in the order
    // they were added.
    casebind::test::copy_with_member_added(good, tmp / "one-folder.casebind", "../EVILDIR/", "");
    casebind::test::copy_with_member_added(tmp / "one-folder.casebind", folders, "/", "");
    auto with_folders = run_casebind({"verify", folders.string()});
    EXPECT_EQ(with_folders.status, 1);
    EXPECT_EQ(failed_lines(with_folders.out),
              std::vector<std::string>{"FAILED: every member is a file: folder entries ../EVILDIR/, /"})
        << with_folders.out;
}

TEST(CliUnpack, UnpacksIntoTheFolderAndPrintsIt) {
    TempDir tmp;
    casebind::test::build_test_package(tmp / "p.casebind");
    // The test creates neither "out" nor "pkg", so unpacking has to make the parent folder too.
    fs::path target = tmp / "out" / "pkg";
    auto r = run_casebind({"unpack", (tmp / "p.casebind").string(), target.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, target.string() + "\n");
    EXPECT_TRUE(fs::is_regular_file(target / kDbMember));

    casebind::test::write_file(tmp / "other.zip", "x");
    // The target is already there from the first run, yet the error must be about the file that is
    // no package.
    auto refused = run_casebind({"unpack", (tmp / "other.zip").string(), target.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "casebind: error: Not a valid .casebind package: " + (tmp / "other.zip").string() + "\n");
    EXPECT_EQ(run_casebind({"unpack", (tmp / "p.casebind").string()}).status, 2);
}

}  // namespace
