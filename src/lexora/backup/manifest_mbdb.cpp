/*
 * Turns the binary manifest of a flat backup into entries that can be looked up by name, path or
 * file ID. The file is read whole under a size limit, checked for its header, then cut into
 * records by a cursor that moves only forward and checks each length before using it. The manifest
 * object converts those records into the entry form shared with Manifest.db and builds three
 * indexes over one list. Damage anywhere stops the parse with an error giving byte offsets, so a
 * partly read manifest is never returned.
 */
#include "lexora/backup/manifest_mbdb.h"

#include <cstdio>
#include <string_view>

#include "lexora/core/errors.h"
#include "lexora/crypto/backup_crypto.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t HEADER[] = {'m', 'b', 'd', 'b', 0x05, 0x00};
// A length of 0xFFFF marks a field as absent, which differs from length 0, a field that is present
// but empty.
constexpr std::uint16_t ABSENT = 0xFFFF;
// A key field: the protection class (little-endian, unlike everything else) and a wrapped key.
constexpr std::size_t KEY_CLASS_BYTES = 4;
constexpr std::size_t WRAPPED_KEY_BYTES = 40;

// Reads the fields of records in order, each checked against the end before it is taken.
class Cursor {
public:
    // The cursor only views the bytes, so the buffer must outlive it and every span it hands out.
    explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

    bool at_end() const { return at_ == data_.size(); }
    std::size_t offset() const { return at_; }

    [[noreturn]] void fail(const std::string& what, std::size_t offset) const {
        throw InvalidValueError("damaged Manifest.mbdb: " + what + " at byte " + std::to_string(offset));
    }

    std::span<const std::uint8_t> take(std::size_t count, const char* what) {
        // Compares with what is left rather than adding to the position, so a huge count cannot
        // wrap around; the position never passes the end, which keeps the subtraction valid.
        if (count > data_.size() - at_) fail(std::string(what) + " runs past the end of the file", at_);
        const std::span<const std::uint8_t> bytes = data_.subspan(at_, count);
        at_ += count;
        return bytes;
    }

    // Big-endian: the bytes 01 02 give 1 * 256 + 2 = 258. At most eight bytes fit the result.
    std::uint64_t number(std::size_t bytes, const char* what) {
        std::uint64_t value = 0;
        for (const std::uint8_t byte : take(bytes, what)) value = (value << 8) | byte;
        return value;
    }

    // A text's bytes, or nothing for the length 0xFFFF.
    std::optional<std::span<const std::uint8_t>> field(const char* what) {
        const std::uint16_t length = static_cast<std::uint16_t>(number(2, what));
        if (length == ABSENT) return std::nullopt;
        return take(length, what);
    }

    std::optional<std::string> text(const char* what) {
        const auto bytes = field(what);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }

    // A text every record must have.
    std::string required_text(const char* what) {
        // Remembered before the length is read, so the error points at the field's start and not
        // past it.
        const std::size_t start = at_;
        std::optional<std::string> value = text(what);
        if (!value) fail(std::string(what) + " is absent", start);
        return std::move(*value);
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// Gives nothing for a mode that is neither file, folder nor link; the manifest then leaves that
// record out.
std::optional<std::int64_t> flags_of(const MbdbRecord& record) {
    if (record.is_file()) return ManifestEntry::FILE;
    if (record.is_folder()) return ManifestEntry::FOLDER;
    if (record.is_link()) return ManifestEntry::LINK;
    return std::nullopt;
}

// The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would share
// one key.
std::string name_key(const std::string& domain, const std::string& relative_path) {
    return domain + '\0' + relative_path;
}

// Fields carry no tags, so the order and widths of these reads are the format itself; one wrong
// width would shift every later field and record.
MbdbRecord read_record(Cursor& in) {
    MbdbRecord record;
    record.domain = in.required_text("domain");
    record.relative_path = in.required_text("path");
    record.link_target = in.text("link target");
    if (const auto hash = in.field("data hash")) record.data_hash = Bytes(hash->begin(), hash->end());
    const std::size_t key_start = in.offset();
    if (const auto key = in.field("encryption key")) {
        if (key->size() != KEY_CLASS_BYTES + WRAPPED_KEY_BYTES)
            in.fail("encryption key of " + std::to_string(key->size()) + " bytes", key_start);
        // The bytes 03 00 00 00 give class 3. The class and the wrapped key are set together or
        // not at all.
        record.key_class = static_cast<std::uint32_t>((*key)[0]) | static_cast<std::uint32_t>((*key)[1]) << 8 |
                           static_cast<std::uint32_t>((*key)[2]) << 16 | static_cast<std::uint32_t>((*key)[3]) << 24;
        record.wrapped_key = Bytes(key->begin() + KEY_CLASS_BYTES, key->end());
    }
    record.mode = static_cast<std::uint16_t>(in.number(2, "mode"));
    record.inode = in.number(8, "inode");
    record.user_id = static_cast<std::uint32_t>(in.number(4, "user"));
    record.group_id = static_cast<std::uint32_t>(in.number(4, "group"));
    record.modified = static_cast<std::uint32_t>(in.number(4, "time"));
    record.accessed = static_cast<std::uint32_t>(in.number(4, "time"));
    record.created = static_cast<std::uint32_t>(in.number(4, "time"));
    record.size = in.number(8, "size");
    record.protection_class = static_cast<std::uint8_t>(in.number(1, "protection class"));
    const std::size_t properties = in.number(1, "property count");
    for (std::size_t i = 0; i < properties; ++i) {
        std::string name = in.required_text("property name");
        // A property may lack a value, which is kept as an empty text, but a missing name fails
        // the record.
        std::string value = in.text("property value").value_or(std::string());
        record.properties.emplace_back(std::move(name), std::move(value));
    }
    return record;
}

}  // namespace

// The ID is computed, not stored in the record: domain "HomeDomain" and path "Library/SMS/sms.db"
// hash as "HomeDomain-Library/SMS/sms.db".
std::string MbdbRecord::file_id() const { return crypto::sha1_hex(domain + "-" + relative_path); }

std::vector<MbdbRecord> parse_manifest_mbdb(std::span<const std::uint8_t> data) {
    Cursor in(data);
    const auto header = in.take(sizeof HEADER, "header");
    if (!std::equal(header.begin(), header.end(), HEADER)) in.fail("no \"mbdb\" 5.0 header", 0);
    std::vector<MbdbRecord> records;
    // Records have no count up front; they must end exactly at the end of the data. A file holding
    // just the header gives an empty list.
    while (!in.at_end()) {
        const std::size_t start = in.offset();
        try {
            records.push_back(read_record(in));
        } catch (const InvalidValueError& e) {
            // Adds where the record began to the offset of the bad field, both counted from the
            // start of the file.
            throw InvalidValueError(std::string(e.what()) + " (in the record at byte " + std::to_string(start) + ")");
        }
    }
    return records;
}

std::vector<MbdbRecord> read_manifest_mbdb(const fs::path& folder) {
    const std::string name = os::path_to_utf8(folder / "Manifest.mbdb");
    os::FilePtr in = os::open_without_links(folder, "Manifest.mbdb");
    // No handle means either a missing file or one that may not be followed or opened, and the two
    // are reported as different errors.
    if (!in) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(folder / "Manifest.mbdb", ec);
        if (status.type() == fs::file_type::not_found) throw FileNotFoundError("Manifest.mbdb not found in " + os::path_to_utf8(folder));
        throw InvalidValueError("Manifest.mbdb of " + os::path_to_utf8(folder) + " is no regular file; it is not read");
    }
    Bytes data;
    std::uint8_t buffer[64 * 1024];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
        // Checked before the piece is added, so the buffer never grows beyond the limit; a file of
        // exactly that size passes.
        if (data.size() + n > MAX_MANIFEST_MBDB_SIZE)
            throw InvalidValueError("damaged Manifest.mbdb: larger than " + std::to_string(MAX_MANIFEST_MBDB_SIZE) + " bytes");
        data.insert(data.end(), buffer, buffer + n);
    }
    // fread returns 0 both at the end and on an error; without this check a failed read would be
    // parsed as a shorter file.
    if (std::ferror(in.get())) throw InputOutputError("Cannot read " + name);
    return parse_manifest_mbdb(data);
}

ManifestMbdb::ManifestMbdb(const std::vector<MbdbRecord>& records) {
    entries_.reserve(records.size());
    for (const MbdbRecord& record : records) {
        const std::optional<std::int64_t> flags = flags_of(record);
        if (!flags) continue;
        ManifestEntry entry;
        entry.file_id = record.file_id();
        entry.domain = record.domain;
        entry.relative_path = record.relative_path;
        entry.flags = flags;
        // In the flat layout the stored path is the ID itself, with no two-character folder before
        // it.
        entry.stored_path = fs::path(entry.file_id);
        entry.size = static_cast<std::int64_t>(record.size);
        if (record.wrapped_key) {
            // The form Manifest.db keeps it in: the class, little-endian, before the wrapped key.
            const std::uint32_t key_class = record.key_class.value_or(0);
            Bytes key{std::uint8_t(key_class), std::uint8_t(key_class >> 8), std::uint8_t(key_class >> 16),
                      std::uint8_t(key_class >> 24)};
            key.insert(key.end(), record.wrapped_key->begin(), record.wrapped_key->end());
            entry.wrapped_key = std::move(key);
        }
        // The indexes hold positions in the list rather than record numbers, since skipped records
        // leave no gap.
        const std::size_t index = entries_.size();
        entries_.push_back(std::move(entry));
        const ManifestEntry& kept = entries_.back();
        by_name_.emplace(name_key(kept.domain, kept.relative_path), index);
        by_path_.emplace(kept.relative_path, index);
        by_id_.emplace(kept.file_id, index);
    }
}

// Several entries may share a key. The first regular file wins; if there is none, the first entry
// listed is given, so a caller still has to check its kind.
std::optional<ManifestEntry> ManifestMbdb::at(const std::multimap<std::string, std::size_t>& index,
                                              const std::string& key) const {
    const auto [first, last] = index.equal_range(key);
    if (first == last) return std::nullopt;
    for (auto it = first; it != last; ++it) {
        if (entries_[it->second].is_file()) return entries_[it->second];
    }
    return entries_[first->second];
}

std::optional<ManifestEntry> ManifestMbdb::find(const std::string& domain, const std::string& relative_path) const {
    return at(by_name_, name_key(domain, relative_path));
}

// Ignores the domain, so when two domains hold the same path, the file listed first in the
// manifest is returned.
std::optional<ManifestEntry> ManifestMbdb::find_path(const std::string& relative_path) const {
    return at(by_path_, relative_path);
}

std::optional<ManifestEntry> ManifestMbdb::find_id(const std::string& file_id) const { return at(by_id_, file_id); }

}  // namespace lexora
