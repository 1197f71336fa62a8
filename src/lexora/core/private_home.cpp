/*
 * Counts the users of one temporary folder per process, making it at the first acquire and
 * deleting it at the last release. That state sits in a single Home behind its mutex;
 * remove_private_home clears it whatever the count. Clearing up after other processes uses none of
 * it: the process ID is read back out of the folder names, so process_folder_prefix and owner_of
 * must keep to the same form.
 */
#include "lexora/core/private_home.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lexora/core/errors.h"
#include "lexora/system/os.h"
#include "lexora/system/process_id_text.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

constexpr const char* PREFIX = "casebind_";

struct Home {
    std::mutex mutex;
    std::optional<fs::path> path;
    std::size_t users = 0;
};

// Never destroyed: an interrupt removes the folder from another thread while statics may go.
Home& home() {
    static auto* h = new Home();
    return *h;
}

fs::path temp_folder() {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) throw InputOutputError("No temporary folder: " + ec.message());
    return folder;
}

// The process ID of a folder's name ("<prefix><digits>_XXXXXX"), if it has that form.
std::optional<long> owner_of(const std::string& name, const std::string& prefix) {
    // "casebind_123_abcdef" with prefix "casebind_": the digits start at 9, the next "_" is at 12,
    // and 19 - 12 - 1 = 6 characters follow, so the text "123" is parsed.
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::size_t start = prefix.size();
    const std::size_t end = name.find('_', start);
    if (end == std::string::npos || name.size() - end - 1 != 6) return std::nullopt;
    return os::process_id_of_text(std::string_view(name).substr(start, end - start));
}

}  // namespace

fs::path acquire_private_home() {
    Home& h = home();
    std::lock_guard lock(h.mutex);
    if (!h.path) {
        h.path = os::make_private_folder(temp_folder(), process_folder_prefix(PREFIX));
    }
    // Counted only after the folder exists: if making it throws, there is no share to give back.
    ++h.users;
    return *h.path;
}

void release_private_home() noexcept {
    Home& h = home();
    std::lock_guard lock(h.mutex);
    // After remove_private_home the count is 0, so a holder that releases late changes nothing.
    if (h.users == 0) return;
    if (--h.users > 0 || !h.path) return;
    std::error_code ec;
    // Deleted under the lock, so a concurrent acquire cannot be handed a path that is about to
    // vanish.
    fs::remove_all(*h.path, ec);
    h.path.reset();
}

void remove_private_home() noexcept {
    Home& h = home();
    std::lock_guard lock(h.mutex);
    if (!h.path) return;
    std::error_code ec;
    fs::remove_all(*h.path, ec);
    h.path.reset();
    h.users = 0;
}

std::string process_folder_prefix(const std::string& prefix) {
    return prefix + std::to_string(os::current_process_id()) + "_";
}

void remove_abandoned_process_folders(const fs::path& parent, const std::string& prefix) noexcept {
    try {
        const long self = os::current_process_id();
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code entry_ec;
            // A link or a file of that name is not ours to follow or delete.
            if (it->symlink_status(entry_ec).type() != fs::file_type::directory) continue;
            const std::optional<long> pid = owner_of(os::path_to_utf8(it->path().filename()), prefix);
            if (!pid || *pid == self || os::process_exists(*pid)) continue;
            fs::remove_all(it->path(), entry_ec);
        }
    } catch (...) {
    }
}

void remove_abandoned_private_homes() noexcept {
    try {
        remove_abandoned_process_folders(temp_folder(), PREFIX);
    } catch (...) {
    }
}

}  // namespace lexora
