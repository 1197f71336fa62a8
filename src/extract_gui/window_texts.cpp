/*
 * Builds the texts the window shows and converts between Qt texts and file system paths. The
 * functions share no state and touch no widget; the summary text relies on the separator function
 * for its counts.
 */
#include "extract_gui/window_texts.h"

#include <QDir>

namespace casebind::gui {

std::optional<std::string> client_name_from_device_name(std::string_view device_name) {
    // The typographic apostrophe is what the phone itself puts into its default name, so it wins
    // over a plain one that happens to occur earlier.
    for (std::string_view possessive : {std::string_view("\xE2\x80\x99s "), std::string_view("'s ")}) {
        const std::size_t at = device_name.find(possessive);
        // A device name that begins with the possessive gives an empty text, not an absent one.
        if (at != std::string_view::npos) return std::string(device_name.substr(0, at));
    }
    return std::nullopt;
}

QString with_thousands_separators(std::int64_t value) {
    const bool negative = value < 0;
    // The sign is taken off the text, not the value, because the lowest 64-bit number has no
    // positive counterpart.
    QString digits = QString::number(value).remove(QLatin1Char('-'));
    // Works from the right, so a new comma does not shift the places still to come: 1234567
    // becomes 1234,567 and then 1,234,567.
    for (int at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(','));
    return negative ? QLatin1Char('-') + digits : digits;
}

QString selection_summary_text(std::int64_t count, std::int64_t messages, std::int64_t attachments) {
    return QString("Selected: %1 conversations, %2 messages, %3 attachments")
        .arg(count)
        .arg(with_thousands_separators(messages), with_thousands_separators(attachments));
}

QString backup_details_text(const std::string& product_type, const std::string& ios_version, bool is_encrypted) {
    // One arg() call fills the places together, so a "%1" inside a value is not taken for a place.
    return QString("%1 - iOS %2 - %3")
        .arg(QString::fromStdString(product_type), QString::fromStdString(ios_version),
             is_encrypted ? QString("Encrypted") : QString("Not encrypted"));
}

QString package_created_text(const QString& file_name, std::uintmax_t size_bytes, const QString& folder) {
    constexpr std::uintmax_t MEGABYTE = 1024 * 1024;
    // 1536 bytes show as "1.5 KB"; from 1,048,576 bytes on the size is in MB.
    const bool in_kb = size_bytes < MEGABYTE;
    const double size = static_cast<double>(size_bytes) / (in_kb ? 1024.0 : 1024.0 * 1024.0);
    return QString(
               "Package created successfully!\n"
               "\n"
               "File: %1\n"
               "Size: %2 %4\n"
               "Location: %3\n"
               "\n"
               "Would you like to open the folder?")
        .arg(file_name, QString::number(size, 'f', 1), folder, in_kb ? QString("KB") : QString("MB"));
}

QString group_initials(const std::vector<std::string>& member_names) {
    QString initials;
    for (const std::string& name : member_names) {
        const QString text = QString::fromStdString(name);
        for (const QChar c : text) {
            // A name without letters adds nothing and the next one gets its turn: "+1555", "ann",
            // "Bob" give "AB".
            if (!c.isLetter()) continue;
            initials += c.toUpper();
            break;
        }
        if (initials.size() == 2) break;
    }
    return initials.isEmpty() ? QString("#") : initials;
}

std::filesystem::path to_path(const QString& text) { return std::filesystem::path(text.toStdU16String()); }

QString to_qstring(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

QString native_path_text(const std::filesystem::path& path) { return QDir::toNativeSeparators(to_qstring(path)); }

}  // namespace casebind::gui
