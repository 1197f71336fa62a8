// Fuzz entry point for the attributedBody text decoder: any bytes must give a text or absent,
// with no read outside the input and no failure escaping.

#include <cstddef>
#include <cstdint>

#include "lexora/messages/attributed_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const lexora::ByteSpan blob(data, size);
    const auto text = lexora::extract_text_from_attributed_body(blob);
    if (size == 0) return 0;
    // What the full span finds is cleaned UTF-8, never empty, and it is the answer.
    const auto full = lexora::detail::extract_full_streamtyped_text(blob);
    if (full && (full->empty() || !lexora::detail::is_valid_utf8(*full) || text != full)) __builtin_trap();
    return 0;
}
