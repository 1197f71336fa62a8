/*
 * Opens, creates, cuts and positions files through system calls, with one set of functions for
 * Windows and one for POSIX, chosen at compile time. On POSIX the link check and the read-only
 * open share open_below, which descends one folder at a time by descriptor; on Windows the open
 * first checks the path part by part, by name. A raw descriptor belongs to the function that
 * opened it until a FilePtr takes it over, so a failure in between has to close it. Private output
 * and truncation report failure by throwing, the others by their return value.
 */
#include "lexora/core/platform_files.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "lexora/core/errors.h"
#include "lexora/core/os_calls.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void output_failure(const fs::path& path, int error) {
    throw InputOutputError("Cannot write " + os::path_to_utf8(path) + ": " + std::strerror(error));
}

#if defined(_WIN32)

// Attributes that cannot be read count as a link, so a missing or unreadable entry is refused
// rather than followed.
bool is_reparse_point(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

#else

// Walks `relative` from an open descriptor of `folder`, refusing a link at every step, so that
// nothing swapped in between a check and the open can lead elsewhere.
int open_below(const fs::path& folder, const fs::path& relative) {
    // No O_NOFOLLOW here: a link at `folder` itself is followed, only the parts below it are held
    // to the rule.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    // Drops a leading root, so "/a/b" is looked up as "a/b" below `folder`.
    const fs::path parts = relative.relative_path();
    auto it = parts.begin();
    while (it != parts.end()) {
        const std::string name = it->string();
        const bool last = std::next(it) == parts.end();
        // ".." would climb out of the folder. An empty name comes from a trailing slash, which
        // cannot name a regular file.
        if (name.empty() || name == "." || name == "..") {
            ::close(dir);
            return -1;
        }
        // For "a/b/c.db", "a" and "b" must open as folders, each looked up in the descriptor
        // before it; only "c.db" opens without O_DIRECTORY.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        const int next = ::openat(dir, name.c_str(), flags);
        ::close(dir);
        if (next < 0) return -1;
        dir = next;
        ++it;
    }
    // Asks the open descriptor, not the path, so the answer is about the very file that will be
    // read. An empty `relative` ends here too, since `dir` is then still the folder.
    struct stat info {};
    if (::fstat(dir, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(dir);
        return -1;
    }
    // Reads block again, as the caller expects (O_NONBLOCK only kept a FIFO from stalling the open).
    const int status = ::fcntl(dir, F_GETFL);
    if (status >= 0) ::fcntl(dir, F_SETFL, status & ~O_NONBLOCK);
    return dir;
}

#endif

}  // namespace

#if defined(_WIN32)

bool is_reached_without_links(const fs::path& folder, const fs::path& relative) {
    fs::path at = folder;
    for (const fs::path& part : relative.relative_path()) {
        if (part == "." || part == "..") return false;
        at /= part;
        if (is_reparse_point(at)) return false;
    }
    std::error_code ec;
    return fs::is_regular_file(at, ec);
}

FilePtr open_without_links(const fs::path& folder, const fs::path& relative) {
    if (!is_reached_without_links(folder, relative)) return nullptr;
    return FilePtr(_wfopen((folder / relative).c_str(), L"rb"));
}

FilePtr open_private_output(const fs::path& path) {
    // The per-user temporary folder is private to its user; a new file is still made exclusively.
    int fd = -1;
    // _O_EXCL makes the call fail on an existing name, so success means the file is new.
    // _SH_DENYRW keeps others from opening it while it is open here.
    if (_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0) {
        if (errno != EEXIST || is_reparse_point(path)) output_failure(path, errno);
        if (_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0)
            output_failure(path, errno);
    }
    FilePtr file(_fdopen(fd, "wb"));
    if (!file) {
        _close(fd);
        output_failure(path, errno);
    }
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

void truncate_open_file(std::FILE* file, std::uint64_t size) {
    // Bytes still in the C library's buffer would otherwise be written after the cut and could
    // lengthen the file again.
    std::fflush(file);
    if (_chsize_s(_fileno(file), static_cast<long long>(size)) != 0)
        throw InputOutputError(std::string("Cannot cut a decrypted file to size: ") + std::strerror(errno));
}

FilePtr create_new_file(const fs::path& path, bool& already_there) {
    already_there = false;
    int fd = -1;
    if (_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYWR, _S_IREAD | _S_IWRITE) != 0) {
        // Read errno at once: a later call could replace the reason.
        already_there = errno == EEXIST;
        return nullptr;
    }
    FilePtr file(_fdopen(fd, "w+b"));
    if (!file) _close(fd);
    return file;
}

bool seek_file(std::FILE* file, std::int64_t offset, int whence) { return _fseeki64(file, offset, whence) == 0; }

std::int64_t tell_file(std::FILE* file) { return _ftelli64(file); }

void start_writeback(std::FILE*, std::uint64_t, std::uint64_t) noexcept {}

#else

bool is_reached_without_links(const fs::path& folder, const fs::path& relative) {
    const int fd = open_below(folder, relative);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

FilePtr open_without_links(const fs::path& folder, const fs::path& relative) {
    const int fd = open_below(folder, relative);
    if (fd < 0) return nullptr;
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) ::close(fd);
    return file;
}

FilePtr open_private_output(const fs::path& path) {
    // With O_CREAT and O_EXCL a link at `path` also counts as existing, even one that leads
    // nowhere, so nothing is created through it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno != EEXIST) output_failure(path, errno);
        // O_NOFOLLOW turns a link into an error, and O_NONBLOCK makes a FIFO without a reader fail
        // instead of stalling the open.
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) output_failure(path, errno);
        struct stat info {};
        int error = 0;
        if (::fstat(fd, &info) != 0) {
            error = errno;
        } else if (!S_ISREG(info.st_mode)) {
            // fstat succeeded here, so errno holds no reason; EINVAL gives the message one.
            error = EINVAL;
        } else if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
            error = errno;
        }
        if (error != 0) {
            ::close(fd);
            output_failure(path, error);
        }
    }
    FilePtr file(::fdopen(fd, "wb"));
    if (!file) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        output_failure(path, error);
    }
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

void truncate_open_file(std::FILE* file, std::uint64_t size) {
    std::fflush(file);
    if (::ftruncate(::fileno(file), static_cast<off_t>(size)) != 0)
        throw InputOutputError(std::string("Cannot cut a decrypted file to size: ") + std::strerror(errno));
}

FilePtr create_new_file(const fs::path& path, bool& already_there) {
    already_there = false;
    // The umask narrows 0666: with 022 the file becomes 0644.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        already_there = errno == EEXIST;
        return nullptr;
    }
    FilePtr file(::fdopen(fd, "w+b"));
    if (!file) {
        // The caller reads errno for the reason, so close must not change it.
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

bool seek_file(std::FILE* file, std::int64_t offset, int whence) {
    return ::fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

std::int64_t tell_file(std::FILE* file) { return static_cast<std::int64_t>(::ftello(file)); }

// Only a hint to the system: the result is dropped, and the data is not guaranteed to be on disk
// afterwards.
void start_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length) noexcept {
#if defined(__linux__)
    ::sync_file_range(::fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

#endif

}  // namespace lexora
