#pragma once
// Starts the headless tool as a program of its own, its standard error on a descriptor of the
// test's, for what only a real process shows: signals, pipes and terminals.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace casebind::test {

// The tool with `args` and the environment `env` ("NAME=value" entries; empty: the test's own),
// standard error on `err_fd` and, when named, standard output into the file `standard_output`;
// `close_fd` (the test's end) is closed in the tool. Returns its process ID, or -1 when it could
// not be started.
inline pid_t spawn_casebind(const std::vector<std::string>& args, const std::vector<std::string>& env, int err_fd,
                            int close_fd, const std::string& standard_output = "") {
    const std::string tool = CASEBIND_TOOL_PROGRAM;
    std::vector<std::string> argv_text = {tool};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    if (!standard_output.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, standard_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    posix_spawn_file_actions_addclose(&actions, close_fd);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}

}  // namespace casebind::test
