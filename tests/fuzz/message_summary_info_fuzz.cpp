// Fuzz entry point for the message summary decoder: any bytes must give a summary within its
// bounds or be refused as no summary (InvalidValueError), with no other failure escaping.

#include <cstddef>
#include <cstdint>

#include "lexora/core/errors.h"
#include "lexora/messages/message_summary_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto info = lexora::decode_message_summary_info(lexora::Bytes(data, data + size));
        if (info.edited_parts.size() > lexora::MAX_SUMMARY_PARTS || info.unsent_parts.size() > lexora::MAX_SUMMARY_PARTS)
            __builtin_trap();
        for (const auto& part : info.edited_parts) {
            if (part.part < 0 || part.versions.size() > lexora::MAX_SUMMARY_VERSIONS) __builtin_trap();
        }
    } catch (const lexora::InvalidValueError&) {
    }
    return 0;
}
