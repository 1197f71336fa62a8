#pragma once
// The message_summary_info column: a binary property list in which the phone records what
// became of a message's parts after it was sent. "ec" holds each edited part's versions (oldest
// first, the last being the text shown now), "rp" the indexes of the parts that were unsent.
// Everything else in it ("otr", "ep", "euh", "ust", "amc") is of no use to a reader and is
// passed over.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lexora/core/bytes.h"

namespace lexora {

// The largest summary a message may carry: real ones hold a few hundred bytes per version.
inline constexpr std::size_t MAX_SUMMARY_INFO_BYTES = 1024 * 1024;
// More parts or versions than this are no message's: the summary is refused as damaged.
inline constexpr std::size_t MAX_SUMMARY_PARTS = 1000;
inline constexpr std::size_t MAX_SUMMARY_VERSIONS = 1000;

struct SummaryVersion {
    double seconds_since_2001 = 0;  // with its fraction, as stored
    // The version's text; absent when its stored form holds none that can be read.
    std::optional<std::string> text;
};

struct SummaryEditedPart {
    std::int64_t part = 0;
    std::vector<SummaryVersion> versions;  // oldest first
};

struct MessageSummaryInfo {
    std::vector<SummaryEditedPart> edited_parts;  // by part index
    std::vector<std::int64_t> unsent_parts;       // as stored
};

// Decodes a summary. Throws InvalidValueError naming what is wrong when the bytes are no summary
// of this form or exceed the bounds above; a version whose text cannot be read is kept with an
// absent text.
MessageSummaryInfo decode_message_summary_info(const Bytes& blob);

}  // namespace lexora
