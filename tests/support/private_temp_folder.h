#pragma once
// Points the system's temporary folder (TMPDIR; TMP and TEMP on Windows) at a fresh folder for the life of the object, so
// that a decrypted copy left behind shows up as an entry there.

#include <filesystem>
#include <string>
#include <vector>

#include "lexora/system/os.h"
#include "support/environment.h"
#include "support/fixtures.h"

namespace casebind::test {

class PrivateTempFolder {
public:
    PrivateTempFolder() : pointed_(temp_folder_variables(), lexora::os::path_to_utf8(dir_.path())) {}
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    // The names of what the folder holds.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Every file it holds, at any depth (decrypted copies live in the process's private folder).
    std::vector<std::filesystem::path> files() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
            if (entry.is_regular_file()) found.push_back(entry.path());
        return found;
    }

private:
    TempDir dir_;
    ScopedEnvironment pointed_;
};

}  // namespace casebind::test
