// The package build's progress as its reader sees it: lines through a pipe that move with a large
// member, and a bar on a terminal that never grows wider than the terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QString>
#include <gtest/gtest.h>

#include "cli/package_progress.h"
#include "cli/tool_process.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/random.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;

constexpr std::uintmax_t LARGE_SIZE = 400ull << 20;

// One chat whose one attachment is a 400 MB video. Its bytes repeat a random block longer than
// the compressor's window, so it compresses no faster than a real video would.
fs::path backup_with_one_large_member(const fs::path& folder) {
    const std::string filename = "~/Library/SMS/Attachments/0a/large.mov";
    BackupSpec plan;
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551234567"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551234567", .handles = {1}}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "video", .date = apple_ns(2023, 5, 1), .handle_id = 1}};
    db.attachments = {{.rowid = 1, .messages = {1}, .filename = filename}};
    plan.messages = db;
    plan.files = {attachment_file(filename, "placeholder")};
    build_backup(plan, folder);
    std::string block(64 * 1024, '\0');
    Random random{7};
    for (char& c : block) c = static_cast<char>(random.next());
    std::ofstream video(stored_path(folder, "MediaDomain", attachment_file(filename, "").relative_path),
                        std::ios::binary | std::ios::trunc);
    for (std::uintmax_t written = 0; written < LARGE_SIZE; written += block.size()) video.write(block.data(), static_cast<std::streamsize>(block.size()));
    return folder;
}

// Runs the tool with standard error on `err_fd` (closed here once the tool has it) and gathers
// what arrives on `read_fd` until the tool ends; returns its exit status.
int run_tool(const std::vector<std::string>& args, int err_fd, int read_fd, std::string& shown) {
    const pid_t child = spawn_casebind(args, {}, err_fd, read_fd);
    close(err_fd);
    if (child < 0) return -1;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(read_fd, buffer, sizeof buffer);
        if (n <= 0) break;  // the end of the pipe, or EIO once a terminal's other side has gone
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    close(read_fd);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a terminal shows line by line: the text between carriage returns and new lines, without
// the erase-to-end sequence.
std::vector<std::string> drawn_lines(const std::string& shown) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : shown) {
        if (c == '\r' || c == '\n') {
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    for (std::string& l : lines) l = std::regex_replace(l, std::regex("\x1b\\[K"), "");
    return lines;
}

std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

class LargeMemberProgress : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempDir;
        backup_with_one_large_member(*folder_ / "backup");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static std::vector<std::string> package_args(const fs::path& out) {
        return {"package", (*folder_ / "backup").string(), "--all", "--out", out.string(), "--jobs", "1"};
    }
    static TempDir* folder_;
};
TempDir* LargeMemberProgress::folder_ = nullptr;

TEST_F(LargeMemberProgress, PipedLinesMoveWhileTheMemberIsWritten) {
    TempDir out;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::string shown;
    ASSERT_EQ(run_tool(package_args(out.path()), pipe_fds[1], pipe_fds[0], shown), 0) << shown;
    std::set<int> band;
    std::istringstream lines(shown);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(std::regex_match(line, match, std::regex(R"((\d+)% .+\.\.\.|100% .+!)"))) << line;
        const int percent = std::stoi(match[1].str().empty() ? "100" : match[1].str());
        if (percent >= 20 && percent < 80) band.insert(percent);
    }
    EXPECT_GE(band.size(), 12u) << shown;
}

TEST_F(LargeMemberProgress, BarFitsAnEightyColumnTerminal) {
    TempDir out;
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    std::string shown;
    ASSERT_EQ(run_tool(package_args(out.path()), slave, master, shown), 0) << shown;
    const std::vector<std::string> lines = drawn_lines(shown);
    bool told_time_left = false;
    for (const std::string& line : lines) {
        EXPECT_LT(characters(line), 80u) << line;
        told_time_left = told_time_left || line.find("MB") != std::string::npos;
    }
    EXPECT_TRUE(told_time_left) << shown;
    // One line in all: every redraw went back to its start instead of wrapping.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
}

// However narrow the terminal, the drawn line stays one column short of its width, and a long
// text is cut on a character boundary.
TEST(PackageProgressBar, NeverWiderThanTheTerminal) {
    for (const int columns : {12, 20, 40, 80, 200}) {
        SCOPED_TRACE(columns);
        std::ostringstream out, err;
        std::istringstream in;
        casebind::cli::CliIo io{out, err, in, false, true, columns};
        {
            casebind::cli::PackageProgress progress(io);
            progress.report(42, 100, "Copying attachment 12345/67890 — “a long one”, still going...");
            progress.bytes(1, 2);
            progress.report(100, 100, "Package created successfully!");
        }
        for (const std::string& line : drawn_lines(err.str())) {
            EXPECT_LT(characters(line), static_cast<std::size_t>(columns)) << line;
            EXPECT_TRUE(QString::fromUtf8(line.c_str()).toUtf8().toStdString() == line) << "cut inside a character: " << line;
        }
    }
}

}  // namespace
