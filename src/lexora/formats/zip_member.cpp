/*
 * Accepts or rejects a member name by walking its "/"-separated parts, stopping at the first bad
 * one.
 */
#include "lexora/formats/zip_member.h"

namespace lexora::zip {

bool is_plain_member_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    // A NUL would cut the name short where it is passed on as c_str().
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        // For "a/b" start goes 0, 2, 4; 4 exceeds the size 3 and ends the loop.
        start = end + 1;
    }
    return true;
}

}  // namespace lexora::zip
