#pragma once
// What every command that reads conversations takes from its command line: SOURCE, the chats or
// conversations chosen, the date bounds and the owner's name, checked against the kind of source;
// and the opening of a backup folder with its pass phrase, once, before anything is read.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "cli_support/arguments.h"
#include "cli_support/opened_backup.h"
#include "documents/transcript.h"
#include "lexora/packages/backup_extractor.h"

namespace casebind::documents {

// The usage lines of the options that choose conversations and dates.
extern const char* const SOURCE_CHOICE_USAGE;

// The options source_request reads, beside the pass-phrase options.
std::set<std::string> source_options();

// The request of the parsed command line. Throws cli::UsageError for anything but one SOURCE,
// a chat ID that is no number, `--chat` for an export or `--conversation` for a backup or package.
TranscriptRequest source_request(const cli::ArgParser& parser);

// `--out`, required.
std::filesystem::path out_option(const cli::ArgParser& parser);

// A backup folder opened for the request (its pass phrase asked for and checked); nothing for a
// package or an export, which reading opens. Close it once everything of the backup is read.
class OpenedSource {
public:
    OpenedSource(TranscriptRequest& request, const cli::ArgParser& parser, cli::CliIo& io);
    // Lets the backup's decrypted copies go.
    void close() { backup_.reset(); }

private:
    std::optional<cli::OpenedBackup<lexora::BackupExtractor>> backup_;
};

}  // namespace casebind::documents
