/*
 * Passes two positional arguments to the package library and prints the path it reports. The
 * static registration at the end puts the command into the registry during static initialisation,
 * and run_command later calls the function. Exceptions other than the cancellation caught here
 * travel up to run_command, which prints them and picks the exit status.
 */
#include <ostream>

#include "cli/command.h"
#include "lexora/core/cancel.h"
#include "lexora/packages/package_unpacking.h"
#include "lexora/system/os.h"

namespace casebind::cli {

namespace {

const char* const USAGE =
    "usage: casebind unpack PACKAGE DIR\n"
    "\n"
    "Unpacks a .casebind package into DIR and prints DIR. DIR must not exist yet or be an empty\n"
    "folder; it is made readable by its owner only. Every member lands inside DIR, whatever its\n"
    "name in the archive. The package is unpacked beside DIR first and takes its name only when\n"
    "complete, so a failed unpacking leaves nothing behind.\n";

int run_unpack(const std::vector<std::string>& args, CliIo& io) {
    // No flags or options exist, so a DIR that starts with a dash has to follow "--".
    ArgParser parser({}, {});
    parser.parse(args);
    const auto& positionals = parser.positionals();
    if (positionals.size() != 2) throw UsageError("expected PACKAGE and DIR");
    if (positionals[1].empty()) throw UsageError("DIR must not be empty");
    lexora::OpenedPackage opened;
    try {
        opened = lexora::unpack_casebind_package(lexora::os::utf8_to_path(positionals[0]),
                                                 lexora::os::utf8_to_path(positionals[1]));
    } catch (const lexora::OperationCancelled&) {
        // Only an interrupt cancels here; the program then exits with the signal's status.
        io.err << "Interrupted: nothing was written\n" << std::flush;
        return 1;
    }
    // Standard output carries the path alone, so a caller can capture it directly.
    io.out << lexora::os::path_to_utf8(opened.path) << "\n";
    return 0;
}

const CommandRegistration reg{Command{"unpack", "unpack a package into a folder", USAGE, run_unpack}};

}  // namespace

}  // namespace casebind::cli
