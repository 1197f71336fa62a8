#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lexora {

// The decimal digits of `phone` in their order, without a leading country code "1" on an
// 11-digit number. Texts without digits (e-mail addresses) all give "", so they compare equal.
std::string normalize_phone(std::string_view phone);

// Whether a phone-map key names the sender `address`: phone numbers compare by their normalised
// digits; an address without digits (an e-mail address) only matches a key written exactly like
// it, since all such texts normalise to "" and would otherwise match one another.
bool sender_matches_key(std::string_view key, std::string_view address);

// True for an address with at least seven digits anywhere in it and no "@".
bool is_valid_phone_number(const std::optional<std::string>& address);
bool is_valid_phone_number(std::string_view address);

}  // namespace lexora
