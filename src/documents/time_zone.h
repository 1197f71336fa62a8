#pragma once
// The time zone a document shows its times in. The library gives message times as naive local
// times, read in the zone a document chose (lexora::ShownTimeZone) or the computer's; the cover
// page names the zone, its UTC offset and any daylight-saving change within the messages' range.

#include <QTimeZone>
#include <optional>
#include <string>

#include "lexora/core/datetime.h"

namespace casebind::documents {

// The zone of that name in the system's zone database (its older aliases such as "US/Eastern"
// and "Etc/GMT+5" included, and a renamed zone's current name where the system knows only the
// older one), or a fixed offset "UTC+HH:MM" / "UTC-HH:MM"; absent when there is none.
std::optional<QTimeZone> time_zone_by_name(const std::string& name);
// The computer's zone.
QTimeZone computer_time_zone();

// "UTC-05:00", "UTC+05:30", "UTC+00:00".
std::string utc_offset_text(int offset_seconds);
// "America/New_York (EST, UTC-05:00)" at `at` (a local time as shown, which must be in `zone`).
std::string zone_label(const QTimeZone& zone, const lexora::LocalDateTime& at);
// Empty when the zone's offset stays the same from `first` to `last`; otherwise a sentence
// naming each change ("Daylight-saving time changes within this range: from 2024-03-10
// 03:00:00 the offset is UTC-04:00.").
std::string zone_changes_note(const QTimeZone& zone, const lexora::LocalDateTime& first, const lexora::LocalDateTime& last);

}  // namespace casebind::documents
