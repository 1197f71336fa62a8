#pragma once
// Writes a messages database (sms.db) with the real iOS tables and columns, from a short
// description in a test. Row IDs are explicit so tests can refer to them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lexora/messages/message_record.h"

namespace casebind::test {

// Every field has a default, so tests name only the fields they care about ({.rowid = 1, ...}).
struct HandleRow {
    std::int64_t rowid = 0;
    std::string id{};  // phone number or e-mail address as stored
    std::string service = "iMessage";
};

struct ChatRow {
    std::int64_t rowid = 0;
    std::optional<std::string> chat_identifier{};
    std::optional<std::string> display_name{};
    std::optional<std::string> service_name = "iMessage";
    std::vector<std::int64_t> handles{};  // chat_handle_join, in this order
    std::optional<std::string> guid{};    // defaults to "<service>;-;<identifier>"
};

struct MessageRow {
    std::int64_t rowid = 0;
    std::vector<std::int64_t> chats{};  // chat_message_join
    std::optional<std::string> text{};
    std::optional<lexora::Bytes> attributed_body{};
    std::optional<std::int64_t> date{};  // Apple nanoseconds
    bool is_from_me = false;
    std::optional<std::string> service = "iMessage";
    std::int64_t handle_id = 0;  // 0: no handle, as iOS stores it
    std::optional<std::int64_t> cache_has_attachments{};  // defaults to whether attachments join it
    std::optional<std::int64_t> associated_message_type = 0;
    std::optional<std::string> associated_message_guid{};
    std::optional<lexora::Bytes> payload_data{};
    std::optional<std::string> guid{};  // defaults to a stable "MSG-<rowid>"
    // Edits and unsends (iOS 16 and later): dates as stored, and the summary property list
    // (message_history_blobs.h writes one).
    std::optional<std::int64_t> date_edited{};
    std::optional<std::int64_t> date_retracted{};
    std::optional<lexora::Bytes> message_summary_info{};
    // A reply: the answered message's GUID and "part:start:length" of the answered part.
    std::optional<std::string> thread_originator_guid{};
    std::optional<std::string> thread_originator_part{};
    // Group changes: 1 member change, 2 rename, 3 left or photo; the action says which.
    std::int64_t item_type = 0;
    std::int64_t group_action_type = 0;
    std::int64_t other_handle = 0;
    std::optional<std::string> group_title{};
};

// A message in a chat's "Recently Deleted": its message row stays, its chat join goes.
struct RecoverableRow {
    std::int64_t chat_id = 0;
    std::int64_t message_id = 0;
    std::optional<std::int64_t> delete_date{};  // Apple nanoseconds
};

// A chat_message_join row whose message row is gone.
struct OrphanJoinRow {
    std::int64_t chat_id = 0;
    std::int64_t message_id = 0;
};

struct AttachmentRow {
    std::int64_t rowid = 0;
    std::vector<std::int64_t> messages{};  // message_attachment_join
    std::optional<std::string> filename{};  // e.g. "~/Library/SMS/Attachments/ab/01/X/photo.jpg"
    std::optional<std::string> mime_type{};
    std::optional<std::string> transfer_name{};
    std::optional<std::int64_t> total_bytes{};
    std::optional<std::string> guid{};
};

// The message table of a device generation: iOS 10 added reactions and app payloads (the
// associated_message_* and payload_data columns), which older databases lack; iOS 14 added
// replies, iOS 16 edits, unsends and "Recently Deleted" (chat_recoverable_message_join).
enum class MessagesSchema { Current, Ios9 };

struct MessagesDb {
    std::vector<HandleRow> handles{};
    std::vector<ChatRow> chats{};
    std::vector<MessageRow> messages{};
    std::vector<AttachmentRow> attachments{};
    std::vector<RecoverableRow> recoverable{};
    std::vector<OrphanJoinRow> orphan_joins{};
    bool wal_mode = true;  // as on a phone; the file is written whole, with no -wal file beside it
    // Messages written after the file, left in a write-ahead log beside it ("<path>-wal") as a
    // phone leaves them before a checkpoint; the file itself does not hold them.
    std::vector<MessageRow> wal_messages{};
    MessagesSchema schema = MessagesSchema::Current;
};

// Writes the database at `path` (replacing a file there). Large databases are written in one
// transaction, so a benchmark can build hundreds of thousands of rows quickly.
void write_messages_db(const MessagesDb& db, const std::filesystem::path& path);

// A large database of invented conversations for benchmarks: one handle per chat ("+1555" and a
// seven-digit number), messages spread round-robin over the chats one minute apart (every other
// one sent), and attachments on evenly spaced messages.
struct SyntheticMessagesSpec {
    int chats = 50;
    int messages = 1000;
    int attachments = 0;
    int group_every = 0;  // every n-th chat is a group of three (0: none)
    int start_year = 2020;
};
MessagesDb synthetic_messages_db(const SyntheticMessagesSpec& plan);
// The handle ID of chat i of a synthetic database.
std::string synthetic_phone(int i);

// Apple nanoseconds of a local date and time, for describing message dates in tests.
std::int64_t apple_ns(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);
// The same date in seconds, as databases written before iOS 11 store it.
std::int64_t apple_seconds(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);

}  // namespace casebind::test
