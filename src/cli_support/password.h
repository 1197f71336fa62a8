#pragma once
// The pass phrase of an encrypted backup for the tools' commands. It is never taken from the
// command line (it would stay in shell history and process lists): the tool asks on the terminal
// without echo, or reads it from standard input or from a file when told to.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "cli_support/arguments.h"
#include "lexora/backup/password_tries.h"
#include "lexora/crypto/passphrase.h"

namespace casebind::cli {

// Add these to the ArgParser of every command that opens a backup.
inline const std::set<std::string> PASSWORD_FLAGS{"--password-stdin"};
inline const std::set<std::string> PASSWORD_OPTIONS{"--password-file"};
// For the commands' usage texts.
inline constexpr const char* PASSWORD_USAGE =
    "  --password-stdin      read the backup password from the first line of standard input\n"
    "  --password-file FILE  read the backup password from the first line of FILE\n"
    "Without either, the password of an encrypted backup is asked on the terminal.\n";

// The pass phrase, from the first of: the first line of `--password-file FILE`; one line of
// standard input with `--password-stdin`; a prompt on standard error answered on the terminal
// with echo off. The line end (LF or CR LF) is dropped; nothing else is changed. Absent when
// none of these is available (no option and standard input is no terminal) or standard input
// ends before a line. Throws UsageError when both options are given, lexora::FileNotFoundError
// when the file is missing.
std::optional<lexora::Passphrase> read_password(const ArgParser& args, CliIo& io,
                                                const std::string& prompt = "Password: ");

// The same, asked only when `backup_folder` is an encrypted backup ("IsEncrypted" in its
// Manifest.plist); absent for a plain backup, a package or a folder whose Manifest.plist cannot
// be read (opening the backup reports that). The prompt names the folder.
std::optional<lexora::Passphrase> password_for_backup(const std::filesystem::path& backup_folder,
                                                      const ArgParser& args, CliIo& io);

// How a command's opening checks the pass phrase: "Checking password..." on standard error while
// it is derived, when that is a terminal; a refused one typed on the terminal is asked again
// ("Incorrect password. Try again: "), while one from --password-stdin or --password-file is
// refused at once.
lexora::PasswordTries password_tries(const ArgParser& args, CliIo& io);

}  // namespace casebind::cli
