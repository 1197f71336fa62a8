/*
 * Builds the JSON values that commands print for files and message history. The small helpers map
 * an absent optional to null, and the object builders set their keys unconditionally, so a
 * consumer can tell a missing value by null rather than by a missing key. Bytes are represented by
 * count and digest.
 */
#include "cli/record_output.h"

#include "lexora/crypto/backup_crypto.h"

namespace casebind::cli {

lexora::OrderedJson date_json(const std::optional<lexora::LocalDateTime>& when) {
    return when ? lexora::OrderedJson(when->iso8601()) : lexora::OrderedJson(nullptr);
}

lexora::OrderedJson byte_count_json(const std::optional<lexora::Bytes>& data) {
    // Tests presence, not emptiness: zero bytes that are present give 0, and sha256_json gives the
    // digest of empty input for them.
    return data ? lexora::OrderedJson(data->size()) : lexora::OrderedJson(nullptr);
}

lexora::OrderedJson sha256_json(const std::optional<lexora::Bytes>& data) {
    if (!data) return nullptr;
    return lexora::crypto::to_hex(lexora::crypto::sha256(*data));
}

// `size` comes from the caller and may differ from data_size, which counts the bytes actually
// held; with no bytes, data_size and sha256 are null while `size` still stands.
lexora::OrderedJson file_json(const lexora::FileAttachment& file, lexora::OrderedJson size) {
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["content_type"] = file.content_type;
    object["filename"] = json_or_null(file.filename);
    object["size"] = std::move(size);
    object["data_size"] = byte_count_json(file.data);
    object["sha256"] = sha256_json(file.data);
    return object;
}

namespace {

lexora::OrderedJson edit_json(const lexora::MessageEdit& edit) {
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["timestamp"] = edit.timestamp.iso8601();
    object["text"] = json_or_null(edit.text);
    return object;
}

lexora::OrderedJson event_json(const std::optional<lexora::MessageEvent>& event) {
    // A missing event becomes a single null, not an object full of nulls.
    if (!event) return nullptr;
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["kind"] = event->kind;
    object["actor_name"] = event->actor_name;
    object["actor_phone"] = json_or_null(event->actor_phone);
    object["target_name"] = json_or_null(event->target_name);
    object["target_phone"] = json_or_null(event->target_phone);
    object["new_name"] = json_or_null(event->new_name);
    return object;
}

}  // namespace

// Writes into the caller's object, replacing the values of keys of the same names and leaving its
// other keys alone.
void add_history_json(lexora::OrderedJson& object, const lexora::MessageRecord& record) {
    object["guid"] = json_or_null(record.guid);
    // An absent edit list gives null, a present but empty one gives [].
    object["edits"] = list_json(record.edits, edit_json);
    object["edited_at"] = date_json(record.edited_at);
    object["unsent_at"] = date_json(record.unsent_at);
    object["unsent_parts"] = json_or_null(record.unsent_parts);
    object["event"] = event_json(record.event);
    object["reply_to_guid"] = json_or_null(record.reply_to_guid);
    object["deleted_at"] = date_json(record.deleted_at);
}

}  // namespace casebind::cli
