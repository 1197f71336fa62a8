#pragma once
// The texts people read for phone numbers and conversations: a number's display form, a sender's
// name, a conversation's title, its subtitle with names and numbers, and a file-name prefix.
// Names come from a phone map that the caller passes; nothing here reads files or keeps state
// apart from PHONE_MAP.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lexora {

// A phone map: (phone as written in any form, display name) entries in the caller's order.
// Every look-up normalises each key when it compares and walks the entries in this order,
// stopping at the first one that qualifies, so the order decides between entries for the same
// number. Names may be real names or placeholders ("Unknown", "null", "(Unknown: ...)").
using PhoneMap = std::vector<std::pair<std::string, std::string>>;

// A phone map from any map of phone -> name (an address-book ContactMap, say), in its own order.
template <typename Map>
PhoneMap to_phone_map(const Map& map) {
    return PhoneMap(map.begin(), map.end());
}

// The library's default phone map, empty at start; get_contact_name falls back to it when it is
// given no map. Filling it while another thread reads it is the caller's business to avoid.
extern PhoneMap PHONE_MAP;

// 512-234-4455 for any written form of a ten-digit (or 1 + ten-digit) number; any other text as
// passed. In demo mode, the number's fake instead.
std::string format_phone_display(std::string_view phone);

// False for absent, "", "Unknown", "null" and anything beginning with "(Unknown".
bool is_real_contact_name(std::optional<std::string_view> name);

// Whether the first entry for `phone` carries a real name (a placeholder there gives false even
// when a later entry for the same number has a real one). Null map: an empty map.
bool phone_has_real_name(std::string_view phone, const PhoneMap* phone_map = nullptr);

// The name of a message's sender: the first map entry for the address decides, whatever its name;
// else the export's own name attribute unless it is a placeholder; else the address as passed.
// A null map means PHONE_MAP; an empty map that is passed stays empty.
std::string get_contact_name(std::string_view address, std::string_view contact_name_attr = {},
                             const PhoneMap* phone_map = nullptr);

// The title of a conversation key (one number, several joined with "|", or "unknown"):
// "John Doe", "John Doe and Jane Smith", "A, B, and C". Key parts are compared with the
// normalised map keys as written (an e-mail address part with the same address in any case).
// Null map: an empty map.
std::string get_conversation_display_name(std::string_view conv_key, const PhoneMap* phone_map = nullptr);

// The subtitle: names with their numbers ("John Doe (512-234-4455)"), an optional ready-made owner
// text first, the parts matching `exclude_phone` left out. Empty optional texts mean none. When no
// entry remains at all, the result is the empty text.
std::string get_conversation_subtitle(std::string_view conv_key, const PhoneMap* phone_map = nullptr,
                                      std::string_view exclude_phone = {}, std::string_view owner_display = {});

// The title made safe for file names: spaces become "_", only letters and digits of any script,
// "_" and "-" stay, cut to 50 characters (not bytes).
std::string get_conversation_filename_prefix(std::string_view conv_key, const PhoneMap* phone_map = nullptr);

}  // namespace lexora
