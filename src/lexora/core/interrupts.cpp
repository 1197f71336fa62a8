#include "lexora/core/interrupts.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "lexora/core/cancel.h"
#include "lexora/core/private_home.h"
#include "lexora/core/temp_registry.h"
#include "lexora/system/os.h"

namespace lexora {

namespace {

// Operations that an interrupt must let unwind; never destroyed (the process ends from another
// thread while statics may be going away).
struct Guards {
    std::mutex mutex;
    std::condition_variable empty;
    // A token may be guarded twice (a caller's guard around a build that guards it again): each
    // guard holds the interrupt until it goes.
    std::multiset<CancelToken*> tokens;
    bool interrupted = false;
    // An operation's result is in place: an interrupt ends the process as if it had not come.
    bool finished = false;
    std::atomic<int> exit_code{0};
};

Guards& guards() {
    static auto* g = new Guards();
    return *g;
}

constexpr auto GRACE = std::chrono::seconds(10);

// Runs on the platform's interrupt thread, never in a signal handler: cancels, waits, cleans up,
// ends.
void end_after_interrupt(int exit_code) {
    Guards& g = guards();
    {
        std::unique_lock lock(g.mutex);
        g.interrupted = true;
        if (g.finished) exit_code = 0;
        g.exit_code.store(exit_code);
        for (CancelToken* token : g.tokens) token->cancel();
        g.empty.wait_for(lock, GRACE, [&] { return g.tokens.empty(); });
    }
    remove_registered_temp_files();
    remove_private_home();
    os::exit_now(exit_code);
}

}  // namespace

void install_interrupt_handling() { os::on_interrupt(end_after_interrupt); }

int interrupt_exit_code() noexcept { return guards().exit_code.load(); }

InterruptGuard::InterruptGuard(CancelToken& token) : token_(token) {
    Guards& g = guards();
    std::lock_guard lock(g.mutex);
    g.tokens.insert(&token_);
    if (g.interrupted) token_.cancel();
    if (!g.interrupted) g.finished = false;  // a new operation: interrupting it matters again
}

void InterruptGuard::finish_with(const std::function<void()>& step) {
    Guards& g = guards();
    std::lock_guard lock(g.mutex);
    if (g.interrupted) throw OperationCancelled();
    step();
    g.finished = true;
}

InterruptGuard::~InterruptGuard() {
    Guards& g = guards();
    std::lock_guard lock(g.mutex);
    g.tokens.erase(g.tokens.find(&token_));
    if (g.tokens.empty()) g.empty.notify_all();
}

}  // namespace lexora
