#include "cli_support/password.h"

#include <fstream>
#include <istream>
#include <ostream>

#include "lexora/core/errors.h"
#include "lexora/crypto/backup_crypto.h"
#include "lexora/formats/plist.h"
#include "lexora/system/os.h"

namespace casebind::cli {

namespace fs = std::filesystem;

namespace {

std::optional<lexora::Passphrase> read_line(std::istream& in) {
    std::string line;
    // A failed read has read nothing (the line is left empty), so there is nothing to wipe.
    if (!std::getline(in, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return lexora::Passphrase(std::move(line));
}

}  // namespace

std::optional<lexora::Passphrase> read_password(const ArgParser& args, CliIo& io, const std::string& prompt) {
    std::optional<std::string> file = args.option("--password-file");
    bool from_stdin = args.flag("--password-stdin");
    if (file && from_stdin) throw UsageError("give either --password-stdin or --password-file, not both");
    if (file) {
        std::error_code ec;
        if (!fs::is_regular_file(lexora::os::utf8_to_path(*file), ec)) throw lexora::FileNotFoundError("Password file not found: " + *file);
        std::ifstream in(lexora::os::utf8_to_path(*file), std::ios::binary);
        if (!in) throw lexora::InputOutputError("Cannot read password file: " + *file);
        return read_line(in);
    }
    if (from_stdin) return read_line(io.in);
    if (!io.in_is_terminal) return std::nullopt;
    io.err << prompt << std::flush;
    std::optional<lexora::Passphrase> answer;
    {
        lexora::os::InputEchoOff quiet;
        answer = read_line(io.in);
    }
    io.err << "\n" << std::flush;  // the Enter key's line end was not echoed
    return answer;
}

std::optional<lexora::Passphrase> password_for_backup(const fs::path& backup_folder, const ArgParser& args,
                                                      CliIo& io) {
    bool encrypted = false;
    try {
        // The same reading of the flag as the backup model's, so that the tool asks whenever the
        // model will need a pass phrase.
        encrypted = lexora::plist::read_file(backup_folder / "Manifest.plist").flag_at("IsEncrypted");
    } catch (const lexora::Error&) {
        return std::nullopt;
    }
    if (!encrypted) return std::nullopt;
    return read_password(args, io, "Password for encrypted backup " + lexora::os::path_to_utf8(backup_folder) + ": ");
}

lexora::PasswordTries password_tries(const ArgParser& args, CliIo& io) {
    lexora::PasswordTries tries;
    // Told to a person waiting at the terminal; a script's standard error stays as it was.
    if (io.err_is_terminal)
        tries.checking = [&io] { io.err << lexora::CHECKING_PASSWORD_STATUS << "\n" << std::flush; };
    const bool typed = !args.option("--password-file") && !args.flag("--password-stdin") && io.in_is_terminal;
    if (typed)
        tries.ask_again = [&args, &io] {
            return read_password(args, io, std::string(lexora::PASSWORD_RETRY_PROMPT) + " ");
        };
    return tries;
}

}  // namespace casebind::cli
