#pragma once
// Turns a plain fixture backup into an encrypted one the way iTunes and Finder lay them out: a
// password-protected key bag with eleven class keys, every stored file encrypted under its own
// key (AES-256-CBC, zero IV, PKCS#7) wrapped with its class key, and Manifest.db encrypted under
// the ManifestKey. Iteration counts are chosen by the test, so fixtures stay fast; a real-cost
// fixture uses DPIC 10,000,000 and ITER 10,000.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "lexora/crypto/backup_crypto.h"
#include "lexora/messages/message_record.h"

namespace casebind::test {

struct EncryptionSpec {
    std::string pass_phrase = "fixture-pass";
    std::uint32_t iterations = 10;  // ITER: the PBKDF2-HMAC-SHA1 stage
    // DPIC: the PBKDF2-HMAC-SHA256 stage of iOS 10.2 and later. Absent: a key bag from before
    // 10.2 (one SHA-1 stage), with Manifest.db left plain and no ManifestKey.
    std::optional<std::uint32_t> dp_iterations = 10;
    // Class records in descending order (11 .. 1), as some real backups store them.
    bool descending_classes = false;
    // ProtectionClass of every stored file; absent spreads files over classes 1 to 4.
    std::optional<std::uint32_t> file_class{};
};

// Bytes from hexadecimal text (test vectors).
lexora::Bytes from_hex(std::string_view hex);

// A key bag and the class keys it protects.
struct WrittenKeyBag {
    lexora::Bytes blob;
    std::map<std::uint32_t, lexora::crypto::SecretBytes> class_keys;
};

// A fresh key bag with random salts and class keys 1 to 11 wrapped under the pass phrase's key.
WrittenKeyBag write_keybag(const EncryptionSpec& plan);
// One TLV record of a key bag (for tests that hand-craft damaged bags).
lexora::Bytes keybag_record(std::string_view tag, const lexora::Bytes& value);
lexora::Bytes keybag_u32(std::string_view tag, std::uint32_t value);

// LE32(class) followed by the RFC 3394 wrap of `key` under that class's key: the form of the
// ManifestKey and of every file's EncryptionKey.
lexora::Bytes wrap_with_class(const WrittenKeyBag& bag, std::uint32_t protection_class,
                              const lexora::crypto::SecretBytes& key);

// A Files row's keyed archive (an MBFile) with the file's wrapped key added, as an encrypted
// backup stores it; `size` replaces the recorded size when given.
lexora::Bytes add_encryption_key(const lexora::Bytes& archive, const lexora::Bytes& wrapped_key,
                                 std::int64_t protection_class, std::optional<std::int64_t> size);

// Encrypts a plain backup folder in place: every regular file of Manifest.db's Files table that
// is on disk, their file records, Manifest.db (10.2+ key bags) and Manifest.plist (IsEncrypted,
// BackupKeyBag, ManifestKey, written in the form it had; a missing or unreadable one is left
// alone); a flat backup (Manifest.mbdb without Manifest.db) has its flat files encrypted and the
// keys written into its manifest's records, which stay plain. Returns the key bag used.
WrittenKeyBag encrypt_backup_folder(const std::filesystem::path& folder, const EncryptionSpec& plan);

}  // namespace casebind::test
