#pragma once
// Rich link previews: the keyed archive in a message's payload_data column, read into a
// LinkPreview (URL, title, summary, site name and the attachment positions of the preview image
// and the site icon). The image bytes themselves are attached by the message reader.

#include <cstdint>
#include <optional>
#include <span>

#include "lexora/messages/message_record.h"

namespace lexora {

// The link preview held by a payload, or absent when the payload is empty, is another kind of
// archive or names no URL. A payload that cannot be read at all also gives absent, after one
// DEBUG line in the application log. Never throws.
std::optional<LinkPreview> parse_rich_link_metadata(std::span<const std::uint8_t> payload_data) noexcept;
std::optional<LinkPreview> parse_rich_link_metadata(const Bytes& payload_data) noexcept;

}  // namespace lexora
