#include "documents/time_zone.h"

#include <QDateTime>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace casebind::documents {

namespace {

QDateTime to_qdatetime(const QTimeZone& zone, const lexora::LocalDateTime& when) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(when.to_unix_seconds() * 1000.0), zone);
}

// Zones renamed in the tz database whose new names Windows' zone table (which follows the older
// names of the Unicode consortium's mapping) does not know: on Windows "Asia/Kolkata" would be
// refused while "Asia/Calcutta" is the same zone.
constexpr std::pair<const char*, const char*> RENAMED_ZONES[] = {
    {"Asia/Kolkata", "Asia/Calcutta"},
    {"Asia/Kathmandu", "Asia/Katmandu"},
    {"Asia/Ho_Chi_Minh", "Asia/Saigon"},
    {"Asia/Yangon", "Asia/Rangoon"},
    {"Europe/Kyiv", "Europe/Kiev"},
    {"America/Nuuk", "America/Godthab"},
    {"Atlantic/Faroe", "Atlantic/Faeroe"},
    {"America/Argentina/Buenos_Aires", "America/Buenos_Aires"},
    {"America/Indiana/Indianapolis", "America/Indianapolis"},
    {"Pacific/Chuuk", "Pacific/Truk"},
    {"Pacific/Pohnpei", "Pacific/Ponape"},
    {"Pacific/Kanton", "Pacific/Enderbury"},
};

}  // namespace

std::optional<QTimeZone> time_zone_by_name(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // Asked by construction rather than from the list of available IDs: that list holds only the
    // canonical names, while the database also answers to the aliases people still type.
    QTimeZone zone(QByteArray::fromStdString(name));
    if (zone.isValid()) return zone;
    for (const auto& [current, older] : RENAMED_ZONES) {
        if (name != current) continue;
        QTimeZone renamed{QByteArray(older)};
        if (renamed.isValid()) return renamed;
    }
    return std::nullopt;
}

QTimeZone computer_time_zone() { return QTimeZone::systemTimeZone(); }

std::string utc_offset_text(int offset_seconds) {
    const char sign = offset_seconds < 0 ? '-' : '+';
    const int minutes = std::abs(offset_seconds) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "UTC%c%02d:%02d", sign, minutes / 60, minutes % 60);
    return text;
}

std::string zone_label(const QTimeZone& zone, const lexora::LocalDateTime& at) {
    const QDateTime moment = to_qdatetime(zone, at);
    std::string label = zone.id().toStdString() + " (";
    const QString abbreviation = zone.abbreviation(moment);
    if (!abbreviation.isEmpty() && !abbreviation.startsWith("UTC") && !abbreviation.startsWith("GMT") &&
        !abbreviation.startsWith('+') && !abbreviation.startsWith('-'))
        label += abbreviation.toStdString() + ", ";
    label += utc_offset_text(zone.offsetFromUtc(moment)) + ")";
    return label;
}

std::string zone_changes_note(const QTimeZone& zone, const lexora::LocalDateTime& first, const lexora::LocalDateTime& last) {
    const QDateTime from = to_qdatetime(zone, first);
    const QDateTime to = to_qdatetime(zone, last);
    if (!zone.hasTransitions() || from >= to) return {};
    const QTimeZone::OffsetDataList transitions = zone.transitions(from, to);
    std::string note;
    int previous = zone.offsetFromUtc(from);
    for (const QTimeZone::OffsetData& t : transitions) {
        if (t.offsetFromUtc == previous) continue;
        previous = t.offsetFromUtc;
        const QDateTime local = t.atUtc.toTimeZone(zone);
        note += (note.empty() ? "" : "; ") + std::string("from ") +
                local.toString("yyyy-MM-dd HH:mm:ss").toStdString() + " the offset is " +
                utc_offset_text(t.offsetFromUtc) + (t.daylightTimeOffset != 0 ? " (daylight-saving time)" : " (standard time)");
    }
    if (note.empty()) return {};
    return "Daylight-saving time changes within this range: " + note + ".";
}

}  // namespace casebind::documents
