#pragma once
// What one call costs, for tests that show hostile input is refused cheaply. The memory figure is
// the growth of the process's peak resident size across the call: it can only under-state what
// the call used, never over-state it, so a bound well above an honest cost and far below a
// runaway one cannot fail by chance.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>

namespace casebind::test {

struct ResourceCost {
    double seconds = 0;
    std::uint64_t peak_growth_bytes = 0;
};

inline std::uint64_t peak_resident_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

template <typename Call>
ResourceCost measure_cost(Call&& call) {
    const std::uint64_t peak_before = peak_resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    call();
    ResourceCost cost;
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.peak_growth_bytes = peak_resident_bytes() - peak_before;
    return cost;
}

inline constexpr std::uint64_t MEGABYTE = 1024 * 1024;

}  // namespace casebind::test
