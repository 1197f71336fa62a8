// The tool as a program: what happens before any command runs.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

struct ProgramResult {
    int status = -1;
    std::string output;
};

ProgramResult run_tool(const std::string& environment, const std::string& args) {
    const std::string tool = std::string(CASEBIND_BINARY_DIR) + "/src/cli/casebind";
    const std::string command = "env " + environment + " '" + tool + "' " + args + " 2>&1";
    ProgramResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
    int raw = pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

TEST(ToolStartup, ALogFolderThatCannotBeCreatedIsAClearFailure) {
    casebind::test::TempDir dir;
    casebind::test::write_file(dir / "home", "a file where the home folder should be");
    ProgramResult blocked = run_tool("HOME='" + (dir / "home").string() + "'", "--version");
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.output.find("casebind: error: Cannot create the log folder"), std::string::npos) << blocked.output;

    ProgramResult fine = run_tool("HOME='" + dir.path().string() + "'", "--version");
    EXPECT_EQ(fine.status, 0) << fine.output;
    EXPECT_NE(fine.output.find("2.3.1"), std::string::npos);
}

}  // namespace
