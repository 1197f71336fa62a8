#include "lexora/core/private_home.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "lexora/core/interrupts.h"
#include "lexora/core/temp_folder.h"
#include "lexora/core/temp_registry.h"
#include "support/fixtures.h"
#include "support/private_temp_folder.h"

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
    EXPECT_TRUE(home.filename().string().starts_with("casebind_" + std::to_string(getpid()) + "_"))
        << home.filename();
    EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(working).permissions() & fs::perms::all, fs::perms::owner_all);

    lexora::remove_temp_file(copy);
    EXPECT_TRUE(fs::is_directory(home));  // the working folder still lives there
    lexora::remove_tree_quietly(working);
    EXPECT_TRUE(temp.entries().empty());
}

TEST(PrivateHome, FoldersOfProcessesThatAreGoneAreRemovedAtStart) {
    PrivateTempFolder temp;
    // A process that has ended: a child that exited at once.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const fs::path abandoned = temp.path() / ("casebind_" + std::to_string(dead) + "_Ab12Cd");
    casebind::test::write_file(abandoned / "casebind_x1y2z3.db", "decrypted");
    const fs::path alive = temp.path() / ("casebind_" + std::to_string(getppid()) + "_Ef34Gh");
    fs::create_directories(alive);
    const fs::path unrelated = temp.path() / "casebind_notes";
    fs::create_directories(unrelated);
    const fs::path link = temp.path() / ("casebind_" + std::to_string(dead) + "_Ij56Kl");
    fs::create_directory_symlink(unrelated, link);

    lexora::remove_abandoned_private_homes();
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_TRUE(fs::is_symlink(link));
}

// A process holding decrypted copies and a working folder is terminated: it ends with 143 and
// leaves nothing in the temporary folder. SIGINT and SIGHUP end the same way with 130 and 129.
TEST(PrivateHome, TerminateSignalLeavesNothingBehind) {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        PrivateTempFolder temp;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        if (child == 0) {
            lexora::install_interrupt_handling();
            lexora::create_private_temp_file(".db");
            casebind::test::write_file(lexora::create_private_temp_dir("casebind_") / "sms.db", "plaintext");
            [[maybe_unused]] ssize_t n = write(ready[1], "r", 1);
            for (;;) pause();
        }
        ASSERT_GT(child, 0);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        close(ready[1]);
        EXPECT_EQ(temp.entries().size(), 1u);
        kill(child, number);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + number);
        EXPECT_TRUE(temp.entries().empty());
    }
}

}  // namespace
