#include "lexora/crypto/backup_keybag.h"

#include <string>

#include "lexora/core/errors.h"

namespace lexora {

namespace {

constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t WRAPPED_KEY_SIZE = 40;
constexpr std::size_t PREFIXED_KEY_SIZE = 44;

// Limits far above what iOS writes (DPIC 10,000,000, ITER 10,000, about 1.4 KB): the counts come
// from the backup, and a derivation cannot be stopped once it runs.
constexpr std::size_t MAX_KEYBAG_BYTES = 64 * 1024;
constexpr std::uint32_t MAX_DP_ITERATIONS = 100'000'000;
constexpr std::uint32_t MAX_ITERATIONS = 1'000'000;

[[noreturn]] void damaged(const std::string& why) { throw InvalidValueError("Backup key bag is damaged: " + why); }

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::uint32_t u32_value(const std::string& tag, const std::uint8_t* value, std::uint32_t length) {
    if (length != 4) damaged(tag + " is not a 4-byte integer");
    return read_be32(value);
}

}  // namespace

KeyBag parse_keybag(const Bytes& blob) {
    if (blob.size() > MAX_KEYBAG_BYTES) throw InvalidValueError(UNSUPPORTED_KEYBAG_MESSAGE);
    KeyBag bag;
    bool in_header = true;
    bool seen_uuid = false;
    bool have_salt = false;
    bool have_iterations = false;
    KeyBagClassRecord* record = nullptr;
    std::size_t pos = 0;
    while (pos < blob.size()) {
        if (blob.size() - pos < 8) damaged("trailing bytes");
        std::string tag(reinterpret_cast<const char*>(blob.data() + pos), 4);
        std::uint32_t length = read_be32(blob.data() + pos + 4);
        pos += 8;
        if (length > blob.size() - pos) damaged("a record runs past the end");
        const std::uint8_t* value = blob.data() + pos;
        pos += length;

        if (tag == "UUID") {
            if (!seen_uuid) {
                seen_uuid = true;  // the first UUID is the bag's own
            } else {
                in_header = false;
                record = &bag.classes.emplace_back();
            }
            continue;
        }
        if (in_header) {
            if (tag == "TYPE") {
                bag.type = u32_value(tag, value, length) & 0x3FFFFFFF;
            } else if (tag == "SALT") {
                bag.salt.assign(value, value + length);
                have_salt = true;
            } else if (tag == "ITER") {
                bag.iterations = u32_value(tag, value, length);
                have_iterations = true;
            } else if (tag == "DPSL") {
                bag.dp_salt = Bytes(value, value + length);
            } else if (tag == "DPIC") {
                bag.dp_iterations = u32_value(tag, value, length);
            }
            // VERS, HMCK, WRAP, DPWT and tags of other key bag kinds do not matter here.
            continue;
        }
        if (tag == "CLAS") {
            record->protection_class = u32_value(tag, value, length) & 0xF;
        } else if (tag == "WRAP") {
            record->wrap = u32_value(tag, value, length);
        } else if (tag == "KTYP") {
            record->key_type = u32_value(tag, value, length);
        } else if (tag == "WPKY") {
            record->wrapped_key.assign(value, value + length);
        }
    }
    if (!have_salt || !have_iterations) damaged("no SALT or ITER");
    if (bag.iterations == 0) damaged("ITER is zero");
    if (bag.dp_salt.has_value() != bag.dp_iterations.has_value()) damaged("only one of DPSL and DPIC");
    if (bag.dp_iterations && *bag.dp_iterations == 0) damaged("DPIC is zero");
    if (bag.iterations > MAX_ITERATIONS || (bag.dp_iterations && *bag.dp_iterations > MAX_DP_ITERATIONS))
        throw InvalidValueError(UNSUPPORTED_KEYBAG_MESSAGE);
    return bag;
}

crypto::SecretBytes derive_keybag_key(const KeyBag& bag, crypto::ByteView pass_phrase) {
    if (bag.dp_salt) {
        crypto::SecretBytes stage1 = crypto::pbkdf2_hmac_sha256(pass_phrase, *bag.dp_salt, *bag.dp_iterations, KEY_SIZE);
        return crypto::pbkdf2_hmac_sha1(stage1.view(), bag.salt, bag.iterations, KEY_SIZE);
    }
    return crypto::pbkdf2_hmac_sha1(pass_phrase, bag.salt, bag.iterations, KEY_SIZE);
}

ClassKeys ClassKeys::unlock(const KeyBag& bag, const crypto::SecretBytes& kek) {
    ClassKeys keys;
    for (const KeyBagClassRecord& record : bag.classes) {
        // A record wrapped with the device key as well (WRAP 3) unwraps to a value that still
        // needs that key: only records wrapped with the pass-phrase key alone are class keys here.
        if (record.wrap != KeyBag::WRAP_PASSCODE) continue;
        // Asymmetric class keys have never been seen in a backup; leaving them out makes a file
        // that needs one fail with "Missing class key" instead of the whole backup.
        if (record.key_type != 0 || record.wrapped_key.size() != WRAPPED_KEY_SIZE) continue;
        // Every record must pass: one integrity check lets a wrong key through with odds of 2^-64.
        std::optional<crypto::SecretBytes> key = crypto::aes_key_unwrap(kek, record.wrapped_key);
        if (!key) throw WrongPasswordError();
        keys.keys_.insert_or_assign(record.protection_class, std::move(*key));
    }
    if (keys.keys_.empty()) throw InvalidValueError("Backup key bag holds no password-protected keys");
    return keys;
}

bool ClassKeys::has(std::uint32_t protection_class) const { return keys_.count(protection_class) != 0; }

const crypto::SecretBytes& ClassKeys::get(std::uint32_t protection_class) const {
    auto it = keys_.find(protection_class);
    if (it == keys_.end()) throw InvalidValueError("Missing class key " + std::to_string(protection_class));
    return it->second;
}

crypto::SecretBytes ClassKeys::unwrap_prefixed(const Bytes& wrapped) const {
    if (wrapped.size() != PREFIXED_KEY_SIZE)
        throw InvalidValueError("Wrapped key has an unsupported length (" + std::to_string(wrapped.size()) + " bytes)");
    std::uint32_t protection_class = std::uint32_t(wrapped[0]) | (std::uint32_t(wrapped[1]) << 8) |
                                     (std::uint32_t(wrapped[2]) << 16) | (std::uint32_t(wrapped[3]) << 24);
    std::optional<crypto::SecretBytes> key =
        crypto::aes_key_unwrap(get(protection_class), crypto::ByteView(wrapped.data() + 4, WRAPPED_KEY_SIZE));
    if (!key || key->size() != KEY_SIZE) throw InvalidValueError("Wrapped key does not unwrap: the backup is damaged");
    return std::move(*key);
}

}  // namespace lexora
