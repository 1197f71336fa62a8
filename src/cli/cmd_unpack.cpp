#include <ostream>

#include "cli/command.h"
#include "lexora/packages/package_opening.h"
#include "lexora/system/os.h"

namespace casebind::cli {

namespace {

const char* const USAGE =
    "usage: casebind unpack PACKAGE DIR\n"
    "\n"
    "Unpacks a .casebind package into DIR (created when missing) and prints DIR. Every member\n"
    "lands inside DIR, whatever its name in the archive.\n";

int run_unpack(const std::vector<std::string>& args, CliIo& io) {
    ArgParser parser({}, {});
    parser.parse(args);
    const auto& positionals = parser.positionals();
    if (positionals.size() != 2) throw UsageError("expected PACKAGE and DIR");
    if (positionals[1].empty()) throw UsageError("DIR must not be empty");
    lexora::OpenedPackage opened = lexora::open_casebind_package(lexora::os::utf8_to_path(positionals[0]), lexora::os::utf8_to_path(positionals[1]));
    io.out << lexora::os::path_to_utf8(opened.path) << "\n";
    return 0;
}

const CommandRegistration reg{Command{"unpack", "unpack a package into a folder", USAGE, run_unpack}};

}  // namespace

}  // namespace casebind::cli
