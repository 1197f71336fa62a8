#pragma once
// Checks of a received package, for the legal team: is it whole, and do its manifests agree with
// what it holds?

#include <filesystem>
#include <string>
#include <vector>

#include "lexora/packages/package_format.h"

namespace lexora {

struct PackageCheck {
    bool ok = false;
    std::string text;  // what was checked, and on failure what was found
};

// Runs every check in a fixed order: a readable ZIP archive (consistent, no two members of one
// name); every member a file; every member's CRC; the members
// "Manifest.plist", "manifest.json", "Manifest.db" and the messages database present;
// "manifest.json" carrying the package's fields; its "sms_db_sha256" equal to the SHA-256 of the
// messages database member; every `Files` row of "Manifest.db" naming a member; every attachment
// member having a row; "attachment_count" equal to the number of attachment members. When the
// file is no readable archive, that one failed check is all there is. "Manifest.db" is unpacked to
// the temporary folder for its rows only up to 32 times the package's size (at least 1 MB).
// Never throws.
std::vector<PackageCheck> verify_package(const std::filesystem::path& package);

bool all_checks_passed(const std::vector<PackageCheck>& checks);

// The `Files` rows of the package's "Manifest.db": where each stored member lies in the backup
// (domain and relative path by file ID). Unpacked to the temporary folder within the checks'
// bound. Throws InputOutputError or DatabaseError when they cannot be read.
std::vector<ManifestFileRow> package_manifest_rows(const std::filesystem::path& package);

}  // namespace lexora
