#include "lexora/formats/backup_manifest.h"

#include <mutex>
#include <vector>

#include "lexora/core/errors.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/plist.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// A real file record (a keyed archive of one MBFile) is about a kilobyte.
constexpr std::size_t MAX_FILE_RECORD_BYTES = 64 * 1024;

// The columns every look-up relies on; an encrypted backup's look-ups need the file records too.
const std::vector<std::string> LOOKUP_COLUMNS = {"fileID", "domain", "relativePath"};
const std::vector<std::string> ENCRYPTED_COLUMNS = {"fileID", "domain", "relativePath", "flags", "file"};

const plist::Value* resolve(const plist::Array& objects, const plist::Value* value) {
    if (!value) return nullptr;
    if (auto uid = value->as_uid()) return uid->value < objects.size() ? &objects[uid->value] : nullptr;
    return value;
}

// What a Files row's keyed archive (an MBFile) says of an encrypted file: its size and key.
void read_file_record(const Bytes& archive, ManifestEntry& entry) {
    const std::string& what = entry.relative_path;
    if (archive.size() > MAX_FILE_RECORD_BYTES) throw InvalidValueError("Manifest entry of " + what + " is too large");
    plist::Value root = plist::parse(archive);
    const plist::Array* objects = root.find("$objects") ? root.find("$objects")->as_array() : nullptr;
    const plist::Value* top = root.find("$top");
    if (!objects || !top) throw InvalidValueError("Manifest entry of " + what + " is no keyed archive");
    const plist::Value* file = resolve(*objects, top->find("root"));
    if (!file || !file->is_dict()) throw InvalidValueError("Manifest entry of " + what + " has no file record");
    if (const plist::Value* size = file->find("Size")) entry.size = size->as_int();
    const plist::Value* key = resolve(*objects, file->find("EncryptionKey"));
    if (key && key->is_dict()) key = resolve(*objects, key->find("NS.data"));
    if (!key || !key->as_data()) throw InvalidValueError("Manifest entry of " + what + " has no encryption key");
    entry.wrapped_key = *key->as_data();
}


}  // namespace

fs::path two_level_stored_path(const std::string& file_id) {
    return fs::path(file_id.substr(0, 2)) / file_id;
}

ManifestDb::ManifestDb(sqlite::Database database, bool encrypted) : database_(std::move(database)), encrypted_(encrypted) {
    if (!sqlite::has_stored_columns(database_, "Files", encrypted ? ENCRYPTED_COLUMNS : LOOKUP_COLUMNS))
        throw InvalidValueError("Manifest.db has no Files table of the expected form");
    // A plain manifest is read whatever else its table holds: only the three look-up columns count.
    const std::string flags = encrypted || sqlite::has_stored_columns(database_, "Files", {"flags"}) ? "flags" : "NULL";
    select_ = "SELECT fileID, domain, relativePath, " + flags + ", " + (encrypted ? "file" : "NULL") + " FROM Files ";
    // Files first, then the manifest's own order.
    files_first_ = " ORDER BY (" + flags + " IN (2, 4)), rowid LIMIT 1";
}

sqlite::Statement& ManifestDb::query(std::optional<sqlite::Statement>& prepared, std::string_view where) const {
    if (!prepared) prepared = database_.prepare(select_ + std::string(where));
    return *prepared;
}

std::optional<ManifestEntry> ManifestDb::first_row(sqlite::Statement& query) const {
    // Whatever happens, the statement is left ready for the next look-up, its read ended.
    struct Reset {
        sqlite::Statement& query;
        ~Reset() { query.reset(); }
    } reset{query};
    if (!query.step()) return std::nullopt;
    ManifestEntry entry;
    entry.file_id = query.get_text(0).value_or("");
    entry.domain = query.get_text(1).value_or("");
    entry.relative_path = query.get_text(2).value_or("");
    entry.flags = query.get_int(3);
    entry.stored_path = is_stored_file_id(entry.file_id) ? two_level_stored_path(entry.file_id) : fs::path();
    // Only a file's record is of use, and only one whose ID can be opened at all.
    if (encrypted_ && entry.is_file() && is_stored_file_id(entry.file_id)) {
        std::optional<Bytes> archive = query.get_blob(4);
        if (!archive || archive->empty())
            throw InvalidValueError("Manifest entry of " + entry.relative_path + " has no file record");
        read_file_record(*archive, entry);
    }
    return entry;
}

std::optional<ManifestEntry> ManifestDb::find(const std::string& domain, const std::string& relative_path) const {
    const std::lock_guard lock(lookups_);
    sqlite::Statement& find = query(find_, "WHERE relativePath = ?1 AND domain = ?2" + files_first_);
    find.bind(1, relative_path).bind(2, domain);
    return first_row(find);
}

std::optional<ManifestEntry> ManifestDb::find_path(const std::string& relative_path) const {
    const std::lock_guard lock(lookups_);
    sqlite::Statement& find = query(find_path_, "WHERE relativePath = ?1" + files_first_);
    find.bind(1, relative_path);
    return first_row(find);
}

std::optional<ManifestEntry> ManifestDb::find_id(const std::string& file_id) const {
    const std::lock_guard lock(lookups_);
    sqlite::Statement& find = query(find_id_, "WHERE fileID = ?1 LIMIT 1");
    find.bind(1, file_id);
    return first_row(find);
}

void ManifestDb::close() {
    const std::lock_guard lock(lookups_);
    find_.reset();
    find_path_.reset();
    find_id_.reset();
    database_.close();
}

bool ManifestDb::has_entries() const {
    try {
        sqlite::Statement count = database_.prepare("SELECT COUNT(*) FROM Files");
        return count.step() && count.get_int(0).value_or(0) > 0;
    } catch (const DatabaseError&) {
        return false;
    }
}

}  // namespace lexora
