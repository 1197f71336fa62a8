#pragma once
// File operations whose safe form differs between POSIX and Windows: reading a backup's stored
// files without following links, and creating files for decrypted data that no one else can read
// or redirect. Everything system-specific about them lives in this file pair.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace lexora {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept {
        if (file) std::fclose(file);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Whether `folder / relative` is a regular file reached without passing a symbolic link (on
// Windows: any reparse point) at or below `folder`'s children. Links above, or the folder itself,
// are the user's own arrangement (a backup folder moved to another disk, say) and are followed.
// A backup's author can lay links inside the folder, and with them make us read (and put into a
// package) any file the user can read.
bool is_reached_without_links(const std::filesystem::path& folder, const std::filesystem::path& relative);

// Opens `folder / relative` for reading with no link followed below `folder`, race-free where
// the system allows it. Nothing when the file is missing, is no regular file, or a link is in
// the way.
FilePtr open_without_links(const std::filesystem::path& folder, const std::filesystem::path& relative);

// Opens a file for decrypted output, unbuffered (so no copy of the plaintext waits in a buffer
// the C library frees without wiping). A new file is created exclusively with owner-only
// permissions from its first moment; an existing one (a private temporary file we made) is
// truncated without following a link and made owner-only before anything is written. Throws
// InputOutputError.
FilePtr open_private_output(const std::filesystem::path& path);

// Cuts an open file to `size` bytes. Throws InputOutputError.
void truncate_open_file(std::FILE* file, std::uint64_t size);

// Creates `path` for writing and seeking, only if nothing is there yet (no link followed), with
// the ordinary permissions of a file the user makes. Null when it cannot, with `already_there`
// telling whether something had the name; errno says why.
FilePtr create_new_file(const std::filesystem::path& path, bool& already_there);

// Seeking and telling with 64-bit offsets. Seeking returns false on failure, telling -1.
bool seek_file(std::FILE* file, std::int64_t offset, int whence);
std::int64_t tell_file(std::FILE* file);

// Starts writing the file's already flushed bytes in [offset, offset + length) to the disk
// without waiting for them, so that a flush to disk at the end finds little left to write. Does
// nothing where the system has no such call.
void start_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length) noexcept;

}  // namespace lexora
