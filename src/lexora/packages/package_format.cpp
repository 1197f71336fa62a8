/*
 * Produces the metadata members of a package inside a working folder, along with the package's
 * file name and its checksums. The property list and JSON writers build their record in memory
 * first and hand the finished text to one shared routine that replaces the target file. The
 * manifest database is filled in place instead; without explicit address book flags it looks at
 * the members on disk, so those must be in the folder by then. Checksums go through an OpenSSL
 * digest context that one object owns from construction to destruction.
 */
#include "lexora/packages/package_format.h"

#include <cerrno>
#include <cstring>

#include <fstream>
#include <memory>
#include <system_error>

#include <QChar>
#include <QList>
#include <QString>

#include <openssl/evp.h>

#include "lexora/core/errors.h"
#include "lexora/crypto/backup_crypto.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/sqlite.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// Read size for hashing, 1 MiB (1,048,576 bytes), so memory use does not grow with the file.
constexpr std::size_t kChunk = 1 << 20;

// Replaces the file's content with exactly these bytes. Binary mode keeps Windows from turning
// "\n" into "\r\n", which would add a second carriage return to text that already has Windows line
// ends. A failed write can leave a truncated file behind.
void write_whole_file(const fs::path& path, const std::string& bytes) {
    // Cleared so that a failure below is not explained by an error left over from an earlier call.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, and a full disk may only show up then, so the stream is tested
    // after this and not before.
    out.close();
    // The system's reason (a full disk, a file too large) is what the user can act on.
    if (!out) {
        throw InputOutputError("Cannot write " + os::path_to_utf8(path) + ": " +
                               (errno != 0 ? std::strerror(errno) : "the write failed"));
    }
}

// An absent value becomes JSON null, so its key is still written.
OrderedJson text_or_null(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

std::string safe_client_name(const std::string& client_name) {
    QString kept;
    // Works on whole code points, so a letter outside the 16-bit range is tested as one character
    // and not as two surrogate halves.
    for (char32_t c : QString::fromStdString(client_name).toUcs4()) {
        if (QChar::isLetterOrNumber(c) || c == U' ' || c == U'-' || c == U'_') kept += QString::fromUcs4(&c, 1);
    }
    std::string out = kept.toStdString();
    std::size_t first = out.find_first_not_of(' ');
    // Nothing usable is left: the result is empty, and package_file_name then gives a name that
    // starts with "_".
    if (first == std::string::npos) return {};
    // Trimmed while the spaces are still spaces; after the replacement below they would remain as
    // outer underscores. Inner runs are not merged: "A & B" is filtered to "A", two spaces and
    // "B", and ends as "A__B".
    out = out.substr(first, out.find_last_not_of(' ') - first + 1);
    for (char& c : out) {
        if (c == ' ') c = '_';
    }
    return out;
}

std::string package_file_name(const std::string& client_name, const LocalDateTime& date) {
    std::string safe = safe_client_name(client_name);
    if (safe.size() > MAX_SAFE_CLIENT_NAME_BYTES) {
        // The limit is 213, and safe[cut] is the first byte to go. If a three-byte character fills
        // bytes 212 to 214, byte 213 is a continuation byte, so the cut moves back to 212 and the
        // whole character is dropped.
        std::size_t cut = MAX_SAFE_CLIENT_NAME_BYTES;
        // Never in the middle of a character: continuation bytes are 10xxxxxx.
        while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
        // Underscores that the cut leaves at the end go too, as the date brings its own.
        safe.resize(cut);
        while (!safe.empty() && safe.back() == '_') safe.pop_back();
    }
    return safe + "_" + date.format("%Y%m%d") + PACKAGE_EXTENSION;
}

std::string stored_file_member(const std::string& file_id) { return file_id.substr(0, 2) + "/" + file_id; }

// ---- Manifest.plist ----

plist::Value create_manifest_plist(const fs::path& source_backup_folder, const LocalDateTime& now) {
    plist::Value manifest{plist::Dict{}};
    manifest.set("BackupKeyBag", Bytes{});
    manifest.set("Date", plist::Date::from_naive(now));
    // Set without regard to the source, whose own state is recorded in "manifest.json" as
    // was_encrypted.
    manifest.set("IsEncrypted", false);
    manifest.set("SystemDomainsVersion", "20.0");
    manifest.set("Version", "10.0");
    manifest.set("WasPasscodeSet", false);
    // The defaults are already in place, so a source with only one of the two keys changes just
    // that one: with "Version" alone, "SystemDomainsVersion" stays "20.0".
    try {
        plist::Value source = plist::read_file(source_backup_folder / MANIFEST_PLIST_NAME);
        for (const char* key : {"SystemDomainsVersion", "Version"}) {
            if (const plist::Value* value = source.find(key)) manifest.set(key, *value);
        }
    } catch (const std::exception&) {
        // A source without a readable manifest gets the defaults; the build goes on.
    }
    return manifest;
}

void write_manifest_plist(const fs::path& folder, const plist::Value& manifest) {
    write_whole_file(folder / MANIFEST_PLIST_NAME, plist::to_xml(manifest));
}

// ---- Manifest.db ----

SourceManifestLookup manifest_lookup(const BackupManifest& manifest) {
    return [&manifest](const std::string& file_id) -> std::optional<ManifestFileRow> {
        std::optional<ManifestEntry> entry = manifest.find_id(file_id);
        if (!entry) return std::nullopt;
        return ManifestFileRow{file_id, entry->domain, entry->relative_path, entry->flags};
    };
}

void create_manifest_db(const fs::path& working_folder, const std::set<std::string>& included_hashes,
                        const SourceManifestLookup& source_manifest,
                        const std::optional<PackagedAddressBooks>& address_books, bool messages_db_wal) {
    sqlite::Database db = sqlite::Database::open_read_write(working_folder / MANIFEST_DB_NAME);
    // A working copy that a failed build throws away: nothing to gain from waiting for the disk,
    // and neither setting is kept in the file, so its bytes stay the same.
    db.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
    // These run before the transaction begins, so a rollback takes back the rows but leaves the
    // empty tables. A database that already has one of the tables makes the build fail here.
    db.exec(
        "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
        "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);");
    db.exec("BEGIN");
    try {
        // OR IGNORE lets the first row of an ID win: if included_hashes also names a database
        // added below with fixed values, the source's row for it is dropped without an error.
        // Declared inside the try block, the statement is destroyed before either the rollback or
        // the close.
        auto insert = db.prepare(
            "INSERT OR IGNORE INTO Files (fileID, domain, relativePath, flags, file) VALUES (?, ?, ?, ?, NULL)");
        auto add = [&](const ManifestFileRow& row) {
            // SQLite refuses new bindings on a statement that has run until it is reset.
            insert.reset();
            insert.bind(1, row.file_id).bind(2, row.domain).bind(3, row.relative_path).bind(4, row.flags);
            insert.run();
        };
        add({MESSAGES_DB_HASH, HOME_DOMAIN, MESSAGES_DB_RELATIVE_PATH, 1});
        if (messages_db_wal) add({MESSAGES_DB_WAL_HASH, HOME_DOMAIN, MESSAGES_DB_WAL_RELATIVE_PATH, 1});
        std::error_code ec;
        // Explicit flags decide on their own, whatever is on disk. Without them the file check
        // decides, and the error code makes a failed check count as absent instead of throwing.
        if (address_books ? address_books->contacts
                          : fs::is_regular_file(working_folder / stored_file_member(CONTACTS_DB_HASH), ec)) {
            add({CONTACTS_DB_HASH, HOME_DOMAIN, CONTACTS_DB_RELATIVE_PATH, 1});
        }
        if (address_books ? address_books->contact_photos
                          : fs::is_regular_file(working_folder / stored_file_member(CONTACTS_IMAGES_DB_HASH), ec)) {
            add({CONTACTS_IMAGES_DB_HASH, HOME_DOMAIN, CONTACTS_IMAGES_RELATIVE_PATH, 1});
        }
        if (source_manifest) {
            for (const std::string& file_id : included_hashes) {
                if (auto row = source_manifest(file_id)) add(*row);
            }
        }
        db.exec("COMMIT");
    } catch (...) {
        // A rollback that fails as well must not replace the error that caused it, which is
        // rethrown below.
        try {
            db.exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
    db.close();
}

// ---- manifest.json ----

OrderedJson package_manifest_json(const PackageManifest& manifest) {
    const PackageSourceBackup& src = manifest.source_backup;
    // Keys are written in the order they are assigned, so moving an assignment changes the layout
    // of the file.
    OrderedJson source = OrderedJson::object();
    source["device_name"] = text_or_null(src.device_name);
    source["serial_number"] = text_or_null(src.serial_number);
    source["udid"] = src.udid;
    source["product_type"] = text_or_null(src.product_type);
    source["ios_version"] = text_or_null(src.ios_version);
    source["backup_date"] = src.backup_date ? OrderedJson(src.backup_date->iso8601()) : OrderedJson(nullptr);
    source["was_encrypted"] = src.was_encrypted;
    source["phone_number"] = src.phone_number.value_or("");

    OrderedJson conversations = OrderedJson::array();
    for (const PackageConversation& c : manifest.selected_conversations) {
        OrderedJson entry = OrderedJson::object();
        entry["chat_id"] = c.chat_id;
        entry["chat_identifier"] = c.chat_identifier;
        entry["display_name"] = c.display_name;
        entry["message_count"] = c.message_count;
        entry["attachment_count"] = c.attachment_count;
        conversations.push_back(std::move(entry));
    }

    OrderedJson out = OrderedJson::object();
    out["version"] = PACKAGE_MANIFEST_VERSION;
    out["format"] = PACKAGE_FORMAT_NAME;
    out["created"] = manifest.created.iso8601();
    out["source_backup"] = std::move(source);
    out["selected_conversations"] = std::move(conversations);
    // The total given by the caller, not a sum over the conversations above.
    out["attachment_count"] = manifest.attachment_count;
    OrderedJson checksums = OrderedJson::object({{"sms_db_sha256", manifest.sms_db_sha256}});
    // Without a write-ahead log the key is left out, unlike the absent texts above, which become
    // null.
    if (manifest.sms_db_wal_sha256) checksums["sms_db_wal_sha256"] = *manifest.sms_db_wal_sha256;
    out["checksums"] = std::move(checksums);
    return out;
}

std::string text_line_end(const PlatformFacts& platform) { return platform.is_windows() ? "\r\n" : "\n"; }

std::string package_manifest_text(const PackageManifest& manifest, const std::string& line_end) {
    return to_json_text(package_manifest_json(manifest), 2, line_end);
}

void write_package_manifest(const fs::path& folder, const PackageManifest& manifest, const std::string& line_end) {
    write_whole_file(folder / PACKAGE_MANIFEST_NAME, package_manifest_text(manifest, line_end));
}

// ---- Checksums ----

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // A destructor does not run when its constructor throws, so the context is freed here.
    // EVP_MD_CTX_free accepts null, which covers a failed allocation.
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw InputOutputError("SHA-256 is not available");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Ends the digest, so no update may follow. For SHA-256 the length comes back as 32, which
    // gives 64 hexadecimal characters.
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
    return crypto::to_hex({digest, length});
}

std::string sha256_file_hex(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputOutputError("Cannot read " + os::path_to_utf8(path));
    Sha256 sha;
    std::vector<char> buffer(kChunk);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and puts the stream in a failed state, yet gcount
        // still tells how many bytes arrived. A file of 2.5 MiB is hashed as 1, 1 and 0.5 MiB; one
        // of exactly 1 MiB adds a final piece of zero bytes, which leaves the digest unchanged.
        sha.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end sets only the end-of-file and fail bits. The bad bit means a real read
    // error, and the digest of a partly read file must not be returned.
    if (in.bad()) throw InputOutputError("Cannot read " + os::path_to_utf8(path));
    return sha.hex_digest();
}

std::string packaged_messages_db_sha256(const fs::path& working_folder) {
    fs::path db = working_folder / stored_file_member(MESSAGES_DB_HASH);
    std::error_code ec;
    // A member that is missing or no regular file gives the empty text; one that is there but
    // cannot be read makes sha256_file_hex throw.
    if (!fs::is_regular_file(db, ec)) return "";
    return sha256_file_hex(db);
}

}  // namespace lexora
