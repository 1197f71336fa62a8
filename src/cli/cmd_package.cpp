// casebind package: builds the package of chosen conversations exactly as the window does.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/package_progress.h"
#include "cli_support/opened_backup.h"
#include "cli/record_output.h"
#include "lexora/core/cancel.h"
#include "lexora/core/errors.h"
#include "lexora/core/interrupts.h"
#include "lexora/core/unicode_space.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/packages/package_build.h"
#include "lexora/system/os.h"

namespace casebind::cli {

namespace {

namespace fs = std::filesystem;

const std::string USAGE = std::string(
    "usage: casebind package BACKUP (--chat ID... | --all) [--client NAME] [--out DIR] [--jobs N]\n"
    "                        [--replace] [--password-stdin | --password-file FILE]\n"
    "\n"
    "Builds a .casebind package of the chosen conversations of a backup folder, as Casebind\n"
    "Extractor does, and prints the package's path. Progress goes to standard error. Interrupted\n"
    "(SIGINT, SIGTERM), or with its output closed (SIGPIPE), before the package has its name, it\n"
    "leaves nothing behind and exits with 130, 143 or 141; once the package is in place the build\n"
    "is done and ends as usual.\n"
    "\n"
    "An existing package of the same name is kept (the build fails) unless --replace is given. The\n"
    "output folder must not be the backup folder or inside it. A package of an encrypted backup\n"
    "holds decrypted data and is readable by its owner only (mode 0600).\n"
    "\n"
    "Options:\n"
    "  --chat ID             put this conversation in the package (repeatable; the chat IDs that\n"
    "                        'casebind conversations' lists)\n"
    "  --all                 put every conversation of the backup in the package\n"
    "  --client NAME         the client's name, which names the package file (default: Client)\n"
    "  --out DIR             the folder to write the package into (default: the current folder)\n"
    "  --jobs N              compress on N threads (default: one per core; at most 4 per core)\n"
    "  --replace             replace an existing package of the same name\n") +
    PASSWORD_USAGE;

// Reads each --chat value as a whole number and throws at the first that is not one. An ID given
// twice is kept twice, which does no harm, as run_package only looks for members in this list.
std::vector<std::int64_t> chat_ids_of(const ArgParser& parser) {
    std::vector<std::int64_t> ids;
    for (const std::string& text : parser.options("--chat")) {
        std::size_t used = 0;
        std::int64_t id = 0;
        try {
            id = std::stoll(text, &used);
        } catch (const std::exception&) {
            // stoll throws for text without digits and for numbers out of range; both end up as
            // nothing used, so one check below covers every bad value. For "12a" it reads two of
            // three characters, which that check refuses as well.
            used = 0;
        }
        if (used == 0 || used != text.size()) throw UsageError("'" + text + "' is not a chat ID");
        ids.push_back(id);
    }
    return ids;
}

// Returns 0 when the option is not given, which leaves the number of threads to the build; a given
// number is returned only after it has been checked and capped.
unsigned jobs_of(const ArgParser& parser, CliIo& io) {
    const std::optional<std::string> text = parser.option("--jobs");
    if (!text) return 0;
    std::size_t used = 0;
    long jobs = 0;
    try {
        jobs = std::stol(*text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The range is checked before the casts to unsigned below, where a negative number would turn
    // into a huge one. So 0, -2 and 2000 are refused as usage errors, while a number within 1 to
    // 1024 that is too high for this computer is only lowered, with a note.
    if (used == 0 || used != text->size() || jobs < 1 || jobs > 1024) {
        throw UsageError("'" + *text + "' is not a number of jobs (1 or more)");
    }
    const unsigned capped = lexora::compression_jobs_for(static_cast<unsigned>(jobs));
    if (capped != static_cast<unsigned>(jobs)) {
        io.err << "casebind: note: --jobs " << jobs << " is more than " << lexora::MAX_COMPRESSION_JOBS_PER_CORE
               << " per core; using " << capped << "\n";
    }
    return capped;
}

// The client's name as the window takes it: blanks around it dropped, and none at all refused.
std::string client_of(const ArgParser& parser) {
    const std::optional<std::string> given = parser.option("--client");
    if (!given) return "Client";
    // The trimmed name is a view into given, which must stay alive while it is used; the return
    // makes a copy. Leaving the option out gives "Client", but a name of blanks alone is an error.
    const std::string_view name = lexora::trim_unicode_space(*given);
    if (name.empty()) throw UsageError("the client name must not be empty");
    return std::string(name);
}

// The warnings of a build, from any of its threads, told on standard error once the progress
// bar has ended (the log holds them as well).
class BuildWarnings {
public:
    explicit BuildWarnings(CliIo& io) : io_(io) {}
    // Tells what is left on every way out, so the warnings are not lost when the build throws.
    ~BuildWarnings() { tell(); }
    BuildWarnings(const BuildWarnings&) = delete;
    BuildWarnings& operator=(const BuildWarnings&) = delete;

    // Only stores the message: writing it here, from a thread of the build, would break into the
    // progress bar.
    void add(const std::string& message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }

    // Tells those gathered so far (once the build's threads are done).
    void tell() {
        std::lock_guard lock(mutex_);
        for (const std::string& message : messages_) io_.err << "casebind: warning: " << message << "\n";
        // Emptied under the same lock, so a later call, the destructor's included, does not repeat
        // a warning.
        messages_.clear();
    }

private:
    CliIo& io_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

int run_package(const std::vector<std::string>& args, CliIo& io) {
    std::set<std::string> flags = PASSWORD_FLAGS;
    flags.insert({"--all", "--replace"});
    std::set<std::string> options = PASSWORD_OPTIONS;
    options.insert({"--chat", "--client", "--out", "--jobs"});
    ArgParser parser(flags, options);
    parser.parse(args);
    if (parser.positionals().size() != 1) throw UsageError("expected exactly one backup folder");
    const bool all = parser.flag("--all");
    const std::vector<std::int64_t> chosen = chat_ids_of(parser);
    // Exactly one of the two ways to choose must be given: --all empties the question of IDs, and
    // without it at least one ID is needed.
    if (all && !chosen.empty()) throw UsageError("give either --chat or --all, not both");
    if (!all && chosen.empty()) throw UsageError("choose conversations with --chat ID or --all");
    const fs::path folder = lexora::os::utf8_to_path(parser.positionals().front());
    const std::string client = client_of(parser);
    const fs::path out = lexora::os::utf8_to_path(parser.option("--out").value_or("."));
    const unsigned jobs = jobs_of(parser, io);

    OpenedBackup<lexora::BackupExtractor> opened(folder, parser, io);
    lexora::BackupExtractor& extractor = *opened;
    // Built by walking the listed IDs, so it keeps their order and holds a repeated ID once. With
    // 3, 5 and 7 listed, "--chat 7 --chat 3 --chat 7" selects 3 and 7.
    std::vector<std::int64_t> selection;
    for (std::int64_t id : extractor.listed_chat_ids()) {
        if (all || std::find(chosen.begin(), chosen.end(), id) != chosen.end()) selection.push_back(id);
    }
    // The window offers only listed conversations; a mistyped ID would otherwise give a package
    // without the conversation that was asked for.
    for (std::int64_t id : chosen) {
        // With --all the chosen list is empty and this loop does nothing. Otherwise the first
        // unlisted ID stops the run before any part of the package is built.
        if (std::find(selection.begin(), selection.end(), id) == selection.end()) {
            throw lexora::InvalidValueError("no conversation with chat ID " + std::to_string(id) + " in " +
                                            lexora::os::path_to_utf8(folder));
        }
    }
    // Only --all can get here with nothing selected, since an unlisted --chat ID has already
    // thrown above.
    if (selection.empty()) throw lexora::InvalidValueError("no conversations in " + lexora::os::path_to_utf8(folder));
    extractor.set_selected_conversations(selection);

    // Held until the path is told: an interrupt after the package took its name lets this finish.
    lexora::CancelToken telling;
    // Declared after its token, so it is destroyed first, and outside the block below, so it still
    // holds while the path is printed.
    lexora::InterruptGuard until_told(telling);
    fs::path package;
    {
        // Declared before the progress display and therefore destroyed after it: when an exception
        // leaves this block, the bar goes first and the warnings follow. Swapping the two lines
        // would turn that round.
        BuildWarnings warnings(io);
        PackageProgress progress(io);
        lexora::PackageBuildOptions options;
        options.compression_jobs = jobs;
        options.replace_existing = parser.flag("--replace");
        // The callbacks hold references to progress and warnings. That is sound because the
        // PackageBuild that receives them is a temporary, gone at the end of its own statement,
        // while both objects live until the block ends.
        options.progress = [&](int current, int total, const std::string& message) {
            progress.report(current, total, message);
        };
        options.byte_progress = [&](std::uint64_t done, std::uint64_t total) { progress.bytes(done, total); };
        options.warning = [&](const std::string& message) { warnings.add(message); };
        try {
            package = lexora::PackageBuild(extractor, std::move(options)).run(out, client);
        } catch (const lexora::AlreadyExistsError& e) {
            // The same error type is thrown again, so callers handle it as before; only the hint
            // about --replace is added to its text.
            throw lexora::AlreadyExistsError(std::string(e.what()) + " (use --replace to replace it)");
        } catch (const lexora::OperationCancelled&) {
            // Only an interrupt cancels here; the program then exits with the signal's status. The
            // verdict comes last, after what the build had to say.
            progress.end_line();
            // Told by hand here so that the warnings come before the verdict; the destructor then
            // finds the list empty.
            warnings.tell();
            progress.interrupted();
            return 1;
        }
    }
    extractor.close();
    std::error_code ec;
    // The form with an error code does not throw. The package is already in place, so a failure to
    // work out its full path must not fail the command; the path is then printed as the build gave
    // it.
    fs::path shown = fs::absolute(package, ec);
    // Flushed at once, so the path has left the program's buffer before until_told is destroyed on
    // return.
    io.out << lexora::os::path_to_utf8(ec ? package : shown) << "\n" << std::flush;
    return 0;
}

const CommandRegistration reg{Command{"package", "build a .casebind package of chosen conversations", USAGE, run_package}};

}  // namespace

}  // namespace casebind::cli
