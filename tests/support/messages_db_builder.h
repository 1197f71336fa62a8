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
// associated_message_* and payload_data columns), which older databases lack.
enum class MessagesSchema { Current, Ios9 };

struct MessagesDb {
    std::vector<HandleRow> handles{};
    std::vector<ChatRow> chats{};
    std::vector<MessageRow> messages{};
    std::vector<AttachmentRow> attachments{};
    bool wal_mode = true;  // as on a phone; the file is written whole, with no -wal file beside it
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
