// Backups made by iOS 5 to 9 keep their files flat and list them in Manifest.mbdb: plain or
// encrypted, they must list, name and package exactly as the same content in today's layout, and
// their packages must be of today's format.

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "lexora/backup/address_book.h"
#include "lexora/backup/backup_list_text.h"
#include "lexora/core/errors.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/packages/package_build.h"
#include "lexora/packages/package_format.h"
#include "lexora/packages/package_verify.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/private_temp_folder.h"
#include "support/tree_snapshot.h"

namespace {

using namespace casebind::test;
using lexora::BackupExtractor;
namespace fs = std::filesystem;

constexpr const char* kPassPhrase = "old-phone";
constexpr const char* kPhoto = "~/Library/SMS/Attachments/0c/12/IMG_0412.JPG";
constexpr const char* kVideo = "~/Library/SMS/Attachments/3a/10/IMG_0413.MOV";
// An absolute path under /var/mobile, unlike the "~" of the other two. The file must still be
// packaged, and the count of six stored members in the first test depends on it.
constexpr const char* kCard = "/var/mobile/Library/SMS/Attachments/5e/14/Ann.vcf";

// A phone of 2015: seconds since 2001, none of the columns iOS 10 and later added.
MessagesDb ios9_messages() {
    MessagesDb db;
    db.schema = MessagesSchema::Ios9;
    db.wal_mode = false;
    db.handles = {{.rowid = 1, .id = "+15557650001"}, {.rowid = 2, .id = "xxxxxx2015@icloud.com"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15557650001", .handles = {1}},
                {.rowid = 2, .chat_identifier = "xxxxxx2015@icloud.com", .handles = {2}}};
    // Messages 2 and 5 have no text and carry only attachments, two on the first and one on the
    // second. Both chats therefore bring files into the package.
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "Photos from Saturday", .date = apple_seconds(2015, 11, 22, 18, 9, 46), .handle_id = 1},
        {.rowid = 2, .chats = {1}, .date = apple_seconds(2015, 11, 22, 18, 10), .handle_id = 1},
        {.rowid = 3, .chats = {1}, .text = "Thanks!", .date = apple_seconds(2015, 11, 23, 9), .is_from_me = true},
        {.rowid = 4, .chats = {2}, .text = "Did you try to send me a message?", .date = apple_seconds(2015, 11, 30, 10, 48, 40),
         .handle_id = 2},
        {.rowid = 5, .chats = {2}, .date = apple_seconds(2015, 11, 30, 11), .is_from_me = true},
    };
    db.attachments = {
        {.rowid = 1, .messages = {2}, .filename = kPhoto, .mime_type = "image/jpeg", .transfer_name = "IMG_0412.JPG"},
        {.rowid = 2, .messages = {2}, .filename = kVideo, .mime_type = "video/quicktime", .transfer_name = "IMG_0413.MOV"},
        {.rowid = 3, .messages = {5}, .filename = kCard, .mime_type = "text/vcard", .transfer_name = "Ann.vcf"},
    };
    return db;
}

// Builds the same phone content whatever the arguments. Only layout and encryption vary, so any
// difference between two outcomes comes from those and not from the data.
BackupSpec era_backup(bool flat, bool encrypted) {
    BackupSpec plan;
    plan.flat_layout = flat;
    plan.date = utc_date(2015, 12, 1, 20, 15);
    plan.manifest_product_version = "9.3.5";
    plan.product_version = "9.3.5";
    plan.product_type = "iPhone7,2";
    plan.device_name = "Ann's iPhone 6";
    plan.messages = ios9_messages();
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .last = "Lee", .phones = {"(555) 765-0001"}}},
                                        .thumbnails = {{.record_id = 1, .data = "JPEG-THUMB"}}};
    // Not a multiple of the cipher's block, one empty line short of it, and one exactly a block.
    plan.files = {attachment_file(kPhoto, std::string(5000, 'p') + "end"), attachment_file(kVideo, std::string(4096, 'v')),
                  attachment_file(kCard, "BEGIN:VCARD\nFN:Ann Lee\nEND:VCARD\n")};
    if (encrypted) plan.encryption = EncryptionSpec{.pass_phrase = kPassPhrase, .iterations = 10};
    return plan;
}

// What one run yields, in a form that can be compared between layouts. The checks are the
// exception: they are judged for each package by itself.
struct Outcome {
    std::vector<lexora::ConversationInfo> conversations;
    lexora::ContactMap contacts;
    std::map<std::string, std::string> stored_members;  // every member but the dated metadata
    std::vector<lexora::ManifestFileRow> manifest_rows;
    std::vector<lexora::PackageCheck> checks;
};

// Lists, names and packages a backup the way the programs do, checking on the way that the
// backup is left as it was and that no temporary file outlives the extractor.
Outcome run_flow(const fs::path& source, const char* pass_phrase, const fs::path& output) {
    // Taken before the extractor exists, so that any write to the source during loading, listing
    // or packaging shows up in the comparison below.
    const TreeSnapshot before = snapshot_tree(source);
    PrivateTempFolder temp;
    Outcome outcome;
    fs::path package;
    {
        // The extractor lives in a block of its own, so it is closed and destroyed before the
        // source and the temporary folder are examined.
        BackupExtractor extractor(source, lexora::Passphrase(pass_phrase));
        extractor.load();
        outcome.conversations = extractor.get_conversations();
        // The contacts are read through the extractor's own backup, which is available only
        // between load() and close().
        outcome.contacts = lexora::extract_contacts_from_backup(*extractor.backup());
        extractor.set_selected_conversations({1, 2});
        package = lexora::PackageBuild(extractor).run(output, "Ann Lee");
        extractor.close();
    }
    EXPECT_EQ(snapshot_tree(source), before) << source;
    EXPECT_TRUE(temp.files().empty()) << source;

    outcome.checks = lexora::verify_package(package);
    lexora::zip::ZipReader zip(package);
    for (const auto& member : zip.members()) {
        // These four are left out because their bytes may differ between runs. The file list
        // inside Manifest.db is still compared, row by row, through manifest_rows.
        if (member.name == "Manifest.plist" || member.name == "manifest.json" || member.name == "Manifest.db" ||
            member.name == "Info.plist")
            continue;
        outcome.stored_members[member.name] = zip.read_all(member.name);
    }
    outcome.manifest_rows = lexora::package_manifest_rows(package);
    return outcome;
}

TEST(OldLayoutBackups, ListAndPackageAsTheSameContentInTodaysLayout) {
    TempDir tmp;
    // The plain backup in today's layout is the yardstick for both old ones.
    const Outcome modern = run_flow(build_backup(era_backup(false, false), tmp / "modern"), "", tmp / "out-modern");
    // These sizes are asserted first because two empty outcomes would also be equal, and the
    // comparisons below would then prove nothing.
    ASSERT_EQ(modern.conversations.size(), 2u);
    ASSERT_EQ(modern.contacts.size(), 1u);
    // The messages database, the two address books and the three attachments, in two-level folders.
    ASSERT_EQ(modern.stored_members.size(), 6u);
    ASSERT_TRUE(modern.stored_members.count(lexora::stored_file_member(lexora::MESSAGES_DB_HASH)));

    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const std::string name = encrypted ? "old-encrypted" : "old-plain";
        const fs::path source = build_backup(era_backup(true, encrypted), tmp / name);
        // Confirms that the builder really produced the old layout; otherwise the test would
        // compare today's layout with itself.
        ASSERT_TRUE(fs::exists(source / "Manifest.mbdb"));
        ASSERT_FALSE(fs::exists(source / "Manifest.db"));
        ASSERT_TRUE(fs::is_regular_file(source / lexora::MESSAGES_DB_HASH));  // flat, not in "3d/"

        const Outcome old = run_flow(source, encrypted ? kPassPhrase : "", tmp / ("out-" + name));
        EXPECT_EQ(old.conversations, modern.conversations);
        EXPECT_EQ(old.contacts, modern.contacts);
        // Names and contents must both match, so the flat files have to move into two-level
        // folders, and the encrypted ones have to come out as the same plain bytes.
        EXPECT_EQ(old.stored_members, modern.stored_members);
        EXPECT_EQ(old.manifest_rows, modern.manifest_rows);
        EXPECT_TRUE(lexora::all_checks_passed(old.checks));
        // Repeats the verdict check by check, so that a failure names the check that caused it.
        for (const auto& check : old.checks) EXPECT_TRUE(check.ok) << check.text;
    }
}

TEST(OldLayoutBackups, DiscoveryListsThemLikeAnyBackup) {
    TempDir tmp;
    build_backup(era_backup(true, false), tmp / "Backup" / "plain");
    build_backup(era_backup(true, true), tmp / "Backup" / "encrypted");
    // A set makes the order of discovery irrelevant, while a missing backup or an unexpected label
    // still fails the comparison.
    std::set<std::string> labels;
    for (const lexora::BackupInfo& found : lexora::find_available_backups({tmp / "Backup"})) {
        EXPECT_EQ(found.ios_version, "9.3.5");
        // No password is given here, so the version, date, device name and encryption mark must
        // all be readable without one.
        labels.insert(lexora::backup_list_label(found));
    }
    EXPECT_EQ(labels, (std::set<std::string>{"Ann's iPhone 6 (2015-12-01)", "Ann's iPhone 6 (2015-12-01) [Encrypted]"}));
}

TEST(OldLayoutBackups, WrongPasswordFailsAsForTodaysBackups) {
    TempDir tmp;
    PrivateTempFolder temp;
    for (const bool flat : {false, true}) {
        SCOPED_TRACE(flat ? "old layout" : "today's layout");
        const fs::path source = build_backup(era_backup(flat, true), tmp / (flat ? "old" : "new"));
        const TreeSnapshot before = snapshot_tree(source);
        BackupExtractor extractor(source, lexora::Passphrase("not-the-password"));
        // Stays empty if load() throws nothing, so the comparison below also catches a wrong
        // password being accepted.
        std::string refusal;
        try {
            extractor.load();
        } catch (const lexora::WrongPasswordError& e) {
            refusal = e.what();
        }
        EXPECT_EQ(refusal, "Incorrect password for encrypted backup");
        // Closing must also work after a load that failed, and the source must still be unchanged
        // afterwards.
        extractor.close();
        EXPECT_EQ(snapshot_tree(source), before);
    }
    // Checked after both rounds, when each extractor has been destroyed: a refused password must
    // leave no temporary file behind in either layout.
    EXPECT_TRUE(temp.files().empty());
}

}  // namespace
