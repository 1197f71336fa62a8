// The pass phrase typed on a real (pseudo-)terminal.
#include "cli_support/password.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/command.h"
#include "lexora/crypto/passphrase.h"

namespace {

using casebind::cli::ArgParser;
using casebind::cli::CliIo;

std::optional<std::string> text_of(const std::optional<lexora::Passphrase>& pass_phrase) {
    if (!pass_phrase) return std::nullopt;
    return std::string(pass_phrase->view());
}

// On a real terminal the typed pass phrase must not appear on the screen, and echo is back on
// afterwards.
TEST(ReadPassword, TerminalDoesNotEchoThePassPhrase) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int saved_stdin = dup(STDIN_FILENO);
    dup2(slave, STDIN_FILENO);

    // Types once echo is off, as a person would after the prompt (and after a few seconds in any
    // case, so that a reader that never turns echo off fails instead of waiting forever).
    std::thread typist([&] {
        for (int i = 0; i < 300; ++i) {
            termios t{};
            if (tcgetattr(slave, &t) == 0 && !(t.c_lflag & ECHO)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        (void)!write(master, "hunter2\n", 8);
    });
    std::optional<std::string> password;
    {
        std::ifstream terminal("/dev/fd/0");
        std::ostringstream out, err;
        CliIo io{out, err, terminal, true, true};
        ArgParser args(casebind::cli::PASSWORD_FLAGS, casebind::cli::PASSWORD_OPTIONS);
        password = text_of(casebind::cli::read_password(args, io));
    }
    typist.join();
    termios after{};
    tcgetattr(slave, &after);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);

    EXPECT_EQ(password, "hunter2");
    EXPECT_TRUE(after.c_lflag & ECHO);
    std::string shown;
    pollfd pfd{master, POLLIN, 0};
    char buf[256];
    while (poll(&pfd, 1, 50) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    close(slave);
    close(master);
}

}  // namespace
