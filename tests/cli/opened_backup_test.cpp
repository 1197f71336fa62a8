// The backup a command works on is opened once: whatever the command reads of an encrypted backup
// (the address book's names, the listing, the messages, a package's members) goes through the one
// reader its opening made.

#include <gtest/gtest.h>

#include "cli/cli_runner.h"
#include "lexora/crypto/encrypted_backup.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;

TEST(OpenedBackup, EveryCommandOpensAnEncryptedBackupOnce) {
    TempDir tmp;
    BackupSpec plan;
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "hello", .date = apple_ns(2021, 3, 1, 9), .handle_id = 1}};
    plan.messages = db;
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .last = "Lee", .phones = {"555-123-0001"}}},
                                        .thumbnails = {{.record_id = 1, .data = "JPEGDATA"}}};
    plan.encryption = EncryptionSpec{.pass_phrase = "s3cret"};
    const std::string backup = build_backup(plan, tmp / "backup").string();
    fs::create_directories(tmp / "out");

    struct Case {
        std::vector<std::string> args;
        std::string out_holds;  // shows that the address book was read too
    };
    const Case cases[] = {
        {{"conversations", backup, "--password-stdin"}, "Ann Lee"},
        {{"messages", backup, "--chat", "1", "--password-stdin"}, "\"sender_name\": \"Ann Lee\""},
        {{"package", backup, "--all", "--out", (tmp / "out").string(), "--password-stdin"}, ".casebind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const std::uint64_t before = lexora::encrypted_backup_opening_count();
        const CliResult r = run_casebind(c.args, "s3cret\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.out_holds), std::string::npos) << r.out;
        EXPECT_EQ(lexora::encrypted_backup_opening_count() - before, 1u);
    }
}

}  // namespace
