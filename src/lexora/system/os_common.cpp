/*
 * Builds random names for files and folders, creates private ones under such names, and clears
 * away unfinished files whose process has ended. An unfinished file's name carries the process ID
 * of its writer, which the cleanup reads back to decide whether the file may go. Private files and
 * folders share one retry loop around detail::create_owner_only, which reports a taken name apart
 * from other refusals. The conversions between UTF-8 and paths serve both jobs.
 */
#include "lexora/system/os.h"
#include "lexora/system/process_id_text.h"

#include <cstdlib>
#include <optional>
#include <random>

#if !defined(_MSC_VER)
#include <cxxabi.h>
#endif

#include "lexora/core/errors.h"
#include "lexora/system/owner_only.h"

namespace lexora::os {

namespace fs = std::filesystem;

namespace {

// A name that another process took between our choosing and our creating is tried again under a
// new one; anything else the system refuses is final.
detail::Creation create_under_new_name(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                       bool as_folder, fs::path& made) {
    detail::Creation creation;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        name += random_name_part(6);
        name += suffix;
        made = folder / utf8_to_path(name);
        creation = detail::create_owner_only(made, as_folder);
        if (creation.created() || !creation.name_taken) return creation;
    }
    // After 100 taken names the last refusal goes back, so the callers still have a reason for
    // their message.
    return creation;
}

// unfinished_file_name writes with these two values and unfinished_owner reads with them, so names
// left by a build with other values are no longer recognised.
constexpr std::size_t UNFINISHED_RANDOM_LENGTH = 8;
constexpr std::string_view UNFINISHED_ENDING = ".tmp";

// The process ID in an unfinished file's name whose final name ends in `final_extension`.
std::optional<long> unfinished_owner(std::string_view name, std::string_view final_extension) {
    // Taken apart from the end: with ".zip" as the extension, "a.b.zip.4711-0k3x9abz.tmp" loses
    // ".tmp", the eight random characters and the hyphen, and the last dot then splits "a.b.zip"
    // from "4711".
    if (!name.ends_with(UNFINISHED_ENDING)) return std::nullopt;
    name.remove_suffix(UNFINISHED_ENDING.size());
    // The extra one is the hyphen; the check also keeps the subtraction below from wrapping
    // around.
    if (name.size() < UNFINISHED_RANDOM_LENGTH + 1) return std::nullopt;
    const std::string_view random = name.substr(name.size() - UNFINISHED_RANDOM_LENGTH);
    for (char c : random) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    }
    name.remove_suffix(UNFINISHED_RANDOM_LENGTH);
    if (!name.ends_with('-')) return std::nullopt;
    name.remove_suffix(1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view final_name = name.substr(0, dot);
    // With <=, a name that is nothing but the extension is refused too.
    if (final_name.size() <= final_extension.size() || !final_name.ends_with(final_extension)) return std::nullopt;
    return process_id_of_text(name.substr(dot + 1));
}

}  // namespace

std::string unfinished_file_name(std::string_view final_name) {
    std::string name(final_name);
    name += "." + std::to_string(current_process_id()) + "-" + random_name_part(UNFINISHED_RANDOM_LENGTH);
    name += UNFINISHED_ENDING;
    return name;
}

std::size_t remove_abandoned_unfinished_files(const fs::path& folder, std::string_view final_extension) noexcept {
    std::size_t removed = 0;
    try {
        const long self = current_process_id();
        std::error_code ec;
        // An error in opening or advancing ends the loop, so a missing folder gives 0.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code entry_ec;
            // symlink_status looks at the entry itself, so a link to a regular file is skipped.
            if (it->symlink_status(entry_ec).type() != fs::file_type::regular) continue;
            const std::optional<long> pid = unfinished_owner(path_to_utf8(it->path().filename()), final_extension);
            // Our own unfinished files may still be in use by another thread.
            if (!pid || *pid == self || process_exists(*pid)) continue;
            if (fs::remove(it->path(), entry_ec)) ++removed;
        }
    } catch (...) {
    }
    return removed;
}

std::string path_to_utf8(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The char8_t string tells fs::path that the text is UTF-8; plain char would be read in the
// system's narrow encoding, which on Windows may differ.
fs::path utf8_to_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string random_name_part(std::size_t length) {
    static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device device;  // the system's cryptographic source on every supported system
    std::uniform_int_distribution<unsigned> digit(0, 35);
    std::string part;
    part.reserve(length);
    for (std::size_t i = 0; i < length; ++i) part.push_back(DIGITS[digit(device)]);
    return part;
}

std::string type_name(const std::type_info& type) {
#if defined(_MSC_VER)
    return type.name();  // already the readable name
#else
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? demangled.get() : type.name();
#endif
}

fs::path create_private_file(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
    fs::path made;
    const detail::Creation creation = create_under_new_name(folder, prefix, suffix, false, made);
    if (!creation.created()) throw InputOutputError("Cannot create a temporary file: " + creation.reason);
    // Only the name is handed on. On Windows the file was opened without sharing, so nobody could
    // open it again before this close.
    close_descriptor(creation.descriptor);
    return made;
}

fs::path make_private_folder(const fs::path& parent, const std::string& prefix) {
    fs::path made;
    const detail::Creation creation = create_under_new_name(parent, prefix, {}, true, made);
    // A folder's descriptor is just a success mark of 0; closing it would close standard input.
    if (!creation.created()) {
        throw InputOutputError("Cannot create a private folder in " + path_to_utf8(parent) + ": " + creation.reason);
    }
    return made;
}

}  // namespace lexora::os
