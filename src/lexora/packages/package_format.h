#pragma once
// The ".casebind" package: its file name, its metadata members ("Manifest.plist", "Manifest.db",
// "manifest.json") and the checksum of its messages database. The package build
// (package_build.h) makes its metadata members with these functions.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lexora/core/datetime.h"
#include "lexora/core/json_writer.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/backup_manifest.h"
#include "lexora/formats/plist.h"
#include "lexora/system/platform_facts.h"

namespace lexora {

namespace sqlite {
class Database;
}

inline constexpr const char* PACKAGE_EXTENSION = ".casebind";
inline constexpr const char* MANIFEST_PLIST_NAME = "Manifest.plist";
inline constexpr const char* INFO_PLIST_NAME = "Info.plist";
inline constexpr const char* MANIFEST_DB_NAME = "Manifest.db";
inline constexpr const char* PACKAGE_MANIFEST_NAME = "manifest.json";
// The largest "manifest.json" read: a real one holds a few kilobytes; a larger one is damaged.
inline constexpr std::uint64_t MAX_PACKAGE_MANIFEST_SIZE = 16 * 1024 * 1024;

// ---- File name ----

// The client name with only letters and digits (Unicode), spaces, "-" and "_" kept, outer spaces
// removed and inner spaces turned into "_" ("Acme Corp. #2" gives "Acme_Corp_2").
std::string safe_client_name(const std::string& client_name);
// The most bytes of the safe client name in a package's file name: with "_YYYYMMDD.casebind"
// and the unfinished archive's suffix the name still fits the 255 bytes every file system allows.
inline constexpr std::size_t MAX_SAFE_CLIENT_NAME_BYTES = 255 - 18 - 24;
// "<safe client name>_<YYYYMMDD of `date`>.casebind", the safe name cut (between characters) to
// MAX_SAFE_CLIENT_NAME_BYTES.
std::string package_file_name(const std::string& client_name, const LocalDateTime& date);

// Where a backup (and a package) stores the file of a file ID: "<first two characters>/<ID>".
std::string stored_file_member(const std::string& file_id);

// ---- Manifest.plist ----

// The package's backup properties: empty "BackupKeyBag", "Date" = `now` (local wall-clock time,
// written with "Z"), "IsEncrypted" and "WasPasscodeSet" false, and "SystemDomainsVersion" and
// "Version" copied from the source backup's "Manifest.plist" when it has them ("20.0" and "10.0"
// otherwise; a missing or unreadable source file just gives the defaults).
plist::Value create_manifest_plist(const std::filesystem::path& source_backup_folder, const LocalDateTime& now);
// Writes the record as "Manifest.plist" into `folder`, in the XML form. Throws InputOutputError.
void write_manifest_plist(const std::filesystem::path& folder, const plist::Value& manifest);

// ---- Manifest.db ----

// One row of a backup's file manifest (table `Files`), as the source stores it.
struct ManifestFileRow {
    std::string file_id;
    std::optional<std::string> domain;
    std::optional<std::string> relative_path;
    std::optional<std::int64_t> flags;
    bool operator==(const ManifestFileRow&) const = default;
};

// Finds the source manifest's row of a file ID; absent when the source does not list it.
using SourceManifestLookup = std::function<std::optional<ManifestFileRow>(const std::string& file_id)>;

// A look-up in a backup's file manifest (whichever file holds it), which must outlive the look-up.
SourceManifestLookup manifest_lookup(const BackupManifest& manifest);

// Writes "Manifest.db" into the working folder: tables `Files` and `Properties` (empty), a row for
// the messages database, rows for the two address book databases when the folder holds them, and
// for each included attachment the source's row (domain, relative path, flags). An attachment the
// source does not list gets no row; without a source look-up, no attachment gets one. All rows are
// committed together. Throws DatabaseError / InputOutputError.
// Which address book databases the package holds; without it, the working folder's members tell.
struct PackagedAddressBooks {
    bool contacts = false;
    bool contact_photos = false;
};
// With `messages_db_wal`, the messages database's write-ahead log gets its row too, as a backup
// lists it.
void create_manifest_db(const std::filesystem::path& working_folder, const std::set<std::string>& included_hashes,
                        const SourceManifestLookup& source_manifest,
                        const std::optional<PackagedAddressBooks>& address_books = std::nullopt,
                        bool messages_db_wal = false);

// ---- manifest.json ----

struct PackageSourceBackup {
    std::optional<std::string> device_name;
    std::optional<std::string> serial_number;
    std::string udid;
    std::optional<std::string> product_type;
    std::optional<std::string> ios_version;
    std::optional<LocalDateTime> backup_date;  // as the property list stores it (UTC wall clock)
    bool was_encrypted = false;
    std::optional<std::string> phone_number;  // written "" when absent
};

struct PackageConversation {
    std::int64_t chat_id = 0;
    std::string chat_identifier;
    std::string display_name;
    std::int64_t message_count = 0;
    std::int64_t attachment_count = 0;  // the chat's attachment rows, packaged or not
};

struct PackageManifest {
    LocalDateTime created;
    PackageSourceBackup source_backup;
    std::vector<PackageConversation> selected_conversations;
    std::int64_t attachment_count = 0;
    std::string sms_db_sha256;  // "" when the package has no messages database
    // Only when the package carries the messages database's write-ahead log.
    std::optional<std::string> sms_db_wal_sha256;
};

inline constexpr const char* PACKAGE_MANIFEST_VERSION = "1.0";
inline constexpr const char* PACKAGE_FORMAT_NAME = "casebind";

// The record with the fields in the package's order.
OrderedJson package_manifest_json(const PackageManifest& manifest);
// The platform's text line end: "\r\n" on Windows, "\n" elsewhere.
std::string text_line_end(const PlatformFacts& platform = current_platform());
// The exact text of "manifest.json": 2-space indentation, ASCII only, `line_end` between lines,
// no line end after the closing brace.
std::string package_manifest_text(const PackageManifest& manifest, const std::string& line_end = text_line_end());
// Writes "manifest.json" into `folder`. Throws InputOutputError.
void write_package_manifest(const std::filesystem::path& folder, const PackageManifest& manifest,
                            const std::string& line_end = text_line_end());

// ---- Checksums ----

// Lower-case hexadecimal SHA-256 of a file's content, read in chunks. Throws InputOutputError.
std::string sha256_file_hex(const std::filesystem::path& path);

// Incremental SHA-256 for content that arrives in pieces (a member read from an archive).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    // Lower-case hexadecimal digest; the object is finished afterwards.
    std::string hex_digest();

private:
    void* ctx_;
};

// The SHA-256 of the working folder's messages database member, or "" when it is missing.
std::string packaged_messages_db_sha256(const std::filesystem::path& working_folder);

}  // namespace lexora
