#include "cli/record_output.h"

#include "lexora/crypto/backup_crypto.h"

namespace casebind::cli {

lexora::OrderedJson date_json(const std::optional<lexora::LocalDateTime>& when) {
    return when ? lexora::OrderedJson(when->iso8601()) : lexora::OrderedJson(nullptr);
}

lexora::OrderedJson byte_count_json(const std::optional<lexora::Bytes>& data) {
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
    object["size"] = std::move(size);
    object["data_size"] = byte_count_json(file.data);
    object["sha256"] = sha256_json(file.data);
    return object;
}

}  // namespace casebind::cli
