#include "lexora/core/temp_registry.h"

#include <mutex>
#include <set>
#include <string>

#include "lexora/core/errors.h"
#include "lexora/core/private_home.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// Neither is ever destroyed: the programs may clean up from a terminate handler after static
// destructors have begun.
std::mutex& registry_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::set<fs::path>& registry() {
    static auto* paths = new std::set<fs::path>();
    return *paths;
}

// The registered files that hold a share of the private folder.
std::set<fs::path>& in_home() {
    static auto* paths = new std::set<fs::path>();
    return *paths;
}

// Forgets a file; true when it held a share of the private folder.
bool forget(const fs::path& path) {
    std::lock_guard lock(registry_mutex());
    registry().erase(path);
    return in_home().erase(path) > 0;
}

}  // namespace

fs::path create_private_temp_file(std::string_view suffix) {
    // Every decrypted copy lives in the process's private folder, which goes with the last one.
    fs::path folder = acquire_private_home();
    fs::path path;
    try {
        // Created exclusively, readable by its owner only from the first moment.
        path = os::create_private_file(folder, "casebind_", suffix);
    } catch (...) {
        release_private_home();
        throw;
    }
    std::lock_guard lock(registry_mutex());
    registry().insert(path);
    in_home().insert(path);
    return path;
}

void register_temp_file(const fs::path& path) {
    std::lock_guard lock(registry_mutex());
    registry().insert(path);
}

void unregister_temp_file(const fs::path& path) {
    if (forget(path)) release_private_home();
}

void remove_temp_file(const fs::path& path) noexcept {
    std::error_code ignored;
    fs::remove(path, ignored);
    try {
        unregister_temp_file(path);
    } catch (...) {
    }
}

void remove_registered_temp_files() noexcept {
    std::set<fs::path> paths;
    std::set<fs::path> shares;
    try {
        std::lock_guard lock(registry_mutex());
        paths.swap(registry());
        shares.swap(in_home());
    } catch (...) {
        return;
    }
    for (const fs::path& path : paths) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    for (std::size_t i = 0; i < shares.size(); ++i) release_private_home();
}

}  // namespace lexora
