#include "lexora/formats/sqlite_wal.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <vector>

#include "lexora/core/errors.h"
#include "lexora/system/os.h"

namespace lexora::sqlite {

namespace {

constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;
// The magic number's last bit says in which byte order the checksums read their words.
constexpr std::uint32_t kMagicLittleEndian = 0x377f0682;
constexpr std::uint32_t kMagicBigEndian = 0x377f0683;

std::uint32_t big_endian_word(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint32_t little_endian_word(const std::uint8_t* p) {
    return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

// The log's running checksum, carried from one piece to the next.
struct Checksum {
    bool big_endian = true;
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;

    // `size` is a multiple of 8, as every piece the log checks is.
    void add(const std::uint8_t* data, std::size_t size) {
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            const std::uint32_t x0 = big_endian ? big_endian_word(data + i) : little_endian_word(data + i);
            const std::uint32_t x1 = big_endian ? big_endian_word(data + i + 4) : little_endian_word(data + i + 4);
            s0 += x0 + s1;
            s1 += x1 + s0;
        }
    }
    bool matches(const std::uint8_t* stored) const { return big_endian_word(stored) == s0 && big_endian_word(stored + 4) == s1; }
};

bool is_page_size(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

}  // namespace

std::uint64_t applied_wal_frames(const std::filesystem::path& wal) {
    std::ifstream in(wal, std::ios::binary);
    if (!in) throw InputOutputError("Cannot read " + os::path_to_utf8(wal));
    std::array<std::uint8_t, kHeaderBytes> header{};
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;

    const std::uint32_t magic = big_endian_word(header.data());
    if (magic != kMagicLittleEndian && magic != kMagicBigEndian) return 0;
    std::uint32_t page_size = big_endian_word(header.data() + 8);
    if (page_size == 1) page_size = 65536;  // the one size too large for the 16-bit form
    if (!is_page_size(page_size)) return 0;

    Checksum sum{magic == kMagicBigEndian};
    sum.add(header.data(), 24);
    if (!sum.matches(header.data() + 24)) return 0;

    std::uint64_t frames = 0;
    std::uint64_t committed = 0;
    std::array<std::uint8_t, kFrameHeaderBytes> frame{};
    std::vector<std::uint8_t> page(page_size);
    while (in.read(reinterpret_cast<char*>(frame.data()), frame.size()) &&
           in.read(reinterpret_cast<char*>(page.data()), static_cast<std::streamsize>(page.size()))) {
        // A frame of an earlier round of the log (other salts) or a torn write ends the log.
        if (!std::equal(frame.begin() + 8, frame.begin() + 16, header.begin() + 16)) break;
        sum.add(frame.data(), 8);
        sum.add(page.data(), page.size());
        if (!sum.matches(frame.data() + 16)) break;
        ++frames;
        if (big_endian_word(frame.data() + 4) != 0) committed = frames;  // a commit frame
    }
    if (in.bad()) throw InputOutputError("Cannot read " + os::path_to_utf8(wal));
    return committed;
}

}  // namespace lexora::sqlite
