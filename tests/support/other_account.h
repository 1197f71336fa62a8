#pragma once
// Tests of refused access run as root in CI, and root is refused nothing: these run the check as
// an account that the test's files do not belong to.

#include <functional>

#include <gtest/gtest.h>

namespace casebind::test {

// Runs `check` as the unprivileged "nobody" account in a child process when the test runs as root,
// in this process otherwise; its result is the check's. The files it must reach need "other" rights
// along their path.
bool as_another_account(const std::function<bool()>& check);

// Whether taking a file's permission bits away (std::filesystem::permissions) refuses it to
// another account: not on Windows, where the bits only set the read-only attribute and access
// lists decide who may read.
bool permission_bits_refuse_reading();

#define SKIP_WHERE_PERMISSION_BITS_REFUSE_NOTHING()                                               \
    if (!::casebind::test::permission_bits_refuse_reading())                                      \
    GTEST_SKIP() << "Windows: permission bits refuse no reading (access lists do), so no refused " \
                    "file can be made this way"

}  // namespace casebind::test
