/*
 * Finds device backups by looking for folders that hold a "Manifest.plist", and reads each into a
 * BackupInfo. A search starts from the platform's standard folders plus the caller's, lists them
 * through the DirectoryLister it is given, then reads and sorts what it found. A refused listing
 * travels as PermissionDeniedError, which the general search turns into FullDiskAccessError on
 * macOS. The remaining functions test for that macOS permission and open the settings page where
 * the user can grant it.
 */
#include "lexora/backup/backup_discovery.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <system_error>

#include <QProcess>
#include <QString>
#include <QStringList>

#include "lexora/core/app_logger.h"
#include "lexora/formats/plist.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

constexpr const char* FULL_DISK_ACCESS_PAGE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
constexpr const char* PRIVACY_PAGE = "x-apple.systempreferences:com.apple.preference.security";

fs::path macos_backup_folder(const PlatformFacts& platform) {
    return platform.home / "Library/Application Support/MobileSync/Backup";
}

// macOS answers a Full Disk Access refusal with EPERM, ordinary permissions with EACCES.
bool is_refusal(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Throws when the root is something else, such as an array, so the key lookups that follow start
// from a dictionary. The message has just the file name; append_backups_among adds the folder when
// it logs.
plist::Value read_dictionary(const fs::path& file) {
    plist::Value value = plist::read_file(file);
    if (!value.is_dict()) throw InvalidValueError(os::path_to_utf8(file.filename()) + " is not a dictionary");
    return value;
}

// The manifest must be readable, while "Info.plist" may be absent, which leaves the device fields
// at their defaults. If it is present but unreadable, the exception drops the whole backup from
// the results.
BackupInfo read_backup_info(const fs::path& folder) {
    BackupInfo info;
    info.path = folder;
    info.udid = os::path_to_utf8(folder.filename());

    plist::Value manifest = read_dictionary(folder / "Manifest.plist");
    info.is_encrypted = manifest.flag_at("IsEncrypted");
    info.backup_date = manifest.date_at("Date");

    fs::path info_plist = folder / "Info.plist";
    if (fs::exists(info_plist)) {
        plist::Value device = read_dictionary(info_plist);
        if (auto text = device.string_at("Device Name")) info.device_name = *text;
        if (auto text = device.string_at("Product Type")) info.product_type = *text;
        if (auto text = device.string_at("Product Version")) info.ios_version = *text;
        info.serial_number = device.string_at("Serial Number").value_or("");
        auto phone = device.string_at("Phone Number");
        // An empty "Phone Number" counts as missing, so the second number is used; with neither,
        // the field is an empty string.
        info.phone_number = (phone && !phone->empty()) ? *phone : device.string_at("Phone Number 2").value_or("");
        // The manifest's date wins; this one only fills a gap.
        if (!info.backup_date) info.backup_date = device.date_at("Last Backup Date");
    }
    return info;
}

// Newest first; an undated backup counts as older than any date.
bool newer(const BackupInfo& a, const BackupInfo& b) {
    if (!a.backup_date) return false;
    if (!b.backup_date) return true;
    return *a.backup_date > *b.backup_date;
}

// The backup folders among `entries`, read; an unreadable one is logged and left out.
void append_backups_among(const std::vector<fs::path>& entries, std::vector<BackupInfo>& backups) {
    for (const auto& entry : entries) {
        try {
            std::error_code dir_ec;
            if (!fs::is_directory(entry, dir_ec)) continue;
            // This overload can throw, unlike the check above; the catch below then logs the
            // folder and the loop goes on with the next.
            if (!fs::exists(entry / "Manifest.plist")) continue;
            backups.push_back(read_backup_info(entry));
        } catch (const std::exception& e) {
            get_logger().warning("Could not read backup at " + os::path_to_utf8(entry) + ": " + e.what());
        }
    }
}

}  // namespace

std::vector<fs::path> get_backup_locations(const PlatformFacts& platform) {
    std::vector<fs::path> candidates;
    if (platform.is_windows()) {
        candidates.push_back(platform.home / "Apple/MobileSync/Backup");
        candidates.push_back(platform.home / "AppData/Roaming/Apple Computer/MobileSync/Backup");
    } else if (platform.is_macos()) {
        candidates.push_back(macos_backup_folder(platform));
    }
    std::vector<fs::path> existing;
    for (auto& folder : candidates) {
        std::error_code ec;
        if (fs::exists(folder, ec)) existing.push_back(std::move(folder));
    }
    return existing;
}

std::vector<fs::path> list_directory(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A failed increment also ends the loop, so `ec` is looked at again afterwards to tell a
    // failure from the real end. Entries gathered before a failure are discarded by the throw.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) {
        std::string text = "Cannot list " + os::path_to_utf8(folder) + ": " + ec.message();
        if (is_refusal(ec)) throw PermissionDeniedError(text);
        throw InputOutputError(text);
    }
    return entries;
}

std::vector<BackupInfo> find_available_backups(const std::vector<fs::path>& additional_paths,
                                               const PlatformFacts& platform, const DirectoryLister& list) {
    std::vector<fs::path> search = get_backup_locations(platform);
    for (const auto& extra : additional_paths) {
        std::error_code ec;
        if (fs::exists(extra, ec)) search.push_back(extra);
    }

    std::vector<BackupInfo> backups;
    for (const auto& folder : search) {
        std::error_code ec;
        if (!fs::exists(folder, ec)) continue;
        std::vector<fs::path> entries;
        try {
            entries = list(folder);
        } catch (const PermissionDeniedError&) {
            // One refused folder ends the whole search. The original error stays nested inside the
            // new one, which works only while this handler is running.
            if (!platform.is_macos()) throw;
            get_logger().warning("Permission denied accessing " + os::path_to_utf8(folder) +
                                 ": Full Disk Access may be required");
            std::throw_with_nested(FullDiskAccessError(folder));
        }
        append_backups_among(entries, backups);
    }
    // Sorted once all folders are read, so the order runs across them: 2 March, undated, 5 March
    // becomes 5 March, 2 March, undated.
    std::stable_sort(backups.begin(), backups.end(), newer);
    return backups;
}

// Here a listing failure reaches the caller unchanged, on macOS too.
std::vector<BackupInfo> find_backups_in_folder(const fs::path& folder, const DirectoryLister& list) {
    std::vector<BackupInfo> backups;
    append_backups_among(list(folder), backups);
    std::stable_sort(backups.begin(), backups.end(), newer);
    return backups;
}

bool check_full_disk_access(const PlatformFacts& platform, const DirectoryLister& list) {
    if (!platform.is_macos()) return true;
    fs::path folder = macos_backup_folder(platform);
    std::error_code ec;
    // A missing folder leaves `ec` clear and gives true, as nothing was refused; a refusal to look
    // at it gives false.
    if (!fs::exists(folder, ec)) return !is_refusal(ec);
    try {
        // The entries are ignored: what counts is whether listing is refused. Other listing errors
        // pass to the caller.
        list(folder);
    } catch (const PermissionDeniedError&) {
        return false;
    }
    return true;
}

// Blocks until the program ends and returns its exit code; Qt gives -2 when it cannot be started
// and -1 when it crashes.
int run_command_and_wait(const std::string& program, const std::vector<std::string>& arguments) {
    QStringList args;
    for (const auto& argument : arguments) args << QString::fromStdString(argument);
    // The program and each argument go to the system as they are: no shell reads them.
    return QProcess::execute(QString::fromStdString(program), args);
}

bool open_full_disk_access_settings(const PlatformFacts& platform, const CommandRunner& run) {
    if (!platform.is_macos()) return false;
    // The general privacy page is tried only when the exact page fails to open.
    if (run("open", {FULL_DISK_ACCESS_PAGE}) == 0) return true;
    return run("open", {PRIVACY_PAGE}) == 0;
}

}  // namespace lexora
