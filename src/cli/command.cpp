#include "cli/command.h"

#include <iostream>

#include "lexora/core/errors.h"
#include "lexora/core/version.h"

namespace casebind::cli {

namespace {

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
    const Command& command = it->second;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const auto& arg : rest) {
        if (arg == "--") break;
        if (arg == "--help" || arg == "-h") {
            io.out << command.usage;
            return 0;
        }
    }
    try {
        return command.run(rest, io);
    } catch (const UsageError& e) {
        io.err << command.usage;
        io.err << "casebind " << command.name << ": error: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        io.err << "casebind: error: " << e.what() << "\n";
        return 1;
    }
}

ArgParser::ArgParser(std::set<std::string> flags, std::set<std::string> options)
    : flags_(std::move(flags)), option_names_(std::move(options)) {}

void ArgParser::parse(const std::vector<std::string>& args) {
    bool only_positionals = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_positionals || arg.size() < 2 || arg.rfind("--", 0) != 0) {
            if (!only_positionals && arg.size() > 1 && arg[0] == '-' && arg != "-")
                throw UsageError("unknown option '" + arg + "'");
            positionals_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_positionals = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        if (flags_.count(name)) {
            if (inline_value) throw UsageError("option '" + name + "' takes no value");
            flags_set_.insert(name);
        } else if (option_names_.count(name)) {
            if (inline_value) {
                values_[name].push_back(*inline_value);
            } else {
                if (i + 1 >= args.size()) throw UsageError("option '" + name + "' needs a value");
                values_[name].push_back(args[++i]);
            }
        } else {
            throw UsageError("unknown option '" + name + "'");
        }
    }
}

std::optional<std::string> ArgParser::option(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::string> ArgParser::options(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace casebind::cli
