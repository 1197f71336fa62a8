#pragma once
// Tests of refused access run as root in CI, and root is refused nothing: these run the check as
// an account that the test's files do not belong to.

#include <functional>

namespace casebind::test {

// Runs `check` as the unprivileged "nobody" account in a child process when the test runs as root,
// in this process otherwise; its result is the check's. The files it must reach need "other" rights
// along their path.
bool as_another_account(const std::function<bool()>& check);

}  // namespace casebind::test
