#pragma once
// Where the tests find the real-world samples kept beside the repository, and a scratch folder
// that removes itself.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace casebind::test {

// ../shared/fixtures beside the repository, when it is there.
std::optional<std::filesystem::path> shared_fixtures();

// The path of a file or folder below the shared fixtures; skips the calling test when absent.
#define CASEBIND_SHARED_FIXTURE(relative)                                                 \
    ([&]() -> std::filesystem::path {                                                      \
        auto root = ::casebind::test::shared_fixtures();                                   \
        if (!root || !std::filesystem::exists(*root / (relative))) return {};              \
        return *root / (relative);                                                         \
    }())

#define SKIP_WITHOUT_SHARED_FIXTURE(var, relative)                                         \
    const std::filesystem::path var = CASEBIND_SHARED_FIXTURE(relative);                   \
    if (var.empty()) GTEST_SKIP() << "shared fixture " << (relative) << " is absent"

// The system's temporary folder as a folder's path: without the separator that Windows ends it
// with, so that it compares equal to the parent of what is made in it.
std::filesystem::path temp_folder();

// A fresh folder in the temporary folder, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace casebind::test
