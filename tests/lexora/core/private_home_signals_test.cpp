// The private folder of decrypted copies when the process is ended by a signal.
#include "lexora/core/private_home.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "lexora/core/interrupts.h"
#include "lexora/core/temp_folder.h"
#include "lexora/core/temp_registry.h"
#include "support/fixtures.h"
#include "support/private_temp_folder.h"

namespace {

using casebind::test::PrivateTempFolder;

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
