// A real messages database of iOS 9 in the backup layout of its day (files flat, Manifest.mbdb),
// plain and encrypted: the tool lists, packages and verifies it as it does today's backups.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/zip_archive.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/reader_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;

// Used both to encrypt the backup and, with a newline added, as the tool's standard input, so the
// two cannot drift apart.
constexpr const char* kPassPhrase = "family-computer";

// Stores the fixture's bytes unchanged as the messages database, whatever the fixture's own file
// name, in a flat backup marked as version 9.1.
fs::path old_backup_around(const fs::path& chat_db, const fs::path& folder, bool encrypted) {
    BackupSpec plan;
    plan.flat_layout = true;
    plan.manifest_product_version = "9.1";
    plan.product_version = "9.1";
    plan.files = {StoredFile{.domain = "HomeDomain", .relative_path = "Library/SMS/sms.db", .bytes = read_file(chat_db)}};
    if (encrypted) plan.encryption = EncryptionSpec{.pass_phrase = kPassPhrase};
    return build_backup(plan, folder);
}

TEST(CliOldBackup, RealIosNineDatabaseListsPackagesAndVerifiesAsInTodaysLayout) {
    SKIP_WITHOUT_SHARED_FIXTURE(chat_db, "ios/ios9-chat-db/chat.db");
    ScopedTimeZone zone("UTC");
    TempDir tmp;
    backup_around_messages_db(chat_db, tmp / "modern");
    // The same database in the current layout gives the reference listing. Its count of 7 is
    // checked first, so that two equally empty listings could not pass as a match.
    const CliResult modern = run_casebind({"conversations", (tmp / "modern").string(), "--json"});
    ASSERT_EQ(modern.status, 0) << modern.err;
    ASSERT_EQ(nlohmann::json::parse(modern.out).size(), 7u);

    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        // Each round has its own backup folder, and its output folder is named after it, so the
        // rounds do not mix.
        const fs::path backup = old_backup_around(chat_db, tmp / (encrypted ? "old-encrypted" : "old-plain"), encrypted);
        const std::string password = encrypted ? std::string(kPassPhrase) + "\n" : "";
        std::vector<std::string> listing = {"conversations", backup.string(), "--json"};
        std::vector<std::string> packing = {"package", backup.string(), "--all", "--out", (backup.string() + "-out")};
        if (encrypted) {
            listing.push_back("--password-stdin");
            packing.push_back("--password-stdin");
        }
        const CliResult listed = run_casebind(listing, password);
        ASSERT_EQ(listed.status, 0) << listed.err;
        // Compared as text: neither the old layout nor encryption may change a byte of the
        // listing.
        EXPECT_EQ(listed.out, modern.out);

        const CliResult packed = run_casebind(packing, password);
        ASSERT_EQ(packed.status, 0) << packed.err;
        // The tool prints the package's path and a newline, which is cut off here.
        const fs::path package = packed.out.substr(0, packed.out.size() - 1);
        // The package keeps the database under a two-character folder even though the backup was
        // flat, and in the encrypted round its bytes are the decrypted ones.
        EXPECT_EQ(lexora::zip::ZipReader(package).read_all(std::string("3d/") + lexora::MESSAGES_DB_HASH), read_file(chat_db));
        // No password is given, even for the package made from the encrypted backup.
        const CliResult verified = run_casebind({"verify", package.string()});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    }
}

}  // namespace
