/*
 * Builds the progress text from byte counts and a steady clock: the amounts first, then the
 * average rate since the first call and the time left at that rate.
 */
#include "lexora/core/transfer_rate.h"

#include <algorithm>
#include <cstdio>

namespace lexora {

namespace {

constexpr double MEGABYTE = 1024.0 * 1024.0;

std::string one_decimal(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

// Rounds before splitting, so 59.6 seconds print as 1:00; hours stay in minutes, 3600 seconds
// being 60:00.
std::string minutes_seconds(double seconds) {
    const long whole = static_cast<long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", whole / 60, whole % 60);
    return buf;
}

}  // namespace

std::string TransferRate::describe(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
    if (!first_) first_ = now;
    std::string text = one_decimal(static_cast<double>(done) / MEGABYTE) + " of " +
                       one_decimal(static_cast<double>(total) / MEGABYTE) + " MB";
    const double seconds = std::chrono::duration<double>(now - *first_).count();
    if (seconds > 0.5 && done > 0) {
        const double rate = static_cast<double>(done) / seconds;
        // The counts are unsigned: without the min, a done beyond total would wrap to a huge
        // remainder.
        text += ", " + one_decimal(rate / MEGABYTE) + " MB/s, " +
                minutes_seconds(static_cast<double>(total - std::min(done, total)) / rate) + " left";
    }
    return text;
}

}  // namespace lexora
