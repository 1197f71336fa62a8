#pragma once
// The interrupts (a terminate signal, a closed console or pipe) that must not leave decrypted
// data behind: they cancel what is running, wait for it to clean up, remove the process's private
// folder and every decrypted copy, and only then end the process.

#include <functional>

namespace lexora {

class CancelToken;

// Both programs call this first thing. From then on SIGINT, SIGTERM, SIGHUP and a closed pipe (on
// Windows the console's Ctrl+C, close, logoff and shutdown events) end the process with 128 + the
// signal's number (130, 143, 129, 141) once every operation that holds an InterruptGuard has
// unwound (at most a few seconds), after removing every decrypted copy and the process's private
// folder.
void install_interrupt_handling();

// The exit status an interrupt is ending the process with (130, 143, 129, 141), or 0 when none
// came. A program whose operation unwound because of it ends with that status too.
int interrupt_exit_code() noexcept;

// While it lives, an interrupt cancels `token` and waits for the guard to go away (its operation
// cleaned up) before the process ends.
class InterruptGuard {
public:
    explicit InterruptGuard(CancelToken& token);
    ~InterruptGuard();

    // Runs `step`, the one after which the operation's result is in place for good (a package
    // taking its name), unless an interrupt came first: then it throws OperationCancelled without
    // running it. No interrupt falls between the step and its outcome. Once the step has
    // succeeded, an interrupt no longer gives the process its status: the process ends with 0,
    // after every guard (the caller's, kept while it tells the result) has gone, until the next
    // guarded operation begins.
    void finish_with(const std::function<void()>& step);
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    CancelToken& token_;
};

}  // namespace lexora
