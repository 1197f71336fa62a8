// casebind package: builds the package of chosen conversations exactly as the window does.

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "cli/command.h"
#include "cli/package_progress.h"
#include "cli_support/opened_backup.h"
#include "cli/record_output.h"
#include "lexora/core/cancel.h"
#include "lexora/core/errors.h"
#include "lexora/core/interrupts.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/packages/package_build.h"
#include "lexora/system/os.h"

namespace casebind::cli {

namespace {

namespace fs = std::filesystem;

const std::string USAGE = std::string(
    "usage: casebind package BACKUP (--chat ID... | --all) [--client NAME] [--out DIR] [--jobs N]\n"
    "                        [--password-stdin | --password-file FILE]\n"
    "\n"
    "Builds a .casebind package of the chosen conversations of a backup folder, as Casebind\n"
    "Extractor does, and prints the package's path. Progress goes to standard error. Interrupted\n"
    "(SIGINT, SIGTERM), or with its output closed (SIGPIPE), it leaves nothing behind and exits\n"
    "with 130, 143 or 141.\n"
    "\n"
    "Options:\n"
    "  --chat ID             put this conversation in the package (repeatable; the chat IDs that\n"
    "                        'casebind conversations' lists)\n"
    "  --all                 put every conversation of the backup in the package\n"
    "  --client NAME         the client's name, which names the package file (default: Client)\n"
    "  --out DIR             the folder to write the package into (default: the current folder)\n"
    "  --jobs N              compress on N cores (default: all)\n") +
    PASSWORD_USAGE;

std::vector<std::int64_t> chat_ids_of(const ArgParser& parser) {
    std::vector<std::int64_t> ids;
    for (const std::string& text : parser.options("--chat")) {
        std::size_t used = 0;
        std::int64_t id = 0;
        try {
            id = std::stoll(text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != text.size()) throw UsageError("'" + text + "' is not a chat ID");
        ids.push_back(id);
    }
    return ids;
}

unsigned jobs_of(const ArgParser& parser) {
    const std::optional<std::string> text = parser.option("--jobs");
    if (!text) return 0;
    std::size_t used = 0;
    long jobs = 0;
    try {
        jobs = std::stol(*text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text->size() || jobs < 1 || jobs > 1024) {
        throw UsageError("'" + *text + "' is not a number of jobs (1 or more)");
    }
    return static_cast<unsigned>(jobs);
}

int run_package(const std::vector<std::string>& args, CliIo& io) {
    std::set<std::string> flags = PASSWORD_FLAGS;
    flags.insert("--all");
    std::set<std::string> options = PASSWORD_OPTIONS;
    options.insert({"--chat", "--client", "--out", "--jobs"});
    ArgParser parser(flags, options);
    parser.parse(args);
    if (parser.positionals().size() != 1) throw UsageError("expected exactly one backup folder");
    const bool all = parser.flag("--all");
    const std::vector<std::int64_t> chosen = chat_ids_of(parser);
    if (all && !chosen.empty()) throw UsageError("give either --chat or --all, not both");
    if (!all && chosen.empty()) throw UsageError("choose conversations with --chat ID or --all");
    const fs::path folder = lexora::os::utf8_to_path(parser.positionals().front());
    const std::string client = parser.option("--client").value_or("Client");
    const fs::path out = lexora::os::utf8_to_path(parser.option("--out").value_or("."));
    const unsigned jobs = jobs_of(parser);

    OpenedBackup<lexora::BackupExtractor> opened(folder, parser, io);
    lexora::BackupExtractor& extractor = *opened;
    std::vector<std::int64_t> selection;
    for (std::int64_t id : extractor.listed_chat_ids()) {
        if (all || std::find(chosen.begin(), chosen.end(), id) != chosen.end()) selection.push_back(id);
    }
    // The window offers only listed conversations; a mistyped ID would otherwise give a package
    // without the conversation that was asked for.
    for (std::int64_t id : chosen) {
        if (std::find(selection.begin(), selection.end(), id) == selection.end()) {
            throw lexora::InvalidValueError("no conversation with chat ID " + std::to_string(id) + " in " +
                                            lexora::os::path_to_utf8(folder));
        }
    }
    if (selection.empty()) throw lexora::InvalidValueError("no conversations in " + lexora::os::path_to_utf8(folder));
    extractor.set_selected_conversations(selection);

    fs::path package;
    {
        PackageProgress progress(io);
        // An interrupt waits for this guard before it ends the process: the reader learns that
        // nothing was written before the process goes.
        lexora::CancelToken cancel;
        const lexora::InterruptGuard interruptible(cancel);
        lexora::PackageBuildOptions options;
        options.cancel = &cancel;
        options.compression_jobs = jobs;
        options.progress = [&](int current, int total, const std::string& message) {
            progress.report(current, total, message);
        };
        options.byte_progress = [&](std::uint64_t done, std::uint64_t total) { progress.bytes(done, total); };
        try {
            package = lexora::PackageBuild(extractor, std::move(options)).run(out, client);
        } catch (const lexora::OperationCancelled&) {
            // Only an interrupt cancels here; the program then exits with the signal's status.
            progress.interrupted();
            return 1;
        }
    }
    extractor.close();
    std::error_code ec;
    fs::path shown = fs::absolute(package, ec);
    io.out << lexora::os::path_to_utf8(ec ? package : shown) << "\n";
    return 0;
}

const CommandRegistration reg{Command{"package", "build a .casebind package of chosen conversations", USAGE, run_package}};

}  // namespace

}  // namespace casebind::cli
