#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lexora {

// The decimal digits of `phone` in their order, without a leading country code "1" on an
// 11-digit number. Texts without digits (e-mail addresses) all give "", so they compare equal.
std::string normalize_phone(std::string_view phone);

// True for an address with at least seven digits anywhere in it and no "@".
bool is_valid_phone_number(const std::optional<std::string>& address);
bool is_valid_phone_number(std::string_view address);

}  // namespace lexora
