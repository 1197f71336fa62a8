/*
 * Writes ZIP archives through libzip under an unfinished name, and reads, lists and unpacks
 * existing ones. A writer collects members first; their content is pulled in when complete()
 * closes the archive, which is then flushed to disk, and take_name() gives it the final name.
 * Until then za_ and temp_path_ mark what discard() must still undo. A reader lists the members
 * once, at construction, and its two ways of getting content out, into a string or into a file,
 * both stream through read(). Unpacking first turns each member name into a relative path, then
 * looks for links on the way before it writes.
 */
#include "lexora/formats/zip_archive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <zip.h>

#include "lexora/core/errors.h"
#include "lexora/core/unfinished_file.h"
#include "lexora/formats/zip_output.h"
#include "lexora/system/os.h"

namespace lexora::zip {

namespace fs = std::filesystem;

namespace {

// The upper bound of the buffer in ZipReader::read, and so of one call to a sink: 1 << 20 is
// 1,048,576 bytes.
constexpr std::size_t kChunk = 1 << 20;

// The text belongs to the archive handle, so it is copied into a string here. Callers must ask for
// it before zip_discard frees the handle.
std::string archive_error(zip_t* za) {
    zip_error_t* error = zip_get_error(za);
    return error ? zip_error_strerror(error) : "unknown error";
}

// For codes that come without an archive handle, from a failed open or from zip_fclose. The text
// is copied before zip_error_fini releases the error that owns it.
std::string open_error(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Throws filesystem_error when the time cannot be read; add_file turns that into InputOutputError.
std::time_t modification_time(const fs::path& path) {
    auto file_time = fs::last_write_time(path);
    auto system_time = std::chrono::file_clock::to_sys(file_time);
    return std::chrono::system_clock::to_time_t(system_time);
}

// An open member is closed however its reading ends (a sink may throw).
struct MemberCloser {
    // The result of zip_fclose is lost here, which is why read() releases the handle and closes it
    // itself when all went well.
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

// With windows_rules "a\b" is two parts, a and b; without them the backslash is an ordinary
// character of one name.
bool is_separator(char c, bool windows_rules) { return c == '/' || (windows_rules && c == '\\'); }

// Drops a drive letter ("C:") or a share prefix ("\\server\share") from the front of a name.
std::string_view without_drive(std::string_view name) {
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    // A third separator in a row means this is no share prefix. "\\server\share\x" becomes "\x"
    // and "\\server\share" becomes empty, while a name with no share part, such as "\\server",
    // comes back unchanged. Separators left in front do no more than make empty parts, which
    // safe_member_path drops.
    if (name.size() >= 2 && sep(name[0]) && sep(name[1]) && (name.size() == 2 || !sep(name[2]))) {
        std::size_t server_end = name.find_first_of("/\\", 2);
        if (server_end == std::string_view::npos) return name;
        std::size_t share_end = name.find_first_of("/\\", server_end + 1);
        if (share_end == server_end + 1) return name;
        return share_end == std::string_view::npos ? std::string_view{} : name.substr(share_end);
    }
    // "C:\x" becomes "\x" and "C:x" becomes "x". Only a single ASCII letter counts as a drive; any
    // other colon is left for windows_safe_part.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return name.substr(2);
    }
    return name;
}

// A folder chosen for unpacking may already hold links; a member is never written through one.
// Every folder on the way from `target` to the member's place, up to `last` (exclusive), must be a
// real folder or not exist yet.
void refuse_links_on_the_way(const fs::path& target, const fs::path& relative, const std::string& member_name,
                             fs::path::iterator last) {
    // The walk starts below `target`, which is not itself tested, so the chosen folder may be a
    // link.
    fs::path place = target;
    for (auto part = relative.begin(); part != last; ++part) {
        place /= *part;
        std::error_code ec;
        // symlink_status does not follow a link, so a link to a folder is not reported as a folder
        // and is refused below. The missing case is tested before `ec`, because a missing path may
        // set the error too; nothing can exist beneath it, so the walk ends there.
        fs::file_status status = fs::symlink_status(place, ec);
        if (status.type() == fs::file_type::not_found) return;
        if (ec || !fs::is_directory(status)) {
            throw InputOutputError("Member " + member_name + " would be written through " + os::path_to_utf8(place) +
                                   ", which is not a folder");
        }
    }
}

// Windows reads a colon as the start of a stream name and drops dots and spaces at the end of a
// name. "a:b.txt" becomes "a_b.txt" and "x. " becomes "x". A part of nothing but dots and spaces,
// such as ".. ", becomes empty, so the caller must test for empty after this call, not before.
std::string windows_safe_part(std::string_view part) {
    std::string out(part);
    for (char& c : out) {
        if (c == ':' || c == '<' || c == '>' || c == '|' || c == '"' || c == '?' || c == '*') c = '_';
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

// Builds the path from the parts worth keeping. Empty parts, "." and ".." are dropped, not
// resolved: "/a//b" gives a/b, "../x" gives x and "a/../b" gives a/b. A name with nothing left,
// such as "" or "../", gives nullopt.
std::optional<fs::path> safe_member_path(std::string_view member_name, bool windows_rules) {
    std::string_view rest = windows_rules ? without_drive(member_name) : member_name;
    fs::path result;
    bool any = false;
    std::size_t start = 0;
    // The bound is inclusive so that a start equal to the size is one last, empty part: "a/"
    // yields "a" and "", and the second is dropped.
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !is_separator(rest[end], windows_rules)) ++end;
        std::string part(rest.substr(start, end - start));
        if (windows_rules) part = windows_safe_part(part);
        if (!part.empty() && part != "." && part != "..") {
            result /= os::utf8_to_path(part);
            any = true;
        }
        start = end + 1;
    }
    if (!any) return std::nullopt;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Writer

ZipWriter::ZipWriter(fs::path final_path, WriterOptions options)
    : final_path_(std::move(final_path)), options_(options) {
    // The unfinished name keeps no ".casebind" ending, so a package search never lists it.
    temp_path_ = create_unfinished(final_path_, [this](const fs::path& path, bool& already_there) {
        // The open handle stays in za_ as a side effect, while the result tells create_unfinished
        // whether this path could be created.
        za_ = create_archive_file(path, already_there, options_.owner_only);
        return za_ != nullptr;
    });
}

// A writer destroyed before take_name() leaves no unfinished file behind. After it, za_ is null
// and temp_path_ empty, so nothing is removed.
ZipWriter::~ZipWriter() { discard(); }

// The handle goes first, since Windows may refuse to delete a file that is still open. zip_discard
// drops the pending members without writing them, and a failed removal is ignored because this
// also runs in the destructor and while other errors are reported.
void ZipWriter::discard() noexcept {
    if (za_) {
        zip_discard(za_);
        za_ = nullptr;
    }
    if (!temp_path_.empty()) {
        std::error_code ec;
        fs::remove(temp_path_, ec);
    }
}

// Only registers the file: libzip reads its content during zip_close, so `source` must stay in
// place until complete() returns. The time is read first, so a missing source fails before the
// archive is touched.
void ZipWriter::add_file(const std::string& member_name, const fs::path& source) {
    if (!za_) throw InputOutputError("Archive already written: " + os::path_to_utf8(final_path_));
    if (!is_plain_member_name(member_name)) throw InvalidValueError("Not a plain member name: " + member_name);
    std::time_t mtime = 0;
    try {
        mtime = modification_time(source);
    } catch (const fs::filesystem_error& e) {
        throw InputOutputError("Cannot add " + os::path_to_utf8(source) + ": " + e.what());
    }
    zip_source_t* src = os::zip_file_source(za_, source);
    if (!src) throw InputOutputError("Cannot add " + os::path_to_utf8(source) + ": " + archive_error(za_));
    zip_int64_t index = zip_file_add(za_, member_name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // zip_file_add takes over the source only when it succeeds. On failure it is still ours to
        // free; after success, freeing it would be a double free.
        zip_source_free(src);
        throw InputOutputError("Cannot add " + member_name + ": " + archive_error(za_));
    }
    auto idx = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za_, idx, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
        zip_file_set_mtime(za_, idx, mtime, 0) != 0) {
        throw InputOutputError("Cannot add " + member_name + ": " + archive_error(za_));
    }
    ++members_;
}

void ZipWriter::add_stream(StreamMember member) {
    if (!za_) throw InputOutputError("Archive already written: " + os::path_to_utf8(final_path_));
    // The pipeline is made by whichever comes first, a stream member or set_stream_options, so the
    // two may be called in either order.
    if (!streams_) streams_ = std::make_unique<detail::StreamPipeline>();
    streams_->add(za_, std::move(member));
    ++members_;
}

void ZipWriter::set_stream_options(StreamOptions options) {
    if (!streams_) streams_ = std::make_unique<detail::StreamPipeline>();
    streams_->set_options(std::move(options));
}

// The two steps are also separate calls, so that a caller can have the archive complete on disk
// before it takes its name.
void ZipWriter::commit() {
    complete();
    take_name();
}

void ZipWriter::complete() {
    if (!za_) throw InputOutputError("Archive already written: " + os::path_to_utf8(final_path_));
    if (members_ == 0) {
        // libzip writes no file for an empty archive; a package is never empty.
        discard();
        throw InputOutputError("Nothing to write into " + os::path_to_utf8(final_path_));
    }
    // zip_close is where the members' content is pulled, so the pipeline must be running before
    // it. It is stopped whether or not the close succeeded, and its failure is picked up only
    // after that.
    if (streams_) streams_->start();
    const int closed = zip_close(za_);
    std::exception_ptr stream_failure;
    if (streams_) {
        streams_->stop();
        stream_failure = streams_->failure();
    }
    if (closed != 0) {
        // A failed zip_close leaves the handle open, so it must still be discarded, and the reason
        // copied first. A failure kept by the pipeline is thrown in preference to libzip's, as it
        // is the original exception.
        std::string reason = archive_error(za_);
        discard();
        if (stream_failure) std::rethrow_exception(stream_failure);
        throw InputOutputError("Cannot write " + os::path_to_utf8(final_path_) + ": " + reason);
    }
    // A successful zip_close has freed the handle; discarding it again would be a double free.
    // Null also makes later add and complete calls throw.
    za_ = nullptr;
    // The package must survive a power cut once it carries its name: its bytes reach the disk
    // before the rename, and the rename before we report success.
    if (!os::sync_to_disk(temp_path_)) {
        // Taken before discard(), whose file removal may overwrite errno.
        const std::string reason = std::strerror(errno);
        discard();
        throw InputOutputError("Cannot write " + os::path_to_utf8(final_path_) + ": flushing to disk failed (" + reason + ")");
    }
    completed_ = true;
}

// Needs a successful complete() first, and works once: the path cleared at the end makes a second
// call throw and leaves discard() nothing to remove.
void ZipWriter::take_name() {
    if (!completed_ || temp_path_.empty()) throw InputOutputError("Archive not written: " + os::path_to_utf8(final_path_));
    try {
        give_final_name(temp_path_, final_path_, options_.replace_existing);
    } catch (...) {
        discard();
        throw;
    }
    temp_path_.clear();
}

// The list is finished before the writer creates its file, so an archive written into the same
// folder does not pick up its own unfinished file. Sorting makes the member order independent of
// the file system. A folder without regular files ends in the "Nothing to write" error of
// complete().
void write_folder_archive(const fs::path& folder, const fs::path& archive_path) {
    std::vector<std::pair<std::string, fs::path>> files;
    try {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            // The entry's own type is tested, so links are left out, as are folders; an empty
            // folder leaves no trace in the archive.
            if (entry.symlink_status().type() != fs::file_type::regular) continue;
            // Names are relative, in UTF-8 and with "/" on every platform: in/a/b.txt below in
            // becomes a/b.txt.
            auto name = entry.path().lexically_relative(folder).generic_u8string();
            files.emplace_back(std::string(name.begin(), name.end()), entry.path());
        }
    } catch (const fs::filesystem_error& e) {
        throw InputOutputError(std::string("Cannot read ") + os::path_to_utf8(folder) + ": " + e.what());
    }
    std::sort(files.begin(), files.end());
    ZipWriter writer(archive_path, WriterOptions{.replace_existing = true});
    for (const auto& [name, path] : files) writer.add_file(name, path);
    writer.commit();
}

// ---------------------------------------------------------------------------------------------
// Reader

ZipReader::ZipReader(const fs::path& path) : path_(path) {
    const std::string refused = "Cannot open " + os::path_to_utf8(path) + " as a ZIP archive: ";
    int error_code = 0;
    za_ = os::open_zip_archive(path, ZIP_RDONLY | ZIP_CHECKCONS, error_code);
    // The check refuses a name met twice with only "File already exists"; opened again without
    // it, the listing below finds the name and refuses the archive in its stead.
    const bool naming_duplicate = !za_ && error_code == ZIP_ER_EXISTS;
    if (naming_duplicate) {
        // The second error goes into a variable of its own, so that error_code still holds the
        // first reason for the messages below.
        int ignored = 0;
        za_ = os::open_zip_archive(path, ZIP_RDONLY, ignored);
    }
    if (!za_) throw InputOutputError(refused + open_error(error_code));
    zip_int64_t count = zip_get_num_entries(za_, 0);
    // The destructor does not run when a constructor throws, so each failure from here on discards
    // the handle itself.
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za_, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
            std::string reason = archive_error(za_);
            zip_discard(za_);
            za_ = nullptr;
            throw InputOutputError("Cannot read the member list of " + os::path_to_utf8(path) + ": " + reason);
        }
        MemberInfo info;
        info.index = static_cast<std::uint64_t>(i);
        info.name = st.name ? st.name : "";
        info.size = st.size;
        info.compressed_size = st.comp_size;
        info.crc = st.crc;
        info.compression_method = st.comp_method;
        info.mtime = st.mtime;
        // Maps the name to the position the member is about to take in members_, so this must come
        // before the push_back. The name is still needed for the message, and is moved only
        // afterwards.
        if (!by_name_.try_emplace(info.name, members_.size()).second) {
            zip_discard(za_);
            za_ = nullptr;
            throw DuplicateMemberError(refused + "duplicate member name: " + info.name, info.name);
        }
        members_.push_back(std::move(info));
    }
    // Reached when the listing met no repeated name after all. The archive opened without the
    // check is refused even so, with the first reason.
    if (naming_duplicate) {
        zip_discard(za_);
        za_ = nullptr;
        throw InputOutputError(refused + open_error(error_code));
    }
}

ZipReader::~ZipReader() {
    if (za_) zip_discard(za_);
}

// The pointer leads into members_, so it must not outlive the reader; null means no such member.
const MemberInfo* ZipReader::find(std::string_view name) const {
    auto found = by_name_.find(std::string(name));
    return found == by_name_.end() ? nullptr : &members_[found->second];
}

// Hands the content to `sink` piece by piece. A fault may show only at the end, after the sink has
// had all the data, so a caller must not rely on what it received until this returns.
void ZipReader::read(const MemberInfo& member, const std::function<void(const char*, std::size_t)>& sink) const {
    std::unique_ptr<zip_file_t, MemberCloser> file(zip_fopen_index(za_, member.index, 0));
    if (!file) throw InputOutputError("Cannot read member " + member.name + ": " + archive_error(za_));
    // No larger than the member needs: 5 bytes for a member of 5, one chunk for a member of 3 MiB.
    // At least 1 byte, so that a member listed as empty is still really read.
    std::vector<char> buffer(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(member.size, 1)));
    std::uint64_t total = 0;
    for (;;) {
        zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            throw InputOutputError("Cannot read member " + member.name + ": " +
                                   zip_error_strerror(zip_file_get_error(file.get())));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        sink(buffer.data(), static_cast<std::size_t>(n));
    }
    // Closed by hand to see the error code; release() keeps MemberCloser from closing it a second
    // time.
    int close_error = zip_fclose(file.release());
    if (close_error != 0) {
        throw InputOutputError("Cannot read member " + member.name + ": " + open_error(close_error));
    }
    if (total != member.size) {
        throw InputOutputError("Cannot read member " + member.name + ": size does not match the archive's directory");
    }
}

std::string ZipReader::read_all(std::string_view name, std::uint64_t max_size) const {
    const MemberInfo* member = find(name);
    if (!member) throw InputOutputError("No member " + std::string(name) + " in " + os::path_to_utf8(path_));
    const auto too_large = [&] {
        return InvalidValueError("Member " + member->name + " of " + os::path_to_utf8(path_) + " is larger than " +
                                 std::to_string(max_size) + " bytes");
    };
    // Checked before reserve, so that a huge listed size is refused without allocating for it.
    if (member->size > max_size) throw too_large();
    std::string out;
    out.reserve(static_cast<std::size_t>(member->size));
    read(*member, [&](const char* data, std::size_t size) {
        // The listed size need not match the data, so the limit is applied again to what arrives.
        // out.size() never exceeds max_size, so the subtraction cannot wrap: with a limit of 10
        // and 8 bytes held, a piece of 3 is more than the 2 left and throws.
        if (size > max_size - out.size()) throw too_large();
        out.append(data, size);
    });
    return out;
}

void ZipReader::extract_file(const MemberInfo& member, const fs::path& destination, std::uint64_t max_size,
                             const CancelToken* cancel) const {
    const auto too_large = [&] {
        return InvalidValueError("Member " + member.name + " of " + os::path_to_utf8(path_) + " is larger than " +
                                 std::to_string(max_size) + " bytes");
    };
    // Refused before the file is opened, as opening would empty one already there.
    if (member.size > max_size) throw too_large();
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) throw InputOutputError("Cannot write " + os::path_to_utf8(destination));
    std::uint64_t written = 0;
    read(member, [&](const char* data, std::size_t size) {
        // Asked once per piece, so a large member can be cancelled midway; a null token means no
        // cancelling.
        if (cancel) cancel->check();
        if (size > max_size - written) throw too_large();
        written += size;
        out.write(data, static_cast<std::streamsize>(size));
        if (!out) throw InputOutputError("Cannot write " + os::path_to_utf8(destination));
    });
    // Closing flushes what the stream still buffers, so a full disk may show only here; the
    // destructor would swallow the error.
    out.close();
    if (!out) throw InputOutputError("Cannot write " + os::path_to_utf8(destination));
}

void ZipReader::extract_all(const fs::path& target, bool windows_rules, const CancelToken* cancel) const {
    try {
        fs::create_directories(target);
        for (const auto& member : members_) {
            if (cancel) cancel->check();
            std::optional<fs::path> relative = safe_member_path(member.name, windows_rules);
            if (member.is_directory()) {
                // A folder entry such as "../" leaves no path and creates nothing, so it is passed
                // over. For a file the same is an error, since its content would be lost silently.
                if (!relative) continue;
                // For a folder member every part is checked, the last included, because
                // create_directories would accept a link to a folder there.
                refuse_links_on_the_way(target, *relative, member.name, relative->end());
                fs::create_directories(target / *relative);
                continue;
            }
            if (!relative) throw InputOutputError("Member name leaves no file name: " + member.name);
            // The last part, the file itself, is left out here and handled below: for "a/b.txt"
            // only "a" is checked.
            refuse_links_on_the_way(target, *relative, member.name, std::prev(relative->end()));
            fs::path destination = target / *relative;
            fs::create_directories(destination.parent_path());
            // A link (or a second hard link) already there would carry the content to the file it
            // shares; the member gets a new file of its own instead.
            std::error_code ec;
            fs::file_status existing = fs::symlink_status(destination, ec);
            // The status is the link's own, so a link whose target is missing also counts as
            // existing and is removed. A folder is left alone, and opening the file in its place
            // then fails in extract_file.
            if (!ec && fs::exists(existing) && !fs::is_directory(existing)) fs::remove(destination);
            extract_file(member, destination, UINT64_MAX, cancel);
        }
    } catch (const fs::filesystem_error& e) {
        // Only file system errors are translated; a cancel or an error from extract_file passes
        // through as it is. Members already unpacked stay in place.
        throw InputOutputError(e.what());
    }
}

}  // namespace lexora::zip
