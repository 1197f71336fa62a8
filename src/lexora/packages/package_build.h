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
#include "lexora/formats/zip_stream.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/packages/package_format.h"

namespace lexora {

// Progress of a long operation: (current, total, message). The package build passes total 100.
using ProgressCallback = std::function<void(int current, int total, const std::string& message)>;

struct PackageBuildOptions {
    // Deflate threads; 0 means one per core.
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
    // WrongStateError when the source is not loaded and InvalidValueError when nothing is
    // selected, before anything is made. The package appears under its name only once it is
    // complete and on disk.
    std::filesystem::path run(const std::filesystem::path& output_path, const std::string& client_name = "Client");

    // The working folder of the run in progress; absent otherwise.
    const std::optional<std::filesystem::path>& working_folder() const { return working_folder_; }

private:
    std::filesystem::path assemble(const std::filesystem::path& output_path, const std::string& client_name);
    CancelToken& cancel_token() { return options_.cancel ? *options_.cancel : own_cancel_; }

    BackupExtractor& source_;
    PackageBuildOptions options_;
    CancelToken own_cancel_;
    std::optional<std::filesystem::path> working_folder_;
};

// Writes "Manifest.db" into the working folder (create_manifest_db) with the rows of the source's
// own file manifest: an encrypted backup's decrypted one, a plain backup's "Manifest.db", or none
// when the backup has none.
void create_source_manifest_db(const iPhoneBackup& source, const std::filesystem::path& working_folder,
                               const std::set<std::string>& included_hashes,
                               const std::optional<PackagedAddressBooks>& address_books = std::nullopt);

}  // namespace lexora
