/*
 * Derives one wrapping key from a pass phrase, wraps eleven class keys under it, and uses those to
 * protect the random key made for each file of a backup folder. The folder is changed in place,
 * and the order matters. Stored files and their manifest records come first, while the manifest
 * database can still be opened as plain SQLite. The database itself is encrypted next, and the
 * property list is written last because it carries the finished key bag and the wrapped database
 * key.
 */
#include "support/encrypted_backup_writer.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "lexora/backup/manifest_mbdb.h"
#include "lexora/core/errors.h"
#include "lexora/formats/plist.h"
#include "lexora/formats/sqlite.h"
#include "support/fixtures.h"
#include "support/mbdb_writer.h"

namespace casebind::test {

namespace fs = std::filesystem;
using lexora::Bytes;
using lexora::crypto::SecretBytes;
namespace plist = lexora::plist;
namespace crypto = lexora::crypto;

namespace {

constexpr std::uint32_t CLASS_COUNT = 11;
// Must lie in 1 to CLASS_COUNT, because write_keybag makes keys for those classes alone.
constexpr std::uint32_t MANIFEST_CLASS = 4;

// Used for salts and UUIDs, which the bag stores in the clear; keys stay in SecretBytes.
Bytes secret_bytes(const SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Derived here from the OpenSSL primitives, not through the reader's own key-bag code, so that a
// mistake there cannot hide behind the same mistake in the fixture.
SecretBytes derive(const EncryptionSpec& plan, const Bytes& salt, const Bytes& dp_salt) {
    // The SHA-256 output replaces the pass phrase as the password of the SHA-1 stage, so the salts
    // are not interchangeable: dp_salt feeds the first stage, salt the second. Without
    // dp_iterations, dp_salt goes unused. Both paths give 32 bytes, an AES-256 key.
    if (plan.dp_iterations) {
        SecretBytes stage1 = crypto::pbkdf2_hmac_sha256(crypto::view(plan.pass_phrase), dp_salt, *plan.dp_iterations, 32);
        return crypto::pbkdf2_hmac_sha1(stage1.view(), salt, plan.iterations, 32);
    }
    return crypto::pbkdf2_hmac_sha1(crypto::view(plan.pass_phrase), salt, plan.iterations, 32);
}

std::uint32_t class_for(const EncryptionSpec& plan, const std::string& file_id) {
    if (plan.file_class) return *plan.file_class;
    // The first two hex digits of the id pick a class from 1 to 4, the same one on each run: "3d"
    // is 61, 61 % 4 is 1, so the class is 2.
    return 1 + static_cast<std::uint32_t>(std::stoul(file_id.substr(0, 2), nullptr, 16) % 4);
}

}  // namespace

Bytes from_hex(std::string_view hex) {
    Bytes out;
    // An unpaired last digit is left out: "abc" gives the single byte 0xab. Empty text gives no
    // bytes.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes keybag_record(std::string_view tag, const Bytes& value) {
    if (tag.size() != 4) throw std::invalid_argument("key bag tags have four characters");
    auto n = static_cast<std::uint32_t>(value.size());
    Bytes out(8 + value.size());
    std::copy(tag.begin(), tag.end(), out.begin());
    // The length is big-endian and counts the value alone, not the 8 bytes of tag and length. A
    // "VERS" record holding the number 5 is thus the tag, 00 00 00 04, then 00 00 00 05.
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::copy(value.begin(), value.end(), out.begin() + 8);
    return out;
}

Bytes keybag_u32(std::string_view tag, std::uint32_t v) {
    return keybag_record(tag, Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}

WrittenKeyBag write_keybag(const EncryptionSpec& plan) {
    Bytes salt = secret_bytes(crypto::random_bytes(20));
    Bytes dp_salt = secret_bytes(crypto::random_bytes(20));
    // Both salts go into the blob below unchanged; with other salts the pass phrase would give a
    // different key and the class keys could not be unwrapped.
    SecretBytes kek = derive(plan, salt, dp_salt);

    WrittenKeyBag bag;
    Bytes& blob = bag.blob;
    append(blob, keybag_u32("VERS", 5));
    append(blob, keybag_u32("TYPE", 1));
    append(blob, keybag_record("UUID", secret_bytes(crypto::random_bytes(16))));
    append(blob, keybag_record("HMCK", Bytes(40, 0)));
    append(blob, keybag_u32("WRAP", 0));
    append(blob, keybag_record("SALT", salt));
    append(blob, keybag_u32("ITER", plan.iterations));
    if (plan.dp_iterations) {
        append(blob, keybag_u32("DPWT", 1));
        append(blob, keybag_u32("DPIC", *plan.dp_iterations));
        append(blob, keybag_record("DPSL", dp_salt));
    }
    // The bag is a flat list in which only the order ties records to a class. The records above
    // describe the whole bag; here each class adds a run of five that opens with its UUID.
    for (std::uint32_t i = 1; i <= CLASS_COUNT; ++i) {
        // Descending order maps i = 1 to class 11 and i = 11 to class 1.
        std::uint32_t cls = plan.descending_classes ? CLASS_COUNT + 1 - i : i;
        SecretBytes key = crypto::random_bytes(32);
        append(blob, keybag_record("UUID", secret_bytes(crypto::random_bytes(16))));
        append(blob, keybag_u32("CLAS", cls));
        append(blob, keybag_u32("WRAP", cls <= 4 ? 2 : 3));
        append(blob, keybag_u32("KTYP", 0));
        // RFC 3394 wrapping adds 8 bytes, so the 32-byte key takes 40. It has to happen before the
        // key is moved into the map.
        append(blob, keybag_record("WPKY", crypto::aes_key_wrap(kek, key)));
        bag.class_keys.emplace(cls, std::move(key));
    }
    return bag;
}

Bytes wrap_with_class(const WrittenKeyBag& bag, std::uint32_t protection_class, const SecretBytes& key) {
    // Little-endian, unlike the numbers inside the key bag: class 4 becomes 04 00 00 00. With a
    // wrapped 32-byte key the result has 44 bytes.
    Bytes out{std::uint8_t(protection_class), std::uint8_t(protection_class >> 8), std::uint8_t(protection_class >> 16),
              std::uint8_t(protection_class >> 24)};
    // A class that the bag has no key for makes at() throw std::out_of_range.
    append(out, crypto::aes_key_wrap(bag.class_keys.at(protection_class), key));
    return out;
}

Bytes add_encryption_key(const Bytes& archive, const Bytes& wrapped_key, std::int64_t protection_class,
                         std::optional<std::int64_t> size) {
    plist::Value root = plist::parse(archive);
    plist::Array* objects = nullptr;
    for (auto& entry : *root.as_dict())
        if (entry.key == "$objects") objects = entry.value.as_array();
    // The archive is a table of objects that refer to each other by index; the root entry of $top
    // gives the index of the file's own record.
    std::uint64_t file_index = root.find("$top")->find("root")->as_uid()->value;
    // The two new objects go at the end so that existing indexes stay valid. With 20 objects in
    // the table, the key data becomes number 20 and its class description number 21.
    std::uint64_t key_index = objects->size();
    objects->push_back(plist::Value(plist::Dict{{"NS.data", plist::Value(wrapped_key)},
                                                {"$class", plist::Value(plist::Uid{key_index + 1})}}));
    objects->push_back(plist::Value(plist::Dict{
        {"$classname", plist::Value("NSMutableData")},
        {"$classes",
         plist::Value(plist::Array{plist::Value("NSMutableData"), plist::Value("NSData"), plist::Value("NSObject")})}}));
    // Taken after both additions, since growing the array may move its elements.
    plist::Value& file = (*objects)[file_index];
    file.set("EncryptionKey", plist::Value(plist::Uid{key_index}));
    file.set("ProtectionClass", plist::Value(protection_class));
    if (size) file.set("Size", plist::Value(*size));
    std::string bytes = plist::to_binary(root);
    return Bytes(bytes.begin(), bytes.end());
}

WrittenKeyBag encrypt_backup_folder(const fs::path& folder, const EncryptionSpec& plan) {
    WrittenKeyBag bag = write_keybag(plan);
    fs::path manifest_db = folder / "Manifest.db";
    if (fs::exists(manifest_db)) {
        lexora::sqlite::Database db = lexora::sqlite::Database::open_read_write(manifest_db);
        struct Row {
            std::string file_id;
            std::int64_t flags;
            Bytes archive;
        };
        std::vector<Row> rows;
        {
            // Rows are collected before anything is updated, so the query is finished when the
            // table changes. A null flags value counts as 1, a regular file; a null record becomes
            // empty and is rejected below for such files.
            auto q = db.prepare("SELECT fileID, flags, file FROM Files");
            while (q.step()) rows.push_back({*q.get_text(0), q.get_int(1).value_or(1), q.get_blob(2).value_or(Bytes{})});
        }
        db.exec("BEGIN");
        auto update = db.prepare("UPDATE Files SET file = ?1 WHERE fileID = ?2");
        for (const Row& row : rows) {
            if (row.flags != 1) continue;  // folders and links keep their plain records
            if (row.archive.empty()) throw std::invalid_argument("Files row without a file record: " + row.file_id);
            std::uint32_t cls = class_for(plan, row.file_id);
            SecretBytes file_key = crypto::random_bytes(32);
            std::optional<std::int64_t> size;
            fs::path stored = folder / row.file_id.substr(0, 2) / row.file_id;
            // A file missing from disk still gets a key in its record, but keeps the size recorded
            // there.
            if (fs::exists(stored)) {
                std::string plain = read_file(stored);
                Bytes cipher = crypto::aes256_cbc_encrypt_padded(file_key, crypto::view(plain));
                write_file(stored, std::string(cipher.begin(), cipher.end()));
                // The size is that of the plain content, which tells a reader where the padding
                // begins: 16 plain bytes become 32 encrypted ones, and the record says 16.
                size = static_cast<std::int64_t>(plain.size());
            }
            Bytes archive = add_encryption_key(row.archive, wrap_with_class(bag, cls, file_key), cls, size);
            update.bind_blob(1, archive.data(), archive.size()).bind(2, row.file_id).run();
            // The statement is used again for the next row and must be reset before new values are
            // bound.
            update.reset();
        }
        db.exec("COMMIT");
        // Takes the database out of WAL mode if it was in it, so that the main file holds all the
        // changes when its bytes are read and encrypted below.
        db.exec("PRAGMA journal_mode=DELETE");
        db.close();
    }

    // A flat (iOS 9 and earlier) backup: each file record of the plain manifest gets its key.
    fs::path manifest_mbdb = folder / "Manifest.mbdb";
    if (!fs::exists(manifest_db) && fs::exists(manifest_mbdb)) {
        const std::string raw = read_file(manifest_mbdb);
        std::vector<lexora::MbdbRecord> records =
            lexora::parse_manifest_mbdb({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
        for (lexora::MbdbRecord& record : records) {
            if (!record.is_file()) continue;
            const std::string id = record.file_id();
            const std::uint32_t cls = class_for(plan, id);
            SecretBytes file_key = crypto::random_bytes(32);
            fs::path stored = folder / id;
            if (fs::exists(stored)) {
                std::string plain = read_file(stored);
                Bytes cipher = crypto::aes256_cbc_encrypt_padded(file_key, crypto::view(plain));
                write_file(stored, std::string(cipher.begin(), cipher.end()));
                record.size = plain.size();
            }
            const Bytes prefixed = wrap_with_class(bag, cls, file_key);
            record.key_class = cls;
            // Skips the four class bytes, because this format keeps the class in a field of its
            // own; the 40 bytes of the wrapped key remain.
            record.wrapped_key = Bytes(prefixed.begin() + 4, prefixed.end());
            record.protection_class = static_cast<std::uint8_t>(cls);
        }
        write_file(manifest_mbdb, manifest_mbdb_bytes(records));
    }

    std::optional<Bytes> manifest_key;
    // Runs after the row updates and the close, because from here on SQLite cannot open the file.
    if (plan.dp_iterations && fs::exists(manifest_db)) {
        SecretBytes db_key = crypto::random_bytes(32);
        std::string plain = read_file(manifest_db);
        Bytes cipher = crypto::aes256_cbc_encrypt_padded(db_key, crypto::view(plain));
        write_file(manifest_db, std::string(cipher.begin(), cipher.end()));
        manifest_key = wrap_with_class(bag, MANIFEST_CLASS, db_key);
    }

    fs::path manifest_plist = folder / "Manifest.plist";
    if (fs::exists(manifest_plist)) {
        std::string raw = read_file(manifest_plist);
        try {
            plist::Value manifest = plist::parse(raw);
            manifest.set("IsEncrypted", plist::Value(true));
            manifest.set("BackupKeyBag", plist::Value(bag.blob));
            if (manifest_key) manifest.set("ManifestKey", plist::Value(*manifest_key));
            // Remembers the form of the original, so that a binary list is written back as binary
            // and any other as XML.
            bool binary = raw.rfind("bplist00", 0) == 0;
            write_file(manifest_plist, binary ? plist::to_binary(manifest) : plist::to_xml(manifest));
        } catch (const lexora::InvalidValueError&) {
            // a deliberately damaged Manifest.plist stays damaged
        }
    }
    return bag;
}

}  // namespace casebind::test
