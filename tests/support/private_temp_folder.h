#pragma once
// Points the system's temporary folder (TMPDIR) at a fresh folder for the life of the object, so
// that a decrypted copy left behind shows up as an entry there.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace casebind::test {

class PrivateTempFolder {
public:
    PrivateTempFolder() {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~PrivateTempFolder() {
        if (old_) {
            setenv("TMPDIR", old_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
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
    std::optional<std::string> old_;
};

}  // namespace casebind::test
