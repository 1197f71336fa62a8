// Fuzz entry point for the ZIP reader and everything that reads a received package: the package
// test, the package search (which reads "manifest.json"), unpacking and verifying. Any bytes give
// a result or one of the library's failures; the search and the verification never throw.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "fuzz/scratch_file.h"
#include "lexora/core/errors.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/packages/package_opening.h"
#include "lexora/packages/package_verify.h"

namespace {

namespace fs = std::filesystem;

void read_members(const fs::path& file) {
    try {
        const lexora::zip::ZipReader reader(file);
        for (const auto& member : reader.members()) {
            try {
                reader.read(member, [](const char*, std::size_t) {});
            } catch (const lexora::Error&) {
            }
        }
    } catch (const lexora::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& scratch = casebind::fuzz::scratch();
    const fs::path search = scratch.path() / "search";
    std::error_code ec;
    fs::create_directories(search, ec);
    const fs::path file = scratch.write("search/received.casebind", data, size);

    read_members(file);
    try {
        (void)lexora::find_casebind_packages({search});
    } catch (const lexora::InvalidValueError&) {
        // A manifest that is no object ends the search by design.
    }
    (void)lexora::verify_package(file);

    if (lexora::is_casebind_package(file)) {
        const fs::path target = scratch.path() / "unpacked";
        try {
            const auto opened = lexora::open_casebind_package(file, target);
            (void)opened.metadata.size();
        } catch (const lexora::Error&) {
        }
        fs::remove_all(target, ec);
    }
    return 0;
}
