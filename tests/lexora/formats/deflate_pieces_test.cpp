#include "lexora/formats/deflate_pieces.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/random.h"

namespace {

using lexora::deflate::PIECE_SIZE;
using lexora::deflate::PieceCompressor;

// Random bytes of which one in `every` is 0xFF: a little uneven everywhere, as the entropy-coded
// bytes of photos and compressed images are. One in 48 leaves the level-6 search about 0.3 % to
// gain, one in 12 about 2.6 %.
std::uint8_t photo_like_byte(casebind::test::Random& random, std::uint64_t every) {
    const auto byte = static_cast<std::uint8_t>(random.next());
    return random.below(every) == 0 ? 0xFF : byte;
}

std::vector<std::uint8_t> content(int kind, std::size_t size) {
    casebind::test::Random random{static_cast<std::uint64_t>(kind) * 7919 + size};
    std::vector<std::uint8_t> bytes(size);
    const std::string words = "the message attachment package ";
    for (std::size_t i = 0; i < size; ++i) {
        switch (kind) {
        case 0: bytes[i] = static_cast<std::uint8_t>(random.next()); break;       // incompressible
        case 1: bytes[i] = static_cast<std::uint8_t>(words[random.below(words.size())]); break;
        case 2: bytes[i] = static_cast<std::uint8_t>((i / 4096) % 251); break;    // long runs
        case 4: bytes[i] = photo_like_byte(random, 48); break;
        default: bytes[i] = random.below(20) == 0 ? static_cast<std::uint8_t>(random.next()) : 'x';
        }
    }
    return bytes;
}

// Pieces compressed apart and joined must inflate, as one stream, to the whole input: whatever
// the content, with the cut on any bit position and with an empty or exactly filled last piece.
TEST(DeflatePieces, PiecesJoinIntoOneValidStream) {
    const std::size_t sizes[] = {0, 1, 100, PIECE_SIZE - 1, PIECE_SIZE, PIECE_SIZE + 1, 2 * PIECE_SIZE, 2 * PIECE_SIZE + 12345};
    for (int kind = 0; kind < 5; ++kind) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(size) + " bytes");
            const std::vector<std::uint8_t> input = content(kind, size);
            PieceCompressor compressor(6);
            std::vector<std::uint8_t> stream;
            lexora::deflate::Buffer piece;
            std::uint32_t crc = 0;
            std::size_t offset = 0;
            for (;;) {
                const std::size_t n = std::min(PIECE_SIZE, size - offset);
                const bool last = offset + n == size;
                compressor.compress(input.data() + offset, n, last, piece);
                const std::uint32_t piece_crc = lexora::deflate::crc32(0, input.data() + offset, n);
                crc = offset == 0 ? piece_crc : lexora::deflate::crc32_combine(crc, piece_crc, n);
                stream.insert(stream.end(), piece.begin(), piece.end());
                offset += n;
                if (last) break;
            }
            EXPECT_EQ(crc, static_cast<std::uint32_t>(::crc32(0, input.data(), static_cast<uInt>(input.size()))));
            z_stream z{};
            ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
            std::vector<std::uint8_t> back(size + 16);
            z.next_in = stream.data();
            z.avail_in = static_cast<uInt>(stream.size());
            z.next_out = back.data();
            z.avail_out = static_cast<uInt>(back.size());
            EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
            EXPECT_EQ(z.avail_in, 0u);  // nothing after the end of the stream
            back.resize(z.total_out);
            inflateEnd(&z);
            EXPECT_TRUE(back == input);
        }
    }
}

// Which pieces may skip the level-6 search: only those on which it could gain next to nothing.
// Anything with matches within Deflate's reach, or with uneven byte values in any stretch, is
// searched, however random the rest of it looks.
TEST(DeflatePieces, OnlyPiecesThatCannotShrinkAreStored) {
    const std::size_t size = PIECE_SIZE;
    auto random_bytes = [](std::size_t n, std::uint64_t seed) {
        casebind::test::Random random{seed};
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random.next());
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool stored;
    };
    std::vector<Case> cases;
    cases.push_back({"random", random_bytes(size, 1), true});
    cases.push_back({"random with a partial last stretch", random_bytes(size - 1000, 2), true});
    cases.push_back({"random, shorter than one stretch", random_bytes(60000, 3), false});
    {
        auto bytes = random_bytes(size, 4);  // 8 KiB repeated 20 KiB later: a match within reach
        std::copy_n(bytes.begin() + 500000, 8192, bytes.begin() + 520480);
        cases.push_back({"random with one repeat within reach", bytes, false});
    }
    {
        auto bytes = random_bytes(size, 5);  // the same 8 KiB 40 KiB later: beyond Deflate's reach
        std::copy_n(bytes.begin() + 500000, 8192, bytes.begin() + 540960);
        cases.push_back({"random with one repeat beyond reach", bytes, true});
    }
    {
        auto bytes = random_bytes(size, 6);  // even overall, but one 64 KiB stretch uses half the values
        for (std::size_t i = 300000; i < 300000 + 65536; ++i) bytes[i] &= 0x7F;
        cases.push_back({"random with one uneven stretch", bytes, false});
    }
    cases.push_back({"text", content(1, size), false});
    cases.push_back({"mostly one byte", content(3, size), false});
    PieceCompressor compressor(6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lexora::deflate::gains_nothing(c.bytes.data(), c.bytes.size()), c.stored);
        lexora::deflate::Buffer out;
        compressor.compress(c.bytes.data(), c.bytes.size(), true, out);
        // Stored blocks cost five bytes per 64 KiB; a searched piece with something to gain gains it.
        if (c.stored) {
            EXPECT_LE(out.size(), c.bytes.size() + 5 * (c.bytes.size() / 65535 + 1));
        } else if (c.bytes.size() == size) {
            EXPECT_LT(out.size(), c.bytes.size() - 4096) << out.size();
        }
    }
}

// Pieces a little uneven everywhere, as photos are: the search could gain at most a few tenths of
// a percent, so the piece is stored; a little more uneven, and it keeps the search's gain.
TEST(DeflatePieces, PhotoLikePiecesAreStoredUnlessTheSearchGainsHalfAPercent) {
    struct Case {
        std::uint64_t every;
        bool stored;
    };
    for (const Case c : {Case{48, true}, Case{12, false}}) {
        SCOPED_TRACE("one in " + std::to_string(c.every));
        casebind::test::Random random{c.every};
        std::vector<std::uint8_t> bytes(PIECE_SIZE);
        for (auto& b : bytes) b = photo_like_byte(random, c.every);
        EXPECT_FALSE(lexora::deflate::gains_nothing(bytes.data(), bytes.size()));
        PieceCompressor compressor(6);
        lexora::deflate::Buffer out;
        compressor.compress(bytes.data(), bytes.size(), true, out);
        if (c.stored) {
            EXPECT_GE(out.size(), bytes.size());
        } else {
            EXPECT_LT(out.size(), bytes.size() - bytes.size() / 100) << out.size();
        }
    }
}

}  // namespace
