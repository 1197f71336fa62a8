#pragma once
// Deflate on every core: a member is cut into pieces that are compressed apart (level 6) and
// joined into one valid Deflate stream. Every piece but a member's last ends in a non-final,
// byte-aligned way, so the next piece's blocks follow it directly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

struct libdeflate_compressor;

namespace lexora::deflate {

// Input bytes per piece: large enough that losing the 32 KiB history at each cut costs little,
// small enough that a few pieces per core keep memory bounded.
inline constexpr std::size_t PIECE_SIZE = std::size_t{1} << 20;

// Growing a Buffer leaves the new bytes unset: every byte of a piece's buffers is written before
// it is read, and zeroing two megabytes per piece first costs a noticeable share of a build.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using Buffer = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;

// True when Deflate can gain next to nothing on these bytes (most videos, anything already
// compressed or encrypted): in every 64 KiB stretch the byte values are spread so evenly that no
// Huffman code saves more than about a tenth of a percent, and hardly any run of four bytes
// recurs within Deflate's 32 KiB reach, so no match pays either. Inputs under 64 KiB never
// qualify.
bool gains_nothing(const std::uint8_t* data, std::size_t size);

// One compressor per thread (not shareable). A piece on which the level's search could gain at
// most about half a percent (what gains_nothing finds, and photos, compressed images and video,
// whose fastest-level trial on their least even stretch gains less than that) is written as
// stored blocks, at a small part of the search's cost.
class PieceCompressor {
public:
    explicit PieceCompressor(int level);
    ~PieceCompressor();
    PieceCompressor(const PieceCompressor&) = delete;
    PieceCompressor& operator=(const PieceCompressor&) = delete;

    // Raw Deflate of `size` bytes into `out` (replaced). With `last`, the stream ends there;
    // otherwise its final block is turned into a non-final one and an empty stored block aligns
    // it to a byte. Throws InputOutputError when the compressor fails.
    void compress(const std::uint8_t* data, std::size_t size, bool last, Buffer& out);

private:
    bool worth_searching(const std::uint8_t* data, std::size_t size);

    libdeflate_compressor* compressor_;
    libdeflate_compressor* stored_ = nullptr;  // level 0, for pieces that gain nothing
    libdeflate_compressor* trial_ = nullptr;   // level 1, to try a stretch of a piece
    Buffer scratch_;
    Buffer trial_out_;
};

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
// The CRC of A followed by B, from the CRCs of both and the length of B (a piece: at most what a
// 32-bit long holds; longer throws std::length_error).
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

}  // namespace lexora::deflate
