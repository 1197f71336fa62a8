/*
 * Writes a file under a temporary name in the folder of its final one and renames it once
 * complete. The constructor claims a name and opens the stream, the caller writes to that stream,
 * and finish() flushes, closes, syncs and renames, in that order. unfinished_path_ records what is
 * still to be removed: discard() deletes the file while it is set, so it is emptied after a
 * successful rename. The checks at the end compare files by identity and throw when output would
 * land on or inside its source.
 */
#include "lexora/core/unfinished_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lexora/core/errors.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// Random names of sixteen characters are taken by someone else only on purpose.
constexpr int NAME_ATTEMPTS = 16;

// A bare file name has an empty parent, which stands for the current folder: "out.pdf" gives ".".
fs::path folder_of(const fs::path& path) {
    const fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Whether two paths name one existing file or folder.
bool is_same_entry(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

fs::path create_unfinished(const fs::path& final_path,
                           const std::function<bool(const fs::path& path, bool& already_there)>& create) {
    const fs::path folder = folder_of(final_path);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw InputOutputError("Output folder does not exist: " + os::path_to_utf8(folder));
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const fs::path path = folder / os::utf8_to_path(os::unfinished_file_name(os::path_to_utf8(final_path.filename())));
        bool already_there = false;
        if (create(path, already_there)) return path;
        // A taken name leads to another attempt with a fresh one; any other failure ends the loop
        // at once.
        if (!already_there) throw InputOutputError("Cannot create " + os::path_to_utf8(path) + ": " + std::strerror(errno));
    }
    throw InputOutputError("Cannot create a temporary file in " + os::path_to_utf8(folder));
}

void give_final_name(const fs::path& unfinished, const fs::path& final_path, bool replace_existing) {
    if (replace_existing) {
        std::error_code ec;
        // The rename itself replaces an earlier file. Removing that file first would leave a
        // moment with neither version under the name.
        fs::rename(unfinished, final_path, ec);
        if (ec) throw InputOutputError("Cannot write " + os::path_to_utf8(final_path) + ": " + ec.message());
    } else if (!os::rename_without_replacing(unfinished, final_path)) {
        throw AlreadyExistsError(os::path_to_utf8(final_path) + " already exists");
    }
    os::sync_to_disk(folder_of(final_path));
}

UnfinishedFile::UnfinishedFile(fs::path final_path, bool replace_existing)
    : final_path_(std::move(final_path)), replace_existing_(replace_existing) {
    // The callback keeps the open stream in file_ while the path comes back as the result, so both
    // belong to the attempt that succeeded.
    unfinished_path_ = create_unfinished(final_path_, [this](const fs::path& path, bool& already_there) {
        file_ = os::create_new_file(path, already_there);
        return file_ != nullptr;
    });
}

UnfinishedFile::~UnfinishedFile() { discard(); }

void UnfinishedFile::discard() noexcept {
    // The stream is let go before the removal, since Windows by default refuses to delete an open
    // file. Errors go into ec because nothing may be thrown from here.
    file_.reset();
    if (!unfinished_path_.empty()) {
        std::error_code ec;
        fs::remove(unfinished_path_, ec);
        unfinished_path_.clear();
    }
}

void UnfinishedFile::finish() {
    // file_ is released below whether or not the write succeeds, so a second call ends here.
    if (!file_) throw InputOutputError("Already written: " + os::path_to_utf8(final_path_));
    try {
        const bool flushed = std::fflush(file_.get()) == 0 && !std::ferror(file_.get());
        // Saved because fclose may change errno; the message uses this value when flushing failed
        // and the later one when only closing did.
        const int error = errno;
        // Closed before the rename: Windows renames no open file.
        const bool closed = std::fclose(file_.release()) == 0;
        if (!flushed || !closed) {
            throw InputOutputError("Cannot write " + os::path_to_utf8(final_path_) + ": " +
                                   std::strerror(flushed ? errno : error));
        }
        // The file must survive a power cut once it carries its name.
        if (!os::sync_to_disk(unfinished_path_)) {
            throw InputOutputError("Cannot write " + os::path_to_utf8(final_path_) + ": flushing to disk failed (" +
                                   std::strerror(errno) + ")");
        }
        give_final_name(unfinished_path_, final_path_, replace_existing_);
    } catch (...) {
        discard();
        throw;
    }
    unfinished_path_.clear();
}

bool is_same_or_inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    // Links resolved as far as the folders exist; the rest, not made yet, as written.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;  // a path that cannot be reached fails where it is written
    // Climbs to the root: for /a/b/out it compares /a/b/out, /a/b, /a and / with the folder. Parts
    // not made yet match nothing and are passed over. The root is its own parent, which ends the
    // loop.
    for (fs::path at = resolved;; at = at.parent_path()) {
        if (is_same_entry(at, folder)) return true;
        if (at == at.parent_path() || at.empty()) return false;
    }
}

void refuse_output_over_source(const fs::path& source, const fs::path& output) {
    std::error_code ec;
    if (is_same_entry(output, source)) {
        throw InvalidValueError("The output " + os::path_to_utf8(output) + " is the source " + os::path_to_utf8(source) +
                                "; a source is never written over. Choose another file.");
    }
    // Only a folder can contain the output; for a source that is a file, the identity check above
    // is enough.
    if (fs::is_directory(source, ec) && is_same_or_inside(output, source)) {
        throw InvalidValueError("The output " + os::path_to_utf8(output) + " is inside the backup folder " +
                                os::path_to_utf8(source) + "; nothing is ever written into a backup. Choose another folder.");
    }
}

}  // namespace lexora
