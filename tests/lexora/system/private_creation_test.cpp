/*
 * Exercises the routines that make randomly named files and folders for the owner alone. The tests
 * create real entries in a temporary folder, then inspect their permissions, the shape of their
 * names and the errors raised when the parent folder is absent. A scoped umask guard sets the most
 * permissive process state for the permission test and puts the old one back afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "lexora/core/errors.h"
#include "lexora/system/os.h"
#include "support/fixtures.h"
#include "support/owner_only.h"
#include "support/platform.h"

namespace fs = std::filesystem;
using namespace lexora;

namespace {

// Restores the process's umask when the test ends.
class UmaskFor {
public:
    // umask() sets the new mask and returns the previous one, so this single call both applies and
    // saves.
    explicit UmaskFor(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskFor() { ::umask(saved_); }

private:
    mode_t saved_;
};

// An empty text passes as well, since it holds no forbidden character; callers check the length
// separately.
bool is_name_part(const std::string& text) {
    return text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string::npos;
}

}  // namespace

TEST(RandomNamePart, LettersAndDigitsOfTheAskedLengthNeverRepeating) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string part = os::random_name_part(8);
        ASSERT_EQ(part.size(), 8u);
        ASSERT_TRUE(is_name_part(part)) << part;
        seen.insert(part);
    }
    // With 36 to the power of 8 possible names, about 2.8 million million, a repeat within 200
    // draws points to a broken generator rather than bad luck.
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(os::random_name_part(0).empty());
}

// A permissive umask must not open what is made for the owner alone, and every name is new.
TEST(PrivateCreation, FilesAndFoldersAreTheOwnersAloneWhateverTheUmask) {
    casebind::test::TempDir dir;
    // A mask of 0 removes no permission bits, so privacy has to come from the mode the functions
    // ask for themselves.
    UmaskFor open_umask(0);
    std::set<fs::path> made;
    for (int i = 0; i < 20; ++i) {
        const fs::path file = os::create_private_file(dir.path(), "casebind_", ".db");
        const fs::path folder = os::make_private_folder(dir.path(), "work_");
        EXPECT_TRUE(casebind::test::owner_only(file));
        EXPECT_TRUE(casebind::test::owner_only(folder));
        EXPECT_EQ(fs::file_size(file), 0u);
        const std::string file_name = file.filename().string();
        const std::string folder_name = folder.filename().string();
        // 9 + 6 + 3 = 18 characters. This is an ASSERT because the substr(9, 6) below relies on
        // that length.
        ASSERT_EQ(file_name.size(), std::string("casebind_").size() + 6 + 3) << file_name;
        EXPECT_TRUE(file_name.starts_with("casebind_") && file_name.ends_with(".db")) << file_name;
        EXPECT_TRUE(is_name_part(file_name.substr(9, 6))) << file_name;
        ASSERT_EQ(folder_name.size(), std::string("work_").size() + 6) << folder_name;
        EXPECT_TRUE(is_name_part(folder_name.substr(5))) << folder_name;
        made.insert(file);
        made.insert(folder);
    }
    // 20 rounds of one file and one folder give 40 paths; a repeated one would collapse in the
    // set.
    EXPECT_EQ(made.size(), 40u);
}

TEST(PrivateCreation, AFolderThatRefusesSaysWhereAndWhy) {
    casebind::test::TempDir dir;
    const fs::path missing = dir.path() / "not-there";
    try {
        os::make_private_folder(missing, "work_");
        FAIL() << "a folder was made inside a missing one";
    } catch (const InputOutputError& e) {
        EXPECT_NE(std::string(e.what()).find(os::path_to_utf8(missing)), std::string::npos) << e.what();
        // The system's own words for the reason, POSIX's or Windows'.
        const std::string reason = casebind::test::on_windows ? "Path not found" : "No such file or directory";
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
    EXPECT_THROW(os::create_private_file(missing, "casebind_", ".db"), InputOutputError);
}
