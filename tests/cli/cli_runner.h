/*
 * Lets a test call the command line like a function, with arguments and input text going in and
 * the exit status and both outputs coming back.
 */
#pragma once
// Runs the headless tool in-process with captured streams.

#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"

namespace casebind::test {

struct CliResult {
    int status = 0;
    std::string out;
    std::string err;
};

inline CliResult run_casebind(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    std::ostringstream out, err;
    std::istringstream in(stdin_text);
    casebind::cli::CliIo io{out, err, in};
    int status = casebind::cli::run_cli(args, io);
    return {status, out.str(), err.str()};
}

}  // namespace casebind::test
