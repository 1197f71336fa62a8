#pragma once
// Finding the iTunes/Finder backups on this computer, and the macOS Full Disk Access permission
// that guards them. The scan only reads the two property lists of each backup: it opens no
// database and decrypts nothing, so encrypted backups are listed like plain ones.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lexora/core/datetime.h"
#include "lexora/core/errors.h"
#include "lexora/system/platform_facts.h"

namespace lexora {

// One backup found by the scan.
struct BackupInfo {
    std::filesystem::path path;
    std::string device_name = "Unknown Device";
    std::string product_type;
    std::string ios_version;
    // As the property list stores it: UTC wall-clock time, no zone attached.
    std::optional<LocalDateTime> backup_date;
    bool is_encrypted = false;
    std::string udid;  // the backup folder's name
    // Present (possibly empty) only when the backup has an "Info.plist".
    std::optional<std::string> serial_number;
    std::optional<std::string> phone_number;

    bool operator==(const BackupInfo&) const = default;
};

// The macOS refusal to list a backup folder. A handler for permission failures also catches it.
class FullDiskAccessError : public PermissionDeniedError {
public:
    static constexpr const char* MESSAGE =
        "Full Disk Access permission required.\n"
        "\n"
        "macOS restricts access to iPhone backups for privacy.\n"
        "To allow this app to read backups, grant Full Disk Access in System Settings.";

    explicit FullDiskAccessError(std::optional<std::filesystem::path> refused = std::nullopt)
        : PermissionDeniedError(MESSAGE), path(std::move(refused)) {}
    const char* kind() const noexcept override { return "FullDiskAccessError"; }

    // The folder whose listing was refused, when known.
    std::optional<std::filesystem::path> path;
};

// The standard backup folders of the platform that exist, in the platform's order.
std::vector<std::filesystem::path> get_backup_locations(const PlatformFacts& platform = current_platform());

// The entries of a folder, in listing order. Throws PermissionDeniedError when the system refuses
// the listing, InputOutputError for any other failure. Scans take it as a parameter so that a
// refusal can be shown on a machine where the tests run with every permission.
using DirectoryLister = std::function<std::vector<std::filesystem::path>(const std::filesystem::path& folder)>;
std::vector<std::filesystem::path> list_directory(const std::filesystem::path& folder);

// Every backup in the standard folders and then in `additional_paths` (those that exist, in the
// given order, not de-duplicated), newest first; undated backups last; equal dates keep the order
// they were found in. An unreadable backup is logged at WARNING and left out. A folder that may
// not be listed ends the scan: FullDiskAccessError on macOS (its cause nested inside), the
// PermissionDeniedError itself elsewhere; any other listing failure is an InputOutputError.
std::vector<BackupInfo> find_available_backups(const std::vector<std::filesystem::path>& additional_paths = {},
                                               const PlatformFacts& platform = current_platform(),
                                               const DirectoryLister& list = list_directory);

// The backups directly inside `folder` (a folder the user chose that holds backups, such as a
// copy of the standard folder), newest first, read and sorted as find_available_backups does.
// The listing's failures reach the caller.
std::vector<BackupInfo> find_backups_in_folder(const std::filesystem::path& folder,
                                               const DirectoryLister& list = list_directory);

// False only on macOS when the standard backup folder exists and may not be listed. Throws
// InputOutputError for a listing failure other than a refusal.
bool check_full_disk_access(const PlatformFacts& platform = current_platform(),
                            const DirectoryLister& list = list_directory);

// Runs `program` with `arguments` (no shell) and waits for it; gives its exit status, or a
// negative value when it could not be started or did not exit normally.
using CommandRunner = std::function<int(const std::string& program, const std::vector<std::string>& arguments)>;
int run_command_and_wait(const std::string& program, const std::vector<std::string>& arguments);

// On macOS opens the Full Disk Access page of System Settings (falling back to the Privacy &
// Security page) and tells whether a page opened; elsewhere does nothing and gives false.
bool open_full_disk_access_settings(const PlatformFacts& platform = current_platform(),
                                    const CommandRunner& run = run_command_and_wait);

}  // namespace lexora
