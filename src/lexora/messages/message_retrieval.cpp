#include "lexora/messages/message_retrieval.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>

#include "lexora/messages/attributed_body.h"
#include "lexora/backup/iphone_backup.h"
#include "lexora/messages/link_preview.h"
#include "lexora/messages/message_reader.h"
#include "lexora/core/phone_utils.h"

namespace lexora {

namespace detail {

namespace {

constexpr std::size_t kMaxQuotedCharacters = 50;
constexpr std::size_t kCutQuotedCharacters = 47;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += is_continuation_byte(c) ? 0 : 1;
    return count;
}

// The byte length of the first `n` code points of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation_byte(text[i])) continue;
        if (seen == n) return i;
        ++seen;
    }
    return text.size();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

SenderName name_received_sender(std::string_view handle, const PhoneMap* phone_map) {
    const std::string normalized = is_email_address(handle) ? std::string() : normalize_phone(handle);
    SenderName sender{handle.empty() ? "Unknown" : std::string(handle),
                      normalized.empty() ? std::string(handle) : normalized};
    if (!phone_map || handle.empty()) return sender;
    for (const auto& [key, name] : *phone_map) {
        if (!sender_matches_key(key, handle)) continue;
        if (!name.empty()) sender.name = name;
        break;
    }
    return sender;
}

std::string tapback_target_guid(std::string_view target) {
    if (auto slash = target.rfind('/'); slash != std::string_view::npos) return std::string(target.substr(slash + 1));
    if (starts_with(target, "bp:")) return std::string(target.substr(3));
    if (starts_with(target, "p:")) return std::string(target.substr(2));
    return std::string(target);
}

std::string reaction_text(std::string_view emoji, std::string_view quoted_text) {
    std::string text(emoji);
    if (quoted_text.empty()) return text + " Reacted to a message";
    std::string quote(quoted_text);
    if (code_point_count(quoted_text) > kMaxQuotedCharacters)
        quote = std::string(quoted_text.substr(0, prefix_bytes(quoted_text, kCutQuotedCharacters))) + "...";
    return text + " Reacted to: \"" + quote + "\"";
}

std::string sniff_preview_image_type(const Bytes& data) {
    auto begins = [&](std::initializer_list<std::uint8_t> magic) {
        return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
    };
    if (begins({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (begins({0xFF, 0xD8})) return "image/jpeg";
    if (begins({0x00, 0x00, 0x01, 0x00})) return "image/x-icon";
    if (begins({'G', 'I', 'F', '8'})) return "image/gif";
    return "image/png";
}

std::optional<std::size_t> choose_preview_candidate(const std::vector<PreviewCandidate>& candidates,
                                                    std::optional<std::int64_t> image_index,
                                                    std::optional<std::int64_t> icon_index) {
    if (image_index) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i].position == *image_index) return i;
        }
    }
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const PreviewCandidate& c = candidates[i];
        if (c.is_icon || (icon_index && c.position == *icon_index)) continue;
        if (!best || c.size > candidates[*best].size ||
            (c.size == candidates[*best].size && c.position < candidates[*best].position))
            best = i;
    }
    return best;
}

std::string other_file_name(const std::optional<std::string>& transfer_name, const std::optional<std::string>& filename) {
    if (transfer_name && !transfer_name->empty()) return *transfer_name;
    if (filename && !filename->empty()) return filename->substr(filename->rfind('/') + 1);
    return "attachment";
}

}  // namespace detail

namespace {

using sqlite::Statement;

constexpr std::string_view kPluginPayloadSuffix = ".pluginPayloadAttachment";

constexpr std::string_view kAttachmentsSql = R"sql(
SELECT a.ROWID AS attachment_id, a.filename, a.mime_type, a.transfer_name, a.total_bytes
FROM attachment a
JOIN message_attachment_join maj ON a.ROWID = maj.attachment_id
WHERE maj.message_id = ?
ORDER BY a.ROWID ASC
)sql";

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
};

struct AttachmentRow {
    std::optional<std::string> filename;
    std::string mime_type;
    std::optional<std::string> transfer_name;
    std::optional<std::int64_t> total_bytes;
};

bool has_bytes(const std::optional<Bytes>& bytes) { return bytes && !bytes->empty(); }

bool is_preview_part(const std::optional<std::string>& filename) {
    return filename && filename->size() >= kPluginPayloadSuffix.size() &&
           std::string_view(*filename).substr(filename->size() - kPluginPayloadSuffix.size()) == kPluginPayloadSuffix;
}

bool has_message_column(const sqlite::Database& db, std::string_view column) {
    Statement stmt = db.prepare("SELECT 1 FROM pragma_table_info('message') WHERE name = ?");
    stmt.bind(1, column);
    return stmt.step();
}

std::vector<MessageRow> fetch_messages(const sqlite::Database& db, std::int64_t chat_id,
                                       const std::optional<LocalDateTime>& start_date,
                                       const std::optional<LocalDateTime>& end_date) {
    // Databases of iOS 9 and earlier have no reactions or app payloads: those columns are read as
    // null there (the names are fixed texts, never input).
    std::string optional_columns;
    for (const char* column : {"associated_message_type", "associated_message_guid", "payload_data"}) {
        optional_columns += (has_message_column(db, column) ? std::string("m.") : std::string("NULL AS ")) + column + ", ";
    }
    const std::string date = detail::apple_date_nanoseconds_sql("m.date");
    // Equal dates have no order of their own; the ROWID makes the output repeatable.
    std::string sql =
        "SELECT m.ROWID AS message_id, m.guid, m.text, m.attributedBody, m.date, m.is_from_me, m.service, "
        "m.cache_has_attachments, " + optional_columns + "h.id AS handle_id "
        "FROM message m JOIN chat_message_join cmj ON m.ROWID = cmj.message_id "
        "LEFT JOIN handle h ON m.handle_id = h.ROWID "
        "WHERE cmj.chat_id = ?";
    if (start_date) sql += " AND " + date + " >= ?";
    if (end_date) sql += " AND " + date + " <= ?";
    sql += " ORDER BY " + date + " ASC, m.ROWID ASC";

    Statement stmt = db.prepare(sql);
    int index = 1;
    stmt.bind(index++, chat_id);
    if (start_date) stmt.bind(index++, local_to_apple_nanoseconds(*start_date));
    if (end_date) stmt.bind(index++, local_to_apple_nanoseconds(*end_date));

    std::vector<MessageRow> rows;
    while (stmt.step()) {
        MessageRow row;
        row.message_id = stmt.get_int("message_id").value_or(0);
        row.guid = stmt.get_text("guid");
        row.text = stmt.get_text("text");
        row.attributed_body = stmt.get_blob("attributedBody");
        row.date = stmt.get_int("date");
        row.is_from_me = stmt.get_int("is_from_me").value_or(0);
        row.service = stmt.get_text("service");
        row.cache_has_attachments = stmt.get_int("cache_has_attachments").value_or(0);
        row.associated_message_type = stmt.get_int("associated_message_type").value_or(0);
        row.associated_message_guid = stmt.get_text("associated_message_guid").value_or("");
        row.payload_data = stmt.get_blob("payload_data");
        row.handle = stmt.get_text("handle_id").value_or("");
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<AttachmentRow> fetch_attachments(Statement& stmt, std::int64_t message_id) {
    stmt.reset();
    stmt.bind(1, message_id);
    std::vector<AttachmentRow> rows;
    while (stmt.step()) {
        rows.push_back({stmt.get_text("filename"), stmt.get_text("mime_type").value_or(""),
                        stmt.get_text("transfer_name"), stmt.get_int("total_bytes")});
    }
    return rows;
}

// Attaches the best preview image among the message's plugin payload parts to `preview`.
void attach_preview_image(LinkPreview& preview, const std::vector<AttachmentRow>& attachments, iPhoneBackup& backup) {
    std::vector<detail::PreviewCandidate> candidates;
    std::vector<Bytes> candidate_bytes;
    std::vector<std::string> candidate_types;
    for (std::size_t position = 0; position < attachments.size(); ++position) {
        const AttachmentRow& a = attachments[position];
        if (!is_preview_part(a.filename)) continue;
        std::optional<Bytes> bytes = backup.get_attachment_data(*a.filename);
        if (!has_bytes(bytes)) continue;
        std::string type = detail::sniff_preview_image_type(*bytes);
        candidates.push_back({static_cast<std::int64_t>(position), bytes->size(), type == "image/x-icon"});
        candidate_types.push_back(std::move(type));
        candidate_bytes.push_back(std::move(*bytes));
    }
    if (auto chosen = detail::choose_preview_candidate(candidates, preview.image_index, preview.icon_index)) {
        preview.image_data = std::move(candidate_bytes[*chosen]);
        preview.image_type = std::move(candidate_types[*chosen]);
    }
}

void file_attachments(MessageRecord& record, const std::vector<AttachmentRow>& attachments, iPhoneBackup& backup) {
    std::vector<ImageAttachment> images;
    std::vector<FileAttachment> videos, audios, files;
    for (const AttachmentRow& a : attachments) {
        // A preview's parts belong to the preview, never to the message's attachments.
        if (record.link_preview && is_preview_part(a.filename)) continue;
        std::optional<Bytes> data;
        if (a.filename && !a.filename->empty()) data = backup.get_attachment_data(*a.filename);
        const std::string& mime = a.mime_type;
        if (mime.rfind("image/", 0) == 0) {
            images.push_back({std::move(data), mime, a.transfer_name, std::nullopt});
        } else if (mime.rfind("video/", 0) == 0) {
            videos.push_back({std::move(data), mime, a.transfer_name, a.total_bytes, std::nullopt, std::nullopt});
        } else if (mime.rfind("audio/", 0) == 0) {
            audios.push_back({std::move(data), mime, a.transfer_name, a.total_bytes, std::nullopt, std::nullopt});
        } else {
            files.push_back({std::move(data), mime.empty() ? "application/octet-stream" : mime,
                             detail::other_file_name(a.transfer_name, a.filename), a.total_bytes, std::nullopt, std::nullopt});
        }
    }
    if (!images.empty()) record.images = std::move(images);
    if (!videos.empty()) record.videos = std::move(videos);
    if (!audios.empty()) record.audios = std::move(audios);
    if (!files.empty()) record.files = std::move(files);
}

std::optional<std::string> message_text(const MessageRow& row) {
    std::optional<std::string> text;
    if (row.text && !row.text->empty()) text = detail::clean_attributed_body_text(row.text);
    if (!text && has_bytes(row.attributed_body)) text = extract_text_from_attributed_body(*row.attributed_body);
    return text;
}

}  // namespace

std::vector<MessageRecord> iPhoneMessageParser::get_messages(std::int64_t chat_id,
                                                             const std::optional<LocalDateTime>& start_date,
                                                             const std::optional<LocalDateTime>& end_date,
                                                             const PhoneMap* phone_map,
                                                             std::string_view owner_name) const {
    const sqlite::Database& db = connection();
    std::vector<MessageRow> rows = fetch_messages(db, chat_id, start_date, end_date);

    // Reactions quote the text of the message they point at, as stored: only messages of this
    // read (undated ones too) can be quoted.
    std::unordered_map<std::string, std::string> text_by_guid;
    for (const MessageRow& row : rows) {
        if (!row.guid || row.guid->empty()) continue;
        std::optional<std::string> text = row.text;
        if ((!text || text->empty()) && has_bytes(row.attributed_body))
            text = extract_text_from_attributed_body(*row.attributed_body);
        if (text && !text->empty()) text_by_guid[*row.guid] = std::move(*text);
    }

    Statement attachment_stmt = db.prepare(kAttachmentsSql);
    std::vector<MessageRecord> records;
    std::vector<std::pair<std::int64_t, MessageRecord>> undated;  // with their rows' IDs
    const bool bounded = start_date || end_date;
    for (const MessageRow& row : rows) {
        std::optional<LocalDateTime> when = apple_timestamp_to_datetime(row.date);
        // A date of 0 passes a bound before 2001 in SQL, but no date lies within bounds.
        if (!when && bounded) continue;
        const std::int64_t kind = row.associated_message_type;
        if (kind >= 3000 && kind <= 3005) continue;  // a reaction taken back

        MessageRecord record;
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

        if (row.guid && !row.guid->empty()) record.guid = row.guid;
        std::optional<std::string> reaction;
        if (auto emoji = tapback_emoji(kind)) {
            record.reaction_target_guid = detail::tapback_target_guid(row.associated_message_guid);
            auto quoted = text_by_guid.find(*record.reaction_target_guid);
            reaction = detail::reaction_text(*emoji, quoted == text_by_guid.end() ? "" : quoted->second);
        }

        if (has_bytes(row.payload_data)) record.link_preview = parse_rich_link_metadata(*row.payload_data);

        if (row.cache_has_attachments != 0) {
            std::vector<AttachmentRow> attachments = fetch_attachments(attachment_stmt, row.message_id);
            if (record.link_preview) attach_preview_image(*record.link_preview, attachments, backup_);
            file_attachments(record, attachments, backup_);
        }

        record.is_tapback = reaction.has_value();
        record.text = reaction ? std::move(*reaction) : message_text(row).value_or("");
        if (record.dated) {
            records.push_back(std::move(record));
        } else {
            undated.emplace_back(row.message_id, std::move(record));
        }
    }
    // Null dates sort before 0 in SQL; row order is the only order undated messages have.
    std::stable_sort(undated.begin(), undated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [id, record] : undated) records.push_back(std::move(record));
    return records;
}

UnshownMessages iPhoneMessageParser::unshown_messages(std::int64_t chat_id, const std::optional<LocalDateTime>& start_date,
                                                      const std::optional<LocalDateTime>& end_date) const {
    const sqlite::Database& db = connection();
    const std::string date = detail::apple_date_nanoseconds_sql("m.date");
    // As get_messages reads them: a message is within the bounds only when it has a date.
    std::string within = "1";
    if (start_date || end_date) {
        within = "(m.date IS NOT NULL AND m.date != 0";
        if (start_date) within += " AND " + date + " >= ?1";
        if (end_date) within += " AND " + date + " <= ?2";
        within += ")";
    }
    // The column names are fixed texts, never input; iOS 9 and earlier have no reactions.
    const std::string withdrawn = has_message_column(db, "associated_message_type")
                                      ? "m.associated_message_type BETWEEN 3000 AND 3005"
                                      : "0";
    Statement stmt = db.prepare(
        "SELECT COUNT(*) AS listed, "
        "COALESCE(SUM(m.ROWID IS NULL), 0) AS missing, "
        "COALESCE(SUM(m.ROWID IS NOT NULL AND NOT " + within + "), 0) AS outside, "
        "COALESCE(SUM(m.ROWID IS NOT NULL AND " + within + " AND " + withdrawn + "), 0) AS withdrawn "
        "FROM (SELECT DISTINCT message_id FROM chat_message_join WHERE chat_id = ?3 AND message_id IS NOT NULL) j "
        "LEFT JOIN message m ON m.ROWID = j.message_id");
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
