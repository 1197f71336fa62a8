#include "lexora/core/temp_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "lexora/core/errors.h"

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
    std::string pattern = (folder / "casebind_XXXXXX").string();
    pattern += suffix;
    // mkstemps creates the file with mode 0600 whatever the umask says, and never reuses a name.
    int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw InputOutputError("Cannot create a temporary file: " + std::string(std::strerror(errno)));
    fs::path path(pattern);
    {
        std::lock_guard lock(registry_mutex());
        registry().insert(path);
    }
    fchmod(fd, S_IRUSR | S_IWUSR);
    close(fd);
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
