#include "lexora/crypto/key_cache.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "lexora/core/errors.h"

namespace lexora {

namespace {

// A handful of backups is the most one operation opens; the oldest entry goes first.
constexpr std::size_t MAX_ENTRIES = 8;

struct Entry {
    Bytes id;  // keyed digest of (key bag, pass phrase)
    // Absent when the pass phrase was refused: the address book's readers of a backup whose model
    // refused it would otherwise each pay a whole derivation to learn the same answer.
    std::optional<crypto::SecretBytes> kek;
};

struct Cache {
    std::mutex mutex;         // guards entries, open_scopes and digest_key
    std::mutex derive_mutex;  // one derivation at a time, so two openers never both derive
    std::deque<Entry> entries;
    std::size_t open_scopes = 0;
    std::atomic<std::uint64_t> derivations{0};
    // Keys the digest; made when the first scope opens and wiped with the entries, so that no
    // digest outlives the keys it finds.
    crypto::SecretBytes digest_key;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

// Absent outside every scope: nothing is remembered then, so nothing needs finding.
std::optional<Bytes> entry_id(const Bytes& keybag_blob, std::string_view pass_phrase) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.open_scopes == 0) return std::nullopt;
    Bytes input = crypto::sha256(keybag_blob);
    input.insert(input.end(), pass_phrase.begin(), pass_phrase.end());
    Bytes id = crypto::hmac_sha256(c.digest_key, input);
    crypto::cleanse(input.data(), input.size());
    return id;
}

// Nothing when the cache has no answer for `id`; an entry without a key for a refused pass phrase.
std::optional<Entry> find(const std::optional<Bytes>& id) {
    if (!id) return std::nullopt;
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    for (const Entry& e : c.entries)
        if (e.id == *id) return e;
    return std::nullopt;
}

ClassKeys unlock_remembered(const KeyBag& bag, const Entry& entry) {
    if (!entry.kek) throw WrongPasswordError();
    return ClassKeys::unlock(bag, *entry.kek);
}

void remember(std::optional<Bytes> id, std::optional<crypto::SecretBytes> kek) {
    if (!id) return;
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    // The last scope may have closed while this one derived: then the key is not kept.
    if (c.open_scopes == 0) return;
    for (const Entry& e : c.entries)
        if (e.id == *id) return;
    if (c.entries.size() >= MAX_ENTRIES) c.entries.pop_front();
    c.entries.push_back(Entry{std::move(*id), std::move(kek)});
}

}  // namespace

KeyCacheScope::KeyCacheScope() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.open_scopes++ == 0) c.digest_key = crypto::random_bytes(32);
}

KeyCacheScope::~KeyCacheScope() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (--c.open_scopes > 0) return;
    c.entries.clear();  // SecretBytes wipes itself
    c.digest_key.clear();
}

ClassKeys unlock_backup_keys(const Bytes& keybag_blob, std::string_view pass_phrase) {
    KeyBag bag = parse_keybag(keybag_blob);
    std::optional<Bytes> id = entry_id(keybag_blob, pass_phrase);
    if (auto entry = find(id)) return unlock_remembered(bag, *entry);

    Cache& c = cache();
    std::lock_guard derive_lock(c.derive_mutex);
    // Another thread may have derived it while this one waited.
    if (auto entry = find(id)) return unlock_remembered(bag, *entry);
    crypto::SecretBytes kek = derive_keybag_key(bag, crypto::view(pass_phrase));
    ++c.derivations;
    try {
        ClassKeys keys = ClassKeys::unlock(bag, kek);
        remember(std::move(id), std::move(kek));
        return keys;
    } catch (const WrongPasswordError&) {
        remember(std::move(id), std::nullopt);  // the refusal only: the wrong key is not kept
        throw;
    }
}

std::uint64_t key_derivation_count() { return cache().derivations.load(); }

std::size_t remembered_key_count() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.entries.size();
}

void clear_key_cache() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
}

}  // namespace lexora
