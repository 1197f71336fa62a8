// Fuzz entry point for the reader of old backups' file manifests: any bytes give records or
// InvalidValueError, and every record read holds fields within the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lexora/backup/manifest_mbdb.h"
#include "lexora/core/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto records = lexora::parse_manifest_mbdb({data, size});
        std::size_t held = 0;
        for (const auto& record : records) {
            held += record.domain.size() + record.relative_path.size() + record.properties.size();
            if (record.wrapped_key && record.wrapped_key->size() != 40) std::abort();
        }
        if (held > size) std::abort();
    } catch (const lexora::InvalidValueError&) {
    }
    return 0;
}
