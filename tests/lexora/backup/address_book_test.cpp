/*
 * Builds small synthetic iPhone backups in temporary folders and checks what the two address book
 * readers make of them: names and photos, both keyed by normalised phone number or e-mail address.
 * A test typically fills a spec, has it written to disk, loads the folder and compares the
 * returned map with a literal one. Log recorders and folder snapshots then show which failures are
 * announced and that nothing is left behind or changed. Recorders, private temporary folders and
 * snapshots have to be set up before the reader runs, because they are compared with what it did.
 */
#include "lexora/backup/address_book.h"

#include <exception>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lexora/crypto/encrypted_backup.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/sqlite.h"
#include "lexora/core/temp_registry.h"
#include "support/backup_builder.h"
#include "support/encrypted_backup_writer.h"
#include "support/fixtures.h"
#include "support/private_temp_folder.h"
#include "support/warning_records.h"
#include "support/tree_snapshot.h"
#include "support/owner_only.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::PrivateTempFolder;
using casebind::test::AddressBookSpec;
using casebind::test::BackupSpec;
using casebind::test::build_backup;
using casebind::test::ContactImageRow;
using casebind::test::ContactRow;
using casebind::test::TempDir;
using casebind::test::to_bytes;
using lexora::ContactMap;
using lexora::ContactPhotoMap;

// The backup always goes into the same subfolder of the parent, so a test that needs several
// backups in one TempDir calls build_backup itself with different folder names.
fs::path backup_with(const TempDir& parent, const AddressBookSpec& book) {
    BackupSpec plan;
    plan.address_book = book;
    return build_backup(plan, parent / "backup");
}

// The backup as the programs hand it to the readers: loaded. One whose load fails is handed over
// all the same: the readers must still never throw, and say what they could not read.
std::unique_ptr<lexora::iPhoneBackup> opened(const fs::path& folder, std::string pass_phrase = "") {
    // The object is created outside the try block, so it is still there to return when load()
    // throws and the caller never gets a null pointer.
    auto backup = std::make_unique<lexora::iPhoneBackup>(folder, lexora::Passphrase(std::move(pass_phrase)));
    try {
        backup->load();
    } catch (const std::exception&) {
    }
    return backup;
}

// --- Names ---------------------------------------------------------------------------------------

TEST(ContactNames, FollowTheNameAndKeyRulesAndTheFirstNameWins) {
    // Rows 1 to 3 and 5 fix the choice of name: first and last joined by a space, either one
    // alone, and the organization only when both are absent or empty. Row 5 therefore gives "Ann
    // Lee" and not "Acme", while row 10 with two empty strings gives "Org Only".
    AddressBookSpec book;
    // Keys keep digits only: "555-010-0001" becomes 5550100001, and "+1 (555) 123-4567" loses its
    // leading 1 and becomes 5551234567, while "44 20 7946 0010" keeps all twelve digits. Row 8
    // yields no key at all: 12345 is too short, an address is no phone number, and a phone number
    // is no e-mail address. In row 11 the literal is split after \xA0 because the C of "Cy" would
    // otherwise be read as another hex digit.
    book.people = {
        {.rowid = 1, .first = "Ann", .phones = {"555-010-0001"}},
        {.rowid = 2, .last = "Lee", .phones = {"555-010-0002"}},
        {.rowid = 3, .organization = "Acme", .phones = {"555-010-0003"}},
        {.rowid = 4, .phones = {"555-010-0004"}},  // no name at all: skipped
        {.rowid = 5, .first = "Ann", .last = "Lee", .organization = "Acme", .phones = {"+1 (555) 123-4567"}},
        {.rowid = 6, .first = "   ", .phones = {"555-010-0006"}},  // trims to "" and keeps that number
        {.rowid = 7, .first = "Later", .phones = {"5550100006", "555-010-0001"}},
        {.rowid = 8, .first = "Short", .phones = {"12345", "ann@example.com", ""}, .emails = {"555-010-0008"}},
        {.rowid = 9, .first = "  Bo ", .last = " Ek  ", .phones = {"(555) 010-0009"}},
        {.rowid = 10, .first = "", .last = "", .organization = "Org Only", .phones = {"44 20 7946 0010"}},
        // No-break, ideographic and other Unicode spaces at the ends are trimmed like in texts.
        {.rowid = 11, .first = "\xC2\xA0" "Cy\xE3\x80\x80", .last = "Ng\xE2\x80\xAF\xE2\x80\x83",
         .phones = {"555-010-0011"}},
    };
    TempDir parent;
    fs::path backup = backup_with(parent, book);
    casebind::test::LogRecords log;

    // The temporary returned by opened() lives until the end of the full expression, so the backup
    // stays open during the call and is closed right after it.
    ContactMap names = lexora::extract_contacts_from_backup(*opened(backup));

    // "Later" is absent because both of its numbers were already taken, one of them by the blank
    // name of row 6. Trimming happens after joining and only at the outer ends: "  Bo " and " Ek
    // " give three spaces in the middle, and the ideographic space after "Cy" survives as well.
    ContactMap expected = {
        {"5550100001", "Ann"},       {"5550100002", "Lee"},      {"5550100003", "Acme"},
        {"5551234567", "Ann Lee"},   {"5550100006", ""},         {"5550100009", "Bo   Ek"},
        {"442079460010", "Org Only"}, {"5550100011", "Cy\xE3\x80\x80 Ng"},
    };
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(casebind::test::warnings(log).empty());
}

// A person's e-mail addresses are keys of their name and photo, trimmed and in one case; the first
// person met for an address keeps it, and an e-mail value that is no address is passed over.
TEST(ContactNames, EmailAddressesNameAndPictureTheirPerson) {
    AddressBookSpec book;
    book.people = {
        {.rowid = 1, .first = "Carol", .last = "Nguyen", .phones = {"555-010-0001"},
         .emails = {" Carol@Example.COM ", "not an address"}},
        {.rowid = 2, .first = "Later", .emails = {"carol@example.com", "later@example.com"}},
    };
    book.thumbnails = {{1, "CAROL"}};
    TempDir parent;
    fs::path backup = backup_with(parent, book);

    const ContactMap names = lexora::extract_contacts_from_backup(*opened(backup));
    EXPECT_EQ(names, (ContactMap{{"5550100001", "Carol Nguyen"},
                                 {"carol@example.com", "Carol Nguyen"},
                                 {"later@example.com", "Later"}}));
    const ContactPhotoMap photos = lexora::extract_contact_photos_from_backup(*opened(backup));
    EXPECT_EQ(photos, (ContactPhotoMap{{"5550100001", to_bytes("CAROL")}, {"carol@example.com", to_bytes("CAROL")}}));
}

TEST(ContactNames, MissingDatabaseOrUnreadableManifest) {
    TempDir parent;
    BackupSpec no_book;
    fs::path plain = build_backup(no_book, parent / "plain");
    // One recorder serves the whole test. It is checked to be empty after the two harmless cases,
    // so the single warning counted further down can only come from the damaged manifest.
    casebind::test::LogRecords log;
    // A backup without an address book, and a folder that does not exist, are ordinary empty
    // results and not failures, hence no warning for either.
    EXPECT_TRUE(lexora::extract_contacts_from_backup(*opened(plain)).empty());
    EXPECT_TRUE(lexora::extract_contacts_from_backup(*opened(parent / "not-there")).empty());
    EXPECT_TRUE(casebind::test::warnings(log).empty());

    BackupSpec damaged;
    // The XML breaks off inside a key, so it cannot be parsed. The address book next to it is
    // intact and would give "Ann", which shows that the names reader gives up because of the
    // manifest.
    damaged.manifest_plist.raw = "<?xml version=\"1.0\"?><plist><dict><key>IsEncrypted";
    damaged.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .phones = {"5550100001"}}}};
    fs::path broken = build_backup(damaged, parent / "broken");
    EXPECT_TRUE(lexora::extract_contacts_from_backup(*opened(broken)).empty());
    auto warnings = casebind::test::warnings(log);
    // ASSERT rather than EXPECT, because the next line indexes the vector and must not run when it
    // is empty.
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // rest of the message depends on the underlying error and is left open.
    EXPECT_EQ(warnings[0].rfind("Could not read contacts database: ", 0), 0u) << warnings[0];
}

TEST(ContactNames, ADamagedDatabaseGivesAWarningAndNoNames) {
    TempDir parent;
    fs::path backup = build_backup(BackupSpec{}, parent / "backup");
    // Stored files lie in a folder named after the first two characters of their hash, and the
    // same rule is used wherever these tests touch a database directly.
    fs::path stored = backup / std::string(lexora::CONTACTS_DB_HASH).substr(0, 2) / lexora::CONTACTS_DB_HASH;
    // The text starts like the SQLite magic string but has a space where the format needs a zero
    // byte, and its 44 bytes are shorter than the 100-byte database header. Opening or querying it
    // must fail.
    casebind::test::write_file(stored, "SQLite format 3 but nothing after it, really");
    casebind::test::LogRecords log;

    EXPECT_TRUE(lexora::extract_contacts_from_backup(*opened(backup)).empty());

    auto warnings = casebind::test::warnings(log);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Could not read contacts database: ", 0), 0u) << warnings[0];
}

TEST(ContactNames, AnUnpackedPackageReadsLikeAPlainBackup) {
    // A package says "not encrypted" in its manifest and has no Info.plist or Manifest.db rows
    // that matter here.
    BackupSpec plan;
    plan.info_plist.present = false;
    // With no Manifest.db written, the address book can be found only by its hashed path, so the
    // lookup in a plain backup must not depend on that database.
    plan.write_manifest_db = false;
    plan.manifest_plist.format = casebind::test::PlistFormat::Binary;
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .phones = {"5550100001"}}}};
    TempDir parent;
    fs::path package = build_backup(plan, parent / "unpacked");
    EXPECT_EQ(lexora::extract_contacts_from_backup(*opened(package)), (ContactMap{{"5550100001", "Ann"}}));
}

// --- Photos --------------------------------------------------------------------------------------

struct PhotoCase {
    // Also becomes the last part of the test's name, so it must be unique among the cases and hold
    // only letters, digits and underscores, as GoogleTest requires.
    std::string name;
    AddressBookSpec book;
    std::map<std::string, std::string> expected;  // key → photo bytes as text
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PhotoCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const PhotoCase& c, std::ostream* os) { *os << c.name; }

class ContactPhotos : public ::testing::TestWithParam<PhotoCase> {};

// Runs once for each entry of photo_cases(). No case may log a warning, so absent tables and
// absent databases count as normal here.
TEST_P(ContactPhotos, GoToEveryPhoneOfTheirPerson) {
    const PhotoCase& c = GetParam();
    TempDir parent;
    fs::path backup = backup_with(parent, c.book);
    casebind::test::LogRecords log;

    ContactPhotoMap photos = lexora::extract_contact_photos_from_backup(*opened(backup));

    ContactPhotoMap expected;
    // The cases spell photos as text to stay readable; they are turned into bytes only here, for
    // comparison with the reader's map.
    for (const auto& [key, text] : c.expected) expected.emplace(key, to_bytes(text));
    EXPECT_EQ(photos, expected);
    EXPECT_TRUE(casebind::test::warnings(log).empty());
}

// Gives three usable phone keys: 5550100001 for Ann, 5550100002 for Lee and 5550100011 for both,
// which lets a case show who wins a shared number. 12345 is too short to be a key, and the digits
// in Nophone's e-mail field are not an address, so that person has no key.
std::vector<ContactRow> two_people() {
    return {
        {.rowid = 1, .first = "Ann", .phones = {"+1 555 010 0001", "555-010-0011", "12345"}},
        {.rowid = 2, .first = "Lee", .phones = {"555-010-0002", "(555) 010-0011"}},  // shares a number with Ann
        {.rowid = 3, .first = "Nophone", .emails = {"5550100003"}},
    };
}

std::vector<PhotoCase> photo_cases() {
    std::vector<PhotoCase> cases;
    {
        PhotoCase c{"TwoPhonesOfOnePersonShareThePhoto", {}, {}};
        c.book.people = two_people();
        // The first image row to reach a key keeps it: Ann's row comes before Lee's, so 5550100011
        // shows ANN-THUMB, and her second row changes nothing. The full-size image is not used,
        // since the thumbnail table has rows.
        c.book.thumbnails = {{1, "ANN-THUMB"}, {2, "LEE-THUMB"}, {3, "NOPHONE"}, {1, "ANN-SECOND"}};
        c.book.full_size_images = {{1, "ANN-FULL"}};
        c.expected = {{"5550100001", "ANN-THUMB"}, {"5550100011", "ANN-THUMB"}, {"5550100002", "LEE-THUMB"}};
        cases.push_back(c);
    }
    {
        PhotoCase c{"EmptyThumbnailTableFallsBackToFullSize", {}, {}};
        c.book.people = two_people();
        // Lee's row is put first on purpose. The shared number then gets LEE-FULL although Ann is
        // the earlier person, so the order of the image rows decides and not the order of people.
        c.book.full_size_images = {{2, "LEE-FULL"}, {1, "ANN-FULL"}};
        c.expected = {{"5550100001", "ANN-FULL"}, {"5550100011", "LEE-FULL"}, {"5550100002", "LEE-FULL"}};
        cases.push_back(c);
    }
    {
        PhotoCase c{"MissingThumbnailTableFallsBackToFullSize", {}, {}};
        c.book.people = two_people();
        c.book.has_thumbnail_table = false;
        // Lee has no image at all here, so 5550100002 gets no entry, while the shared number falls
        // to Ann.
        c.book.full_size_images = {{1, "ANN-FULL"}};
        c.expected = {{"5550100001", "ANN-FULL"}, {"5550100011", "ANN-FULL"}};
        cases.push_back(c);
    }
    {
        // Rows without data still make the thumbnail table the one that is read.
        PhotoCase c{"NullAndEmptyImagesAreSkipped", {}, {}};
        c.book.people = two_people();
        // Ann's null and empty rows neither give a photo nor claim a key, so the shared number
        // goes to Lee. ANN-FULL stays unused, because the choice between the tables is made for
        // the whole table and not person by person.
        c.book.thumbnails = {{1, std::nullopt}, {1, ""}, {2, "LEE-THUMB"}};
        c.book.full_size_images = {{1, "ANN-FULL"}};
        c.expected = {{"5550100011", "LEE-THUMB"}, {"5550100002", "LEE-THUMB"}};
        cases.push_back(c);
    }
    {
        PhotoCase c{"NoImageTablesAtAll", {}, {}};
        c.book.people = two_people();
        // With neither table there is nothing to fall back to; the expected map stays empty and
        // the reader must stay silent.
        c.book.has_thumbnail_table = false;
        c.book.has_full_size_table = false;
        cases.push_back(c);
    }
    {
        // A number too short to be a key gets no photo; an e-mail address does.
        PhotoCase c{"ShortNumberNoPhotoButAddressOne", {}, {}};
        c.book.people = {{.rowid = 1, .first = "Ann", .phones = {"1234"}, .emails = {"ann@example.com"}}};
        c.book.thumbnails = {{1, "ANN-THUMB"}};
        c.expected = {{"ann@example.com", "ANN-THUMB"}};
        cases.push_back(c);
    }
    {
        PhotoCase c{"ImagesDatabaseMissing", {}, {}};
        c.book.people = two_people();
        c.book.thumbnails = {{1, "ANN-THUMB"}};
        // Names and numbers can be read but there are no pictures for them. The next case is the
        // reverse: pictures exist, but without the address book no key can be found for them.
        c.book.write_images = false;
        cases.push_back(c);
    }
    {
        PhotoCase c{"AddressBookMissing", {}, {}};
        c.book.people = two_people();
        c.book.thumbnails = {{1, "ANN-THUMB"}};
        c.book.write_address_book = false;
        cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Books, ContactPhotos, ::testing::ValuesIn(photo_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ContactPhotosFailures, AnUnreadableManifestCountsAsPlainAndADamagedAddressBookIsLogged) {
    BackupSpec plan;
    // The photo reader treats a manifest it cannot parse as that of a plain backup and carries on,
    // whereas the names reader stops with a warning in the same situation.
    plan.manifest_plist.raw = "garbage";
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .phones = {"5550100001"}}},
                                        .thumbnails = {{1, "ANN-THUMB"}}};
    TempDir parent;
    fs::path backup = build_backup(plan, parent / "backup");
    casebind::test::LogRecords log;

    EXPECT_EQ(lexora::extract_contact_photos_from_backup(*opened(backup)),
              (ContactPhotoMap{{"5550100001", to_bytes("ANN-THUMB")}}));
    // Checked before the damage is done, so the one warning counted at the end belongs to the
    // second read.
    EXPECT_TRUE(casebind::test::warnings(log).empty());

    fs::path contacts = backup / std::string(lexora::CONTACTS_DB_HASH).substr(0, 2) / lexora::CONTACTS_DB_HASH;
    // Only the address book is overwritten and the image database stays intact. The warning still
    // speaks of contact photos, because it names the reader's task and not the database that
    // failed.
    casebind::test::write_file(contacts, "not a database at all, but long enough to look at twice");
    EXPECT_TRUE(lexora::extract_contact_photos_from_backup(*opened(backup)).empty());
    auto warnings = casebind::test::warnings(log);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Could not read contact photos: ", 0), 0u) << warnings[0];
}

// --- Locating a database ---------------------------------------------------------------------------

TEST(ResolveBackupDb, PlainFilesAreUsedInPlaceAndEncryptedOnesNeedAPassword) {
    TempDir parent;
    BackupSpec plain_spec;
    // Leaving out the image database gives one backup with a database that is found and one that
    // is not.
    plain_spec.address_book = AddressBookSpec{.write_images = false};
    fs::path plain = build_backup(plain_spec, parent / "plain");
    auto found = lexora::detail::resolve_backup_db(*opened(plain), lexora::CONTACTS_DB_RELATIVE_PATH,
                                                   lexora::CONTACTS_DB_HASH);
    EXPECT_EQ(found.path, plain / "31" / lexora::CONTACTS_DB_HASH);
    // An empty temp_path tells the caller that the path points into the backup itself, so there is
    // no copy to delete.
    EXPECT_FALSE(found.temp_path);
    // The password given for a plain backup makes no difference: an absent file gives two empty
    // paths and no exception.
    auto missing = lexora::detail::resolve_backup_db(*opened(plain, "secret"), lexora::CONTACTS_IMAGES_RELATIVE_PATH,
                                                     lexora::CONTACTS_IMAGES_DB_HASH);
    EXPECT_FALSE(missing.path);
    EXPECT_FALSE(missing.temp_path);

    // Differs from the plain spec only in the encryption flag, so the empty results below come
    // from the lack of a password and not from an absent address book.
    BackupSpec encrypted_spec = plain_spec;
    encrypted_spec.is_encrypted = true;
    fs::path encrypted = build_backup(encrypted_spec, parent / "encrypted");
    for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto none = lexora::detail::resolve_backup_db(*opened(encrypted, password.value_or("")),
                                                      lexora::CONTACTS_DB_RELATIVE_PATH, lexora::CONTACTS_DB_HASH);
        EXPECT_FALSE(none.path);
        EXPECT_FALSE(none.temp_path);
    }
}

// Having no password is an expected state and is passed over in silence, unlike a wrong password,
// which is logged.
TEST(EncryptedAddressBook, WithoutPasswordBothReadersGiveNothingAndLogNothing) {
    BackupSpec plan;
    plan.is_encrypted = true;
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .phones = {"5550100001"}}},
                                        .thumbnails = {{1, "ANN-THUMB"}}};
    TempDir parent;
    fs::path backup = build_backup(plan, parent / "backup");
    casebind::test::LogRecords log;
    EXPECT_TRUE(lexora::extract_contacts_from_backup(*opened(backup)).empty());
    EXPECT_TRUE(lexora::extract_contacts_from_backup(*opened(backup, "")).empty());
    EXPECT_TRUE(lexora::extract_contact_photos_from_backup(*opened(backup)).empty());
    EXPECT_TRUE(casebind::test::warnings(log).empty());
}

// The synthetic encrypted backup of the shared fixtures (password "0000"); it holds no address
// book, so even the right password cannot produce one.
fs::path assemble_encrypted_backup(const fs::path& vectors, const fs::path& folder) {
    using lexora::plist::Value;
    // The folder name is again the first two characters of the file stored in it below.
    fs::create_directories(folder / "57");
    Value manifest{lexora::plist::Dict{}};
    // The key bag and the manifest key go into the property list as raw data values, exactly as
    // read from the fixture files.
    manifest.set("BackupKeyBag", lexora::Bytes(to_bytes(casebind::test::read_file(vectors / "MANIFEST_KEYBAG_ZEROS_BEFORE_10_2.bin"))));
    manifest.set("IsEncrypted", true);
    Value lockdown{lexora::plist::Dict{}};
    lockdown.set("ProductVersion", "10.3");
    manifest.set("Lockdown", lockdown);
    manifest.set("ManifestKey", lexora::Bytes(to_bytes(casebind::test::read_file(vectors / "ManifestKey.bin"))));
    casebind::test::write_file(folder / "Manifest.plist", lexora::plist::to_xml(manifest));
    // The manifest database is copied in its encrypted form, so no file can be looked up in it
    // before the password has unlocked the keys.
    casebind::test::write_file(folder / "Manifest.db", casebind::test::read_file(vectors / "encrypted_sqlite3_db.bin"));
    casebind::test::write_file(folder / "57" / "5727bd1c5fa1055e15d8b4a75a74793c84b5ffdc",
                               casebind::test::read_file(vectors / "5727bd1c5fa1055e15d8b4a75a74793c84b5ffdc"));
    Value empty{lexora::plist::Dict{}};
    casebind::test::write_file(folder / "Info.plist", lexora::plist::to_xml(empty));
    casebind::test::write_file(folder / "Status.plist", lexora::plist::to_xml(empty));
    return folder;
}

TEST(EncryptedAddressBook, FailedDecryptionsAreLoggedAndLeaveNoTemporaryFile) {
    SKIP_WITHOUT_SHARED_FIXTURE(vectors, "ios/encrypted-vectors");
    TempDir parent;
    fs::path backup = assemble_encrypted_backup(vectors, parent / "encrypted");
    // Taken once before both rounds and compared after them, so a change made under either
    // password is noticed.
    auto before = casebind::test::snapshot_tree(backup);

    for (const std::string password : {"wrong", "0000"}) {
        SCOPED_TRACE(password);
        // Declared before the backup is opened, so that it is in place for every temporary file of
        // this round. A new one for each password keeps the rounds apart.
        PrivateTempFolder temp;
        casebind::test::LogRecords log;

        {
            // Gone before the temporary folder is looked at, with the decrypted manifest it holds.
            std::unique_ptr<lexora::iPhoneBackup> source = opened(backup, password);
            EXPECT_TRUE(lexora::extract_contacts_from_backup(*source).empty());
            EXPECT_TRUE(lexora::extract_contact_photos_from_backup(*source).empty());
        }

        auto warnings = casebind::test::warnings(log);
        // The names reader logs one warning and the photo reader two, since it goes on to the
        // image database after failing on the address book. The order follows the two calls above,
        // and the count is the same for both passwords.
        ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
        EXPECT_EQ(warnings[0].rfind("Could not read contacts database: ", 0), 0u) << warnings[0];
        EXPECT_EQ(warnings[1].rfind("Could not decrypt Library/AddressBook/AddressBook.sqlitedb: ", 0), 0u)
            << warnings[1];
        EXPECT_EQ(warnings[2].rfind("Could not decrypt Library/AddressBook/AddressBookImages.sqlitedb: ", 0), 0u)
            << warnings[2];
        EXPECT_EQ(temp.entries(), std::vector<std::string>{});
    }
    EXPECT_EQ(casebind::test::snapshot_tree(backup), before);
}

TEST(EncryptedAddressBook, DecryptsBothDatabasesIntoPrivateCopiesThatGoAway) {
    AddressBookSpec book;
    book.people = two_people();
    book.thumbnails = {{2, "LEE-THUMB"}};
    TempDir parent;
    // The backup is written plain first and then encrypted in place, so the expected maps can be
    // worked out from the same rows as in the plain tests.
    fs::path backup = backup_with(parent, book);
    casebind::test::EncryptionSpec encryption;
    encryption.pass_phrase = "open sesame";
    casebind::test::encrypt_backup_folder(backup, encryption);
    // Has to come after the encryption, which itself rewrites the folder.
    auto before = casebind::test::snapshot_tree(backup);
    PrivateTempFolder temp;
    casebind::test::LogRecords log;

    {
        std::unique_ptr<lexora::iPhoneBackup> source = opened(backup, "open sesame");
        // Read after opened() has done its own opening, so any further opening by a reader would
        // raise the count and fail the comparison at the end of the block.
        const std::uint64_t openings = lexora::encrypted_backup_opening_count();
        EXPECT_EQ(lexora::extract_contacts_from_backup(*source),
                  (ContactMap{{"5550100001", "Ann"}, {"5550100011", "Ann"}, {"5550100002", "Lee"}}));
        // Names and photos settle the shared number separately: 5550100011 is named "Ann", the
        // first person, but shows Lee's picture, because only Lee has a thumbnail.
        EXPECT_EQ(lexora::extract_contact_photos_from_backup(*source),
                  (ContactPhotoMap{{"5550100002", to_bytes("LEE-THUMB")}, {"5550100011", to_bytes("LEE-THUMB")}}));
        // A located copy is the caller's: private to the user and named like a database.
        auto copy = lexora::detail::resolve_backup_db(*source, lexora::CONTACTS_DB_RELATIVE_PATH,
                                                      lexora::CONTACTS_DB_HASH);
        // The lines below dereference the optional, so the test must stop here if it is empty.
        ASSERT_TRUE(copy.temp_path);
        EXPECT_EQ(copy.path, copy.temp_path);
        EXPECT_EQ(copy.temp_path->extension(), ".db");
        EXPECT_TRUE(casebind::test::owner_only(*copy.temp_path));
        // The readers clean up after themselves, but a direct caller of resolve_backup_db must
        // delete the copy, here before the folder is checked for leftovers.
        lexora::remove_temp_file(*copy.temp_path);
        // Everything went through the reader the load opened.
        EXPECT_EQ(lexora::encrypted_backup_opening_count(), openings);
    }

    EXPECT_TRUE(casebind::test::warnings(log).empty());
    // Checked only after the block has destroyed the backup object, which keeps temporary files of
    // its own while it is open.
    EXPECT_EQ(temp.entries(), std::vector<std::string>{});
    EXPECT_EQ(casebind::test::snapshot_tree(backup), before);
}

// --- The backup is evidence ------------------------------------------------------------------------

TEST(AddressBookEvidence, ReadingLeavesTheBackupByteForByteAsItWas) {
    AddressBookSpec book;
    book.people = two_people();
    book.thumbnails = {{1, "ANN-THUMB"}};
    TempDir parent;
    fs::path backup = backup_with(parent, book);
    // A database in WAL mode makes an ordinary read-only reader create -wal and -shm files.
    for (const char* hash : {lexora::CONTACTS_DB_HASH, lexora::CONTACTS_IMAGES_DB_HASH}) {
        // WAL mode is recorded in the database file and so outlasts this connection. Closing the
        // last connection at the end of each round merges and removes the side files, so the
        // snapshot below starts without them.
        auto db = lexora::sqlite::Database::open_read_write(backup / std::string(hash).substr(0, 2) / hash);
        db.exec("PRAGMA journal_mode=WAL");
    }
    // Taken after the switch to WAL, since that changes the database files themselves.
    auto before = casebind::test::snapshot_tree(backup);

    // Three names for the three distinct keys of two_people(), then two photos, because Ann's
    // single thumbnail goes to both of her numbers.
    EXPECT_EQ(lexora::extract_contacts_from_backup(*opened(backup)).size(), 3u);
    EXPECT_EQ(lexora::extract_contact_photos_from_backup(*opened(backup)).size(), 2u);
    EXPECT_TRUE(
        lexora::detail::resolve_backup_db(*opened(backup), lexora::CONTACTS_DB_RELATIVE_PATH, lexora::CONTACTS_DB_HASH)
            .path);

    // A -wal or -shm file left next to either database would show up here as an added entry, even
    // if the databases themselves were unchanged.
    EXPECT_EQ(casebind::test::snapshot_tree(backup), before);
}

}  // namespace
