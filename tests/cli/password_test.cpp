/*
 * Checks how a pass phrase reaches a command: which source read_password takes it from, when
 * password_for_backup asks at all, and how a whole command behaves after a wrong one. String
 * streams stand for input and output, and the terminal flags of CliIo are set by hand, so no real
 * terminal is needed. The ReadPassword tests go through read_with; the last test calls run_cli and
 * compares the full standard error and the number of key derivations.
 */
#include "cli_support/password.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/command.h"
#include "lexora/core/errors.h"
#include "lexora/crypto/key_cache.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"

namespace {

using casebind::cli::ArgParser;
using casebind::cli::CliIo;
using casebind::test::TempDir;

// The text of a pass phrase read, for comparing.
std::optional<std::string> text_of(const std::optional<lexora::Passphrase>& pass_phrase) {
    // Keeps "no pass phrase" apart from an empty one, a difference the tests below rely on.
    if (!pass_phrase) return std::nullopt;
    return std::string(pass_phrase->view());
}

// The streams live only inside read_with, so their text is copied out here together with the
// result.
struct PasswordRead {
    std::optional<std::string> password;
    std::string err;
    std::string out;
};

// Input and standard error are both a terminal or both not. Exceptions from reading pass through
// to the caller, which the refusal test needs.
PasswordRead read_with(const std::vector<std::string>& options, const std::string& stdin_text, bool terminal) {
    ArgParser args(casebind::cli::PASSWORD_FLAGS, casebind::cli::PASSWORD_OPTIONS);
    args.parse(options);
    std::ostringstream out, err;
    std::istringstream in(stdin_text);
    CliIo io{out, err, in, terminal, terminal};
    PasswordRead run;
    run.password = text_of(casebind::cli::read_password(args, io));
    run.err = err.str();
    run.out = out.str();
    return run;
}

TEST(ReadPassword, TakesTheFirstLineOfItsSourceAndKeepsEverythingButTheLineEnd) {
    TempDir dir;
    // The leading and inner spaces belong to the pass phrase, while both the CR and the LF of the
    // line end must go.
    casebind::test::write_file(dir / "pw.txt", " sp ace\r\nsecond line\n");
    casebind::test::write_file(dir / "bare.txt", "no newline");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string stdin_text;
        bool terminal;
        std::optional<std::string> expected;
    };
    const std::string pw = (dir / "pw.txt").string();
    const std::string bare = (dir / "bare.txt").string();
    // A file is preferred to whatever waits on standard input, and to asking when there is a
    // terminal. An empty line is an empty pass phrase, but input that ends without a line is none,
    // and so is a pipe without any option: its text is not taken for a pass phrase unasked.
    const Case cases[] = {
        {"file, CR LF", {"--password-file", pw}, "from stdin\n", false, " sp ace"},
        {"file without line end", {"--password-file=" + bare}, "", true, "no newline"},
        {"stdin", {"--password-stdin"}, "s3cret\nrest\n", false, "s3cret"},
        {"stdin, empty line", {"--password-stdin"}, "\n", false, ""},
        {"stdin, nothing", {"--password-stdin"}, "", false, std::nullopt},
        {"terminal", {}, "typed\n", true, "typed"},
        {"no terminal, no option", {}, "ignored\n", false, std::nullopt},
    };
    for (const Case& c : cases) {
        PasswordRead run = read_with(c.options, c.stdin_text, c.terminal);
        EXPECT_EQ(run.password, c.expected) << c.name;
        EXPECT_EQ(run.out, "") << c.name;  // standard output stays clean for the command's result
    }
}

TEST(ReadPassword, PromptsOnStandardErrorOnlyWhenAskingTheTerminal) {
    // The line end after the prompt comes from the tool, since a terminal with echo off does not
    // show the one the user types.
    EXPECT_EQ(read_with({}, "typed\n", true).err, "Password: \n");
    EXPECT_EQ(read_with({"--password-stdin"}, "typed\n", true).err, "");
}

TEST(ReadPassword, RefusesBothSourcesAndAMissingFile) {
    TempDir dir;
    // The file named here does not exist, yet a UsageError is expected: the clash of options has
    // to be noticed before the file is opened.
    EXPECT_THROW(read_with({"--password-stdin", "--password-file", (dir / "x").string()}, "", false),
                 casebind::cli::UsageError);
    EXPECT_THROW(read_with({"--password-file", (dir / "missing").string()}, "", false), lexora::FileNotFoundError);
}

TEST(PasswordForBackup, AsksOnlyForAnEncryptedBackup) {
    TempDir dir;
    casebind::test::BackupSpec plain;
    casebind::test::BackupSpec encrypted;
    // Only the flag is set, without any encrypted contents: whether to ask is decided by what the
    // backup says of itself.
    encrypted.is_encrypted = true;
    // Some writers store the flag as an integer; the backup model reads 1 as encrypted too.
    casebind::test::BackupSpec integer_flag;
    integer_flag.manifest_plist.extra_keys = {{"IsEncrypted", lexora::plist::Value(1)}};
    casebind::test::build_backup(plain, dir / "plain");
    casebind::test::build_backup(encrypted, dir / "encrypted");
    casebind::test::build_backup(integer_flag, dir / "integer");
    // One parser serves all the folders, while the input stream is made anew in each round, so
    // "pw" is there to be read every time.
    ArgParser args(casebind::cli::PASSWORD_FLAGS, casebind::cli::PASSWORD_OPTIONS);
    args.parse({"--password-stdin"});
    // The folder "absent" is never built. It must give no pass phrase rather than an error, and
    // leaves the complaint about the folder to the command itself.
    for (const auto& [folder, expected] : {std::pair{"plain", std::optional<std::string>()},
                                           std::pair{"encrypted", std::optional<std::string>("pw")},
                                           std::pair{"integer", std::optional<std::string>("pw")},
                                           std::pair{"absent", std::optional<std::string>()}}) {
        std::ostringstream out, err;
        std::istringstream in("pw\n");
        CliIo io{out, err, in};
        EXPECT_EQ(text_of(casebind::cli::password_for_backup(dir / folder, args, io)), expected) << folder;
    }
}

// A pass phrase typed on the terminal is checked first, then asked for again after a refusal,
// three in all; one read from standard input or a file is refused at once. Each pass phrase costs
// one key derivation, told on a terminal's standard error while it runs.
TEST(PasswordTries, TerminalAsksAgainAndAPipeOrFileFailsAtOnce) {
    TempDir dir;
    casebind::test::BackupSpec plan;
    casebind::test::MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "hi", .date = casebind::test::apple_ns(2021, 3, 1), .handle_id = 1}};
    plan.messages = db;
    plan.encryption = casebind::test::EncryptionSpec{.pass_phrase = "right"};
    const std::string backup = casebind::test::build_backup(plan, dir / "backup").string();
    casebind::test::write_file(dir / "wrong.txt", "wrong\n");
    // The prompt names the backup, so the expected text needs the same path that is passed to the
    // command.
    const std::string prompt = "Password for encrypted backup " + backup + ": ";
    const std::string checking = "Checking password...\n";
    const std::string again = "Incorrect password. Try again: ";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string typed;
        bool terminal;
        int status;
        std::string err;
        std::uint64_t derivations;
    };
    // Each question is followed by the tool's own line end, then by the checking line if something
    // was typed. In the second case "right" is the fourth line and must stay unread. In the third
    // the input ends at the second question, so no second check is told and only one derivation is
    // counted.
    const Case cases[] = {
        {"terminal, right on the second try", {}, "wrong\nright\n", true, 0,
         prompt + "\n" + checking + again + "\n" + checking, 2},
        {"terminal, three wrong", {}, "w1\nw2\nw3\nright\n", true, 1,
         prompt + "\n" + checking + again + "\n" + checking + again + "\n" + checking +
             "casebind: error: Incorrect password for encrypted backup\n",
         3},
        {"terminal, input ends at the second question", {}, "wrong\n", true, 1,
         prompt + "\n" + checking + again + "\n" + "casebind: error: Incorrect password for encrypted backup\n", 1},
        // A script's standard error is as it was: no progress line, the one failure.
        {"--password-stdin", {"--password-stdin"}, "wrong\nright\n", false, 1,
         "casebind: error: Incorrect password for encrypted backup\n", 1},
        {"--password-file", {"--password-file", (dir / "wrong.txt").string()}, "right\n", true, 1,
         checking + "casebind: error: Incorrect password for encrypted backup\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"conversations", backup};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::ostringstream out, err;
        std::istringstream in(c.typed);
        CliIo io{out, err, in, c.terminal, c.terminal};
        // The counter runs on through the whole process, so only the difference across this one
        // command counts. In the first case it is 2, one for each pass phrase typed: listing the
        // conversations after the check must not derive the key again.
        const std::uint64_t before = lexora::key_derivation_count();
        EXPECT_EQ(casebind::cli::run_cli(args, io), c.status);
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(lexora::key_derivation_count() - before, c.derivations);
        // The listing alone on standard output: nothing of the questions or the check.
        if (c.status == 0) {
            EXPECT_NE(out.str().find("+15551230001"), std::string::npos) << out.str();
            // Without its first letter the word matches both "Password" and "password".
            EXPECT_EQ(out.str().find("assword"), std::string::npos) << out.str();
        } else {
            EXPECT_EQ(out.str(), "");
        }
    }
}

}  // namespace
