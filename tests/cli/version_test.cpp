
/*
 * Runs the command line with --version, --help, no command and an unknown command. Answered
 * requests exit with 0, and usage errors exit with 2 and explain themselves on standard error.
 */
#include <gtest/gtest.h>

#include "cli/cli_runner.h"

namespace {

using casebind::test::CliResult;
using casebind::test::run_casebind;

TEST(CliVersion, PrintsLibraryAndApplicationVersions) {
    CliResult r = run_casebind({"--version"});
    EXPECT_EQ(r.status, 0);
    // Both numbers are written out, so a version change must be repeated here.
    EXPECT_NE(r.out.find("2.3.1"), std::string::npos);
    EXPECT_NE(r.out.find("2.1.3"), std::string::npos);
}

TEST(CliUsage, UnknownCommandAndNoCommandAreUsageErrors) {
    CliResult none = run_casebind({});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("usage: casebind"), std::string::npos);
    CliResult unknown = run_casebind({"frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown command 'frobnicate'"), std::string::npos);
    CliResult help = run_casebind({"--help"});
    EXPECT_EQ(help.status, 0);
}

}  // namespace
