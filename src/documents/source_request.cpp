/*
 * Turns a parsed command line into a checked TranscriptRequest and opens the source if it is a
 * backup. source_request() comes first, since OpenedSource reads the path from the request and
 * writes the opened backup back into it. Bad input ends in a UsageError before any backup is
 * opened.
 */
#include "documents/source_request.h"

#include <charconv>

#include "lexora/system/os.h"

namespace casebind::documents {

namespace fs = std::filesystem;
using cli::UsageError;

namespace {

std::int64_t chat_id(const std::string& text) {
    std::int64_t id = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, id);
    // from_chars stops at the first character that does not fit, so "12a" leaves `at` short of the
    // end and is refused; a number beyond 64 bits sets `error`.
    if (text.empty() || error != std::errc() || at != end) throw UsageError("option '--chat' needs a chat ID (a number), not '" + text + "'");
    return id;
}

}  // namespace

const char* const SOURCE_CHOICE_USAGE =
    "  --chat ID             a chat of a backup or package, by the ID 'casebind conversations'\n"
    "                        lists; repeatable; without it, every chat\n"
    "  --conversation KEY    a conversation of an Android export, by the key 'casebind\n"
    "                        android-scan' lists; repeatable; without it, every conversation\n"
    "  --from DATE           only messages at or after DATE (local time, YYYY-MM-DD[THH:MM:SS])\n"
    "  --to DATE             only messages at or before DATE\n";

// These names must match the ones source_request() asks the parser for.
std::set<std::string> source_options() { return {"--chat", "--conversation", "--from", "--to", "--owner"}; }

TranscriptRequest source_request(const cli::ArgParser& parser) {
    if (parser.positionals().size() != 1) throw UsageError("expected exactly one SOURCE");
    TranscriptRequest request;
    request.source = lexora::os::utf8_to_path(parser.positionals().front());
    for (const std::string& text : parser.options("--chat")) request.chat_ids.push_back(chat_id(text));
    request.conversation_keys = parser.options("--conversation");
    // "Me" stands in when the option is absent; an empty value that was given stays empty.
    request.owner_name = parser.option("--owner").value_or("Me");
    request.from = cli::date_option(parser, "--from");
    request.to = cli::date_option(parser, "--to");
    const SourceKind kind = detect_source(request.source);
    if (kind == SourceKind::AndroidExport && !request.chat_ids.empty())
        throw UsageError("option '--chat' chooses chats of a backup or package; use '--conversation' for an Android export");
    if (kind != SourceKind::AndroidExport && !request.conversation_keys.empty())
        throw UsageError("option '--conversation' chooses conversations of an Android export; use '--chat' for a backup or package");
    return request;
}

fs::path out_option(const cli::ArgParser& parser) {
    const std::optional<std::string> out = parser.option("--out");
    if (!out || out->empty()) throw UsageError("option '--out' is required");
    return lexora::os::utf8_to_path(*out);
}

OpenedSource::OpenedSource(TranscriptRequest& request, const cli::ArgParser& parser, cli::CliIo& io) {
    // The request gets a plain pointer to what `backup_` holds, so this object must outlive every
    // read through the request, and close() must come after the last.
    if (detect_source(request.source) == SourceKind::Backup) request.opened_backup = &*backup_.emplace(request.source, parser, io);
}

}  // namespace casebind::documents
