/*
 * Makes working folders inside the process's private folder, each holding one share of it from
 * creation until remove_tree_quietly. The set of paths records who holds a share, so other folders
 * can be removed too without giving one back.
 */
#include "lexora/core/temp_folder.h"

#include <system_error>

#include <mutex>
#include <set>

#include "lexora/core/errors.h"
#include "lexora/core/private_home.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// Working folders that hold a share of the process's private folder.
std::mutex& folders_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::set<fs::path>& folders() {
    static auto* paths = new std::set<fs::path>();
    return *paths;
}

}  // namespace

std::filesystem::path create_private_temp_dir(const std::string& prefix) {
    // Inside the process's private folder, owner-only from the first moment.
    const fs::path home = acquire_private_home();
    try {
        fs::path path = os::make_private_folder(home, prefix);
        std::lock_guard lock(folders_mutex());
        folders().insert(path);
        return path;
    } catch (...) {
        release_private_home();
        throw;
    }
}

void remove_tree_quietly(const std::filesystem::path& folder) noexcept {
    if (folder.empty()) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
    bool share = false;
    try {
        std::lock_guard lock(folders_mutex());
        // Erasing succeeds once per folder, so a second call releases nothing. The path must be
        // the one create_private_temp_dir returned, or the share stays held.
        share = folders().erase(folder) > 0;
    } catch (...) {
    }
    if (share) release_private_home();
}

}  // namespace lexora
