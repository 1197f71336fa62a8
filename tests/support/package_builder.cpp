/*
 * Assembles test packages in a scratch folder and zips them, then derives altered archives from
 * existing ones. Ordinary changes go through libzip, which keeps headers and checksums consistent.
 * Archives that libzip would not produce are made on raw bytes instead: sizes that disagree with
 * the content, two members of one name, or a flipped data byte. Failures of libzip to open or
 * write an archive are thrown as std::runtime_error, so a test does not go on with a half-made
 * file.
 */
#include "support/package_builder.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include <zip.h>

#include "lexora/formats/backup_file_ids.h"
#include "lexora/packages/package_format.h"
#include "lexora/formats/plist.h"
#include "lexora/core/temp_folder.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/system/os.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/messages_db_builder.h"

namespace casebind::test {

namespace fs = std::filesystem;

namespace {

// Removes the folder in its destructor, so it also goes when a step of the build throws.
struct ScratchFolder {
    fs::path path = lexora::create_private_temp_dir("test_package_");
    ~ScratchFolder() { lexora::remove_tree_quietly(path); }
};

zip_t* open_zip(const fs::path& path, int flags) {
    int error = 0;
    zip_t* za = lexora::os::open_zip_archive(path, flags, error);
    if (!za) throw std::runtime_error("cannot open zip " + path.string());
    return za;
}

// libzip does the writing in zip_close, so errors of earlier additions may only show here. A
// failed close leaves the archive open: the reason is copied first, because zip_discard frees the
// archive that holds it.
void close_zip(zip_t* za, const fs::path& path) {
    if (zip_close(za) != 0) {
        std::string reason = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("cannot write zip " + path.string() + ": " + reason);
    }
}

// Throws on a missing name, so callers can cast the index to unsigned; a -1 would otherwise turn
// into a huge index.
zip_int64_t member_index(zip_t* za, const std::string& member) {
    zip_int64_t index = zip_name_locate(za, member.c_str(), 0);
    if (index < 0) throw std::runtime_error("no member " + member);
    return index;
}

// A source that owns a copy of `content` (libzip frees it with the archive).
zip_source_t* buffer_source(zip_t* za, const std::string& content) {
    if (content.empty()) return zip_source_buffer(za, nullptr, 0, 0);
    // The copy must come from malloc, since the last argument below (1) makes libzip release it
    // with free. It also has to outlive this call, because the data is read only when the archive
    // is closed.
    void* copy = std::malloc(content.size());
    std::memcpy(copy, content.data(), content.size());
    return zip_source_buffer(za, copy, content.size(), 1);
}

}  // namespace

// Fills the scratch folder member by member and zips it last. plan.created must be a date that
// parse_local_date_time accepts, as the result is used without a test.
TestPackage build_test_package(const fs::path& package_path, const TestPackageSpec& plan) {
    ScratchFolder work;
    const fs::path& dir = work.path;
    TestPackage result;
    result.path = package_path;

    lexora::LocalDateTime created = *lexora::parse_local_date_time(plan.created);
    lexora::write_manifest_plist(dir, lexora::create_manifest_plist(dir / "no-source", created));
    lexora::plist::Value info{lexora::plist::Dict{}};
    if (plan.device_name) info.set("Device Name", *plan.device_name);
    info.set("Product Version", "17.5");
    write_file(dir / lexora::INFO_PLIST_NAME, lexora::plist::to_xml(info));

    fs::path db = dir / lexora::stored_file_member(lexora::MESSAGES_DB_HASH);
    fs::create_directories(db.parent_path());
    if (plan.messages_db) {
        // The bytes are written as given, so a test can supply content that is no database at all.
        write_file(db, *plan.messages_db);
    } else {
        // One chat with one message, matching the conversation that manifest.json lists further
        // down.
        MessagesDb messages;
        messages.handles = {{.rowid = 1, .id = "+15551234567"}};
        messages.chats = {{.rowid = 1, .chat_identifier = "+15551234567", .handles = {1}}};
        messages.messages = {{.rowid = 1, .chats = {1}, .text = "Hello", .date = apple_ns(2025, 12, 1), .handle_id = 1}};
        write_messages_db(messages, db);
    }

    std::vector<lexora::ManifestFileRow> source_rows;
    std::set<std::string> included;
    for (std::size_t i = 0; i < plan.attachments.size(); ++i) {
        // The index makes each path distinct (the first is
        // "Library/SMS/Attachments/00/attachment0.bin"), so attachments with equal contents still
        // get IDs from different paths.
        std::string relative = "Library/SMS/Attachments/0" + std::to_string(i) + "/attachment" + std::to_string(i) + ".bin";
        std::string id = file_id(lexora::MEDIA_DOMAIN, relative);
        write_file(dir / lexora::stored_file_member(id), plan.attachments[i]);
        source_rows.push_back({id, lexora::MEDIA_DOMAIN, relative, 1});
        included.insert(id);
        result.attachment_ids.push_back(id);
    }
    // The callback plays the source backup's file table: it finds a row by file ID among those
    // collected above and returns nothing for an unknown ID.
    lexora::create_manifest_db(dir, included, [&](const std::string& id) -> std::optional<lexora::ManifestFileRow> {
        for (const auto& row : source_rows) {
            if (row.file_id == id) return row;
        }
        return std::nullopt;
    });

    lexora::PackageManifest manifest;
    manifest.created = created;
    manifest.source_backup.device_name = plan.device_name;
    manifest.source_backup.udid = "00008110-000A1B2C3D4E5F60";
    manifest.source_backup.ios_version = "17.5";
    manifest.selected_conversations = {{1, "+15551234567", "", 1, 0}};
    manifest.attachment_count = static_cast<std::int64_t>(included.size());
    // The checksum is computed from the folder, so the messages database must already be in place,
    // and the manifest that records it is written afterwards.
    manifest.sms_db_sha256 = lexora::packaged_messages_db_sha256(dir);
    result.messages_db_sha256 = manifest.sms_db_sha256;
    lexora::write_package_manifest(dir, manifest);

    lexora::zip::write_folder_archive(dir, package_path);
    return result;
}

void write_raw_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    zip_t* za = open_zip(path, ZIP_CREATE | ZIP_TRUNCATE);
    for (const auto& [name, content] : members) {
        zip_source_t* src = buffer_source(za, content);
        // A successful add hands the source over to the archive; only after a failed one must it
        // be freed here. libzip refuses a name that is already present, so a repeated name in
        // `members` ends in the exception.
        if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            if (src) zip_source_free(src);
            zip_discard(za);
            throw std::runtime_error("cannot add member " + name);
        }
    }
    close_zip(za, path);
}

namespace {

// Appends the low `bytes` bytes, lowest first: 0x0800 in two bytes becomes 00 08. Higher bits are
// dropped.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The CRC-32 that ZIP uses, bit by bit. The subtraction gives a mask of all ones when the low bit
// is set and zero otherwise, so the polynomial is applied without a branch. Empty input gives 0.
std::uint32_t crc32_of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace

// Builds the local entries and the central directory side by side, then joins them with the end
// record. The local headers keep the real sizes; a claimed size appears only in the directory.
void write_zip_with_claimed_sizes(const fs::path& path, const std::vector<ClaimedMember>& members) {
    std::string local;
    std::string directory;
    for (const ClaimedMember& member : members) {
        // Taken before the header is appended, as the directory must point at its start. After a
        // first member "a" holding "hi", the next offset is 30 + 1 + 2 = 33.
        const std::uint64_t offset = local.size();
        const std::uint32_t crc = crc32_of(member.content);
        const std::uint64_t size = member.content.size();
        local += "PK\x03\x04";
        put_le(local, 45, 2);  // version needed: ZIP64
        put_le(local, 0x0800, 2);  // UTF-8 names
        put_le(local, 0, 2);  // stored
        put_le(local, 0, 2);
        put_le(local, 0x21, 2);  // 1980-01-01
        put_le(local, crc, 4);
        put_le(local, size, 4);
        put_le(local, size, 4);
        put_le(local, member.name.size(), 2);
        put_le(local, 0, 2);
        local += member.name + member.content;

        directory += "PK\x01\x02";
        put_le(directory, 45, 2);
        put_le(directory, 45, 2);
        put_le(directory, 0x0800, 2);
        put_le(directory, 0, 2);
        put_le(directory, 0, 2);
        put_le(directory, 0x21, 2);
        put_le(directory, crc, 4);
        put_le(directory, size, 4);
        // All ones in this field tells a reader to take the uncompressed size from the ZIP64 extra
        // field. The compressed size above stays true, so the data can still be located.
        put_le(directory, member.claimed_size ? 0xFFFFFFFFu : size, 4);
        put_le(directory, member.name.size(), 2);
        // 12 bytes of extra field: a 2-byte tag, a 2-byte length and the 8-byte size appended
        // after the name.
        put_le(directory, member.claimed_size ? 12 : 0, 2);
        put_le(directory, 0, 2);  // comment
        put_le(directory, 0, 2);  // disk
        put_le(directory, 0, 2);  // internal attributes
        put_le(directory, 0, 4);  // external attributes
        put_le(directory, offset, 4);
        directory += member.name;
        if (member.claimed_size) {
            put_le(directory, 0x0001, 2);  // ZIP64 extended information
            put_le(directory, 8, 2);
            put_le(directory, *member.claimed_size, 8);
        }
    }
    std::string end = "PK\x05\x06";
    put_le(end, 0, 2);
    put_le(end, 0, 2);
    put_le(end, members.size(), 2);
    put_le(end, members.size(), 2);
    put_le(end, directory.size(), 4);
    // The directory starts right after the local entries, so their total length is its offset.
    put_le(end, local.size(), 4);
    put_le(end, 0, 2);
    write_file(path, local + directory + end);
}

void copy_without_member(const fs::path& from, const fs::path& to, const std::string& member) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    zip_t* za = open_zip(to, 0);
    zip_delete(za, static_cast<zip_uint64_t>(member_index(za, member)));
    close_zip(za, to);
}

void copy_with_member_replaced(const fs::path& from, const fs::path& to, const std::string& member,
                               const std::string& content) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    zip_t* za = open_zip(to, 0);
    zip_source_t* src = buffer_source(za, content);
    // The member keeps its index and name; libzip computes the new size and CRC when the archive
    // is closed.
    zip_file_replace(za, static_cast<zip_uint64_t>(member_index(za, member)), src, 0);
    close_zip(za, to);
}

void copy_with_member_added(const fs::path& from, const fs::path& to, const std::string& member,
                            const std::string& content) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    zip_t* za = open_zip(to, 0);
    zip_source_t* src = buffer_source(za, content);
    if (zip_file_add(za, member.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(src);
        zip_discard(za);
        throw std::runtime_error("cannot add " + member);
    }
    close_zip(za, to);
}

void copy_with_member_duplicated(const fs::path& from, const fs::path& to, const std::string& member,
                                 const std::string& content) {
    // Keeping the length leaves all offsets and name lengths valid after the overwrite:
    // "manifest.json" becomes "#anifest.json".
    const std::string stand_in = "#" + member.substr(1);
    copy_with_member_added(from, to, stand_in, content);
    std::string bytes = read_file(to);
    int renamed = 0;
    for (std::size_t at = bytes.find(stand_in); at != std::string::npos; at = bytes.find(stand_in, at + 1)) {
        bytes.replace(at, stand_in.size(), member);
        ++renamed;
    }
    // A name stands once in the local header and once in the central directory. Any other count
    // means that the text also occurred elsewhere, and that the overwrite hit more than the
    // headers.
    if (renamed != 2) throw std::runtime_error("stand-in name found " + std::to_string(renamed) + " times");
    write_file(to, bytes);
}

void copy_with_member_byte_flipped(const fs::path& from, const fs::path& to, const std::string& member) {
    std::uint64_t compressed_size = 0;
    {
        zip_t* za = open_zip(from, ZIP_RDONLY);
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(member_index(za, member)), 0, &st);
        // Asked of libzip, which has it from the central directory; a local header may hold zero
        // here when the sizes follow the data.
        compressed_size = st.comp_size;
        zip_discard(za);
    }
    std::string bytes = read_file(from);
    // The member's local header: signature, 26 bytes of fields, the name, the extra field.
    std::size_t at = 0;
    for (;;) {
        at = bytes.find(std::string("PK\x03\x04", 4), at);
        if (at == std::string::npos) throw std::runtime_error("no local header for " + member);
        auto u16 = [&](std::size_t off) {
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[off]) |
                                            (static_cast<unsigned char>(bytes[off + 1]) << 8));
        };
        std::size_t name_length = u16(at + 26);
        std::size_t extra_length = u16(at + 28);
        // The signature may also turn up inside data or belong to another member, so the name must
        // match in full, length included.
        if (bytes.compare(at + 30, name_length, member) == 0 && name_length == member.size()) {
            std::size_t data = at + 30 + name_length + extra_length;
            // XOR with a nonzero value is sure to change the byte. With 10 compressed bytes, the
            // one at index 5 is hit, while headers and recorded CRC stay as they were.
            bytes[data + compressed_size / 2] = static_cast<char>(bytes[data + compressed_size / 2] ^ 0x55);
            break;
        }
        at += 4;
    }
    write_file(to, bytes);
}

// The two version arguments are inserted as finished XML elements, without escaping, so the caller
// also chooses their type.
std::string expected_manifest_plist(const std::string& date, const std::string& system_domains_version,
                                    const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>BackupKeyBag</key>\n"
           "\t<data>\n"
           "\t</data>\n"
           "\t<key>Date</key>\n"
           "\t<date>" + date + "Z</date>\n"
           "\t<key>IsEncrypted</key>\n"
           "\t<false/>\n"
           "\t<key>SystemDomainsVersion</key>\n"
           "\t" + system_domains_version + "\n"
           "\t<key>Version</key>\n"
           "\t" + version + "\n"
           "\t<key>WasPasscodeSet</key>\n"
           "\t<false/>\n"
           "</dict>\n"
           "</plist>\n";
}

// The digest reads the open file through to its end. An empty file still yields 64 digits, so ""
// stands only for a failure to open or read.
std::string sha256sum_of(const fs::path& file) {
    QFile in(QString::fromStdWString(file.wstring()));
    if (!in.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&in)) return {};
    return hash.result().toHex().toStdString();
}

}  // namespace casebind::test
