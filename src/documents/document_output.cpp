#include "documents/document_output.h"

#include "lexora/core/errors.h"
#include "lexora/system/os.h"

namespace casebind::documents {

namespace fs = std::filesystem;

namespace {

// Runs before the unfinished file is made: a refused output leaves nothing in its folder.
const fs::path& checked(const fs::path& path, const fs::path& source, bool replace_existing) {
    lexora::refuse_output_over_source(source, path);
    std::error_code ec;
    if (!replace_existing && fs::exists(fs::symlink_status(path, ec))) {
        throw lexora::AlreadyExistsError(lexora::os::path_to_utf8(path) + " already exists");
    }
    // A document of a killed run may hold messages; those of runs still going stay.
    if (path.has_extension()) {
        lexora::os::remove_abandoned_unfinished_files(path.has_parent_path() ? path.parent_path() : fs::path("."),
                                                      lexora::os::path_to_utf8(path.extension()));
    }
    return path;
}

}  // namespace

DocumentOutput::DocumentOutput(const fs::path& path, const fs::path& source, bool replace_existing)
    : file_(checked(path, source, replace_existing), replace_existing) {
    if (!device_.open(file_.stream(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
        throw lexora::InputOutputError("Cannot write " + lexora::os::path_to_utf8(path) + ": " +
                                       device_.errorString().toStdString());
    }
}

void DocumentOutput::finish() {
    const bool written = device_.flush() && device_.error() == QFileDevice::NoError;
    const QString reason = device_.errorString();
    device_.close();
    if (!written) throw lexora::InputOutputError("Cannot write " + lexora::os::path_to_utf8(path()) + ": " + reason.toStdString());
    file_.finish();
}

}  // namespace casebind::documents
