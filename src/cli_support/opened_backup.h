#pragma once
// The backup a command of either tool works on, opened the one way every command opens it: the
// pass phrase of an encrypted backup asked for and checked first (password.h; a wrong one typed
// on the terminal is asked again), its derived keys kept while the command runs and wiped when it
// ends, and the backup loaded once. Everything the command reads of the backup (its listing, its
// address book, its messages, a package) comes through this one opening; the pass phrase goes to
// the backup model, which wipes it once the keys are had.

#include <filesystem>
#include <memory>

#include "cli_support/arguments.h"
#include "cli_support/password.h"
#include "lexora/crypto/key_cache.h"
#include "lexora/crypto/passphrase.h"

namespace casebind::cli {

// Model: lexora::iPhoneBackup (the backup on its own) or lexora::BackupExtractor (the backup with
// the window's conversation listing and package build).
template <typename Model>
class OpenedBackup {
public:
    // Asks for the pass phrase and loads; throws what they throw (a pass phrase refused for good:
    // lexora::WrongPasswordError).
    OpenedBackup(const std::filesystem::path& folder, const ArgParser& args, CliIo& io)
        : model_(lexora::load_with_password_tries<Model>(
              folder, password_for_backup(folder, args, io).value_or(lexora::Passphrase()), password_tries(args, io))) {}
    OpenedBackup(const OpenedBackup&) = delete;
    OpenedBackup& operator=(const OpenedBackup&) = delete;

    Model& operator*() { return *model_; }
    Model* operator->() { return model_.get(); }

private:
    // Open before the model derives anything and closed only after it has gone, so that should the
    // command open the backup again, nothing is derived twice.
    lexora::KeyCacheScope keys_for_this_command_;
    std::unique_ptr<Model> model_;
};

}  // namespace casebind::cli
