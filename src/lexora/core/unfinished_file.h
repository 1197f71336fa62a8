#pragma once
// Files that appear under their name only once complete: written under an unfinished name beside
// the final one (os::unfinished_file_name), flushed to disk, then renamed without replacing an
// earlier file of that name unless asked to. A failed write never leaves a partial file under the
// final name and never destroys the file that had it. Packages and documents are written so, and
// never over what they are made from.

#include <cstdio>
#include <filesystem>
#include <functional>

#include "lexora/system/os.h"

namespace lexora {

// Makes the unfinished file of `final_path` in its folder with `create`, which makes a new file
// at the path it is given, exclusively, and returns true, or returns false with `already_there`
// telling whether the name was taken (errno tells why not otherwise). Fresh names are tried while
// they are taken. Returns the path made. Throws InputOutputError "Output folder does not exist:
// {folder}" or "Cannot create {path}: {reason}".
std::filesystem::path create_unfinished(
    const std::filesystem::path& final_path,
    const std::function<bool(const std::filesystem::path& path, bool& already_there)>& create);

// Gives the complete file `unfinished` the name `final_path`, then flushes the folder's entry to
// disk. When the name is taken: AlreadyExistsError "{final path} already exists" unless
// `replace_existing`, decided in the rename itself, so two writers of one name never destroy
// each other's file. Throws InputOutputError when the rename fails otherwise.
void give_final_name(const std::filesystem::path& unfinished, const std::filesystem::path& final_path,
                     bool replace_existing);

// One such file, written through a C stream.
class UnfinishedFile {
public:
    // Creates the unfinished file at once, which also tells whether its folder can be written to
    // (create_unfinished's failures).
    UnfinishedFile(std::filesystem::path final_path, bool replace_existing);
    // Without finish(), the unfinished file is removed.
    ~UnfinishedFile();
    UnfinishedFile(const UnfinishedFile&) = delete;
    UnfinishedFile& operator=(const UnfinishedFile&) = delete;

    // Open for writing until finish().
    std::FILE* stream() const { return file_.get(); }
    const std::filesystem::path& final_path() const { return final_path_; }
    const std::filesystem::path& unfinished_path() const { return unfinished_path_; }

    // Flushes the content to disk, closes the file and gives it its final name
    // (give_final_name's failures). On failure the unfinished file is removed.
    void finish();

private:
    void discard() noexcept;

    std::filesystem::path final_path_;
    std::filesystem::path unfinished_path_;
    bool replace_existing_;
    os::FilePtr file_;
};

// Whether `path` is `folder` or lies inside it, by identity (device and inode, or the file
// index: whatever the letter case, the links or the spelling), links resolved as far as they
// exist; a path not made yet is judged by the folders it would be made in.
bool is_same_or_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Throws InvalidValueError when writing `output` could change `source`, the evidence it is made
// from: when it is the source itself (the same file after links are resolved, a hard link
// included) or lies inside it (a backup folder).
void refuse_output_over_source(const std::filesystem::path& source, const std::filesystem::path& output);

}  // namespace lexora
