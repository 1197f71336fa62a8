#pragma once
// Unpacking a package into a folder the user names, all or nothing: a failure half-way leaves
// nothing of what it wrote.

#include <filesystem>

#include "lexora/packages/package_opening.h"

namespace lexora {

// Unpacks the package into `target`, which must not exist yet or be an empty folder. The members
// go into a private folder made beside `target` (so only its owner can read them on the way) that
// takes the name `target` once every member is out and the manifest reads; the folder stays
// private to its owner. Throws as open_casebind_package does (the private folder removed first),
// and InvalidValueError when `target` is anything but a missing or empty folder. An interrupt
// stops it with OperationCancelled, leaving nothing; the private folder of an unpacking that was
// killed outright is removed by the next one beside it.
OpenedPackage unpack_casebind_package(const std::filesystem::path& package_path, const std::filesystem::path& target);

}  // namespace lexora
