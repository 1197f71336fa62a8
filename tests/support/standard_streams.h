#pragma once
// Where the process's standard output and standard error lead right now.

namespace casebind::test {

// Whether standard output and standard error (descriptors 1 and 2) both lead to the null device.
bool standard_output_discarded();

}  // namespace casebind::test
