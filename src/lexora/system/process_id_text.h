#pragma once
// The process ID that names of ours carry in decimal, so that a later run can tell whether the
// process that made a file or folder still runs.

#include <optional>
#include <string_view>

namespace lexora::os {

// The process ID written as `digits` (1 to 10 decimal digits, nothing else); absent otherwise.
inline std::optional<long> process_id_of_text(std::string_view digits) {
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    long pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

}  // namespace lexora::os
