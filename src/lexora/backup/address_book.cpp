#include "lexora/backup/address_book.h"

#include <cstdint>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/core/output_silencer.h"
#include "lexora/core/phone_utils.h"
#include "lexora/core/temp_registry.h"
#include "lexora/core/unicode_space.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/plist.h"
#include "lexora/formats/sqlite.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// ABMultiValue's property numbers for phone numbers and e-mail addresses.
constexpr int PHONE_PROPERTY = 3;
constexpr int EMAIL_PROPERTY = 4;
constexpr std::size_t MIN_KEY_DIGITS = 7;

// The rows of ABMultiValue that name a person's numbers and addresses (bind_address_rows).
constexpr const char* ADDRESS_ROWS = "mv.property IN (?1, ?2) AND mv.value IS NOT NULL";

void bind_address_rows(sqlite::Statement& rows) {
    rows.bind(1, PHONE_PROPERTY);
    rows.bind(2, EMAIL_PROPERTY);
}

// The contact key of one ABMultiValue row; absent for a phone of fewer than seven digits and for
// an e-mail value that is no address.
std::optional<std::string> row_key(std::optional<std::int64_t> property, const std::optional<std::string>& value) {
    if (!property || !value) return std::nullopt;
    if (*property == EMAIL_PROPERTY) {
        if (!is_email_address(*value)) return std::nullopt;
        return contact_key(*value);
    }
    if (*property != PHONE_PROPERTY) return std::nullopt;
    std::string key = normalize_phone(*value);
    if (key.size() < MIN_KEY_DIGITS) return std::nullopt;
    return key;
}

// A decrypted copy that belongs to one call and goes when the call ends.
class TempFileOwner {
public:
    TempFileOwner() = default;
    ~TempFileOwner() { remove(); }
    TempFileOwner(const TempFileOwner&) = delete;
    TempFileOwner& operator=(const TempFileOwner&) = delete;

    void adopt(std::optional<fs::path> path) {
        remove();
        if (path) path_.emplace(std::move(*path));  // also keeps GCC 12 -O3 from a false "maybe-uninitialized"
    }
    const std::optional<fs::path>& path() const { return path_; }
    std::optional<fs::path> release() { return std::exchange(path_, std::nullopt); }

private:
    void remove() noexcept {
        if (!path_) return;
        remove_temp_file(*path_);
        path_.reset();
    }
    std::optional<fs::path> path_;
};

// A loaded backup knows; one whose load was not run, or failed before its manifest was read, is
// asked through its "Manifest.plist" (throws when that is present but unreadable).
bool is_encrypted(const iPhoneBackup& backup) {
    if (backup.manifest()) return backup.is_encrypted();
    fs::path manifest_path = backup.path() / "Manifest.plist";
    if (!fs::exists(manifest_path)) return false;
    return plist::read_file(manifest_path).flag_at("IsEncrypted");
}

// The address book comes from outside: its tables must have the columns read, as stored columns.
void require_columns(const sqlite::Database& db, const char* table, const std::vector<std::string>& columns) {
    if (!sqlite::has_stored_columns(db, table, columns))
        throw DatabaseError(std::string("The address book has no ") + table + " table of the expected form");
}

// The backup's reader of its encrypted files; nullptr when nothing can decrypt them (no pass
// phrase). Throws when the reader cannot be opened (a wrong pass phrase, say).
ThreadSafeEncryptedBackup* decrypting_reader(iPhoneBackup& backup) {
    if (!ENCRYPTION_SUPPORTED) return nullptr;
    return backup.open_encrypted_backup_reader();
}

// Makes a private ".db" file (owned by `owner` before anything is written to it) and decrypts
// `relative_path` into it. Throws on any failure.
fs::path decrypt_to_temp(ThreadSafeEncryptedBackup& reader, const std::string& relative_path, TempFileOwner& owner) {
    owner.adopt(create_private_temp_file(".db"));
    {
        ScopedOutputSilencer quiet;
        reader.extract_file(relative_path, *owner.path());
    }
    return *owner.path();
}

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// A person's name: "First Last" trimmed when either part is non-empty, else the organization.
std::optional<std::string> contact_name(const std::optional<std::string>& first, const std::optional<std::string>& last,
                                        const std::optional<std::string>& organization) {
    bool has_first = first && !first->empty();
    bool has_last = last && !last->empty();
    if (has_first || has_last) {
        // Trimmed like message texts: a name typed with a no-break or ideographic space at either
        // end is the same name.
        const std::string name = first.value_or("") + " " + last.value_or("");
        return std::string(trim_unicode_space(name));
    }
    if (organization && !organization->empty()) return *organization;
    return std::nullopt;
}

void read_names(const fs::path& db_path, ContactMap& names) {
    sqlite::Database db = sqlite::Database::open_read_only(db_path);
    require_columns(db, "ABPerson", {"First", "Last", "Organization"});
    require_columns(db, "ABMultiValue", {"record_id", "property", "value"});
    sqlite::Statement rows = db.prepare(std::string("SELECT p.First, p.Last, p.Organization, mv.property, mv.value "
                                                    "FROM ABPerson p JOIN ABMultiValue mv ON p.ROWID = mv.record_id "
                                                    "WHERE ") +
                                        ADDRESS_ROWS);
    bind_address_rows(rows);
    while (rows.step()) {
        std::optional<std::string> name = contact_name(rows.get_text(0), rows.get_text(1), rows.get_text(2));
        if (!name) continue;
        std::optional<std::string> key = row_key(rows.get_int(3), rows.get_text(4));
        if (!key) continue;
        names.emplace(std::move(*key), std::move(*name));
    }
}

using KeysByPerson = std::unordered_map<std::int64_t, std::vector<std::string>>;

KeysByPerson read_keys_by_person(const fs::path& db_path) {
    KeysByPerson keys;
    sqlite::Database db = sqlite::Database::open_read_only(db_path);
    require_columns(db, "ABMultiValue", {"record_id", "property", "value"});
    sqlite::Statement rows =
        db.prepare(std::string("SELECT mv.record_id, mv.property, mv.value FROM ABMultiValue mv WHERE ") + ADDRESS_ROWS);
    bind_address_rows(rows);
    while (rows.step()) {
        std::optional<std::int64_t> person = rows.get_int(0);
        if (!person) continue;
        std::optional<std::string> key = row_key(rows.get_int(1), rows.get_text(2));
        if (!key) continue;
        keys[*person].push_back(std::move(*key));
    }
    return keys;
}

// Thumbnails when that table has rows, else full-size images; each photo goes to every number and
// address of its person that has none yet. Rows are streamed: full-size images can be large.
void read_photos(const fs::path& db_path, const KeysByPerson& phones, ContactPhotoMap& photos) {
    sqlite::Database db = sqlite::Database::open_read_only(db_path);
    for (const char* table : {"ABThumbnailImage", "ABFullSizeImage"}) {
        std::optional<sqlite::Statement> rows;
        bool has_row = false;
        try {
            // An older device may lack the table; one of another form is not read.
            if (!sqlite::has_stored_columns(db, table, {"record_id", "data"})) continue;
            const std::string sql = std::string("SELECT record_id, data FROM ") + table;
            rows.emplace(db.prepare(sql));
            has_row = rows->step();
        } catch (const DatabaseError&) {
            continue;  // an older device may lack the table
        }
        if (!has_row) continue;
        do {
            std::optional<std::int64_t> person = rows->get_int(0);
            if (!person) continue;
            auto keys = phones.find(*person);
            if (keys == phones.end()) continue;
            std::optional<Bytes> data = rows->get_blob(1);
            if (!data || data->empty()) continue;
            for (const auto& key : keys->second) photos.emplace(key, *data);
        } while (rows->step());
        return;
    }
}

}  // namespace

ContactMap extract_contacts_from_backup(iPhoneBackup& backup) {
    ContactMap names;
    TempFileOwner decrypted;
    try {
        fs::path db_path;
        if (is_encrypted(backup)) {
            ThreadSafeEncryptedBackup* reader = decrypting_reader(backup);
            if (!reader) return names;
            db_path = decrypt_to_temp(*reader, CONTACTS_DB_RELATIVE_PATH, decrypted);
        } else {
            std::optional<fs::path> stored = backup.stored_file(CONTACTS_DB_HASH);
            if (!stored) return names;
            db_path = *stored;
        }
        read_names(db_path, names);
    } catch (...) {
        get_logger().warning("Could not read contacts database: " + failure_text(std::current_exception()));
    }
    return names;
}

namespace detail {

ResolvedBackupDb resolve_backup_db(iPhoneBackup& backup, const std::optional<std::string>& relative_path,
                                   const std::string& file_hash) {
    bool encrypted = false;
    try {
        encrypted = is_encrypted(backup);
    } catch (...) {
        encrypted = false;
    }

    if (encrypted) {
        if (!relative_path) return {};
        TempFileOwner decrypted;
        try {
            ThreadSafeEncryptedBackup* reader = decrypting_reader(backup);
            if (!reader) return {};
            decrypt_to_temp(*reader, *relative_path, decrypted);
        } catch (...) {
            get_logger().warning("Could not decrypt " + *relative_path + ": " +
                                 failure_text(std::current_exception()));
            return {};
        }
        std::optional<fs::path> copy = decrypted.release();
        return {copy, copy};
    }

    try {
        if (std::optional<fs::path> path = backup.stored_file(file_hash)) return {*path, std::nullopt};
    } catch (...) {
    }
    return {};
}

}  // namespace detail

ContactPhotoMap extract_contact_photos_from_backup(iPhoneBackup& backup) {
    ContactPhotoMap photos;
    TempFileOwner contacts_copy;
    TempFileOwner images_copy;
    try {
        std::optional<std::string> contacts_relative;
        if (ENCRYPTION_SUPPORTED) contacts_relative = CONTACTS_DB_RELATIVE_PATH;
        detail::ResolvedBackupDb contacts = detail::resolve_backup_db(backup, contacts_relative, CONTACTS_DB_HASH);
        contacts_copy.adopt(contacts.temp_path);
        detail::ResolvedBackupDb images =
            detail::resolve_backup_db(backup, CONTACTS_IMAGES_RELATIVE_PATH, CONTACTS_IMAGES_DB_HASH);
        images_copy.adopt(images.temp_path);
        if (!contacts.path || !images.path) return photos;

        KeysByPerson phones = read_keys_by_person(*contacts.path);
        if (phones.empty()) return photos;
        read_photos(*images.path, phones, photos);
    } catch (...) {
        get_logger().warning("Could not read contact photos: " + failure_text(std::current_exception()));
    }
    return photos;
}

}  // namespace lexora
