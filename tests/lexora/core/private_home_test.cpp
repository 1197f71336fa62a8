/*
 * Checks the life of the one folder in which a process keeps its decrypted files: where it is
 * made, who may open it, and when it goes. The second test covers the clean-up at start, which
 * tells abandoned folders from live ones by the process id in their names. Both work inside a
 * PrivateTempFolder, so what is left over can be listed.
 */
#include "lexora/core/private_home.h"

#include <string>

#include <gtest/gtest.h>

#include "lexora/core/temp_folder.h"
#include "lexora/core/temp_registry.h"
#include "support/fixtures.h"
#include "lexora/system/os.h"
#include "support/private_temp_folder.h"
#include "support/processes.h"
#include "support/owner_only.h"
#include "support/symbolic_links.h"

namespace {

namespace fs = std::filesystem;
using casebind::test::PrivateTempFolder;

TEST(PrivateHome, EverythingDecryptedLivesInOneOwnerOnlyFolderThatGoesWithTheLastThingInIt) {
    PrivateTempFolder temp;
    const fs::path copy = lexora::create_private_temp_file(".db");
    const fs::path working = lexora::create_private_temp_dir("casebind_");
    const fs::path home = copy.parent_path();
    EXPECT_EQ(working.parent_path(), home);
    EXPECT_EQ(home.parent_path(), temp.path());
    // The process id in the name is what lets a later start tell whether the folder's owner still
    // runs.
    EXPECT_TRUE(home.filename().string().starts_with("casebind_" + std::to_string(lexora::os::current_process_id()) + "_"))
        << home.filename();
    EXPECT_TRUE(casebind::test::owner_only(home));
    EXPECT_TRUE(casebind::test::owner_only(working));

    lexora::remove_temp_file(copy);
    EXPECT_TRUE(fs::is_directory(home));  // the working folder still lives there
    lexora::remove_tree_quietly(working);
    EXPECT_TRUE(temp.entries().empty());
}

TEST(PrivateHome, FoldersOfProcessesThatAreGoneAreRemovedAtStart) {
    PrivateTempFolder temp;
    const long dead = casebind::test::ended_process_id();
    ASSERT_GT(dead, 0);
    // Keeps running for the whole test, so a folder with its id counts as in use.
    const casebind::test::LiveProcess other;
    const fs::path abandoned = temp.path() / ("casebind_" + std::to_string(dead) + "_Ab12Cd");
    casebind::test::write_file(abandoned / "casebind_x1y2z3.db", "decrypted");
    const fs::path alive = temp.path() / ("casebind_" + std::to_string(other.id()) + "_Ef34Gh");
    fs::create_directories(alive);
    // Has the prefix but no process id, so the clean-up must leave it alone.
    const fs::path unrelated = temp.path() / "casebind_notes";
    fs::create_directories(unrelated);
    // By its name this link belongs to a dead process, but it leads to a folder that does not;
    // neither the link nor its target may be removed.
    const fs::path link = temp.path() / ("casebind_" + std::to_string(dead) + "_Ij56Kl");
    const bool linked = casebind::test::symbolic_links_possible();
    if (linked) fs::create_directory_symlink(unrelated, link);

    lexora::remove_abandoned_private_homes();
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(unrelated));
    if (linked) {
        EXPECT_TRUE(fs::is_symlink(link));
    }
}

}  // namespace
