#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lexora {

// The decimal digits of `phone` in their order, without a leading country code "1" on an
// 11-digit number. Texts without digits (e-mail addresses) all give "", so they compare equal.
std::string normalize_phone(std::string_view phone);

// Whether `address` is an e-mail address: it holds "@". Its digits are no phone number
// ("xxxxxx2015@icloud.com" is not the number 2015).
bool is_email_address(std::string_view address);

// The key under which the address book files a handle: an e-mail address trimmed and case-folded
// (people and devices write "Carol@Example.com " and "carol@example.com" alike); any other text
// its normalised phone.
std::string contact_key(std::string_view address);

// Whether a phone-map key names the sender `address`: e-mail addresses compare by their contact
// keys, phone numbers by their normalised digits; another address without digits only matches a
// key written exactly like it, since all such texts normalise to "" and would otherwise match one
// another.
bool sender_matches_key(std::string_view key, std::string_view address);

// True for an address with at least seven digits anywhere in it and no "@".
bool is_valid_phone_number(const std::optional<std::string>& address);
bool is_valid_phone_number(std::string_view address);

}  // namespace lexora
