#include "lexora/core/temp_registry.h"

#include <mutex>
#include <set>
#include <string>

#include "lexora/core/errors.h"
#include "lexora/core/os_calls.h"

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

}  // namespace

fs::path create_private_temp_file(std::string_view suffix) {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) throw InputOutputError("No temporary folder: " + ec.message());
    fs::path path = os::create_private_file(folder, "casebind_", suffix);
    std::lock_guard lock(registry_mutex());
    registry().insert(path);
    return path;
}

void register_temp_file(const fs::path& path) {
    std::lock_guard lock(registry_mutex());
    registry().insert(path);
}

void unregister_temp_file(const fs::path& path) {
    std::lock_guard lock(registry_mutex());
    registry().erase(path);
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
    try {
        std::lock_guard lock(registry_mutex());
        paths.swap(registry());
    } catch (...) {
        return;
    }
    for (const fs::path& path : paths) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

}  // namespace lexora
