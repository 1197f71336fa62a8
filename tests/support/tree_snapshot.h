#pragma once
// A fingerprint of every file and folder below a folder, to show that reading a backup (or
// anything else that must only read) changed no byte and added nothing.

#include <filesystem>
#include <map>
#include <string>

namespace casebind::test {

// Relative path -> lower-case hexadecimal SHA-256 of the file's bytes ("<dir>" for a folder).
using TreeSnapshot = std::map<std::string, std::string>;

TreeSnapshot snapshot_tree(const std::filesystem::path& folder);

}  // namespace casebind::test
