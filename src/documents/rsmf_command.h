#pragma once
// casebind-documents rsmf: RSMF 2.0 files of the conversations of a backup, a package or an
// Android export, for e-discovery review platforms.

#include <string>
#include <vector>

#include "cli_support/arguments.h"

namespace casebind::documents {

extern const std::string RSMF_USAGE;

// Prints each file's path on standard output as it is complete; progress on standard error.
int run_rsmf(const std::vector<std::string>& args, cli::CliIo& io);

}  // namespace casebind::documents
