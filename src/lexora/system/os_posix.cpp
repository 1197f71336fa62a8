// The POSIX systems' (Linux, macOS) answers to os.h.
#if !defined(_WIN32)

#include "lexora/system/os.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <zip.h>

#include "lexora/core/errors.h"
#include "lexora/system/owner_only.h"

namespace lexora::os {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void output_failure(const fs::path& path, int error) {
    throw InputOutputError("Cannot write " + path_to_utf8(path) + ": " + std::strerror(error));
}

// Walks `relative` from an open descriptor of `folder`, refusing a link at every step, so that
// nothing swapped in between a check and the open can lead elsewhere.
int open_below(const fs::path& folder, const fs::path& relative) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    const fs::path parts = relative.relative_path();
    auto it = parts.begin();
    while (it != parts.end()) {
        const std::string name = it->string();
        const bool last = std::next(it) == parts.end();
        if (name.empty() || name == "." || name == "..") {
            ::close(dir);
            return -1;
        }
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        const int next = ::openat(dir, name.c_str(), flags);
        ::close(dir);
        if (next < 0) return -1;
        dir = next;
        ++it;
    }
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

// Opens an existing private file of ours for rewriting: no link followed, a regular file only,
// and owner-only again before anything is written.
int reopen_private(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) output_failure(path, errno);
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
    } else if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        output_failure(path, error);
    }
    return fd;
}

int signal_pipe[2] = {-1, -1};
void (*interrupt_handler)(int) = nullptr;

// Only what is safe in a handler: hand the number to the watching thread.
void on_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t ignored = write(signal_pipe[1], &byte, 1);
    errno = saved;
}

void watch_signals() {
    for (;;) {
        unsigned char number = 0;
        const ssize_t n = read(signal_pipe[0], &number, 1);
        if (n == 1) interrupt_handler(128 + number);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace

namespace detail {

Creation create_owner_only(const fs::path& path, bool folder) {
    Creation creation;
    if (folder) {
        // The mode asks for owner-only; the umask can only take rights away from it.
        if (::mkdir(path.c_str(), S_IRWXU) == 0) {
            creation.descriptor = 0;
            return creation;
        }
    } else {
        creation.descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (creation.created()) {
            ::fchmod(creation.descriptor, S_IRUSR | S_IWUSR);  // whatever the umask said
            return creation;
        }
    }
    creation.name_taken = errno == EEXIST;
    creation.reason = std::strerror(errno);
    return creation;
}

}  // namespace detail

// ---- Text and names

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

const char* text_line_end() { return "\n"; }

bool local_time(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

// ---- Files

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
    const detail::Creation creation = detail::create_owner_only(path, false);
    if (!creation.created() && !creation.name_taken) {
        throw InputOutputError("Cannot write " + path_to_utf8(path) + ": " + creation.reason);
    }
    const int fd = creation.created() ? creation.descriptor : reopen_private(path);
    FilePtr file(::fdopen(fd, "wb"));
    if (!file) {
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

FilePtr create_new_file(const fs::path& path, bool& already_there, bool owner_only) {
    already_there = false;
    const mode_t mode = owner_only ? (S_IRUSR | S_IWUSR) : 0666;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        already_there = errno == EEXIST;
        return nullptr;
    }
    FilePtr file(::fdopen(fd, "w+b"));
    if (!file) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

bool rename_without_replacing(const fs::path& from, const fs::path& to) {
    const auto failure = [&](int error) {
        return InputOutputError("Cannot write " + path_to_utf8(to) + ": " + std::strerror(error));
    };
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // Some file systems (older network ones) do not know the flag; a hard link is as atomic.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) throw failure(errno);
#endif
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    // File systems without hard links (FAT and exFAT, used on the drives that packages travel
    // on): nothing atomic is left, so the name is checked just before the rename.
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) throw failure(errno);
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) throw failure(errno);
    return true;
}

bool seek_file(std::FILE* file, std::int64_t offset, int whence) {
    return ::fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

std::int64_t tell_file(std::FILE* file) { return static_cast<std::int64_t>(::ftello(file)); }

void start_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length) noexcept {
#if defined(__linux__)
    ::sync_file_range(::fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

bool sync_to_disk(const fs::path& path) noexcept {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    const int error = errno;
    close(fd);
    errno = error;  // the caller tells why
    return ok;
}

::zip* open_zip_archive(const fs::path& path, int flags, int& error_code) {
    return zip_open(path.c_str(), flags, &error_code);
}

::zip_source* zip_file_source(::zip* archive, const fs::path& path) { return zip_source_file(archive, path.c_str(), 0, -1); }

// ---- Processes and interrupts

long current_process_id() noexcept { return static_cast<long>(getpid()); }

bool process_exists(long pid) noexcept {
    if (pid <= 0) return true;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void on_interrupt(void (*handler)(int exit_status)) {
    static std::once_flag once;
    std::call_once(once, [handler] {
        if (pipe(signal_pipe) != 0) return;
        interrupt_handler = handler;
        fcntl(signal_pipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(signal_pipe[1], F_SETFD, FD_CLOEXEC);
        std::thread(watch_signals).detach();
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        // A closed pipe ends the process like an interrupt (`casebind package ... | head`), not
        // half-way through a write with an unfinished archive left behind.
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(number, &action, nullptr);
    });
}

void exit_now(int status) noexcept { _exit(status); }

// ---- Terminal and standard streams

bool is_terminal(int standard_stream) { return isatty(standard_stream) != 0; }

int terminal_columns(int standard_stream) {
    winsize size{};
    if (ioctl(standard_stream, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

struct InputEchoOff::Saved {
    termios terminal;
};

InputEchoOff::InputEchoOff() {
    termios current{};
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &current) != 0) return;
    termios quiet = current;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return;
    saved_ = std::make_unique<Saved>(Saved{current});
}

InputEchoOff::~InputEchoOff() {
    if (saved_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->terminal);
}

int open_null_device() { return open("/dev/null", O_WRONLY); }
int duplicate_descriptor(int fd) { return dup(fd); }
void redirect_descriptor(int from, int onto) { dup2(from, onto); }
void close_descriptor(int fd) { close(fd); }

}  // namespace lexora::os

#endif
