/*
 * Takes single backups through their life: construction from a folder, load, questions about the
 * device, the messages database and attachments, then close. Tests describe a backup in a
 * BackupSpec, let the builder write it to a temporary folder and compare the answers with that
 * plan. A look-up turns a domain and relative path into a file ID through the manifest, and the ID
 * gives the place of the stored file, which is checked again before it is read. The messages
 * database is used where it lies when it is plain and has no log, and otherwise through a private
 * copy that lasts until close or destruction. Both folder layouts, encrypted backups and refused
 * links are covered, and snapshots taken before and after show that the backup folder stays as it
 * was.
 */
#include "lexora/backup/iphone_backup.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "lexora/backup/address_book.h"
#include "lexora/backup/manifest_mbdb.h"
#include "lexora/core/errors.h"
#include "lexora/formats/sqlite.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/mbdb_writer.h"
#include "support/other_account.h"
#include "support/tree_snapshot.h"
#include "support/warning_records.h"
#include "support/owner_only.h"
#include "support/symbolic_links.h"
#include "support/platform.h"

namespace {

using namespace casebind::test;
using lexora::Bytes;
using lexora::iPhoneBackup;
using lexora::LocalDateTime;
namespace fs = std::filesystem;

// The row numbers tie the parts together: chat 1 belongs to handle 1, both messages are in chat 1,
// and the attachment hangs on message 2, which is sent by the owner and has no text. Tests count
// these rows, so a message added here changes their expected numbers.
MessagesDb small_messages() {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551234567"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551234567", .handles = {1}}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "hello", .date = apple_ns(2023, 5, 1), .handle_id = 1},
                   {.rowid = 2, .chats = {1}, .date = apple_ns(2023, 5, 2), .is_from_me = true}};
    // Its size of 10 is the length of "photo-byte", the content that typical_backup stores under
    // the same name.
    db.attachments = {{.rowid = 1,
                       .messages = {2},
                       .filename = "~/Library/SMS/Attachments/ab/01/A1/photo.jpg",
                       .mime_type = "image/jpeg",
                       .transfer_name = "photo.jpg",
                       .total_bytes = 10}};
    return db;
}

// A complete small backup: messages, address book, one attachment.
BackupSpec typical_backup() {
    BackupSpec plan;
    plan.date = utc_date(2024, 3, 9, 14, 30, 5);
    plan.messages = small_messages();
    // One person and one thumbnail, joined by the record number 1. The tests that count contacts
    // rely on this: one name and one photo make the 2 that exercise returns.
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .phones = {"+1 (555) 123-4567"}}},
                                        .thumbnails = {{.record_id = 1, .data = "JPEGDATA"}}};
    plan.files = {attachment_file("~/Library/SMS/Attachments/ab/01/A1/photo.jpg", "photo-byte")};
    return plan;
}

// --- property lists ---------------------------------------------------------------------------

struct PlistCase {
    const char* name;
    PlistFormat format;
    // When false, the phone numbers and the last backup date of the case are lost with the file.
    bool with_info;
    std::optional<std::string> phone_number;
    std::optional<std::string> phone_number_2;
    bool manifest_date;
    // No value means there was no Info.plist to ask; an empty string means that the file was there
    // but gave no number.
    std::optional<std::string> expected_phone;
    std::optional<LocalDateTime> expected_date;
};

void PrintTo(const PlistCase& c, std::ostream* os) { *os << c.name; }

class LoadPlists : public ::testing::TestWithParam<PlistCase> {};

TEST_P(LoadPlists, ReadsDeviceFieldsAndDate) {
    const PlistCase& c = GetParam();
    TempDir dir;
    BackupSpec plan;
    plan.manifest_plist.format = c.format;
    plan.info_plist.format = c.format;
    plan.info_plist.present = c.with_info;
    plan.phone_number = c.phone_number;
    plan.phone_number_2 = c.phone_number_2;
    // The manifest gets its date just in some cases, while Info.plist is always given an older
    // one. The expected date thus tells which of the two was used.
    if (c.manifest_date) plan.date = utc_date(2024, 3, 9, 14, 30, 5);
    plan.last_backup_date = utc_date(2022, 1, 2, 3, 4, 5);
    fs::path folder = build_backup(plan, dir / "00008030-ABC");

    iPhoneBackup backup(folder);
    backup.load();
    EXPECT_FALSE(backup.is_encrypted());
    // The udid comes from the name of the folder, not from a property list.
    EXPECT_EQ(backup.udid(), "00008030-ABC");
    ASSERT_TRUE(backup.manifest().has_value());
    EXPECT_EQ(backup.phone_number(), c.expected_phone);
    EXPECT_EQ(backup.backup_date(), c.expected_date);
    if (c.with_info) {
        EXPECT_EQ(backup.device_name(), "Test iPhone");
        EXPECT_EQ(backup.product_type(), "iPhone12,1");
        EXPECT_EQ(backup.ios_version(), "14.3");
        EXPECT_EQ(backup.serial_number(), "F2LXK0AAAAAA");
    } else {
        // Nothing is put in place of unknown fields here, unlike in the discovery list, which
        // shows a placeholder for the device name.
        EXPECT_FALSE(backup.device_name());
        EXPECT_FALSE(backup.product_type());
        EXPECT_FALSE(backup.ios_version());
        EXPECT_FALSE(backup.serial_number());
        EXPECT_FALSE(backup.phone_number());
    }
}

// These two repeat the numbers that the test writes with utc_date, so the stored UTC time is
// expected as it stands, without a shift to local time.
const LocalDateTime kManifestDate{2024, 3, 9, 14, 30, 5, 0};
const LocalDateTime kInfoDate{2022, 1, 2, 3, 4, 5, 0};

// An empty first number and an absent one both lead to the second. If both are empty, the result
// is an empty string and not an absent value. For the date, the manifest wins, then Info.plist,
// and without either there is none.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadPlists,
    ::testing::Values(
        PlistCase{"xml", PlistFormat::Xml, true, "+1 555 0100", std::nullopt, true, "+1 555 0100", kManifestDate},
        PlistCase{"binary", PlistFormat::Binary, true, "+1 555 0100", std::nullopt, true, "+1 555 0100", kManifestDate},
        PlistCase{"empty_phone_uses_second", PlistFormat::Xml, true, "", "+44 20 7946 0000", true,
                  "+44 20 7946 0000", kManifestDate},
        PlistCase{"missing_phone_uses_second", PlistFormat::Binary, true, std::nullopt, "+44 20 7946 0000", true,
                  "+44 20 7946 0000", kManifestDate},
        PlistCase{"both_phones_empty", PlistFormat::Xml, true, "", "", true, "", kManifestDate},
        PlistCase{"date_from_info_when_manifest_has_none", PlistFormat::Xml, true, "1", std::nullopt, false, "1",
                  kInfoDate},
        PlistCase{"no_info_plist", PlistFormat::Xml, false, "1", std::nullopt, true, std::nullopt, kManifestDate},
        PlistCase{"no_info_plist_no_date", PlistFormat::Binary, false, "1", std::nullopt, false, std::nullopt,
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IPhoneBackup, LoadWithoutManifestPlistFails) {
    TempDir dir;
    BackupSpec plan;
    plan.manifest_plist.present = false;
    fs::path folder = build_backup(plan, dir / "nomanifest");
    iPhoneBackup backup(folder);
    try {
        backup.load();
        // FAIL records the failure and returns without throwing, so the handler below cannot
        // swallow it.
        FAIL() << "load succeeded";
    } catch (const lexora::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Manifest.plist not found in " + folder.string());
    }
}

TEST(IPhoneBackup, DamagedPropertyListsReachTheCaller) {
    // Runs once for each of the two files. Info.plist may be absent, but once it is there its
    // damage fails the load just as damage to Manifest.plist does.
    for (bool damage_info : {false, true}) {
        TempDir dir;
        BackupSpec plan;
        (damage_info ? plan.info_plist : plan.manifest_plist).raw = "<?xml version=\"1.0\"?><plist><dict><key>";
        iPhoneBackup backup(build_backup(plan, dir / "damaged"));
        EXPECT_THROW(backup.load(), lexora::InvalidValueError) << (damage_info ? "Info.plist" : "Manifest.plist");
    }
}

TEST(IPhoneBackup, AManifestThatIsNoDictionaryFailsLikeADamagedOne) {
    TempDir dir;
    BackupSpec plan;
    // Well-formed XML whose root is an array: parsing succeeds, and the failure has to come from
    // the check that the root is a dictionary.
    plan.manifest_plist.raw =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>IsEncrypted</string></array></plist>";
    const fs::path folder = build_backup(plan, dir / "array");
    iPhoneBackup backup(folder);
    try {
        backup.load();
        FAIL() << "load succeeded";
    } catch (const lexora::InvalidValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Manifest.plist in " + folder.string() + " is not a valid property list");
    }
    // A failed load must not leave the unsuitable list behind as if it were a manifest.
    EXPECT_FALSE(backup.manifest());
}

TEST(IPhoneBackup, AnUnreadablePropertyListIsRefusedNotMissing) {
    SKIP_WHERE_PERMISSION_BITS_REFUSE_NOTHING();
    // The Info.plist round matters most: an absent one is accepted in silence, so a refused one
    // has to throw or device details would vanish without a word.
    for (const char* name : {"Manifest.plist", "Info.plist"}) {
        TempDir dir;
        // The other account has to be able to pass through the temporary folder; otherwise the
        // refusal would come from there and not from the one file locked below.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const fs::path folder = build_backup(BackupSpec{}, dir / "backup");
        fs::permissions(folder / name, fs::perms::none);
        const std::string expected = "Permission denied: " + (folder / name).string();
        EXPECT_TRUE(as_another_account([&] {
            try {
                // Constructed inside the callback, so that the reading happens under the other
                // account. Anything but the expected error with the expected text ends in false.
                iPhoneBackup(folder).load();
            } catch (const lexora::PermissionDeniedError& e) {
                return std::string(e.what()) == expected;
            } catch (...) {
            }
            return false;
        })) << name;
    }
}

TEST(IPhoneBackup, EncryptedWithoutPasswordNeedsOne) {
    TempDir dir;
    BackupSpec plan = typical_backup();
    // Sets the flag without giving an EncryptionSpec, and no passphrase is passed to the
    // constructor. Loading still works, so a caller can learn that a password is needed before
    // asking for it.
    plan.is_encrypted = true;
    iPhoneBackup backup(build_backup(plan, dir / "enc"));
    backup.load();
    EXPECT_TRUE(backup.is_encrypted());
    EXPECT_EQ(backup.encrypted_backup(), nullptr);
    // Asks whether the stored file exists, which needs no key. Fetching the path does need one and
    // throws, while the modification time is merely absent.
    EXPECT_TRUE(backup.has_messages_db());
    try {
        backup.get_messages_db_path();
        FAIL() << "no failure";
    } catch (const lexora::InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "Backup not decrypted - password required");
    }
    EXPECT_FALSE(backup.get_messages_db_modified_time());
    EXPECT_TRUE(backup.temp_files().empty());
}

// --- the messages database --------------------------------------------------------------------

TEST(IPhoneBackup, PlainMessagesDatabaseIsTheStoredFile) {
    TempDir dir;
    fs::path folder = build_backup(typical_backup(), dir / "plain");
    iPhoneBackup backup(folder);
    backup.load();
    fs::path db_path = backup.get_messages_db_path();
    // The folder "3d" is the first two characters of the hash. Getting the stored file itself,
    // with no temporary file listed, shows that a plain database without a log is not copied.
    EXPECT_EQ(db_path, folder / "3d" / lexora::MESSAGES_DB_HASH);
    EXPECT_TRUE(backup.has_messages_db());
    EXPECT_TRUE(backup.get_messages_db_modified_time().has_value());
    EXPECT_TRUE(backup.temp_files().empty());

    // The builder stores it where a real backup does, and it reads as a messages database.
    auto db = lexora::sqlite::Database::open_read_only(db_path);
    // ROWID has to be qualified with the table, since the join table has a column of that name
    // too. Both messages sit in one chat, so the join gives 2.
    auto stmt = db.prepare("SELECT COUNT(*) AS n FROM message JOIN chat_message_join ON message_id = message.ROWID");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.get_int("n"), 2);
}

// With its write-ahead log, the database is read from a private copy of both, side by side, which
// goes at close; a later read copies afresh.
TEST(IPhoneBackup, MessagesDatabaseWithItsLogIsReadFromAPrivateCopy) {
    TempDir dir;
    BackupSpec plan = typical_backup();
    // Message 3 exists in the log alone, which makes its use visible in the row count.
    plan.messages->wal_messages = {{.rowid = 3, .chats = {1}, .text = "logged", .date = apple_ns(2023, 5, 3), .handle_id = 1}};
    fs::path folder = build_backup(plan, dir / "plain");
    iPhoneBackup backup(folder);
    backup.load();
    const fs::path copy = backup.get_messages_db_path();
    ASSERT_TRUE(backup.messages_db_wal_path());
    // SQLite looks for the log beside the database, under the database's name with "-wal" added.
    // Under any other name it would be passed over and message 3 would be lost.
    EXPECT_EQ(*backup.messages_db_wal_path(), copy.parent_path() / "sms.db-wal");
    // The private folder lies in the temporary folder (named by Windows with a closing separator).
    EXPECT_EQ(copy.parent_path().parent_path().parent_path(), (fs::temp_directory_path() / "").parent_path());
    // Checked before the copy is first opened through the backup: both files are still byte for
    // byte those of the backup, with the log not yet merged.
    EXPECT_EQ(read_file(copy), read_file(folder / "3d" / lexora::MESSAGES_DB_HASH));
    EXPECT_EQ(read_file(*backup.messages_db_wal_path()), read_file(stored_path(folder, "HomeDomain", "Library/SMS/sms.db-wal")));
    // Opens the database anew on each call, so the last call, after close, shows that a fresh copy
    // is made. The result is 3 with the log and would be 2 without it; -1 stands for no row or no
    // value.
    auto count = [&] {
        auto db = backup.open_messages_database();
        auto stmt = db.prepare("SELECT COUNT(*) FROM message");
        return stmt.step() ? stmt.get_int(0).value_or(-1) : -1;
    };
    EXPECT_EQ(count(), 3);
    backup.close();
    // The whole folder goes, and with it anything SQLite may have put beside the copy.
    EXPECT_FALSE(fs::exists(copy.parent_path()));
    EXPECT_FALSE(backup.messages_db_wal_path());
    EXPECT_EQ(count(), 3);
}

// A manifest that lists a log the backup does not hold: the database is read as it is, and the
// log says so.
TEST(IPhoneBackup, ALogListedButNotHeldIsToldAndPassedOver) {
    TempDir dir;
    BackupSpec plan = typical_backup();
    // Listed in the manifest, but with no file written for it.
    plan.files.push_back({.domain = "HomeDomain", .relative_path = "Library/SMS/sms.db-wal", .bytes = "x", .on_disk = false});
    fs::path folder = build_backup(plan, dir / "plain");
    iPhoneBackup backup(folder);
    backup.load();
    // Created after load, so the single warning belongs to the request for the path.
    LogRecords log;
    EXPECT_EQ(backup.get_messages_db_path(), folder / "3d" / lexora::MESSAGES_DB_HASH);
    EXPECT_FALSE(backup.messages_db_wal_path());
    EXPECT_EQ(warnings(log).size(), 1u);
}

// A backup without messages is no error for these two questions: both answer without throwing.
TEST(IPhoneBackup, MissingMessagesDatabase) {
    TempDir dir;
    iPhoneBackup backup(build_backup(BackupSpec{}, dir / "empty"));
    backup.load();
    EXPECT_FALSE(backup.has_messages_db());
    EXPECT_FALSE(backup.get_messages_db_modified_time());
}

TEST(IPhoneBackup, GetFilePathJoinsPrefixFolder) {
    // No such folder needs to exist, because constructing the object and joining a path read
    // nothing that has to be there. "abcdef" goes into "ab", its first two characters.
    iPhoneBackup backup("/backups/X");
    EXPECT_EQ(backup.get_file_path("abcdef"), fs::path("/backups/X/ab/abcdef"));
    // With a closing slash the last component of the path is empty, so the name has to be taken
    // from the component before it.
    EXPECT_EQ(iPhoneBackup("/backups/Y/").udid(), "Y");
}

// --- look-ups and attachments -----------------------------------------------------------------

struct AttachmentCase {
    const char* name;
    std::string filename_column;   // as the messages database stores it
    std::optional<StoredFile> stored;  // what the backup holds
    // No value means not found, while an empty string means found with no content; the
    // "empty_file" case depends on the difference.
    std::optional<std::string> expected;
};

void PrintTo(const AttachmentCase& c, std::ostream* os) { *os << c.filename_column; }

class AttachmentNames : public ::testing::TestWithParam<AttachmentCase> {};

// Each case stores at most one file, so data that comes back can only be that file's.
TEST_P(AttachmentNames, ResolveToMediaDomainFiles) {
    const AttachmentCase& c = GetParam();
    TempDir dir;
    BackupSpec plan;
    if (c.stored) plan.files = {*c.stored};
    iPhoneBackup backup(build_backup(plan, dir / "att"));
    backup.load();
    std::optional<Bytes> data = backup.get_attachment_data(c.filename_column);
    if (c.expected) {
        // Stops the test before the next line reads an optional that holds nothing.
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(*data, to_bytes(*c.expected));
    } else {
        EXPECT_FALSE(data.has_value());
    }
}

// Makes a file in the domain that attachments are looked up in. The cases that leave that domain,
// the listing or the disk spell out their StoredFile instead.
StoredFile media(std::string relative, std::string bytes) {
    return StoredFile{.domain = "MediaDomain", .relative_path = std::move(relative), .bytes = std::move(bytes)};
}

// A leading "~/" or leading slashes are removed before the look-up: "//Library/x" becomes
// "Library/x". The rest is kept, so "/var/mobile/Library/x" is searched as "var/mobile/Library/x"
// and not shortened further. A file must be listed, lie on disk and belong to MediaDomain; failing
// one of these gives no data and no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttachmentNames,
    ::testing::Values(
        AttachmentCase{"tilde", "~/Library/SMS/Attachments/ab/01/X/a.jpg",
                       media("Library/SMS/Attachments/ab/01/X/a.jpg", "A"), "A"},
        AttachmentCase{"two_slashes", "//Library/SMS/Attachments/b.jpg", media("Library/SMS/Attachments/b.jpg", "B"),
                       "B"},
        AttachmentCase{"one_slash", "/var/mobile/Library/SMS/Attachments/c.jpg",
                       media("var/mobile/Library/SMS/Attachments/c.jpg", "C"), "C"},
        AttachmentCase{"no_prefix", "Library/SMS/Attachments/d.jpg", media("Library/SMS/Attachments/d.jpg", "D"),
                       "D"},
        // Only the leading "~/" goes: nothing else in the name is rewritten.
        AttachmentCase{"tilde_not_expanded_twice", "~/~/Library/e.jpg", media("~/Library/e.jpg", "E"), "E"},
        AttachmentCase{"empty_file", "~/Library/SMS/Attachments/empty", media("Library/SMS/Attachments/empty", ""),
                       ""},
        AttachmentCase{"not_listed", "~/Library/SMS/Attachments/f.jpg",
                       StoredFile{.relative_path = "Library/SMS/Attachments/f.jpg", .bytes = "F", .listed = false},
                       std::nullopt},
        AttachmentCase{"listed_not_on_disk", "~/Library/SMS/Attachments/g.jpg",
                       StoredFile{.relative_path = "Library/SMS/Attachments/g.jpg", .bytes = "G", .on_disk = false},
                       std::nullopt},
        AttachmentCase{"other_domain", "~/Library/SMS/Attachments/h.jpg",
                       StoredFile{.domain = "HomeDomain", .relative_path = "Library/SMS/Attachments/h.jpg", .bytes = "H"},
                       std::nullopt},
        AttachmentCase{"nothing_stored", "~/Library/SMS/Attachments/i.jpg", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IPhoneBackup, WithoutManifestDbNothingIsFound) {
    TempDir dir;
    BackupSpec plan = typical_backup();
    // The backup still loads, since load needs Manifest.plist. Without Manifest.db, look-ups
    // answer with nothing and do not throw.
    plan.write_manifest_db = false;
    iPhoneBackup backup(build_backup(plan, dir / "nodb"));
    backup.load();
    EXPECT_FALSE(backup.lookup_file_hash("Library/SMS/sms.db", "HomeDomain"));
    EXPECT_FALSE(backup.get_attachment_data("~/Library/SMS/Attachments/ab/01/A1/photo.jpg"));
    EXPECT_TRUE(backup.has_messages_db());  // the stored file is there all the same

    // A manifest that appears later is found: absence is not remembered.
    BackupSpec with_db = typical_backup();
    // Writes into the same folder while the backup object stays in use, and the next request is
    // made without another load.
    build_backup(with_db, dir / "nodb");
    EXPECT_EQ(backup.get_attachment_data("~/Library/SMS/Attachments/ab/01/A1/photo.jpg"), to_bytes("photo-byte"));
}

TEST(IPhoneBackup, LookupIsExactAndDefaultsToMediaDomain) {
    TempDir dir;
    iPhoneBackup backup(build_backup(typical_backup(), dir / "lookup"));
    backup.load();
    EXPECT_EQ(backup.lookup_file_hash("Library/SMS/sms.db", "HomeDomain"), lexora::MESSAGES_DB_HASH);
    EXPECT_EQ(backup.lookup_file_hash("Library/AddressBook/AddressBook.sqlitedb", "HomeDomain"),
              lexora::CONTACTS_DB_HASH);
    EXPECT_EQ(backup.lookup_file_hash(lexora::CONTACTS_IMAGES_RELATIVE_PATH, "HomeDomain"),
              lexora::CONTACTS_IMAGES_DB_HASH);
    EXPECT_EQ(backup.lookup_file_hash("Library/SMS/Attachments/ab/01/A1/photo.jpg"),
              file_id("MediaDomain", "Library/SMS/Attachments/ab/01/A1/photo.jpg"));
    EXPECT_FALSE(backup.lookup_file_hash("Library/SMS/sms.db"));  // not in MediaDomain
    // A pattern match would ignore case for ASCII letters and accept "%" as a wildcard, so this
    // line and the next demand plain equality.
    EXPECT_FALSE(backup.lookup_file_hash("library/sms/sms.db", "HomeDomain"));
    EXPECT_FALSE(backup.lookup_file_hash("Library/SMS/sms.d%", "HomeDomain"));
    // Placed into the query text, this domain would close the quotation and make the condition
    // true for any row. As a bound value it is just a domain that nobody has.
    EXPECT_FALSE(backup.lookup_file_hash("Library/SMS/sms.db", "HomeDomain' OR '1'='1"));
}

// A crafted manifest must not make the backup read files outside its folder.
TEST(IPhoneBackup, FileIdThatLeavesTheFolderIsNotRead) {
    TempDir dir;
    fs::path folder = build_backup(BackupSpec{}, dir / "crafted");
    write_file(dir / "secret.txt", "outside");
    // "<folder>/./" + "./../secret.txt" is the file beside the folder.
    const std::string crafted_id = "./../secret.txt";
    // Makes sure that the joined path really leads to an existing file. Without this, the refusal
    // at the end could be nothing more than a file that was not found.
    ASSERT_TRUE(fs::exists(iPhoneBackup(folder).get_file_path(crafted_id)));
    {
        // The block ends the connection before the backup opens the same manifest.
        auto db = lexora::sqlite::Database::open_read_write(folder / "Manifest.db");
        db.prepare("INSERT INTO Files (fileID, domain, relativePath, flags) VALUES (?, 'MediaDomain', ?, 1)")
            .bind(1, crafted_id)
            .bind(2, "Library/SMS/Attachments/x.txt")
            .run();
    }
    iPhoneBackup backup(folder);
    backup.load();
    // The look-up hands the ID on as it is stored. The check against leaving the folder happens
    // when the file is to be read, so code that uses an ID from here must not skip that step.
    EXPECT_EQ(backup.lookup_file_hash("Library/SMS/Attachments/x.txt"), crafted_id);
    EXPECT_FALSE(backup.get_attachment_data("~/Library/SMS/Attachments/x.txt"));
}

// A link where a stored file belongs (or where its two-character folder belongs) could make us
// read, and put into a package, any file the user can read.
TEST(IPhoneBackup, StoredFilesReachedThroughALinkAreNotRead) {
    SKIP_WITHOUT_SYMBOLIC_LINKS();
    TempDir dir;
    const fs::path folder = build_backup(typical_backup(), dir / "linked");
    write_file(dir / "private.key", "secret");
    const fs::path photo = stored_path(folder, "MediaDomain", "Library/SMS/Attachments/ab/01/A1/photo.jpg");
    // First variant: the stored file itself is replaced by a link.
    fs::remove(photo);
    fs::create_symlink(dir / "private.key", photo);
    const fs::path sms = folder / "3d" / lexora::MESSAGES_DB_HASH;
    // Second variant: the two-character folder becomes a link while the file inside stays a
    // regular one. Testing the last component alone would let this through.
    fs::rename(sms.parent_path(), dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", sms.parent_path());

    iPhoneBackup backup(folder);
    backup.load();
    EXPECT_FALSE(backup.get_attachment_data("~/Library/SMS/Attachments/ab/01/A1/photo.jpg"));
    EXPECT_FALSE(backup.has_messages_db());
    // The same error type as for a backup that holds no messages database in readable form;
    // has_messages_db gives the matching answer beforehand.
    EXPECT_THROW(backup.get_messages_db_path(), lexora::InvalidValueError);
    EXPECT_FALSE(backup.stored_file(lexora::MESSAGES_DB_HASH));
    // Another stored file is still given, so the links are refused one by one and the backup as a
    // whole stays usable.
    EXPECT_TRUE(backup.stored_file(lexora::CONTACTS_DB_HASH));

    // The backup folder itself may be reached through a link: the user may have moved it.
    fs::create_directory_symlink(dir / "linked", dir / "moved");
    iPhoneBackup moved(dir / "moved");
    moved.load();
    EXPECT_TRUE(moved.stored_file(lexora::CONTACTS_DB_HASH));

    // Nor are its property lists read through links.
    fs::rename(folder / "Info.plist", dir / "Info.plist");
    // A linked Info.plist is treated as absent: load succeeds and the device name stays unknown.
    fs::create_symlink(dir / "Info.plist", folder / "Info.plist");
    iPhoneBackup linked_info(folder);
    linked_info.load();
    EXPECT_FALSE(linked_info.device_name());
    fs::rename(folder / "Manifest.plist", dir / "Manifest.plist");
    fs::create_symlink(dir / "Manifest.plist", folder / "Manifest.plist");
    // Manifest.plist is required, so here a link makes the load fail. The error is
    // InvalidValueError, not the FileNotFoundError of a folder without that file.
    EXPECT_THROW(iPhoneBackup(folder).load(), lexora::InvalidValueError);
}

// --- the layout of iOS 9 and earlier (Manifest.mbdb, files flat) ------------------------------

// What the folder holds decides the layout: Manifest.mbdb without Manifest.db. The version the
// property lists claim never does, and a stray Manifest.mbdx (older iTunes) is no manifest.
TEST(IPhoneBackup, LayoutIsDecidedByTheManifestTheFolderHolds) {
    struct Case {
        // Shown through SCOPED_TRACE, because one test body runs all the cases.
        const char* name;
        bool flat;
        const char* product_version;
        // Null means that nothing is added.
        const char* stray_file;  // written beside the manifest, garbage
    };
    const Case cases[] = {
        {"old layout", true, "9.3.5", nullptr},
        {"old layout claiming iOS 14", true, "14.3", nullptr},
        {"old layout with a stray Manifest.mbdx", true, "5.1.1", "Manifest.mbdx"},
        {"today's layout claiming iOS 9", false, "9.3.5", nullptr},
        {"today's layout with a stray Manifest.mbdb", false, "14.3", "Manifest.mbdb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BackupSpec plan = typical_backup();
        plan.flat_layout = c.flat;
        // The version is set in both property lists, so neither can tip the decision. The stray
        // files hold garbage, and a backup that tried to read one would not pass the checks below.
        plan.manifest_product_version = c.product_version;
        plan.product_version = c.product_version;
        const fs::path folder = build_backup(plan, dir / "backup");
        if (c.stray_file) write_file(folder / c.stray_file, "mbdx\x02\x00 not a manifest of ours");
        iPhoneBackup backup(folder);
        backup.load();
        EXPECT_EQ(backup.has_flat_layout(), c.flat);
        // The flat layout puts the file directly in the folder; the other one adds the
        // two-character folder between.
        EXPECT_EQ(backup.get_file_path(lexora::MESSAGES_DB_HASH),
                  c.flat ? folder / lexora::MESSAGES_DB_HASH : folder / "3d" / lexora::MESSAGES_DB_HASH);
        EXPECT_TRUE(backup.has_messages_db());
        // The ID is the same in both layouts; just the place of the file differs.
        EXPECT_EQ(backup.lookup_file_hash("Library/SMS/sms.db", "HomeDomain"), lexora::MESSAGES_DB_HASH);
        const auto photo = backup.get_attachment_data("~/Library/SMS/Attachments/ab/01/A1/photo.jpg");
        ASSERT_TRUE(photo);
        EXPECT_EQ(std::string(photo->begin(), photo->end()), "photo-byte");
        // Reads the address book as well, so the layout has to hold for all stored files and not
        // just for those asked for above. typical_backup has one person.
        EXPECT_EQ(lexora::extract_contacts_from_backup(backup).size(), 1u);
    }
}

// Damage is told when the backup is opened, with the place, plain or encrypted alike.
TEST(IPhoneBackup, DamagedOldManifestFailsWhenTheBackupIsOpened) {
    // The number 4096 is the size that the record states, not content, so the manifest itself is
    // short.
    const std::string whole = manifest_mbdb_bytes({mbdb_file("HomeDomain", "Library/SMS/sms.db", 4096)});
    std::string absurd = whole;
    // The first record starts at byte 6, after the header, with a two-byte length, high byte
    // first: 255 * 256 + 254 = 65,534, far beyond the end of this manifest.
    absurd[6] = '\xFF';  // the domain claims 65,534 bytes
    absurd[7] = '\xFE';
    // A sound manifest followed by the first 30 bytes of another record. The domain takes 2 + 10
    // bytes and the path needs 2 + 18, so 32 are required and the path breaks off two bytes early.
    const std::string record_past_end = manifest_mbdb_bytes({mbdb_file("HomeDomain", "a", 1)}) + whole.substr(6, 30);
    const std::pair<const char*, std::string> cases[] = {
        {"truncated", whole.substr(0, whole.size() - 3)},
        {"a record running past the end", record_past_end},
        {"an absurd string length", absurd},
    };
    // The folder is built once per round and just the manifest is overwritten. Encrypted backups
    // take another way through load, yet must report the damage in the same words.
    for (const bool encrypted : {false, true}) {
        TempDir dir;
        BackupSpec plan = typical_backup();
        plan.flat_layout = true;
        if (encrypted) plan.encryption = EncryptionSpec{.pass_phrase = "pass"};
        const fs::path folder = build_backup(plan, dir / "backup");
        for (const auto& [name, bytes] : cases) {
            SCOPED_TRACE(std::string(name) + (encrypted ? ", encrypted" : ", plain"));
            write_file(folder / "Manifest.mbdb", bytes);
            iPhoneBackup backup(folder, lexora::Passphrase(encrypted ? "pass" : ""));
            try {
                backup.load();
                // ADD_FAILURE does not return, so the remaining cases still run.
                ADD_FAILURE() << "opened a backup whose manifest is damaged";
            } catch (const lexora::InvalidValueError& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with("damaged Manifest.mbdb: ")) << e.what();
                EXPECT_NE(std::string(e.what()).find(" at byte "), std::string::npos) << e.what();
            }
        }
    }
}

// An old manifest's link is never followed, nor is a file read that lies under a link's ID.
TEST(IPhoneBackup, OldManifestLinksAreNoFiles) {
    TempDir dir;
    BackupSpec plan = typical_backup();
    plan.flat_layout = true;
    const fs::path folder = build_backup(plan, dir / "backup");
    const std::string raw = read_file(folder / "Manifest.mbdb");
    // The bytes are viewed as unsigned without copying, so raw has to outlive the call.
    std::vector<lexora::MbdbRecord> records =
        lexora::parse_manifest_mbdb({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    for (lexora::MbdbRecord& record : records) {
        if (record.relative_path != "Library/SMS/Attachments/ab/01/A1/photo.jpg") continue;
        // In octal this is 0120755: the type bits 0120000 mark a symbolic link on POSIX systems,
        // and 0755 are the permissions.
        record.mode = 0xA1ED;
        record.link_target = "/private/var/mobile/Library/SMS/sms.db";
    }
    // Writing back the parsed records leaves all entries but the photo's as they were.
    write_file(folder / "Manifest.mbdb", manifest_mbdb_bytes(records));
    const std::string photo_id = file_id("MediaDomain", "Library/SMS/Attachments/ab/01/A1/photo.jpg");
    // The photo still lies under its ID, so the refusal below is due to the entry being a link and
    // not to an absent file.
    ASSERT_TRUE(fs::is_regular_file(folder / photo_id));

    iPhoneBackup backup(folder);
    backup.load();
    EXPECT_FALSE(backup.lookup_file_hash("Library/SMS/Attachments/ab/01/A1/photo.jpg"));
    EXPECT_FALSE(backup.get_attachment_data("~/Library/SMS/Attachments/ab/01/A1/photo.jpg"));
}

TEST(IPhoneBackup, CloseTwiceAndReuse) {
    TempDir dir;
    iPhoneBackup backup(build_backup(typical_backup(), dir / "close"));
    backup.load();
    // Opens the manifest, so that the first close has something to release; the second one then
    // has to cope with nothing being left.
    ASSERT_TRUE(backup.lookup_file_hash("Library/SMS/sms.db", "HomeDomain"));
    backup.close();
    backup.close();
    EXPECT_TRUE(backup.temp_files().empty());
    // Still usable: the manifest opens again on the next look-up.
    EXPECT_EQ(backup.get_attachment_data("~/Library/SMS/Attachments/ab/01/A1/photo.jpg"), to_bytes("photo-byte"));
    backup.close();
}

// --- the real partial backup --------------------------------------------------------------------

TEST(IPhoneBackupRealManifest, LooksUpRealRows) {
    SKIP_WITHOUT_SHARED_FIXTURE(folder, "ios/partial-backup/backup");
    iPhoneBackup backup(folder);
    // It has no Manifest.plist, so it does not load; look-ups need only Manifest.db.
    EXPECT_THROW(backup.load(), lexora::FileNotFoundError);
    // Works even after the failed load above, so a look-up must not depend on state that load sets
    // up.
    EXPECT_EQ(backup.lookup_file_hash("Library/SMS/sms.db", "HomeDomain"), lexora::MESSAGES_DB_HASH);
    EXPECT_EQ(backup.lookup_file_hash("Library/AddressBook/AddressBook.sqlitedb", "HomeDomain"),
              lexora::CONTACTS_DB_HASH);
    EXPECT_EQ(backup.lookup_file_hash(lexora::CONTACTS_IMAGES_RELATIVE_PATH, "HomeDomain"),
              lexora::CONTACTS_IMAGES_DB_HASH);
    EXPECT_EQ(backup.lookup_file_hash("Media/Recordings/Recordings.db"), "303e04f2a5b473c5ca2127d65365db4c3e055c05");
    EXPECT_EQ(backup.lookup_file_hash("ChatStorage.sqlite", "AppDomainGroup-group.net.whatsapp.WhatsApp.shared"),
              "7c7fba66680ef796b916b067077cc246adacf01d");
    // Pairs the manifest does not list.
    EXPECT_FALSE(backup.lookup_file_hash("Library/SMS/sms.db", "MediaDomain"));
    EXPECT_FALSE(backup.lookup_file_hash("Library/SMS/Attachments/none.jpg"));
    // The messages database is stored; the address book is listed but absent.
    EXPECT_TRUE(backup.has_messages_db());
    EXPECT_FALSE(fs::exists(backup.get_file_path(lexora::CONTACTS_DB_HASH)));
}

TEST(IPhoneBackupRealManifest, ListedFileMissingOnDiskGivesNoData) {
    SKIP_WITHOUT_SHARED_FIXTURE(folder, "ios/partial-backup/backup");
    iPhoneBackup backup(folder);
    // Confirms that the manifest lists the file, which leaves its absence on disk as the reason
    // for the empty answers. Both spellings are reduced to the same relative path.
    ASSERT_TRUE(backup.lookup_file_hash("Media/Recordings/AssetManifest.plist"));
    EXPECT_FALSE(backup.get_attachment_data("~/Media/Recordings/AssetManifest.plist"));
    EXPECT_FALSE(backup.get_attachment_data("/Media/Recordings/AssetManifest.plist"));
}

// --- encrypted backups ----------------------------------------------------------------------

fs::path encrypted_backup(const TempDir& dir, const std::string& pass_phrase) {
    // The caller's TempDir has to outlive the returned path, since the folder goes away with it.
    BackupSpec plan = typical_backup();
    plan.encryption = EncryptionSpec{.pass_phrase = pass_phrase};
    return build_backup(plan, dir / "encrypted");
}

TEST(IPhoneBackupEncrypted, DecryptsTheMessagesDatabaseOnceIntoAPrivateCopy) {
    TempDir dir;
    fs::path folder = encrypted_backup(dir, "open sesame");
    TreeSnapshot before = snapshot_tree(folder);
    // Declared outside the block so that the file can still be checked after the backup object is
    // gone.
    fs::path copy;
    {
        iPhoneBackup backup(folder, lexora::Passphrase("open sesame"));
        backup.load();
        ASSERT_TRUE(backup.is_encrypted());
        ASSERT_NE(backup.encrypted_backup(), nullptr);
        EXPECT_TRUE(backup.has_messages_db());

        copy = backup.get_messages_db_path();
        // A second request gives the same path, so the database is decrypted once and then reused.
        EXPECT_EQ(backup.get_messages_db_path(), copy);
        EXPECT_EQ(backup.temp_files(), std::vector<fs::path>{copy});
        EXPECT_EQ(copy.extension(), ".db");
        EXPECT_EQ(copy.parent_path().parent_path(), casebind::test::temp_folder());  // the private folder
        // The copy holds readable messages, so nobody but the owner may open it.
        EXPECT_TRUE(casebind::test::owner_only(copy));
        {
            // Sits in its own block so that the database is closed before the backup deletes the
            // file; Windows, for one, does not normally remove an open file.
            auto db = lexora::sqlite::Database::open_read_only(copy);
            auto stmt = db.prepare("SELECT text FROM message WHERE ROWID = 1");
            ASSERT_TRUE(stmt.step());
            EXPECT_EQ(stmt.get_text(0), "hello");
        }
        EXPECT_TRUE(backup.get_messages_db_modified_time().has_value());
        // Asking for the time has not produced a second decrypted file.
        EXPECT_EQ(backup.temp_files().size(), 1u);

        EXPECT_EQ(backup.lookup_file_hash("Library/SMS/sms.db", "HomeDomain"), lexora::MESSAGES_DB_HASH);
        EXPECT_FALSE(backup.lookup_file_hash("Library/SMS/sms.db"));
        EXPECT_EQ(backup.get_attachment_data("~/Library/SMS/Attachments/ab/01/A1/photo.jpg"), to_bytes("photo-byte"));
        EXPECT_FALSE(backup.get_attachment_data("~/Library/SMS/Attachments/absent.jpg"));

        backup.close();
        EXPECT_FALSE(fs::exists(copy));
        // The remembered path is cleared along with the file. If it stayed, the next request would
        // return a path that no longer exists.
        EXPECT_FALSE(backup.decrypted_sms_db_path());
        // Still usable after close: the next request decrypts again, into a new file.
        copy = backup.get_messages_db_path();
        EXPECT_TRUE(fs::exists(copy));
    }
    // Going out of scope without close removes the copy too.
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(snapshot_tree(folder), before);
}

TEST(IPhoneBackupEncrypted, WrongPassphraseFailsAtLoad) {
    TempDir dir;
    fs::path folder = encrypted_backup(dir, "right");
    iPhoneBackup backup(folder, lexora::Passphrase("wrong"));
    try {
        // The passphrase is tested during load, before any question about content. After the
        // failure no decrypting object and no temporary file may remain.
        backup.load();
        FAIL() << "load succeeded";
    } catch (const lexora::WrongPasswordError& e) {
        EXPECT_STREQ(e.what(), "Incorrect password for encrypted backup");
    }
    EXPECT_EQ(backup.encrypted_backup(), nullptr);
    EXPECT_TRUE(backup.temp_files().empty());
}

// --- nothing in the backup changes ------------------------------------------------------------

// Returns how many names and photos the address book gave.
std::size_t exercise(iPhoneBackup& backup) {
    // Called anew on each run, so the second run in a test also shows that a closed backup can be
    // loaded again.
    backup.load();
    std::size_t contacts = lexora::extract_contacts_from_backup(backup).size() +
                           lexora::extract_contact_photos_from_backup(backup).size();
    (void)backup.has_messages_db();
    (void)backup.get_messages_db_modified_time();
    (void)backup.lookup_file_hash("Library/SMS/sms.db", "HomeDomain");
    (void)backup.lookup_file_hash("Library/SMS/Attachments/none.jpg");
    (void)backup.get_attachment_data("~/Library/SMS/Attachments/ab/01/A1/photo.jpg");
    (void)backup.get_attachment_data("~/Library/SMS/Attachments/absent.jpg");
    {
        // The block closes this connection before backup.close() removes the copy that an
        // encrypted backup gives.
        auto db = lexora::sqlite::Database::open_read_only(backup.get_messages_db_path());
        auto stmt = db.prepare("SELECT COUNT(*) FROM message");
        EXPECT_TRUE(stmt.step());
    }
    backup.close();
    return contacts;
}

// Load, look-ups, attachments, the messages database, the address book and close, twice: every
// file keeps its bytes and none is added, for a plain backup and for an encrypted one.
TEST(IPhoneBackupReadOnly, FixtureBackupIsUnchanged) {
    // No value means a plain backup, which is then opened with an empty passphrase.
    for (std::optional<std::string> pass_phrase : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
        SCOPED_TRACE(pass_phrase ? "encrypted" : "plain");
        TempDir dir;
        BackupSpec plan = typical_backup();
        if (pass_phrase) plan.encryption = EncryptionSpec{.pass_phrase = *pass_phrase};
        fs::path folder = build_backup(plan, dir / "evidence");
        TreeSnapshot before = snapshot_tree(folder);
        // Guards the comparison at the end: two snapshots of an almost empty folder would be equal
        // without proving much.
        ASSERT_GT(before.size(), 5u);
        {
            iPhoneBackup backup(folder, lexora::Passphrase(pass_phrase.value_or("")));
            EXPECT_EQ(exercise(backup), 2u);  // Ann's name and photo
            // Runs on the same object after the first run has closed it; its count is not needed
            // again.
            exercise(backup);
        }
        EXPECT_EQ(snapshot_tree(folder), before);
    }
}

// SQLite is handed a "file:" URI; a folder name holding "#", "?", "&" or "%" must stay part of the
// path instead of cutting it short or adding parameters (such as dropping "immutable").
TEST(IPhoneBackupReadOnly, FolderNameThatLooksLikeUriSyntaxIsJustAName) {
    SKIP_ON_WINDOWS("\"?\" cannot stand in a Windows file name");
    TempDir dir;
    // Read as a URI, the name would end at "#" or "?", the parameters would ask for a writable
    // database that is created if absent, and "%41" would turn into "A". The snapshot and the
    // look-ups below would show a wrong path or a changed folder.
    fs::path folder = build_backup(typical_backup(), dir / "Ann's #2 ?mode=rwc&immutable=0 %41");
    TreeSnapshot before = snapshot_tree(folder);
    {
        iPhoneBackup backup(folder);
        EXPECT_EQ(exercise(backup), 2u);
        EXPECT_EQ(backup.lookup_file_hash("Library/SMS/sms.db", "HomeDomain"), lexora::MESSAGES_DB_HASH);
        EXPECT_EQ(backup.get_attachment_data("~/Library/SMS/Attachments/ab/01/A1/photo.jpg"), to_bytes("photo-byte"));
    }
    EXPECT_EQ(snapshot_tree(folder), before);
}

TEST(IPhoneBackupReadOnly, RealPartialBackupIsUnchanged) {
    SKIP_WITHOUT_SHARED_FIXTURE(shared, "ios/partial-backup/backup");
    // A copy with a Manifest.plist, so that it loads; Manifest.db and the stored files are real.
    TempDir dir;
    fs::path folder = dir / "partial";
    fs::copy(shared, folder, fs::copy_options::recursive);
    // The shared files may be read-only. Adding write permission makes an unwanted change
    // possible, so that the snapshot could show it.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    // The folder itself needs write and search permission too, both for adding Manifest.plist and
    // so that a stray side file could appear.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    // A throwaway backup that just supplies a Manifest.plist. It is built elsewhere so that the
    // builder cannot touch the copied files.
    build_backup(BackupSpec{.info_plist = {.present = false}, .write_manifest_db = false}, dir / "plists");
    fs::copy_file(dir / "plists" / "Manifest.plist", folder / "Manifest.plist");
    // Taken after Manifest.plist has been added, so that this preparation does not count as a
    // change.
    TreeSnapshot before = snapshot_tree(folder);
    {
        iPhoneBackup backup(folder);
        exercise(backup);
        // The throwaway plan has no Info.plist, so this name comes from the copied backup. It is
        // still known after exercise has closed the backup.
        EXPECT_EQ(backup.device_name(), "iPhone");
    }
    EXPECT_EQ(snapshot_tree(folder), before);
}

TEST(IPhoneBackupReadOnly, WalDatabaseGainsNoSideFiles) {
    SKIP_WITHOUT_SHARED_FIXTURE(real_db, "ios/real-sms-db/sms.db");
    TempDir dir;
    fs::path copy = dir / "sms.db";
    fs::copy_file(real_db, copy);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);  // writable: SQLite could add files
    TreeSnapshot before = snapshot_tree(dir.path());
    {
        auto db = lexora::sqlite::Database::open_read_only(copy);
        auto stmt = db.prepare("SELECT COUNT(*) AS n FROM message");
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(stmt.get_int("n"), 105);
        // Checked while the database is open, because SQLite normally deletes side files when the
        // last connection closes; a look afterwards could miss them.
        EXPECT_FALSE(fs::exists(dir / "sms.db-wal"));
        EXPECT_FALSE(fs::exists(dir / "sms.db-shm"));
    }
    EXPECT_EQ(snapshot_tree(dir.path()), before);
}

// The builder writes its messages database in WAL mode, like a phone, so the tests above would
// see side files if a reader opened it the ordinary way.
TEST(MessagesDbBuilder, WritesWalModeDatabaseWithoutSideFiles) {
    TempDir dir;
    write_messages_db(small_messages(), dir / "sms.db");
    std::string bytes = read_file(dir / "sms.db");
    ASSERT_GT(bytes.size(), 20u);
    // Bytes 18 and 19 of an SQLite header are the write and read format versions, and 2 in both
    // marks write-ahead logging. The size check above keeps these reads within the string.
    EXPECT_EQ(bytes[18], 2);
    EXPECT_EQ(bytes[19], 2);
    EXPECT_FALSE(fs::exists(dir / "sms.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "sms.db-shm"));
}

}  // namespace
