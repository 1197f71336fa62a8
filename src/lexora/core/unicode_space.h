#pragma once
// The whitespace trimmed from the ends of texts people wrote (message texts, contact names): ASCII
// whitespace and the information separators, NEL, the no-break spaces, every other Unicode space
// separator and the line and paragraph separators.

#include <string_view>

namespace lexora {

bool is_trimmed_space(char32_t c);

// UTF-8 text without such whitespace at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace lexora
