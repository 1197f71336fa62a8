#pragma once
// The file a new archive is written into: libzip writes it through this source, in large
// buffered writes, and the disk starts taking the bytes while the archive is still being written
// (so the flush before the archive takes its name has little left to do).

#include <filesystem>

struct zip;

namespace lexora::zip {

// Creates `path` (which must not exist yet; owner-only when asked) and opens a new, empty archive
// that libzip writes into it on zip_close. Null when the file cannot be made, with
// `already_there` telling whether the name was taken; errno says why otherwise.
::zip* create_archive_file(const std::filesystem::path& path, bool& already_there, bool owner_only);

}  // namespace lexora::zip
