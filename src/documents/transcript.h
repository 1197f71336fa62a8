#pragma once
// What a transcript is made of, read from its source: an iPhone backup folder (plain or
// encrypted), a .casebind package (unpacked into a private temporary folder that is removed once
// read) or an Android "SMS Backup & Restore" export. Each chosen conversation comes with its
// title and subtitle (names from the backup's address book or the export's contact names), its
// participants and its message records in date order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "documents/attachment_bytes.h"
#include "lexora/core/datetime.h"
#include "lexora/messages/message_reader.h"
#include "lexora/messages/message_record.h"

namespace lexora {
class BackupExtractor;
class iPhoneBackup;
}

namespace casebind::documents {

enum class SourceKind { Backup, Package, AndroidExport };

// What SOURCE is: a folder is a backup, a .casebind package file a package, any other file an
// Android export (reading it tells whether it is one).
SourceKind detect_source(const std::filesystem::path& source);

struct TranscriptRequest {
    std::filesystem::path source;
    std::vector<std::int64_t> chat_ids;            // backups and packages; empty: every chat
    std::vector<std::string> conversation_keys;    // exports; empty: every conversation
    std::optional<lexora::LocalDateTime> from;     // inclusive bounds, in the process's local time
    std::optional<lexora::LocalDateTime> to;
    std::string owner_name = "Me";
    // A backup folder source, already opened by the caller (which asked its pass phrase) and
    // kept open while the transcript's attachments are read; a package or an export is opened
    // here.
    lexora::BackupExtractor* opened_backup = nullptr;
};

struct TranscriptSource {
    SourceKind kind = SourceKind::Backup;
    std::filesystem::path path;
    std::string description;   // "Encrypted iPhone backup folder", ".casebind package", ...
    std::string hashed;        // what the SHA-256 is of
    std::string sha256;        // lower-case hexadecimal; "" when there was nothing to hash
    std::string device;        // the device the messages come from
    std::optional<std::string> owner_phone;  // the device's own number, when the source has it
};

struct TranscriptConversation {
    std::string identifier;    // "Chat ID 3" or "Conversation key 5551234567"
    // The participants' numbers (e-mail addresses as written) joined with "|"; the lines of
    // `participants` follow its parts in order.
    std::string key;
    std::string title;
    std::string subtitle;      // names with numbers
    std::vector<std::string> participants;
    bool is_group = false;
    // Dated ones in date order, then those without a date in the order of their rows.
    std::vector<lexora::MessageRecord> messages;
    // What the source's conversation listing counts and `messages` leaves out, by reason.
    lexora::UnshownMessages unshown;
};

struct Transcript {
    TranscriptSource source;
    // The date filter the messages were read with.
    std::optional<lexora::LocalDateTime> from;
    std::optional<lexora::LocalDateTime> to;
    std::vector<TranscriptConversation> conversations;
    // The attachments' bytes are not held by the records read from a source but read from here
    // when the document needs them; it keeps what they are read from (an unpacked package, an
    // export's decoded parts) for its own life. Null when every record holds its bytes.
    std::shared_ptr<AttachmentFiles> attachments;
};

// (step, message) while reading.
using ReadProgress = std::function<void(const std::string& message)>;

// Reads the chosen conversations. Throws lexora failures: a missing source, a backup folder the
// caller did not open (WrongStateError), an unreadable export, and InvalidValueError "No
// conversation with chat ID {id} in {source}" (or "... with conversation key {key} ...") for a
// choice the source lacks.
Transcript read_transcript(const TranscriptRequest& request, const ReadProgress& progress = {});

// Each chosen conversation, read and handed over one at a time while its source is open: `files`
// opens the `location`s its records name instead of holding attachment bytes.
using ConversationVisitor =
    std::function<void(const TranscriptSource& source, TranscriptConversation& conversation, AttachmentFiles* files)>;
// Reads as read_transcript does and throws alike, the `Transcript` holding no conversation.
Transcript visit_transcript(const TranscriptRequest& request, const ConversationVisitor& visit,
                            const ReadProgress& progress = {});

// The attachments of a message: images, videos, audio and other files.
std::size_t attachment_count(const lexora::MessageRecord& record);

}  // namespace casebind::documents
