/*
 * Finds the shared samples, makes scratch folders, and reads and writes whole files as raw bytes.
 * Failures to make a folder or to open or write a file throw, while clean-up ignores errors
 * because it runs in a destructor.
 */
#include "support/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lexora/system/os.h"

namespace casebind::test {

namespace fs = std::filesystem;

std::optional<fs::path> shared_fixtures() {
    if (const char* over = std::getenv("CASEBIND_SHARED_FIXTURES")) {
        // A variable that names no existing folder is passed over in favour of the built-in path.
        if (fs::is_directory(over)) return fs::path(over);
    }
    fs::path built_in(CASEBIND_SHARED_FIXTURES);
    if (fs::is_directory(built_in)) return fs::weakly_canonical(built_in);
    return std::nullopt;
}

fs::path temp_folder() { return (fs::temp_directory_path() / "x").parent_path(); }

TempDir::TempDir() {
    const fs::path parent = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = parent / ("test_" + lexora::os::random_name_part(6));
        // Returns false when the folder already exists, so another test's folder is never adopted;
        // a new name is tried instead.
        if (fs::create_directory(candidate)) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder in " + parent.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away the owner's rights to the folder, which would keep its contents
    // from being removed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace casebind::test
