#pragma once
// What a SQLite write-ahead log holds for a reader: how many of its frames a connection applies.

#include <cstdint>
#include <filesystem>

namespace lexora::sqlite {

// The frames of the write-ahead log at `wal` that a reader applies: those up to the last commit
// frame of the unbroken run that carries the header's salts and whose running checksums hold,
// as SQLite recovers a log. 0 for a file that is no write-ahead log or holds no commit. Throws
// InputOutputError when the file cannot be read.
std::uint64_t applied_wal_frames(const std::filesystem::path& wal);

}  // namespace lexora::sqlite
