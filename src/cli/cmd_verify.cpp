/*
 * Runs the library's checks on one package, prints a line for each to standard output and, on
 * failure, adds a summary on standard error with status 1. The static registration at the end
 * makes the command known to run_cli.
 */
#include <ostream>

#include "cli/command.h"
#include "lexora/packages/package_verify.h"
#include "lexora/system/os.h"

namespace casebind::cli {

namespace {

const char* const USAGE =
    "usage: casebind verify PACKAGE\n"
    "\n"
    "Checks a .casebind package and prints one line per check, \"ok: ...\" or \"FAILED: ...\":\n"
    "the archive and every member's CRC, the required members, the fields of manifest.json, the\n"
    "SHA-256 of the messages database, the rows of Manifest.db against the members, and the\n"
    "attachment count. Exit status 0 only when every check passes.\n";

int run_verify(const std::vector<std::string>& args, CliIo& io) {
    ArgParser parser({}, {});
    parser.parse(args);
    if (parser.positionals().size() != 1) throw UsageError("expected one PACKAGE");
    // An exception here means no check lines at all: run_command prints its message and returns 1.
    std::vector<lexora::PackageCheck> checks = lexora::verify_package(lexora::os::utf8_to_path(parser.positionals().front()));
    // Counted for the summary only; all_checks_passed decides the status. Two failures among seven
    // checks print "2 of 7 checks failed".
    std::size_t failed = 0;
    for (const auto& check : checks) {
        io.out << (check.ok ? "ok: " : "FAILED: ") << check.text << "\n";
        if (!check.ok) ++failed;
    }
    if (!lexora::all_checks_passed(checks)) {
        io.err << "casebind: error: " << failed << " of " << checks.size() << " checks failed\n";
        return 1;
    }
    return 0;
}

const CommandRegistration reg{Command{"verify", "check a package's members, checksums and manifests", USAGE, run_verify}};

}  // namespace

}  // namespace casebind::cli
