#pragma once
// Inside the platform folder only: the one call each system answers for creating a file or folder
// that nobody but its owner can open, from its first moment. The named and random forms in
// os_common.cpp stand on it.

#include <filesystem>
#include <string>

namespace lexora::os::detail {

struct Creation {
    int descriptor = -1;   // a new file's, open for writing in binary mode; 0 for a folder
    bool name_taken = false;
    std::string reason;    // the system's words when it failed
    bool created() const { return descriptor >= 0; }
};

// Creates `path` (a folder when `folder`) only if nothing has that name, following no link, with
// access for the current user alone.
Creation create_owner_only(const std::filesystem::path& path, bool folder);

}  // namespace lexora::os::detail
