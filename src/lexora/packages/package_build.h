#pragma once
// The package build: the selection of a loaded BackupExtractor becomes one ".casebind" file.
// Every member streams from where it lies straight into the archive, compressed on every core;
// the small metadata files are made in a private working folder that goes whatever happens.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "lexora/core/cancel.h"
#include "lexora/core/interrupts.h"
#include "lexora/formats/zip_stream.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/packages/package_format.h"

namespace lexora {

// Progress of a long operation: (current, total, message). The package build passes total 100.
using ProgressCallback = std::function<void(int current, int total, const std::string& message)>;

// More compressing threads than this many per core only cost memory (a few pieces each).
inline constexpr unsigned MAX_COMPRESSION_JOBS_PER_CORE = 4;
// `requested` Deflate threads (0: one per core), at most MAX_COMPRESSION_JOBS_PER_CORE per core.
unsigned compression_jobs_for(unsigned requested);

struct PackageBuildOptions {
    // Deflate threads; 0 means one per core. More than compression_jobs_for allows are capped.
    unsigned compression_jobs = 0;
    // The build's steps, on the building thread.
    ProgressCallback progress;
    // Called on the building thread while members are written: uncompressed bytes written so far
    // and in all (for a throughput and a time left).
    std::function<void(std::uint64_t done, std::uint64_t total)> byte_progress;
    // Set from any thread, it stops the build at its next piece; the build then fails with
    // OperationCancelled, leaving nothing behind. A signal does the same (InterruptGuard), with or
    // without a token of the caller's. It must outlive the build.
    CancelToken* cancel = nullptr;
    // An earlier package under the same name is replaced only when this is set; otherwise the
    // build fails at its end with AlreadyExistsError "{path} already exists" and the earlier
    // package stays byte for byte. Taken in the final rename itself: of two builds of one name at
    // once, the second to finish fails.
    bool replace_existing = false;
    // Every WARNING the build logs (an attachment left out, a stored file whose decryption does
    // not add up), so that its user hears of it too; called on the build's threads, possibly
    // several at once.
    std::function<void(const std::string& message)> warning;
    // Tests wrap the readers of members to make one fail half-way: (member name, its reader).
    std::function<std::unique_ptr<zip::ContentReader>(const std::string& member_name,
                                                      std::unique_ptr<zip::ContentReader> reader)>
        member_reader_wrapper;
};

class PackageBuild {
public:
    static constexpr const char* NO_SELECTION_MESSAGE =
        "No conversations selected. Call set_selected_conversations() first.";

    // Builds the selection of `source`, which must stay loaded until run() returns.
    explicit PackageBuild(BackupExtractor& source, PackageBuildOptions options = {});
    PackageBuild(const PackageBuild&) = delete;
    PackageBuild& operator=(const PackageBuild&) = delete;

    // Builds the package into `output_path` (created when needed) and returns its path. Throws
    // WrongStateError when the source is not loaded, InvalidValueError when nothing is selected
    // or when `output_path` is inside the backup (refuse_output_inside_backup), before anything
    // is read or made. The package appears under its name only once it is complete and on disk;
    // it is readable by its owner alone when the source is encrypted (it holds decrypted data).
    std::filesystem::path run(const std::filesystem::path& output_path, const std::string& client_name = "Client");

    // The working folder of the run in progress; absent otherwise.
    const std::optional<std::filesystem::path>& working_folder() const { return working_folder_; }

private:
    std::filesystem::path assemble(const std::filesystem::path& output_path, const std::filesystem::path& package_path,
                                   InterruptGuard& interruptible);
    CancelToken& cancel_token() { return options_.cancel ? *options_.cancel : own_cancel_; }

    BackupExtractor& source_;
    PackageBuildOptions options_;
    CancelToken own_cancel_;
    std::optional<std::filesystem::path> working_folder_;
};

// The path of the package for `client_name` made today in `output_path`.
std::filesystem::path package_path_for(const std::filesystem::path& output_path, const std::string& client_name);

// Throws InvalidValueError when `output_path` is the backup folder `backup_folder` or lies inside
// it, links resolved (a folder not made yet is judged by the folders it would be made in): a
// package never goes into the evidence it is made from.
void refuse_output_inside_backup(const std::filesystem::path& backup_folder, const std::filesystem::path& output_path);

// Removes from `output_path` the unfinished packages of builds whose process has ended (a killed
// build leaves one behind, and it may hold decrypted data); those of running builds stay.
void remove_abandoned_packages(const std::filesystem::path& output_path) noexcept;

// Writes "Manifest.db" into the working folder (create_manifest_db) with the rows of the source's
// own file manifest (whichever file holds it, decrypted when need be), or none when the backup has
// none.
void create_source_manifest_db(iPhoneBackup& source, const std::filesystem::path& working_folder,
                               const std::set<std::string>& included_hashes,
                               const std::optional<PackagedAddressBooks>& address_books = std::nullopt,
                               bool messages_db_wal = false);

}  // namespace lexora
