#include "lexora/core/output_silencer.h"

#include <fcntl.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#define CB_DUP _dup
#define CB_DUP2 _dup2
#define CB_CLOSE _close
#define CB_OPEN _open
#define CB_NULL_DEVICE "NUL"
#define CB_WRITE_ONLY _O_WRONLY
#else
#include <unistd.h>
#define CB_DUP dup
#define CB_DUP2 dup2
#define CB_CLOSE close
#define CB_OPEN open
#define CB_NULL_DEVICE "/dev/null"
#define CB_WRITE_ONLY O_WRONLY
#endif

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
    int null_fd = CB_OPEN(CB_NULL_DEVICE, CB_WRITE_ONLY);
    if (null_fd < 0) return;  // nothing to redirect to: leave the streams alone
    r.saved_out = CB_DUP(1);
    r.saved_err = CB_DUP(2);
    if (r.saved_out >= 0) CB_DUP2(null_fd, 1);
    if (r.saved_err >= 0) CB_DUP2(null_fd, 2);
    CB_CLOSE(null_fd);
}

ScopedOutputSilencer::~ScopedOutputSilencer() {
    Redirection& r = redirection();
    std::lock_guard lock(r.mutex);
    if (--r.depth > 0) return;
    flush_all();  // what was buffered inside the scope is discarded with it
    if (r.saved_out >= 0) {
        CB_DUP2(r.saved_out, 1);
        CB_CLOSE(r.saved_out);
        r.saved_out = -1;
    }
    if (r.saved_err >= 0) {
        CB_DUP2(r.saved_err, 2);
        CB_CLOSE(r.saved_err);
        r.saved_err = -1;
    }
}

}  // namespace lexora
