#include "lexora/core/output_silencer.h"

#include <cstdio>
#include <iostream>
#include <mutex>

#include "lexora/system/os.h"

namespace lexora {

namespace {

struct Redirection {
    std::mutex mutex;
    int depth = 0;
    int saved_out = -1;
    int saved_err = -1;
};

Redirection& redirection() {
    static Redirection instance;
    return instance;
}

void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

ScopedOutputSilencer::ScopedOutputSilencer() {
    Redirection& r = redirection();
    std::lock_guard lock(r.mutex);
    if (r.depth++ > 0) return;
    flush_all();  // what was written before the scope still goes out
    int null_fd = os::open_null_device();
    if (null_fd < 0) return;  // nothing to redirect to: leave the streams alone
    r.saved_out = os::duplicate_descriptor(1);
    r.saved_err = os::duplicate_descriptor(2);
    if (r.saved_out >= 0) os::redirect_descriptor(null_fd, 1);
    if (r.saved_err >= 0) os::redirect_descriptor(null_fd, 2);
    os::close_descriptor(null_fd);
}

ScopedOutputSilencer::~ScopedOutputSilencer() {
    Redirection& r = redirection();
    std::lock_guard lock(r.mutex);
    if (--r.depth > 0) return;
    flush_all();  // what was buffered inside the scope is discarded with it
    if (r.saved_out >= 0) {
        os::redirect_descriptor(r.saved_out, 1);
        os::close_descriptor(r.saved_out);
        r.saved_out = -1;
    }
    if (r.saved_err >= 0) {
        os::redirect_descriptor(r.saved_err, 2);
        os::close_descriptor(r.saved_err);
        r.saved_err = -1;
    }
}

}  // namespace lexora
