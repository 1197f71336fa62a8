#include "lexora/messages/attributed_body.h"

#include <algorithm>
#include <array>

#include "lexora/core/unicode_space.h"
#include "lexora/formats/plist.h"

namespace lexora {

namespace {

using namespace std::string_view_literals;

// "NSString" followed by the two class-version forms seen in stored messages, then "+".
constexpr std::string_view kMarker1 = "NSString\x01\x95\x84\x01+"sv;
constexpr std::string_view kMarker2 = "NSString\x01\x94\x84\x01+"sv;
constexpr std::string_view kAnchor = "NSString"sv;
constexpr char kPlus = '+';
// Bytes that follow the text run: the end of the string object, or the attribute dictionary.
// The third is the tail of the second; taking the smallest position makes the second win.
constexpr std::array<std::string_view, 3> kTerminators = {
    "\x86\x84\x02"sv,
    "\x92\x84\x84\x84\x0c"
    "NSDictionary"sv,
    "\x84\x0c"
    "NSDictionary"sv,
};
// The "+" of the generic anchor must lie in the 20 bytes after "NSString".
constexpr std::size_t kPlusWindow = 20;
// A span that fails to decode is retried without up to this many trailing bytes.
constexpr std::size_t kMaxTrailingDrop = 15;

std::string_view as_chars(ByteSpan blob) {
    return {reinterpret_cast<const char*>(blob.data()), blob.size()};
}

std::optional<std::size_t> find(ByteSpan blob, std::string_view needle, std::size_t from = 0) {
    std::size_t pos = as_chars(blob).find(needle, from);
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
}

// Decodes bytes [start, start + length) strictly; absent on a decoding failure.
std::optional<std::string> decode_strict(ByteSpan blob, std::size_t start, std::size_t length) {
    std::string_view bytes = as_chars(blob).substr(start, length);
    if (!detail::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// How a length-prefix reading ended.
enum class PrefixOutcome {
    Found,
    NextCandidate,
    // A length or type byte of the 0x81/0x82 forms lies beyond the blob: the whole extraction
    // gives up, property-list reading included.
    Abandon,
};

enum class PrefixVariant { Marker, Anchor };

struct LengthPrefix {
    PrefixOutcome outcome = PrefixOutcome::NextCandidate;
    std::size_t text_start = 0;
    std::uint64_t length = 0;  // in bytes
};

// Reads the length prefix at `s` (below the size). Stored lengths are clamped just above the
// blob's size: any larger value fails the caller's bounds test the same way, and a character
// count that large walks to the end of the blob either way.
LengthPrefix read_length_prefix(ByteSpan blob, std::size_t s, PrefixVariant variant) {
    const std::size_t size = blob.size();
    const std::uint64_t clamp = static_cast<std::uint64_t>(size) + 1;
    const std::uint8_t lead = blob[s];
    LengthPrefix result;
    std::uint64_t stored = 0;
    std::optional<std::uint8_t> type_byte;

    if (lead == 0x81) {
        if (s + 2 >= size) return {PrefixOutcome::Abandon};
        stored = blob[s + 1];
        type_byte = blob[s + 2];
        result.text_start = s + 3;
    } else if (lead == 0x82) {
        if (s + 3 >= size) return {PrefixOutcome::Abandon};
        stored = (std::uint64_t(blob[s + 1]) << 8) | blob[s + 2];
        type_byte = blob[s + 3];
        result.text_start = s + 4;
    } else if (lead & 0x80) {
        const std::size_t n = lead & 0x7F;
        if (s + 1 + n > size) {
            if (variant == PrefixVariant::Marker) return {PrefixOutcome::NextCandidate};
            return {PrefixOutcome::Found, s + 1 + n, 0};
        }
        for (std::size_t i = 0; i < n; ++i) {
            stored = stored > clamp / 256 ? clamp : std::min(clamp, stored * 256 + blob[s + 1 + i]);
        }
        const std::size_t t = s + 1 + n;
        if (t < size && blob[t] <= 1) {
            type_byte = blob[t];
            result.text_start = t + 1;
        } else {
            result.text_start = t;
        }
    } else {
        stored = lead;
        result.text_start = s + 1;
    }

    result.outcome = PrefixOutcome::Found;
    result.length = type_byte == 1 ? detail::utf8_char_count_to_bytes(blob, result.text_start, stored) : stored;
    return result;
}

// Decodes `length` bytes at the prefix's text start and cleans them; absent when they run past
// the blob, do not decode or clean to nothing.
std::optional<std::string> text_at_prefix(ByteSpan blob, const LengthPrefix& prefix) {
    if (prefix.text_start + prefix.length > blob.size()) return std::nullopt;
    auto decoded = decode_strict(blob, prefix.text_start, static_cast<std::size_t>(prefix.length));
    if (!decoded) return std::nullopt;
    return detail::clean_attributed_body_text(decoded);
}

// The position of the first "+" in the window after the anchor at `anchor`.
std::optional<std::size_t> plus_after_anchor(ByteSpan blob, std::size_t anchor) {
    const std::size_t from = anchor + kAnchor.size();
    const std::size_t to = std::min(blob.size(), from + kPlusWindow);
    for (std::size_t i = from; i < to; ++i) {
        if (blob[i] == kPlus) return i;
    }
    return std::nullopt;
}

struct Attempt {
    std::optional<std::string> text;
    bool abandon = false;
};

Attempt from_marker_prefixes(ByteSpan blob) {
    for (std::string_view marker : {kMarker1, kMarker2}) {
        auto at = find(blob, marker);
        if (!at) continue;
        const std::size_t s = *at + marker.size();
        if (s >= blob.size()) continue;
        LengthPrefix prefix = read_length_prefix(blob, s, PrefixVariant::Marker);
        if (prefix.outcome == PrefixOutcome::Abandon) return {std::nullopt, true};
        if (prefix.outcome == PrefixOutcome::NextCandidate) continue;
        if (auto text = text_at_prefix(blob, prefix)) return {std::move(text)};
    }
    return {};
}

Attempt from_anchor_prefix(ByteSpan blob) {
    auto anchor = find(blob, kAnchor);
    if (!anchor) return {};
    auto plus = plus_after_anchor(blob, *anchor);
    if (!plus) return {};
    const std::size_t s = *plus + 1;
    if (s >= blob.size()) return {};
    LengthPrefix prefix = read_length_prefix(blob, s, PrefixVariant::Anchor);
    if (prefix.outcome == PrefixOutcome::Abandon) return {std::nullopt, true};
    if (prefix.length == 0) return {};
    return {text_at_prefix(blob, prefix)};
}

// Some stores keep the body as a property list: a dictionary holding the string, or the string.
std::optional<std::string> from_property_list(ByteSpan blob) {
    plist::Value root;
    try {
        root = plist::parse(as_chars(blob));
    } catch (...) {
        return std::nullopt;
    }
    if (const std::string* text = root.as_string()) return *text;
    if (!root.is_dict()) return std::nullopt;
    for (std::string_view key : {"NSString"sv, "NS.string"sv, "string"sv}) {
        if (const plist::Value* value = root.find(key)) {
            if (const std::string* text = value->as_string()) return *text;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3, lo = 0xA0;  // no overlong three-byte forms
        } else if (c == 0xED) {
            len = 3, hi = 0x9F;  // no surrogates
        } else if (c >= 0xE1 && c <= 0xEF) {
            len = 3;
        } else if (c == 0xF0) {
            len = 4, lo = 0x90;  // no overlong four-byte forms
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4, hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

std::optional<std::string> clean_attributed_body_text(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    // In valid UTF-8 the bytes EF BF BC can only be U+FFFC itself.
    constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC"sv;
    std::string kept;
    kept.reserve(text->size());
    std::string_view rest = *text;
    for (std::size_t at; (at = rest.find(kObjectReplacement)) != std::string_view::npos;) {
        kept.append(rest.substr(0, at));
        rest.remove_prefix(at + kObjectReplacement.size());
    }
    kept.append(rest);

    const std::string_view trimmed = trim_unicode_space(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::size_t utf8_char_count_to_bytes(ByteSpan blob, std::size_t start, std::uint64_t char_count) {
    std::size_t pos = start;
    for (std::uint64_t taken = 0; taken < char_count && pos < blob.size(); ++taken) {
        pos += sequence_length(blob[pos]);
    }
    return pos - start;
}

std::optional<std::size_t> streamtyped_text_start_after_length(ByteSpan blob, std::size_t pos) {
    const std::size_t size = blob.size();
    if (pos >= size) return std::nullopt;
    const std::uint8_t lead = blob[pos];
    if (lead == 0x81) return pos + 2 < size ? std::optional(pos + 3) : std::nullopt;
    if (lead == 0x82) return pos + 3 < size ? std::optional(pos + 4) : std::nullopt;
    if (lead & 0x80) {
        std::size_t t = pos + 1 + (lead & 0x7F);
        if (t > size) return std::nullopt;
        if (t < size && blob[t] <= 3) ++t;
        return t;
    }
    return pos + 1;
}

std::optional<std::string> decode_utf8_attributed_span(ByteSpan blob, std::size_t start) {
    if (start > blob.size()) return std::nullopt;
    std::optional<std::size_t> end;
    for (std::string_view terminator : kTerminators) {
        if (auto at = find(blob, terminator, start)) end = end ? std::min(*end, *at) : *at;
    }
    if (!end) return std::nullopt;
    const std::size_t length = *end - start;
    if (auto text = decode_strict(blob, start, length)) return clean_attributed_body_text(text);
    // A span cut inside a multi-byte character: give up the broken tail, not the text.
    for (std::size_t drop = 1; drop <= std::min(kMaxTrailingDrop, length); ++drop) {
        if (auto text = decode_strict(blob, start, length - drop)) return clean_attributed_body_text(text);
    }
    return std::nullopt;
}

std::optional<std::string> extract_full_streamtyped_text(ByteSpan blob) {
    for (std::string_view marker : {kMarker1, kMarker2}) {
        auto at = find(blob, marker);
        if (!at) continue;
        auto start = streamtyped_text_start_after_length(blob, *at + marker.size());
        if (!start) continue;
        if (auto text = decode_utf8_attributed_span(blob, *start)) return text;
    }
    auto anchor = find(blob, kAnchor);
    if (!anchor) return std::nullopt;
    auto plus = plus_after_anchor(blob, *anchor);
    if (!plus) return std::nullopt;
    auto start = streamtyped_text_start_after_length(blob, *plus + 1);
    if (!start) return std::nullopt;
    return decode_utf8_attributed_span(blob, *start);
}

}  // namespace detail

std::optional<std::string> extract_text_from_attributed_body(ByteSpan blob) noexcept {
    if (blob.empty()) return std::nullopt;
    try {
        if (auto text = detail::extract_full_streamtyped_text(blob)) return text;
        Attempt attempt = from_marker_prefixes(blob);
        if (attempt.abandon) return std::nullopt;
        if (attempt.text) return attempt.text;
        attempt = from_anchor_prefix(blob);
        if (attempt.abandon) return std::nullopt;
        if (attempt.text) return attempt.text;
        return from_property_list(blob);
    } catch (...) {
        // Only running out of memory gets here; a blob that cannot be read has no text.
        return std::nullopt;
    }
}

std::optional<std::string> extract_text_from_attributed_body(const Bytes& blob) noexcept {
    return extract_text_from_attributed_body(ByteSpan(blob));
}

}  // namespace lexora
