#pragma once
// Runs a tool as a child process and reports its wall time, its own peak resident memory and its
// exit status, with its standard error kept in a file (or dropped) and its output dropped.
//
// The peak is measured by GNU time (/usr/bin/time, Debian's `time`) between this process and the
// tool. Linux keeps a forked child's memory, what it shared with its parent, in the child's peak
// through exec, so a tool forked straight from a benchmark that holds its source (a gigabyte of
// photos, say) would be reported at least that large; time is a small process, and the peak it
// reports of its own child is the tool's alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace casebind::bench {

inline constexpr const char* TIME_PROGRAM = "/usr/bin/time";

struct ChildRun {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

inline ChildRun run_child(const std::vector<std::string>& args, const std::string& err_file = "/dev/null") {
    char peak_file[] = "/tmp/casebind-bench-peak-XXXXXX";
    const int peak_fd = mkstemp(peak_file);
    if (peak_fd < 0) return {};
    close(peak_fd);
    std::vector<std::string> measured{TIME_PROGRAM, "--format=%M", "--output=" + std::string(peak_file)};
    measured.insert(measured.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const auto& a : measured) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);  // the child must not print what the parent has buffered
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(err_file.c_str(), "w", stderr) || !std::freopen("/dev/null", "w", stdout)) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ChildRun run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The last line holds the peak in KiB (a line before it says when the tool was killed).
    std::ifstream report(peak_file);
    for (std::string line; std::getline(report, line);) {
        if (!line.empty()) run.peak_kib = std::atol(line.c_str());
    }
    std::remove(peak_file);
    if (run.peak_kib <= 0) run.status = run.status == 0 ? -1 : run.status;
    return run;
}

}  // namespace casebind::bench
