// Fuzz entry point for the key-bag reader: any bytes give a key bag or InvalidValueError. A key
// bag read holds what a well-formed one must (a type, a salt, class records with wrapped keys).
// Deriving its key is left out: its cost is what the key bag's iteration counts say.

#include <cstddef>
#include <cstdint>

#include "lexora/core/errors.h"
#include "lexora/crypto/backup_keybag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const lexora::KeyBag bag = lexora::parse_keybag(lexora::Bytes(data, data + size));
        for (const auto& record : bag.classes) (void)record.wrapped_key.size();
    } catch (const lexora::InvalidValueError&) {
    }
    return 0;
}
