#pragma once
// Where a document is written: never over the source it is made from, never over an existing
// file unless that was asked for, and under its name only once complete (a file of the library's
// unfinished kind, beside its final name).

#include <QFile>
#include <filesystem>

#include "lexora/core/unfinished_file.h"

namespace casebind::documents {

class DocumentOutput {
public:
    // Checks `path` before anything of `source` is read and makes its unfinished file, which
    // tells at once whether the folder can be written to. Throws lexora::InvalidValueError when
    // `path` is the source or inside a backup folder that is (lexora::refuse_output_over_source),
    // lexora::AlreadyExistsError "{path} already exists" when something has the name and
    // `replace_existing` is off, lexora::InputOutputError when the folder cannot be written to.
    DocumentOutput(const std::filesystem::path& path, const std::filesystem::path& source, bool replace_existing);
    DocumentOutput(const DocumentOutput&) = delete;
    DocumentOutput& operator=(const DocumentOutput&) = delete;

    // Open for writing until finish().
    QIODevice& device() { return device_; }
    const std::filesystem::path& path() const { return file_.final_path(); }

    // Puts the complete document in place under its name; a file that took the name meanwhile is
    // kept unless replacing was asked for (lexora::AlreadyExistsError). Without finish(),
    // nothing is left behind.
    void finish();

private:
    lexora::UnfinishedFile file_;
    QFile device_;
};

}  // namespace casebind::documents
