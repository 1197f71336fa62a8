#pragma once
// A backup's file manifest, whichever file holds it: where each file the backup lists is stored,
// what it is, and (in an encrypted backup) the key it is encrypted under. Backups of iOS 10 and
// later keep it in "Manifest.db" (ManifestDb, here); older ones in "Manifest.mbdb" (ManifestMbdb,
// beside the backup model). Everything that looks a file up asks this interface, so that the
// layout is decided once, when the backup is opened.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lexora/core/bytes.h"
#include "lexora/formats/sqlite.h"

namespace lexora {

// One entry of a manifest.
struct ManifestEntry {
    // Manifest.db's `flags`: what an entry stands for. Regular files carry FILE (0 in some
    // writers' backups).
    static constexpr std::int64_t FILE = 1;
    static constexpr std::int64_t FOLDER = 2;
    static constexpr std::int64_t LINK = 4;

    std::string file_id;
    std::string domain;
    std::string relative_path;
    std::optional<std::int64_t> flags;
    // Where the file lies, relative to the backup folder. Only an entry whose file_id passes
    // is_stored_file_id is ever opened there.
    std::filesystem::path stored_path;
    // The file's length as recorded; absent when the manifest records none (or was not asked to).
    std::optional<std::int64_t> size;
    // An encrypted backup's key of the file: its protection class (little-endian) followed by the
    // RFC 3394 wrap of the key under that class's key, 44 bytes.
    std::optional<Bytes> wrapped_key;

    // A link is never followed and a folder never read: neither is a file.
    bool is_file() const { return flags != FOLDER && flags != LINK; }
};

class BackupManifest {
public:
    virtual ~BackupManifest() = default;

    // The entry of an exact (domain, relative path); a file beats a folder or link listed under
    // the same names. Absent when the manifest lists none.
    virtual std::optional<ManifestEntry> find(const std::string& domain, const std::string& relative_path) const = 0;
    // The same by relative path alone, in any domain.
    virtual std::optional<ManifestEntry> find_path(const std::string& relative_path) const = 0;
    virtual std::optional<ManifestEntry> find_id(const std::string& file_id) const = 0;
    // Whether it lists anything at all.
    virtual bool has_entries() const = 0;
};

// The stored place of a file ID in a backup of iOS 10 or later (and in a package): a folder named
// by its first two characters, then the ID.
std::filesystem::path two_level_stored_path(const std::string& file_id);

// "Manifest.db": table `Files` (`fileID`, `domain`, `relativePath`, `flags`, `file`). With
// `encrypted`, each file's entry carries its size and wrapped key, read from the keyed archive of
// its `file` column (throwing InvalidValueError, naming the relative path, when that archive is
// missing or damaged); a plain backup's archives are never read.
class ManifestDb : public BackupManifest {
public:
    // Throws InvalidValueError when the database has no `Files` table of that form.
    ManifestDb(sqlite::Database database, bool encrypted);

    std::optional<ManifestEntry> find(const std::string& domain, const std::string& relative_path) const override;
    std::optional<ManifestEntry> find_path(const std::string& relative_path) const override;
    std::optional<ManifestEntry> find_id(const std::string& file_id) const override;
    // False too when the database cannot be read.
    bool has_entries() const override;

    const sqlite::Database& database() const { return database_; }
    void close();

private:
    // The look-up `select_` WHERE `where`, prepared on first use and kept: a long chat looks up
    // each of its attachments.
    sqlite::Statement& query(std::optional<sqlite::Statement>& prepared, std::string_view where) const;
    std::optional<ManifestEntry> first_row(sqlite::Statement& query) const;

    // Declared before the statements, so that they are finalized before it closes.
    sqlite::Database database_;
    // An encrypted backup's manifest is asked from several threads at once (the package build
    // opens members on every core); a kept statement serves one look-up at a time.
    mutable std::mutex lookups_;
    bool encrypted_;
    std::string select_;
    std::string files_first_;
    mutable std::optional<sqlite::Statement> find_;
    mutable std::optional<sqlite::Statement> find_path_;
    mutable std::optional<sqlite::Statement> find_id_;
};

}  // namespace lexora
