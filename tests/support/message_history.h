#pragma once
// The blobs of a message's later life, written by our own code the way a phone stores them: the
// typedstream archive of an attributed string (attributedBody, and each edited version's text)
// and the message_summary_info property list of edits and unsent parts.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lexora/core/bytes.h"
#include "support/backup_builder.h"

namespace casebind::test {

// A typedstream archive of an NSAttributedString holding `text` as one run.
lexora::Bytes typedstream_text(std::string_view text);

struct EditedVersion {
    double seconds_since_2001 = 0;  // "d", fraction kept
    std::string text;               // "t", written as a typedstream archive
};

struct SummaryInfoPlan {
    // "ec": part index to its versions, oldest first (the last is the text shown now).
    std::map<std::int64_t, std::vector<EditedVersion>> edits{};
    // "rp": the unsent parts.
    std::vector<std::int64_t> unsent_parts{};
    // "otr": each part's place in the body (location, length).
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> part_ranges{};
};

// The binary property list of a message's summary, with the keys a reader passes over ("ust",
// "amc", "ep") beside those above.
lexora::Bytes message_summary_info(const SummaryInfoPlan& plan);

// A backup with one group chat ("chat100", chat 1, handles 1 to 3, Ann in the address book as
// handle 1) in which everything happens that a message can go through after it is sent, message by
// message (GUIDs "G1" to "G11", 2023-05-01 from 10:00, local time): 1 edited twice (three versions,
// fractions of seconds), 2 wholly unsent by the owner, 3 two parts with the second unsent, 4 a
// rename by handle 2, 5 handle 3 added by the owner, 6 handle 2 removed by Ann, 7 handle 3 leaving,
// 8 Ann's reply to 1, 9 an RCS message, 10 the owner's message in "Recently Deleted" (deleted
// 2023-05-02 09:00), 11 a group photo change by Ann; and one join row whose message row is gone.
BackupSpec message_history_backup();

// Seconds since 2001-01-01 UTC of a local date and time, plus a fraction.
double apple_seconds_real(int year, int month, int day, int hour, int minute, int second, double fraction);

}  // namespace casebind::test
