/*
 * Trims white space from UTF-8 text by decoding one code point at a time, forwards from the start
 * and then backwards from the end, until one is not in the list. The result is a view into the
 * caller's text, so it is valid only as long as that text is.
 */
#include "lexora/core/unicode_space.h"

#include <algorithm>
#include <cstddef>

namespace lexora {

namespace {

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// The code point of the UTF-8 sequence of `len` bytes at `p` (bytes that are no valid sequence
// give some value, which is then no space of the list).
char32_t code_point(const unsigned char* p, std::size_t len) {
    switch (len) {
        case 1: return p[0];
        case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        default:
            return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
                   (p[3] & 0x3F);
    }
}

}  // namespace

bool is_trimmed_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x20 || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        // Capped at the bytes left, so a sequence cut short at the end is not read past the text.
        const std::size_t len = std::min(sequence_length(p[begin]), end - begin);
        if (!is_trimmed_space(code_point(p + begin, len))) break;
        begin += len;
    }
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte: for E2 80 83 it goes from 83 to E2,
        // decodes U+2003 and drops all three.
        std::size_t lead = end - 1;
        while (lead > begin && (p[lead] & 0xC0) == 0x80) --lead;
        if (!is_trimmed_space(code_point(p + lead, end - lead))) break;
        end = lead;
    }
    return text.substr(begin, end - begin);
}

}  // namespace lexora
