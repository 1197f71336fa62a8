#pragma once
// The file manifest of backups made by iOS 5 to 9, "Manifest.mbdb": the header "mbdb" 05 00, then
// one record per file, folder or link up to the end of the file. Integers are big-endian; a text
// is a 16-bit length and that many bytes, the length 0xFFFF standing for none. The file is outside
// input: it is read only up to MAX_MANIFEST_MBDB_SIZE, and every length is checked against its end
// before anything is taken.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lexora/core/bytes.h"
#include "lexora/formats/backup_manifest.h"

namespace lexora {

inline constexpr std::uint64_t MAX_MANIFEST_MBDB_SIZE = std::uint64_t{256} << 20;

struct MbdbRecord {
    std::string domain;
    std::string relative_path;
    std::optional<std::string> link_target;
    std::optional<Bytes> data_hash;
    // An encrypted backup's key of the file: the protection class whose key wraps it, and the
    // wrapped key (RFC 3394).
    std::optional<std::uint32_t> key_class;
    std::optional<Bytes> wrapped_key;
    std::uint16_t mode = 0;
    std::uint64_t inode = 0;
    std::uint32_t user_id = 0;
    std::uint32_t group_id = 0;
    std::uint32_t modified = 0;  // Unix seconds, as the three times are
    std::uint32_t accessed = 0;
    std::uint32_t created = 0;
    std::uint64_t size = 0;
    std::uint8_t protection_class = 0;
    std::vector<std::pair<std::string, std::string>> properties;

    bool is_file() const { return (mode & 0xF000) == 0x8000; }
    bool is_folder() const { return (mode & 0xF000) == 0x4000; }
    bool is_link() const { return (mode & 0xF000) == 0xA000; }
    // The name the file is stored under in the backup folder: the lower-case hexadecimal SHA-1 of
    // the domain, "-" and the relative path.
    std::string file_id() const;
};

// Throws InvalidValueError "damaged Manifest.mbdb: {what} at byte {offset}".
std::vector<MbdbRecord> parse_manifest_mbdb(std::span<const std::uint8_t> data);

// Reads the "Manifest.mbdb" of `folder`, never through a link. Throws FileNotFoundError when there
// is none, InvalidValueError when it is a link, larger than MAX_MANIFEST_MBDB_SIZE or damaged,
// InputOutputError when it cannot be read.
std::vector<MbdbRecord> read_manifest_mbdb(const std::filesystem::path& folder);

// The manifest of an old backup. Its files lie flat in the backup folder, under their file IDs.
// A link's record is listed as a link and its target never looked at; records that are neither
// file, folder nor link are left out.
class ManifestMbdb : public BackupManifest {
public:
    explicit ManifestMbdb(const std::vector<MbdbRecord>& records);

    std::optional<ManifestEntry> find(const std::string& domain, const std::string& relative_path) const override;
    std::optional<ManifestEntry> find_path(const std::string& relative_path) const override;
    std::optional<ManifestEntry> find_id(const std::string& file_id) const override;
    bool has_entries() const override { return !entries_.empty(); }

private:
    std::optional<ManifestEntry> at(const std::multimap<std::string, std::size_t>& index, const std::string& key) const;

    std::vector<ManifestEntry> entries_;
    // Each key's entries in the manifest's order; a file is taken before a folder or link.
    std::multimap<std::string, std::size_t> by_name_;  // domain, a NUL, relative path
    std::multimap<std::string, std::size_t> by_path_;
    std::multimap<std::string, std::size_t> by_id_;
};

}  // namespace lexora
