#include "lexora/messages/message_reader.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lexora/backup/iphone_backup.h"
#include "lexora/core/errors.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;
using sqlite::Statement;

namespace {

// First and last dates in nanoseconds, whichever form each message stores. Chats ending at the
// same moment list in chat order, so that every listing of one database reads the same.
std::string conversations_sql() {
    const std::string date = detail::apple_date_nanoseconds_sql("m.date");
    return R"sql(
SELECT c.ROWID AS chat_id, c.chat_identifier, c.display_name, c.service_name,
       COUNT(DISTINCT cmj.message_id) AS message_count,
       MIN()sql" + date + R"sql() AS first_date, MAX()sql" + date + R"sql() AS last_date
FROM chat c
LEFT JOIN chat_message_join cmj ON c.ROWID = cmj.chat_id
LEFT JOIN message m ON cmj.message_id = m.ROWID
GROUP BY c.ROWID
HAVING message_count > 0
ORDER BY last_date DESC, c.ROWID ASC
)sql";
}

// The join rows with their messages' stored dates, for a table whose ROWIDs lie too far apart for
// MessageDates: one look-up of a message row per join row, in the join table's stored order, which
// on a phone is the order messages arrived in, so the look-ups run through the message table
// nearly in order. Columns: chat, message, whether its row is there, its date as stored.
constexpr std::string_view kJoinRowsWithDatesSql = R"sql(
SELECT cmj.chat_id, cmj.message_id, m.ROWID IS NOT NULL, m.date
FROM chat_message_join cmj NOT INDEXED
LEFT JOIN message m ON m.ROWID = cmj.message_id
)sql";

// The join rows alone; SQLite reads them from the join table's key, never touching a message row.
constexpr std::string_view kJoinRowsSql = "SELECT chat_id, message_id FROM chat_message_join";

// Every message row's ROWID and stored date. With an index on message(date), as every phone has,
// SQLite reads that index instead of the rows, which hold the texts and are most of the file.
constexpr std::string_view kMessageDatesSql = "SELECT ROWID, date FROM message";

constexpr std::string_view kMessageRowidBoundsSql =
    "SELECT (SELECT MIN(ROWID) FROM message), (SELECT MAX(ROWID) FROM message)";

// Whether chat_message_join holds each (chat, message) pair at most once: a full unique index on
// exactly those two columns, as every phone's primary key is. Only then is a count of join rows
// the count of distinct messages.
constexpr std::string_view kUniqueChatMessageSql = R"sql(
SELECT 1
FROM pragma_index_list('chat_message_join') AS il
WHERE il."unique" = 1 AND il.partial = 0
  AND (SELECT COUNT(*) FROM pragma_index_info(il.name)) = 2
  AND (SELECT COUNT(*) FROM pragma_index_info(il.name) AS ii WHERE ii.name IN ('chat_id', 'message_id')) = 2
LIMIT 1
)sql";

constexpr std::string_view kChatsSql = "SELECT ROWID, chat_identifier, display_name, service_name FROM chat";

// Attachment counts of every chat at once. Driving the join from the (few) attachment rows keeps
// it to one index look-up per attachment instead of one per message.
constexpr std::string_view kAttachmentCountsSql = R"sql(
SELECT cmj.chat_id AS chat_id, COUNT(DISTINCT maj.attachment_id) AS attachment_count
FROM message_attachment_join maj
CROSS JOIN chat_message_join cmj ON cmj.message_id = maj.message_id
GROUP BY cmj.chat_id
)sql";

// Participants of every chat at once, in the order a look-up of one chat returns them.
//
// That order is whatever SQLite's plan for "handle JOIN chat_handle_join WHERE chat_id = ?"
// walks, since that query has no ORDER BY. Every iOS messages database declares
// chat_handle_join with UNIQUE(chat_id, handle_id); the plan for one chat is then a search of
// that covering index on chat_id, which yields the chat's rows by ascending handle_id (not in
// the order they were inserted). A database without such an index can only be scanned, which
// yields rowid order. The grouped query states that same order explicitly for whichever index
// the database has; the rowid comes last in both, as it does inside an index.
constexpr std::string_view kParticipantsByIndexSql = R"sql(
SELECT chj.chat_id AS chat_id, h.id AS id
FROM chat_handle_join chj
JOIN handle h ON h.ROWID = chj.handle_id
ORDER BY chj.chat_id, chj.handle_id, chj.rowid
)sql";

constexpr std::string_view kParticipantsByRowidSql = R"sql(
SELECT chj.chat_id AS chat_id, h.id AS id
FROM chat_handle_join chj
JOIN handle h ON h.ROWID = chj.handle_id
ORDER BY chj.chat_id, chj.rowid
)sql";

// Whether chat_handle_join has a full (not partial) index whose keys begin chat_id, handle_id.
constexpr std::string_view kChatHandleIndexSql = R"sql(
SELECT 1
FROM pragma_index_list('chat_handle_join') AS il
JOIN pragma_index_info(il.name) AS first_key ON first_key.seqno = 0
JOIN pragma_index_info(il.name) AS second_key ON second_key.seqno = 1
WHERE il.partial = 0 AND first_key.name = 'chat_id' AND second_key.name = 'handle_id'
LIMIT 1
)sql";

// Join rows whose message row is gone, per chat.
constexpr std::string_view kMissingMessageRowsSql = R"sql(
SELECT cmj.chat_id AS chat_id, COUNT(*) AS missing
FROM chat_message_join cmj
LEFT JOIN message m ON m.ROWID = cmj.message_id
WHERE m.ROWID IS NULL AND cmj.message_id IS NOT NULL
GROUP BY cmj.chat_id
)sql";

// Messages in "Recently Deleted" per chat: those whose row is still there and that have left the
// chat's joins, as message retrieval reads them.
constexpr std::string_view kRecentlyDeletedSql = R"sql(
SELECT crj.chat_id AS chat_id, COUNT(DISTINCT crj.message_id) AS deleted
FROM chat_recoverable_message_join crj
JOIN message m ON m.ROWID = crj.message_id
WHERE NOT EXISTS (SELECT 1 FROM chat_message_join cmj WHERE cmj.chat_id = crj.chat_id AND cmj.message_id = crj.message_id)
GROUP BY crj.chat_id
)sql";

const std::vector<std::string> kRecoverableColumns = {"chat_id", "message_id", "delete_date"};

constexpr std::string_view kPhoneNumbersSql = R"sql(
SELECT h.id AS id, COUNT(m.ROWID) AS count
FROM handle h
JOIN message m ON m.handle_id = h.ROWID
GROUP BY h.id
ORDER BY count DESC
)sql";

// Two parameters are the date bounds.
constexpr std::size_t kMaxIdsPerQuery = sqlite::MAX_BOUND_PARAMETERS - 2;

// What the listing and the counts read, table by table (ROWID aside, which every table has).
const std::vector<std::pair<const char*, std::vector<std::string>>> kListingColumns = {
    {"chat", {"chat_identifier", "display_name", "service_name"}},
    {"message", {"date", "handle_id"}},
    {"handle", {"id"}},
    {"chat_message_join", {"chat_id", "message_id"}},
    {"chat_handle_join", {"chat_id", "handle_id"}},
    {"message_attachment_join", {"message_id", "attachment_id"}},
};

bool starts_with_chat(std::string_view identifier) { return identifier.rfind("chat", 0) == 0; }

std::unordered_map<std::int64_t, std::int64_t> counts_by_chat(const sqlite::Database& db, std::string_view sql) {
    std::unordered_map<std::int64_t, std::int64_t> counts;
    Statement stmt = db.prepare(sql);
    while (stmt.step()) counts[stmt.get_int(0).value_or(0)] = stmt.get_int(1).value_or(0);
    return counts;
}

std::unordered_map<std::int64_t, std::vector<std::string>> participants_by_chat(const sqlite::Database& db) {
    bool has_chat_handle_index = db.prepare(kChatHandleIndexSql).step();
    Statement stmt = db.prepare(has_chat_handle_index ? kParticipantsByIndexSql : kParticipantsByRowidSql);
    std::unordered_map<std::int64_t, std::vector<std::string>> participants;
    while (stmt.step()) {
        // handle.id is NOT NULL on a phone; a null one still takes its place, as "".
        participants[stmt.get_int(0).value_or(0)].push_back(stmt.get_text(1).value_or(""));
    }
    return participants;
}

void require_messages_db(const fs::path& db_path) {
    std::error_code ec;
    if (!fs::is_regular_file(db_path, ec)) throw FileNotFoundError("Messages database not found: " + os::path_to_utf8(db_path));
}

sqlite::Database checked_messages_db(sqlite::Database db) {
    // The database comes from a backup or package: the listing's tables must hold the columns
    // it reads as ordinary stored columns, so that a crafted schema fails here, cleanly.
    for (const auto& [table, columns] : kListingColumns) {
        if (!sqlite::has_stored_columns(db, table, columns))
            throw DatabaseError(std::string("The messages database has no ") + table + " table of the expected form");
    }
    return db;
}

ConversationInfo conversation_of(const Statement& stmt, std::int64_t message_count, std::optional<std::int64_t> first,
                                 std::optional<std::int64_t> last) {
    ConversationInfo info;
    info.chat_id = stmt.get_int(0).value_or(0);
    info.chat_identifier = stmt.get_text(1).value_or("");
    info.display_name = stmt.get_text(2).value_or("");
    info.service = stmt.get_text(3).value_or("");
    if (info.service.empty()) info.service = "SMS";
    info.message_count = message_count;
    info.date_range = {apple_nanoseconds_to_local(first), apple_nanoseconds_to_local(last)};
    return info;
}

// What one pass over the join rows finds for a chat.
struct ChatTally {
    std::int64_t messages = 0;
    std::int64_t missing = 0;
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
};

using ChatTallies = std::unordered_map<std::int64_t, ChatTally>;

// The message of a join row as the grouped query would read it: no row, a row without a date, a
// row with a date in nanoseconds, or something the grouped query would compare otherwise (a date
// that is no integer, or whose product in nanoseconds SQL turns into a real number).
struct JoinedMessage {
    enum Kind { NoRow, Undated, Dated, Unreadable } kind = NoRow;
    std::int64_t nanoseconds = 0;
};

// A stored date of a message row, read as apple_date_nanoseconds_sql reads it.
JoinedMessage stored_date(const Statement& stmt, int col) {
    switch (stmt.type(col)) {
    case sqlite::ValueType::Null: return {JoinedMessage::Undated};
    case sqlite::ValueType::Integer: break;
    default: return {JoinedMessage::Unreadable};
    }
    constexpr std::int64_t kNanoseconds = 1'000'000'000;
    constexpr std::int64_t kLargestSeconds = std::numeric_limits<std::int64_t>::max() / kNanoseconds;
    const std::int64_t date = stmt.int_value(col);
    if (!is_apple_seconds(date)) return {JoinedMessage::Dated, date};
    if (date > kLargestSeconds || date < -kLargestSeconds) return {JoinedMessage::Unreadable};
    return {JoinedMessage::Dated, date * kNanoseconds};
}

// The stored date of every message row, one slot per ROWID between the smallest and the largest,
// read in one pass that never touches a row (kMessageDatesSql): what the join rows need of their
// messages without a look-up each. Eight bytes a slot, so only for a table whose ROWIDs lie close
// together, as a phone's do (deletions leave gaps, not spans); 64 MiB at the most.
class MessageDates {
public:
    static constexpr std::uint64_t kMaxSlots = std::uint64_t{1} << 23;

    // Absent when the ROWIDs span more than kMaxSlots or are no integers.
    static std::optional<MessageDates> read(const sqlite::Database& db) {
        MessageDates dates;
        Statement bounds = db.prepare(kMessageRowidBoundsSql);
        if (!bounds.step() || bounds.type(0) == sqlite::ValueType::Null) return dates;  // no rows
        if (bounds.type(0) != sqlite::ValueType::Integer || bounds.type(1) != sqlite::ValueType::Integer)
            return std::nullopt;
        dates.first_rowid_ = bounds.int_value(0);
        const std::uint64_t span =
            static_cast<std::uint64_t>(bounds.int_value(1)) - static_cast<std::uint64_t>(dates.first_rowid_);
        if (span >= kMaxSlots) return std::nullopt;
        dates.slots_.assign(span + 1, kNoRow);

        Statement stmt = db.prepare(kMessageDatesSql);
        while (stmt.step()) {
            if (stmt.type(0) != sqlite::ValueType::Integer) return std::nullopt;
            const std::optional<std::size_t> slot = dates.slot_of(stmt.int_value(0));
            if (!slot) return std::nullopt;
            const JoinedMessage date = stored_date(stmt, 1);
            std::int64_t& value = dates.slots_[*slot];
            if (value != kNoRow) {
                value = kUnreadable;  // one ROWID twice: only a crafted table has that
            } else if (date.kind == JoinedMessage::Undated) {
                value = kUndated;
            } else if (date.kind == JoinedMessage::Unreadable || date.nanoseconds <= kUnreadable) {
                value = kUnreadable;  // the few dates that would read as a mark are left to SQL
            } else {
                value = date.nanoseconds;
            }
        }
        return dates;
    }

    JoinedMessage of(std::int64_t rowid) const {
        const std::optional<std::size_t> slot = slot_of(rowid);
        const std::int64_t value = slot ? slots_[*slot] : kNoRow;
        switch (value) {
        case kNoRow: return {JoinedMessage::NoRow};
        case kUndated: return {JoinedMessage::Undated};
        case kUnreadable: return {JoinedMessage::Unreadable};
        default: return {JoinedMessage::Dated, value};
        }
    }

private:
    // Marks in place of a date; dates this low are left to SQL (see read).
    static constexpr std::int64_t kNoRow = std::numeric_limits<std::int64_t>::min();
    static constexpr std::int64_t kUndated = kNoRow + 1;
    static constexpr std::int64_t kUnreadable = kNoRow + 2;

    std::optional<std::size_t> slot_of(std::int64_t rowid) const {
        const std::uint64_t offset = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(first_rowid_);
        if (offset >= slots_.size()) return std::nullopt;
        return static_cast<std::size_t>(offset);
    }

    std::int64_t first_rowid_ = 0;
    std::vector<std::int64_t> slots_;
};

// The grouped query's counts and dates, tallied in one pass over the join rows (columns 0 and 1:
// chat and message), each row's message read by `message_of`. Absent when the database holds
// something the tally would read otherwise than the query (an ID that is no integer, a date it
// cannot take), for the grouped query to answer instead.
template <typename MessageOf>
std::optional<ChatTallies> tally_join_rows(Statement& stmt, MessageOf message_of) {
    ChatTallies tallies;
    // A chat's rows mostly come together: its tally stays at hand (a map's entries never move).
    std::optional<std::int64_t> current_chat;
    ChatTally* current = nullptr;
    while (stmt.step()) {
        const sqlite::ValueType chat_type = stmt.type(0);
        const sqlite::ValueType message_type = stmt.type(1);
        const auto integer_or_null = [](sqlite::ValueType t) {
            return t == sqlite::ValueType::Integer || t == sqlite::ValueType::Null;
        };
        if (!integer_or_null(chat_type) || !integer_or_null(message_type)) return std::nullopt;
        const bool joined = message_type == sqlite::ValueType::Integer;
        const JoinedMessage message = joined ? message_of(stmt) : JoinedMessage{};
        if (message.kind == JoinedMessage::Unreadable) return std::nullopt;
        if (chat_type == sqlite::ValueType::Null) continue;  // joins no chat

        const std::int64_t chat = stmt.int_value(0);
        if (current_chat != chat) {
            current_chat = chat;
            current = &tallies[chat];
        }
        ChatTally& tally = *current;
        if (!joined) continue;
        ++tally.messages;
        if (message.kind == JoinedMessage::NoRow) ++tally.missing;
        if (message.kind == JoinedMessage::Dated) {
            tally.first = tally.first ? std::min(*tally.first, message.nanoseconds) : message.nanoseconds;
            tally.last = tally.last ? std::max(*tally.last, message.nanoseconds) : message.nanoseconds;
        }
    }
    return tallies;
}

// The tallies, when the join table holds each (chat, message) pair once (only then is a count of
// join rows the count of distinct messages): from the message dates where the ROWIDs allow it,
// else with a look-up of each join row's message.
std::optional<ChatTallies> tally_join_rows(const sqlite::Database& db) {
    if (!db.prepare(kUniqueChatMessageSql).step()) return std::nullopt;
    if (const std::optional<MessageDates> dates = MessageDates::read(db)) {
        Statement stmt = db.prepare(kJoinRowsSql);
        return tally_join_rows(stmt, [&](const Statement& row) { return dates->of(row.int_value(1)); });
    }
    Statement stmt = db.prepare(kJoinRowsWithDatesSql);
    return tally_join_rows(stmt, [](const Statement& row) {
        return row.int_value(2) != 0 ? stored_date(row, 3) : JoinedMessage{JoinedMessage::NoRow};
    });
}

// The listing from the tallies, in the grouped query's order: latest last date first, chats
// without one last, equal dates by chat ID.
std::vector<ConversationInfo> tallied_conversations(const sqlite::Database& db,
                                                    const ChatTallies& tallies) {
    struct Listed {
        ConversationInfo info;
        std::optional<std::int64_t> last;
    };
    std::vector<Listed> listed;
    Statement stmt = db.prepare(kChatsSql);
    while (stmt.step()) {
        const auto it = tallies.find(stmt.get_int(0).value_or(0));
        if (it == tallies.end() || it->second.messages == 0) continue;
        const ChatTally& tally = it->second;
        listed.push_back({conversation_of(stmt, tally.messages, tally.first, tally.last), tally.last});
        listed.back().info.missing_message_rows = tally.missing;
    }
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.last != b.last) return a.last && (!b.last || *a.last > *b.last);
        return a.info.chat_id < b.info.chat_id;
    });
    std::vector<ConversationInfo> conversations;
    conversations.reserve(listed.size());
    for (Listed& l : listed) conversations.push_back(std::move(l.info));
    return conversations;
}

std::vector<ConversationInfo> conversations_of(const sqlite::Database& db) {
    std::vector<ConversationInfo> conversations;
    std::unordered_map<std::int64_t, std::int64_t> missing;
    if (const auto tallies = tally_join_rows(db)) {
        conversations = tallied_conversations(db, *tallies);
        for (const ConversationInfo& info : conversations) missing[info.chat_id] = info.missing_message_rows;
    } else {
        Statement stmt = db.prepare(conversations_sql());
        while (stmt.step()) {
            conversations.push_back(conversation_of(stmt, stmt.get_int("message_count").value_or(0),
                                                    stmt.get_int("first_date"), stmt.get_int("last_date")));
        }
        missing = counts_by_chat(db, kMissingMessageRowsSql);
    }

    auto attachments = counts_by_chat(db, kAttachmentCountsSql);
    auto participants = participants_by_chat(db);
    // Older devices have no "Recently Deleted": none there.
    auto deleted = sqlite::has_stored_columns(db, "chat_recoverable_message_join", kRecoverableColumns)
                       ? counts_by_chat(db, kRecentlyDeletedSql)
                       : std::unordered_map<std::int64_t, std::int64_t>{};
    for (ConversationInfo& info : conversations) {
        if (auto it = attachments.find(info.chat_id); it != attachments.end()) info.attachment_count = it->second;
        if (auto it = missing.find(info.chat_id); it != missing.end()) info.missing_message_rows = it->second;
        if (auto it = deleted.find(info.chat_id); it != deleted.end()) info.recently_deleted_count = it->second;
        if (auto it = participants.find(info.chat_id); it != participants.end()) info.participants = std::move(it->second);
        // A chat without identifier (never seen on a phone) counts as a group only by its members.
        info.is_group = info.participants.size() > 1 || starts_with_chat(info.chat_identifier);
    }
    return conversations;
}

}  // namespace

std::string detail::apple_date_nanoseconds_sql(std::string_view column) {
    const std::string c(column);
    const std::string limit = std::to_string(APPLE_SECONDS_DATE_LIMIT);
    return "(CASE WHEN " + c + " > -" + limit + " AND " + c + " < " + limit + " THEN " + c + " * 1000000000 ELSE " +
           c + " END)";
}

std::optional<std::string_view> iPhoneMessageParser::tapback_emoji(std::int64_t kind) {
    for (const TapbackType& type : TAPBACK_TYPES) {
        if (type.kind == kind) return type.emoji;
    }
    return std::nullopt;
}

iPhoneMessageParser::iPhoneMessageParser(iPhoneBackup& backup) : backup_(backup) {}

iPhoneMessageParser::~iPhoneMessageParser() = default;

void iPhoneMessageParser::open() {
    require_messages_db(backup_.get_messages_db_path());
    db_ = checked_messages_db(backup_.open_messages_database());
}

void iPhoneMessageParser::close() { db_.close(); }

const sqlite::Database& iPhoneMessageParser::connection() const {
    if (!db_.is_open()) throw WrongStateError("The messages database is not open");
    return db_;
}

std::optional<LocalDateTime> iPhoneMessageParser::apple_timestamp_to_datetime(std::optional<std::int64_t> timestamp) {
    return apple_date_to_local(timestamp);
}

std::vector<ConversationInfo> iPhoneMessageParser::get_conversations() const { return conversations_of(connection()); }

std::vector<ConversationInfo> iPhoneMessageParser::list_conversations(const fs::path& db_path, bool with_wal) {
    require_messages_db(db_path);
    // The connection is this call's alone.
    constexpr auto threads = sqlite::Threads::OneThreadAtATime;
    return conversations_of(checked_messages_db(with_wal ? sqlite::Database::open_read_only_with_wal(db_path, threads)
                                                         : sqlite::Database::open_read_only(db_path, threads)));
}

std::vector<std::int64_t> iPhoneMessageParser::listed_chat_ids() const {
    // The listing's rule (a chat with at least one joined message) read from the join table's
    // index alone: no message row is touched.
    Statement stmt = connection().prepare(
        "SELECT c.ROWID FROM chat c WHERE EXISTS "
        "(SELECT 1 FROM chat_message_join cmj WHERE cmj.chat_id = c.ROWID AND cmj.message_id IS NOT NULL)");
    std::vector<std::int64_t> ids;
    while (stmt.step()) ids.push_back(stmt.get_int(0).value_or(0));
    return ids;
}

std::int64_t iPhoneMessageParser::count_messages_in_range(const std::vector<std::int64_t>& chat_ids,
                                                          const std::optional<LocalDateTime>& start_date,
                                                          const std::optional<LocalDateTime>& end_date) const {
    if (chat_ids.empty()) return 0;
    const sqlite::Database& db = connection();

    // "IN" is set membership, so a repeated ID changes nothing; leaving repeats out lets a long
    // list be split into several queries whose counts simply add up.
    std::vector<std::int64_t> ids = chat_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    const double start = start_date ? local_to_apple_nanoseconds(*start_date) : 0.0;
    const double end = end_date ? local_to_apple_nanoseconds(*end_date) : 0.0;

    const std::string date = detail::apple_date_nanoseconds_sql("m.date");
    std::int64_t total = 0;
    for (std::size_t from = 0; from < ids.size(); from += kMaxIdsPerQuery) {
        std::size_t n = std::min(kMaxIdsPerQuery, ids.size() - from);
        std::string sql =
            "SELECT COUNT(*) FROM message m JOIN chat_message_join cmj ON m.ROWID = cmj.message_id "
            "WHERE cmj.chat_id IN (";
        for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
        if (start_date) sql += " AND " + date + " >= ?";
        if (end_date) sql += " AND " + date + " <= ?";

        Statement stmt = db.prepare(sql);
        int index = 1;
        for (std::size_t i = 0; i < n; ++i) stmt.bind(index++, ids[from + i]);
        if (start_date) stmt.bind(index++, start);
        if (end_date) stmt.bind(index++, end);
        if (stmt.step()) total += stmt.get_int(0).value_or(0);
    }
    return total;
}

HandleMessageCounts iPhoneMessageParser::get_all_phone_numbers() const {
    Statement stmt = connection().prepare(kPhoneNumbersSql);
    HandleMessageCounts counts;
    while (stmt.step()) counts.emplace_back(stmt.get_text(0).value_or(""), stmt.get_int(1).value_or(0));
    return counts;
}

}  // namespace lexora
