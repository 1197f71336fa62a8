#pragma once
// ZIP archives through libzip: the writer of packages and the reader that lists, checks and
// unpacks them. libzip's handles never leave this file pair.
//
// Every archive object is independent (no process-wide state, no lock), so several archives can
// be written at once.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lexora/core/cancel.h"
#include "lexora/core/errors.h"
#include "lexora/formats/zip_member.h"
#include "lexora/formats/zip_stream.h"

struct zip;

namespace lexora::zip {

// The most a member read whole into memory may hold unless the caller says less; larger members
// are streamed or extracted to a file instead.
inline constexpr std::uint64_t MAX_IN_MEMORY_MEMBER_SIZE = 256 * 1024 * 1024;

struct MemberInfo {
    std::uint64_t index = 0;
    std::string name;  // as stored, UTF-8
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint32_t crc = 0;
    std::uint16_t compression_method = 0;
    std::time_t mtime = 0;

    bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

struct WriterOptions {
    // An archive already under the final name is replaced; otherwise commit() fails with
    // AlreadyExistsError and leaves it as it is. The decision is taken in the rename itself, so
    // two writers of one name never destroy each other's archive.
    bool replace_existing = false;
    // The archive (unfinished and finished) is readable by its owner alone: it holds decrypted data.
    bool owner_only = false;
};

// Writes a new archive under an unfinished name beside `final_path` (os::unfinished_file_name, so
// that a later run can remove it when this process is killed) and puts it in place only when it
// is complete, so a failed write never leaves a partial archive under the final name and never
// destroys an earlier archive of that name.
class ZipWriter {
public:
    // Bytes that the unfinished name adds to the final one, at most.
    static constexpr std::size_t MAX_UNFINISHED_SUFFIX_BYTES = 24;

    // The folder of `final_path` must exist. Throws InputOutputError otherwise.
    explicit ZipWriter(std::filesystem::path final_path, WriterOptions options = {});
    // Without commit(), nothing is written and the temporary file is gone.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds the file at `source` as member `member_name` (a plain member name), Deflate at
    // DEFLATE_LEVEL, stamped with the file's modification time. The file is read at commit().
    // Throws InvalidValueError for a name that is not plain, InputOutputError when the file
    // cannot be added.
    void add_file(const std::string& member_name, const std::filesystem::path& source);

    // Adds a member whose content is streamed at commit(), compressed on `StreamOptions::jobs`
    // threads (see zip_stream.h). Throws InvalidValueError for a name that is not plain.
    void add_stream(StreamMember member);
    void set_stream_options(StreamOptions options);

    // Writes the archive (ZIP64 where sizes or the member count need it), flushes it to disk
    // (the file, then its folder) and gives it the final name (take_name). On failure the
    // unfinished file is removed and the failure is thrown: a streamed member's own failure (a
    // read error, OperationCancelled) as it was raised, any other as InputOutputError.
    void commit();
    // The two halves of commit(), for a caller that must put something between them: complete()
    // writes and flushes the archive under its unfinished name; take_name() gives it the final
    // name (AlreadyExistsError "{final path} already exists" when that is taken and
    // replace_existing is off).
    void complete();
    void take_name();

    const std::filesystem::path& final_path() const { return final_path_; }
    const std::filesystem::path& temp_path() const { return temp_path_; }
    std::size_t member_count() const { return members_; }

private:
    void discard() noexcept;

    std::filesystem::path final_path_;
    WriterOptions options_;
    std::filesystem::path temp_path_;
    bool completed_ = false;
    ::zip* za_ = nullptr;
    std::size_t members_ = 0;
    std::unique_ptr<detail::StreamPipeline> streams_;
};

// Writes every regular file under `folder` (at any depth) as a member named by its path relative
// to `folder`, members in name order, through ZipWriter (so the archive appears complete or not
// at all). Throws InputOutputError.
void write_folder_archive(const std::filesystem::path& folder, const std::filesystem::path& archive_path);

// The place of a member below the unpacking target, as a relative path, by the rule that keeps
// every member inside the target: the name is split at "/" (with Windows rules also at "\", after
// dropping a leading drive letter or share prefix); empty, "." and ".." parts are dropped; with
// Windows rules the characters : < > | " ? * become "_" and trailing dots and spaces are removed
// from every part (a part left empty is dropped too). Absent when no part is left.
std::optional<std::filesystem::path> safe_member_path(std::string_view member_name, bool windows_rules);

// An archive that holds two members of one name: which of them a reader gets would depend on the
// reader, so such an archive is refused whole.
class DuplicateMemberError : public InputOutputError {
public:
    DuplicateMemberError(const std::string& message, std::string name)
        : InputOutputError(message), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

class ZipReader {
public:
    // Opens an archive for reading, with libzip's consistency checks of its directory against the
    // members' own headers. Throws DuplicateMemberError ("duplicate member name: {name}") when two
    // members share a name, InputOutputError when the file is missing, no ZIP archive or
    // inconsistent.
    explicit ZipReader(const std::filesystem::path& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::vector<MemberInfo>& members() const { return members_; }
    // The member of exactly this name, if any.
    const MemberInfo* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    // Streams a member's content to `sink` in chunks. The whole member is read, so its CRC and
    // size are checked; a mismatch or a damaged member throws InputOutputError.
    void read(const MemberInfo& member, const std::function<void(const char* data, std::size_t size)>& sink) const;
    // The whole content of the member named `name`, which may hold at most `max_size` bytes (the
    // archive's directory is outside input: its claims are not trusted for an allocation). Throws
    // InputOutputError when it is missing, InvalidValueError when it is larger than `max_size`.
    std::string read_all(std::string_view name, std::uint64_t max_size = MAX_IN_MEMORY_MEMBER_SIZE) const;
    // Writes a member's content to `destination`, replacing a file there. A member larger than
    // `max_size` (its directory's claim or the bytes it really inflates to) throws
    // InvalidValueError, before the first byte or as soon as the bytes pass the bound.
    // A `cancel` token set meanwhile stops it with OperationCancelled at its next chunk.
    void extract_file(const MemberInfo& member, const std::filesystem::path& destination,
                      std::uint64_t max_size = UINT64_MAX, const CancelToken* cancel = nullptr) const;

    // Unpacks every member below `target` (created when missing) at the place safe_member_path
    // gives; a name ending in "/" becomes a folder; existing files are replaced by new ones. A
    // file member whose name leaves no part, or whose way passes through a link or a file already
    // in `target`, fails the unpacking. Throws InputOutputError, and OperationCancelled when
    // `cancel` is set meanwhile.
    void extract_all(const std::filesystem::path& target, bool windows_rules,
                     const CancelToken* cancel = nullptr) const;

private:
    std::filesystem::path path_;
    ::zip* za_ = nullptr;
    std::vector<MemberInfo> members_;
    // The first member of each name, so that look-ups stay fast with tens of thousands of members.
    std::unordered_map<std::string, std::size_t> by_name_;
};

}  // namespace lexora::zip
