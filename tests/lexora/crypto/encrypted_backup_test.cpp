/*
 * Tests the opening of pass-phrase-protected iPhone backups and the reading of files out of them,
 * as bytes, as a written file and as a stream. Backups come from shared fixture vectors or are
 * built in temporary folders, some then damaged on purpose, and go through open_encrypted_backup
 * or the iPhoneBackup model. A PrivateTempFolder stands where decrypted copies are put, so tests
 * that expect no leftovers look there after a close, a destruction or a failure. The key cache and
 * the derivation counter are process-wide state, so counts are compared as differences inside a
 * KeyCacheScope. The last part reads a plain backup and its encrypted twin through the same calls
 * and compares the two as text.
 */
#include "lexora/crypto/encrypted_backup.h"
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "lexora/backup/address_book.h"
#include "lexora/backup/manifest_mbdb.h"
#include "lexora/core/app_logger.h"
#include "lexora/crypto/backup_crypto.h"
#include "lexora/core/errors.h"
#include "lexora/backup/iphone_backup.h"
#include "lexora/crypto/key_cache.h"
#include "lexora/messages/message_reader.h"
#include "lexora/formats/plist.h"
#include "lexora/formats/sqlite.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/system/os.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/mbdb_writer.h"
#include "support/private_temp_folder.h"
#include "support/resource_bound.h"
#include "support/owner_only.h"
#include "support/standard_streams.h"
#include "support/symbolic_links.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::PrivateTempFolder;
using casebind::test::TempDir;
using casebind::test::read_file;
using casebind::test::write_file;
namespace plist = lexora::plist;

constexpr const char* VECTORS = "ios/encrypted-vectors";
// The first two characters name the folder the blob lies in, which assemble_vector_backup writes
// as a literal "57". A different ID needs that literal changed with it, or the reader will look in
// another folder.
constexpr const char* TEST_FILE_ID = "5727bd1c5fa1055e15d8b4a75a74793c84b5ffdc";

lexora::Bytes bytes_of(const fs::path& path) {
    std::string s = read_file(path);
    return lexora::Bytes(s.begin(), s.end());
}

std::string text_of(const lexora::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The shared synthetic backup (password "0000"), put together as its README says. `keybag` picks
// the iOS 10.2+ key bag (real cost) or the same bag in the older one-stage form (cheap).
fs::path assemble_vector_backup(const fs::path& vectors, const fs::path& folder, const std::string& keybag) {
    // The key bag and ManifestKey belong together: the pass phrase opens the bag, and the bag
    // opens ManifestKey, which decrypts Manifest.db. The caller may swap the bag's form but must
    // take it from the same vectors, since the other two pieces are fixed.
    plist::Value manifest(plist::Dict{
        {"BackupKeyBag", plist::Value(bytes_of(vectors / keybag))},
        {"IsEncrypted", plist::Value(true)},
        {"Lockdown", plist::Value(plist::Dict{{"ProductVersion", plist::Value("10.3")}})},
        {"ManifestKey", plist::Value(bytes_of(vectors / "ManifestKey.bin"))},
    });
    write_file(folder / "Manifest.plist", plist::to_binary(manifest));
    // The vector is already ciphertext, so it is copied byte for byte, as is the blob below it.
    // Nothing is encrypted here, which keeps these tests independent of the encryption helpers
    // that the later ones use.
    write_file(folder / "Manifest.db", read_file(vectors / "encrypted_sqlite3_db.bin"));
    write_file(folder / "57" / TEST_FILE_ID, read_file(vectors / TEST_FILE_ID));
    write_file(folder / "Info.plist", plist::to_binary(plist::Value(plist::Dict{})));
    write_file(folder / "Status.plist", plist::to_binary(plist::Value(plist::Dict{})));
    return folder;
}

// One real-cost derivation (ten million rounds): everything the synthetic backup shows is checked
// on the one reader it opens.
TEST(EncryptedBackupVectors, SyntheticBackupOpensAndDecryptsItsFile) {
    SKIP_WITHOUT_SHARED_FIXTURE(vectors, VECTORS);
    TempDir backup;
    TempDir out;
    assemble_vector_backup(vectors, backup.path(), "MANIFEST_KEYBAG_ZEROS.bin");
    // Must exist before the reader is opened, because the reader puts its decrypted manifest in
    // there. Being declared earlier than the reader, it also outlives it, so the copy can still be
    // removed if an assertion ends the test early.
    PrivateTempFolder tmp;

    auto reader = lexora::open_encrypted_backup(backup.path(), "0000");
    // Kept in a variable of its own, because the path is needed again after close() to prove that
    // the file is gone.
    auto copy = reader->decrypted_manifest_path();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent_path().parent_path(), tmp.path());  // the process's private folder there
    EXPECT_EQ(copy->extension(), ".db");
    EXPECT_TRUE(casebind::test::owner_only(*copy));
    EXPECT_TRUE(reader->manifest_usable());

    const std::optional<lexora::ManifestEntry> row = reader->manifest().find_id(TEST_FILE_ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->domain, "MyTestDomain");
    EXPECT_EQ(row->relative_path, "Media/Test.txt");
    EXPECT_EQ(row->wrapped_key->size(), 44u);
    EXPECT_EQ(reader->manifest().find_path("Media/Test.txt")->file_id, TEST_FILE_ID);

    EXPECT_EQ(text_of(reader->extract_bytes("Media/Test.txt")), "Test data");
    EXPECT_EQ(text_of(reader->extract_bytes("Media/Test.txt", "MyTestDomain")), "Test data");
    // The domain narrows the look-up: the path exists, but under MyTestDomain, so asking for it in
    // HomeDomain is the same failure as asking for a path that is in no domain.
    EXPECT_THROW(reader->extract_bytes("Media/Test.txt", "HomeDomain"), lexora::FileNotFoundError);
    EXPECT_THROW(reader->extract_bytes("Media/Other.txt"), lexora::FileNotFoundError);

    // The old content has 40 characters and the decrypted text 9. If extract_file wrote over the
    // start without cutting the file, 31 old characters would remain and the comparison below
    // would fail.
    write_file(out / "copy.db", "old content that is longer than the file");
    reader->extract_file("Media/Test.txt", out / "copy.db");
    EXPECT_EQ(read_file(out / "copy.db"), "Test data");

    reader->close();
    EXPECT_FALSE(fs::exists(*copy));
    // Stricter than the check before it: the private folder that held the copy must be gone as
    // well, not just the copy.
    EXPECT_TRUE(tmp.entries().empty());
    EXPECT_THROW(reader->extract_bytes("Media/Test.txt"), lexora::WrongStateError);
    EXPECT_FALSE(reader->manifest_usable());
    reader->close();  // a second close does nothing
}

TEST(EncryptedBackupVectors, WrongPassPhraseFailsAtOpenAndLeavesNoFile) {
    SKIP_WITHOUT_SHARED_FIXTURE(vectors, VECTORS);
    TempDir backup;
    assemble_vector_backup(vectors, backup.path(), "MANIFEST_KEYBAG_ZEROS_BEFORE_10_2.bin");
    PrivateTempFolder tmp;
    // Near misses of "0000": one digit changed, nothing at all, the right phrase with one more
    // digit, and the right phrase with a trailing space. The last two would pass if the phrase
    // were cut or trimmed before the key is derived. Five derivations run in this test, which is
    // why it takes the cheap key bag.
    for (const char* wrong : {"0001", "", "00000", "0000 "}) {
        try {
            lexora::open_encrypted_backup(backup.path(), wrong);
            ADD_FAILURE() << "opened with " << wrong;
        } catch (const lexora::WrongPasswordError& e) {
            EXPECT_STREQ(e.what(), "Incorrect password for encrypted backup");
        }
    }
    EXPECT_TRUE(tmp.entries().empty());
    // The right one still opens after wrong ones (they were never remembered).
    auto reader = lexora::open_encrypted_backup(backup.path(), "0000");
    EXPECT_EQ(text_of(reader->extract_bytes("Media/Test.txt")), "Test data");
    // Destroyed without a call to close(), so this checks that destruction cleans up just as well.
    reader.reset();
    EXPECT_TRUE(tmp.entries().empty());
}

TEST(EncryptedBackupVectors, ReadersOfOneBackupShareOneDerivation) {
    SKIP_WITHOUT_SHARED_FIXTURE(vectors, VECTORS);
    TempDir backup;
    assemble_vector_backup(vectors, backup.path(), "MANIFEST_KEYBAG_ZEROS_BEFORE_10_2.bin");
    lexora::KeyCacheScope one_load;
    // The counter runs on for the whole process, so only the difference from this point says what
    // the two openings cost. Without the scope opened just above, nothing here would make the
    // second opening share the first one's key.
    std::uint64_t before = lexora::key_derivation_count();
    auto first = lexora::open_encrypted_backup(backup.path(), "0000");
    auto second = lexora::open_encrypted_backup(backup.path(), "0000");
    EXPECT_EQ(lexora::key_derivation_count() - before, 1u);
    // Each reader has its own decrypted manifest, removed with it.
    ASSERT_NE(first->decrypted_manifest_path(), second->decrypted_manifest_path());
    // The path has to be copied out before the reset, as there is no reader left to ask for it
    // afterwards. The second reader is then checked to be usable, which would fail if the two
    // shared one file.
    fs::path first_copy = *first->decrypted_manifest_path();
    first.reset();
    EXPECT_FALSE(fs::exists(first_copy));
    EXPECT_TRUE(second->manifest_usable());
}

TEST(EncryptedBackupVectors, FolderThatIsNoReadableEncryptedBackupFailsClearly) {
    SKIP_WITHOUT_SHARED_FIXTURE(vectors, VECTORS);
    TempDir backup;
    assemble_vector_backup(vectors, backup.path(), "MANIFEST_KEYBAG_ZEROS_BEFORE_10_2.bin");
    TempDir empty;
    EXPECT_THROW(lexora::open_encrypted_backup(empty.path(), "0000"), lexora::FileNotFoundError);

    // An encrypted Manifest.db without the key that opens it.
    plist::Value manifest = plist::read_file(backup / "Manifest.plist");
    // Rebuilds the dictionary entry by entry without ManifestKey and leaves the parsed original
    // untouched, because the last part of this test writes that original back.
    plist::Dict without_key;
    for (const auto& e : *manifest.as_dict())
        if (e.key != "ManifestKey") without_key.push_back(e);
    write_file(backup / "Manifest.plist", plist::to_binary(plist::Value(without_key)));
    EXPECT_THROW(lexora::open_encrypted_backup(backup.path(), "0000"), lexora::InvalidValueError);

    // A Manifest.db cut short is damaged, not a wrong pass phrase, and its partial copy goes.
    PrivateTempFolder tmp;
    // The full manifest has to be restored first. Otherwise the opening would fail on the missing
    // key with the same InvalidValueError, and the damaged database would not be tested at all.
    write_file(backup / "Manifest.plist", plist::to_binary(manifest));
    std::string db = read_file(backup / "Manifest.db");
    // CBC ciphertext is a whole number of 16-byte blocks, so taking 5 bytes off leaves a partial
    // last block.
    write_file(backup / "Manifest.db", db.substr(0, db.size() - 5));
    // The handler for the wrong pass phrase comes first, so that it is chosen even if that type
    // should derive from the more general one below. An exception of any other type leaves the
    // test body and is reported by the test framework as a failure.
    try {
        lexora::open_encrypted_backup(backup.path(), "0000");
        ADD_FAILURE() << "opened a damaged manifest";
    } catch (const lexora::WrongPasswordError&) {
        ADD_FAILURE() << "damage reported as a wrong pass phrase";
    } catch (const lexora::InvalidValueError&) {
    }
    EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace

namespace {

using casebind::test::BackupSpec;
using casebind::test::EncryptionSpec;
using casebind::test::StoredFile;

// Domain and path together decide the stored file's ID, and stored_path must be asked with the
// same pair to find the blob. Tests that look up "MediaDomain" by hand rely on the domain set
// here.
StoredFile media(const std::string& path, std::string bytes) {
    return StoredFile{.domain = "MediaDomain", .relative_path = path, .bytes = std::move(bytes)};
}

// Makes test content in which misplaced data shows. Byte 1 is 131, byte 2 is 262 & 255 = 6, byte 7
// is (917 + 1) & 255 = 150. The i / 7 term stops the bytes from repeating every 256: byte 256 is
// 36, not 0. The whole sequence repeats after 7 * 256 = 1792 bytes, and 1 MiB is no multiple of
// that, so a read chunk that is skipped or delivered twice changes the result.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

// Encrypts with the default settings unless told otherwise. Passing std::nullopt gives a plain
// backup, which build_damaged_backup needs because it runs the encryption as a step of its own.
BackupSpec spec_with(std::vector<StoredFile> files, std::optional<EncryptionSpec> encryption = EncryptionSpec{}) {
    BackupSpec plan;
    plan.files = std::move(files);
    plan.encryption = encryption;
    return plan;
}

TEST(EncryptedBackupReader, DecryptsFilesOfEverySizeToBytesAndToAFile) {
    // Empty, shorter than a block, exactly one block, uneven, and more than one read chunk.
    const std::size_t sizes[] = {0, 3, 16, 1000, (1u << 20) * 2 + 5};
    std::vector<StoredFile> files;
    for (std::size_t size : sizes) files.push_back(media("Library/Test/f" + std::to_string(size), pattern(size)));
    // The reader must find the right class key whichever way descending_classes is set, so the
    // same files are built and read under both settings.
    for (bool descending : {false, true}) {
        TempDir dir;
        EncryptionSpec enc;
        enc.descending_classes = descending;
        casebind::test::build_backup(spec_with(files, enc), dir.path());
        auto reader = lexora::open_encrypted_backup(dir.path(), enc.pass_phrase);
        for (std::size_t size : sizes) {
            std::string path = "Library/Test/f" + std::to_string(size);
            EXPECT_EQ(text_of(reader->extract_bytes(path)), pattern(size)) << size;
            EXPECT_EQ(text_of(reader->extract_bytes(path, "MediaDomain")), pattern(size)) << size;
            // The same output file is used for every size, so each extraction after the first also
            // has to replace what the one before it left.
            reader->extract_file(path, dir / "out.db");
            EXPECT_EQ(read_file(dir / "out.db"), pattern(size)) << size;
        }
    }
}

TEST(EncryptedBackupReader, OpensBackupsFromBeforeTenTwoWithTheirPlainManifest) {
    TempDir dir;
    EncryptionSpec enc;
    // Without dp_iterations the builder makes the older form of backup: Manifest.db stays plain
    // while the stored files are still encrypted. Other tests use the same reset whenever they
    // need to edit the manifest or hand in a different one.
    enc.dp_iterations.reset();
    casebind::test::build_backup(spec_with({media("Library/a.txt", "alpha")}, enc), dir.path());
    // An SQLite file starts with these 15 characters and a zero byte. Taking 15 leaves the zero
    // out, so the text compares equal to the literal. The check makes sure that the fixture really
    // is plain before the reader is judged on it.
    ASSERT_EQ(read_file(dir / "Manifest.db").substr(0, 15), "SQLite format 3");
    auto before = casebind::test::read_file(dir / "Manifest.db");
    auto reader = lexora::open_encrypted_backup(dir.path(), enc.pass_phrase);
    EXPECT_FALSE(reader->decrypted_manifest_path());
    EXPECT_TRUE(reader->manifest_usable());
    EXPECT_EQ(text_of(reader->extract_bytes("Library/a.txt")), "alpha");
    // A plain manifest opens without a key, so a wrong pass phrase cannot show itself by failing
    // to decrypt the manifest. It must still be refused at opening and not at the first
    // extraction.
    EXPECT_THROW(lexora::open_encrypted_backup(dir.path(), "wrong"), lexora::WrongPasswordError);
    reader.reset();
    EXPECT_EQ(read_file(dir / "Manifest.db"), before);  // read where it lies, never written
}

// The window opens a reader on its loading thread and uses it later on its packaging thread.
TEST(EncryptedBackupReader, IsUsableFromAnotherThreadThanTheOneThatOpenedIt) {
    TempDir dir;
    EncryptionSpec enc;
    casebind::test::build_backup(spec_with({media("Library/a.txt", "alpha")}, enc), dir.path());
    std::unique_ptr<lexora::ThreadSafeEncryptedBackup> reader;
    // The thread is joined in the same statement, so the reader is fully set before the next line
    // runs and no two threads use it at once. What is tested is moving between threads: opened on
    // one, read on a second, destroyed on a third.
    std::thread([&] { reader = lexora::open_encrypted_backup(dir.path(), enc.pass_phrase); }).join();
    ASSERT_TRUE(reader);
    std::string content;
    bool usable = false;
    std::thread([&] {
        usable = reader->manifest_usable();
        content = text_of(reader->extract_bytes("Library/a.txt"));
    }).join();
    EXPECT_TRUE(usable);
    EXPECT_EQ(content, "alpha");
    fs::path copy = *reader->decrypted_manifest_path();
    std::thread([&] { reader.reset(); }).join();
    EXPECT_FALSE(fs::exists(copy));
}

// Sizes around the block and the read chunk, each also without a recorded size (then the padding
// alone decides what is kept).
const std::size_t STREAM_SIZES[] = {0, 15, 16, 17, 31, 32, 33, (1u << 20) - 1, 1u << 20, (1u << 20) + 1};

// The size is the last part of the path, and StreamGivesWhatExtractionGives reads it back from
// there to know the expected content. The two prefixes also serve there to tell the sound files
// from the damaged ones.
std::string sized(std::size_t size) { return "Library/size/" + std::to_string(size); }
std::string unrecorded(std::size_t size) { return "Library/unrecorded/" + std::to_string(size); }

// Files damaged in their blob or their manifest entry, next to sound files of every size. The
// manifest is left plain, so that rows can be edited.
struct DamagedBackup {
    // The settings the folder was encrypted with. They travel with the folder because the tests
    // need the pass phrase to open it.
    EncryptionSpec enc;
    fs::path folder;
};

// Works in a fixed order: build a plain backup, encrypt it in place, damage blobs on disk, then
// edit the manifest rows. Encryption has to come before the damage, since it would otherwise turn
// the damaged content into sound ciphertext. The paths are unique within the backup, so the rows
// can be found by relativePath alone.
DamagedBackup build_damaged_backup(const fs::path& folder) {
    std::vector<StoredFile> files = {media("Library/cut", "0123456789abcdefXYZ"), media("Library/gone", "gone"),
                                     media("Library/nopad", ""), media("Library/padlike", ""),
                                     media("Library/short", "twelve bytes"), media("Library/long", "twelve bytes"),
                                     media("Library/badid", "x"), media("Library/emptied", "lost"),
                                     media("Library/norecord", "twelve bytes")};
    for (std::size_t size : STREAM_SIZES) {
        files.push_back(media(sized(size), pattern(size)));
        files.push_back(media(unrecorded(size), pattern(size)));
    }
    casebind::test::build_backup(spec_with(files, std::nullopt), folder);
    DamagedBackup made{EncryptionSpec{}, folder};
    made.enc.dp_iterations.reset();  // a plain manifest, so that the rows can be edited
    // Returns the key bag, which is needed further down to wrap a key chosen by the test so that
    // the reader can unwrap it again.
    auto bag = casebind::test::encrypt_backup_folder(folder, made.enc);
    auto stored = [&](const std::string& path) { return casebind::test::stored_path(folder, "MediaDomain", path); };
    // The content is 19 bytes, which padding brings to 32. Without its last 3 bytes the blob has
    // 29, no longer a whole number of blocks, and extraction must refuse it.
    std::string cut = read_file(stored("Library/cut"));
    write_file(stored("Library/cut"), cut.substr(0, cut.size() - 3));
    fs::remove(stored("Library/gone"));
    // Zero bytes is a whole number of blocks, so the length alone does not give this damage away.
    // The manifest still records the 4 bytes of "lost", and the reader answers with empty content
    // and a warning.
    write_file(stored("Library/emptied"), "");
    auto db = lexora::sqlite::Database::open_read_write(folder / "Manifest.db");
    // Returns its own copy of the archive, which stays valid after the statement is gone.
    // EXPECT_TRUE is used because the ASSERT macros return without a value and so do not compile
    // in a function that returns one.
    auto record = [&](const std::string& path) {
        auto q = db.prepare("SELECT file FROM Files WHERE relativePath = ?1");
        q.bind(1, path);
        EXPECT_TRUE(q.step());
        return *q.get_blob(0);
    };
    auto replace = [&](const std::string& path, const lexora::Bytes& archive) {
        auto u = db.prepare("UPDATE Files SET file = ?1 WHERE relativePath = ?2");
        u.bind_blob(1, archive.data(), archive.size()).bind(2, path).run();
    };
    // 32 bytes whose last block is no padding: the final ciphertext block of the padded form
    // is dropped.
    auto key = lexora::crypto::random_bytes(32);
    // Padding adds a full block when the content already fills its blocks, so 32 bytes encrypt to
    // 48. Keeping the first 32 leaves two blocks that decrypt to 32 times 'p'. The last byte, 'p',
    // is 112, and a padding length can be 16 at most, so it cannot be taken for padding.
    lexora::Bytes cipher = lexora::crypto::aes256_cbc_encrypt_padded(key, lexora::crypto::view(std::string(32, 'p')));
    cipher.resize(32);
    write_file(stored("Library/nopad"), std::string(cipher.begin(), cipher.end()));
    // Blob and row have to change together. The blob is now encrypted with the test's own key, so
    // the row gets that key, wrapped with class 3 of this bag, and the new size of 32 in place of
    // the empty file it described.
    replace("Library/nopad", casebind::test::add_encryption_key(record("Library/nopad"),
                                                                 casebind::test::wrap_with_class(bag, 3, key), 3, 32));
    // 32 bytes, unpadded, whose end looks like padding: the recorded size keeps all of them.
    const std::string padlike = std::string(30, 'q') + "\x02\x02";
    // The same cut as above, but here the two final bytes of 2 are valid padding, which on its own
    // would shorten the content to 30. The 32 recorded in the row below is what saves them.
    cipher = lexora::crypto::aes256_cbc_encrypt_padded(key, lexora::crypto::view(padlike));
    cipher.resize(32);
    write_file(stored("Library/padlike"), std::string(cipher.begin(), cipher.end()));
    replace("Library/padlike", casebind::test::add_encryption_key(record("Library/padlike"),
                                                                   casebind::test::wrap_with_class(bag, 3, key), 3, 32));
    // Changes the recorded size of one file, or removes it when no size is given. The row holds an
    // archive whose $objects array has the file's own dictionary at index 1. It is parsed, edited
    // in place and written back whole, so the key and the other fields stay as they were.
    auto edit_size = [&](const std::string& path, std::optional<std::int64_t> size) {
        plist::Value archive = plist::parse(record(path));
        for (auto& e : *archive.as_dict()) {
            if (e.key != "$objects") continue;
            plist::Value& file = e.value.as_array()->at(1);
            if (size) {
                file.set("Size", plist::Value(*size));
            } else {
                std::erase_if(*file.as_dict(), [](const plist::DictEntry& f) { return f.key == "Size"; });
            }
        }
        std::string bytes = plist::to_binary(archive);
        replace(path, lexora::Bytes(bytes.begin(), bytes.end()));
    };
    // "twelve bytes" has 12 characters and fills one block of 16. A size of 6 lies within that
    // block and cuts the text to "twelve". A size of 20 lies beyond the data, so the 12 bytes that
    // the padding leaves are kept. With no size, the padding alone gives 12.
    edit_size("Library/short", 6);
    edit_size("Library/long", 20);
    edit_size("Library/norecord", std::nullopt);
    for (std::size_t size : STREAM_SIZES) edit_size(unrecorded(size), std::nullopt);
    // The blob still lies under its proper name, so a failure for this path comes from the ID
    // itself. An ID joined to the folder unchecked would lead out of the backup, and the reader
    // has to refuse it before that.
    db.exec("UPDATE Files SET fileID = '../../../../etc/hostname' WHERE relativePath = 'Library/badid'");
    return made;
}

// Damage in one stored file or its manifest entry fails that extraction clearly. A recorded size
// within the last block wins over the padding; data whose padding or recorded size disagrees
// otherwise is kept whole, and every disagreement is logged.
TEST(EncryptedBackupReader, DamagedFilesFailClearlyOrKeepTheirData) {
    TempDir dir;
    const DamagedBackup damaged = build_damaged_backup(dir / "backup");
    const EncryptionSpec& enc = damaged.enc;
    // (Run with its own output sent to the null device, the test cannot tell silenced from not.)
    const bool output_visible = !casebind::test::standard_output_discarded();
    std::vector<std::string> warnings;
    std::vector<bool> discarded;  // whether the output was silenced when each warning was logged
    // The observer writes into local vectors, and the logger outlives them, so it has to be taken
    // off again before this test returns.
    lexora::get_logger().set_observer([&](lexora::LogLevel level, const std::string& message) {
        if (level != lexora::LogLevel::Warning) return;
        warnings.push_back(message);
        discarded.push_back(casebind::test::standard_output_discarded());
    });
    // The five extractions that succeed below each contain one disagreement, and the warnings are
    // later picked out by position. Changing the order of these calls changes which message stands
    // at index 1 and which comes last.
    auto reader = lexora::open_encrypted_backup(damaged.folder, enc.pass_phrase);
    EXPECT_THROW(reader->extract_bytes("Library/cut"), lexora::InvalidValueError);
    EXPECT_THROW(reader->extract_bytes("Library/gone"), lexora::FileNotFoundError);
    EXPECT_THROW(reader->extract_bytes("Library/badid"), lexora::InvalidValueError);
    EXPECT_THROW(reader->extract_bytes("Library"), lexora::InvalidValueError);  // a folder's row
    EXPECT_EQ(text_of(reader->extract_bytes("Library/nopad")), std::string(32, 'p'));
    EXPECT_EQ(text_of(reader->extract_bytes("Library/padlike")), std::string(30, 'q') + "\x02\x02");
    EXPECT_EQ(text_of(reader->extract_bytes("Library/short")), "twelve");
    EXPECT_EQ(text_of(reader->extract_bytes("Library/long")), "twelve bytes");
    EXPECT_EQ(text_of(reader->extract_bytes("Library/emptied")), "");  // an empty blob for 4 bytes: logged
    // Stands ahead of the ASSERT below, which returns from the test when it fails. With the two
    // swapped, a failure would leave the logger holding references to vectors that no longer
    // exist.
    lexora::get_logger().set_observer(nullptr);
    ASSERT_EQ(warnings.size(), 5u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[1], "Padding of Library/padlike does not match the size the manifest records (32 bytes); keeping that size");
    EXPECT_EQ(warnings.back(), "Decrypted Library/emptied holds 0 bytes; the manifest records 4");
    // Warnings come from inside the extraction calls, while both streams are silenced; after the
    // calls, even those that failed, the streams are back.
    if (output_visible) {
        EXPECT_EQ(discarded, std::vector<bool>(warnings.size(), true));
        EXPECT_FALSE(casebind::test::standard_output_discarded());
    }
    for (const auto& w : warnings) EXPECT_EQ(w.find("twelve"), std::string::npos) << "content in the log: " << w;
}

// What reading a file gave: its bytes, or the kind of failure.
struct Outcome {
    std::string bytes;
    // Empty on success. This is what keeps an empty file apart from a failed read, as both have no
    // bytes.
    std::string failure;
    bool operator==(const Outcome&) const = default;
};

// Used by the test framework when a comparison fails. It prints the length and not the content,
// which can be more than a megabyte, so two outcomes of equal length but different bytes look
// alike in the report.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.failure.empty() ? std::to_string(o.bytes.size()) + " bytes" : "failed: " + o.failure);
}

template <typename Read>
Outcome outcome_of(Read&& read) {
    // The name is that of the object actually thrown, not of the base class it is caught by, so
    // extraction and streaming have to fail with the same kind of error. Their messages are not
    // compared. Exceptions outside lexora::Error pass through and fail the test.
    try {
        return {read(), ""};
    } catch (const lexora::Error& e) {
        return {"", lexora::os::type_name(typeid(e))};
    }
}

// Everything a stream delivers, asked for in awkward amounts; its announced size must hold.
std::string drain(lexora::DecryptingStream& stream) {
    // The first four amounts add up to 4117, which is 257 blocks and 5 bytes, so the large request
    // starts in the middle of a block. The amounts are used in turn, and the largest equals the
    // buffer's size, so any amount added here must not exceed the buffer.
    const std::size_t asks[] = {1, 7, 16, 4093, 1u << 20};
    std::string out;
    std::vector<std::uint8_t> buffer(1u << 20);
    for (std::size_t turn = 0;; ++turn) {
        // A read may give fewer bytes than asked for, and just 0 means the end. The output grows
        // by what was delivered, not by what was requested.
        const std::size_t n = stream.read(buffer.data(), asks[turn % std::size(asks)]);
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
    EXPECT_EQ(out.size(), stream.size());
    return out;
}

// The package build streams what extraction would give: the length to keep is found from the last
// two cipher blocks before the first byte, and must agree with extraction's rule for every size and
// every kind of damage.
TEST(EncryptedBackupReader, StreamGivesWhatExtractionGives) {
    TempDir dir;
    const DamagedBackup damaged = build_damaged_backup(dir / "backup");
    auto reader = lexora::open_encrypted_backup(damaged.folder, damaged.enc.pass_phrase);
    std::vector<std::string> paths = {"Library/cut",  "Library/gone",  "Library/nopad",   "Library/padlike",
                                      "Library/short", "Library/long", "Library/badid",   "Library/emptied",
                                      "Library/norecord"};
    for (std::size_t size : STREAM_SIZES) {
        paths.push_back(sized(size));
        paths.push_back(unrecorded(size));
    }
    for (const std::string& path : paths) {
        const Outcome extracted = outcome_of([&] { return text_of(reader->extract_bytes(path)); });
        // The stream lives until the whole expression is done, so it lasts as long as drain needs
        // it. An error while opening and one while reading both end up in the same outcome, as
        // extraction makes no such distinction.
        const Outcome streamed = outcome_of([&] { return drain(*reader->open_stream(path)); });
        EXPECT_EQ(streamed, extracted) << path;
        // Agreement alone would also hold if both ways were wrong in the same manner, so the sound
        // files are checked against their known content too. The comparison sits inside
        // EXPECT_TRUE so that a failure does not print both contents.
        if (path.starts_with("Library/size/") || path.starts_with("Library/unrecorded/")) {
            EXPECT_TRUE(streamed.bytes == pattern(std::stoul(path.substr(path.rfind('/') + 1)))) << path;
        }
    }

    // A blob cut short after it was opened fails the read; nothing past the cut is made up.
    const fs::path blob = casebind::test::stored_path(damaged.folder, "MediaDomain", sized((1u << 20) + 1));
    // The stream has to be open before the file is cut, because it is the length found at opening
    // that later reads are held to.
    auto stream = reader->open_stream(sized((1u << 20) + 1));
    // 4096 is a whole number of blocks, so the shortened blob looks well formed. It can be told
    // from a sound one only by its length: the 1048577 bytes of content were stored as 1048592.
    fs::resize_file(blob, 4096);
    std::vector<std::uint8_t> buffer(1u << 16);
    try {
        while (stream->read(buffer.data(), buffer.size()) != 0) {
        }
        FAIL() << "the cut blob was read to its end";
    } catch (const lexora::InputOutputError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read " + sized((1u << 20) + 1) +
                                             ": the stored file is shorter than when it was opened");
    }
}

// Streams a decrypted file into an archive member.
class StreamContent : public lexora::zip::ContentReader {
public:
    // Takes over the stream, which then lives as long as the archive member's reader. Both sides
    // count alike, with 0 bytes meaning the end, so read can pass the call straight on.
    explicit StreamContent(std::unique_ptr<lexora::DecryptingStream> stream) : stream_(std::move(stream)) {}
    std::size_t read(std::uint8_t* out, std::size_t capacity) override { return stream_->read(out, capacity); }

private:
    std::unique_ptr<lexora::DecryptingStream> stream_;
};

// A stored file that changes under the package build ends it: the archive is whole or absent, and
// an earlier package of the same name stays as it was.
TEST(EncryptedBackupReader, StoredFileThatChangesWhileStreamedLeavesNoArchive) {
    struct Case {
        const char* name;
        bool cut_before_opening;  // else after
        std::uint64_t cut_to;
        std::string error;
    };
    const std::string path = "Library/video.mov";
    // Two ways to notice a change. 1 << 16 is a whole number of blocks, so only the comparison
    // with the length at opening finds it. (1 << 20) + 5 leaves 5 bytes over and is refused for
    // its shape, without any earlier length to compare with.
    const Case cases[] = {
        {"cut after opening", false, 1u << 16, "Cannot read " + path + ": the stored file is shorter than when it was opened"},
        {"cut to a length that is no whole number of blocks", true, (1u << 20) + 5,
         "Encrypted data of " + path + " is damaged (truncated)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EncryptionSpec enc;
        const std::string content = pattern(3u << 20);
        casebind::test::build_backup(spec_with({media(path, content)}, enc), dir / "backup");
        const fs::path blob = casebind::test::stored_path(dir / "backup", "MediaDomain", path);
        auto reader = lexora::open_encrypted_backup(dir / "backup", enc.pass_phrase);
        const fs::path package = dir / "out" / "Client.casebind";
        fs::create_directories(package.parent_path());
        write_file(package, "the earlier package");
        if (c.cut_before_opening) fs::resize_file(blob, c.cut_to);
        try {
            // Declared inside the try block, so the writer is destroyed before the handler runs.
            // The checks after the block therefore see the folder as the writer leaves it after a
            // failure.
            lexora::zip::ZipWriter writer(package);
            lexora::zip::StreamMember member;
            member.name = "video.mov";
            // The size promised to the archive is that of the sound content. The cut blob can no
            // longer supply it, and the archive must not be completed with less.
            member.size = content.size();
            member.open = [&]() -> std::unique_ptr<lexora::zip::ContentReader> {
                auto stream = reader->open_stream(path);
                // Cutting the blob between opening and the first read gives the same result on
                // every run, with no second thread and no timing involved.
                if (!c.cut_before_opening) fs::resize_file(blob, c.cut_to);
                return std::make_unique<StreamContent>(std::move(stream));
            };
            writer.add_stream(std::move(member));
            writer.commit();
            ADD_FAILURE() << "the archive was written";
        } catch (const lexora::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(read_file(package), "the earlier package");
        // The earlier package must be the one entry in its folder, which also rules out a partly
        // written archive left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(package.parent_path()), fs::directory_iterator()), 1);
    }
}

// A backup's author can lay a link where a stored file belongs; following it would "decrypt" any
// file the user can read, with a key the author chose, into a package the author gets back.
TEST(EncryptedBackupReader, StoredFilesReachedThroughALinkAreNotRead) {
    SKIP_WITHOUT_SYMBOLIC_LINKS();
    TempDir dir;
    EncryptionSpec enc;
    casebind::test::build_backup(spec_with({media("Library/a.txt", "alpha"), media("Library/b.txt", "bravo")}, enc),
                                 dir / "backup");
    // 64 bytes are four whole blocks, so the target could not be refused for its length, and bad
    // padding alone does not stop an extraction. If the link were followed, the calls below would
    // return bytes instead of throwing.
    write_file(dir / "private.key", std::string(64, 'k'));
    const fs::path a = casebind::test::stored_path(dir / "backup", "MediaDomain", "Library/a.txt");
    fs::remove(a);
    fs::create_symlink(dir / "private.key", a);
    // The other file's two-character folder becomes a link to a folder holding the same name.
    const fs::path b = casebind::test::stored_path(dir / "backup", "MediaDomain", "Library/b.txt");
    fs::rename(b.parent_path(), dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", b.parent_path());
    // exists() follows links, so this proves that the blob can be reached by its usual path. The
    // refusals below are then due to the linked folder and not to a missing file.
    ASSERT_TRUE(fs::exists(b));

    auto reader = lexora::open_encrypted_backup(dir / "backup", enc.pass_phrase);
    for (const char* path : {"Library/a.txt", "Library/b.txt"}) {
        EXPECT_THROW(reader->extract_bytes(path), lexora::InvalidValueError) << path;
        // Dropping the 8 characters of "Library/" leaves "a.txt.out" or "b.txt.out", a name
        // directly in the temporary folder.
        EXPECT_THROW(reader->extract_file(path, dir / (std::string(path).substr(8) + ".out")), lexora::InvalidValueError)
            << path;
        // The package build's way in: refused before the first byte.
        EXPECT_THROW(reader->open_stream(path), lexora::InvalidValueError) << path;
    }
}

// Decrypted output is private from its first byte and never written through a link.
TEST(EncryptedBackupReader, DecryptedOutputIsCreatedPrivateAndNeverFollowsALink) {
    SKIP_WITHOUT_SYMBOLIC_LINKS();
    TempDir dir;
    EncryptionSpec enc;
    casebind::test::build_backup(spec_with({media("Library/a.txt", "alpha")}, enc), dir / "backup");
    auto reader = lexora::open_encrypted_backup(dir / "backup", enc.pass_phrase);

    // With a mask of 0 the file gets exactly the permissions asked for when it is created, so
    // nothing but the reader itself can make it private. The mask belongs to the whole process and
    // is put back right after the call.
    const mode_t old_mask = umask(0);  // even a permissive umask gives a private file
    reader->extract_file("Library/a.txt", dir / "new.out");
    umask(old_mask);
    EXPECT_TRUE(casebind::test::owner_only(dir / "new.out"));
    EXPECT_EQ(read_file(dir / "new.out"), "alpha");

    write_file(dir / "victim", "untouched");
    fs::create_symlink(dir / "victim", dir / "link.out");
    EXPECT_THROW(reader->extract_file("Library/a.txt", dir / "link.out"), lexora::InputOutputError);
    EXPECT_EQ(read_file(dir / "victim"), "untouched");

    // An existing file of ours is replaced in place and made private.
    write_file(dir / "mine.out", "a much longer earlier content");
    // Readable by group and others on purpose. Permissions given at creation do not affect a file
    // that already exists, so the reader has to tighten them itself for the last check to hold.
    fs::permissions(dir / "mine.out", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    reader->extract_file("Library/a.txt", dir / "mine.out");
    EXPECT_EQ(read_file(dir / "mine.out"), "alpha");
    EXPECT_TRUE(casebind::test::owner_only(dir / "mine.out"));
}

// A manifest of 12 KB whose `file` column is computed would build 0.9 GB at every look-up.
TEST(EncryptedBackupReader, ManifestWithAComputedFileColumnFailsCleanly) {
    TempDir dir;
    EncryptionSpec enc;
    enc.dp_iterations.reset();  // a manifest read where it lies
    casebind::test::build_backup(spec_with({media("Library/a.txt", "alpha")}, enc), dir / "backup");
    const fs::path manifest = dir / "backup" / "Manifest.db";
    fs::remove(manifest);
    {
        // The inner block closes the database before its size is measured and before the reader
        // opens it.
        auto db = lexora::sqlite::Database::open_read_write(manifest);
        // A VIRTUAL generated column is not stored but computed when it is read. That is how a row
        // with a 900,000,000-byte value fits into a few kilobytes, and also why the INSERT below
        // leaves the column out: SQLite does not accept a value for it.
        db.exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER,"
                " file BLOB GENERATED ALWAYS AS (zeroblob(900000000)) VIRTUAL)");
        db.prepare("INSERT INTO Files (fileID, domain, relativePath, flags) VALUES (?, 'MediaDomain', 'Library/a.txt', 1)")
            .bind(1, casebind::test::file_id("MediaDomain", "Library/a.txt"))
            .run();
    }
    ASSERT_LT(fs::file_size(manifest), 16u * 1024);
    // Opening and extracting are measured together, so the test does not depend on which of them
    // refuses the table. The limit of 50 MB lies far below the 900 MB that computing the value
    // once would take.
    const auto cost = casebind::test::measure_cost([&] {
        try {
            auto reader = lexora::open_encrypted_backup(dir / "backup", enc.pass_phrase);
            reader->extract_bytes("Library/a.txt");
            ADD_FAILURE() << "read a computed file record";
        } catch (const lexora::InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Manifest.db has no Files table of the expected form");
        }
    });
    EXPECT_LT(cost.peak_growth_bytes, 50 * casebind::test::MEGABYTE);
}

std::unique_ptr<lexora::ManifestMbdb> flat_manifest(const fs::path& folder) {
    return std::make_unique<lexora::ManifestMbdb>(lexora::read_manifest_mbdb(folder));
}

// A backup of iOS 9 or earlier: its plain Manifest.mbdb gives each flat file's key and size.
TEST(EncryptedBackupReader, ReadsOldBackupsThroughTheManifestItIsGiven) {
    TempDir dir;
    EncryptionSpec enc;
    enc.dp_iterations.reset();
    BackupSpec plan = spec_with({media("Library/a.txt", "alpha"), media("Library/block.bin", pattern(16)),
                                 media("Library/long.bin", pattern(1000))},
                                enc);
    plan.flat_layout = true;
    const fs::path folder = casebind::test::build_backup(plan, dir / "backup");
    PrivateTempFolder tmp;

    auto reader = lexora::open_encrypted_backup(folder, enc.pass_phrase, flat_manifest(folder));
    EXPECT_FALSE(reader->decrypted_manifest_path());
    EXPECT_TRUE(reader->manifest_usable());
    EXPECT_EQ(text_of(reader->extract_bytes("Library/a.txt")), "alpha");
    // 16 bytes fill one block exactly, so the stored form has a second block of nothing but
    // padding, which has to be removed entirely.
    EXPECT_EQ(text_of(reader->extract_bytes("Library/block.bin", "MediaDomain")), pattern(16));
    reader->extract_file("Library/long.bin", dir / "out.bin");
    EXPECT_EQ(read_file(dir / "out.bin"), pattern(1000));
    EXPECT_THROW(reader->extract_bytes("Library/a.txt", "HomeDomain"), lexora::FileNotFoundError);
    // A folder's record is no file.
    EXPECT_THROW(reader->extract_bytes("Library"), lexora::InvalidValueError);
    reader->close();
    EXPECT_TRUE(tmp.files().empty());
    // Without the manifest it is given, the reader finds no Manifest.db to read.
    EXPECT_THROW(lexora::open_encrypted_backup(folder, enc.pass_phrase), lexora::FileNotFoundError);
    EXPECT_THROW(lexora::open_encrypted_backup(folder, "wrong", flat_manifest(folder)), lexora::WrongPasswordError);
}

// The recorded size decides the length when it lies within the last block, as for Manifest.db;
// a link's record is never followed, even with a file lying under its ID.
TEST(EncryptedBackupReader, OldRecordsCutToTheirSizeAndLinksAreNoFiles) {
    TempDir dir;
    EncryptionSpec enc;
    enc.dp_iterations.reset();
    BackupSpec plan = spec_with({media("Library/a.txt", "alpha"), media("Library/link", "behind the link")}, enc);
    plan.flat_layout = true;
    const fs::path folder = casebind::test::build_backup(plan, dir / "backup");
    const std::string raw = read_file(folder / "Manifest.mbdb");
    std::vector<lexora::MbdbRecord> records =
        lexora::parse_manifest_mbdb({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    for (lexora::MbdbRecord& record : records) {
        // Below the 5 bytes of "alpha" but still inside its single block, so the recorded size
        // wins over the padding and "alp" is left.
        if (record.relative_path == "Library/a.txt") record.size = 3;
        if (record.relative_path == "Library/link") {
            // Turns the regular file's record into that of a symbolic link: the leading 0xA is the
            // POSIX file type of a link and 0x1ED is the permissions 0755. The encrypted blob
            // remains under the record's ID, so a reader that ignored the mode would return its
            // content.
            record.mode = 0xA1ED;
            record.link_target = "/private/var/mobile/Library/SMS/sms.db";
        }
    }
    write_file(folder / "Manifest.mbdb", casebind::test::manifest_mbdb_bytes(records));

    auto reader = lexora::open_encrypted_backup(folder, enc.pass_phrase, flat_manifest(folder));
    EXPECT_EQ(text_of(reader->extract_bytes("Library/a.txt")), "alp");
    try {
        reader->extract_bytes("Library/link");
        ADD_FAILURE() << "read a link's record as a file";
    } catch (const lexora::InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "Not a regular file in the backup: Library/link");
    }
}

}  // namespace

// The encrypted backup and its plain twin must give the same answers everywhere the programs
// read them.
namespace {

using casebind::test::AddressBookSpec;
using casebind::test::MessagesDb;
using casebind::test::apple_ns;
using casebind::test::attachment_file;

const std::string ATTACHMENTS = "~/Library/SMS/Attachments/ab/01/X/";

// One plan for both twins, so that encryption is the only difference between them. It covers what
// read_everything prints: a direct chat, an SMS chat and a group, a message without text, contacts
// with and without a person's name, and photos. The date is fixed because a current one could
// differ between the two builds.
BackupSpec twin_spec() {
    BackupSpec plan;
    plan.date = casebind::test::utc_date(2024, 3, 9, 14, 30, 5);
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551234567"}, {.rowid = 2, .id = "+15559870000", .service = "SMS"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551234567", .handles = {1}},
                {.rowid = 2, .chat_identifier = "+15559870000", .service_name = "SMS", .handles = {2}},
                {.rowid = 3, .chat_identifier = "chat123", .display_name = "Team", .handles = {1, 2}}};
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "hello", .date = apple_ns(2023, 5, 1), .handle_id = 1},
        {.rowid = 2, .chats = {1}, .date = apple_ns(2023, 5, 2), .is_from_me = true},
        {.rowid = 3, .chats = {2}, .text = "sms", .date = apple_ns(2023, 6, 1), .service = "SMS", .handle_id = 2},
        {.rowid = 4, .chats = {3}, .text = "group", .date = apple_ns(2023, 7, 1), .handle_id = 2},
        {.rowid = 5, .chats = {3}, .text = "video", .date = apple_ns(2023, 7, 2), .is_from_me = true},
    };
    // missing.pdf is listed here but left out of the stored files below, so that an attachment
    // whose file is absent is compared as well. For photo.jpg and clip.mov, total_bytes equals the
    // length of the content stored, 10 and 70000.
    db.attachments = {
        {.rowid = 1, .messages = {2}, .filename = ATTACHMENTS + "photo.jpg", .mime_type = "image/jpeg",
         .transfer_name = "photo.jpg", .total_bytes = 10},
        {.rowid = 2, .messages = {5}, .filename = ATTACHMENTS + "clip.mov", .mime_type = "video/quicktime",
         .transfer_name = "clip.mov", .total_bytes = 70000},
        {.rowid = 3, .messages = {5}, .filename = ATTACHMENTS + "missing.pdf", .mime_type = "application/pdf",
         .transfer_name = "missing.pdf", .total_bytes = 5},
    };
    plan.messages = db;
    plan.address_book = AddressBookSpec{
        .people = {{.rowid = 1, .first = "Ann", .last = "Lee", .phones = {"+1 (555) 123-4567"}},
                   {.rowid = 2, .organization = "Acme", .phones = {"555-987-0000", "+44 20 7946 0958"}}},
        .thumbnails = {{.record_id = 1, .data = "JPEG-ANN"}, {.record_id = 2, .data = pattern(5000)}}};
    plan.files = {attachment_file(ATTACHMENTS + "photo.jpg", "photo-byte"),
                  attachment_file(ATTACHMENTS + "clip.mov", pattern(70000))};
    return plan;
}

// Bytes as their length and digest, so that a difference reads well.
std::string summary(const std::optional<lexora::Bytes>& b) {
    if (!b) return "<none>";
    return std::to_string(b->size()) + ":" + lexora::crypto::to_hex(lexora::crypto::sha256(*b)).substr(0, 12);
}

fs::path encrypted_twin(const TempDir& dir, const std::string& pass_phrase) {
    BackupSpec plan = twin_spec();
    plan.encryption = EncryptionSpec{.pass_phrase = pass_phrase};
    return casebind::test::build_backup(plan, dir / "encrypted");
}

// Turns messages into text in the order they are given, so a change of order counts as a
// difference. Missing optional values become "-" and remain visible. Attachment data goes in
// through summary, which keeps content out of a failure report.
std::string describe(const std::vector<lexora::MessageRecord>& records) {
    std::string out;
    auto bytes = summary;
    for (const auto& r : records) {
        out += r.timestamp.iso8601() + "|" + r.sender_name + "|" + r.sender_phone.value_or("-") + "|" + r.text + "|" +
               (r.is_sent ? "sent" : "received") + "|" + r.service.value_or("-") + "\n";
        if (r.images)
            for (const auto& i : *r.images) out += " image " + i.type + " " + i.filename.value_or("-") + " " + bytes(i.data) + "\n";
        // The three groups are optional lists, so the first dereference gives the optional and the
        // second the list in it. A group that is absent and one that is empty print the same,
        // namely nothing.
        for (const auto* group : {&r.videos, &r.audios, &r.files})
            if (*group)
                for (const auto& f : **group)
                    out += " file " + f.content_type + " " + f.filename.value_or("-") + " " + bytes(f.data) + "\n";
    }
    return out;
}

// Everything the programs read of one backup, in one text.
std::string read_everything(const fs::path& folder, const std::optional<std::string>& password) {
    std::string out;
    lexora::iPhoneBackup backup(folder, lexora::Passphrase(password.value_or("")));
    backup.load();
    for (const auto& [phone, name] : lexora::extract_contacts_from_backup(backup)) out += "name " + phone + "=" + name + "\n";
    for (const auto& [phone, photo] : lexora::extract_contact_photos_from_backup(backup))
        out += "photo " + phone + "=" + summary(photo) + "\n";
    out += "device " + backup.device_name().value_or("-") + " " + backup.ios_version().value_or("-") + "\n";
    out += std::string("has messages ") + (backup.has_messages_db() ? "yes" : "no") + "\n";
    for (const char* name : {"photo.jpg", "clip.mov", "missing.pdf"}) {
        // The look-up takes the path as the manifest has it, without the leading "~/", while the
        // attachment call below gets the path in the form the messages database stores. The folder
        // is written out in both places, so a change to ATTACHMENTS has to be made here too.
        std::string relative = "Library/SMS/Attachments/ab/01/X/" + std::string(name);
        out += "lookup " + backup.lookup_file_hash(relative).value_or("-") + "\n";
        auto data = backup.get_attachment_data(ATTACHMENTS + name);
        out += "attachment " + std::string(name) + "=" + summary(data) + "\n";
    }
    lexora::iPhoneMessageParser parser(backup);
    // Held in a named variable so that it stays alive through the loop over the conversations. As
    // a bare expression it would end with its own statement.
    auto reading = parser.scope();
    for (const auto& c : parser.get_conversations()) {
        out += "chat " + std::to_string(c.chat_id) + " " + c.chat_identifier + " " + std::to_string(c.message_count) +
               " " + std::to_string(c.attachment_count) + "\n";
        out += describe(parser.get_messages(c.chat_id));
    }
    return out;
}

TEST(EncryptedTwin, GivesTheSameNamesPhotosConversationsAndAttachmentsAsThePlainBackup) {
    TempDir dir;
    fs::path plain = casebind::test::build_backup(twin_spec(), dir / "plain");
    fs::path encrypted = encrypted_twin(dir, "twin secret");
    // Makes sure that the second backup really differs on disk. If the encryption setting had no
    // effect, the comparison of the two texts would pass without testing anything.
    ASSERT_NE(read_file(plain / "Manifest.db"), read_file(encrypted / "Manifest.db"));

    PrivateTempFolder tmp;
    std::string expected = read_everything(plain, std::nullopt);
    // The fixture has something in every category, so that "equal" cannot mean "both empty".
    for (const char* part : {"name 5551234567=Ann Lee", "photo 442079460958=", "attachment clip.mov=70000:",
                             "attachment missing.pdf=<none>", "chat 3 chat123", " file video/quicktime clip.mov "})
        EXPECT_NE(expected.find(part), std::string::npos) << part;
    // The encrypted side runs the same calls in the same order, so the two texts can be compared
    // whole. The IDs printed by the look-ups must agree too, as encryption changes a stored file's
    // content but not its name.
    EXPECT_EQ(read_everything(encrypted, "twin secret"), expected);
    EXPECT_TRUE(tmp.entries().empty());
}

TEST(EncryptedTwin, MessagesDatabaseIsDecryptedOncePrivatelyAndGoneAfterClose) {
    TempDir dir;
    fs::path folder = encrypted_twin(dir, "pw");
    PrivateTempFolder tmp;
    {
        lexora::iPhoneBackup backup(folder, lexora::Passphrase("pw"));
        backup.load();
        auto manifest_copy = backup.encrypted_backup()->decrypted_manifest_path();
        ASSERT_TRUE(manifest_copy);
        // The path is asked for twice to show that the second call reuses the first copy. The
        // count of two files below would otherwise be three.
        fs::path first = backup.get_messages_db_path();
        fs::path second = backup.get_messages_db_path();
        EXPECT_EQ(first, second);
        EXPECT_EQ(tmp.files().size(), 2u);  // the manifest copy and the messages copy
        for (const fs::path& p : {first, *manifest_copy}) {
            EXPECT_EQ(p.parent_path().parent_path(), tmp.path());
            EXPECT_EQ(p.extension(), ".db");
            EXPECT_TRUE(casebind::test::owner_only(p)) << p;
        }
        backup.close();
        EXPECT_FALSE(fs::exists(first));
        // The model stays usable after close and decrypts again on request.
        fs::path again = backup.get_messages_db_path();
        EXPECT_TRUE(fs::exists(again));
    }
    // The copy made after close() was not closed by hand, so it is the model's destruction at the
    // end of the block that must have removed it.
    EXPECT_TRUE(tmp.entries().empty());
}

TEST(EncryptedTwin, WrongPassPhraseFailsTheModelEmptiesTheAddressBookAndLeavesNoFile) {
    TempDir dir;
    fs::path folder = encrypted_twin(dir, "right");
    PrivateTempFolder tmp;
    std::vector<std::string> warnings;
    lexora::get_logger().set_observer([&](lexora::LogLevel level, const std::string& message) {
        if (level == lexora::LogLevel::Warning) warnings.push_back(message);
    });

    // Opened before the first attempt, so that a phrase found to be wrong is remembered for the
    // attempts that follow. The four openings are the load, the contacts, and the two databases
    // that the photos are read from.
    lexora::KeyCacheScope one_load;
    std::uint64_t derivations_before = lexora::key_derivation_count();
    lexora::iPhoneBackup backup(folder, lexora::Passphrase("wrong"));
    try {
        backup.load();
        ADD_FAILURE() << "loaded with a wrong pass phrase";
    } catch (const lexora::WrongPasswordError& e) {
        EXPECT_STREQ(e.what(), "Incorrect password for encrypted backup");
    }
    // After the failed load the model object still exists, and these functions log the error and
    // return nothing instead of throwing. The warnings checked below follow the order of these two
    // calls.
    EXPECT_TRUE(lexora::extract_contacts_from_backup(backup).empty());
    EXPECT_TRUE(lexora::extract_contact_photos_from_backup(backup).empty());
    lexora::get_logger().set_observer(nullptr);
    // The four openings learn that the pass phrase is wrong from one derivation.
    EXPECT_EQ(lexora::key_derivation_count() - derivations_before, 1u);

    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Could not read contacts database: Incorrect password for encrypted backup",
                            "Could not decrypt Library/AddressBook/AddressBook.sqlitedb: Incorrect password for encrypted backup",
                            "Could not decrypt Library/AddressBook/AddressBookImages.sqlitedb: Incorrect password for encrypted backup",
                        }));
    EXPECT_TRUE(tmp.entries().empty());
}

TEST(EncryptedTwin, OneLoadDerivesTheKeyOnceAndForgetsItWhenItEnds) {
    TempDir dir;
    fs::path folder = encrypted_twin(dir, "pw");
    std::uint64_t before = lexora::key_derivation_count();
    {
        lexora::KeyCacheScope one_load;
        // This builds and destroys a complete model, and yet one key is still remembered
        // afterwards. The key's lifetime is bound to the scope and not to the backup that needed
        // it.
        read_everything(folder, "pw");
        EXPECT_EQ(lexora::key_derivation_count() - before, 1u);
        EXPECT_EQ(lexora::remembered_key_count(), 1u);
    }
    EXPECT_EQ(lexora::remembered_key_count(), 0u);
    // The next load derives again: nothing of the last one is left to test guesses against.
    {
        lexora::KeyCacheScope next_load;
        read_everything(folder, "pw");
    }
    // Counted from the start of the test: one derivation for each of the two loads. A total of 1
    // would mean that the key had survived the end of the first scope.
    EXPECT_EQ(lexora::key_derivation_count() - before, 2u);
}

}  // namespace
