#pragma once
// The reader of a backup's messages database (sms.db): its conversations with participants,
// counts and date ranges, message counts by date range and by handle, and the full message
// records of one chat.
//
// Use it one short scope per task, never holding the database between tasks:
//
//     iPhoneMessageParser parser(backup);
//     auto reading = parser.scope();  // opens; closes when `reading` goes out of scope
//     auto conversations = parser.get_conversations();

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexora/contacts/contacts.h"
#include "lexora/core/datetime.h"
#include "lexora/messages/message_record.h"
#include "lexora/formats/sqlite.h"

namespace lexora {

class iPhoneBackup;

namespace detail {
// The SQL expression of a stored date column in nanoseconds, whichever form each row stores it in
// (seconds before iOS 11, see APPLE_SECONDS_DATE_LIMIT): what date bounds and date order compare.
std::string apple_date_nanoseconds_sql(std::string_view column);
}  // namespace detail

// One chat of the messages database.
struct ConversationInfo {
    std::int64_t chat_id = 0;     // the chat's ROWID: how every other part names a conversation
    std::string chat_identifier;  // phone, e-mail, or "chat..." for a group ("" when null)
    std::string display_name;     // "" when null or empty
    std::string service;          // "SMS" when null or empty
    std::int64_t message_count = 0;     // distinct messages joined to the chat; at least 1
    std::int64_t attachment_count = 0;  // distinct attachments joined to those messages
    // Smallest and largest message date; an end is absent where that value is null or 0.
    std::pair<std::optional<LocalDateTime>, std::optional<LocalDateTime>> date_range;
    bool is_group = false;  // more than one participant, or an identifier beginning "chat"
    std::vector<std::string> participants;  // handle IDs as stored, in the database's order
    // Beside the counts, which stay the database's: messages of the chat in "Recently Deleted"
    // (their rows still there), and join rows whose message row is gone, a sign of deletion.
    std::int64_t recently_deleted_count = 0;
    std::int64_t missing_message_rows = 0;

    bool operator==(const ConversationInfo&) const = default;
};

// What a listing counts for a conversation (its message_count) and its records with the same
// bounds leave out, by reason: listed less the three reasons is the number of records.
struct UnshownMessages {
    std::int64_t listed = 0;
    std::int64_t withdrawn_reactions = 0;  // removals of reactions (kinds 3000 to 3005)
    std::int64_t missing_rows = 0;         // join rows whose message row is gone
    std::int64_t outside_dates = 0;        // with bounds: messages outside them, undated ones too
};

// Message counts per handle ID text, largest count first.
using HandleMessageCounts = std::vector<std::pair<std::string, std::int64_t>>;

// A reaction kind (associated_message_type) and the emoji that stands for it.
struct TapbackType {
    std::int64_t kind;
    std::string_view emoji;
};

class iPhoneMessageParser {
public:
    // Reactions; the kinds 3000 to 3005 remove them again.
    static constexpr std::array<TapbackType, 6> TAPBACK_TYPES{{
        {2000, "\xE2\x9D\xA4\xEF\xB8\x8F"},  // U+2764 U+FE0F red heart
        {2001, "\xF0\x9F\x91\x8D"},          // U+1F44D thumbs up
        {2002, "\xF0\x9F\x91\x8E"},          // U+1F44E thumbs down
        {2003, "\xF0\x9F\x98\x82"},          // U+1F602 tears of joy
        {2004, "\xE2\x80\xBC\xEF\xB8\x8F"},  // U+203C U+FE0F double exclamation
        {2005, "\xE2\x9D\x93"},              // U+2753 question mark
    }};
    // The emoji of a reaction kind, absent for every other kind.
    static std::optional<std::string_view> tapback_emoji(std::int64_t kind);

    // Keeps a reference to the backup, which must outlive the reader; touches nothing yet.
    explicit iPhoneMessageParser(iPhoneBackup& backup);
    ~iPhoneMessageParser();
    iPhoneMessageParser(const iPhoneMessageParser&) = delete;
    iPhoneMessageParser& operator=(const iPhoneMessageParser&) = delete;

    // Opens the backup's messages database read-only and immutable (for an encrypted backup, the
    // backup's decrypted copy; with a write-ahead log, the private copy with the log applied). Throws FileNotFoundError "Messages database not found: {path}"
    // when the file is missing; failures of the backup pass through unchanged.
    void open();
    // Closes the connection; does nothing on a closed reader.
    void close();
    bool is_open() const { return db_.is_open(); }

    // Opens the reader for the life of the returned object and closes it when that ends, also
    // when a failure is on its way out.
    class Scope {
    public:
        explicit Scope(iPhoneMessageParser& parser) : parser_(parser) { parser_.open(); }
        ~Scope() { parser_.close(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        iPhoneMessageParser& operator*() const { return parser_; }
        iPhoneMessageParser* operator->() const { return &parser_; }

    private:
        iPhoneMessageParser& parser_;
    };
    [[nodiscard]] Scope scope() { return Scope(*this); }

    // Local date-time of a stored date (seconds or nanoseconds since 2001-01-01 UTC, see
    // apple_nanoseconds_to_local); absent for null or 0.
    static std::optional<LocalDateTime> apple_timestamp_to_datetime(std::optional<std::int64_t> timestamp);

    // Every read below needs an open reader (WrongStateError otherwise); database failures pass
    // through as DatabaseError.

    // The chats that have at least one message join row, newest last message first (chats
    // without any dated message last).
    std::vector<ConversationInfo> get_conversations() const;
    // The same listing of the messages database at `db_path` through a connection of its own,
    // for a thread that must not touch the backup model; `with_wal` when the path is a private
    // copy with its write-ahead log beside it (iPhoneBackup::messages_db_wal_path).
    static std::vector<ConversationInfo> list_conversations(const std::filesystem::path& db_path, bool with_wal = false);
    // The IDs of the chats get_conversations lists, in no particular order, from the join table's
    // index alone (the listing also reads every message's date).
    std::vector<std::int64_t> listed_chat_ids() const;

    // Messages joined to the given chats, dated within the inclusive bounds when given. Every
    // joined message counts (reactions and undated ones too; a message in two of the chats
    // twice). An empty list gives 0.
    std::int64_t count_messages_in_range(const std::vector<std::int64_t>& chat_ids,
                                         const std::optional<LocalDateTime>& start_date = std::nullopt,
                                         const std::optional<LocalDateTime>& end_date = std::nullopt) const;

    // Messages per handle ID text (handle rows sharing one ID merged), largest count first.
    HandleMessageCounts get_all_phone_numbers() const;

    // The messages of one chat in date order, within the inclusive bounds when given, as full
    // records: senders named from `phone_map` (walked in its order; null or empty: no names),
    // sent messages named `owner_name`, reactions as short quoting texts (their removals left
    // out), attachments by kind with their bytes, link previews with their best image. Messages
    // without a date (0 or null) come after the dated ones in the order of their rows, marked
    // `dated` false; with bounds they are left out, as no date lies within them.
    std::vector<MessageRecord> get_messages(std::int64_t chat_id,
                                            const std::optional<LocalDateTime>& start_date = std::nullopt,
                                            const std::optional<LocalDateTime>& end_date = std::nullopt,
                                            const PhoneMap* phone_map = nullptr,
                                            std::string_view owner_name = "Me") const;

    // Whether get_messages reads every attachment's bytes into its record (the default), or
    // leaves `data` absent and names the file in `location`, for a caller that reads them one at
    // a time (iPhoneBackup::open_attachment). Link preview pictures are read either way.
    void set_reading_attachment_bytes(bool read) { attachment_bytes_ = read; }

    // The records of get_messages, in its order, handed to `sink` one at a time as they are read,
    // so that a long chat never sits in memory whole. The undated ones, which come last, are held
    // until the dated ones are through. Stops with whatever `sink` throws.
    void for_each_message(std::int64_t chat_id, const std::optional<LocalDateTime>& start_date,
                          const std::optional<LocalDateTime>& end_date, const PhoneMap* phone_map,
                          std::string_view owner_name, const std::function<void(MessageRecord&&)>& sink) const;

    // What the listing counts for a chat and get_messages with the same bounds does not return.
    UnshownMessages unshown_messages(std::int64_t chat_id, const std::optional<LocalDateTime>& start_date = std::nullopt,
                                     const std::optional<LocalDateTime>& end_date = std::nullopt) const;

private:
    const sqlite::Database& connection() const;

    iPhoneBackup& backup_;
    sqlite::Database db_;
    bool attachment_bytes_ = true;
};

}  // namespace lexora
