#pragma once
// splitmix64: a tiny generator that gives the same sequence on every run and platform, and whose
// output deflate cannot shrink. For deterministic mutations and incompressible fixture bytes.

#include <cstddef>
#include <cstdint>

namespace casebind::test {

struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

}  // namespace casebind::test
