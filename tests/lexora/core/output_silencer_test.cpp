/*
 * Checks that nothing printed while a silencer scope is open gets through, and that printing works
 * again after an exception has unwound the scopes. CapturedOutput points both descriptors at a
 * file, the test prints before, inside and after the nested scopes, and finish() puts the
 * descriptors back before the file is read.
 */
#include "lexora/core/output_silencer.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "lexora/system/os.h"
#include "support/fixtures.h"

namespace {

// Sends fd 1 and fd 2 to a file for the test, so that what the silencer lets through can be read.
class CapturedOutput {
public:
    CapturedOutput() {
        // Text still buffered from earlier would otherwise be flushed into the capture file.
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = lexora::os::duplicate_descriptor(1);
        saved_err_ = lexora::os::duplicate_descriptor(2);
        FILE* f = std::fopen((dir_ / "out.txt").string().c_str(), "w");
        lexora::os::redirect_descriptor(fileno(f), 1);
        lexora::os::redirect_descriptor(fileno(f), 2);
        std::fclose(f);
    }
    ~CapturedOutput() { restore(); }
    std::string finish() {
        restore();
        return casebind::test::read_file(dir_ / "out.txt");
    }

private:
    void restore() {
        // finish() and then the destructor both come here; the -1 set below makes the second call
        // do nothing, so the saved descriptors are closed once.
        if (saved_out_ < 0) return;
        // Buffers must be emptied while the descriptors still point at the file.
        std::cout.flush();
        std::fflush(stdout);
        std::fflush(stderr);
        lexora::os::redirect_descriptor(saved_out_, 1);
        lexora::os::redirect_descriptor(saved_err_, 2);
        lexora::os::close_descriptor(saved_out_);
        lexora::os::close_descriptor(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    casebind::test::TempDir dir_;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

TEST(ScopedOutputSilencer, DiscardsBothStreamsInsideNestedScopesAndRestoresThemOnAFailure) {
    CapturedOutput capture;
    std::printf("before;");
    try {
        lexora::ScopedOutputSilencer outer;
        std::printf("hidden printf;");
        std::cout << "hidden cout;";
        {
            lexora::ScopedOutputSilencer inner;
            std::fprintf(stderr, "hidden stderr;");
        }
        // The inner scope has closed, but the outer one must still discard.
        std::cerr << "hidden after inner;";
        throw std::runtime_error("failure inside the scope");
    } catch (const std::runtime_error&) {
    }
    std::printf("after;");
    std::cerr << "err after;";
    EXPECT_EQ(capture.finish(), "before;after;err after;");
}

}  // namespace
