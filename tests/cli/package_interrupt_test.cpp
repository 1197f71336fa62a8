// The tool as a program, interrupted in the middle of a package's attachments.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/tool_process.h"
#include "lexora/core/datetime.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/random.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;

const std::string kPassPhrase = "interrupted pass phrase";

// One chat with 40 incompressible attachments of 1.5 MB: long enough to be caught half-way.
fs::path large_backup(const fs::path& folder, bool encrypted) {
    BackupSpec plan;
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551234567"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551234567", .handles = {1}}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "files", .date = apple_ns(2023, 5, 1), .handle_id = 1}};
    Random random{12};
    for (int i = 0; i < 40; ++i) {
        const std::string filename = "~/Library/SMS/Attachments/0" + std::to_string(i % 10) + "/v" + std::to_string(i) + ".mov";
        db.attachments.push_back({.rowid = i + 1, .messages = {1}, .filename = filename});
        std::string bytes(1536 * 1024, '\0');
        for (char& c : bytes) c = static_cast<char>(random.next());
        plan.files.push_back(attachment_file(filename, std::move(bytes)));
    }
    plan.messages = db;
    if (encrypted) plan.encryption = EncryptionSpec{.pass_phrase = kPassPhrase};
    return build_backup(plan, folder);
}

// The same in `tmp`/"backup", with the tool's own temporary and home folders beside it.
fs::path large_backup_with_folders(const TempDir& tmp, bool encrypted) {
    fs::create_directories(tmp / "temp");
    fs::create_directories(tmp / "home");
    return large_backup(tmp / "backup", encrypted);
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// Starts the tool with its own temporary folder (its standard output into `standard_output`) and
// reads its progress lines until `line_start`, then sends `signal_number` (0: stops reading and
// closes its end of the progress pipe); returns the exit status, or minus the signal that ended it.
int interrupt_tool(const std::vector<std::string>& args, const fs::path& temp, const fs::path& home,
                   const std::string& line_start, int signal_number, std::string& progress,
                   const fs::path& standard_output = "/dev/null", pid_t* started = nullptr) {
    std::vector<std::string> env_text = {"TMPDIR=" + temp.string(), "HOME=" + home.string()};
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("TMPDIR=") && !entry.starts_with("HOME=")) env_text.push_back(entry);
    }
    int err[2];
    if (pipe(err) != 0) return -1;
    const pid_t child = spawn_casebind(args, env_text, err[1], err[0], standard_output.string());
    close(err[1]);
    if (child < 0) return -1;
    if (started) *started = child;
    FILE* lines = fdopen(err[0], "r");
    char buffer[512];
    bool sent = false;
    while (fgets(buffer, sizeof buffer, lines)) {
        progress += buffer;
        if (!sent && std::string(buffer).find(line_start) != std::string::npos) {
            sent = true;
            if (signal_number == 0) break;
            kill(child, signal_number);
        }
    }
    fclose(lines);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

// A terminate signal in the middle of the attachments: exit status 143, no package, the earlier
// package of that name kept byte for byte, and no working folder, decrypted copy or unfinished
// archive in the temporary or the output folder.
TEST(CliPackageInterrupted, TerminateSignalLeavesNothingAndKeepsTheEarlierPackage) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TempDir tmp;
        const fs::path backup = large_backup_with_folders(tmp, encrypted);
        const fs::path out = tmp / "out";
        const fs::path earlier = out / ("Client_" + lexora::LocalDateTime::now().format("%Y%m%d") + ".casebind");
        write_file(earlier, "the earlier package");
        write_file(tmp / "pass", kPassPhrase + "\n");
        std::vector<std::string> args = {"package", backup.string(), "--all", "--out", out.string(), "--jobs", "1",
                                         "--replace"};
        if (encrypted) args.insert(args.end(), {"--password-file", (tmp / "pass").string()});

        std::string progress;
        const int status = interrupt_tool(args, tmp / "temp", tmp / "home", "Copying attachment 11/40", SIGTERM, progress);
        EXPECT_EQ(status, 143) << progress;
        EXPECT_NE(progress.find("Copying attachment 11/40"), std::string::npos) << progress;
        EXPECT_EQ(progress.find("Package created"), std::string::npos) << progress;
        EXPECT_TRUE(progress.ends_with("\nInterrupted: nothing was written\n")) << progress;
        EXPECT_EQ(read_file(earlier), "the earlier package");
        EXPECT_EQ(entries(out), std::vector<std::string>{earlier.filename().string()});
        EXPECT_EQ(entries(tmp / "temp"), std::vector<std::string>{});

        // The reader of the progress goes away (`... 2>&1 | head`): the next line's write ends the
        // build the same way, with the closed pipe's status.
        progress.clear();
        const int closed = interrupt_tool(args, tmp / "temp", tmp / "home", "Copying attachment 11/40", 0, progress);
        EXPECT_EQ(closed, 141) << progress;
        EXPECT_EQ(read_file(earlier), "the earlier package");
        EXPECT_EQ(entries(out), std::vector<std::string>{earlier.filename().string()});
        EXPECT_EQ(entries(tmp / "temp"), std::vector<std::string>{});
    }
}

// A build killed outright (no chance to clean up) leaves its unfinished archive, owner-only and
// named with its process ID; the next build into that folder removes it, and leaves alone the
// unfinished archive of a process that still runs.
TEST(CliPackageInterrupted, KilledBuildsUnfinishedArchiveGoesWithTheNextBuild) {
    TempDir tmp;
    const fs::path backup = large_backup_with_folders(tmp, true);
    const fs::path out = tmp / "out";
    const std::string live = "Other_20240101.casebind.1-abcdefgh.tmp";  // process 1 always runs
    write_file(out / live, "a build beside ours");
    write_file(tmp / "pass", kPassPhrase + "\n");
    const std::vector<std::string> args = {"package", backup.string(), "--all", "--out", out.string(), "--jobs", "1",
                                           "--password-file", (tmp / "pass").string()};
    std::string progress;
    pid_t killed = 0;
    EXPECT_EQ(interrupt_tool(args, tmp / "temp", tmp / "home", "Copying attachment 11/40", SIGKILL, progress,
                             "/dev/null", &killed),
              -SIGKILL)
        << progress;
    const std::string unfinished_start =
        "Client_" + lexora::LocalDateTime::now().format("%Y%m%d") + ".casebind." + std::to_string(killed) + "-";
    std::vector<std::string> left;
    for (const std::string& name : entries(out))
        if (name != live) left.push_back(name);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(unfinished_start) && left[0].ends_with(".tmp")) << left[0];
    EXPECT_EQ(fs::status(out / left[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    progress.clear();
    std::vector<std::string> next = {"package", backup.string(), "--all", "--client", "Next", "--out", out.string(),
                                     "--password-file", (tmp / "pass").string()};
    ASSERT_EQ(interrupt_tool(next, tmp / "temp", tmp / "home", "never printed", SIGTERM, progress), 0) << progress;
    std::vector<std::string> after = entries(out);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, (std::vector<std::string>{"Next_" + lexora::LocalDateTime::now().format("%Y%m%d") + ".casebind", live}));
}

// Once the package has its name the build is done: a terminate signal that comes after it (as
// the tool reports success) ends the process with 0 and the package's path told.
TEST(CliPackageInterrupted, SignalAfterThePackageTookItsNameEndsNormally) {
    TempDir tmp;
    const fs::path backup = large_backup_with_folders(tmp, false);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const fs::path out = tmp / ("out" + std::to_string(round));
        std::string progress;
        const int status = interrupt_tool({"package", backup.string(), "--all", "--out", out.string()}, tmp / "temp",
                                          tmp / "home", "Package created successfully!", SIGTERM, progress,
                                          tmp / "stdout");
        EXPECT_EQ(status, 0) << progress;
        const fs::path package = out / ("Client_" + lexora::LocalDateTime::now().format("%Y%m%d") + ".casebind");
        EXPECT_EQ(read_file(tmp / "stdout"), package.string() + "\n");
        EXPECT_TRUE(fs::is_regular_file(package));
    }
}

// A write the system refuses (here the file size limit, as a full disk would) names the file and
// the system's reason, and leaves nothing behind.
TEST(CliPackageInterrupted, RefusedWriteNamesTheFileAndTheReason) {
    TempDir tmp;
    const fs::path backup = large_backup_with_folders(tmp, false);
    std::string progress;
    // The limit and the ignored signal pass to the tool; this process writes nothing meanwhile.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit none = saved;
    none.rlim_cur = 0;
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &none);
    const int status = interrupt_tool({"package", backup.string(), "--all", "--out", (tmp / "out").string()},
                                      tmp / "temp", tmp / "home", "never printed", SIGTERM, progress);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(status, 1) << progress;
    const std::regex told("casebind: error: Cannot write .*Manifest\\.plist: File too large\n$");
    EXPECT_TRUE(std::regex_search(progress, told)) << progress;
    EXPECT_TRUE(!fs::exists(tmp / "out") || fs::is_empty(tmp / "out"));
}

// Unpacks `package` into `parent`/"unpacked" with the tool and sends `signal_number` once its
// hidden working folder beside the target holds some of the members; returns the exit status, or
// minus the signal that ended it.
int interrupt_unpack(const fs::path& package, const fs::path& parent, int signal_number) {
    int err[2];
    if (pipe(err) != 0) return -1;
    const pid_t child =
        spawn_casebind({"unpack", package.string(), (parent / "unpacked").string()}, {}, err[1], err[0], "/dev/null");
    close(err[1]);
    if (child < 0) return -1;
    const std::string staging_start = ".casebind_unpack_" + std::to_string(child) + "_";
    bool sent = false;
    for (int tries = 0; !sent && tries < 20000; ++tries) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(parent, ec)) {
            if (!entry.path().filename().string().starts_with(staging_start)) continue;
            // Some of the stored files' folders are out, not all.
            const auto out = std::distance(fs::directory_iterator(entry.path(), ec), fs::directory_iterator());
            if (out >= 8) {
                kill(child, signal_number);
                sent = true;
                break;
            }
        }
        if (!sent) usleep(500);
    }
    FILE* told = fdopen(err[0], "r");
    char buffer[512];
    while (fgets(buffer, sizeof buffer, told)) {
    }
    fclose(told);
    int status = 0;
    waitpid(child, &status, 0);
    if (!sent) return -2000;
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

// An unpacking stopped half-way: a terminate signal leaves nothing beside the target (exit 143);
// a kill leaves its hidden working folder, which the next unpacking into that folder removes.
TEST(CliUnpackInterrupted, NothingOfAStoppedUnpackingOutlivesTheNextOne) {
    TempDir tmp;
    const fs::path backup = large_backup_with_folders(tmp, false);
    std::string progress;
    ASSERT_EQ(interrupt_tool({"package", backup.string(), "--all", "--out", (tmp / "pkg").string(), "--client", "P"},
                             tmp / "temp", tmp / "home", "never printed", SIGTERM, progress),
              0)
        << progress;
    const fs::path package = tmp / "pkg" / ("P_" + lexora::LocalDateTime::now().format("%Y%m%d") + ".casebind");
    const fs::path parent = tmp / "into";
    fs::create_directories(parent);

    ASSERT_EQ(interrupt_unpack(package, parent, SIGTERM), 128 + SIGTERM);
    EXPECT_EQ(entries(parent), std::vector<std::string>{});

    ASSERT_EQ(interrupt_unpack(package, parent, SIGKILL), -SIGKILL);
    ASSERT_EQ(entries(parent).size(), 1u);  // what a kill cannot clean up
    const fs::path live = parent / ".casebind_unpack_1_abcdef";  // process 1 always runs
    fs::create_directories(live);
    EXPECT_EQ(interrupt_tool({"unpack", package.string(), (parent / "again").string()}, tmp / "temp", tmp / "home", "never printed",
                             SIGTERM, progress),
              0)
        << progress;
    std::vector<std::string> left = entries(parent);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".casebind_unpack_1_abcdef", "again"}));
}

}  // namespace
