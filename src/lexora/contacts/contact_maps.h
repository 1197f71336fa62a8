#pragma once
// The maps the address book yields. Their keys are contact keys (phone_utils.h): normalised
// phones (at least seven digits) and case-folded e-mail addresses, one entry per number or
// address, so a look-up never depends on the order of the entries.

#include <map>
#include <string>
#include <string_view>

#include "lexora/core/bytes.h"
#include "lexora/core/phone_utils.h"

namespace lexora {

// Contact key → contact display name.
using ContactMap = std::map<std::string, std::string>;
// Contact key → the raw bytes of a contact photo (JPEG or PNG), as stored.
using ContactPhotoMap = std::map<std::string, Bytes>;

// The entry of a handle (a phone number in any written form, or an e-mail address) in a map keyed
// like these (the window's map of avatars too); nullptr when it has none. An address that is
// neither has no key and is never found: all such texts would share the empty one.
template <typename Map>
const typename Map::mapped_type* find_contact(const Map& map, std::string_view handle) {
    const std::string key = contact_key(handle);
    if (key.empty()) return nullptr;
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

}  // namespace lexora
