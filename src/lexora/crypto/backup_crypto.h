#pragma once
// Thin wrappers over OpenSSL 3 for what encrypted iOS backups use: PBKDF2, RFC 3394 key wrapping,
// AES-256-CBC with an all-zero IV, SHA-1 and SHA-256. Keys travel in SecretBytes, which wipes its
// memory when it goes away.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lexora/core/bytes.h"

namespace lexora::crypto {

using ByteView = std::span<const std::uint8_t>;

inline ByteView view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

namespace detail {
// OpenSSL's secure heap: locked in memory where the system allows it (so never written to swap or
// a hibernation file) and left out of core dumps. Falls back to the ordinary heap when the secure
// one cannot be had or is full; either way the memory is wiped before it is given back.
void* secure_allocate(std::size_t size);
void secure_release(void* data, std::size_t size) noexcept;
// Whether `data` lies in the secure heap (for tests).
bool is_in_secure_heap(const void* data);

template <typename T>
struct SecureAllocator {
    using value_type = T;
    SecureAllocator() = default;
    template <typename U>
    SecureAllocator(const SecureAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(secure_allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { secure_release(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const SecureAllocator<U>&) const noexcept {
        return true;
    }
};
}  // namespace detail

// Key material: kept in the secure heap, wiped when destroyed, cleared or moved from.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    ByteView view() const { return {bytes_.data(), bytes_.size()}; }
    void clear();
    bool operator==(const SecretBytes& other) const;

private:
    std::vector<std::uint8_t, detail::SecureAllocator<std::uint8_t>> bytes_;
};

// Wipes a buffer that held a secret (decrypted bytes, say; a pass phrase wipes itself: see
// passphrase.h).
void cleanse(void* data, std::size_t size);

SecretBytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);
SecretBytes pbkdf2_hmac_sha1(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);

// RFC 3394 with the standard initial value. Unwrapping gives nothing when the integrity check
// fails: the key-encryption key is wrong or the wrapped bytes are damaged.
std::optional<SecretBytes> aes_key_unwrap(const SecretBytes& kek, ByteView wrapped);
Bytes aes_key_wrap(const SecretBytes& kek, const SecretBytes& key);

// AES-256-CBC with an all-zero IV and no padding handling: the caller strips or adds padding, so
// that damaged padding can be reported instead of losing the data. Input lengths must be
// multiples of 16.
class Aes256CbcDecryptor {
public:
    explicit Aes256CbcDecryptor(const SecretBytes& key);
    ~Aes256CbcDecryptor();
    Aes256CbcDecryptor(const Aes256CbcDecryptor&) = delete;
    Aes256CbcDecryptor& operator=(const Aes256CbcDecryptor&) = delete;

    // Decrypts the next whole blocks into `out` (which must hold `in.size()` bytes).
    void update(ByteView in, std::uint8_t* out);

private:
    struct Ctx;
    Ctx* ctx_;
};

Bytes aes256_cbc_decrypt(const SecretBytes& key, ByteView ciphertext);
// Adds PKCS#7 padding, then encrypts (used to write encrypted fixtures).
Bytes aes256_cbc_encrypt_padded(const SecretBytes& key, ByteView plaintext);

// Length of the plaintext once valid PKCS#7 padding is removed; nothing when the padding is
// not valid.
std::optional<std::size_t> pkcs7_unpadded_length(ByteView plaintext);

Bytes sha1(ByteView data);
Bytes hmac_sha256(const SecretBytes& key, ByteView data);
Bytes sha256(ByteView data);
std::string to_hex(ByteView data);
// Lower-case hexadecimal SHA-1, the form of a backup's file IDs.
std::string sha1_hex(std::string_view text);

SecretBytes random_bytes(std::size_t size);

}  // namespace lexora::crypto
