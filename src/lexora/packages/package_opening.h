#pragma once
// Packages received from clients: recognising a package file, listing the packages in the user's
// usual folders with a summary of each, and unpacking one into a folder that the backup model and
// the extractor open like a backup folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lexora/core/json_writer.h"
#include "lexora/system/platform_facts.h"

namespace lexora {
class CancelToken;
}

namespace lexora {

// An unpacked package. The caller owns the folder and calls cleanup() when done with it.
struct OpenedPackage {
    std::filesystem::path path;  // the folder the package was unpacked into
    OrderedJson metadata;        // the parsed "manifest.json"
    bool is_package = true;
    std::filesystem::path package_source;  // the package file
    bool is_temporary = false;             // the folder was made for this package

    // Removes the folder with everything in it when it was a temporary one (ignoring failures);
    // does nothing for a folder the caller chose.
    void cleanup() const;
};

// One package found by find_casebind_packages.
struct PackageInfo {
    std::filesystem::path path;
    std::string name;  // the file name without its final extension
    std::optional<std::string> device_name;
    std::optional<std::string> ios_version;
    std::optional<std::string> created;  // as stored, not parsed
    std::int64_t conversation_count = 0;
    std::int64_t attachment_count = 0;
    bool is_package = true;

    bool operator==(const PackageInfo&) const = default;
};

// True for an existing regular file whose extension is ".casebind" in any case and which is a ZIP
// archive, consistent and without two members of one name, holding both "manifest.json" and
// "Manifest.plist" at its root. Never throws.
bool is_casebind_package(const std::filesystem::path& path);
// Throws InvalidValueError "Not a valid .casebind package: {path}", with the fault worth naming
// (two members of one name) in brackets, unless `path` is a package.
void require_casebind_package(const std::filesystem::path& path);

// Unpacks a package into `extract_to` (created when missing; cleanup() then does nothing) or, when
// that is absent or empty, into a new private "casebind_…" folder in the temporary folder. Every
// member lands inside the folder (Windows naming rules on Windows). Throws InvalidValueError
// "Not a valid .casebind package: {path}" before creating anything when the file is no package
// (followed by " (duplicate member name: {name})" when that is why),
// and InputOutputError "Failed to extract package: {failure}" (with the failure nested) when
// unpacking or reading the manifest fails; a temporary folder is removed first. A `cancel` token
// set meanwhile stops the unpacking with OperationCancelled (a temporary folder removed first).
OpenedPackage open_casebind_package(const std::filesystem::path& package_path,
                                    const std::optional<std::filesystem::path>& extract_to = std::nullopt,
                                    const PlatformFacts& platform = current_platform(),
                                    const CancelToken* cancel = nullptr);

// The folders searched when none are given: Downloads, Desktop and Documents in the home folder,
// then the platform's standard backup folders that exist.
std::vector<std::filesystem::path> default_package_search_paths(const PlatformFacts& platform = current_platform());

// The packages directly in each folder ("*.casebind" by the platform's case rules; regular files
// only), newest "created" first (text order; without "created" last; ties keep the order found).
// A package without "manifest.json" is skipped; one that cannot be read (no ZIP, manifest not
// JSON or larger than MAX_PACKAGE_MANIFEST_SIZE, any failure while reading it) is logged at
// WARNING and skipped. A manifest whose top level or
// "source_backup" is no object throws InvalidValueError and ends the search.
std::vector<PackageInfo> find_casebind_packages(const std::vector<std::filesystem::path>& search_paths,
                                                const PlatformFacts& platform = current_platform());
// Searches default_package_search_paths().
std::vector<PackageInfo> find_casebind_packages();

// Parses JSON bytes in UTF-8, UTF-16 or UTF-32 (told apart by a byte order mark or by the zero
// bytes of the first characters). Throws InvalidValueError when they are not valid JSON.
OrderedJson parse_json_bytes(const std::string& bytes);

}  // namespace lexora
