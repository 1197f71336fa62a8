#pragma once
// The key bag of an encrypted iOS backup: its TLV layout, the derivation of the key-encryption key
// from the pass phrase, and the class keys it unlocks.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "lexora/crypto/backup_crypto.h"
#include "lexora/core/bytes.h"

namespace lexora {

// One class-key record of a key bag.
struct KeyBagClassRecord {
    std::uint32_t protection_class = 0;  // CLAS, flag bits masked off
    std::uint32_t wrap = 0;              // bit 1: device key; bit 2: pass-phrase key
    std::uint32_t key_type = 0;          // 0: AES; 1: Curve25519 (never seen in backups)
    Bytes wrapped_key;                   // WPKY, 40 bytes
};

struct KeyBag {
    static constexpr std::uint32_t WRAP_DEVICE = 1;
    static constexpr std::uint32_t WRAP_PASSCODE = 2;

    std::uint32_t type = 0;  // 1 for a backup key bag
    Bytes salt;              // SALT, for the SHA-1 stage
    std::uint32_t iterations = 0;
    // iOS 10.2 and later: the SHA-256 stage that comes first.
    std::optional<Bytes> dp_salt;
    std::optional<std::uint32_t> dp_iterations;
    std::vector<KeyBagClassRecord> classes;
};

inline constexpr const char* UNSUPPORTED_KEYBAG_MESSAGE = "Unsupported key bag";

// Parses the TLV blob ("BackupKeyBag" of Manifest.plist). The header runs up to the second UUID;
// each later UUID starts a class record. Throws InvalidValueError for a damaged blob, and
// "Unsupported key bag" for one over 64 KiB or whose iteration counts (DPIC above 100,000,000,
// ITER above 1,000,000) would hold the process in a derivation for many minutes.
KeyBag parse_keybag(const Bytes& blob);

// The key-encryption key: PBKDF2-HMAC-SHA256 over DPSL/DPIC (when the bag has them), then
// PBKDF2-HMAC-SHA1 over SALT/ITER, 32 bytes each. This is the slow step.
crypto::SecretBytes derive_keybag_key(const KeyBag& bag, crypto::ByteView pass_phrase);

// The class keys a pass phrase unlocks.
class ClassKeys {
public:
    // Unwraps every record wrapped with the pass-phrase key alone (WRAP 2). Throws WrongPasswordError when any
    // unwrap fails its integrity check, InvalidValueError when the bag has no such record.
    static ClassKeys unlock(const KeyBag& bag, const crypto::SecretBytes& kek);

    std::size_t size() const { return keys_.size(); }
    bool has(std::uint32_t protection_class) const;
    // Throws InvalidValueError "Missing class key {n}" when the pass phrase did not unlock it.
    const crypto::SecretBytes& get(std::uint32_t protection_class) const;

    // Unwraps a 44-byte wrapped key: a little-endian class number, then the RFC 3394 wrap of a
    // 32-byte key under that class's key (the ManifestKey and every file's EncryptionKey).
    // Throws InvalidValueError when it is malformed or does not unwrap.
    crypto::SecretBytes unwrap_prefixed(const Bytes& wrapped) const;

private:
    std::map<std::uint32_t, crypto::SecretBytes> keys_;
};

}  // namespace lexora
