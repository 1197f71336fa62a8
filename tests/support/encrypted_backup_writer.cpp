#include "support/encrypted_backup_writer.h"

#include <stdexcept>
#include <vector>

#include "lexora/plist.h"
#include "lexora/sqlite.h"
#include "support/fixtures.h"

namespace casebind::test {

namespace fs = std::filesystem;
using lexora::Bytes;
using lexora::crypto::SecretBytes;
namespace plist = lexora::plist;
namespace crypto = lexora::crypto;

namespace {

constexpr std::uint32_t CLASS_COUNT = 11;
constexpr std::uint32_t MANIFEST_CLASS = 4;

Bytes secret_bytes(const SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Derived here from the OpenSSL primitives, not through the reader's own key-bag code, so that a
// mistake there cannot hide behind the same mistake in the fixture.
SecretBytes derive(const EncryptionSpec& spec, const Bytes& salt, const Bytes& dp_salt) {
    if (spec.dp_iterations) {
        SecretBytes stage1 = crypto::pbkdf2_hmac_sha256(crypto::view(spec.pass_phrase), dp_salt, *spec.dp_iterations, 32);
        return crypto::pbkdf2_hmac_sha1(stage1.view(), salt, spec.iterations, 32);
    }
    return crypto::pbkdf2_hmac_sha1(crypto::view(spec.pass_phrase), salt, spec.iterations, 32);
}

std::uint32_t class_for(const EncryptionSpec& spec, const std::string& file_id) {
    if (spec.file_class) return *spec.file_class;
    return 1 + static_cast<std::uint32_t>(std::stoul(file_id.substr(0, 2), nullptr, 16) % 4);
}

}  // namespace

Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes keybag_record(std::string_view tag, const Bytes& value) {
    if (tag.size() != 4) throw std::invalid_argument("key bag tags have four characters");
    Bytes out(tag.begin(), tag.end());
    auto n = static_cast<std::uint32_t>(value.size());
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    append(out, value);
    return out;
}

Bytes keybag_u32(std::string_view tag, std::uint32_t v) {
    return keybag_record(tag, Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}

WrittenKeyBag write_keybag(const EncryptionSpec& spec) {
    Bytes salt = secret_bytes(crypto::random_bytes(20));
    Bytes dp_salt = secret_bytes(crypto::random_bytes(20));
    SecretBytes kek = derive(spec, salt, dp_salt);

    WrittenKeyBag bag;
    Bytes& blob = bag.blob;
    append(blob, keybag_u32("VERS", 5));
    append(blob, keybag_u32("TYPE", 1));
    append(blob, keybag_record("UUID", secret_bytes(crypto::random_bytes(16))));
    append(blob, keybag_record("HMCK", Bytes(40, 0)));
    append(blob, keybag_u32("WRAP", 0));
    append(blob, keybag_record("SALT", salt));
    append(blob, keybag_u32("ITER", spec.iterations));
    if (spec.dp_iterations) {
        append(blob, keybag_u32("DPWT", 1));
        append(blob, keybag_u32("DPIC", *spec.dp_iterations));
        append(blob, keybag_record("DPSL", dp_salt));
    }
    for (std::uint32_t i = 1; i <= CLASS_COUNT; ++i) {
        std::uint32_t cls = spec.descending_classes ? CLASS_COUNT + 1 - i : i;
        SecretBytes key = crypto::random_bytes(32);
        append(blob, keybag_record("UUID", secret_bytes(crypto::random_bytes(16))));
        append(blob, keybag_u32("CLAS", cls));
        append(blob, keybag_u32("WRAP", cls <= 4 ? 2 : 3));
        append(blob, keybag_u32("KTYP", 0));
        append(blob, keybag_record("WPKY", crypto::aes_key_wrap(kek, key)));
        bag.class_keys.emplace(cls, std::move(key));
    }
    return bag;
}

Bytes wrap_with_class(const WrittenKeyBag& bag, std::uint32_t protection_class, const SecretBytes& key) {
    Bytes out{std::uint8_t(protection_class), std::uint8_t(protection_class >> 8), std::uint8_t(protection_class >> 16),
              std::uint8_t(protection_class >> 24)};
    append(out, crypto::aes_key_wrap(bag.class_keys.at(protection_class), key));
    return out;
}

Bytes file_record_archive(const FileRecordSpec& spec) {
    plist::Dict mbfile{
        {"Birth", plist::Value(std::int64_t{1600000000})},
        {"Flags", plist::Value(0)},
        {"GroupID", plist::Value(501)},
        {"InodeNumber", plist::Value(std::int64_t{123456})},
        {"LastModified", plist::Value(std::int64_t{1600000000})},
        {"LastStatusChange", plist::Value(std::int64_t{1600000000})},
        {"Mode", plist::Value(spec.mode)},
        {"ProtectionClass", plist::Value(spec.protection_class)},
        {"RelativePath", plist::Value(plist::Uid{2})},
        {"Size", plist::Value(spec.size)},
        {"UserID", plist::Value(501)},
    };
    plist::Array objects{plist::Value("$null"), plist::Value(), plist::Value(spec.relative_path)};
    if (spec.encryption_key) {
        mbfile.push_back({"EncryptionKey", plist::Value(plist::Uid{3})});
        objects.push_back(plist::Value(plist::Dict{{"NS.data", plist::Value(*spec.encryption_key)},
                                                   {"$class", plist::Value(plist::Uid{4})}}));
        objects.push_back(plist::Value(plist::Dict{
            {"$classname", plist::Value("NSMutableData")},
            {"$classes", plist::Value(plist::Array{plist::Value("NSMutableData"), plist::Value("NSData"),
                                                   plist::Value("NSObject")})}}));
    }
    mbfile.push_back({"$class", plist::Value(plist::Uid{objects.size()})});
    objects.push_back(plist::Value(plist::Dict{
        {"$classname", plist::Value("MBFile")},
        {"$classes", plist::Value(plist::Array{plist::Value("MBFile"), plist::Value("NSObject")})}}));
    objects[1] = plist::Value(std::move(mbfile));
    plist::Value archive(plist::Dict{
        {"$version", plist::Value(std::int64_t{100000})},
        {"$archiver", plist::Value("NSKeyedArchiver")},
        {"$top", plist::Value(plist::Dict{{"root", plist::Value(plist::Uid{1})}})},
        {"$objects", plist::Value(std::move(objects))},
    });
    std::string bytes = plist::to_binary(archive);
    return Bytes(bytes.begin(), bytes.end());
}

WrittenKeyBag encrypt_backup_folder(const fs::path& folder, const EncryptionSpec& spec) {
    WrittenKeyBag bag = write_keybag(spec);
    fs::path manifest_db = folder / "Manifest.db";
    if (fs::exists(manifest_db)) {
        lexora::sqlite::Database db = lexora::sqlite::Database::open_read_write(manifest_db);
        struct Row {
            std::string file_id, relative_path;
            std::int64_t flags;
        };
        std::vector<Row> rows;
        {
            auto q = db.prepare("SELECT fileID, relativePath, flags FROM Files");
            while (q.step()) rows.push_back({*q.get_text(0), q.get_text(1).value_or(""), q.get_int(2).value_or(1)});
        }
        db.exec("BEGIN");
        auto update = db.prepare("UPDATE Files SET file = ?1 WHERE fileID = ?2");
        for (const Row& row : rows) {
            FileRecordSpec record{row.relative_path};
            if (row.flags == 1) {
                auto cls = class_for(spec, row.file_id);
                SecretBytes file_key = crypto::random_bytes(32);
                fs::path stored = folder / row.file_id.substr(0, 2) / row.file_id;
                if (fs::exists(stored)) {
                    std::string plain = read_file(stored);
                    Bytes cipher = crypto::aes256_cbc_encrypt_padded(file_key, crypto::view(plain));
                    write_file(stored, std::string(cipher.begin(), cipher.end()));
                    record.size = static_cast<std::int64_t>(plain.size());
                }
                record.protection_class = cls;
                record.encryption_key = wrap_with_class(bag, cls, file_key);
            } else {
                record.mode = row.flags == 2 ? 040755 : 0120755;
            }
            Bytes archive = file_record_archive(record);
            update.bind_blob(1, archive.data(), archive.size()).bind(2, row.file_id).run();
            update.reset();
        }
        db.exec("COMMIT");
        db.exec("PRAGMA journal_mode=DELETE");
        db.close();
    }

    std::optional<Bytes> manifest_key;
    if (spec.dp_iterations && fs::exists(manifest_db)) {
        SecretBytes db_key = crypto::random_bytes(32);
        std::string plain = read_file(manifest_db);
        Bytes cipher = crypto::aes256_cbc_encrypt_padded(db_key, crypto::view(plain));
        write_file(manifest_db, std::string(cipher.begin(), cipher.end()));
        manifest_key = wrap_with_class(bag, MANIFEST_CLASS, db_key);
    }

    fs::path manifest_plist = folder / "Manifest.plist";
    std::string raw = fs::exists(manifest_plist) ? read_file(manifest_plist) : std::string();
    bool binary = raw.rfind("bplist00", 0) == 0;
    plist::Value manifest = raw.empty() ? plist::Value(plist::Dict{}) : plist::parse(raw);
    manifest.set("IsEncrypted", plist::Value(true));
    manifest.set("BackupKeyBag", plist::Value(bag.blob));
    if (manifest_key) manifest.set("ManifestKey", plist::Value(*manifest_key));
    write_file(manifest_plist, binary ? plist::to_binary(manifest) : plist::to_xml(manifest));
    return bag;
}

}  // namespace casebind::test
