#include "lexora/core/temp_registry.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/owner_only.h"

namespace {

namespace fs = std::filesystem;

TEST(TempRegistry, CreatesPrivateUniqueDbFiles) {
    fs::path a = lexora::create_private_temp_file(".db");
    fs::path b = lexora::create_private_temp_file(".db");
    EXPECT_NE(a, b);
    for (const fs::path& p : {a, b}) {
        EXPECT_EQ(p.extension(), ".db");
        // In the process's private folder (see private_home_test).
        EXPECT_EQ(p.parent_path().parent_path(), casebind::test::temp_folder());
        EXPECT_TRUE(casebind::test::owner_only(p));
        EXPECT_EQ(fs::file_size(p), 0u);
    }
    lexora::remove_temp_file(a);
    EXPECT_FALSE(fs::exists(a));
    // What an owner never removed goes when the program cleans up before it ends.
    lexora::remove_registered_temp_files();
    EXPECT_FALSE(fs::exists(b));
}

TEST(TempRegistry, RemovesOnlyWhatIsStillRegistered) {
    casebind::test::TempDir dir;
    fs::path kept = dir / "kept.db";
    fs::path dropped = dir / "dropped.db";
    casebind::test::write_file(kept, "k");
    casebind::test::write_file(dropped, "d");
    lexora::register_temp_file(kept);
    lexora::register_temp_file(dropped);
    lexora::unregister_temp_file(kept);  // its owner took it back
    lexora::remove_registered_temp_files();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(dropped));
    lexora::remove_registered_temp_files();  // nothing left: a second call does nothing
    EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
