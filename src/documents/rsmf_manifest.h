#pragma once
// A conversation's message records as RSMF 2.0 events, and the manifest (rsmf_manifest.json) of
// a run of them. Each record is one event: a message, or for a group change a "join", "leave" or
// "disclaimer"; a reaction goes onto the event of the message it reacts to (an event of its own
// when that message is not among the records). Edits, unsends, replies and the record's own IDs
// go onto the event's fields and its custom properties.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "documents/transcript.h"
#include "lexora/core/bytes.h"
#include "lexora/core/json_writer.h"
#include "lexora/formats/zip_stream.h"

namespace casebind::documents {

struct RsmfParticipant {
    std::string id;          // the account (number or address), or the owner's own ID
    std::string display;
    std::string account_id;  // "" when unknown
};

// One file of an event, by its unique name in rsmf.zip.
struct RsmfAttachment {
    std::string id;
    std::string display;
    std::string content_type;
    // Where the bytes are: the record's own (an export) or the backup's stored file by the
    // message database's name for it; a JPEG rendering's are made by the export.
    const lexora::Bytes* data = nullptr;
    std::optional<std::string> stored_name;
    std::string rendering_of;  // the ID of the picture a rendering shows
    // Set once the source is looked at: the byte count and how to read the bytes, a piece at a
    // time; the hash once they were written.
    std::uint64_t size = 0;
    std::function<std::unique_ptr<lexora::zip::ContentReader>()> open;
    std::string sha256;
};

struct RsmfReaction {
    std::string value;
    std::vector<std::string> participants;
};

struct RsmfEdit {
    std::string participant;
    std::optional<std::string> timestamp;
    std::optional<std::string> previous;
    std::optional<std::string> next;
};

struct RsmfEvent {
    std::string type = "message";
    std::string id;
    std::string participant;
    std::optional<std::string> timestamp;  // UTC, "Z"; absent for a message stored without a date
    std::string body;
    std::optional<std::string> direction;
    std::vector<RsmfAttachment> attachments;
    std::vector<RsmfReaction> reactions;
    std::vector<RsmfEdit> edits;
    bool deleted = false;
    std::optional<std::string> parent;  // the ID of the event it answers
    std::vector<std::pair<std::string, std::string>> custom;
    // Readable lines of the attachments it would have had but whose bytes the source lacks.
    std::vector<std::string> missing;
    // The same for those the source holds but that could not be read, each with the reason.
    std::vector<std::string> unreadable;
};

struct RsmfConversation {
    std::string id;
    std::string display;
    std::string platform;
    bool group = false;
    std::string custodian;                          // the owner's participant ID
    std::vector<std::string> participants;          // the conversation's members, owner first
    std::map<std::string, RsmfParticipant> people;  // everyone an event names, by ID
    std::vector<RsmfEvent> events;
};

// "iMessage/SMS" or "Android SMS/MMS".
std::string rsmf_application(SourceKind kind);

// A UTC ISO 8601 text with "Z" of a local date-time of the process's zone.
std::string utc_timestamp(const lexora::LocalDateTime& when);

// The conversation's events, in the records' order. Attachments come with their names, display
// and source, not yet their size or hash. The records must outlive the result (an export's
// attachment bytes stay in them).
RsmfConversation rsmf_conversation(const TranscriptSource& source, const TranscriptConversation& conversation,
                                   const std::string& owner_name);

// The events [first, last) of the conversation and the participants they name. Each run is valid
// on its own: every participant it names is listed, and a reply names its parent only when the
// parent is in the run (else the parent's GUID goes into `custom`).
std::vector<RsmfEvent> rsmf_part_events(const RsmfConversation& conversation, std::size_t first, std::size_t last);
std::vector<std::string> rsmf_part_participants(const RsmfConversation& conversation, const std::vector<RsmfEvent>& events);

// The manifest of a run of events, attachments with their sizes and hashes.
lexora::OrderedJson rsmf_manifest(const RsmfConversation& conversation, const std::vector<RsmfEvent>& events);

// The readable rendering of the events that the e-mail's body carries, CRLF line ends.
std::string rsmf_body_text(const RsmfConversation& conversation, const std::vector<RsmfEvent>& events,
                           const std::string& heading);

// `text` with its ASCII letters in lower case: names compared as a folder that ignores case would.
std::string ascii_lower(std::string text);

}  // namespace casebind::documents
