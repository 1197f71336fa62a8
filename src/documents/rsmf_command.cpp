/*
 * Runs the rsmf command: it turns the arguments into a request and export options, then writes the
 * conversations one after another. The arguments and the output folder are checked before the
 * source is opened, so a mistyped option costs no reading. visit_transcript then hands over one
 * conversation at a time, and a single RsmfWriter turns each into files. Paths go to standard
 * output, while progress and the closing count go to standard error, so a script can read the
 * paths alone.
 */
#include "documents/rsmf_command.h"

#include <charconv>

#include "documents/rsmf_export.h"
#include "documents/source_request.h"
#include "lexora/core/errors.h"
#include "lexora/core/unfinished_file.h"
#include "lexora/system/os.h"

namespace casebind::documents {

namespace fs = std::filesystem;
using cli::UsageError;

// The default of 10000 is plain text here, while split_events returns DEFAULT_SPLIT_EVENTS; change
// the two together.
const std::string RSMF_USAGE = std::string(
    "usage: casebind-documents rsmf SOURCE --out DIR [--chat ID]... [--conversation KEY]...\n"
    "                               [--from DATE] [--to DATE] [--owner NAME] [--split-events N]\n"
    "                               [--replace] [--password-stdin | --password-file FILE]\n"
    "\n"
    "Writes one RSMF 2.0 file (.rsmf) per conversation of SOURCE into DIR, for e-discovery\n"
    "review platforms: an e-mail whose body is the conversation as text and whose one\n"
    "attachment, rsmf.zip, holds rsmf_manifest.json (participants, the conversation and its\n"
    "events: messages with reactions, edits, unsent and deleted marks and replies, members\n"
    "joining and leaving, renames) and every attachment, each with its SHA-256, HEIC pictures\n"
    "with a JPEG rendering beside them. SOURCE is an iPhone backup folder (plain or encrypted),\n"
    "a .casebind package or an Android \"SMS Backup & Restore\" export. A conversation of more\n"
    "than N events is split into files of at most N, each valid on its own, named\n"
    "..._part001.rsmf and on. Each file is written under a temporary name and renamed when\n"
    "complete; an existing file is kept unless --replace is given. Prints each file's path.\n"
    "\n"
    "Options:\n"
    "  --out DIR             the folder to write into (required; it must exist)\n"
    ) + SOURCE_CHOICE_USAGE + std::string(
    "  --owner NAME          the name of the device's owner, the custodian (default \"Me\")\n"
    "  --split-events N      at most N events a file (default 10000)\n"
    "  --replace             replace existing files of the same names\n") + cli::PASSWORD_USAGE;

namespace {

// The whole text must be one number. "500" gives 500; "10k" stops before the end, "-5" and "" do
// not parse, and a number too large for size_t reports an error, so each of these is refused. Zero
// is refused too, as a file must hold at least one event.
std::size_t split_events(const cli::ArgParser& parser) {
    const std::optional<std::string> text = parser.option("--split-events");
    if (!text) return DEFAULT_SPLIT_EVENTS;
    std::size_t n = 0;
    const char* end = text->data() + text->size();
    auto [at, error] = std::from_chars(text->data(), end, n);
    if (text->empty() || error != std::errc() || at != end || n == 0)
        throw UsageError("option '--split-events' needs a number of events (1 or more), not '" + *text + "'");
    return n;
}

}  // namespace

int run_rsmf(const std::vector<std::string>& args, cli::CliIo& io) {
    // The first set names the switches that stand alone, the second those followed by a value.
    // Both start as copies of shared sets, which stay as they are for other users.
    cli::ArgParser parser([] {
        std::set<std::string> flags = cli::PASSWORD_FLAGS;
        flags.insert("--replace");
        return flags;
    }(), [] {
        std::set<std::string> options = cli::PASSWORD_OPTIONS;
        options.merge(source_options());
        options.insert({"--out", "--split-events"});
        return options;
    }());
    parser.parse(args);
    if (parser.positionals().size() != 1) throw UsageError("expected exactly one SOURCE");
    RsmfOptions options;
    options.out_folder = out_option(parser);
    options.split_events = split_events(parser);
    options.replace_existing = parser.flag("--replace");
    TranscriptRequest request = source_request(parser);
    options.source = request.source;
    options.owner_name = request.owner_name;

    // Checked before anything of the source is read.
    std::error_code ec;
    // With an error code, is_directory returns false instead of throwing, so a folder that cannot
    // be examined ends in the same message as one that does not exist.
    if (!fs::is_directory(options.out_folder, ec))
        throw lexora::FileNotFoundError("Output folder does not exist: " + lexora::os::path_to_utf8(options.out_folder));
    lexora::refuse_output_over_source(request.source, options.out_folder);

    OpenedSource opened(request, parser, io);
    // One writer serves the whole run, because it remembers the file names already given out. The
    // options are moved into it and must not be read below; the request keeps its own copy of the
    // source path.
    RsmfWriter writer(std::move(options));
    std::size_t written_files = 0, conversations = 0;
    visit_transcript(
        request,
        [&](const TranscriptSource& source, TranscriptConversation& conversation, AttachmentFiles* files) {
            // Counts conversations without messages too, so the summary can name more
            // conversations than files.
            ++conversations;
            const std::vector<fs::path> written = writer.write(source, conversation, files);
            if (written.empty()) io.err << "No messages to write in " << conversation.title << "\n";
            // The paths of a split conversation appear together, after its last part is finished.
            for (const fs::path& path : written) io.out << lexora::os::path_to_utf8(path) << "\n" << std::flush;
            written_files += written.size();
            // The records (an export's attachment bytes with them) go before the next conversation.
            conversation.messages.clear();
            // Clearing alone keeps the vector's capacity; this asks for that memory back as well.
            conversation.messages.shrink_to_fit();
        },
        [&io](const std::string& message) { io.err << message << "\n" << std::flush; });
    io.err << "Wrote " << written_files << (written_files == 1 ? " RSMF file" : " RSMF files") << " (" << conversations
           << (conversations == 1 ? " conversation" : " conversations") << ")\n";
    return 0;
}

}  // namespace casebind::documents
