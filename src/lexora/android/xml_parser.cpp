/*
 * Reads an XML export of SMS and MMS messages and turns each message with a usable date into a
 * conversation key, a month and a MessageRecord. Every public pass over a file streams it through
 * for_each_root_child, so one message element is looked at alone, and place_of and read_record
 * split the work: the first decides whether and where a message belongs, the second builds its
 * text and media. parse_xml_file holds all records in memory, while scan_xml_metadata and
 * count_messages_in_range only count. XmlMessageIndex keeps just positions and sort data, then
 * reads messages again or copies their held texts in ranked order. The grouping rests on
 * get_conversation_key, which these passes share so that their keys agree.
 */
#include "lexora/android/xml_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <charconv>
#include <fstream>
#include <functional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include "lexora/core/app_logger.h"
#include "lexora/core/phone_utils.h"
#include "lexora/core/temp_registry.h"
#include "lexora/formats/xml_document.h"
#include "lexora/system/os.h"

namespace lexora {

namespace {

// Above this a `date` is milliseconds, at or below it seconds.
constexpr std::int64_t kMillisecondThreshold = 10'000'000'000;

// Seconds that surely convert; the calendar check after conversion draws the exact line.
constexpr std::int64_t kMaxConvertibleSeconds = 300'000'000'000;

// Tells a missing attribute (absent) from one that is there but empty, which attribute_or_empty
// cannot. The view points into the node's document and is valid only as long as that document is.
std::optional<std::string_view> attribute(const pugi::xml_node& node, const char* name) {
    const pugi::xml_attribute attr = node.attribute(name);
    if (!attr) return std::nullopt;
    return std::string_view(attr.value());
}

// A missing attribute reads as "".
std::string_view attribute_or_empty(const pugi::xml_node& node, const char* name) { return node.attribute(name).value(); }

// Kept as the one test for names the scan may store; read_record does not use it and leaves the
// choice of name to get_contact_name.
bool is_acceptable_name(std::string_view name) { return is_real_contact_name(name); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// The part's bytes; absent without data, and with the failure in `entry.error` when its Base64
// is broken.
std::optional<Bytes> decode_part(const pugi::xml_node& part, FileAttachment& entry) {
    // An empty or missing "data" leaves `entry.error` untouched, so a caller can tell a part that
    // carried nothing from one whose Base64 was broken.
    const std::string_view data = attribute_or_empty(part, "data");
    if (data.empty()) return std::nullopt;
    std::string error;
    std::optional<Bytes> bytes = detail::decode_base64(data, error);
    if (!bytes) entry.error = error;
    return bytes;
}

// The part's own name: the first of "fn", "name" and "cl" (its content location, in these
// exports a file name) that is not empty.
std::optional<std::string> part_name(const pugi::xml_node& part) {
    for (const char* name : {"fn", "name", "cl"}) {
        const std::string_view value = attribute_or_empty(part, name);
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

// Turns an empty list into an absent one, so that a record says "no media of this kind" in a
// single way.
template <typename Entry>
std::optional<std::vector<Entry>> unless_empty(std::vector<Entry> entries) {
    if (entries.empty()) return std::nullopt;
    return entries;
}

// A message's time when its date is usable and inside the optional bounds.
std::optional<LocalDateTime> message_time(const pugi::xml_node& message, const std::optional<LocalDateTime>& start_date,
                                          const std::optional<LocalDateTime>& end_date) {
    const std::optional<LocalDateTime> time = parse_timestamp(attribute(message, "date"));
    if (!time) return std::nullopt;
    // Both bounds are inclusive: a message timed exactly at `start_date` or `end_date` stays in.
    // The comparison includes the milliseconds of the message, so an end bound of 23:59:59 with no
    // fraction drops a message at 23:59:59.500.
    if (start_date && *time < *start_date) return std::nullopt;
    if (end_date && *time > *end_date) return std::nullopt;
    return time;
}

// An entry per part whose content type begins with `type_prefix`, its name, size and data told
// by `fill`.
template <typename Fill>
std::vector<FileAttachment> media_info(const pugi::xml_node& parts, std::string_view type_prefix, Fill fill) {
    std::vector<FileAttachment> entries;
    for (const pugi::xml_node part : parts.children("part")) {
        const std::string_view ct = attribute_or_empty(part, "ct");
        // The comparison is case-sensitive, unlike is_mms_attachment_content_type. A part typed
        // "Video/mp4" is passed over here and is picked up by extract_file_info as an ordinary
        // file instead.
        if (!starts_with(ct, type_prefix)) continue;
        FileAttachment entry;
        entry.content_type = ct;
        fill(part, entry);
        entries.push_back(std::move(entry));
    }
    return entries;
}

using Extension = std::pair<std::string_view, std::string_view>;

// Looks for the exact content type, case and parameters included; anything not in the table gets
// `fallback`, so the result is never empty as long as the fallback is not.
template <std::size_t N>
std::string extension_for(const Extension (&table)[N], std::string_view content_type, std::string_view fallback) {
    for (const auto& [type, extension] : table) {
        if (type == content_type) return std::string(extension);
    }
    return std::string(fallback);
}

// The addresses are passed in rather than read here because the callers that also need them for
// other things have already extracted them.
ConversationKey mms_key(const pugi::xml_node& mms, const MmsAddresses& addresses) {
    return get_conversation_key(attribute_or_empty(mms, "address"), &addresses);
}

}  // namespace

HeicSupportFlag::operator bool() const {
    // Qt is asked once, at the first use, and the answer holds for the rest of the process; the
    // initialisation of a function's static is also guarded when several threads arrive together.
    static const bool supported = QImageReader::supportedImageFormats().contains("heic");
    return supported;
}

// Accepts a whole number with optional surrounding blanks and a leading "+", and gives local time.
// Missing, blank, non-numeric or out-of-range text gives no time, and the callers then leave the
// whole message out.
std::optional<LocalDateTime> parse_timestamp(std::optional<std::string_view> timestamp_str) {
    if (!timestamp_str) return std::nullopt;
    std::string_view text = *timestamp_str;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    // std::from_chars takes a "-" but not a "+", so the plus sign has to go first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the text: "1700000000abc" stops early and is refused, and a value too
    // large for 64 bits comes back as an error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;

    std::int64_t seconds = value;
    int milliseconds = 0;
    // 1700000000123 is above the threshold and becomes 1700000000 seconds and 123 milliseconds,
    // while 1700000000 is taken as seconds unchanged. Negative values are never above the
    // threshold and so count as seconds.
    if (value > kMillisecondThreshold) {
        seconds = value / 1000;
        milliseconds = static_cast<int>(value % 1000);
    }
    // Limits the value before the calendar conversion sees it; the year check after it then
    // refuses what still falls outside 1 to 9999.
    if (seconds > kMaxConvertibleSeconds || seconds < -kMaxConvertibleSeconds) return std::nullopt;
    LocalDateTime dt = LocalDateTime::from_unix_seconds(static_cast<double>(seconds));
    if (dt.year < 1 || dt.year > 9999) return std::nullopt;
    // The fraction is put back here since only whole seconds went through the conversion: 123
    // milliseconds become 123000 microseconds.
    dt.microsecond = milliseconds * 1000;
    return dt;
}

std::string format_message_time(const LocalDateTime& dt) { return dt.format("%b %d, %Y %I:%M:%S %p"); }

// The result, such as "2024-03", is the key under which months are grouped and the form that
// `preview_month` must have to match.
std::string get_month_year(const LocalDateTime& dt) { return dt.format("%Y-%m"); }

// Every valid number goes into `all_phones` whatever its type, since the conversation key is built
// from all of them; the type only decides which further role it fills. Invalid addresses are
// dropped before any role is given. Where a sender or owner type occurs more than once, the last
// one stands.
MmsAddresses extract_mms_addresses(const pugi::xml_node& mms_element) {
    MmsAddresses result;
    const pugi::xml_node addrs = mms_element.child("addrs");
    if (!addrs) return result;
    for (const pugi::xml_node addr : addrs.children("addr")) {
        const std::string_view address = attribute_or_empty(addr, "address");
        if (!is_valid_phone_number(address)) continue;
        std::string text(address);
        result.all_phones.insert(text);
        const std::string_view type = attribute_or_empty(addr, "type");
        if (type == "137") {
            result.sender = text;
        } else if (type == "151") {
            result.owner = text;
        } else if (type == "130") {
            result.participants.insert(text);
        }
    }
    return result;
}

// Guesses the owner's number by majority: each message with msg_box "2", which read_record treats
// as sent, votes with its valid addresses of type "137", the type extract_mms_addresses reads as
// the sender. Without a vote, or when the file cannot be read through, the result is absent; votes
// counted before a failure are dropped.
std::optional<std::string> extract_owner_phone(const std::filesystem::path& xml_file) {
    try {
        OrderedMap<std::int64_t> counts;
        for_each_root_child(xml_file, [&](const pugi::xml_node& mms, const XmlSpan&) {
            if (std::string_view(mms.name()) != "mms" || attribute_or_empty(mms, "msg_box") != "2") return;
            const pugi::xml_node addrs = mms.child("addrs");
            if (!addrs) return;
            for (const pugi::xml_node addr : addrs.children("addr")) {
                const std::string_view address = attribute_or_empty(addr, "address");
                if (attribute_or_empty(addr, "type") == "137" && is_valid_phone_number(address))
                    ++counts[normalize_phone(address)];
            }
        });
        std::optional<std::string> best;
        std::int64_t best_count = 0;
        for (const auto& [phone, count] : counts) {
            // The strict comparison lets a tie go to the number the map yields first.
            if (count > best_count) {
                best = phone;
                best_count = count;
            }
        }
        return best;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Three or more distinct numbers, the owner's included, make a group whose key joins them with
// "|". Otherwise a valid `address` decides, which puts a one-to-one MMS in the same conversation
// as the SMS with that address. Only after that are the MMS numbers searched for one that is not
// the owner's, and "unknown" collects the rest.
ConversationKey get_conversation_key(std::string_view address, const MmsAddresses* mms_addrs) {
    const bool has_phones = mms_addrs && !mms_addrs->all_phones.empty();
    std::set<std::string> numbers;  // sorted as text, distinct
    if (has_phones) {
        // Normalising before counting matters: two spellings that normalise to the same number
        // count once and do not push a two-person exchange over the limit of three. The sorted set
        // also makes the group key independent of the order of the addresses in the message.
        for (const std::string& phone : mms_addrs->all_phones) numbers.insert(normalize_phone(phone));
        if (numbers.size() >= 3) {
            std::string key;
            for (const std::string& number : numbers) {
                if (!key.empty()) key += '|';
                key += number;
            }
            return key;
        }
    }
    if (!address.empty() && is_valid_phone_number(address)) return normalize_phone(address);
    if (has_phones) {
        const std::optional<std::string> owner =
            mms_addrs->owner ? std::optional<std::string>(normalize_phone(*mms_addrs->owner)) : std::nullopt;
        // With two numbers other than the owner's the choice is free; the first in text order
        // keeps it the same from run to run.
        for (const std::string& number : numbers) {
            // With no owner known, a number always differs from the absent value, so the first one
            // is returned and the dereference below the loop is not reached.
            if (number != owner) return number;
        }
        return *owner;  // every number was the owner's, so there is an owner
    }
    return "unknown";
}

namespace detail {

namespace {

// The characters of the alphabet; everything else, padding aside, is skipped.
constexpr std::array<bool, 256> kAlphabet = [] {
    std::array<bool, 256> alphabet{};
    for (unsigned char c = 'A'; c <= 'Z'; ++c) alphabet[c] = true;
    for (unsigned char c = 'a'; c <= 'z'; ++c) alphabet[c] = true;
    for (unsigned char c = '0'; c <= '9'; ++c) alphabet[c] = true;
    alphabet['+'] = alphabet['/'] = true;
    return alphabet;
}();

// The leniency: keeps the alphabet, stops where the padding completes a group. `keep` gets the
// kept characters in runs as they are met. The number of data characters kept, or absent with
// the reason.
template <typename Keep>
std::optional<std::size_t> lenient_base64(std::string_view text, std::string& error, Keep keep) {
    // `quad_pos` is the place within the current group of four and `pads` the padding signs met
    // since the last data character. Once padding completes a group, whatever follows is ignored.
    std::size_t quad_pos = 0;
    int pads = 0;
    std::size_t data_chars = 0;
    bool padded = false;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
        // A run of the alphabet goes whole; what ends it is looked at on its own.
        const char* run = at;
        while (at < end && kAlphabet[static_cast<unsigned char>(*at)]) ++at;
        if (at != run) {
            const auto length = static_cast<std::size_t>(at - run);
            keep(run, length);
            data_chars += length;
            quad_pos = (quad_pos + length) & 3;
            // Data after a padding sign cancels that sign: in "QQ=Q=" the first "=" no longer
            // counts, the group stands at three characters, and the last "=" completes it.
            pads = 0;
        }
        if (at == end) break;
        // The order of the tests matters, because `pads` grows only for a "=" met with at least
        // two characters in the group. "QQ==" gives 2 + 1 = 3, then 2 + 2 = 4 and ends; "QUI="
        // ends at once with 3 + 1 = 4. A "=" at the start of a group is skipped like any foreign
        // character.
        if (*at++ == '=' && quad_pos >= 2 && static_cast<int>(quad_pos) + ++pads >= 4) {
            padded = true;
            break;
        }
    }
    // One leftover character carries only six bits, too few for a byte, so it has a message of its
    // own. Two or three leftovers could be decoded but lack their padding, which the next check
    // refuses. Empty text passes both checks with zero characters.
    if (!padded && quad_pos == 1) {
        error = "Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                ") cannot be 1 more than a multiple of 4";
        return std::nullopt;
    }
    if (!padded && quad_pos != 0) {
        error = "Incorrect padding";
        return std::nullopt;
    }
    return data_chars;
}

// Three bytes for each full group, and one less than the number of characters left over. Seven
// characters give 3 + 2 = 5 bytes, and two characters give 1. A remainder of one has been refused
// by lenient_base64 before this is called.
std::size_t decoded_size(std::size_t data_chars) {
    return data_chars / 4 * 3 + (data_chars % 4 == 0 ? 0 : data_chars % 4 - 1);
}

}  // namespace

// Follows the same leniency as decode_base64 but throws the characters away, so it reports the
// size the decoded data would have without allocating it.
std::optional<std::size_t> base64_decoded_size(std::string_view text, std::string& error) {
    const std::optional<std::size_t> chars = lenient_base64(text, error, [](const char*, std::size_t) {});
    if (!chars) return std::nullopt;
    return decoded_size(*chars);
}

std::optional<Bytes> decode_base64(std::string_view text, std::string& error) {
    // The kept characters gather in a small buffer that OpenSSL's decoder empties a whole number
    // of groups at a time, so a video's Base64 is never held a second time, cleaned, beside it.
    constexpr std::size_t GATHER = 16 * 1024;  // a multiple of four
    // The four extra places leave room beyond a full gather for padding the last group.
    unsigned char gathered[GATHER + 4];
    std::size_t held = 0;
    Bytes bytes;
    // An upper bound that spares the vector any regrowth, since the kept characters are at most
    // the text's length: ten characters reserve 9 bytes, which is what three padded groups decode
    // to.
    bytes.reserve(text.size() / 4 * 3 + 3);
    bool broken = false;
    auto decode = [&](std::size_t count) {
        unsigned char out[GATHER / 4 * 3 + 3];
        const int written = EVP_DecodeBlock(out, gathered, static_cast<int>(count));
        if (written < 0) {
            broken = true;
            return;
        }
        bytes.insert(bytes.end(), out, out + written);
    };
    const std::optional<std::size_t> chars = lenient_base64(text, error, [&](const char* from, std::size_t count) {
        while (count > 0) {
            const std::size_t take = std::min(count, GATHER - held);
            std::memcpy(gathered + held, from, take);
            held += take;
            from += take;
            count -= take;
            // Emptying only a full buffer keeps every block but the last a whole number of groups.
            // A run longer than the free room is split by `take`, so its length does not matter.
            if (held == GATHER) {
                decode(held);
                held = 0;
            }
        }
    });
    // Bytes decoded before the fault was found are dropped with the vector; the caller gets either
    // the whole data or none of it.
    if (!chars) return std::nullopt;
    if (held > 0) {
        // The last group is padded whole; the decoder gives zero bytes for the padding, cut below.
        while (held % 4 != 0) gathered[held++] = '=';
        decode(held);
    }
    if (broken) {
        error = "Invalid base64-encoded string";
        return std::nullopt;
    }
    bytes.resize(decoded_size(*chars));
    return bytes;
}

// Returns the reason the bytes are not a readable image, or absent when they are. The byte array
// only refers to `bytes` and copies nothing, so `bytes` must stay alive and unchanged until the
// reader is done.
std::optional<std::string> image_failure(const Bytes& bytes) {
    QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&raw);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);  // no format given: it is recognised from the bytes
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead()) return std::string("cannot identify image file");
    // Qt has no check short of decoding; decoding is the check that the bytes really form the image.
    QImage image;
    if (!reader.read(&image)) return "broken image data: " + reader.errorString().toStdString();
    return std::nullopt;
}

// Gives an entry for each image part that has data, including those that fail, which carry an
// `error` instead of `data`. Parts without data leave no trace. The stored bytes are the original
// ones from the export; the decoded picture serves only as a check.
std::vector<ImageAttachment> extract_image_from_mms(const pugi::xml_node& parts, bool heic_support, bool keep_heic_bytes) {
    std::vector<ImageAttachment> images;
    for (const pugi::xml_node part : parts.children("part")) {
        const std::string ct(attribute_or_empty(part, "ct"));
        const std::string_view data = attribute_or_empty(part, "data");
        if (!starts_with(ct, "image/") || data.empty()) continue;
        ImageAttachment entry;
        entry.type = ct;
        entry.filename = part_name(part);
        std::string error;
        std::optional<Bytes> bytes = decode_base64(data, error);
        // Stands before image_failure, which would otherwise report a HEIC image as unidentifiable
        // where Qt cannot read the format. Kept HEIC bytes therefore have had their Base64 decoded
        // but not their picture checked. HEIC with broken Base64 skips this branch and is reported
        // as a decoding failure below.
        if (bytes && ct == "image/heic" && !heic_support) {
            if (keep_heic_bytes) {
                entry.data = std::move(bytes);
            } else {
                get_logger().warning("HEIC image found but HEIC support is not installed; install it with: " +
                                     std::string(HEIC_INSTALL_COMMAND));
                entry.error = "HEIC not supported";
            }
            images.push_back(std::move(entry));
            continue;
        }
        if (bytes) {
            if (auto failure = image_failure(*bytes)) {
                error = *failure;
                // Dropping the bytes sends an unreadable picture down the same path as broken
                // Base64, with `error` holding whichever reason applies.
                bytes.reset();
            }
        }
        if (bytes) {
            entry.data = std::move(bytes);
        } else {
            get_logger().warning("Could not decode image (" + ct + "): " + error);
            entry.error = error;
        }
        images.push_back(std::move(entry));
    }
    return images;
}

}  // namespace detail

std::vector<ImageAttachment> extract_image_from_mms(const pugi::xml_node& parts) {
    return detail::extract_image_from_mms(parts, HEIC_SUPPORT);
}

// Lower-cases by hand so that the result does not depend on the process locale. A missing or empty
// type counts as no attachment, as do the layout part and the text parts, which
// extract_text_from_mms or nothing else reads.
bool is_mms_attachment_content_type(std::optional<std::string_view> ct) {
    std::string lower(ct.value_or(""));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return !(lower.empty() || lower == "application/smil" || lower == "text/plain" || lower == "text/html");
}

// The size of a video is the count of its bytes, told without holding them when they are not
// asked for; "cl" is the content location, a file name, and names the video when nothing else
// does.
std::vector<FileAttachment> extract_video_info(const pugi::xml_node& parts, bool include_data) {
    return media_info(parts, "video/", [include_data](const pugi::xml_node& part, FileAttachment& entry) {
        entry.filename = part_name(part).value_or("video");
        std::optional<std::size_t> size;
        if (include_data) {
            entry.data = decode_part(part, entry);
            if (entry.data) size = entry.data->size();
        } else if (const std::string_view data = attribute_or_empty(part, "data"); !data.empty()) {
            // Only the counting scan runs here, so a caller that wants no data still learns the
            // exact size, and a broken video still shows its error.
            std::string error;
            size = detail::base64_decoded_size(data, error);
            if (!size) entry.error = error;
        }
        if (size) {
            entry.size = static_cast<std::int64_t>(*size);
        } else {
            // Reached when the part has no data or its Base64 is broken; `size` is then left unset
            // and `error` tells the two apart.
            entry.size_text = "Unknown size";
        }
    });
}

// An exact table lookup; a type outside it, such as "video/mpeg", also gets ".mp4".
std::string get_video_extension(std::string_view content_type) {
    static constexpr Extension kExtensions[] = {
        {"video/mp4", ".mp4"},   {"video/3gpp", ".3gp"},      {"video/3gpp2", ".3g2"},     {"video/webm", ".webm"},
        {"video/x-msvideo", ".avi"}, {"video/quicktime", ".mov"}, {"video/x-matroska", ".mkv"}};
    return extension_for(kExtensions, content_type, ".mp4");
}

// Does not use part_name: the attribute "name" is not consulted here. `size_text` holds the
// content location, or "audio" without one, and not a measured size; the true size is known only
// from `data` when it was asked for.
std::vector<FileAttachment> extract_audio_info(const pugi::xml_node& parts, bool include_data) {
    return media_info(parts, "audio/", [include_data](const pugi::xml_node& part, FileAttachment& entry) {
        const std::optional<std::string_view> cl = attribute(part, "cl");
        entry.filename = std::string(attribute(part, "fn").value_or(cl.value_or("voice_message")));  // "fn" counts even when empty
        entry.size_text = std::string(cl.value_or("audio"));
        if (include_data) entry.data = decode_part(part, entry);
    });
}

std::string get_audio_extension(std::string_view content_type) {
    static constexpr Extension kExtensions[] = {
        {"audio/mp4", ".m4a"}, {"audio/mpeg", ".mp3"}, {"audio/ogg", ".ogg"},  {"audio/wav", ".wav"},
        {"audio/x-wav", ".wav"}, {"audio/amr", ".amr"}, {"audio/3gpp", ".3gp"}, {"audio/aac", ".aac"}};
    return extension_for(kExtensions, content_type, ".m4a");
}

// Takes the attachments the image, video and audio functions leave over. A part with no data is
// still listed, by its name and type.
std::vector<FileAttachment> extract_file_info(const pugi::xml_node& parts, bool include_data) {
    std::vector<FileAttachment> files;
    int number = 0;
    for (const pugi::xml_node part : parts.children("part")) {
        // Counting before the filter ties the fallback name to the part's place in the message: an
        // unnamed PDF after a layout part and a text part becomes "attachment_3".
        ++number;  // every part counts, whatever its type
        const std::string_view ct = attribute_or_empty(part, "ct");
        if (!is_mms_attachment_content_type(ct) || starts_with(ct, "image/") || starts_with(ct, "video/") ||
            starts_with(ct, "audio/"))
            continue;
        FileAttachment entry;
        entry.filename = part_name(part).value_or("attachment_" + std::to_string(number));
        entry.content_type = ct;
        entry.size_text = std::string(attribute_or_empty(part, "cl"));
        if (include_data) entry.data = decode_part(part, entry);
        files.push_back(std::move(entry));
    }
    return files;
}

namespace {

// How a record gets a text that is one value of its document: a copy, or, when the document was
// read for this record alone, the document's own memory (see XmlDocument::take_value).
using TakeText = std::function<std::string(const char* value)>;

std::string copy_text(const char* value) { return value; }

// Collects pointers into the document first and decides afterwards, because `take` may end the
// document and so may be called only once, with nothing read from it later. One text is handed
// over whole; several are copied and joined with single spaces; none gives an empty string.
std::string text_of_mms(const pugi::xml_node& parts, const TakeText& take) {
    std::vector<const char*> texts;
    for (const pugi::xml_node part : parts.children("part")) {
        if (attribute_or_empty(part, "ct") != "text/plain") continue;
        const pugi::xml_attribute text = part.attribute("text");
        if (*text.value() != '\0') texts.push_back(text.value());
    }
    if (texts.size() == 1) return take(texts.front());
    std::string joined;
    for (const char* text : texts) {
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    return joined;
}

}  // namespace

std::string extract_text_from_mms(const pugi::xml_node& parts) { return text_of_mms(parts, copy_text); }

namespace {

enum class MessageKind { sms, mms };

std::optional<MessageKind> kind_of(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    if (name == "sms") return MessageKind::sms;
    if (name == "mms") return MessageKind::mms;
    return std::nullopt;
}

// Where a message goes when the options let it in: its time, month and conversation, and for an
// MMS its addresses.
struct MessagePlace {
    MessageKind kind;
    LocalDateTime time;
    std::string month;
    MmsAddresses addresses;
    ConversationKey key;
};

// The one place where the options' date bounds and preview month are applied. The cheap tests come
// first, so the addresses of an MMS are read only for messages that stay. The place owns copies of
// its strings and outlives the document, which read_again relies on.
std::optional<MessagePlace> place_of(const pugi::xml_node& message, const XmlParseOptions& options) {
    const std::optional<MessageKind> kind = kind_of(message);
    if (!kind) return std::nullopt;
    const std::optional<LocalDateTime> time = message_time(message, options.start_date, options.end_date);
    if (!time) return std::nullopt;
    MessagePlace place{*kind, *time, get_month_year(*time), {}, {}};
    if (options.preview_month && place.month != *options.preview_month) return std::nullopt;
    if (*kind == MessageKind::sms) {
        place.key = get_conversation_key(attribute_or_empty(message, "address"));
    } else {
        place.addresses = extract_mms_addresses(message);
        place.key = mms_key(message, place.addresses);
    }
    return place;
}

// The fields an SMS and an MMS record fill alike; a received message is named after its sender.
MessageRecord new_record(const pugi::xml_node& message, const LocalDateTime& time, bool sent,
                         std::string_view sender_address, const XmlParseOptions& options) {
    MessageRecord record;
    record.timestamp = time;
    record.is_sent = sent;
    if (sent) {
        record.sender_name = options.owner_name;
    } else {
        record.sender_name =
            get_contact_name(sender_address, attribute_or_empty(message, "contact_name"), options.phone_map);
        record.sender_phone = normalize_phone(sender_address);
    }
    return record;
}

// The record of a message the options let in, with its media decoded as they ask. The text is
// taken last, since taking it may end the document.
MessageRecord read_record(const pugi::xml_node& message, const MessagePlace& place, const XmlParseOptions& options,
                          const TakeText& take = copy_text) {
    // An SMS is sent when "type" is "2", an MMS when "msg_box" is "2"; any other value counts as
    // received.
    if (place.kind == MessageKind::sms) {
        MessageRecord record = new_record(message, place.time, attribute_or_empty(message, "type") == "2",
                                          attribute_or_empty(message, "address"), options);
        record.text = take(message.attribute("body").value());
        return record;
    }
    // Without a valid sender among the MMS addresses, the message's own "address" stands in. The
    // string is a copy, so it does not depend on the document.
    const std::string sender = place.addresses.sender.value_or(std::string(attribute_or_empty(message, "address")));
    MessageRecord record = new_record(message, place.time, attribute_or_empty(message, "msg_box") == "2", sender, options);
    if (const pugi::xml_node parts = message.child("parts")) {
        // The media functions must run before text_of_mms, as they still read the parts. Files are
        // always decoded, while video and audio data are decoded only when the options ask for it.
        record.images = unless_empty(detail::extract_image_from_mms(parts, HEIC_SUPPORT, options.keep_heic_bytes));
        record.videos = unless_empty(extract_video_info(parts, options.extract_videos));
        record.audios = unless_empty(extract_audio_info(parts, options.extract_audio));
        record.files = unless_empty(extract_file_info(parts, true));
        record.text = text_of_mms(parts, take);
    }
    return record;
}

// A local date-time as one number that sorts the same way.
std::int64_t sortable(const LocalDateTime& t) {
    // Each unit is multiplied by more than the next can reach, 13 for months and 32 for days, so
    // no field spills into the one above it. December 31 gives year * 416 + 415 and the next
    // January 1 gives year * 416 + 449, which is larger. The number is for ordering and equality
    // only; differences between two of them are not durations.
    const std::int64_t days = (static_cast<std::int64_t>(t.year) * 13 + t.month) * 32 + t.day;
    return ((days * 24 + t.hour) * 60 + t.minute) * 60 * 1'000'000 + t.second * std::int64_t{1'000'000} + t.microsecond;
}

}  // namespace

// Holds every admitted record, media included, until it returns. A failure while reading leaves as
// an exception, and no partial result is returned.
XmlConversations parse_xml_file(const std::filesystem::path& xml_file, const XmlParseOptions& options) {
    // All SMS come before all MMS, whatever their order in the file: the SMS go in as they come,
    // the MMS once the file is read.
    XmlConversations conversations;
    struct Pending {
        ConversationKey key;
        std::string month;
        MessageRecord record;
    };
    std::vector<Pending> mms;
    for_each_root_child(xml_file, [&](const pugi::xml_node& message, const XmlSpan&) {
        std::optional<MessagePlace> place = place_of(message, options);
        if (!place) return;
        MessageRecord record = read_record(message, *place, options);
        if (place->kind == MessageKind::sms) {
            conversations[place->key][place->month].push_back(std::move(record));
        } else {
            mms.push_back({std::move(place->key), std::move(place->month), std::move(record)});
        }
    });
    for (Pending& pending : mms) conversations[pending.key][pending.month].push_back(std::move(pending.record));

    conversations.for_each_value([](XmlMonths& months) {
        months.for_each_value([](std::vector<MessageRecord>& records) {
            // A stable sort keeps the insertion order for equal times, so an SMS stays before an
            // MMS of the same moment, and messages of one kind stay in file order.
            std::stable_sort(records.begin(), records.end(),
                             [](const MessageRecord& a, const MessageRecord& b) { return a.timestamp < b.timestamp; });
        });
    });
    return conversations;
}

namespace {

// What the scan counts from one kind of message. SMS and MMS are counted apart and joined at the
// end, so that months, conversations and names come in the order of all SMS first, then all MMS,
// as the file is read once.
struct ScanTally {
    OrderedMap<std::string> phone_names;
    OrderedMap<std::int64_t> months;
    OrderedMap<XmlConversationStats> conversations;

    void update(const ConversationKey& key, const LocalDateTime& time, std::int64_t messages, std::int64_t attachments,
                const LocalDateTime& last) {
        XmlConversationStats* stats = conversations.find(key);
        if (!stats) {
            XmlConversationStats fresh;
            // The range starts at the given times, so the comparisons below never run against a
            // default date. The counts start at zero and are added in the common path, for the
            // first message as for later ones.
            fresh.date_range = {time, last};
            conversations.insert(key, fresh);
            stats = conversations.find(key);
        }
        stats->message_count += messages;
        stats->attachment_count += attachments;
        if (time < stats->date_range.first) stats->date_range.first = time;
        if (last > stats->date_range.second) stats->date_range.second = last;
    }

    // The name goes under the message's `address` attribute, never under its MMS addresses.
    void record_name(std::string_view address, std::string_view contact_name) {
        if (is_acceptable_name(contact_name) && !address.empty() && is_valid_phone_number(address))
            phone_names.insert(normalize_phone(address), std::string(contact_name));
    }

    // Adds what `later` counted after this.
    void join(const ScanTally& later) {
        for (const auto& [phone, name] : later.phone_names) phone_names.insert(phone, name);
        for (const auto& [month, count] : later.months) months[month] += count;
        // Goes through `update` with whole totals instead of single messages: a conversation known
        // to both sides adds its counts and widens its range, and one known only to `later` is
        // appended.
        for (const auto& [key, stats] : later.conversations)
            update(key, stats.date_range.first, stats.message_count, stats.attachment_count, stats.date_range.second);
    }
};

}  // namespace

// Takes no options: every SMS and MMS with a usable date counts, including those filed under
// "unknown". No media is decoded; attachments are counted by content type alone, so a part without
// data counts too.
XmlScanResult scan_xml_metadata(const std::filesystem::path& xml_file) {
    XmlScanResult result;
    ScanTally sms, mms;
    for_each_root_child(xml_file, [&](const pugi::xml_node& message, const XmlSpan&) {
        const std::optional<MessageKind> kind = kind_of(message);
        if (!kind) return;
        const std::optional<LocalDateTime> time = parse_timestamp(attribute(message, "date"));
        if (!time) return;
        ++result.total_count;
        // References into the result, both absent until the first dated message sets them. A file
        // without one leaves them absent.
        auto& [earliest, latest] = result.date_range;
        if (!earliest || *time < *earliest) earliest = time;
        if (!latest || *time > *latest) latest = time;
        const std::string_view address = attribute_or_empty(message, "address");
        ScanTally& tally = *kind == MessageKind::sms ? sms : mms;
        ++tally.months[get_month_year(*time)];
        tally.record_name(address, attribute_or_empty(message, "contact_name"));
        if (*kind == MessageKind::sms) {
            if (!address.empty() && is_valid_phone_number(address)) result.phone_numbers.insert(normalize_phone(address));
            tally.update(get_conversation_key(address), *time, 1, 0, *time);
            return;
        }
        const MmsAddresses addresses = extract_mms_addresses(message);
        // An MMS contributes the numbers in its address list and not its "address" attribute,
        // which may name several people at once.
        for (const std::string& phone : addresses.all_phones) result.phone_numbers.insert(normalize_phone(phone));
        std::int64_t attachments = 0;
        if (const pugi::xml_node parts = message.child("parts")) {
            for (const pugi::xml_node part : parts.children("part")) {
                if (is_mms_attachment_content_type(attribute_or_empty(part, "ct"))) ++attachments;
            }
        }
        tally.update(mms_key(message, addresses), *time, 1, attachments, *time);
    });
    // The MMS tally must be joined into the SMS tally and not the other way round, since that
    // order decides which conversations and months come first. The moves below empty `sms`, so
    // nothing may be joined after them.
    sms.join(mms);
    result.phone_names = std::move(sms.phone_names);
    result.months = std::move(sms.months);
    result.conversations = std::move(sms.conversations);
    return result;
}

std::int64_t count_messages_in_range(const std::filesystem::path& xml_file, const std::vector<ConversationKey>& conv_keys,
                                     const std::optional<LocalDateTime>& start_date,
                                     const std::optional<LocalDateTime>& end_date) {
    const std::unordered_set<std::string> keys(conv_keys.begin(), conv_keys.end());
    // No keys means nothing to count, and the file is not opened. XmlMessageIndex reads an empty
    // set the other way, as all conversations.
    if (keys.empty()) return 0;
    try {
        std::int64_t total = 0;
        for_each_root_child(xml_file, [&](const pugi::xml_node& message, const XmlSpan&) {
            const std::optional<MessageKind> kind = kind_of(message);
            if (!kind || !message_time(message, start_date, end_date)) return;
            const ConversationKey key = *kind == MessageKind::sms
                                            ? get_conversation_key(attribute_or_empty(message, "address"))
                                            : mms_key(message, extract_mms_addresses(message));
            if (keys.count(key)) ++total;
        });
        return total;
    } catch (const std::exception& failure) {
        get_logger().warning("count_messages_in_range: failed to parse " + os::path_to_utf8(xml_file) + ": " + failure.what());
        // The messages counted before the failure are given up: the answer is 0 and the log holds
        // the reason, so a caller cannot tell this 0 from a range with no messages.
        return 0;
    }
}

namespace {

// The record of the message at `span`, read on its own: its document is gone before the record is
// handed on, and its text moves from the document into the record, so a body of a quarter
// gigabyte is held once, not twice.
MessageRecord read_again(const XmlChildFile& file, const std::filesystem::path& xml_file, const XmlSpan& span,
                         const XmlParseOptions& options, std::int64_t time, const ConversationKey& key, bool mms) {
    XmlDocument document = file.read(span);
    const pugi::xml_node message = document.root();
    const std::optional<MessagePlace> place = place_of(message, options);
    // The stored position is only good while the file stays as it was. The message found there
    // must have the same time, conversation and kind as when it was indexed; otherwise the read
    // stops instead of filing another message under this entry. A change that keeps all three is
    // not noticed.
    if (!place || sortable(place->time) != time || place->key != key || (place->kind == MessageKind::mms) != mms)
        throw InputOutputError("The file '" + os::path_to_utf8(xml_file) + "' changed while it was being read");
    return read_record(message, *place, options,
                       [&document](const char* value) { return XmlDocument::take_value(std::move(document), value); });
}

// A private temporary file, removed when it goes.
struct HeldTexts {
    std::filesystem::path path = create_private_temp_file(".txt");
    HeldTexts() = default;
    // Not copyable, because two holders of one path would each remove the file, the first while
    // the other still needed it.
    HeldTexts(const HeldTexts&) = delete;
    HeldTexts& operator=(const HeldTexts&) = delete;
    ~HeldTexts() { remove_temp_file(path); }
};

}  // namespace

// Lookup tables from a text to its number, needed only while entries are added; they are passed in
// from outside so that a finished index does not carry them.
struct XmlMessageIndex::Names {
    std::unordered_map<std::string, std::uint32_t> key_ids, month_ids;
};

// Stores the path and options and reads nothing. The constructor below and write_each start from
// it and fill the entries in their own way; the unused null pointer only tells the overloads
// apart.
XmlMessageIndex::XmlMessageIndex(const std::filesystem::path& xml_file, XmlParseOptions options, std::nullptr_t)
    : xml_file_(xml_file), options_(std::move(options)) {}

// Makes one pass that keeps positions, not records, and reads through `options_` because `options`
// has been moved away by then. An empty `conversations` admits all of them.
XmlMessageIndex::XmlMessageIndex(const std::filesystem::path& xml_file, XmlParseOptions options,
                                 const std::set<ConversationKey>& conversations)
    : XmlMessageIndex(xml_file, std::move(options), nullptr) {
    Names names;
    for_each_root_child(xml_file, [&](const pugi::xml_node& message, const XmlSpan& span) {
        const std::optional<MessagePlace> place = place_of(message, options_);
        if (!place || (!conversations.empty() && !conversations.count(place->key))) return;
        note(names, span, sortable(place->time), place->key, place->month, place->kind == MessageKind::mms);
    });
    rank();
}

void XmlMessageIndex::note(Names& names, const XmlSpan& span, std::int64_t time, const std::string& key,
                           const std::string& month, bool mms) {
    // Gives each distinct text the next free number, which is its index in `texts`: the first key
    // gets 0, the second 1, and a repeat gets its earlier number. Entries then hold small numbers
    // in place of strings, however many messages share a conversation.
    auto intern = [](std::unordered_map<std::string, std::uint32_t>& ids, std::vector<std::string>& texts,
                     const std::string& text) {
        auto [it, added] = ids.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
        if (added) texts.push_back(text);
        return it->second;
    };
    entries_.push_back({span, time, intern(names.key_ids, keys_, key), intern(names.month_ids, months_, month), 0, mms});
}

// Must run once all entries are noted and while they are still in file order, since both the ranks
// and the final tie-break depend on that order.
void XmlMessageIndex::rank() {
    // Conversations, and months within each, rank in the order they were first met among all SMS,
    // then among all MMS; records sort by time, SMS before MMS, then in file order.
    constexpr std::uint32_t kUnranked = static_cast<std::uint32_t>(-1);
    std::vector<std::uint32_t> key_rank(keys_.size(), kUnranked);
    std::vector<std::uint32_t> months_met(keys_.size(), 0);
    std::unordered_map<std::uint64_t, std::uint32_t> month_rank;
    std::uint32_t keys_met = 0;
    // Two passes over the same entries. For an MMS of A, an SMS of B and an SMS of A, in that
    // order in the file, the SMS pass ranks B 0 and A 1, and the MMS pass finds A already ranked.
    for (const bool mms : {false, true}) {
        for (Entry& entry : entries_) {
            if (entry.mms != mms) continue;
            if (key_rank[entry.conversation] == kUnranked) key_rank[entry.conversation] = keys_met++;
            // A month's number is shared by all conversations, but its rank is counted within
            // each, so the two 32-bit numbers are packed into one key. "2024-03" may rank 0 in one
            // conversation and 2 in another.
            const std::uint64_t pair = (std::uint64_t{entry.conversation} << 32) | entry.month;
            auto [it, added] = month_rank.try_emplace(pair, months_met[entry.conversation]);
            if (added) ++months_met[entry.conversation];
            entry.month_rank = it->second;
        }
    }
    std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
        // Months sort by their rank and not by their text, so they follow the order of first
        // meeting, not the calendar. False sorts before true, which puts SMS first at equal times.
        return std::tuple(key_rank[a.conversation], a.month_rank, a.time, a.mms) <
               std::tuple(key_rank[b.conversation], b.month_rank, b.time, b.mms);
    });
    entries_.shrink_to_fit();
}

// An estimate for the finished index: the entries and the two text lists with their spare
// capacity, plus one byte for each string's terminator. Heap memory held by the path and the
// options is left out.
std::size_t XmlMessageIndex::memory_bytes() const {
    std::size_t bytes = sizeof(*this) + entries_.capacity() * sizeof(Entry);
    for (const auto* texts : {&keys_, &months_}) {
        bytes += texts->capacity() * sizeof(std::string);
        for (const std::string& text : *texts) bytes += text.capacity() + 1;
    }
    return bytes;
}

// Goes through the ranked entries and reads each message from the XML file again, so only one
// record is alive at a time. The file must not have changed since the index was made; if a check
// fails, the visits already made stand.
void XmlMessageIndex::read_each(const Visit& visit) const {
    const XmlChildFile file(xml_file_);
    for (const Entry& entry : entries_) {
        MessageRecord record =
            read_again(file, xml_file_, entry.span, options_, entry.time, keys_[entry.conversation], entry.mms);
        visit(keys_[entry.conversation], months_[entry.month], record);
    }
}

// Writes the records to `out` in ranked order with a single parse of most messages. Each record's
// text goes to a temporary file in file order, the entries are ranked, and the texts are copied
// out by position. Elements longer than `one_pass_limit` are only noted in the first pass and read
// again at their turn.
void XmlMessageIndex::write_each(const std::filesystem::path& xml_file, XmlParseOptions options,
                                 const std::set<ConversationKey>& conversations, const Write& write, std::ostream& out,
                                 std::uint64_t one_pass_limit) {
    XmlMessageIndex index(xml_file, std::move(options), nullptr);
    // Declared before both streams on it, so that on every way out, exceptions included, the
    // streams are closed before the file is removed; Windows does not remove a file that is
    // ordinarily open.
    const HeldTexts held;
    std::ofstream texts(held.path, std::ios::binary | std::ios::trunc);
    Names names;
    std::uint64_t written = 0;
    for_each_root_child(xml_file, [&](const pugi::xml_node& message, const XmlSpan& span) {
        const std::optional<MessagePlace> place = place_of(message, index.options_);
        if (!place || (!conversations.empty() && !conversations.count(place->key))) return;
        const bool again = span.length > one_pass_limit;
        XmlSpan where = span;
        if (!again) {
            // `write` is called here in file order, and for the long elements only after all
            // others, while its output lands in ranked order. What it writes for a record must
            // therefore not depend on the calls before it.
            MessageRecord record = read_record(message, *place, index.options_);
            write(texts, place->key, place->month, record);
            // For a held record the span points into the temporary file and not into the XML:
            // texts of 120 and 80 bytes get {0, 120} and {120, 80}. If the stream has failed,
            // tellp gives -1 and the span is meaningless, but the check after closing throws
            // before any span is used.
            const auto end = static_cast<std::uint64_t>(texts.tellp());
            where = {written, end - written};
            written = end;
        }
        index.note(names, where, sortable(place->time), place->key, place->month, place->kind == MessageKind::mms);
        // Tells which of the two files the entry's span belongs to. It is set right after `note`,
        // while the entry is still the last one; ranking moves the entries but keeps the mark with
        // its span.
        index.entries_.back().again = again;
    });
    // Closing writes out what is still buffered, so a full disk shows in the stream's state here,
    // before anything is read back or written to `out`.
    texts.close();
    if (!texts) throw InputOutputError("Cannot hold the records of '" + os::path_to_utf8(xml_file) + "' in a temporary file");
    index.rank();

    // Unbuffered, so that each text is read as it is, not with the kilobytes after it: the texts come
    // back in another order than they were written, and a buffer refilled at every seek would read
    // most of the file many times over.
    QFile held_texts(held.path);
    if (!held_texts.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw InputOutputError("Cannot read back the records of '" + os::path_to_utf8(xml_file) + "'");
    std::optional<XmlChildFile> file;  // opened only when an element is read again
    std::string text;
    for (const Entry& entry : index.entries_) {
        const std::string& key = index.keys_[entry.conversation];
        if (entry.again) {
            if (!file) file.emplace(xml_file);
            // Checked against the stored time, key and kind like any second read, so a change to
            // the XML file in the meantime ends the writing with an exception, after earlier
            // records have already gone to `out`.
            MessageRecord record = read_again(*file, xml_file, entry.span, index.options_, entry.time, key, entry.mms);
            write(out, key, index.months_[entry.month], record);
            continue;
        }
        // One string serves all held texts, so its memory grows to the longest of them and is
        // reused. A short read counts as a failure, since half a record must not reach the output.
        text.resize(static_cast<std::size_t>(entry.span.length));
        if (!held_texts.seek(static_cast<qint64>(entry.span.offset)) ||
            held_texts.read(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
            throw InputOutputError("Cannot read back the records of '" + os::path_to_utf8(xml_file) + "'");
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
}

}  // namespace lexora
