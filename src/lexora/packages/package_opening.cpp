/*
 * Judges, lists and unpacks package archives. Opening first runs the same check that answers
 * whether a file is a package, then extracts the members and parses the manifest from the unpacked
 * copy. Listing skips that check: it reads the manifest straight from each archive and condenses
 * it into a summary, so a listed file can still be refused on opening. Both paths turn manifest
 * bytes into JSON through one parser that works out the text encoding itself.
 */
#include "lexora/packages/package_opening.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include "lexora/backup/backup_discovery.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/core/temp_folder.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/packages/package_format.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// Changes only A to Z, so the bytes of other UTF-8 characters pass through and the locale plays no
// part.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string utf8_name(const fs::path& path) { return os::path_to_utf8(path.filename()); }

// Compares the last nine bytes of the name. The constant is already in lower case, so only the
// name's tail needs folding.
bool has_package_extension(const std::string& file_name, bool case_insensitive) {
    const std::string extension = PACKAGE_EXTENSION;
    if (file_name.size() < extension.size()) return false;
    std::string tail = file_name.substr(file_name.size() - extension.size());
    return (case_insensitive ? ascii_lower(tail) : tail) == extension;
}

// The text of a manifest value meant to be a text: texts as they are, null as absent, anything
// else in its JSON form.
std::optional<std::string> text_of(const OrderedJson& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    // The number 17 becomes "17" and true becomes "true", so an odd value still shows up in the
    // summary.
    return value.dump();
}

// A missing key and an explicit null differ: without "ios_version" the summary holds the fallback
// "", with null it holds no value.
std::optional<std::string> text_field(const OrderedJson& object, const char* key,
                                      const std::optional<std::string>& when_missing) {
    auto it = object.find(key);
    return it == object.end() ? when_missing : text_of(*it);
}

PackageInfo package_info(const fs::path& file, const OrderedJson& manifest) {
    if (!manifest.is_object()) {
        throw InvalidValueError("The manifest of package " + os::path_to_utf8(file) + " is not an object");
    }
    // Stands in for a missing source_backup, so that its fields get their fallbacks. A
    // source_backup of null is present, and so fails the check below.
    static const OrderedJson kNoSource = OrderedJson::object();
    auto source_it = manifest.find("source_backup");
    const OrderedJson& source = source_it == manifest.end() ? kNoSource : *source_it;
    if (!source.is_object()) {
        throw InvalidValueError("The source_backup of package " + os::path_to_utf8(file) + " is not an object");
    }

    PackageInfo info;
    info.path = file;
    info.name = os::path_to_utf8(file.stem());
    info.device_name = text_field(source, "device_name", "Unknown Device");
    info.ios_version = text_field(source, "ios_version", "");
    info.created = text_field(manifest, "created", std::nullopt);
    if (auto it = manifest.find("selected_conversations"); it != manifest.end()) {
        // Just the number of elements is used, so an object passes as well as an array. Without
        // the key the count stays 0.
        if (!it->is_array() && !it->is_object()) {
            throw InvalidValueError("The selected_conversations of package " + os::path_to_utf8(file) + " is not a list");
        }
        info.conversation_count = static_cast<std::int64_t>(it->size());
    }
    // A value that is no integer, such as "12" in quotes or 12.0, leaves the count at 0.
    if (auto it = manifest.find("attachment_count"); it != manifest.end() && it->is_number_integer()) {
        info.attachment_count = it->get<std::int64_t>();
    }
    return info;
}

// Decodes what follows the first `skip` bytes, which are the byte order mark if there is one.
// `failed` reports malformed input, which the decoder would otherwise replace without stopping.
QString decode(const std::string& bytes, std::size_t skip, QStringConverter::Encoding encoding, bool& failed) {
    QStringDecoder decoder(encoding);
    QString text = decoder(QByteArrayView(bytes.data() + skip, static_cast<qsizetype>(bytes.size() - skip)));
    failed = decoder.hasError();
    return text;
}

}  // namespace

void OpenedPackage::cleanup() const {
    if (is_temporary) remove_tree_quietly(path);
}

OrderedJson parse_json_bytes(const std::string& bytes) {
    // Plain char may be signed, and a byte such as 0xFE would then compare as a negative number.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    auto starts = [&](std::initializer_list<unsigned char> prefix) {
        if (bytes.size() < prefix.size()) return false;
        std::size_t i = 0;
        for (unsigned char c : prefix) {
            if (b(i++) != c) return false;
        }
        return true;
    };
    std::optional<QStringConverter::Encoding> encoding;
    std::size_t skip = 0;
    // The four-byte marks are tested first because FF FE 00 00 (UTF-32 little-endian) begins with
    // FF FE, the UTF-16 mark, and would be taken for it.
    if (starts({0x00, 0x00, 0xFE, 0xFF})) {
        encoding = QStringConverter::Utf32BE;
        skip = 4;
    } else if (starts({0xFF, 0xFE, 0x00, 0x00})) {
        encoding = QStringConverter::Utf32LE;
        skip = 4;
    } else if (starts({0xFE, 0xFF})) {
        encoding = QStringConverter::Utf16BE;
        skip = 2;
    } else if (starts({0xFF, 0xFE})) {
        encoding = QStringConverter::Utf16LE;
        skip = 2;
    } else if (starts({0xEF, 0xBB, 0xBF})) {
        // The UTF-8 mark is only cut off: `encoding` stays unset, so the rest goes to the parser
        // as it is.
        skip = 3;
    } else if (bytes.size() >= 4) {
        // Without a mark, the zero bytes around the ASCII character that starts a JSON text give
        // the encoding away. An opening {" is 00 7B 00 22 in UTF-16 big-endian and 7B 00 22 00 in
        // little-endian; in UTF-32 the brace alone is 00 00 00 7B or 7B 00 00 00. No zero in the
        // first two bytes means UTF-8.
        if (b(0) == 0) {
            encoding = b(1) ? QStringConverter::Utf16BE : QStringConverter::Utf32BE;
        } else if (b(1) == 0) {
            encoding = (b(2) || b(3)) ? QStringConverter::Utf16LE : QStringConverter::Utf32LE;
        }
    } else if (bytes.size() == 2) {
        // Two bytes can hold one UTF-16 character, such as the digit 7 as 37 00. Inputs of one or
        // three bytes are taken as UTF-8, and so is an empty one, which the parser then rejects.
        if (b(0) == 0) encoding = QStringConverter::Utf16BE;
        else if (b(1) == 0) encoding = QStringConverter::Utf16LE;
    }
    std::string utf8 = bytes.substr(skip);
    if (encoding) {
        bool failed = false;
        QString text = decode(bytes, skip, *encoding, failed);
        if (failed) throw InvalidValueError("manifest.json is not valid text in its encoding");
        utf8 = text.toStdString();
    }
    try {
        return OrderedJson::parse(utf8);
    } catch (const nlohmann::json::exception& e) {
        throw InvalidValueError(e.what());
    }
}

namespace {

// Why a file is no package: nothing when it is one, an empty text when the plain refusal says it
// all, or the fault worth naming (two members of one name, of which an unpacking would keep one).
std::optional<std::string> package_refusal(const fs::path& path) {
    try {
        // Name and type are checked before the archive is opened. Case is ignored on every
        // platform here, whereas the listing follows the platform: outside Windows, "A.CASEBIND"
        // can be opened but is not listed.
        if (!has_package_extension(utf8_name(path), true)) return "";
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return "";
        zip::ZipReader reader(path);
        // The presence of the two members is enough. Their content is not parsed, so a package
        // with broken JSON passes here and fails in open_casebind_package.
        if (reader.contains(PACKAGE_MANIFEST_NAME) && reader.contains(MANIFEST_PLIST_NAME)) return std::nullopt;
        return "";
    } catch (const zip::DuplicateMemberError& e) {
        return "duplicate member name: " + e.name();
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

// An empty refusal text is still a refusal: only the absent value means that the file is a
// package.
bool is_casebind_package(const fs::path& path) { return !package_refusal(path); }

void require_casebind_package(const fs::path& path) {
    if (std::optional<std::string> refusal = package_refusal(path)) {
        throw InvalidValueError("Not a valid .casebind package: " + os::path_to_utf8(path) +
                                (refusal->empty() ? "" : " (" + *refusal + ")"));
    }
}

OpenedPackage open_casebind_package(const fs::path& package_path, const std::optional<fs::path>& extract_to,
                                    const PlatformFacts& platform, const CancelToken* cancel) {
    require_casebind_package(package_path);
    OpenedPackage opened;
    opened.package_source = package_path;
    if (extract_to && !extract_to->empty()) {
        opened.path = *extract_to;
        std::error_code ec;
        fs::create_directories(opened.path, ec);
        // Thrown ahead of the try block, so this message is not wrapped in "Failed to extract
        // package".
        if (ec) throw InputOutputError("Cannot create " + os::path_to_utf8(opened.path) + ": " + ec.message());
    } else {
        opened.path = create_private_temp_dir("casebind_");
        // From here on cleanup() removes the folder. A folder named by the caller keeps the flag
        // false, so members unpacked before a failure stay in it.
        opened.is_temporary = true;
    }
    try {
        zip::ZipReader reader(package_path);
        reader.extract_all(opened.path, platform.is_windows(), cancel);
        const fs::path manifest_path = opened.path / PACKAGE_MANIFEST_NAME;
        std::error_code size_ec;
        const std::uintmax_t manifest_size = fs::file_size(manifest_path, size_ec);
        // Tested before the content is loaded into memory; exactly 16 MiB still passes. If the
        // size cannot be read, it is left to the opening below to report the trouble.
        if (!size_ec && manifest_size > MAX_PACKAGE_MANIFEST_SIZE) {
            throw InvalidValueError(PACKAGE_MANIFEST_NAME + std::string(" is larger than ") +
                                    std::to_string(MAX_PACKAGE_MANIFEST_SIZE) + " bytes");
        }
        std::ifstream in(manifest_path, std::ios::binary);
        if (!in) throw InputOutputError("Cannot read " + os::path_to_utf8(manifest_path));
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        opened.metadata = parse_json_bytes(bytes);
        get_logger().info("Extracted .casebind package to " + os::path_to_utf8(opened.path));
    } catch (const OperationCancelled&) {
        // Handled ahead of the general case, so the caller sees a cancellation and not a failed
        // extraction. The caller never receives `opened`, so a temporary folder has to go now.
        opened.cleanup();
        throw;
    } catch (const std::exception& e) {
        opened.cleanup();
        // Wraps even the InvalidValueError of a bad manifest, so one type covers the failures of
        // this block; the original stays reachable as the nested exception.
        std::throw_with_nested(InputOutputError(std::string("Failed to extract package: ") + e.what()));
    }
    return opened;
}

std::vector<fs::path> default_package_search_paths(const PlatformFacts& platform) {
    // These three are listed whether or not they exist, since the search passes over a missing
    // folder.
    std::vector<fs::path> paths = {platform.home / "Downloads", platform.home / "Desktop",
                                   platform.home / "Documents"};
    for (const fs::path& folder : get_backup_locations(platform)) paths.push_back(folder);
    return paths;
}

std::vector<PackageInfo> find_casebind_packages(const std::vector<fs::path>& search_paths,
                                                const PlatformFacts& platform) {
    std::vector<PackageInfo> packages;
    for (const fs::path& folder : search_paths) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        // Collected and sorted per folder, so the files are read in the order of search_paths
        // first and by name within each folder. A folder given twice has its packages listed
        // twice.
        std::vector<fs::path> candidates;
        // With the error code, a folder that cannot be opened gives an empty listing instead of
        // ending the search.
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (!has_package_extension(utf8_name(entry.path()), platform.is_windows())) continue;
            std::error_code type_ec;
            if (!entry.is_regular_file(type_ec)) continue;
            candidates.push_back(entry.path());
        }
        // Listing order differs between file systems; name order makes the result repeatable.
        std::sort(candidates.begin(), candidates.end());
        for (const fs::path& file : candidates) {
            OrderedJson manifest;
            try {
                zip::ZipReader reader(file);
                if (!reader.contains(PACKAGE_MANIFEST_NAME)) continue;
                manifest = parse_json_bytes(reader.read_all(PACKAGE_MANIFEST_NAME, MAX_PACKAGE_MANIFEST_SIZE));
            } catch (const std::exception& e) {
                // Whatever goes wrong with one file (also a failed allocation) is that file's
                // problem: the other packages are still listed.
                get_logger().warning("Could not read package " + os::path_to_utf8(file) + ": " + e.what());
                continue;
            }
            // Stands outside the try block, so a manifest of the wrong shape is not logged and
            // skipped like an unreadable one: its exception leaves the function and the packages
            // found so far are lost.
            packages.push_back(package_info(file, manifest));
        }
    }
    // As text, "2024-03-05T09:00:00" sorts ahead of "2023-12-31T23:00:00", which matches the order
    // in time as long as the texts share one format. A missing value counts as "" and sinks to the
    // end, and the stable sort keeps equal ones in folder and name order.
    std::stable_sort(packages.begin(), packages.end(), [](const PackageInfo& a, const PackageInfo& b) {
        return a.created.value_or("") > b.created.value_or("");
    });
    return packages;
}

std::vector<PackageInfo> find_casebind_packages() { return find_casebind_packages(default_package_search_paths()); }

}  // namespace lexora
