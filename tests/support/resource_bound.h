#pragma once
// What one call costs, for tests that show hostile input is refused cheaply.
//
// The memory figure is the growth of the process's peak resident size across the call: it can
// only under-state what the call used, never over-state it, so a bound well above an honest cost
// and far below a runaway one cannot fail by chance. Under AddressSanitizer, whose red zones,
// shadow and quarantine inflate every resident figure, the peak of live heap bytes across the
// call is measured as well, exactly, through the sanitizer's allocation hooks: that is the
// figure for bounds too tight for the resident one.

#include "support/windows_api.h"

#if defined(_WIN32)
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define CASEBIND_TEST_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CASEBIND_TEST_HEAP_HOOKS 1
#endif
#endif

#if defined(CASEBIND_TEST_HEAP_HOOKS)
// The sanitizer runtime's own interface (its header is not shipped with every compiler).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
}
#endif

namespace casebind::test {

struct ResourceCost {
    // The processor time the process spent across the call (every thread's, user and system): on a
    // loaded machine a wall-clock bound fails by chance, this one only when the work itself grows.
    double cpu_seconds = 0;
    std::uint64_t peak_growth_bytes = 0;
    // Only where heap_measured: the most live heap bytes at any moment of the call beyond those
    // live when it began (every thread's allocations count).
    bool heap_measured = false;
    std::uint64_t peak_heap_growth_bytes = 0;
};

#if defined(_WIN32)
inline double process_cpu_seconds() {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

inline std::uint64_t peak_resident_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.PeakWorkingSetSize;
}
#else
inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline std::uint64_t peak_resident_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}
#endif

#if defined(CASEBIND_TEST_HEAP_HOOKS)
namespace detail {
inline std::atomic<std::int64_t> live_heap_bytes{0};
inline std::atomic<std::int64_t> peak_heap_bytes{0};

inline void on_malloc(const volatile void*, std::size_t size) {
    const std::int64_t now = live_heap_bytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    std::int64_t peak = peak_heap_bytes.load();
    while (now > peak && !peak_heap_bytes.compare_exchange_weak(peak, now)) {
    }
}

inline void on_free(const volatile void* p) {
    if (p && __sanitizer_get_ownership(p))
        live_heap_bytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}

// Counting starts at the first measurement, so only differences within one call mean anything.
inline bool install_heap_hooks() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
}
}  // namespace detail
#endif

template <typename Call>
ResourceCost measure_cost(Call&& call) {
    ResourceCost cost;
#if defined(CASEBIND_TEST_HEAP_HOOKS)
    cost.heap_measured = detail::install_heap_hooks();
    const std::int64_t live_before = detail::live_heap_bytes.load();
    detail::peak_heap_bytes.store(live_before);
#endif
    const std::uint64_t peak_before = peak_resident_bytes();
    const double cpu_before = process_cpu_seconds();
    call();
    cost.cpu_seconds = process_cpu_seconds() - cpu_before;
    cost.peak_growth_bytes = peak_resident_bytes() - peak_before;
#if defined(CASEBIND_TEST_HEAP_HOOKS)
    if (cost.heap_measured) {
        const std::int64_t growth = detail::peak_heap_bytes.load() - live_before;
        cost.peak_heap_growth_bytes = growth > 0 ? static_cast<std::uint64_t>(growth) : 0;
    }
#endif
    return cost;
}

inline constexpr std::uint64_t MEGABYTE = 1024 * 1024;

}  // namespace casebind::test
