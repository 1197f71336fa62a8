// Fuzz entry point for the link preview reader: any bytes must give a preview with a URL or
// absent, with no failure escaping.

#include <cstddef>
#include <cstdint>

#include "lexora/messages/link_preview.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto preview = lexora::parse_rich_link_metadata(std::span<const std::uint8_t>(data, size));
    if (preview && preview->url.empty()) __builtin_trap();
    return 0;
}
