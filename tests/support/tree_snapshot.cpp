/*
 * Walks a folder recursively and records a hash for a file or a marker for a folder, under
 * relative paths with forward slashes on every platform.
 */
#include "support/tree_snapshot.h"


#include "lexora/packages/package_format.h"

namespace casebind::test {

namespace fs = std::filesystem;

TreeSnapshot snapshot_tree(const fs::path& folder) {
    TreeSnapshot snapshot;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string relative = fs::relative(entry.path(), folder).generic_string();
        snapshot[relative] = entry.is_directory() ? std::string("<dir>") : lexora::sha256_file_hex(entry.path());
    }
    return snapshot;
}

}  // namespace casebind::test
