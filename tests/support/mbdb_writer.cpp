/*
 * Turns manifest records into one byte string: a six-byte header, then each record's fields in a
 * fixed order with no padding and no record count. A field's place depends on the lengths of those
 * before it, so the order of the put calls is the format itself. A second function makes a ready
 * record for callers to adjust before writing.
 */
#include "support/mbdb_writer.h"

#include <cstdint>
#include <optional>

namespace casebind::test {

namespace {

// Writes the low `bytes` bytes, highest first: 0x81A4 in 2 bytes uses shifts 8 and 0 and gives 81
// A4. Bits above that width are dropped.
void put_number(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Absent text is the length 0xFFFF with nothing after it, while empty text is the length 0. Text
// must therefore be shorter than 65535 bytes.
void put_field(std::string& out, const std::optional<std::string>& text) {
    if (!text) {
        put_number(out, 0xFFFF, 2);
        return;
    }
    put_number(out, text->size(), 2);
    out += *text;
}

std::optional<std::string> as_text(const std::optional<lexora::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::string manifest_mbdb_bytes(const std::vector<lexora::MbdbRecord>& records) {
    // The explicit length keeps the closing zero byte, at which a plain C string would end.
    std::string out("mbdb\x05\x00", 6);
    for (const lexora::MbdbRecord& record : records) {
        put_field(out, record.domain);
        put_field(out, record.relative_path);
        put_field(out, record.link_target);
        put_field(out, as_text(record.data_hash));
        std::optional<std::string> key;
        if (record.wrapped_key) {
            const std::uint32_t key_class = record.key_class.value_or(0);
            // The class goes before the wrapped key with its low byte first, unlike the numbers
            // around it: class 3 gives 03 00 00 00.
            key = std::string{static_cast<char>(key_class & 0xFF), static_cast<char>((key_class >> 8) & 0xFF),
                              static_cast<char>((key_class >> 16) & 0xFF), static_cast<char>(key_class >> 24)};
            *key += *as_text(record.wrapped_key);
        }
        put_field(out, key);
        put_number(out, record.mode, 2);
        put_number(out, record.inode, 8);
        put_number(out, record.user_id, 4);
        put_number(out, record.group_id, 4);
        put_number(out, record.modified, 4);
        put_number(out, record.accessed, 4);
        put_number(out, record.created, 4);
        put_number(out, record.size, 8);
        put_number(out, record.protection_class, 1);
        // The count has one byte, so a record can carry at most 255 properties.
        put_number(out, record.properties.size(), 1);
        for (const auto& [name, value] : record.properties) {
            put_field(out, name);
            put_field(out, value);
        }
    }
    return out;
}

lexora::MbdbRecord mbdb_file(const std::string& domain, const std::string& relative_path, std::uint64_t size) {
    lexora::MbdbRecord record;
    record.domain = domain;
    record.relative_path = relative_path;
    record.mode = 0x81A4;  // a regular file, rw-r--r--
    record.inode = 1000;
    record.user_id = 501;
    record.group_id = 501;
    record.modified = record.accessed = record.created = 1400000000;
    record.size = size;
    record.protection_class = 3;
    return record;
}

}  // namespace casebind::test
