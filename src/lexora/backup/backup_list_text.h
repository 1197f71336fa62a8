#pragma once
// The text that names one found backup in a list: the window's backup combo and the headless
// tool's backup listing show the same line.

#include <string>

#include "lexora/backup/backup_discovery.h"

namespace lexora {

// "{device name} ({YYYY-MM-DD})", with "Unknown date" for an undated backup, and " [Encrypted]"
// at the end for an encrypted one.
std::string backup_list_label(const BackupInfo& backup);

}  // namespace lexora
