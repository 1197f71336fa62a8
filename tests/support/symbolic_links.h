#pragma once
// Tests of what the code does with symbolic links need a system that can make them: Wine 8
// cannot (its CreateSymbolicLinkW is not implemented), and an unprivileged Windows account may not.

#include <gtest/gtest.h>

namespace casebind::test {

// Whether a symbolic link can be made in the temporary folder (tried once).
bool symbolic_links_possible();

}  // namespace casebind::test

#define SKIP_WITHOUT_SYMBOLIC_LINKS()                  \
    if (!::casebind::test::symbolic_links_possible()) \
    GTEST_SKIP() << "this system makes no symbolic links (Wine 8 implements none)"
