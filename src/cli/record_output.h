#pragma once
// What the commands that print message records share: the JSON forms of optional values and of
// bytes, which are never printed (their count and SHA-256 stand for them).

#include <optional>
#include <string>
#include <vector>

#include "cli_support/arguments.h"
#include "lexora/core/datetime.h"
#include "lexora/core/json_writer.h"
#include "lexora/messages/message_record.h"

namespace casebind::cli {

template <typename T>
lexora::OrderedJson json_or_null(const std::optional<T>& value) {
    return value ? lexora::OrderedJson(*value) : lexora::OrderedJson(nullptr);
}

// The ISO 8601 text of a date-time, or null.
lexora::OrderedJson date_json(const std::optional<lexora::LocalDateTime>& when);
std::optional<std::string> date_text(const std::optional<lexora::LocalDateTime>& when);

// The number of bytes, or null when there are none to count.
lexora::OrderedJson byte_count_json(const std::optional<lexora::Bytes>& data);
// Lower-case hexadecimal SHA-256 of the bytes, or null.
lexora::OrderedJson sha256_json(const std::optional<lexora::Bytes>& data);

// An array of the entries' JSON forms, or null when the sequence is absent.
template <typename Entry, typename ToJson>
lexora::OrderedJson list_json(const std::optional<std::vector<Entry>>& entries, ToJson to_json) {
    if (!entries) return nullptr;
    lexora::OrderedJson array = lexora::OrderedJson::array();
    for (const auto& entry : *entries) array.push_back(to_json(entry));
    return array;
}

// A video, audio or other file: its type, name, the size its source states (`size`), and the
// byte count and SHA-256 of the bytes read.
lexora::OrderedJson file_json(const lexora::FileAttachment& file, lexora::OrderedJson size);

// Adds what happened to a message after it was sent: `guid`, `edits`, `edited_at`, `unsent_at`,
// `unsent_parts`, `event`, `reply_to_guid` and `deleted_at`, each null when the record has none
// (an Android record has none of them).
void add_history_json(lexora::OrderedJson& object, const lexora::MessageRecord& record);
// The same members, written as they are made.
void write_history_json(lexora::JsonWriter& json, const lexora::MessageRecord& record);


}  // namespace casebind::cli
