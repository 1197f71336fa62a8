#pragma once
// An encrypted backup's pass phrase, with one owner at a time. It cannot be copied, only handed
// on, and its bytes are wiped when it goes, when it is handed on and when another is assigned
// over it; they live in OpenSSL's secure heap, like the keys derived from them. It has no text
// form and no stream output, so that it cannot reach a log or a screen: only the key derivation
// reads it, through view().

#include <string>
#include <string_view>

#include "lexora/crypto/backup_crypto.h"

namespace lexora {

class Passphrase {
public:
    // None: a plain backup, or an encrypted one whose pass phrase was not given.
    Passphrase() = default;
    // Takes the text's bytes and wipes the text, so that no second copy is left where it was typed.
    explicit Passphrase(std::string&& text);
    // Handing on leaves this one empty; assigning wipes what it held first.
    Passphrase(Passphrase&& other) noexcept = default;
    Passphrase& operator=(Passphrase&& other) noexcept = default;
    Passphrase(const Passphrase&) = delete;
    Passphrase& operator=(const Passphrase&) = delete;
    ~Passphrase() = default;

    // None was given, or an empty one: either way it unlocks nothing.
    bool empty() const { return bytes_.empty(); }
    // For the key derivation; valid while this pass phrase lives and is not handed on.
    std::string_view view() const;

private:
    crypto::SecretBytes bytes_;
};

}  // namespace lexora
