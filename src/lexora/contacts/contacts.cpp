/*
 * Turns phone numbers and "|"-joined conversation keys into display text by walking a phone map in
 * its own order until an entry qualifies. Title and subtitle share one path: split the key, look
 * up each part, fall back to the part itself, join the results. The file-name prefix is cut from
 * the finished title. A null map counts as empty, except in the sender look-up, which uses
 * PHONE_MAP.
 */
#include "lexora/contacts/contacts.h"

#include <QChar>
#include <QList>
#include <QString>

#include "lexora/contacts/demo_mode.h"
#include "lexora/core/phone_utils.h"

namespace lexora {

PhoneMap PHONE_MAP;

namespace {

constexpr std::size_t kFilenamePrefixMaxChars = 50;

// The comparison is case-sensitive: "unknown" in lower case passes as a real name.
bool is_placeholder_name(std::string_view name) {
    return name == "Unknown" || name == "null" || name.starts_with("(Unknown");
}

// The empty map is static because a reference to it is returned and must outlive the call.
const PhoneMap& or_empty(const PhoneMap* phone_map) {
    static const PhoneMap empty;
    return phone_map ? *phone_map : empty;
}

// Key parts of a conversation key; empty parts stay, so "a|" has two.
std::vector<std::string_view> split_key(std::string_view conv_key) {
    // The parts are views into the key's text, so they are valid only while that text lives. For
    // "a|", the bar at 1 yields "a" and start becomes 2, the text's length; substr still accepts
    // that and yields the empty last part.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t bar = conv_key.find('|', start);
        if (bar == std::string_view::npos) {
            parts.push_back(conv_key.substr(start));
            return parts;
        }
        parts.push_back(conv_key.substr(start, bar - start));
        start = bar + 1;
    }
}

// Title and subtitle parts are compared with the normalised map keys exactly as written; an
// e-mail address part finds the same address in any case.
bool names_part(std::string_view key, std::string_view part) {
    // Only the map key is normalised for a phone, so a phone part must already be in normalised
    // form to match.
    if (is_email_address(part)) return contact_key(key) == contact_key(part);
    return normalize_phone(key) == part;
}

// An entry that `accept` refuses is passed over, so a later entry for the same number can still
// supply the name. The pointer leads into `map` and lasts only while the map is unchanged.
template <typename Accept>
const std::pair<std::string, std::string>* find_entry(const PhoneMap& map, std::string_view part, Accept accept) {
    for (const auto& entry : map) {
        if (names_part(entry.first, part) && accept(entry.second)) return &entry;
    }
    return nullptr;
}

// "A", "A and B", "A, B, and C".
std::string join_names(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    if (names.size() == 1) return names.front();
    if (names.size() == 2) return names[0] + " and " + names[1];
    std::string text;
    // Stops before the last name, which gets ", and " instead of a plain comma.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += names[i];
    }
    return text + ", and " + names.back();
}

}  // namespace

std::string format_phone_display(std::string_view phone) {
    if (demo_mode::ENABLED) return demo_mode::mask_phone_display(phone);
    std::string digits;
    for (char c : phone) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // Drops a leading country code: "+1 (512) 234-4455" gives 15122344455, then 5122344455, shown
    // as 512-234-4455.
    if (digits.size() == 11 && digits.front() == '1') digits.erase(0, 1);
    if (digits.size() != 10) return std::string(phone);
    return digits.substr(0, 3) + "-" + digits.substr(3, 3) + "-" + digits.substr(6);
}

bool is_real_contact_name(std::optional<std::string_view> name) {
    return name && !name->empty() && !is_placeholder_name(*name);
}

bool phone_has_real_name(std::string_view phone, const PhoneMap* phone_map) {
    const std::string wanted = normalize_phone(phone);
    for (const auto& [key, name] : or_empty(phone_map)) {
        // Returns at the first match instead of searching on for a better name.
        if (normalize_phone(key) == wanted) return is_real_contact_name(name);
    }
    return false;
}

std::string get_contact_name(std::string_view address, std::string_view contact_name_attr, const PhoneMap* phone_map) {
    const PhoneMap& map = phone_map ? *phone_map : PHONE_MAP;
    for (const auto& [key, name] : map) {
        if (sender_matches_key(key, address)) return name;
    }
    // An attribute left out arrives as an empty view, which fails this test, so the address is
    // returned.
    if (is_real_contact_name(contact_name_attr)) return std::string(contact_name_attr);
    return std::string(address);
}

std::string get_conversation_display_name(std::string_view conv_key, const PhoneMap* phone_map) {
    const PhoneMap& map = or_empty(phone_map);
    auto real_name = [](const std::string& name) { return is_real_contact_name(name); };
    if (conv_key.find('|') == std::string_view::npos) {
        if (const auto* entry = find_entry(map, conv_key, real_name)) return entry->second;
        return conv_key == "unknown" ? "Unknown" : std::string(conv_key);
    }
    std::vector<std::string> names;
    for (std::string_view part : split_key(conv_key)) {
        const auto* entry = find_entry(map, part, real_name);
        // An unmatched part stays as written, without dashes: with only the first number known,
        // "5122344455|5550001111" gives "John Doe and 5550001111".
        names.push_back(entry ? entry->second : std::string(part));
    }
    return join_names(names);
}

std::string get_conversation_subtitle(std::string_view conv_key, const PhoneMap* phone_map,
                                      std::string_view exclude_phone, std::string_view owner_display) {
    const PhoneMap& map = or_empty(phone_map);
    const std::string exclusion = exclude_phone.empty() ? std::string() : normalize_phone(exclude_phone);

    std::vector<std::string> entries;
    if (!owner_display.empty()) entries.emplace_back(owner_display);
    // Unlike the title, "(Unknown: ...)" placeholders qualify here: they carry the number.
    auto shown_name = [](const std::string& name) { return !name.empty() && name != "Unknown" && name != "null"; };
    for (std::string_view part : split_key(conv_key)) {
        // The check for an empty exclusion matters: a text without a phone form can normalise to
        // nothing, and comparing two empty results would drop such parts although nobody excluded
        // them.
        if (!exclusion.empty() && normalize_phone(part) == exclusion) continue;
        const auto* entry = find_entry(map, part, shown_name);
        if (!entry) {
            entries.push_back(format_phone_display(part));
        } else if (entry->second.starts_with("(Unknown")) {
            entries.push_back(entry->second);
        } else {
            // The number comes from the map key, not the part, so it is formatted from the form
            // the map holds.
            entries.push_back(entry->second + " (" + format_phone_display(entry->first) + ")");
        }
    }
    return join_names(entries);
}

std::string get_conversation_filename_prefix(std::string_view conv_key, const PhoneMap* phone_map) {
    const QString title = QString::fromStdString(get_conversation_display_name(conv_key, phone_map));
    QString prefix;
    std::size_t kept = 0;
    // Walks whole code points, so a character that needs two UTF-16 units counts once and is never
    // cut in half.
    for (char32_t c : title.toUcs4()) {
        if (kept == kFilenamePrefixMaxChars) break;
        // Spaces are replaced before the filter, which would otherwise drop them. "A, B, and C"
        // becomes "A_B_and_C"; dropped characters don't count towards the limit, and a title with
        // nothing to keep gives an empty prefix.
        if (c == U' ') c = U'_';
        if (c == U'_' || c == U'-' || QChar::isLetterOrNumber(c)) {
            prefix += QString::fromUcs4(&c, 1);
            ++kept;
        }
    }
    return prefix.toStdString();
}

}  // namespace lexora
