/*
 * Turns the rows of one chat in an iPhone backup's message database into MessageRecords, and
 * counts the listed messages that such a reading leaves out. for_each_message runs a query fitted
 * to the columns the database has, copies a row at a time into a MessageRow, and fills the record
 * from it: sender, reaction, link preview, attachments, edit history, group event. Dated records
 * go to the sink as they are read, while undated ones wait until the query is done. The link
 * preview has to be parsed before the attachments are filed, because its presence decides which
 * parts are kept out of the message's own files. get_messages gathers that same stream, and
 * unshown_messages repeats its date and reaction rules in SQL, so the rules must change together.
 */
#include "lexora/messages/message_retrieval.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>

#include "lexora/messages/attributed_body.h"
#include "lexora/backup/iphone_backup.h"
#include "lexora/core/app_logger.h"
#include "lexora/messages/link_preview.h"
#include "lexora/messages/message_summary_info.h"
#include "lexora/messages/message_reader.h"
#include "lexora/core/phone_utils.h"

namespace lexora {

namespace detail {

namespace {

// Both limits count code points, not bytes. A quote of 50 stays whole; one of 51 is cut to 47 and
// gains three dots, which makes 50 again.
constexpr std::size_t kMaxQuotedCharacters = 50;
constexpr std::size_t kCutQuotedCharacters = 47;

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx, so the top two bits
// tell them apart. For "é" (C3 A9), C3 masks to C0 and counts as a start, A9 masks to 80 and does
// not.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the bytes that start a character, so nothing is decoded or validated: "é!" has three
// bytes and gives 2.
std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += is_continuation_byte(c) ? 0 : 1;
    return count;
}

// The byte length of the first `n` code points of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
    // `seen` is the number of characters begun so far; once it is n, the next starting byte marks
    // the end of the n-th. For "aé!" and n = 2 the starts are at 0, 1 and 3, and the result is 3,
    // so a cut there does not split the "é".
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation_byte(text[i])) continue;
        if (seen == n) return i;
        ++seen;
    }
    // Reached when the text has n characters or fewer, which then all belong to the prefix.
    return text.size();
}

// substr shortens its count to what is there, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Gives the name and phone to show for a received message. The phone is the normalized number, or
// the handle as stored when it is an email address or normalizes to nothing. An empty handle gives
// the name "Unknown" and an empty phone.
SenderName name_received_sender(std::string_view handle, const PhoneMap* phone_map) {
    const std::string normalized = is_email_address(handle) ? std::string() : normalize_phone(handle);
    SenderName sender{handle.empty() ? "Unknown" : std::string(handle),
                      normalized.empty() ? std::string(handle) : normalized};
    // An empty handle must not reach the key matching below; "Unknown" stands whatever the map
    // holds.
    if (!phone_map || handle.empty()) return sender;
    for (const auto& [key, name] : *phone_map) {
        if (!sender_matches_key(key, handle)) continue;
        // The first key that matches ends the search even when its name is empty, and the handle
        // then stays as the name. The phone is not changed by a match.
        if (!name.empty()) sender.name = name;
        break;
    }
    return sender;
}

// Strips what precedes the GUID in a reaction's target: "p:0/ABC", "bp:ABC" and "p:ABC" all give
// "ABC", and a bare "ABC" is returned as it is. The slash is looked for first because in "p:0/ABC"
// removing just "p:" would leave "0/ABC", which matches no GUID.
std::string tapback_target_guid(std::string_view target) {
    if (auto slash = target.rfind('/'); slash != std::string_view::npos) return std::string(target.substr(slash + 1));
    if (starts_with(target, "bp:")) return std::string(target.substr(3));
    if (starts_with(target, "p:")) return std::string(target.substr(2));
    return std::string(target);
}

// Builds the line shown for a reaction: the emoji, then the quoted text in double quotes, or a
// general phrase when there is nothing to quote. The quote is cut between characters, so the
// result stays valid UTF-8 if the input was.
std::string reaction_text(std::string_view emoji, std::string_view quoted_text) {
    std::string text(emoji);
    if (quoted_text.empty()) return text + " Reacted to a message";
    std::string quote(quoted_text);
    if (code_point_count(quoted_text) > kMaxQuotedCharacters)
        quote = std::string(quoted_text.substr(0, prefix_bytes(quoted_text, kCutQuotedCharacters))) + "...";
    return text + " Reacted to: \"" + quote + "\"";
}

// Tells the image type from the first bytes, since the parts it is used on are picked by a file
// name suffix that says nothing of the format. The icon result matters beyond display:
// attach_preview_image uses it to mark a candidate as an icon.
std::string sniff_preview_image_type(const Bytes& data) {
    auto begins = [&](std::initializer_list<std::uint8_t> magic) {
        // The size is compared first because std::equal would otherwise read past the end of data
        // shorter than the signature.
        return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
    };
    if (begins({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (begins({0xFF, 0xD8})) return "image/jpeg";
    if (begins({0x00, 0x00, 0x01, 0x00})) return "image/x-icon";
    if (begins({'G', 'I', 'F', '8'})) return "image/gif";
    // Unknown content is labelled PNG too, so this type is a default and no proof of the format.
    return "image/png";
}

// Returns an index into `candidates`, not an attachment position; the two differ as soon as an
// attachment was passed over. Empty when there are no candidates or when just icons remain.
std::optional<std::size_t> choose_preview_candidate(const std::vector<PreviewCandidate>& candidates,
                                                    std::optional<std::int64_t> image_index,
                                                    std::optional<std::int64_t> icon_index) {
    // The image the preview names wins outright, even if it is small or looks like an icon. When
    // no candidate has that position, for instance because its bytes could not be read, the choice
    // falls through to the search by size.
    if (image_index) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i].position == *image_index) return i;
        }
    }
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const PreviewCandidate& c = candidates[i];
        // A part counts as an icon either by its content or because the preview names its position
        // as the icon.
        if (c.is_icon || (icon_index && c.position == *icon_index)) continue;
        // The largest part wins, and the lower position breaks a tie, so the choice does not
        // depend on the order of the candidates. With sizes 900, 4000 and 4000 at positions 0, 2
        // and 1, the part at position 1 is chosen.
        if (!best || c.size > candidates[*best].size ||
            (c.size == candidates[*best].size && c.position < candidates[*best].position))
            best = i;
    }
    return best;
}

std::string other_file_name(const std::optional<std::string>& transfer_name, const std::optional<std::string>& filename) {
    if (transfer_name && !transfer_name->empty()) return *transfer_name;
    // The last path component: "a/b/c.pdf" gives "c.pdf". Without a slash rfind returns npos, and
    // npos + 1 wraps to 0, so the whole name is kept.
    if (filename && !filename->empty()) return filename->substr(filename->rfind('/') + 1);
    return "attachment";
}

}  // namespace detail

namespace {

using sqlite::Statement;

constexpr std::string_view kPluginPayloadSuffix = ".pluginPayloadAttachment";

// The order by ROWID is part of the contract: a row's place in this result is the position that a
// preview's image and icon indexes are compared with. fetch_attachments reads the columns by
// number, so their order here must stay in step with it.
constexpr std::string_view kAttachmentsSql = R"sql(
SELECT a.ROWID AS attachment_id, a.filename, a.mime_type, a.transfer_name, a.total_bytes
FROM attachment a
JOIN message_attachment_join maj ON a.ROWID = maj.attachment_id
WHERE maj.message_id = ?
ORDER BY a.ROWID ASC
)sql";

// One result row, copied out of the statement. Fields that are optional keep null apart from zero
// or empty text; the others turn null into 0 or "", which the code that reads them treats as not
// set.
struct MessageRow {
    std::int64_t message_id = 0;
    std::optional<std::string> guid;
    std::optional<std::string> text;
    std::optional<Bytes> attributed_body;
    std::optional<std::int64_t> date;
    std::int64_t is_from_me = 0;
    std::optional<std::string> service;
    std::int64_t cache_has_attachments = 0;
    std::int64_t associated_message_type = 0;
    std::string associated_message_guid;
    std::optional<Bytes> payload_data;
    std::string handle;
    std::optional<std::int64_t> date_edited;
    std::optional<std::int64_t> date_retracted;
    std::optional<Bytes> summary_info;
    std::optional<std::string> thread_originator_guid;
    std::int64_t item_type = 0;
    std::int64_t group_action_type = 0;
    std::optional<std::string> other_handle;  // the handle ID a group change was made to
    std::optional<std::string> group_title;
    std::optional<std::int64_t> delete_date;  // set for a message in "Recently Deleted"
};

// A null MIME type is held as "", which file_attachments files under the general files.
struct AttachmentRow {
    std::optional<std::string> filename;
    std::string mime_type;
    std::optional<std::string> transfer_name;
    std::optional<std::int64_t> total_bytes;
};

// An empty blob is treated like a null one, so the decoders are not called without bytes.
bool has_bytes(const std::optional<Bytes>& bytes) { return bytes && !bytes->empty(); }

bool is_preview_part(const std::optional<std::string>& filename) {
    // The length test must come before the subtraction, which is unsigned and would wrap for a
    // name shorter than the suffix.
    return filename && filename->size() >= kPluginPayloadSuffix.size() &&
           std::string_view(*filename).substr(filename->size() - kPluginPayloadSuffix.size()) == kPluginPayloadSuffix;
}

// Columns that devices of some generations lack: iOS 9 and earlier have no reactions or app
// payloads; edits, unsends and replies came later still. An absent one reads as null.
constexpr std::array kOptionalMessageColumns = {
    "associated_message_type", "associated_message_guid", "payload_data",   "date_edited",
    "date_retracted",          "message_summary_info",    "thread_originator_guid",
    "item_type",               "group_action_type",       "group_title",
};

// Where a chat's "Recently Deleted" messages are kept (iOS 16 and later).
const std::vector<std::string> kRecoverableColumns = {"chat_id", "message_id", "delete_date"};

// The ordinary stored columns of `message`, in lower case (generated or hidden ones are never read).
std::set<std::string> stored_message_columns(const sqlite::Database& db) {
    Statement stmt = db.prepare("SELECT lower(name) FROM pragma_table_xinfo('message') WHERE hidden = 0");
    std::set<std::string> columns;
    while (stmt.step()) columns.insert(stmt.get_text(0).value_or(""));
    return columns;
}

// The message IDs of the chat (?1), each with its deletion date when it sits in "Recently
// Deleted" instead: such a message has left chat_message_join but keeps its message row.
std::string chat_messages_sql(bool has_recoverable) {
    std::string sql = "SELECT message_id, NULL AS delete_date FROM chat_message_join WHERE chat_id = ?1";
    if (has_recoverable) {
        // UNION ALL drops no duplicates, so the query prevents them itself. NOT EXISTS skips a
        // message that is still in the chat, which is then listed once and as not deleted, and
        // GROUP BY folds several deletion entries for one message into a single row with the
        // latest date.
        sql += " UNION ALL SELECT crj.message_id, MAX(crj.delete_date) FROM chat_recoverable_message_join crj "
               "WHERE crj.chat_id = ?1 AND NOT EXISTS (SELECT 1 FROM chat_message_join joined "
               "WHERE joined.chat_id = ?1 AND joined.message_id = crj.message_id) GROUP BY crj.message_id";
    }
    return sql;
}

// The messages of the chat (?1) in date order, within the bounds (?2, ?3) when given: prepared
// and bound, to be stepped row by row.
Statement chat_messages_statement(const sqlite::Database& db, std::int64_t chat_id,
                                  const std::optional<LocalDateTime>& start_date,
                                  const std::optional<LocalDateTime>& end_date) {
    // Only names from the fixed list above reach the query, and only once the table has them.
    const std::set<std::string> present = stored_message_columns(db);
    std::string optional_columns;
    for (const char* column : kOptionalMessageColumns) {
        // Gives "m.date_edited, " or "NULL AS date_edited, ". The result column has the same name
        // either way, so MessageColumns can look it up whatever the device's generation.
        optional_columns += (present.count(column) ? std::string("m.") : std::string("NULL AS ")) + column + ", ";
    }
    // This column is handled apart from the list because it holds a row number that must be joined
    // to `handle` to get the ID. The selected `oh.id` and the join added further down depend on
    // the same flag; one without the other would make the query invalid.
    const bool has_other_handle = present.count("other_handle") > 0;
    optional_columns += has_other_handle ? "oh.id AS other_handle_id, " : "NULL AS other_handle_id, ";
    const bool has_recoverable = sqlite::has_stored_columns(db, "chat_recoverable_message_join", kRecoverableColumns);

    // The bounds and the ordering use this one expression, so filter and sort agree on what a
    // stored date means.
    const std::string date = detail::apple_date_nanoseconds_sql("m.date");
    // Equal dates have no order of their own; the ROWID makes the output repeatable.
    std::string sql =
        "SELECT m.ROWID AS message_id, m.guid, m.text, m.attributedBody, m.date, m.is_from_me, m.service, "
        "m.cache_has_attachments, " + optional_columns + "h.id AS handle_id, j.delete_date AS delete_date "
        "FROM message m JOIN (" + chat_messages_sql(has_recoverable) + ") j ON m.ROWID = j.message_id "
        "LEFT JOIN handle h ON m.handle_id = h.ROWID ";
    if (has_other_handle) sql += "LEFT JOIN handle oh ON m.other_handle = oh.ROWID ";
    // A condition that is true for all rows, so that the bounds can be appended with AND in any
    // combination.
    sql += "WHERE 1";
    // A null date fails the comparison, so giving either bound drops messages stored without a
    // date.
    if (start_date) sql += " AND " + date + " >= ?2";
    if (end_date) sql += " AND " + date + " <= ?3";
    sql += " ORDER BY " + date + " ASC, m.ROWID ASC";

    Statement stmt = db.prepare(sql);
    stmt.bind(1, chat_id);
    // A bound is set just when its placeholder is in the text. The placeholders are numbered, so
    // an end date without a start date still goes to index 3.
    if (start_date) stmt.bind(2, local_to_apple_nanoseconds(*start_date));
    if (end_date) stmt.bind(3, local_to_apple_nanoseconds(*end_date));
    return stmt;
}

// Where each column of chat_messages_statement lies, found by name once, not once a row.
struct MessageColumns {
    explicit MessageColumns(const Statement& stmt)
        : message_id(stmt.column("message_id")), guid(stmt.column("guid")), text(stmt.column("text")),
          attributed_body(stmt.column("attributedBody")), date(stmt.column("date")),
          is_from_me(stmt.column("is_from_me")), service(stmt.column("service")),
          cache_has_attachments(stmt.column("cache_has_attachments")),
          associated_message_type(stmt.column("associated_message_type")),
          associated_message_guid(stmt.column("associated_message_guid")), payload_data(stmt.column("payload_data")),
          handle(stmt.column("handle_id")), date_edited(stmt.column("date_edited")),
          date_retracted(stmt.column("date_retracted")), summary_info(stmt.column("message_summary_info")),
          thread_originator_guid(stmt.column("thread_originator_guid")), item_type(stmt.column("item_type")),
          group_action_type(stmt.column("group_action_type")), group_title(stmt.column("group_title")),
          other_handle(stmt.column("other_handle_id")), delete_date(stmt.column("delete_date")) {}

    // Column numbers that hold for the statement given to the constructor; message_row must be
    // given that same statement.
    int message_id, guid, text, attributed_body, date, is_from_me, service, cache_has_attachments,
        associated_message_type, associated_message_guid, payload_data, handle, date_edited, date_retracted,
        summary_info, thread_originator_guid, item_type, group_action_type, group_title, other_handle, delete_date;
};

// Copies the statement's current row, so it must follow a step() that returned true. The copy lets
// the caller go on using the values without regard to the statement.
MessageRow message_row(const Statement& stmt, const MessageColumns& c) {
    MessageRow row;
    row.message_id = stmt.get_int(c.message_id).value_or(0);
    row.guid = stmt.get_text(c.guid);
    row.text = stmt.get_text(c.text);
    row.attributed_body = stmt.get_blob(c.attributed_body);
    row.date = stmt.get_int(c.date);
    row.is_from_me = stmt.get_int(c.is_from_me).value_or(0);
    row.service = stmt.get_text(c.service);
    row.cache_has_attachments = stmt.get_int(c.cache_has_attachments).value_or(0);
    row.associated_message_type = stmt.get_int(c.associated_message_type).value_or(0);
    row.associated_message_guid = stmt.get_text(c.associated_message_guid).value_or("");
    row.payload_data = stmt.get_blob(c.payload_data);
    row.handle = stmt.get_text(c.handle).value_or("");
    row.date_edited = stmt.get_int(c.date_edited);
    row.date_retracted = stmt.get_int(c.date_retracted);
    row.summary_info = stmt.get_blob(c.summary_info);
    row.thread_originator_guid = stmt.get_text(c.thread_originator_guid);
    row.item_type = stmt.get_int(c.item_type).value_or(0);
    row.group_action_type = stmt.get_int(c.group_action_type).value_or(0);
    row.group_title = stmt.get_text(c.group_title);
    row.other_handle = stmt.get_text(c.other_handle);
    row.delete_date = stmt.get_int(c.delete_date);
    return row;
}

// The text a reaction quotes: that of the message with the reaction's target GUID among the
// messages this read gives (the chat's, within the bounds, undated ones too), its text column as
// stored, or its attributed body's text when that column is empty; of several such messages, the
// last in date order with a text. Looked up per reaction, so that a long chat's texts are never
// all held at once.
class QuotedTexts {
public:
    // The SQL text is fixed here by which bounds are given, while the values are kept for binding
    // later. The dates and chat must be those of the listing, or reactions would quote messages
    // outside it.
    QuotedTexts(const sqlite::Database& db, std::int64_t chat_id, const std::optional<LocalDateTime>& start_date,
                const std::optional<LocalDateTime>& end_date)
        : stmt_(db.prepare(sql(db, start_date.has_value(), end_date.has_value()))),
          chat_id_(chat_id),
          start_(start_date ? std::optional(local_to_apple_nanoseconds(*start_date)) : std::nullopt),
          end_(end_date ? std::optional(local_to_apple_nanoseconds(*end_date)) : std::nullopt) {}

    std::string of(const std::string& guid) {
        // A message without GUID is never quoted.
        if (guid.empty()) return "";
        stmt_.reset();  // which clears the bindings too
        stmt_.bind(1, chat_id_);
        if (start_) stmt_.bind(2, *start_);
        if (end_) stmt_.bind(3, *end_);
        stmt_.bind(4, guid);
        std::string quoted;
        // Runs through every match instead of stopping at the first: a later row with text
        // replaces an earlier one, and a row without text leaves the earlier one in place.
        while (stmt_.step()) {
            std::optional<std::string> text = stmt_.get_text(0);
            if (!text || text->empty()) {
                std::optional<Bytes> body = stmt_.get_blob(1);
                if (has_bytes(body)) text = extract_text_from_attributed_body(*body);
            }
            if (text && !text->empty()) quoted = std::move(*text);
        }
        // Empty when the target is not in the chat, lies outside the bounds or has no text;
        // reaction_text then says "Reacted to a message".
        return quoted;
    }

private:
    // Static because it runs while the first member is being initialized, when the others do not
    // exist yet.
    static std::string sql(const sqlite::Database& db, bool start, bool end) {
        const std::string date = detail::apple_date_nanoseconds_sql("m.date");
        // Membership is tested with EXISTS instead of a join, so a message yields one row however
        // many join entries it has. The parenthesis opened here is closed after the optional OR,
        // which keeps the GUID condition applied to both alternatives.
        std::string sql =
            "SELECT m.text, m.attributedBody FROM message m WHERE m.guid = ?4 AND (EXISTS (SELECT 1 FROM "
            "chat_message_join cmj WHERE cmj.chat_id = ?1 AND cmj.message_id = m.ROWID)";
        if (sqlite::has_stored_columns(db, "chat_recoverable_message_join", kRecoverableColumns)) {
            sql += " OR EXISTS (SELECT 1 FROM chat_recoverable_message_join crj WHERE crj.chat_id = ?1 AND "
                   "crj.message_id = m.ROWID)";
        }
        sql += ")";
        if (start) sql += " AND " + date + " >= ?2";
        if (end) sql += " AND " + date + " <= ?3";
        return sql + " ORDER BY " + date + " ASC, m.ROWID ASC";
    }

    Statement stmt_;
    std::int64_t chat_id_;
    // Kept for the object's lifetime because the reset before each lookup clears the bindings, so
    // they must be bound again.
    std::optional<double> start_;
    std::optional<double> end_;
};

// One prepared statement serves all messages, so it has to be reset before the next ID is bound.
// The rows come back in ROWID order, which the preview positions rely on.
std::vector<AttachmentRow> fetch_attachments(Statement& stmt, std::int64_t message_id) {
    stmt.reset();
    stmt.bind(1, message_id);
    std::vector<AttachmentRow> rows;
    while (stmt.step()) {
        // The columns of kAttachmentsSql, by place.
        rows.push_back({stmt.get_text(1), stmt.get_text(2).value_or(""), stmt.get_text(3), stmt.get_int(4)});
    }
    return rows;
}

// Attaches the best preview image among the message's plugin payload parts to `preview`.
void attach_preview_image(LinkPreview& preview, const std::vector<AttachmentRow>& attachments, iPhoneBackup& backup) {
    // These three lists grow together: the same index in each means the same part. The chooser
    // sees just position, size and icon flag, and its result picks the bytes and type from the
    // other two.
    std::vector<detail::PreviewCandidate> candidates;
    std::vector<Bytes> candidate_bytes;
    std::vector<std::string> candidate_types;
    for (std::size_t position = 0; position < attachments.size(); ++position) {
        const AttachmentRow& a = attachments[position];
        if (!is_preview_part(a.filename)) continue;
        std::optional<Bytes> bytes = backup.get_attachment_data(*a.filename);
        // A part without readable bytes is no candidate but still uses up its position, so the
        // preview's indexes keep pointing at the right parts.
        if (!has_bytes(bytes)) continue;
        std::string type = detail::sniff_preview_image_type(*bytes);
        // `position` counts all attachments of the message, not just preview parts. The size and
        // type are read here, before the lines below move them away.
        candidates.push_back({static_cast<std::int64_t>(position), bytes->size(), type == "image/x-icon"});
        candidate_types.push_back(std::move(type));
        candidate_bytes.push_back(std::move(*bytes));
    }
    // When nothing is chosen, the preview keeps its image fields absent and is still shown with
    // its URL and texts.
    if (auto chosen = detail::choose_preview_candidate(candidates, preview.image_index, preview.icon_index)) {
        preview.image_data = std::move(candidate_bytes[*chosen]);
        preview.image_type = std::move(candidate_types[*chosen]);
    }
}

// With `read_bytes` false the records name each file instead of holding its bytes.
void file_attachments(MessageRecord& record, const std::vector<AttachmentRow>& attachments, iPhoneBackup& backup,
                      bool read_bytes) {
    std::vector<ImageAttachment> images;
    std::vector<FileAttachment> videos, audios, files;
    for (const AttachmentRow& a : attachments) {
        // A preview's parts belong to the preview, never to the message's attachments.
        if (record.link_preview && is_preview_part(a.filename)) continue;
        std::optional<Bytes> data;
        std::optional<std::string> location;
        // An attachment without a file name still gets an entry below, with neither bytes nor
        // location.
        if (a.filename && !a.filename->empty()) {
            if (read_bytes) {
                data = backup.get_attachment_data(*a.filename);
            } else {
                location = a.filename;
            }
        }
        const std::string& mime = a.mime_type;
        // rfind with start 0 can match just at the beginning, so this is a prefix test:
        // "image/png" passes, "x-image/png" does not.
        if (mime.rfind("image/", 0) == 0) {
            images.push_back({std::move(data), mime, a.transfer_name, std::nullopt, std::move(location)});
        } else if (mime.rfind("video/", 0) == 0) {
            videos.push_back({std::move(data), mime, a.transfer_name, a.total_bytes, std::nullopt, std::nullopt,
                              std::move(location)});
        } else if (mime.rfind("audio/", 0) == 0) {
            audios.push_back({std::move(data), mime, a.transfer_name, a.total_bytes, std::nullopt, std::nullopt,
                              std::move(location)});
        } else {
            // Whatever is not image, video or audio ends up here, including a missing MIME type.
            // These entries get a file name in every case, whereas the other three kinds keep the
            // transfer name as stored, possibly absent.
            files.push_back({std::move(data), mime.empty() ? "application/octet-stream" : mime,
                             detail::other_file_name(a.transfer_name, a.filename), a.total_bytes, std::nullopt, std::nullopt,
                             std::move(location)});
        }
    }
    // A list is set when it has entries, so a reader sees absent, not an empty list, for a kind
    // the message lacks.
    if (!images.empty()) record.images = std::move(images);
    if (!videos.empty()) record.videos = std::move(videos);
    if (!audios.empty()) record.audios = std::move(audios);
    if (!files.empty()) record.files = std::move(files);
}

// The text column is preferred; the attributed body is decoded just when the text column leaves
// nothing. The result stays empty when neither source gives text, which the caller turns into "".
std::optional<std::string> message_text(const MessageRow& row) {
    std::optional<std::string> text;
    if (row.text && !row.text->empty()) text = detail::clean_attributed_body_text(row.text);
    if (!text && has_bytes(row.attributed_body)) text = extract_text_from_attributed_body(*row.attributed_body);
    return text;
}

std::string row_name(const MessageRow& row) {
    return row.guid ? "message " + *row.guid : "message " + std::to_string(row.message_id);
}

// Moves a count of seconds that starts in 2001 to one that starts in 1970, which from_unix_seconds
// expects.
LocalDateTime from_seconds_since_2001(double seconds) {
    return LocalDateTime::from_unix_seconds(seconds + static_cast<double>(APPLE_EPOCH_OFFSET));
}

// Edits and unsends: the stored dates, and from the summary the earlier versions (every part's
// versions but its last, which is the text shown now) and the unsent parts. A summary that
// cannot be read leaves both out, with a warning, and never fails the listing.
void record_history(MessageRecord& record, const MessageRow& row) {
    std::optional<MessageSummaryInfo> summary;
    if (has_bytes(row.summary_info)) {
        try {
            summary = decode_message_summary_info(*row.summary_info);
        } catch (const std::exception& e) {
            get_logger().warning("The edits and unsent parts of " + row_name(row) + " cannot be read: " + e.what());
        }
    }
    std::vector<MessageEdit> edits;
    if (summary) {
        for (const SummaryEditedPart& part : summary->edited_parts) {
            // Leaves out the last version of a part: of three versions, 0 and 1 are recorded.
            // Writing i + 1 < size instead of i < size - 1 matters for a part without versions,
            // where the unsigned subtraction would wrap.
            for (std::size_t i = 0; i + 1 < part.versions.size(); ++i)
                edits.push_back({from_seconds_since_2001(part.versions[i].seconds_since_2001), part.versions[i].text});
        }
        // Versions were gathered part by part, so they must be merged into one order by time. The
        // stable sort keeps versions with equal times in their stored order.
        std::stable_sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
        if (!summary->unsent_parts.empty()) record.unsent_parts = summary->unsent_parts;
    }
    if (!edits.empty()) record.edits = std::move(edits);

    const std::optional<LocalDateTime> edited = apple_date_to_local(row.date_edited);
    const std::optional<LocalDateTime> retracted = apple_date_to_local(row.date_retracted);
    // Some versions stamp an unsend in date_edited alone, others in both columns: without a
    // recorded edit, that date is the unsend's.
    const bool unsent = retracted || record.unsent_parts;
    // The retraction date is preferred. Failing that, unsent parts in the summary make the edit
    // date stand for the unsend: with unsent parts and just date_edited at 10:00, unsent_at
    // becomes 10:00.
    record.unsent_at = retracted ? retracted : (unsent ? edited : std::nullopt);
    // In that example edited_at stays absent, so an unsend is not shown as an edit too. If earlier
    // versions were recorded as well, the message was also edited and the date is given to both.
    // This reads edits and unsent_parts, so it must come after they are set.
    if (record.edits || !unsent) record.edited_at = edited;
}

// A change to a group: who made it (the sender, or the owner), to whom, and the new name.
std::optional<MessageEvent> group_event(const MessageRow& row, const PhoneMap* phone_map, std::string_view owner_name) {
    std::string kind;
    // For types 1 and 3 an action of 1 picks one kind and all other values the second: type 1 with
    // action 0 is "member_added", type 3 with action 0 is "member_left".
    if (row.item_type == 1) kind = row.group_action_type == 1 ? "member_removed" : "member_added";
    if (row.item_type == 2) kind = "renamed";
    if (row.item_type == 3) kind = row.group_action_type == 1 ? "photo_changed" : "member_left";
    // Rows of other types, 0 among them, are no group change and get no event.
    if (kind.empty()) return std::nullopt;

    MessageEvent event;
    event.kind = std::move(kind);
    if (row.is_from_me != 0) {
        event.actor_name = std::string(owner_name);
    } else {
        detail::SenderName actor = detail::name_received_sender(row.handle, phone_map);
        event.actor_name = std::move(actor.name);
        event.actor_phone = std::move(actor.phone);
    }
    // A target needs both a member change and a handle that the join found; otherwise both target
    // fields stay absent.
    if (row.item_type == 1 && row.other_handle) {
        detail::SenderName target = detail::name_received_sender(*row.other_handle, phone_map);
        event.target_name = std::move(target.name);
        event.target_phone = std::move(target.phone);
    }
    // A rename without a stored title gives an empty new name, which keeps it distinct from events
    // that are no renames.
    if (row.item_type == 2) event.new_name = row.group_title.value_or("");
    return event;
}

}  // namespace

// Streams the chat to `sink`, which receives the records by rvalue and may keep them. Without
// bounds the dated messages come first, in date order, then the undated ones by ROWID; with a
// bound, undated messages are left out. An exception from the sink ends the listing.
void iPhoneMessageParser::for_each_message(std::int64_t chat_id, const std::optional<LocalDateTime>& start_date,
                                           const std::optional<LocalDateTime>& end_date, const PhoneMap* phone_map,
                                           std::string_view owner_name,
                                           const std::function<void(MessageRecord&&)>& sink) const {
    const sqlite::Database& db = connection();
    Statement stmt = chat_messages_statement(db, chat_id, start_date, end_date);
    // This lookup and the attachment query have statements of their own because they run while the
    // main one is still in the middle of its rows.
    QuotedTexts quoted_texts(db, chat_id, start_date, end_date);

    Statement attachment_stmt = db.prepare(kAttachmentsSql);
    std::vector<std::pair<std::int64_t, MessageRecord>> undated;  // with their rows' IDs
    const bool bounded = start_date || end_date;
    const MessageColumns columns(stmt);
    while (stmt.step()) {
        const MessageRow row = message_row(stmt, columns);
        std::optional<LocalDateTime> when = apple_timestamp_to_datetime(row.date);
        // A date of 0 passes a bound before 2001 in SQL, but no date lies within bounds.
        if (!when && bounded) continue;
        const std::int64_t kind = row.associated_message_type;
        if (kind >= 3000 && kind <= 3005) continue;  // a reaction taken back

        MessageRecord record;
        // An undated message gets a default timestamp that means nothing, so `dated` has to be
        // checked before it is used.
        record.timestamp = when.value_or(LocalDateTime{});
        record.dated = when.has_value();
        record.is_sent = row.is_from_me != 0;
        if (record.is_sent) {
            record.sender_name = std::string(owner_name);
        } else {
            detail::SenderName sender = detail::name_received_sender(row.handle, phone_map);
            record.sender_name = std::move(sender.name);
            record.sender_phone = std::move(sender.phone);
        }
        record.service = row.service;
        record.row_id = row.message_id;

        if (row.guid && !row.guid->empty()) record.guid = row.guid;
        std::optional<std::string> reaction;
        if (auto emoji = tapback_emoji(kind)) {
            record.reaction_target_guid = detail::tapback_target_guid(row.associated_message_guid);
            // The quote is searched under the same bounds as the listing: a reaction inside them
            // to a message before the start date says "Reacted to a message".
            reaction = detail::reaction_text(*emoji, quoted_texts.of(*record.reaction_target_guid));
        }

        if (has_bytes(row.payload_data)) record.link_preview = parse_rich_link_metadata(*row.payload_data);

        if (row.cache_has_attachments != 0) {
            std::vector<AttachmentRow> attachments = fetch_attachments(attachment_stmt, row.message_id);
            // The preview image is read here even when attachment_bytes_ is false, because that
            // setting is passed to file_attachments alone.
            if (record.link_preview) attach_preview_image(*record.link_preview, attachments, backup_);
            file_attachments(record, attachments, backup_, attachment_bytes_);
        }

        record.is_tapback = reaction.has_value();
        // For a reaction the built line replaces the row's own text, which is not looked at.
        record.text = reaction ? std::move(*reaction) : message_text(row).value_or("");

        record_history(record, row);
        record.event = group_event(row, phone_map, owner_name);
        if (row.thread_originator_guid && !row.thread_originator_guid->empty())
            record.reply_to_guid = row.thread_originator_guid;
        record.deleted_at = apple_date_to_local(row.delete_date);
        if (record.dated) {
            sink(std::move(record));
        } else {
            // Held back with the ROWID, since these records can come from the query ahead of dated
            // ones but must be listed after them.
            undated.emplace_back(row.message_id, std::move(record));
        }
    }
    // Null dates sort before 0 in SQL; row order is the only order undated messages have.
    std::stable_sort(undated.begin(), undated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [id, record] : undated) sink(std::move(record));
}

std::vector<MessageRecord> iPhoneMessageParser::get_messages(std::int64_t chat_id,
                                                             const std::optional<LocalDateTime>& start_date,
                                                             const std::optional<LocalDateTime>& end_date,
                                                             const PhoneMap* phone_map,
                                                             std::string_view owner_name) const {
    // Holds the whole chat in memory, with the attachment bytes when the parser reads them;
    // for_each_message suits long chats better. The lambda may capture the vector by reference
    // because the sink is not called after that method returns.
    std::vector<MessageRecord> records;
    for_each_message(chat_id, start_date, end_date, phone_map, owner_name,
                     [&](MessageRecord&& record) { records.push_back(std::move(record)); });
    return records;
}

// Explains the gap between the messages a chat lists and those shown, counting over the distinct
// IDs in chat_message_join. Messages found just in "Recently Deleted" are therefore not part of
// these numbers.
UnshownMessages iPhoneMessageParser::unshown_messages(std::int64_t chat_id, const std::optional<LocalDateTime>& start_date,
                                                      const std::optional<LocalDateTime>& end_date) const {
    const sqlite::Database& db = connection();
    const std::string date = detail::apple_date_nanoseconds_sql("m.date");
    // As get_messages reads them: a message is within the bounds only when it has a date.
    std::string within = "1";
    if (start_date || end_date) {
        // The explicit null test makes this false, not null, for an undated message. With a null,
        // NOT would stay null, SUM would skip it, and the message would be missing from the count
        // of those outside.
        within = "(m.date IS NOT NULL AND m.date != 0";
        if (start_date) within += " AND " + date + " >= ?1";
        if (end_date) within += " AND " + date + " <= ?2";
        within += ")";
    }
    // The column names are fixed texts, never input; iOS 9 and earlier have no reactions.
    const std::string withdrawn = stored_message_columns(db).count("associated_message_type")
                                      ? "m.associated_message_type BETWEEN 3000 AND 3005"
                                      : "0";
    // The three reasons exclude one another. Of 10 IDs, one without a message row, three outside
    // the bounds and one withdrawn reaction leave 5; a withdrawn reaction outside the bounds
    // counts as outside. The LEFT JOIN keeps IDs without a row, and COALESCE turns the null sum of
    // an empty chat into 0.
    Statement stmt = db.prepare(
        "SELECT COUNT(*) AS listed, "
        "COALESCE(SUM(m.ROWID IS NULL), 0) AS missing, "
        "COALESCE(SUM(m.ROWID IS NOT NULL AND NOT " + within + "), 0) AS outside, "
        "COALESCE(SUM(m.ROWID IS NOT NULL AND " + within + " AND " + withdrawn + "), 0) AS withdrawn "
        "FROM (SELECT DISTINCT message_id FROM chat_message_join WHERE chat_id = ?3 AND message_id IS NOT NULL) j "
        "LEFT JOIN message m ON m.ROWID = j.message_id");
    // The numbering differs from the listing query: here 1 and 2 are the dates and 3 is the chat.
    // The chat keeps index 3 even when no date is given.
    if (start_date) stmt.bind(1, local_to_apple_nanoseconds(*start_date));
    if (end_date) stmt.bind(2, local_to_apple_nanoseconds(*end_date));
    stmt.bind(3, chat_id);
    UnshownMessages unshown;
    if (stmt.step()) {
        unshown.listed = stmt.get_int("listed").value_or(0);
        unshown.missing_rows = stmt.get_int("missing").value_or(0);
        unshown.outside_dates = stmt.get_int("outside").value_or(0);
        unshown.withdrawn_reactions = stmt.get_int("withdrawn").value_or(0);
    }
    return unshown;
}

}  // namespace lexora
