#include "lexora/formats/deflate_pieces.h"

#include <libdeflate.h>

#include <limits>
#include <stdexcept>
#include <zlib.h>

#include <string>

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

}  // namespace

PieceCompressor::PieceCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {
    if (!compressor_) throw InputOutputError("Cannot start the Deflate compressor");
}

PieceCompressor::~PieceCompressor() { libdeflate_free_compressor(compressor_); }

void PieceCompressor::compress(const std::uint8_t* data, std::size_t size, bool last, Buffer& out) {
    out.resize(libdeflate_deflate_compress_bound(compressor_, size) + 8);
    const std::size_t written = libdeflate_deflate_compress(compressor_, data, size, out.data(), out.size());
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
