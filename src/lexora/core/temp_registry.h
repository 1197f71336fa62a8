#pragma once
// Decrypted copies of a user's databases are sensitive: each one is created private to the user,
// and the library remembers every copy still alive so that the programs can remove them before
// they end, even when the owner of a copy never got to close it.

#include <filesystem>
#include <string_view>

namespace lexora {

// Creates a new empty file, readable and writable by the current user only (0600), with a
// unique name ending in `suffix`, in the system's temporary folder, and registers it. Throws
// InputOutputError when no such file can be created.
std::filesystem::path create_private_temp_file(std::string_view suffix = ".db");

void register_temp_file(const std::filesystem::path& path);
void unregister_temp_file(const std::filesystem::path& path);

// Deletes one temporary file (a failure to delete it is ignored) and forgets it.
void remove_temp_file(const std::filesystem::path& path) noexcept;

// Deletes every registered file that still exists and empties the registry; failures are
// ignored. Both programs call it before they exit.
void remove_registered_temp_files() noexcept;

}  // namespace lexora
