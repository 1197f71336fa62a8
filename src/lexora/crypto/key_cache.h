#pragma once
// One pass-phrase derivation per backup and pass phrase for each load. The derivation of an iOS
// 10.2+ backup costs seconds (ten million rounds of HMAC-SHA256); a load opens its backup once,
// but should a reader of the same backup be opened again within it (the address book's, after the
// backup model refused the pass phrase, say), that one must not pay again. So while a load or a
// package build runs, its derived keys are kept in memory, in OpenSSL's secure heap, never on
// disk. When the last such operation of the process ends, every remembered key is wiped: a crash
// dump, swap or hibernation file taken later holds nothing to test pass-phrase guesses against.
// Entries are found by the key bag's bytes and a keyed digest of the pass phrase; the pass phrase
// itself is not kept.

#include <cstdint>
#include <string_view>

#include "lexora/crypto/backup_keybag.h"
#include "lexora/core/bytes.h"

namespace lexora {

// Keeps derived keys for the life of one operation (a load, a package build). Scopes may overlap
// and nest, on any threads; the remembered keys are wiped when the last open scope closes.
// Outside every scope nothing is remembered and each opening derives again.
class KeyCacheScope {
public:
    KeyCacheScope();
    ~KeyCacheScope();
    KeyCacheScope(const KeyCacheScope&) = delete;
    KeyCacheScope& operator=(const KeyCacheScope&) = delete;
};

// The class keys `pass_phrase` unlocks in the key bag `keybag_blob`. Within a scope, the first
// call for a key bag and pass phrase derives the key and later calls reuse it; for a wrong pass
// phrase only the refusal is remembered (never a key), so that later readers fail at once.
// Throws WrongPasswordError, or InvalidValueError for a damaged or unsupported key bag.
ClassKeys unlock_backup_keys(const Bytes& keybag_blob, std::string_view pass_phrase);

// How many derivations this process has run (for tests and the benchmark).
std::uint64_t key_derivation_count();

// How many derivations are remembered now (for tests).
std::size_t remembered_key_count();

// Forgets (and wipes) every remembered key, even while scopes are open.
void clear_key_cache();

}  // namespace lexora
