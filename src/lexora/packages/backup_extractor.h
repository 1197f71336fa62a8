#pragma once
// The object through which the window (and the headless tool) works on one chosen backup: it
// opens the backup, lists its conversations, holds the chosen chat IDs, finds their attachments
// and builds the package from them. It also opens an unpacked package, listing only the
// conversations chosen when the package was made.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lexora/backup/iphone_backup.h"
#include "lexora/messages/message_reader.h"
#include "lexora/packages/package_format.h"
#include "lexora/formats/plist.h"

namespace lexora {

// Progress of a long operation: (current, total, message). The package build passes total 100.
using ProgressCallback = std::function<void(int current, int total, const std::string& message)>;

class BackupExtractor {
public:
    static constexpr const char* NOT_LOADED_MESSAGE = "Backup not loaded. Call load() first.";
    static constexpr const char* NO_SELECTION_MESSAGE =
        "No conversations selected. Call set_selected_conversations() first.";

    // Reads nothing yet.
    explicit BackupExtractor(std::filesystem::path backup_path, std::optional<std::string> password = std::nullopt);
    ~BackupExtractor();
    BackupExtractor(const BackupExtractor&) = delete;
    BackupExtractor& operator=(const BackupExtractor&) = delete;

    // Opens the backup model and checks that it has a messages database (FileNotFoundError "No
    // messages database found in backup"); a folder holding "manifest.json" is an unpacked
    // package whose chosen chats become the listing's filter.
    void load();
    // The conversations, newest last message first (undated ones last, ties in the reader's
    // order); for a package only its chosen ones.
    std::vector<ConversationInfo> get_conversations();
    void set_selected_conversations(const std::vector<std::int64_t>& chat_ids);
    // The file IDs of the selected conversations' attachments that the backup's manifest lists
    // in "MediaDomain".
    std::set<std::string> collect_attachment_hashes();
    // Builds the package of the selection into `output_path` (created when needed) and returns
    // its path. The working folder is removed whatever happens; the package appears under its
    // name only once it is complete.
    std::filesystem::path create_package(const std::filesystem::path& output_path,
                                         const std::string& client_name = "Client",
                                         const ProgressCallback& progress_callback = {});
    // Closes the backup model (its decrypted copies go with it). The selection stays.
    void close() noexcept;

    // Writes the archive of a finished working folder at the package's path; by default
    // zip::write_folder_archive, which puts the package under its name only once it is whole.
    // Tests replace it to show what a write that fails half-way leaves behind.
    using ArchiveWriter = std::function<void(const std::filesystem::path& working_folder,
                                             const std::filesystem::path& package_path)>;
    void set_archive_writer(ArchiveWriter writer);

    // The package's metadata, from the loaded source and the working folder of a build.
    plist::Value create_manifest_plist() const;
    void create_manifest_db(const std::filesystem::path& working_folder, const std::set<std::string>& included_hashes);
    PackageManifest create_manifest_json(const std::filesystem::path& working_folder,
                                         const std::set<std::string>& included_hashes);

    const std::filesystem::path& backup_path() const { return backup_path_; }
    iPhoneBackup* backup() const { return backup_.get(); }
    const std::set<std::int64_t>& selected_chat_ids() const { return selected_chat_ids_; }
    bool is_casebind_package() const { return is_casebind_package_; }
    const std::optional<std::set<std::int64_t>>& package_selected_chat_ids() const { return package_selected_chat_ids_; }
    // The working folder of a build in progress; absent otherwise.
    const std::optional<std::filesystem::path>& temp_dir() const { return temp_dir_; }

private:
    iPhoneBackup& loaded_backup() const;
    std::filesystem::path build_package(const std::filesystem::path& working_folder,
                                        const std::filesystem::path& output_path, const std::string& client_name,
                                        const ProgressCallback& report);
    void copy_address_book_database(const std::filesystem::path& working_folder, const char* relative_path,
                                    const char* file_hash, const char* warning_lead);
    std::set<std::string> copy_attachments(const std::filesystem::path& working_folder,
                                           const std::set<std::string>& hashes, const ProgressCallback& report);

    std::filesystem::path backup_path_;
    std::optional<std::string> password_;
    std::unique_ptr<iPhoneBackup> backup_;
    std::set<std::int64_t> selected_chat_ids_;
    std::optional<std::filesystem::path> temp_dir_;
    bool is_casebind_package_ = false;
    std::optional<std::set<std::int64_t>> package_selected_chat_ids_;
    ArchiveWriter archive_writer_;
};

// The progress of attachment i (0-based) of n: 20 plus the whole part of 60 x (i / n).
int attachment_progress(std::size_t index, std::size_t count);

}  // namespace lexora
