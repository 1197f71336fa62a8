/*
 * Wraps the system calls for flushing, process IDs and private folders, and turns interrupts into
 * an orderly end. On POSIX the signal handler writes the signal's number to a pipe, and a watching
 * thread reads it and runs end_after_interrupt; on Windows the console handler calls that
 * directly. It cancels the tokens that InterruptGuards have entered in the shared Guards, waits
 * for them to leave, removes the decrypted files and the private folder, and ends the process. The
 * mutex in Guards covers the token set and the interrupted flag.
 */
#include "lexora/core/process_platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

#include "lexora/core/cancel.h"
#include "lexora/core/errors.h"
#include "lexora/core/os_calls.h"
#include "lexora/core/private_home.h"
#include "lexora/core/temp_registry.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// Operations that an interrupt must let unwind; never destroyed (the process ends from another
// thread while statics may be going away).
struct Guards {
    std::mutex mutex;
    std::condition_variable empty;
    std::set<CancelToken*> tokens;
    bool interrupted = false;
    std::atomic<int> exit_code{0};
};

Guards& guards() {
    static auto* g = new Guards();
    return *g;
}

// The longest wait for guarded operations; after it the clean-up goes ahead even if some have not
// unwound.
constexpr auto GRACE = std::chrono::seconds(10);

// Runs on a thread of its own, never in a signal handler: cancels, waits, cleans up, ends.
[[noreturn]] void end_after_interrupt(int exit_code) {
    Guards& g = guards();
    {
        std::unique_lock lock(g.mutex);
        g.interrupted = true;
        // Stored before the tokens are cancelled, so an operation that unwinds because of it
        // already finds the exit status.
        g.exit_code.store(exit_code);
        for (CancelToken* token : g.tokens) token->cancel();
        // Waiting gives up the mutex, which the guards' destructors need to take their tokens out.
        g.empty.wait_for(lock, GRACE, [&] { return g.tokens.empty(); });
    }
    // Files first: registered ones may lie outside the private folder, where removing that folder
    // would not reach them.
    remove_registered_temp_files();
    remove_private_home();
#ifdef _WIN32
    ExitProcess(static_cast<UINT>(exit_code));
#else
    // Ends without running static destructors or exit handlers, which could pull objects from
    // under threads still at work.
    _exit(exit_code);
#endif
}

#ifdef _WIN32

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        end_after_interrupt(130);
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        end_after_interrupt(143);
    default:
        return FALSE;
    }
}

#else

int signal_pipe[2] = {-1, -1};

// Only what is safe in a handler: hand the number to the watching thread.
void on_signal(int number) {
    // The handler may interrupt code that is about to read errno, and write can change it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t ignored = write(signal_pipe[1], &byte, 1);
    errno = saved;
}

void watch_signals() {
    for (;;) {
        unsigned char number = 0;
        const ssize_t n = read(signal_pipe[0], &number, 1);
        // SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143. The call does not return, so
        // later signals stay unread in the pipe.
        if (n == 1) end_after_interrupt(128 + number);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

#endif

}  // namespace

bool sync_to_disk(const fs::path& path) noexcept {
#ifdef _WIN32
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fs::is_directory(path);  // folders cannot be flushed there
    const bool ok = FlushFileBuffers(handle) != 0 || fs::is_directory(path);
    CloseHandle(handle);
    return ok;
#else
    // Read-only access is enough for fsync and is the only way to open a folder.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
#endif
}

long current_process_id() noexcept {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

bool process_exists(long pid) noexcept {
    // IDs that name no single process count as alive, so no folder is taken for abandoned because
    // of them; kill would also treat 0 and negative values as process groups.
    if (pid <= 0) return true;
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so its exit code
    // decides.
    const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
#else
    // Signal 0 only tests. A process of another user fails with EPERM, not ESRCH, and so counts as
    // existing.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

fs::path make_private_folder(const fs::path& parent, const std::string& prefix) {
#ifdef _WIN32
    // The per-user temporary folder is already private to its user.
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[16];
        // The mask leaves 24 bits, which print as exactly six hex digits; each attempt changes the
        // number, so a taken name leads to another.
        swprintf(suffix, 16, L"%06x", static_cast<unsigned>(GetTickCount64() * 7919u + attempt * 104729u) & 0xFFFFFF);
        fs::path candidate = parent / (fs::path(prefix).wstring() + suffix);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw InputOutputError("Cannot create a private folder in " + os::path_to_utf8(parent));
#else
    // mkdtemp replaces the six X in place, so `pattern` holds the real name afterwards.
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    // mkdtemp makes the folder 0700 whatever the umask says.
    if (!mkdtemp(pattern.data())) {
        throw InputOutputError("Cannot create a private folder in " + os::path_to_utf8(parent) + ": " + std::strerror(errno));
    }
    return fs::path(pattern);
#endif
}

void install_interrupt_handling() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef _WIN32
        SetConsoleCtrlHandler(on_console_event, TRUE);
#else
        // The pipe and its reader must be there before a handler is installed. Without a pipe the
        // signals keep their previous handling.
        if (pipe(signal_pipe) != 0) return;
        fcntl(signal_pipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(signal_pipe[1], F_SETFD, FD_CLOEXEC);
        std::thread(watch_signals).detach();
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        // Interrupted system calls resume where they can; operations learn of the interrupt
        // through their tokens instead.
        action.sa_flags = SA_RESTART;
        // A closed pipe ends the process like an interrupt (`casebind package ... | head`), not
        // half-way through a write with an unfinished archive left behind.
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(number, &action, nullptr);
#endif
    });
}

int interrupt_exit_code() noexcept { return guards().exit_code.load(); }

InterruptGuard::InterruptGuard(CancelToken& token) : token_(token) {
    Guards& g = guards();
    std::lock_guard lock(g.mutex);
    g.tokens.insert(&token_);
    // An operation that starts after the interrupt is cancelled at once instead of running on into
    // the clean-up.
    if (g.interrupted) token_.cancel();
}

InterruptGuard::~InterruptGuard() {
    Guards& g = guards();
    std::lock_guard lock(g.mutex);
    // The wait covers only what is gone by now, so objects to be cleaned up must be destroyed
    // before the guard.
    g.tokens.erase(&token_);
    if (g.tokens.empty()) g.empty.notify_all();
}

}  // namespace lexora
