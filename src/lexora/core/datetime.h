#pragma once
// A naive local date-time (no zone attached) with microsecond resolution: what the messages
// database's dates become once shown in the time zone of the computer running the program.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QTimeZone;

namespace lexora {

// Seconds between 1970-01-01 and 2001-01-01, both UTC: Apple's epoch in Unix time.
inline constexpr std::int64_t APPLE_EPOCH_OFFSET = 978307200;

// The Unix times of 0001-01-01 and 9999-12-31 23:59:59 UTC: the dates a LocalDateTime can show.
inline constexpr double MIN_UNIX_SECONDS = -62135596800.0;
inline constexpr double MAX_UNIX_SECONDS = 253402300799.0;
// Whether a Unix time lies in that span (false for NaN and infinities).
bool is_representable_unix_seconds(double seconds);

struct LocalDateTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;

    auto operator<=>(const LocalDateTime&) const = default;

    // Local time of a Unix time in (fractional) seconds, rounded to the nearest microsecond. A time
    // outside the representable span is clamped to its nearest end.
    static LocalDateTime from_unix_seconds(double seconds);
    // The UTC wall-clock time of a Unix time, likewise (how property-list dates are shown).
    static LocalDateTime utc_from_unix_seconds(double seconds);
    // Seconds since the Unix epoch of this local time, fractions included.
    double to_unix_seconds() const;
    // The same, reading the fields as a UTC wall-clock time.
    double utc_to_unix_seconds() const;

    // strftime-style formatting in English (month names, AM/PM), whatever the process locale.
    std::string format(std::string_view pattern) const;
    // "YYYY-MM-DDTHH:MM:SS", with ".ffffff" only when the microseconds are not zero.
    std::string iso8601() const;
    // "YYYY-MM-DD".
    std::string date_text() const;

    // The computer's local clock now.
    static LocalDateTime now();
};

// Local date-times are the computer's unless a document asked for another zone: while an object of
// this class lives, every conversion between Unix times and local date-times (and "now") is read in
// `zone`, the process's own zone setting untouched. One at a time; it must be made before the
// reading it governs starts and outlive it.
class ShownTimeZone {
public:
    explicit ShownTimeZone(const QTimeZone& zone);
    ~ShownTimeZone();
    ShownTimeZone(const ShownTimeZone&) = delete;
    ShownTimeZone& operator=(const ShownTimeZone&) = delete;
};

// Messages databases written before iOS 11 store dates in seconds since 2001-01-01 UTC, later
// ones in nanoseconds. A stored value of smaller magnitude than this is seconds (in nanoseconds it
// would lie within two minutes of 2001-01-01; in seconds, this limit is more than 3,000 years).
inline constexpr std::int64_t APPLE_SECONDS_DATE_LIMIT = 100'000'000'000;
// Whether a date as a messages database stores it is in seconds (by APPLE_SECONDS_DATE_LIMIT).
// Inline: the listing asks it of every message.
constexpr bool is_apple_seconds(std::int64_t stored) {
    return stored > -APPLE_SECONDS_DATE_LIMIT && stored < APPLE_SECONDS_DATE_LIMIT;
}
// Local date-time of an Apple timestamp in nanoseconds since 2001-01-01 UTC; absent for 0.
std::optional<LocalDateTime> apple_nanoseconds_to_local(std::optional<std::int64_t> nanoseconds);
// Local date-time of a date as a messages database stores it (seconds or nanoseconds since
// 2001-01-01 UTC, told apart by APPLE_SECONDS_DATE_LIMIT); absent for null or 0.
std::optional<LocalDateTime> apple_date_to_local(std::optional<std::int64_t> stored);
// The query bound of a local date-time in the messages database's nanosecond form.
double local_to_apple_nanoseconds(const LocalDateTime& when);

// Parses "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS[.ffffff]" (a space may stand for the "T").
std::optional<LocalDateTime> parse_local_date_time(std::string_view text);

}  // namespace lexora
