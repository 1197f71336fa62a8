#pragma once
// The one question a test may ask about the system it runs on: whether it is Windows. Only tests
// of behaviour that exists on POSIX systems alone ask it, and skip there with their reason.

#include <gtest/gtest.h>

namespace casebind::test {

#if defined(_WIN32)
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

}  // namespace casebind::test

#define SKIP_ON_WINDOWS(reason) \
    if (::casebind::test::on_windows) GTEST_SKIP() << "Windows: " << (reason)
