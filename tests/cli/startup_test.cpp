// The tool as a program: what happens before any command runs.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

struct ProgramResult {
    // Stays -1 when no pipe could be opened or the shell did not exit normally, which no exit
    // status from 0 to 255 can be mistaken for.
    int status = -1;
    std::string output;
};

// The shell parses the whole line, and `environment` and `args` go in unquoted. That lets `args`
// carry a redirection, and it leaves callers to quote a value such as a path themselves.
ProgramResult run_tool(const std::string& environment, const std::string& args) {
    const std::string tool = CASEBIND_TOOL_PROGRAM;
    // Standard error goes to the pipe first, so `args` may still send standard output elsewhere.
    const std::string command = "env " + environment + " '" + tool + "' 2>&1 " + args;
    ProgramResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
    // The loop above has read to the end of the output, so the program cannot hang on a full pipe.
    // What pclose returns is a wait status, which must be decoded before it is compared.
    int raw = pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

TEST(ToolStartup, ALogFolderThatCannotBeCreatedIsAClearFailure) {
    casebind::test::TempDir dir;
    casebind::test::write_file(dir / "home", "a file where the home folder should be");
    // HOME names a regular file, so no folder can be created beneath it.
    ProgramResult blocked = run_tool("HOME='" + (dir / "home").string() + "'", "--version");
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.output.find("casebind: error: Cannot create the log folder"), std::string::npos) << blocked.output;

    ProgramResult fine = run_tool("HOME='" + dir.path().string() + "'", "--version");
    EXPECT_EQ(fine.status, 0) << fine.output;
    EXPECT_NE(fine.output.find("2.3.1"), std::string::npos);
}

TEST(ToolStartup, OutputThatCannotBeWrittenIsAFailure) {
    casebind::test::TempDir dir;
    const std::string home = "HOME='" + dir.path().string() + "'";
    for (const char* args : {"--version", "--help", "backups --help"}) {
        // Writes to /dev/full fail for lack of space, while the error text still reaches the pipe.
        ProgramResult lost = run_tool(home, std::string(args) + " >/dev/full");
        EXPECT_EQ(lost.status, 1) << args;
        EXPECT_EQ(lost.output, "casebind: error: Cannot write to standard output\n") << args;
    }
}

}  // namespace
