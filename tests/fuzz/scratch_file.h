#pragma once
// A scratch folder of the fuzzing process, for entry points that read files: the input is written
// to a file there before each run. The folder lies in the temporary folder and is removed when
// the process ends normally.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "lexora/system/os.h"

namespace casebind::fuzz {

class ScratchFolder {
public:
    ScratchFolder() {
        path_ = lexora::os::make_private_folder(std::filesystem::temp_directory_path(), "casebind-fuzz-");
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes the input as the file `name` of the folder (replacing it) and returns its path.
    std::filesystem::path write(const std::string& name, const std::uint8_t* data, std::size_t size) const {
        const std::filesystem::path file = path_ / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        if (!out) std::abort();
        return file;
    }

private:
    std::filesystem::path path_;
};

// The one scratch folder of the process.
inline const ScratchFolder& scratch() {
    static const ScratchFolder folder;
    return folder;
}

}  // namespace casebind::fuzz
