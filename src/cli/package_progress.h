#pragma once
// The package build's progress on standard error: one bar redrawn in place on a terminal, never
// wider than it; one line per report otherwise (a log file or a pipe wants lines, not carriage
// returns). While members are written, the bar also tells the bytes done, the throughput and the
// time left.

#include <chrono>
#include <cstdint>
#include <string>

#include "cli_support/arguments.h"
#include "lexora/core/transfer_rate.h"

namespace casebind::cli {

class PackageProgress {
public:
    explicit PackageProgress(CliIo& io) : io_(io) {}
    // A bar left open by a failure is ended, so the error message starts on its own line.
    ~PackageProgress() { end_line(); }
    PackageProgress(const PackageProgress&) = delete;
    PackageProgress& operator=(const PackageProgress&) = delete;

    void report(int current, int total, const std::string& message);
    void bytes(std::uint64_t done, std::uint64_t total);
    // The build stopped on an interrupt: the bar's line ends and the reader learns that no package
    // was made.
    void interrupted();
    // Ends a bar left open, so that other lines can follow.
    void end_line();

private:
    void draw();

    CliIo& io_;
    bool bar_open_ = false;
    int percent_ = 0;
    std::string message_;
    std::string detail_;
    lexora::TransferRate rate_;
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace casebind::cli
