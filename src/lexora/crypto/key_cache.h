#pragma once
// One pass-phrase derivation per backup and pass phrase in a process. The derivation of an iOS
// 10.2+ backup costs seconds (ten million rounds of HMAC-SHA256), and one load opens several
// readers of the same backup, so the derived key is kept in memory, never on disk. Entries are
// found by the key bag's bytes and a keyed digest of the pass phrase; the pass phrase itself is
// not kept.

#include <cstdint>
#include <string_view>

#include "lexora/crypto/backup_keybag.h"
#include "lexora/core/bytes.h"

namespace lexora {

// The class keys `pass_phrase` unlocks in the key bag `keybag_blob`. The first call for a key bag
// and pass phrase derives the key; later calls reuse it. For a wrong pass phrase only the refusal
// is remembered (never a key), so that later readers fail at once.
// Throws WrongPasswordError, or InvalidValueError for a damaged key bag.
ClassKeys unlock_backup_keys(const Bytes& keybag_blob, std::string_view pass_phrase);

// How many derivations this process has run (for tests and the benchmark).
std::uint64_t key_derivation_count();

// Forgets (and wipes) every remembered key.
void clear_key_cache();

}  // namespace lexora
