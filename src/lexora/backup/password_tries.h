#pragma once
// Opening an encrypted backup with the pass phrase a person types: it is checked first, by the
// one key derivation of the load (seconds long, so the person is told), and a refused one is asked
// for again, a few times, before the refusal stands. The window and both tools open a backup this
// one way; only how they ask differs.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lexora/core/errors.h"
#include "lexora/crypto/passphrase.h"

namespace lexora {

// Pass phrases one person may try for one backup before the refusal stands.
inline constexpr int PASSWORD_TRIES = 3;
// Shown while a pass phrase is checked.
inline constexpr const char* CHECKING_PASSWORD_STATUS = "Checking password...";
// Asks for another pass phrase after a refusal.
inline constexpr const char* PASSWORD_RETRY_PROMPT = "Incorrect password. Try again:";

struct PasswordTries {
    // Told before each pass phrase is checked; a plain backup (no pass phrase) is not checked.
    std::function<void()> checking;
    // Another pass phrase after a refusal; absent (or empty) gives up. Without a function the
    // first refusal stands: a pass phrase read from a file or a pipe cannot be typed again.
    std::function<std::optional<Passphrase>()> ask_again;
};

// Makes a `Model` (iPhoneBackup or BackupExtractor) of `folder` with `pass_phrase` and loads it;
// after a refusal (WrongPasswordError) asks `tries.ask_again` and starts over with the answer,
// up to PASSWORD_TRIES pass phrases in all. Each pass phrase costs one key derivation, within the
// load; a KeyCacheScope open around the call keeps the accepted one's keys for the rest of the
// operation. Throws the last refusal, or what the load throws.
template <typename Model>
std::unique_ptr<Model> load_with_password_tries(const std::filesystem::path& folder, Passphrase pass_phrase,
                                                const PasswordTries& tries = {}) {
    for (int tried = 1;; ++tried) {
        if (!pass_phrase.empty() && tries.checking) tries.checking();
        auto model = std::make_unique<Model>(folder, std::move(pass_phrase));
        try {
            model->load();
            return model;
        } catch (const WrongPasswordError&) {
            if (tried >= PASSWORD_TRIES || !tries.ask_again) throw;
        }
        model.reset();  // its decrypted copies go before the person is asked
        std::optional<Passphrase> next = tries.ask_again();
        if (!next || next->empty()) throw WrongPasswordError();
        pass_phrase = std::move(*next);
    }
}

}  // namespace lexora
