/*
 * Derives each fake by hashing a purpose prefix plus the phone's key to a 64-bit number and
 * splitting that number by remainder and division into list positions or digits. The gender draw
 * is shared, so a phone's name and avatar agree. Names and numbers are cached per key, and only
 * the two replacing functions look at the switch.
 */
#include "lexora/contacts/demo_mode.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "lexora/crypto/backup_crypto.h"
#include "lexora/core/phone_utils.h"

namespace lexora::demo_mode {

namespace {

// Every cached value is a pure function of its key, so the caches only save work; the lock keeps
// two threads from changing a map at once.
class FakeCache {
public:
    // The value is computed with the lock released, so two threads may both compute it; emplace
    // keeps the first one stored and both get that.
    template <typename Compute>
    std::string get(const std::string& key, Compute compute) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = values_.find(key); it != values_.end()) return it->second;
        }
        std::string value = compute();
        std::lock_guard lock(mutex_);
        return values_.emplace(key, std::move(value)).first->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> values_;
};

// Names and numbers need separate caches because both are stored under the same phone key.
FakeCache& name_cache() {
    static FakeCache cache;
    return cache;
}

FakeCache& phone_cache() {
    static FakeCache cache;
    return cache;
}

// The prefix makes the draws for one phone differ by purpose; changing a prefix changes the fakes
// drawn with it.
std::uint64_t draw(std::string_view prefix, const std::string& key) {
    std::string text(prefix);
    text += key;
    return detail::stable_hash(text);
}

bool is_male_key(const std::string& key) { return draw("gender:", key) % 2 == 0; }

}  // namespace

namespace detail {

std::string key(std::string_view phone) {
    std::string normalized = normalize_phone(phone);
    if (!normalized.empty()) return normalized;
    return std::string(phone);
}

std::uint64_t stable_hash(std::string_view text) {
    const Bytes digest = crypto::sha256(crypto::view(text));
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
    return value;
}

}  // namespace detail

std::string gender_for_phone(std::string_view phone) {
    return is_male_key(detail::key(phone)) ? "male" : "female";
}

std::string fake_name_for_phone(std::string_view phone) {
    const std::string key = detail::key(phone);
    return name_cache().get(key, [&] {
        const bool male = is_male_key(key);
        const auto& pool = male ? FAKE_MALE_FIRST_NAMES : FAKE_FEMALE_FIRST_NAMES;
        const std::uint64_t h = draw("name:", key);
        const std::uint64_t n = pool.size();
        // The remainder picks the first name and the quotient the last, so one draw serves both.
        // With 15 first names, a male key and h = 47, 47 % 15 = 2 is "David" and 47 / 15 = 3 is
        // "Brown".
        std::string name(pool[h % n]);
        name += ' ';
        name += FAKE_LAST_NAMES[(h / n) % FAKE_LAST_NAMES.size()];
        return name;
    });
}

std::string fake_phone_display(std::string_view phone) {
    const std::string key = detail::key(phone);
    return phone_cache().get(key, [&] {
        const std::uint64_t h = draw("phone:", key);
        // Each division removes what the previous field used (640000 is 800 * 800). For h =
        // 1234567890 the fields are 200 + 690, 200 + 9 and 1929, giving "(890) 209-1929". The
        // first two stay within 200 to 999, and the last is padded to four digits.
        const unsigned area = static_cast<unsigned>(200 + h % 800);
        const unsigned middle = static_cast<unsigned>(200 + (h / 800) % 800);
        const unsigned last = static_cast<unsigned>((h / 640000) % 10000);
        char text[32];
        std::snprintf(text, sizeof text, "(%u) %u-%04u", area, middle, last);
        return std::string(text);
    });
}

std::optional<std::string> name_for_phone(std::string_view phone, const std::optional<std::string>& real_name) {
    if (!ENABLED) return real_name;
    // With the switch on, an absent name also becomes a fake one.
    return fake_name_for_phone(phone);
}

std::string mask_phone_display(std::string_view real_phone) {
    if (!ENABLED) return std::string(real_phone);
    return fake_phone_display(real_phone);
}

std::string avatar_rel_path_for_phone(std::string_view phone) {
    const std::string key = detail::key(phone);
    const bool male = is_male_key(key);
    const std::uint64_t count = male ? MALE_AVATAR_COUNT : FEMALE_AVATAR_COUNT;
    // The image numbers start at 1, so the remainder 0 to 5 is shifted to 1 to 6.
    const std::uint64_t n = draw("avatar:", key) % count + 1;
    return std::string(male ? "male" : "female") + "_" + std::to_string(n) + ".png";
}

}  // namespace lexora::demo_mode
