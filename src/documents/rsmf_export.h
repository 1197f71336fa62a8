#pragma once
// RSMF 2.0 files of conversations: per conversation (or per run of at most `split_events` of its
// events), an e-mail whose one attachment, rsmf.zip, holds rsmf_manifest.json and every file the
// events name. Attachments go from where they lie into the ZIP a piece at a time and are hashed
// on the way; the ZIP is written in a private temporary folder and then written into the e-mail
// as base64 as it is read. Each file appears under its name only once complete and never over
// an existing one unless asked to.

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "documents/transcript.h"

namespace lexora {
class iPhoneBackup;
}

namespace casebind::documents {

inline constexpr std::size_t DEFAULT_SPLIT_EVENTS = 10000;

struct RsmfOptions {
    std::filesystem::path out_folder;
    std::filesystem::path source;  // never written over
    std::size_t split_events = DEFAULT_SPLIT_EVENTS;
    bool replace_existing = false;
    std::string owner_name = "Me";
};

// The RSMF files of one run, written one conversation at a time. Each file's name is unique in
// the run: a conversation whose name an earlier one took (their titles and IDs alike once made
// file names) gets a short hash of its ID added, so that no file of the run replaces another.
class RsmfWriter {
public:
    explicit RsmfWriter(RsmfOptions options) : options_(std::move(options)) {}

    // Writes the conversation's RSMF files into the output folder and returns their paths, in
    // order: "{title}_{id}.rsmf", or "..._part001.rsmf" and on when it has more events than one
    // file takes. `files` gives the bytes of the attachments the records name rather than hold.
    // Throws lexora::AlreadyExistsError for a name taken (without replacing), InputOutputError
    // when a file cannot be written.
    std::vector<std::filesystem::path> write(const TranscriptSource& source, const TranscriptConversation& conversation,
                                             AttachmentFiles* files);

private:
    RsmfOptions options_;
    std::set<std::string> taken_;  // the run's file names, in lower case
};

}  // namespace casebind::documents
