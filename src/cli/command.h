#pragma once
// The headless tool's commands. Each command lives in its own file and registers itself here.

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace casebind::cli {

// Where a command reads and writes; tests hand in string streams.
struct CliIo {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    bool in_is_terminal = false;
    bool err_is_terminal = false;
};

// Wrong usage: exit status 2 with the command's usage text.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Command {
    std::string name;
    std::string summary;
    std::string usage;  // the full --help text of the command
    std::function<int(const std::vector<std::string>& args, CliIo& io)> run;
};

const std::map<std::string, Command>& commands();

struct CommandRegistration {
    explicit CommandRegistration(Command command);
};

// Runs the tool with its arguments (without the program name); returns the exit status.
int run_cli(const std::vector<std::string>& args, CliIo& io);

// A small option parser: "--name value", "--name=value", flags, repeatable options, positionals.
class ArgParser {
public:
    ArgParser(std::set<std::string> flags, std::set<std::string> options);
    // Throws UsageError for an unknown option or a missing value.
    void parse(const std::vector<std::string>& args);

    bool flag(const std::string& name) const { return flags_set_.count(name) != 0; }
    std::optional<std::string> option(const std::string& name) const;
    std::vector<std::string> options(const std::string& name) const;
    const std::vector<std::string>& positionals() const { return positionals_; }

private:
    std::set<std::string> flags_;
    std::set<std::string> option_names_;
    std::set<std::string> flags_set_;
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> positionals_;
};

}  // namespace casebind::cli
