/*
 * Finds out by trying: it links to a small file in a temporary folder once per process and keeps
 * the outcome for later calls.
 */
#include "support/symbolic_links.h"

#include <filesystem>
#include <system_error>

#include "support/fixtures.h"

namespace casebind::test {

bool symbolic_links_possible() {
    static const bool possible = [] {
        TempDir dir;
        write_file(dir / "target", "x");
        std::error_code ec;
        std::filesystem::create_symlink(dir / "target", dir / "link", ec);
        return !ec;
    }();
    return possible;
}

}  // namespace casebind::test
