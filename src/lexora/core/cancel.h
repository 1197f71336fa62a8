#pragma once
// Cooperative cancellation of a long operation: whoever wants it stopped (a signal, a closing
// window) sets the token; the operation looks at it at its next step and unwinds with
// OperationCancelled, cleaning up as it does for any other failure.

#include <atomic>

#include "lexora/core/errors.h"

namespace lexora {

class OperationCancelled : public Error {
public:
    OperationCancelled() : Error("The operation was cancelled") {}
    const char* kind() const noexcept override { return "Cancelled"; }
};

class CancelToken {
public:
    void cancel() noexcept { requested_.store(true, std::memory_order_relaxed); }
    // Ready for the next operation.
    void reset() noexcept { requested_.store(false, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return requested_.load(std::memory_order_relaxed); }
    void check() const {
        if (cancelled()) throw OperationCancelled();
    }

private:
    std::atomic<bool> requested_{false};
};

}  // namespace lexora
