#include "lexora/formats/deflate_pieces.h"

#include <libdeflate.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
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

// Where the stretch of least entropy starts, and its entropy; none when some stretch falls below
// `floor`, which settles that the piece has something to gain without looking further.
struct PlainestStretch {
    std::size_t at = 0;
    double entropy = 8;
};

std::optional<PlainestStretch> plainest_stretch(const std::uint8_t* data, std::size_t size, double floor) {
    PlainestStretch plainest;
    for (std::size_t start = 0; start < size; start += STRETCH) {
        const std::size_t from = std::min(start, size - STRETCH);  // the last stretch ends at the end
        const double entropy = byte_entropy(data + from, STRETCH);
        if (entropy < floor) return std::nullopt;
        if (entropy < plainest.entropy) plainest = {from, entropy};
    }
    return plainest;
}

// True when hardly any run of four bytes recurs within Deflate's reach, so no match pays.
bool few_matches(const std::uint8_t* data, std::size_t size) {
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

// Even random bytes fall a little short of 8 bits in a 64 KiB sample (about 7.997); 7.99 leaves
// Huffman coding at most about 0.1 % to gain.
constexpr double EVEN = 7.99;
// Below this in any stretch, Huffman coding alone gains a few percent of that stretch: the piece
// is searched without a trial. Photos, compressed images and video stay well above it (about 7.94).
constexpr double UNEVEN = 7.5;
// A piece whose trial gains less than this share is stored.
constexpr double WORTH = 0.005;

}  // namespace

bool gains_nothing(const std::uint8_t* data, std::size_t size) {
    if (size < STRETCH) return false;
    const auto plainest = plainest_stretch(data, size, EVEN);
    return plainest && few_matches(data, size);
}

PieceCompressor::PieceCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {
    if (!compressor_) throw InputOutputError("Cannot start the Deflate compressor");
    if (level > 0) {
        stored_ = libdeflate_alloc_compressor(0);
        trial_ = libdeflate_alloc_compressor(1);
        if (!stored_ || !trial_) {
            libdeflate_free_compressor(compressor_);
            if (stored_) libdeflate_free_compressor(stored_);
            if (trial_) libdeflate_free_compressor(trial_);
            throw InputOutputError("Cannot start the Deflate compressor");
        }
    }
}

PieceCompressor::~PieceCompressor() {
    libdeflate_free_compressor(compressor_);
    if (stored_) libdeflate_free_compressor(stored_);
    if (trial_) libdeflate_free_compressor(trial_);
}

bool PieceCompressor::worth_searching(const std::uint8_t* data, std::size_t size) {
    if (!stored_ || size < STRETCH) return true;
    const auto plainest = plainest_stretch(data, size, UNEVEN);
    if (!plainest || !few_matches(data, size)) return true;
    if (plainest->entropy >= EVEN) return false;
    // Photos and compressed images sit a little below even (about 7.94 bits), where Huffman coding
    // may still gain a few tenths of a percent or a few percent: only trying tells. The trial runs
    // on the stretch of least entropy, where the piece has the most to gain, at the fastest level,
    // which gains about what the level's search does on bytes like these.
    trial_out_.resize(libdeflate_deflate_compress_bound(trial_, STRETCH));
    const std::size_t written =
        libdeflate_deflate_compress(trial_, data + plainest->at, STRETCH, trial_out_.data(), trial_out_.size());
    return written == 0 || static_cast<double>(written) < static_cast<double>(STRETCH) * (1 - WORTH);
}

void PieceCompressor::compress(const std::uint8_t* data, std::size_t size, bool last, Buffer& out) {
    libdeflate_compressor* const compressor = worth_searching(data, size) ? compressor_ : stored_;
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
