#include "lexora/core/temp_folder.h"

#include <system_error>

#include <QDir>
#include <QTemporaryDir>

#include "lexora/core/errors.h"

namespace lexora {

namespace fs = std::filesystem;

std::filesystem::path create_private_temp_dir(const std::string& prefix) {
    // QTemporaryDir creates the folder with owner-only permissions on Unix; on Windows the
    // per-user temporary folder is already private to its user.
    QTemporaryDir dir(QDir::tempPath() + "/" + QString::fromStdString(prefix) + "XXXXXX");
    if (!dir.isValid()) {
        throw InputOutputError("Could not create a temporary folder: " + dir.errorString().toStdString());
    }
    dir.setAutoRemove(false);
    fs::path path = fs::path(dir.path().toStdU16String());
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    return path;
}

void remove_tree_quietly(const std::filesystem::path& folder) noexcept {
    if (folder.empty()) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace lexora
