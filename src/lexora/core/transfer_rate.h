#pragma once
// How far a long write has come, as a person reads it under a progress bar: the same words in the
// window and on the terminal.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace lexora {

class TransferRate {
public:
    using Clock = std::chrono::steady_clock;

    // "12.3 of 400.0 MB", then ", 45.6 MB/s, 0:08 left" once the first count is half a second
    // old (a rate from less would swing wildly). The clock starts at the first call.
    std::string describe(std::uint64_t done, std::uint64_t total, Clock::time_point now = Clock::now());

private:
    std::optional<Clock::time_point> first_;
};

}  // namespace lexora
