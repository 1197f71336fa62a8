/*
 * Implements the same set of system calls twice, over the Windows API and over POSIX, followed by
 * type naming and path conversions that both share. Private files are created exclusively with
 * owner-only access and closed again, so the caller receives a path and not an open handle.
 * Console echo is switched off by one object that keeps the earlier mode and puts it back when
 * destroyed. Archives are opened through libzip with the path in its native form.
 */
#include "lexora/core/os_calls.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <zip.h>

#include "lexora/core/errors.h"

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>
#include <fcntl.h>
#include <sddl.h>

#include <shellapi.h>

#include <random>

#else

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#endif

#if !defined(_MSC_VER)
#include <cxxabi.h>
#endif

namespace lexora::os {

namespace fs = std::filesystem;

#if defined(_WIN32)

namespace {

// Reads the calling thread's last error, so it has to run before another system call replaces it.
std::string last_error_text() {
    return std::system_category().message(static_cast<int>(GetLastError()));
}

// Ten characters out of 36 allow about 3.7 * 10^15 names, so clashes are rare and the caller's
// retry settles them.
std::string random_part() {
    std::random_device device;  // the system's cryptographic source on Windows
    std::uniform_int_distribution<unsigned> digit(0, 35);
    std::string part;
    for (int i = 0; i < 10; ++i) part.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[digit(device)]);
    return part;
}

// Owns a security descriptor made by the system's SDDL parser.
struct SecurityDescriptor {
    PSECURITY_DESCRIPTOR value = nullptr;
    // The system allocates the descriptor with LocalAlloc, so LocalFree is its matching release.
    ~SecurityDescriptor() {
        if (value) LocalFree(value);
    }
};

}  // namespace

// The Microsoft function takes the result first and returns an error number, the reverse of
// localtime_r's arguments and a different sign of success.
bool local_time(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

fs::path create_private_file(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
    // A protected access list with one entry: full access for the file's owner, nothing
    // inherited from the folder and nothing for anyone else.
    SecurityDescriptor descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                              &descriptor.value, nullptr)) {
        throw InputOutputError("Cannot create a temporary file: " + last_error_text());
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    // Only the pointer is stored, so `descriptor` has to live until the last CreateFileW call.
    attributes.lpSecurityDescriptor = descriptor.value;
    attributes.bInheritHandle = FALSE;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = folder / (std::string(prefix) + random_part() + std::string(suffix));
        // CREATE_NEW makes the check for an existing name and the creation one step. The share
        // mode of 0 keeps others from opening the file while this handle is open.
        HANDLE file = CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return candidate;
        }
        // Only a name clash is worth another try; a missing folder, for example, would fail the
        // same way each time.
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    throw InputOutputError("Cannot create a temporary file: " + last_error_text());
}

bool is_terminal(int standard_stream) { return _isatty(standard_stream) != 0; }

struct InputEchoOff::Saved {
    HANDLE console;
    DWORD mode;
};

// GetConsoleMode fails for a file or a pipe, so redirected input is left alone. `saved_` is set
// only after the mode has changed, and the destructor therefore restores nothing that this object
// did not alter.
InputEchoOff::InputEchoOff() {
    HANDLE console = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || console == nullptr || !GetConsoleMode(console, &mode)) return;
    if (!SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return;
    saved_ = std::make_unique<Saved>(Saved{console, mode});
}

InputEchoOff::~InputEchoOff() {
    if (saved_) SetConsoleMode(saved_->console, saved_->mode);
}

int open_null_device() { return _open("NUL", _O_WRONLY); }
int duplicate_descriptor(int fd) { return _dup(fd); }
// Whatever `onto` referred to is closed first. Afterwards both descriptors are open, so `from`
// still has to be closed by its owner.
void redirect_descriptor(int from, int onto) { _dup2(from, onto); }
void close_descriptor(int fd) { _close(fd); }

const char* text_line_end() { return "\r\n"; }

::zip* open_zip_archive(const fs::path& path, int flags, int& error_code) {
    zip_error_t error;
    zip_error_init(&error);
    // Start 0 and length -1 stand for the whole file.
    zip_source_t* source = zip_source_win32w_create(path.c_str(), 0, -1, &error);
    zip_t* archive = nullptr;
    if (source) {
        archive = zip_open_from_source(source, flags, &error);
        // A successful open takes over the source; after a failed one it still belongs to this
        // function.
        if (!archive) zip_source_free(source);
    }
    // Read before the error object is released, so that the caller gets the same kind of code as
    // zip_open gives on POSIX.
    error_code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return archive;
}

::zip_source* zip_file_source(::zip* archive, const fs::path& path) { return zip_source_win32w(archive, path.c_str(), 0, -1); }

std::vector<std::string> utf8_arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return args;
    // Counting starts at 1 to leave out the program's name.
    for (int i = 1; i < count; ++i) args.push_back(path_to_utf8(fs::path(wide[i])));
    // The pointers and the strings they point to share one block, so a single call frees them all.
    LocalFree(wide);
    return args;
}

#else

bool local_time(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

fs::path create_private_file(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
    // The pattern is handed to the system as the native narrow name it is.
    std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
    // mkstemps needs the suffix length to find the six X's, 3 for ".db". It overwrites them in
    // place, so `pattern` holds the real name afterwards.
    pattern += suffix;
    // mkstemps creates the file exclusively with mode 0600 whatever the umask says.
    int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw InputOutputError("Cannot create a temporary file: " + std::string(std::strerror(errno)));
    fchmod(fd, S_IRUSR | S_IWUSR);
    close(fd);
    return fs::path(pattern);
}

bool is_terminal(int standard_stream) { return isatty(standard_stream) != 0; }

struct InputEchoOff::Saved {
    termios terminal;
};

InputEchoOff::InputEchoOff() {
    termios current{};
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &current) != 0) return;
    termios quiet = current;
    // Only echo goes; line editing and Ctrl+C keep working.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed but not yet read, so keys pressed before echo went off
    // are not taken as part of the answer.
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

const char* text_line_end() { return "\n"; }

::zip* open_zip_archive(const fs::path& path, int flags, int& error_code) {
    return zip_open(path.c_str(), flags, &error_code);
}

::zip_source* zip_file_source(::zip* archive, const fs::path& path) { return zip_source_file(archive, path.c_str(), 0, -1); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    // With an `argc` of 0, argv + 1 would lie past the end of the range, so the range is formed
    // only when there is an argument.
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

#endif

std::string type_name(const std::type_info& type) {
#if defined(_MSC_VER)
    return type.name();  // already the readable name
#else
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. For example,
    // St13runtime_error becomes std::runtime_error.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    // A name that cannot be demangled is returned as it is. Either way the text is copied into the
    // string before the buffer is freed.
    return status == 0 && demangled ? demangled.get() : type.name();
#endif
}

std::string path_to_utf8(const fs::path& path) {
    // In C++20 u8string gives char8_t text, which does not convert to std::string, so the bytes
    // are copied unchanged.
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The char8_t string tells the path that the text is UTF-8; plain char text would be read in the
// ANSI code page on Windows.
fs::path utf8_to_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace lexora::os
