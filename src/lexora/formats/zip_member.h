#pragma once
// What every member we write keeps to, whether ZipWriter adds it from a file or streams it: its
// name and its compression.

#include <string_view>

namespace lexora::zip {

// Deflate level of every member we write (the compressor's default).
inline constexpr int DEFLATE_LEVEL = 6;

// A name we write: relative, "/" as separator, no empty, "." or ".." parts, no backslash.
bool is_plain_member_name(std::string_view name);

}  // namespace lexora::zip
