/*
 * Turns the optional parts of a message record into JSON, with null for whatever is absent. The
 * small helpers for dates, byte counts and hashes feed the larger builders for files, edits and
 * events. A message's history is listed once, in put_history, which hands each key and value to a
 * callback; one caller stores them in an object, the other sends them to a writer, so both forms
 * keep the same keys and order.
 */
#include "cli/record_output.h"

#include "lexora/crypto/backup_crypto.h"

namespace casebind::cli {

std::optional<std::string> date_text(const std::optional<lexora::LocalDateTime>& when) {
    // The explicit optional gives both branches a common type; a bare string and nullopt have
    // none.
    return when ? std::optional(when->iso8601()) : std::nullopt;
}

lexora::OrderedJson date_json(const std::optional<lexora::LocalDateTime>& when) { return json_or_null(date_text(when)); }

lexora::OrderedJson byte_count_json(const std::optional<lexora::Bytes>& data) {
    // Presence decides, not length: data that is present but empty gives 0, not null.
    return data ? lexora::OrderedJson(data->size()) : lexora::OrderedJson(nullptr);
}

lexora::OrderedJson sha256_json(const std::optional<lexora::Bytes>& data) {
    if (!data) return nullptr;
    return lexora::crypto::to_hex(lexora::crypto::sha256(*data));
}

lexora::OrderedJson file_json(const lexora::FileAttachment& file, lexora::OrderedJson size) {
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["content_type"] = file.content_type;
    object["filename"] = json_or_null(file.filename);
    // The stated size comes from the caller and is not compared with data_size, so the two may
    // differ. When the file holds no data, data_size and sha256 are both null while size keeps its
    // value.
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

// The history's members in their order, each handed to `put` as a key and its value.
template <typename Put>
void put_history(const lexora::MessageRecord& record, Put put) {
    put("guid", json_or_null(record.guid));
    // A present but empty edit list gives [], an absent one null.
    put("edits", list_json(record.edits, edit_json));
    put("edited_at", date_json(record.edited_at));
    put("unsent_at", date_json(record.unsent_at));
    put("unsent_parts", json_or_null(record.unsent_parts));
    put("event", event_json(record.event));
    put("reply_to_guid", json_or_null(record.reply_to_guid));
    put("deleted_at", date_json(record.deleted_at));
}

}  // namespace

void add_history_json(lexora::OrderedJson& object, const lexora::MessageRecord& record) {
    // A key already in the object is overwritten.
    put_history(record, [&](const char* key, lexora::OrderedJson value) { object[key] = std::move(value); });
}

void write_history_json(lexora::JsonWriter& json, const lexora::MessageRecord& record) {
    put_history(record, [&](const char* key, const lexora::OrderedJson& value) { json.field(key, value); });
}

}  // namespace casebind::cli
