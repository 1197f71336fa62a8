/*
 * Converts between Unix seconds, calendar fields, dates counted from 2001 and text. Readings of an
 * instant funnel through two helpers that take whole seconds and microseconds apart: one for UTC
 * by calendar arithmetic, one for local time. Local conversions in both directions first look for
 * the zone a live ShownTimeZone has set, and fall back on the system's own zone. That zone is the
 * only state shared between calls and is guarded by a mutex. Formatting and parsing work on the
 * fields alone and know no zone.
 */
#include "lexora/core/datetime.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <QDateTime>
#include <QTimeZone>

#include "lexora/system/os.h"

namespace lexora {

namespace {

constexpr std::array<const char*, 12> kMonthNames = {"January", "February", "March",     "April",
                                                     "May",     "June",     "July",      "August",
                                                     "September", "October", "November", "December"};
// Sunday comes first to match weekday(), whose result indexes this table.
constexpr std::array<const char*, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

std::tm to_tm(const LocalDateTime& dt) {
    std::tm tm{};
    tm.tm_year = dt.year - 1900;
    tm.tm_mon = dt.month - 1;
    tm.tm_mday = dt.day;
    tm.tm_hour = dt.hour;
    tm.tm_min = dt.minute;
    tm.tm_sec = dt.second;
    // -1 leaves it to mktime to find out whether daylight saving time applies at that moment.
    tm.tm_isdst = -1;
    return tm;
}

int weekday(const LocalDateTime& dt) {
    // Sakamoto's method: 0 = Sunday.
    static constexpr int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, so a leap day falls at the end of the
    // counted year. For 2024-02-29, y is 2023 and the sum 2023 + 505 - 20 + 5 + 3 + 29 = 2545
    // leaves 4, a Thursday.
    int y = dt.year - (dt.month < 3 ? 1 : 0);
    return (y + y / 4 - y / 100 + y / 400 + t[dt.month - 1] + dt.day) % 7;
}

// Written for every date of every record a tool prints: no formatted printing, no string.
void append_number(std::string& out, int value, int width, char fill = '0') {
    char buf[16];
    const std::string_view digits(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
    // `width` is a minimum: 7 at width 2 gives "07", while a longer number is written whole.
    if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), fill);
    out += digits;
}

}  // namespace

namespace {

LocalDateTime from_tm(const std::tm& tm, int microsecond) {
    return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, microsecond};
}

// UTC needs no time zone, so the calendar arithmetic of the standard library does it, over the
// whole range of years 1 to 9999 and alike on every system.
LocalDateTime utc_from_whole_seconds(std::int64_t seconds, int microsecond) {
    namespace chrono = std::chrono;
    chrono::sys_seconds instant{chrono::seconds{seconds}};
    // floor, not a truncating cast, keeps the time of day positive before 1970: second -1 belongs
    // to the midnight of 1969-12-31 and reads 23:59:59.
    chrono::sys_days midnight = chrono::floor<chrono::days>(instant);
    chrono::year_month_day date{midnight};
    chrono::hh_mm_ss<chrono::seconds> time{instant - midnight};
    return LocalDateTime{static_cast<int>(date.year()),
                         static_cast<int>(static_cast<unsigned>(date.month())),
                         static_cast<int>(static_cast<unsigned>(date.day())),
                         static_cast<int>(time.hours().count()),
                         static_cast<int>(time.minutes().count()),
                         static_cast<int>(time.seconds().count()),
                         microsecond};
}

// Guards the pointer below, not the zone it points to, which is const and may be read without the
// lock.
std::mutex shown_zone_mutex;
std::shared_ptr<const QTimeZone> shown_zone_value;

// Hands out a shared pointer, so a conversion already under way keeps its zone alive even if the
// ShownTimeZone goes meanwhile. Null means the system's zone.
std::shared_ptr<const QTimeZone> shown_zone() {
    std::lock_guard lock(shown_zone_mutex);
    return shown_zone_value;
}

// The moment is built from whole seconds, so its own fraction is zero and the microseconds travel
// beside it.
LocalDateTime from_qdatetime(const QDateTime& moment, int microsecond) {
    const QDate date = moment.date();
    const QTime time = moment.time();
    return LocalDateTime{date.year(), date.month(), date.day(), time.hour(), time.minute(), time.second(), microsecond};
}

LocalDateTime local_from_whole_seconds(std::time_t t, int microsecond) {
    if (const auto zone = shown_zone()) {
        return from_qdatetime(QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t), *zone), microsecond);
    }
    std::tm tm{};
    // Where the system has no local time for the instant (Windows before 1970), the UTC
    // reading is the nearest honest answer.
    if (!os::local_time(t, tm)) return utc_from_whole_seconds(static_cast<std::int64_t>(t), microsecond);
    return from_tm(tm, microsecond);
}

// Splits the time into whole seconds and microseconds for the two helpers. Since floor rounds
// down, the fraction is never negative: -0.25 becomes second -1 and 750000 microseconds, which is
// 23:59:59.75 on the last day of 1969 in UTC.
LocalDateTime from_seconds(double seconds, bool utc) {
    // Dates come from files anyone can craft; a value past what a time_t conversion can take
    // must not reach it.
    if (std::isnan(seconds)) seconds = 0;
    // Infinities end at the limits here, but NaN would pass through clamp, hence the test before
    // it. The upper limit is a whole second, so the carry below cannot step past it.
    seconds = std::clamp(seconds, MIN_UNIX_SECONDS, MAX_UNIX_SECONDS);
    double whole = std::floor(seconds);
    // Ties go to the even microsecond, the usual rule for timestamps kept as floating point.
    double micros = std::nearbyint((seconds - whole) * 1e6);
    // Rounding can reach a full second, which the microsecond field must not hold: 1.9999999 gives
    // 1000000 microseconds after second 1, and is carried to second 2 with 0.
    if (micros >= 1e6) {
        whole += 1;
        micros -= 1e6;
    }
    if (utc) return utc_from_whole_seconds(static_cast<std::int64_t>(whole), static_cast<int>(micros));
    return local_from_whole_seconds(static_cast<std::time_t>(whole), static_cast<int>(micros));
}

}  // namespace

bool is_representable_unix_seconds(double seconds) {
    // Both ends belong to the span. A comparison with NaN is false, so it needs no test of its
    // own.
    return seconds >= MIN_UNIX_SECONDS && seconds <= MAX_UNIX_SECONDS;
}

LocalDateTime LocalDateTime::from_unix_seconds(double seconds) { return from_seconds(seconds, false); }

LocalDateTime LocalDateTime::utc_from_unix_seconds(double seconds) { return from_seconds(seconds, true); }

double LocalDateTime::to_unix_seconds() const {
    if (const auto zone = shown_zone()) {
        // Fields out of range carry over as mktime's do, through the calendar arithmetic of UTC.
        const LocalDateTime fields = utc_from_whole_seconds(static_cast<std::int64_t>(std::floor(utc_to_unix_seconds())), 0);
        // The normalised fields are now read as wall-clock time in the shown zone; the UTC reading
        // above served only to carry overflowing fields.
        const QDateTime moment(QDate(fields.year, fields.month, fields.day),
                               QTime(fields.hour, fields.minute, fields.second), *zone);
        // The fraction was floored away above, so it is added once here.
        return static_cast<double>(moment.toSecsSinceEpoch()) + microsecond / 1e6;
    }
    std::tm tm = to_tm(*this);
    // With no shown zone, mktime reads the fields in the process's own zone and carries
    // overflowing ones itself.
    std::time_t t = std::mktime(&tm);
    return static_cast<double>(t) + microsecond / 1e6;
}

// Near present-day times a double steps by about 0.24 microseconds, so a microsecond survives the
// way back through from_seconds; towards year 9999 the step grows to about 30 microseconds.
double LocalDateTime::utc_to_unix_seconds() const {
    namespace chrono = std::chrono;
    // Out-of-range fields carry over as timegm's did (the 32nd of a month is the next month's 1st).
    chrono::year_month_day first_of_month =
        chrono::year{year} / chrono::January / chrono::day{1} + chrono::months{month - 1};
    // Months were added to a 1st, a day that each month has; the days follow as a plain count.
    // Month 14 of 2023 thus becomes February 2024.
    chrono::sys_seconds instant = chrono::sys_days{first_of_month} + chrono::days{day - 1} + chrono::hours{hour} +
                                  chrono::minutes{minute} + chrono::seconds{second};
    return static_cast<double>(instant.time_since_epoch().count()) + microsecond / 1e6;
}

// Replaces whatever zone was set without remembering it, and the destructor clears rather than
// restores: two overlapping objects would not nest.
ShownTimeZone::ShownTimeZone(const QTimeZone& zone) {
    std::lock_guard lock(shown_zone_mutex);
    shown_zone_value = std::make_shared<const QTimeZone>(zone);
}

// Conversions that start after this use the system's zone again.
ShownTimeZone::~ShownTimeZone() {
    std::lock_guard lock(shown_zone_mutex);
    shown_zone_value.reset();
}

// Splits the clock's value in integers instead of going through from_seconds, so no floating-point
// rounding touches the microseconds.
LocalDateTime LocalDateTime::now() {
    namespace chrono = std::chrono;
    auto now = chrono::time_point_cast<chrono::microseconds>(chrono::system_clock::now());
    auto whole = chrono::floor<chrono::seconds>(now);
    return local_from_whole_seconds(static_cast<std::time_t>(whole.time_since_epoch().count()),
                                    static_cast<int>((now - whole).count()));
}

// Walks the pattern once, copying plain characters and expanding directives. The month must be 1
// to 12 for %B, %b, %A, %a and %j, which use it as a table index.
std::string LocalDateTime::format(std::string_view pattern) const {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // A lone '%' at the very end has no directive and is copied as text.
        if (c != '%' || i + 1 == pattern.size()) {
            out.push_back(c);
            continue;
        }
        char directive = pattern[++i];
        bool no_pad = false;
        if (directive == '-' && i + 1 < pattern.size()) {  // glibc's "%-d": no padding
            no_pad = true;
            directive = pattern[++i];
        }
        // Hours 0 and 12 both read 12 on a twelve-hour clock; 13 reads 1.
        int twelve = hour % 12 == 0 ? 12 : hour % 12;
        switch (directive) {
            case 'Y': append_number(out, year, 4); break;
            case 'y': append_number(out, year % 100, 2); break;
            case 'm': append_number(out, month, no_pad ? 1 : 2); break;
            case 'd': append_number(out, day, no_pad ? 1 : 2); break;
            case 'H': append_number(out, hour, no_pad ? 1 : 2); break;
            case 'I': append_number(out, twelve, no_pad ? 1 : 2); break;
            case 'M': append_number(out, minute, no_pad ? 1 : 2); break;
            case 'S': append_number(out, second, no_pad ? 1 : 2); break;
            case 'f': append_number(out, microsecond, 6); break;
            case 'p': out += hour < 12 ? "AM" : "PM"; break;
            case 'B': out += kMonthNames[month - 1]; break;
            case 'b': out += std::string(kMonthNames[month - 1]).substr(0, 3); break;
            case 'A': out += kDayNames[weekday(*this)]; break;
            case 'a': out += std::string(kDayNames[weekday(*this)]).substr(0, 3); break;
            // Days before the month, plus the day, plus the leap day once February is past:
            // 2024-03-01 gives 59 + 1 + 1 = 61, written "061".
            case 'j': {
                static constexpr int cumulative[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
                bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
                append_number(out, cumulative[month - 1] + day + (leap && month > 2 ? 1 : 0), 3);
                break;
            }
            case '%': out.push_back('%'); break;
            // An unknown directive stays visible: "%Q" gives "%Q".
            default:
                out.push_back('%');
                out.push_back(directive);
        }
    }
    return out;
}

std::string LocalDateTime::iso8601() const {
    // %f fills up to six digits, so 5000 microseconds read ".005000".
    return format(microsecond != 0 ? "%Y-%m-%dT%H:%M:%S.%f" : "%Y-%m-%dT%H:%M:%S");
}

std::string LocalDateTime::date_text() const { return format("%Y-%m-%d"); }

std::optional<LocalDateTime> apple_nanoseconds_to_local(std::optional<std::int64_t> nanoseconds) {
    if (!nanoseconds || *nanoseconds == 0) return std::nullopt;
    // 700000000000000000 becomes 700000000 s, and with the offset 1678307200, which is 2023-03-08
    // 20:26:40 UTC.
    double unix_seconds = static_cast<double>(*nanoseconds) / 1e9 + static_cast<double>(APPLE_EPOCH_OFFSET);
    return LocalDateTime::from_unix_seconds(unix_seconds);
}

std::optional<LocalDateTime> apple_date_to_local(std::optional<std::int64_t> stored) {
    if (!stored || *stored == 0) return std::nullopt;
    // The limit holds for both signs, so dates before 2001 are told apart as well: 700000000 is
    // taken as seconds and names the same instant as 700000000000000000 in nanoseconds.
    if (!is_apple_seconds(*stored)) return apple_nanoseconds_to_local(stored);
    return LocalDateTime::from_unix_seconds(static_cast<double>(*stored) + static_cast<double>(APPLE_EPOCH_OFFSET));
}

// The inverse of apple_nanoseconds_to_local, but for rounding: a double near 7e17 steps by 128, so
// the bound is not exact to the nanosecond.
double local_to_apple_nanoseconds(const LocalDateTime& when) {
    return (when.to_unix_seconds() - static_cast<double>(APPLE_EPOCH_OFFSET)) * 1e9;
}

namespace {

// The value of `count` decimal digits at `pos`, or -1 when any of them is not a digit.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
    // Text that ends too early fails like a wrong character, so callers see one failure value,
    // which no run of digits can produce.
    if (pos + count > text.size()) return -1;
    // Callers ask for six digits at most, which an int holds.
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The month must already be known to be 1 to 12, since it indexes the table.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<LocalDateTime> parse_local_date_time(std::string_view text) {
    // Fixed positions, digits only: a sign, a blank or a missing digit is no date, and neither is
    // a day the month does not have (which the clock functions would quietly move on).
    LocalDateTime dt;
    // The length is tested first, because the separators are read by position.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    dt.year = digits_at(text, 0, 4);
    dt.month = digits_at(text, 5, 2);
    dt.day = digits_at(text, 8, 2);
    // A failed digits_at gives -1 and is caught by the lower bounds. The month is checked before
    // days_in_month is called, as `||` stops at the first true test.
    if (dt.year < 1 || dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month))
        return std::nullopt;
    // A date alone means midnight, the default of the time fields.
    if (text.size() == 10) return dt;

    if ((text[10] != 'T' && text[10] != ' ') || text.size() < 19 || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    dt.hour = digits_at(text, 11, 2);
    dt.minute = digits_at(text, 14, 2);
    dt.second = digits_at(text, 17, 2);
    // Second 60 is refused too, so a leap second does not parse.
    if (dt.hour < 0 || dt.hour > 23 || dt.minute < 0 || dt.minute > 59 || dt.second < 0 || dt.second > 59)
        return std::nullopt;
    if (text.size() == 19) return dt;

    // At least 20 characters are left here, so the unsigned subtraction cannot wrap. A bare "." at
    // the end gives 0 and is refused, as is a zone suffix such as "Z".
    const std::size_t fraction = text.size() - 20;
    if (text[19] != '.' || fraction < 1 || fraction > 6) return std::nullopt;
    const int value = digits_at(text, 20, fraction);
    if (value < 0) return std::nullopt;
    dt.microsecond = value;
    // Scales the digits to microseconds: ".25" reads as 25 and is multiplied by ten four times,
    // giving 250000.
    for (std::size_t i = fraction; i < 6; ++i) dt.microsecond *= 10;
    return dt;
}

}  // namespace lexora
