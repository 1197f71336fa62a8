#include "lexora/formats/deflate_pieces.h"

#include <libdeflate.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "lexora/core/errors.h"

namespace lexora::deflate {

namespace {

// Where the last block of a complete raw Deflate stream starts and where the stream ends, in
// bits. zlib's inflate stops at every block boundary with Z_BLOCK and tells how many bits of the
// last byte it has not used, which places each boundary exactly.
struct StreamShape {
    std::uint64_t last_block_bit = 0;
    std::uint64_t end_bit = 0;
};

StreamShape shape_of(const std::uint8_t* stream, std::size_t size, std::size_t plain_size,
                     Buffer& scratch) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw InputOutputError("Cannot start the Deflate check");
    scratch.resize(plain_size + 1);
    z.next_in = const_cast<Bytef*>(stream);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    StreamShape shape;
    for (;;) {
        const int ret = inflate(&z, Z_BLOCK);
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK) {
            inflateEnd(&z);
            throw InputOutputError("Compressed piece does not decode");
        }
        // Stopped right after a block's end code: bit 64 says whether that block was the last.
        if (z.data_type & 128) {
            const std::uint64_t bit = std::uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 7);
            if (z.data_type & 64) {
                shape.end_bit = bit;
            } else {
                shape.last_block_bit = bit;
            }
        }
    }
    const bool whole = z.total_out == plain_size && shape.end_bit != 0;
    inflateEnd(&z);
    if (!whole) throw InputOutputError("Compressed piece does not decode to its input");
    return shape;
}

constexpr std::size_t STRETCH = 64 * 1024;
constexpr std::size_t REACH = 32 * 1024;  // Deflate's farthest match

// Order-0 entropy in bits per byte: what the best Huffman code over single bytes approaches.
double byte_entropy(const std::uint8_t* data, std::size_t size) {
    // Four tables so that runs of one byte value do not serialise on one counter.
    std::uint32_t counts[4][256] = {};
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++counts[0][data[i]];
        ++counts[1][data[i + 1]];
        ++counts[2][data[i + 2]];
        ++counts[3][data[i + 3]];
    }
    for (; i < size; ++i) ++counts[0][data[i]];
    double sum = 0;
    for (int value = 0; value < 256; ++value) {
        const double c = static_cast<double>(counts[0][value]) + counts[1][value] + counts[2][value] + counts[3][value];
        if (c > 0) sum += c * std::log2(c);
    }
    const double n = static_cast<double>(size);
    return std::log2(n) - sum / n;
}

std::uint32_t load32(const std::uint8_t* at) {
    std::uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

}  // namespace

bool gains_nothing(const std::uint8_t* data, std::size_t size) {
    if (size < STRETCH) return false;
    // Even random bytes fall a little short of 8 bits in a 64 KiB sample (about 7.997); 7.99
    // leaves Huffman coding at most about 0.1 % to gain.
    for (std::size_t start = 0; start < size; start += STRETCH) {
        const std::size_t from = std::min(start, size - STRETCH);  // the last stretch ends at the end
        if (byte_entropy(data + from, STRETCH) < 7.99) return false;
    }
    // Every position goes into a table of the latest place each 4-byte run was seen (its low 16
    // bits: enough within Deflate's reach, and half the cache of whole positions); every eighth
    // position looks itself up. A match of length L is met about (L - 3) / 8 times, so fewer hits
    // than a 4096th of the bytes leave matches less than about 0.2 % of the bytes to cover.
    constexpr unsigned BITS = 15;
    std::vector<std::uint16_t> latest(std::size_t{1} << BITS, 0);
    const std::size_t allowed = size / 4096;
    std::size_t hits = 0;
    for (std::size_t i = 0; i + 4 <= size; ++i) {
        const std::uint32_t run = load32(data + i);
        const std::uint32_t slot = (run * 2654435761u) >> (32 - BITS);
        if ((i & 7) == 0) {
            // A slot never written, or written 64 KiB ago, names a wrong place: the bytes tell.
            const std::size_t distance = static_cast<std::uint16_t>(i - latest[slot]);
            if (distance != 0 && distance <= REACH && distance <= i && load32(data + i - distance) == run &&
                ++hits > allowed)
                return false;
        }
        latest[slot] = static_cast<std::uint16_t>(i);
    }
    return true;
}

PieceCompressor::PieceCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {
    if (!compressor_) throw InputOutputError("Cannot start the Deflate compressor");
    if (level > 0) {
        stored_ = libdeflate_alloc_compressor(0);
        if (!stored_) {
            libdeflate_free_compressor(compressor_);
            throw InputOutputError("Cannot start the Deflate compressor");
        }
    }
}

PieceCompressor::~PieceCompressor() {
    libdeflate_free_compressor(compressor_);
    if (stored_) libdeflate_free_compressor(stored_);
}

void PieceCompressor::compress(const std::uint8_t* data, std::size_t size, bool last, Buffer& out) {
    libdeflate_compressor* const compressor = stored_ && gains_nothing(data, size) ? stored_ : compressor_;
    out.resize(libdeflate_deflate_compress_bound(compressor, size) + 8);
    const std::size_t written = libdeflate_deflate_compress(compressor, data, size, out.data(), out.size());
    if (written == 0) throw InputOutputError("Deflate compression failed");
    if (last) {
        out.resize(written);
        return;
    }
    const StreamShape shape = shape_of(out.data(), written, size, scratch_);
    // The final block becomes non-final (its BFINAL bit is the first bit of its header)...
    out[shape.last_block_bit / 8] &= static_cast<std::uint8_t>(~(1u << (shape.last_block_bit % 8)));
    // ...and an empty non-final stored block follows it: three zero header bits, zero bits up to
    // the byte boundary, then LEN 0 and NLEN 0xFFFF, as a zlib sync flush writes it.
    std::size_t length = static_cast<std::size_t>((shape.end_bit + 7) / 8);
    const unsigned used = static_cast<unsigned>(shape.end_bit % 8);
    if (used != 0) out[length - 1] &= static_cast<std::uint8_t>((1u << used) - 1);
    const unsigned spare = used == 0 ? 0 : 8 - used;
    out.resize(length);
    if (spare < 3) out.push_back(0x00);
    out.insert(out.end(), {0x00, 0x00, 0xFF, 0xFF});
}

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    return libdeflate_crc32(crc, data, size);
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
    // zlib's portable call takes the length as a long, which is 32 bits on Windows; a piece is far
    // smaller than that, and anything longer is refused rather than combined wrongly.
    if (length_b > static_cast<std::uint64_t>(std::numeric_limits<z_off_t>::max()))
        throw std::length_error("A piece is too long to combine its checksum");
    return static_cast<std::uint32_t>(::crc32_combine(crc_a, crc_b, static_cast<z_off_t>(length_b)));
}

}  // namespace lexora::deflate
