#pragma once
// The small rules behind the window's texts, kept apart from the widgets so they can be checked
// on their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

namespace casebind::gui {

// The client's name guessed from a device name such as "Ann’s iPhone": the part before the first
// typographic possessive "’s ", or else before the first plain "'s "; absent when neither occurs.
std::optional<std::string> client_name_from_device_name(std::string_view device_name);

// 1234567 → "1,234,567".
QString with_thousands_separators(std::int64_t value);

// "Selected: 2 conversations, 1,239 messages, 0 attachments".
QString selection_summary_text(std::int64_t count, std::int64_t messages, std::int64_t attachments);

// "{product type} - iOS {version} - Encrypted" (or "Not encrypted").
QString backup_details_text(const std::string& product_type, const std::string& ios_version, bool is_encrypted);

// The question asked once a package is written: its file name, its size to one decimal (in KB
// below 1 MB, where MB would say "0.0") and its folder, then whether to open that folder.
QString package_created_text(const QString& file_name, std::uintmax_t size_bytes, const QString& folder);

// A group's avatar letters: the first letter of each of the first two members that have one
// (their names, or their addresses where the address book has no name), upper-cased; "#" for a
// group of bare numbers.
QString group_initials(const std::vector<std::string>& member_names);

// Paths and Qt texts without going through the local 8-bit encoding.
std::filesystem::path to_path(const QString& text);
QString to_qstring(const std::filesystem::path& path);
// A path in the form the platform shows it (backslashes on Windows).
QString native_path_text(const std::filesystem::path& path);

}  // namespace casebind::gui
