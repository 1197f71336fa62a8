#include "cli/record_output.h"

#include "lexora/backup_crypto.h"

namespace casebind::cli {

std::optional<lexora::LocalDateTime> date_option(const ArgParser& args, const std::string& name) {
    const std::optional<std::string> text = args.option(name);
    if (!text) return std::nullopt;
    std::optional<lexora::LocalDateTime> when = lexora::parse_local_date_time(*text);
    if (!when) throw UsageError("option '" + name + "' needs a date YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, not '" + *text + "'");
    return when;
}

lexora::OrderedJson byte_count_json(const std::optional<lexora::Bytes>& data) {
    return data ? lexora::OrderedJson(data->size()) : lexora::OrderedJson(nullptr);
}

lexora::OrderedJson sha256_json(const std::optional<lexora::Bytes>& data) {
    if (!data) return nullptr;
    return lexora::crypto::to_hex(lexora::crypto::sha256(*data));
}

PassphraseWipe::~PassphraseWipe() {
    if (secret_) lexora::crypto::cleanse(*secret_);
}

}  // namespace casebind::cli
