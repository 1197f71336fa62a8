/*
 * Runs a command with uniform help, error text and exit statuses, and parses its arguments. A
 * command builds an ArgParser with the names it accepts, calls parse once, then queries the
 * results; a UsageError thrown on the way ends in run_command as status 2.
 */
#include "cli_support/arguments.h"

#include <ostream>

namespace casebind::cli {

int run_command(std::string_view program, const Command& command, const std::vector<std::string>& args, CliIo& io) {
    // Help is looked for before the command runs, so it works even when other arguments are wrong.
    // After "--", "-h" is an ordinary argument.
    for (const auto& arg : args) {
        if (arg == "--") break;
        if (arg == "--help" || arg == "-h") {
            io.out << command.usage;
            return 0;
        }
    }
    try {
        return command.run(args, io);
    } catch (const UsageError& e) {
        io.err << command.usage;
        io.err << program << " " << command.name << ": error: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        io.err << program << ": error: " << e.what() << "\n";
        return 1;
    }
}

// Names include their leading dashes, as in "--password-file", because parse compares them with
// the argument text.
ArgParser::ArgParser(std::set<std::string> flags, std::set<std::string> options)
    : flags_(std::move(flags)), option_names_(std::move(options)) {}

void ArgParser::parse(const std::vector<std::string>& args) {
    bool only_positionals = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Empty text, a lone "-" and everything after "--" are positionals; "-x" is refused, since
        // short options do not exist.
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
        // Splits at the first "=": "--name=a=b" yields the value "a=b", and "--name=" an empty
        // value, which still counts as given.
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
                // Takes the next argument whatever it looks like, even one starting with dashes,
                // and skips it in the loop.
                values_[name].push_back(args[++i]);
            }
        } else {
            throw UsageError("unknown option '" + name + "'");
        }
    }
}

// The last occurrence wins: "--n 1 --n 2" gives "2" here, while options() returns both in order.
std::optional<std::string> ArgParser::option(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::string> ArgParser::options(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<lexora::LocalDateTime> date_option(const ArgParser& args, const std::string& name) {
    const std::optional<std::string> text = args.option(name);
    if (!text) return std::nullopt;
    std::optional<lexora::LocalDateTime> when = lexora::parse_local_date_time(*text);
    if (!when) throw UsageError("option '" + name + "' needs a date YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, not '" + *text + "'");
    return when;
}

}  // namespace casebind::cli
