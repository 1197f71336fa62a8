// Windows' answers to os.h.
#if defined(_WIN32)

#include "lexora/system/os.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <share.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <zip.h>

#include "lexora/core/errors.h"
#include "lexora/system/owner_only.h"

namespace lexora::os {

namespace fs = std::filesystem;

namespace {

// Reads the calling thread's last error, so it has to run before another system call replaces that
// value.
std::string last_error_text() {
    return std::system_category().message(static_cast<int>(GetLastError()));
}

// `error` is an errno value of the C runtime; codes from GetLastError are numbered differently and
// go through last_error_text.
[[noreturn]] void output_failure(const fs::path& path, int error) {
    throw InputOutputError("Cannot write " + path_to_utf8(path) + ": " + std::strerror(error));
}

// Owns a security descriptor made by the system's SDDL parser.
struct SecurityDescriptor {
    // The parser allocates this with LocalAlloc, hence LocalFree. SECURITY_ATTRIBUTES only points
    // to it, so the owner must outlive the call that creates the file or folder.
    PSECURITY_DESCRIPTOR value = nullptr;
    ~SecurityDescriptor() {
        if (value) LocalFree(value);
    }
};

// The protected access list of everything made for the owner alone: full access for the current
// user's account, nothing inherited, nothing for anyone else. The account is named rather than
// the owner-rights entry: an elevated administrator's new files belong to the Administrators
// group, and an owner-rights entry would then give them to that group instead of the user (and
// Wine, which keeps no access lists, turns it into a file nobody may delete).
bool make_owner_only_descriptor(SecurityDescriptor& descriptor) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    // This first call has no buffer and only reports the size needed; if it reports none, `size`
    // stays 0 and `named` becomes false.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    LPWSTR sid = nullptr;
    // The SID lies inside `buffer`, which therefore has to live until the SID has been turned into
    // text.
    const bool named = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
                       ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid);
    CloseHandle(token);
    if (!named) return false;
    // D:P begins a protected list, and its single entry allows (A) full file access (FA) to the
    // account whose SID closes it. The text holds a copy, so `sid` can be freed right after.
    const std::wstring text = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor.value,
                                                                nullptr);
}

// Looks at the entry itself, not at what a link leads to. A path whose attributes cannot be read,
// a missing one included, counts as a link, so callers refuse it.
bool is_reparse_point(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// on_interrupt sets this before it registers on_console_event, which calls it without a null
// check.
void (*interrupt_handler)(int) = nullptr;

// The system runs this on a thread of its own, so the handler works beside whatever the other
// threads are doing. The statuses match those of the POSIX side, 128 plus the signal number: 130
// for SIGINT (2) and 143 for SIGTERM (15). FALSE leaves other events to the next handler.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        interrupt_handler(130);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        interrupt_handler(143);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

namespace detail {

Creation create_owner_only(const fs::path& path, bool folder) {
    Creation creation;
    // A protected access list with one entry: full access for the owner, nothing inherited from
    // the folder and nothing for anyone else.
    SecurityDescriptor descriptor;
    // Without the access list nothing is created, rather than something with the folder's
    // inherited rights.
    if (!make_owner_only_descriptor(descriptor)) {
        creation.reason = last_error_text();
        return creation;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor.value;
    // Child processes do not inherit the handle.
    attributes.bInheritHandle = FALSE;
    if (folder) {
        if (CreateDirectoryW(path.c_str(), &attributes)) {
            // There is no descriptor for a folder; 0 only marks the success.
            creation.descriptor = 0;
            return creation;
        }
    } else {
        // CREATE_NEW fails when the name exists, so an existing file is never opened or emptied
        // here. A share mode of 0 keeps others from opening the file until the descriptor is
        // closed.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            // On success the descriptor owns the handle, and closing the descriptor closes both.
            // On failure the handle is still ours to close, and the reason comes from errno, not
            // from GetLastError.
            creation.descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
            if (creation.created()) return creation;
            CloseHandle(file);
            creation.reason = std::strerror(errno);
            return creation;
        }
    }
    // Reached only when the system refused to create the file or folder. CreateFileW reports a
    // taken name as ERROR_FILE_EXISTS and CreateDirectoryW as ERROR_ALREADY_EXISTS, so both are
    // checked.
    const DWORD error = GetLastError();
    creation.name_taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    creation.reason = last_error_text();
    return creation;
}

}  // namespace detail

// ---- Text and names

std::vector<std::string> utf8_arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    // The narrow argv is in the process's code page and can lose characters, so the arguments are
    // split anew from the wide command line.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return args;
    // Starts at 1 to leave out the program's name, as the POSIX side does; fs::path serves only to
    // turn wide text into UTF-8.
    for (int i = 1; i < count; ++i) args.push_back(path_to_utf8(fs::path(wide[i])));
    // The array and its strings are one allocation, so one call frees them all.
    LocalFree(wide);
    return args;
}

const char* text_line_end() { return "\r\n"; }

// Microsoft's localtime_s takes the result first and returns 0 on success.
bool local_time(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

// ---- Files

bool is_reached_without_links(const fs::path& folder, const fs::path& relative) {
    fs::path at = folder;
    // Each step below `folder` is checked in turn: for "a/b.txt" first folder/a, then
    // folder/a/b.txt. `folder` itself may be a link. relative_path drops a drive or leading slash,
    // which would otherwise make /= throw `folder` away.
    for (const fs::path& part : relative.relative_path()) {
        if (part == "." || part == "..") return false;
        at /= part;
        if (is_reparse_point(at)) return false;
    }
    std::error_code ec;
    // The overload with an error code gives false where the other would throw. An empty `relative`
    // ends here with `folder` itself, which is no regular file.
    return fs::is_regular_file(at, ec);
}

FilePtr open_without_links(const fs::path& folder, const fs::path& relative) {
    if (!is_reached_without_links(folder, relative)) return nullptr;
    return FilePtr(_wfopen((folder / relative).c_str(), L"rb"));
}

FilePtr open_private_output(const fs::path& path) {
    const detail::Creation creation = detail::create_owner_only(path, false);
    int fd = creation.descriptor;
    if (!creation.created()) {
        // Only a taken name leads on to rewriting; any other refusal ends here.
        if (!creation.name_taken) throw InputOutputError("Cannot write " + path_to_utf8(path) + ": " + creation.reason);
        // An existing private file of ours is rewritten in place; a link in its place is not followed.
        if (is_reparse_point(path)) output_failure(path, EINVAL);
        // _O_TRUNC empties the old content at once, and _SH_DENYRW refuses other opens for reading
        // or writing while this one lasts.
        if (_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0)
            output_failure(path, errno);
    }
    FilePtr file(_fdopen(fd, "wb"));
    if (!file) {
        _close(fd);
        output_failure(path, errno);
    }
    // Without a buffer each write goes straight to the descriptor, so a write error shows at that
    // write and not only at closing.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

void truncate_open_file(std::FILE* file, std::uint64_t size) {
    // Data still in the stream's buffer would otherwise be written after the cut and could
    // lengthen the file again.
    std::fflush(file);
    if (_chsize_s(_fileno(file), static_cast<long long>(size)) != 0)
        throw InputOutputError(std::string("Cannot cut a decrypted file to size: ") + std::strerror(errno));
}

// Failure gives a null pointer, not an exception; `already_there` tells a taken name from other
// causes.
FilePtr create_new_file(const fs::path& path, bool& already_there, bool owner_only) {
    already_there = false;
    int fd = -1;
    if (owner_only) {
        // The same protected access list as every private file: the owner alone, nothing inherited.
        SecurityDescriptor descriptor;
        if (!make_owner_only_descriptor(descriptor)) {
            errno = EACCES;
            return nullptr;
        }
        SECURITY_ATTRIBUTES attributes{};
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = descriptor.value;
        // Others may read the file while it is open but not write to it, as with _SH_DENYWR in the
        // ordinary case below.
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &attributes,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            already_there = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
            // CreateFileW does not set errno as the C runtime's open does, so its error is
            // translated: a taken name to EEXIST, a full disk to ENOSPC, anything else to EACCES.
            errno = already_there ? EEXIST : error == ERROR_DISK_FULL ? ENOSPC : EACCES;
            return nullptr;
        }
        fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
        if (fd < 0) {
            CloseHandle(handle);
            return nullptr;
        }
        FilePtr file(_fdopen(fd, "w+b"));
        // The stream takes over the descriptor only when _fdopen succeeds.
        if (!file) _close(fd);
        return file;
    }
    if (_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYWR, _S_IREAD | _S_IWRITE) != 0) {
        already_there = errno == EEXIST;
        return nullptr;
    }
    FilePtr file(_fdopen(fd, "w+b"));
    if (!file) _close(fd);
    return file;
}

bool rename_without_replacing(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken, in one step.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    // MOVEFILE_COPY_ALLOWED is not given either, so a move to another volume fails and ends in the
    // exception below.
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    throw InputOutputError("Cannot write " + path_to_utf8(to) + ": " + last_error_text());
}

// long has 32 bits on Windows, so plain fseek could not reach past 2 GiB.
bool seek_file(std::FILE* file, std::int64_t offset, int whence) { return _fseeki64(file, offset, whence) == 0; }

std::int64_t tell_file(std::FILE* file) { return _ftelli64(file); }

void start_writeback(std::FILE*, std::uint64_t, std::uint64_t) noexcept {}

bool sync_to_disk(const fs::path& path) noexcept {
    // FlushFileBuffers needs a handle with write access, and FILE_FLAG_BACKUP_SEMANTICS is what
    // lets CreateFileW open a folder. Sharing for reading and writing allows the flush while
    // another handle has the file open.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fs::is_directory(path);  // folders cannot be flushed there
    // A folder counts as synced even when the flush is refused.
    const bool ok = FlushFileBuffers(handle) != 0 || fs::is_directory(path);
    CloseHandle(handle);
    return ok;
}

::zip* open_zip_archive(const fs::path& path, int flags, int& error_code) {
    zip_error_t error;
    zip_error_init(&error);
    // The source takes the wide path as it is, without a detour through a narrow encoding.
    zip_source_t* source = zip_source_win32w_create(path.c_str(), 0, -1, &error);
    zip_t* archive = nullptr;
    if (source) {
        archive = zip_open_from_source(source, flags, &error);
        // An opened archive owns its source; after a failed open it is still ours to free.
        if (!archive) zip_source_free(source);
    }
    error_code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return archive;
}

::zip_source* zip_file_source(::zip* archive, const fs::path& path) { return zip_source_win32w(archive, path.c_str(), 0, -1); }

// ---- Processes and interrupts

long current_process_id() noexcept { return static_cast<long>(GetCurrentProcessId()); }

bool process_exists(long pid) noexcept {
    // No real process is meant, and true is the careful answer: remove_abandoned_unfinished_files
    // then keeps the file.
    if (pid <= 0) return true;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // ERROR_INVALID_PARAMETER means that no process has this ID. Other refusals, such as denied
    // access, mean that there is one we may not open.
    if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    // An ended process can still be opened while somebody holds a handle to it, so the exit code
    // decides.
    const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}

void on_interrupt(void (*handler)(int exit_status)) {
    static std::once_flag once;
    // Only the first call takes effect; a handler passed later is ignored.
    std::call_once(once, [handler] {
        interrupt_handler = handler;
        SetConsoleCtrlHandler(on_console_event, TRUE);
    });
}

// Stacks are not unwound, so destructors of local objects do not run; cleanup that matters has to
// be done before this call.
void exit_now(int status) noexcept { ExitProcess(static_cast<UINT>(status)); }

// ---- Terminal and standard streams

bool is_terminal(int standard_stream) { return _isatty(standard_stream) != 0; }

int terminal_columns(int standard_stream) {
    // Numbers other than 0 and 1 are taken as standard error.
    const DWORD which = standard_stream == 0 ? STD_INPUT_HANDLE : standard_stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(which), &info)) return 0;
    // Both edges are inclusive: a window from column 0 to 119 has 119 - 0 + 1 = 120 columns. This
    // is the visible window, not the possibly wider buffer. A stream that is no console screen has
    // already returned 0.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

struct InputEchoOff::Saved {
    HANDLE console;
    DWORD mode;
};

InputEchoOff::InputEchoOff() {
    HANDLE console = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when input comes from a pipe or file; saved_ then stays empty and the
    // destructor changes nothing.
    if (console == INVALID_HANDLE_VALUE || console == nullptr || !GetConsoleMode(console, &mode)) return;
    // Only the echo bit is cleared, so line editing and Ctrl+C work as before.
    if (!SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return;
    // Keeps the mode from before the change, which the destructor puts back on the same console.
    saved_ = std::make_unique<Saved>(Saved{console, mode});
}

InputEchoOff::~InputEchoOff() {
    if (saved_) SetConsoleMode(saved_->console, saved_->mode);
}

int open_null_device() { return _open("NUL", _O_WRONLY); }
int duplicate_descriptor(int fd) { return _dup(fd); }
// _dup2 closes what `onto` held, so a caller who wants it back has to keep a copy from
// duplicate_descriptor first.
void redirect_descriptor(int from, int onto) { _dup2(from, onto); }
void close_descriptor(int fd) { _close(fd); }

}  // namespace lexora::os

#endif
