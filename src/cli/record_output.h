#pragma once
// What the commands that print message records share: date options, the JSON forms of optional
// values and of bytes, which are never printed (their count and SHA-256 stand for them), and the
// wiping of a backup's pass phrase.

#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "lexora/core/datetime.h"
#include "lexora/core/json_writer.h"
#include "lexora/messages/message_record.h"

namespace casebind::cli {

// The local date-time of option `name` (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS); absent when the
// option is not given. Throws UsageError for any other text.
std::optional<lexora::LocalDateTime> date_option(const ArgParser& args, const std::string& name);

template <typename T>
lexora::OrderedJson json_or_null(const std::optional<T>& value) {
    return value ? lexora::OrderedJson(*value) : lexora::OrderedJson(nullptr);
}

// The ISO 8601 text of a date-time, or null.
lexora::OrderedJson date_json(const std::optional<lexora::LocalDateTime>& when);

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

// Wipes the pass phrase held in `secret` when the command ends, however it ends.
class PassphraseWipe {
public:
    explicit PassphraseWipe(std::optional<std::string>& secret) : secret_(secret) {}
    ~PassphraseWipe();
    PassphraseWipe(const PassphraseWipe&) = delete;
    PassphraseWipe& operator=(const PassphraseWipe&) = delete;

private:
    std::optional<std::string>& secret_;
};

}  // namespace casebind::cli
