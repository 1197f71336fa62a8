#pragma once
// What the command-line tools share: the streams a command reads and writes, its usage failure,
// a small option parser, the running of one command with the tools' exit statuses and messages,
// and date options.

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lexora/core/datetime.h"

namespace casebind::cli {

// Where a command reads and writes; tests hand in string streams.
struct CliIo {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    bool in_is_terminal = false;
    bool err_is_terminal = false;
    // The width of the terminal that standard error writes to; 0 when unknown.
    int err_columns = 0;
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

// Runs one command of the tool `program` with its arguments (without the command's name): its
// usage text on "--help" (status 0); the usage text and "{program} {command}: error: ..." for a
// UsageError (status 2); "{program}: error: {message}" for any other failure (status 1);
// otherwise the command's own status.
int run_command(std::string_view program, const Command& command, const std::vector<std::string>& args, CliIo& io);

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

// The local date-time of option `name` (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS); absent when the
// option is not given. Throws UsageError for any other text.
std::optional<lexora::LocalDateTime> date_option(const ArgParser& args, const std::string& name);

}  // namespace casebind::cli
