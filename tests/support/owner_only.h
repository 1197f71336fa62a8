#pragma once
// Whether a file or folder is open to its owner alone, in each system's terms: on POSIX systems
// its permission bits are exactly the owner's (read and write for a file, everything for a
// folder); on Windows its access list inherits nothing and grants access to no one but the owner
// (the owner-rights entry or the current user). Where the file system keeps no access lists at
// all (Wine on a Linux file system) nothing can be checked: the answer is then whether the path
// exists, and a note on standard error says so.

#include <filesystem>

namespace casebind::test {

bool owner_only(const std::filesystem::path& path);
// Whether owner_only can tell anything: false only where the file system keeps no access lists.
bool access_lists_kept();

}  // namespace casebind::test
