#pragma once
// The time zone a document shows its times in. The library gives message times as naive local
// times of the process's zone, so a document in another zone reads its source with the process
// switched to that zone; the cover page names the zone, its UTC offset and any daylight-saving
// change within the messages' range.

#include <QTimeZone>
#include <optional>
#include <string>

#include "lexora/core/datetime.h"

namespace casebind::documents {

// The IANA zone of that name; absent when there is none.
std::optional<QTimeZone> time_zone_by_name(const std::string& name);
// The computer's zone.
QTimeZone computer_time_zone();

// Switches the process's local time (TZ) to `zone` for the life of the object and back after.
class ProcessTimeZone {
public:
    explicit ProcessTimeZone(const QTimeZone& zone);
    ~ProcessTimeZone();
    ProcessTimeZone(const ProcessTimeZone&) = delete;
    ProcessTimeZone& operator=(const ProcessTimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

// "UTC-05:00", "UTC+05:30", "UTC+00:00".
std::string utc_offset_text(int offset_seconds);
// "America/New_York (EST, UTC-05:00)" at `at` (a local time of the process's zone, which must
// be `zone`).
std::string zone_label(const QTimeZone& zone, const lexora::LocalDateTime& at);
// Empty when the zone's offset stays the same from `first` to `last`; otherwise a sentence
// naming each change ("Daylight-saving time changes within this range: from 2024-03-10
// 03:00:00 the offset is UTC-04:00.").
std::string zone_changes_note(const QTimeZone& zone, const lexora::LocalDateTime& first, const lexora::LocalDateTime& last);

}  // namespace casebind::documents
