#pragma once
// The few calls that differ between POSIX systems and Windows and that the rest of the library
// must not make itself: flushing to disk, process IDs, private folders, and the interrupts (a
// terminate signal, a closed console) that must not leave decrypted data behind.

#include <filesystem>
#include <string>

namespace lexora {

class CancelToken;

// Flushes a file's or a folder's entry to disk. False when the system refuses.
bool sync_to_disk(const std::filesystem::path& path) noexcept;

long current_process_id() noexcept;
// False only when no process of that ID exists any more.
bool process_exists(long pid) noexcept;

// Makes a new folder in `parent` named `prefix` plus six random characters, accessible to the
// current user only from its first moment. Throws InputOutputError.
std::filesystem::path make_private_folder(const std::filesystem::path& parent, const std::string& prefix);

// Both programs call this first thing. From then on SIGINT, SIGTERM and SIGHUP (on Windows the
// console's Ctrl+C, close, logoff and shutdown events) end the process with 128 + the signal's
// number (130, 143, 129) once every operation that holds an InterruptGuard has unwound (at most a
// few seconds), after removing every decrypted copy and the process's private folder.
void install_interrupt_handling();

// The exit status an interrupt is ending the process with (130, 143, 129), or 0 when none came.
// A program whose operation unwound because of it ends with that status too.
int interrupt_exit_code() noexcept;

// While it lives, an interrupt cancels `token` and waits for the guard to go away (its operation
// cleaned up) before the process ends.
class InterruptGuard {
public:
    explicit InterruptGuard(CancelToken& token);
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    CancelToken& token_;
};

}  // namespace lexora
