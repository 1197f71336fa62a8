#pragma once
// Plain text out of a message's attributedBody column: a typedstream archive of an attributed
// string whose text is one contiguous UTF-8 run after an NSString class marker and a length
// prefix. The archive's object graph is not parsed; the text is found by byte markers,
// terminators and length prefixes, with a property-list reading as the last resort.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lexora/core/bytes.h"

namespace lexora {

using ByteSpan = std::span<const std::uint8_t>;

// The message text held by an attributedBody blob, cleaned (object replacement characters
// removed, whitespace trimmed), or absent when the blob is empty or holds no readable text.
// Never throws and never reads outside the blob.
std::optional<std::string> extract_text_from_attributed_body(ByteSpan blob) noexcept;
std::optional<std::string> extract_text_from_attributed_body(const Bytes& blob) noexcept;

namespace detail {

// The strategies and helpers behind extract_text_from_attributed_body, open for tests and for
// the message reader's own text cleanup. Positions are byte offsets into the blob.

// Text from the marker's length prefix up to the first terminator.
std::optional<std::string> extract_full_streamtyped_text(ByteSpan blob);
// Where the text starts, given the position of the length prefix.
std::optional<std::size_t> streamtyped_text_start_after_length(ByteSpan blob, std::size_t pos);
// Decodes from `start` up to the first terminator, dropping up to 15 trailing bytes that break
// the UTF-8.
std::optional<std::string> decode_utf8_attributed_span(ByteSpan blob, std::size_t start);
// Bytes taken by `char_count` characters from `start`, judged by lead bytes alone; may reach up
// to 3 bytes beyond the blob, which callers' bounds checks reject.
std::size_t utf8_char_count_to_bytes(ByteSpan blob, std::size_t start, std::uint64_t char_count);
// Removes every U+FFFC and trims whitespace at both ends; absent when nothing is left. The input
// must be valid UTF-8.
std::optional<std::string> clean_attributed_body_text(const std::optional<std::string>& text);
// Strict UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace detail

}  // namespace lexora
