#pragma once
// One private folder per process for everything decrypted and every working folder: named
// "casebind_<process ID>_" plus six random characters, in the temporary folder, owner-only. It
// exists while something lives in it, so an interrupt, an exit or the next start finds every
// plaintext copy in one place, and a folder whose process is gone is known to be abandoned.

#include <filesystem>
#include <string>

namespace lexora {

// The folder (made when needed) for one more file or folder that will live in it; every call is
// paired with release_private_home() when that file or folder goes.
std::filesystem::path acquire_private_home();
// One file or folder of the private folder is gone; with the last one, the folder goes too.
void release_private_home() noexcept;
// Removes the folder with everything in it, now (an interrupt, the end of the process).
void remove_private_home() noexcept;
// Removes the private folders, in the temporary folder, of processes that no longer exist (a
// crash or a kill left them). Both programs call it at start-up.
void remove_abandoned_private_homes() noexcept;

// The start of the name of a folder this process makes and may abandon: `prefix`, the process ID
// and "_" (os::make_private_folder adds six random characters), so that a later run can tell the
// folders of a process that was killed.
std::string process_folder_prefix(const std::string& prefix);
// Removes from `parent` the folders so named whose process no longer exists, with everything in
// them; links and files of such names stay. Never throws.
void remove_abandoned_process_folders(const std::filesystem::path& parent, const std::string& prefix) noexcept;

}  // namespace lexora
