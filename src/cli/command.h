#pragma once
// The headless tool's commands. Each command lives in its own file and registers itself here.

#include <map>
#include <string>
#include <vector>

#include "cli_support/arguments.h"

namespace casebind::cli {

const std::map<std::string, Command>& commands();

struct CommandRegistration {
    explicit CommandRegistration(Command command);
};

// Runs the tool with its arguments (without the program name); returns the exit status.
int run_cli(const std::vector<std::string>& args, CliIo& io);

}  // namespace casebind::cli
