/*
 * Reduces phone numbers and e-mail addresses to keys that can be compared. An @ anywhere decides
 * the form: with it the text is trimmed and case-folded, without it only the ASCII digits remain.
 */
#include "lexora/core/phone_utils.h"

#include <algorithm>

#include <QString>

#include "lexora/core/unicode_space.h"

namespace lexora {

namespace {
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string normalize_phone(std::string_view phone) {
    std::string digits;
    digits.reserve(phone.size());
    for (char c : phone) {
        if (is_ascii_digit(c)) digits.push_back(c);
    }
    // A number gives the same key with or without its leading 1: +1 (555) 010-1234 has eleven
    // digits and becomes 5550101234. Other lengths keep all their digits.
    if (digits.size() == 11 && digits.front() == '1') digits.erase(0, 1);
    return digits;
}

bool is_email_address(std::string_view address) { return address.find('@') != std::string_view::npos; }

std::string contact_key(std::string_view address) {
    if (!is_email_address(address)) return normalize_phone(address);
    const std::string_view trimmed = trim_unicode_space(address);
    return QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size())).toCaseFolded().toStdString();
}

bool sender_matches_key(std::string_view key, std::string_view address) {
    if (is_email_address(address)) return contact_key(key) == contact_key(address);
    const std::string digits = normalize_phone(address);
    // Without this, a sender name with no digits would match any other key that has none, so such
    // names must be equal exactly.
    if (digits.empty()) return key == address;
    return normalize_phone(key) == digits;
}

bool is_valid_phone_number(std::string_view address) {
    if (address.empty() || is_email_address(address)) return false;
    // Other characters do not count against the address: 555-0123 passes with seven digits, while
    // the short code 12345 does not.
    return std::count_if(address.begin(), address.end(), is_ascii_digit) >= 7;
}

bool is_valid_phone_number(const std::optional<std::string>& address) {
    return address && is_valid_phone_number(std::string_view(*address));
}

}  // namespace lexora
