/*
 * Wraps OpenSSL calls for key derivation, key wrapping, CBC, digests and random bytes. Failed
 * OpenSSL operations become InvalidValueError, while a wrapped key or padding that does not pass
 * its check comes back as an empty optional, so callers can tell bad data from a broken call.
 * SecretBytes takes its storage from secure_allocate and gives it back through secure_release,
 * which wipes it. Cipher contexts have an owner from the moment they are made, so an exception on
 * the way still frees them.
 */
#include "lexora/crypto/backup_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>

#include "lexora/core/errors.h"

namespace lexora::crypto {

namespace {

constexpr std::size_t AES_BLOCK = 16;
constexpr std::size_t AES256_KEY = 32;
const unsigned char ZERO_IV[AES_BLOCK] = {};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void crypto_failure(const char* what) {
    throw InvalidValueError(std::string("Cryptographic operation failed: ") + what);
}

CipherCtxPtr new_ctx() {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) crypto_failure("out of memory");
    return ctx;
}

// OpenSSL takes the key as a bare pointer and reads the 32 bytes the cipher needs, so a shorter
// key would be read past its end.
void require_aes256_key(std::size_t size) {
    if (size != AES256_KEY) throw InvalidValueError("An AES-256 key must be 32 bytes");
}

// Many OpenSSL lengths are int: a size above 2147483647 would change its value in the cast, so it
// throws instead.
int as_int(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw InvalidValueError("Input too large");
    return static_cast<int>(size);
}

SecretBytes pbkdf2(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length,
                   const EVP_MD* digest) {
    // The count is handed on as an int, hence the upper bound.
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX))
        throw InvalidValueError("Unusable key derivation iteration count");
    SecretBytes out(length);
    // OpenSSL wants a non-null pointer even for an empty password.
    static const char empty = 0;
    const char* pass = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
    if (PKCS5_PBKDF2_HMAC(pass, as_int(password.size()), salt.data(), as_int(salt.size()),
                          static_cast<int>(iterations), digest, as_int(length), out.data()) != 1)
        crypto_failure("PBKDF2");
    return out;
}

// Fetches the algorithm by name; an unavailable algorithm and a failed hash both throw with that
// name. OpenSSL sets the length, 20 bytes for SHA1 and 32 for SHA256, and only that much of the
// buffer is returned.
Bytes digest(ByteView data, const char* name) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), &EVP_MD_free);
    if (!md || EVP_Digest(data.data(), data.size(), out, &length, md.get(), nullptr) != 1) crypto_failure(name);
    return Bytes(out, out + length);
}

// Room for a few hundred keys: class keys of every open reader, the remembered derivations and the
// short-lived file keys. A power of two, as OpenSSL requires.
constexpr std::size_t SECURE_HEAP_BYTES = 64 * 1024;
constexpr std::size_t SECURE_HEAP_MIN_BLOCK = 16;

// Sets the heap up once per process while other threads wait for the result. A failure is
// remembered and not tried again.
bool secure_heap_ready() {
    static std::once_flag once;
    static bool ready = false;
    // 0: no secure heap; 1: ready; 2: ready, but the system would not lock it in memory.
    std::call_once(once, [] { ready = CRYPTO_secure_malloc_init(SECURE_HEAP_BYTES, SECURE_HEAP_MIN_BLOCK) != 0; });
    return ready;
}

}  // namespace

namespace detail {

void* secure_allocate(std::size_t size) {
    // A full secure heap gives null just as a missing one does, so both cases go on to the
    // ordinary heap. Only when that fails too does this throw, as std::vector expects of its
    // allocator.
    void* data = secure_heap_ready() ? OPENSSL_secure_malloc(size) : nullptr;
    if (!data) data = OPENSSL_malloc(size);
    if (!data) throw std::bad_alloc();
    return data;
}

void secure_release(void* data, std::size_t size) noexcept {
    // Wipes first, and hands memory from outside the secure heap back to the ordinary one.
    if (data) OPENSSL_secure_clear_free(data, size);
}

bool is_in_secure_heap(const void* data) { return data && CRYPTO_secure_allocated(data) == 1; }

}  // namespace detail

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        // Wiped first because the vector may reuse its buffer: a 16-byte secret copied over a
        // 32-byte one would leave 16 old bytes behind it. The self-assignment test keeps this from
        // wiping the source.
        clear();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() {
    // Must come before the vector's clear(), which sets the size to zero but leaves the bytes in
    // the buffer. Unlike a plain memset, OPENSSL_cleanse is not optimised away.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

bool SecretBytes::operator==(const SecretBytes& other) const {
    // CRYPTO_memcmp takes the same time wherever the bytes differ. It needs equal lengths, so the
    // sizes are compared first.
    return bytes_.size() == other.bytes_.size() &&
           (bytes_.empty() || CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0);
}

void cleanse(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

SecretBytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
    return pbkdf2(password, salt, iterations, length, EVP_sha256());
}

SecretBytes pbkdf2_hmac_sha1(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
    return pbkdf2(password, salt, iterations, length, EVP_sha1());
}

std::optional<SecretBytes> aes_key_unwrap(const SecretBytes& kek, ByteView wrapped) {
    require_aes256_key(kek.size());
    // Wrapping adds 8 bytes, so 40 wrapped bytes hold a 32-byte key, and 24 is the size for the
    // shortest key, 16 bytes. Other lengths give nothing, like a failed check, whereas a kek of
    // the wrong size throws.
    if (wrapped.size() < 24 || wrapped.size() % 8 != 0) return std::nullopt;
    const EVP_CIPHER* cipher = EVP_aes_256_wrap();
    CipherCtxPtr ctx = new_ctx();
    // EVP wants this flag on the context before a key-wrap cipher is initialised.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // A null IV selects the standard A6A6A6A6A6A6A6A6 initial value.
    if (EVP_DecryptInit_ex2(ctx.get(), cipher, kek.data(), nullptr, nullptr) != 1) crypto_failure("key unwrap");
    SecretBytes out(wrapped.size() + AES_BLOCK);
    int written = 0;
    // From here on a failure speaks of the data or the kek, not of the setup, so it returns
    // nothing instead of throwing.
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, wrapped.data(), as_int(wrapped.size())) != 1 ||
        written != static_cast<int>(wrapped.size() - 8))
        return std::nullopt;
    // Copies just the key out of the larger work buffer: 40 wrapped bytes get a buffer of 56, of
    // which 32 are the key. The buffer is wiped on return.
    SecretBytes key(ByteView(out.data(), static_cast<std::size_t>(written)));
    return key;
}

Bytes aes_key_wrap(const SecretBytes& kek, const SecretBytes& key) {
    require_aes256_key(kek.size());
    if (key.size() < 16 || key.size() % 8 != 0) throw InvalidValueError("Key to wrap has an unusable length");
    const EVP_CIPHER* cipher = EVP_aes_256_wrap();
    CipherCtxPtr ctx = new_ctx();
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_EncryptInit_ex2(ctx.get(), cipher, kek.data(), nullptr, nullptr) != 1) crypto_failure("key wrap");
    // The result is 8 bytes longer than the key, 40 for a key of 32; the extra block is working
    // room, cut off by the resize below.
    Bytes out(key.size() + 8 + AES_BLOCK);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, key.data(), as_int(key.size())) != 1)
        crypto_failure("key wrap");
    out.resize(static_cast<std::size_t>(written));
    return out;
}

struct Aes256CbcDecryptor::Ctx {
    CipherCtxPtr ctx;
};

Aes256CbcDecryptor::Aes256CbcDecryptor(const SecretBytes& key) : ctx_(nullptr) {
    require_aes256_key(key.size());
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    auto holder = std::make_unique<Ctx>(Ctx{new_ctx()});
    // With padding on, EVP would hold back the last block until a final call, and update()
    // requires as many bytes out as it puts in.
    if (EVP_DecryptInit_ex2(holder->ctx.get(), cipher, key.data(), ZERO_IV, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(holder->ctx.get(), 0) != 1)
        crypto_failure("AES-256-CBC");
    // Handed over last: a constructor that throws does not run the destructor, so until here
    // holder has to free the context.
    ctx_ = holder.release();
}

// Freeing the context wipes the key schedule.
Aes256CbcDecryptor::~Aes256CbcDecryptor() { delete ctx_; }

// The context carries the CBC chain from one call to the next, so the parts of a ciphertext must
// come in order, and a new ciphertext needs a new decryptor.
void Aes256CbcDecryptor::update(ByteView in, std::uint8_t* out) {
    if (in.size() % AES_BLOCK != 0) throw InvalidValueError("Encrypted data is not a whole number of AES blocks");
    // EVP takes an int length, so long input goes in steps of 1 GiB, itself a multiple of 16: 2.5
    // GiB takes steps of 1, 1 and 0.5.
    constexpr std::size_t STEP = std::size_t(1) << 30;
    for (std::size_t done = 0; done < in.size(); done += STEP) {
        std::size_t n = std::min(STEP, in.size() - done);
        int written = 0;
        if (EVP_DecryptUpdate(ctx_->ctx.get(), out + done, &written, in.data() + done, static_cast<int>(n)) != 1 ||
            written != static_cast<int>(n))
            crypto_failure("AES-256-CBC");
    }
}

Bytes aes256_cbc_decrypt(const SecretBytes& key, ByteView ciphertext) {
    Aes256CbcDecryptor decryptor(key);
    Bytes out(ciphertext.size());
    decryptor.update(ciphertext, out.data());
    return out;
}

Bytes aes256_cbc_encrypt_padded(const SecretBytes& key, ByteView plaintext) {
    require_aes256_key(key.size());
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    CipherCtxPtr ctx = new_ctx();
    if (EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), ZERO_IV, nullptr) != 1) crypto_failure("AES-256-CBC");
    // Padding adds 1 to 16 bytes, a whole block when the input is already aligned: 20 bytes become
    // 32, and 32 become 48.
    Bytes out(plaintext.size() + AES_BLOCK);
    int written = 0;
    int last = 0;
    // EVP's default padding is PKCS#7.
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), as_int(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1)
        crypto_failure("AES-256-CBC");
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

std::optional<std::size_t> pkcs7_unpadded_length(ByteView plaintext) {
    if (plaintext.empty() || plaintext.size() % AES_BLOCK != 0) return std::nullopt;
    std::uint8_t n = plaintext.back();
    // The last byte gives the padding length. Limiting it to 1 to 16 keeps the subtraction below
    // within the text. A 32-byte text ending in four bytes of 4 gives 28; one block made up of 16s
    // gives 0.
    if (n == 0 || n > AES_BLOCK) return std::nullopt;
    for (std::size_t i = plaintext.size() - n; i < plaintext.size(); ++i)
        if (plaintext[i] != n) return std::nullopt;
    return plaintext.size() - n;
}

Bytes sha1(ByteView data) { return digest(data, "SHA1"); }

Bytes sha256(ByteView data) { return digest(data, "SHA256"); }

Bytes hmac_sha256(const SecretBytes& key, ByteView data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), as_int(key.size()), data.data(), data.size(), out, &length))
        crypto_failure("HMAC-SHA256");
    Bytes result(out, out + length);
    // Wipes the stack copy only; the returned Bytes is the caller's to cleanse when it has to stay
    // secret.
    OPENSSL_cleanse(out, sizeof out);
    return result;
}

std::string to_hex(ByteView data) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        // High half first: 0xAF becomes "af".
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}

std::string sha1_hex(std::string_view text) { return to_hex(sha1(view(text))); }

SecretBytes random_bytes(std::size_t size) {
    SecretBytes out(size);
    // A failure throws, so the zero-filled buffer is not returned as if it were random. Size 0
    // gives an empty result without asking OpenSSL.
    if (size && RAND_bytes(out.data(), as_int(size)) != 1) crypto_failure("random bytes");
    return out;
}

}  // namespace lexora::crypto
