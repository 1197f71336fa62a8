#pragma once
// The rules by which the message reader turns rows of the messages database into message
// records: naming a received message's sender, the text of a reaction, the type of a preview
// image part and the choice among them, and the file name of an untyped attachment. Pure
// functions, open for tests; iPhoneMessageParser::get_messages applies them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexora/contacts/contacts.h"
#include "lexora/messages/message_record.h"

namespace lexora::detail {

struct SenderName {
    std::string name;   // the map's name, else the handle, else "Unknown"
    std::string phone;  // an e-mail address or a handle without digits as stored ("" without
                        // one), else the normalised phone
};

// The sender of a received message from its handle ("" when the message has none). The first
// map entry that names the handle decides, even with an empty name (then the handle stands).
// An e-mail address matches keys of the same address in any case; a handle with digits matches
// keys whose digits normalise alike; another handle without digits only the key written exactly
// like it, and no handle matches nothing.
SenderName name_received_sender(std::string_view handle, const PhoneMap* phone_map);

// The GUID a reaction points at: the part after the last "/" ("p:0/GUID"), else without a
// leading "bp:" or "p:", else the target as stored.
std::string tapback_target_guid(std::string_view target);

// "<emoji> Reacted to: \"<text>\"", the text cut to 47 characters and "..." when it has more
// than 50 (Unicode code points); "<emoji> Reacted to a message" without text.
std::string reaction_text(std::string_view emoji, std::string_view quoted_text);

// The image type of a preview part told from its first bytes: PNG, JPEG, icon or GIF; anything
// else is taken for PNG.
std::string sniff_preview_image_type(const Bytes& data);

struct PreviewCandidate {
    std::int64_t position = 0;  // among all of the message's attachments, in ROWID order
    std::size_t size = 0;
    bool is_icon = false;
};

// The index into `candidates` of the preview image: the first one at the preview's image
// position; else the largest one that is neither an icon nor at the icon position (the lowest
// position among equals); absent when none qualifies.
std::optional<std::size_t> choose_preview_candidate(const std::vector<PreviewCandidate>& candidates,
                                                    std::optional<std::int64_t> image_index,
                                                    std::optional<std::int64_t> icon_index);

// The name of an attachment filed as a plain file: its transfer name, else the last path
// component of its stored file name, else "attachment".
std::string other_file_name(const std::optional<std::string>& transfer_name, const std::optional<std::string>& filename);

}  // namespace lexora::detail
