#pragma once
// Sends the process's standard output and standard error to nowhere for the life of a scope, and
// restores them whatever happens. The redirection is process-wide; nested and concurrent scopes
// share one redirection that ends when the last of them ends.

namespace lexora {

class ScopedOutputSilencer {
public:
    ScopedOutputSilencer();
    ~ScopedOutputSilencer();
    ScopedOutputSilencer(const ScopedOutputSilencer&) = delete;
    ScopedOutputSilencer& operator=(const ScopedOutputSilencer&) = delete;
};

}  // namespace lexora
