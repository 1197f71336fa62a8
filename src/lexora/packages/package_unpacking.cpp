#include "lexora/packages/package_unpacking.h"

#include <system_error>

#include "lexora/core/cancel.h"
#include "lexora/core/errors.h"
#include "lexora/core/interrupts.h"
#include "lexora/core/private_home.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

constexpr const char* STAGING_PREFIX = ".casebind_unpack_";

// The folder `target` names, made absolute and without a trailing separator (whose empty last
// part would put the private folder inside it instead of beside it).
fs::path folder_of(const fs::path& target) {
    fs::path folder = fs::absolute(target).lexically_normal();
    if (folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();
    return folder;
}

}  // namespace

OpenedPackage unpack_casebind_package(const fs::path& package_path, const fs::path& target) {
    // What the file is comes first, as when unpacking anywhere else.
    require_casebind_package(package_path);
    const fs::path folder = folder_of(target);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    const bool exists = status.type() != fs::file_type::not_found;
    // A folder of the user's with files in it is not ours to fill: a failure could not be undone
    // without touching what was there before.
    if (exists && (!fs::is_directory(status) || !fs::is_empty(folder, ec) || ec)) {
        throw InvalidValueError(os::path_to_utf8(target) + " is not an empty folder");
    }
    const fs::path parent = folder.parent_path();
    fs::create_directories(parent, ec);
    if (ec) throw InputOutputError("Cannot create " + os::path_to_utf8(parent) + ": " + ec.message());
    // What an unpacking that was killed left beside its target goes first.
    remove_abandoned_process_folders(parent, STAGING_PREFIX);
    CancelToken cancel;
    InterruptGuard interruptible(cancel);
    const fs::path staging = os::make_private_folder(parent, process_folder_prefix(STAGING_PREFIX));
    try {
        OpenedPackage opened = open_casebind_package(package_path, staging, current_platform(), &cancel);
        // The empty folder that was there gives way; one that gained files meanwhile refuses it.
        if (exists && !fs::remove(folder, ec)) {
            throw InputOutputError("Failed to extract package: cannot replace " + os::path_to_utf8(target) + ": " +
                                   (ec ? ec.message() : "it is no longer empty"));
        }
        // Once the folder has its name the unpacking is done, whatever signal comes after.
        interruptible.finish_with([&] {
            fs::rename(staging, folder, ec);
            if (ec) {
                throw InputOutputError("Failed to extract package: cannot name " + os::path_to_utf8(target) + ": " +
                                       ec.message());
            }
        });
        opened.path = target;
        return opened;
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
}

}  // namespace lexora
