#pragma once
// Private working folders in the system's temporary folder: the package build's and an unpacked
// package's. Only the current user may enter them.

#include <filesystem>
#include <string>

namespace lexora {

// Creates a new, uniquely named folder in the temporary folder whose name begins with `prefix`,
// accessible to the current user only. Throws InputOutputError when it cannot be created.
std::filesystem::path create_private_temp_dir(const std::string& prefix = "casebind_");

// Removes a folder with everything in it; failures are ignored (a leftover folder in the
// temporary folder must never turn a finished job into a failed one).
void remove_tree_quietly(const std::filesystem::path& folder) noexcept;

}  // namespace lexora
