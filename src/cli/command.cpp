/*
 * Keeps the table of commands and dispatches to it. Each command's static CommandRegistration
 * fills the table during static initialisation; run_cli then answers the general options itself or
 * looks the first argument up and hands the rest to run_command.
 */
#include "cli/command.h"

#include <iostream>

#include "lexora/core/errors.h"
#include "lexora/core/version.h"

namespace casebind::cli {

namespace {

// A function-local static is built on first use, so registrations in other source files work in
// whatever order their static objects are initialised.
std::map<std::string, Command>& registry() {
    static std::map<std::string, Command> commands;
    return commands;
}

std::string general_usage() {
    std::string text =
        "usage: casebind [--version] [--help] COMMAND [ARGS...]\n"
        "\n"
        "The headless companion of Casebind Extractor.\n"
        "\n"
        "Commands:\n";
    for (const auto& [name, command] : registry()) {
        text += "  " + name;
        // Summaries start in one column: "unpack" (6 characters) gets 12 spaces, while a name of
        // 18 or more still gets one.
        text.append(name.size() < 18 ? 18 - name.size() : 1, ' ');
        text += command.summary + "\n";
    }
    text += "\nRun 'casebind COMMAND --help' for a command's options.\n";
    return text;
}

}  // namespace

const std::map<std::string, Command>& commands() { return registry(); }

CommandRegistration::CommandRegistration(Command command) {
    std::string name = command.name;
    // emplace keeps the existing entry when a name is registered twice.
    registry().emplace(std::move(name), std::move(command));
}

int run_cli(const std::vector<std::string>& args, CliIo& io) {
    if (args.empty()) {
        io.err << general_usage();
        io.err << "casebind: error: no command given\n";
        return 2;
    }
    const std::string& first = args.front();
    if (first == "--version" || first == "-V") {
        io.out << "lexora " << lexora::VERSION << "\n";
        io.out << "Casebind Extractor " << lexora::APPLICATION_VERSION << "\n";
        return 0;
    }
    if (first == "--help" || first == "-h" || first == "help") {
        io.out << general_usage();
        return 0;
    }
    auto it = registry().find(first);
    if (it == registry().end()) {
        io.err << general_usage();
        io.err << "casebind: error: unknown command '" << first << "'\n";
        return 2;
    }
    return run_command("casebind", it->second, std::vector<std::string>(args.begin() + 1, args.end()), io);
}

}  // namespace casebind::cli
