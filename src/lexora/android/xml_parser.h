#pragma once
// Android "SMS Backup & Restore" XML exports: messages as MessageRecord values grouped by
// conversation and month, a quick scan of the whole file, and a count of chosen conversations
// between two dates. Every operation reads the export anew in one pass, a window of messages at a
// time, so memory follows the largest message rather than the file (see XmlDocument for what
// counts as well-formed); nothing is cached between calls.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "lexora/contacts/contacts.h"
#include "lexora/core/datetime.h"
#include "lexora/messages/message_record.h"
#include "lexora/core/ordered_map.h"
#include "lexora/formats/xml_document.h"

namespace lexora {

// One normalised phone number; three or more distinct ones sorted as text and joined with "|";
// or "unknown".
using ConversationKey = std::string;

// The addresses of an MMS as written in the export (not normalised); only valid phone numbers.
struct MmsAddresses {
    std::optional<std::string> sender;    // the last "137" (From)
    std::optional<std::string> owner;     // the last "151" (To)
    std::set<std::string> participants;   // every "130" (Cc)
    std::set<std::string> all_phones;     // every address, whatever its type
};

// Whether the image decoder of this build reads HEIC images (a Qt image-format plugin for
// "heic"). Decided once, on first use: asking before the application object exists could miss
// plugins deployed beside the program.
struct HeicSupportFlag {
    operator bool() const;
};
inline constexpr HeicSupportFlag HEIC_SUPPORT{};

// How to get the HEIC decoding extension, named in the warning for each HEIC image skipped: the
// image-format plugins of KDE Frameworks 6, which read HEIC through libheif (Debian 13 and later
// package them; Debian 12 has none for Qt 6).
inline constexpr std::string_view HEIC_INSTALL_COMMAND = "sudo apt install kf6-kimageformat-plugins";

// The local time of an export's `date`: whole milliseconds above 10,000,000,000 (kept to the
// millisecond), whole seconds otherwise. Absent for anything else, also for times the calendar
// cannot hold (outside the years 1 to 9999).
std::optional<LocalDateTime> parse_timestamp(std::optional<std::string_view> timestamp_str);

// "Jan 05, 2024 03:07:09 PM".
std::string format_message_time(const LocalDateTime& dt);
// "2024-01".
std::string get_month_year(const LocalDateTime& dt);

MmsAddresses extract_mms_addresses(const pugi::xml_node& mms_element);

// The normalised number that most often sends the owner's MMS (ties: the one met first);
// absent when there is none or the file cannot be read.
std::optional<std::string> extract_owner_phone(const std::filesystem::path& xml_file);

// The conversation of a message: its three or more distinct MMS numbers; else its address when
// that is a phone number; else an MMS number other than the owner's; else "unknown".
ConversationKey get_conversation_key(std::string_view address, const MmsAddresses* mms_addrs = nullptr);

// Image parts with data; an entry whose data could not be decoded or checked carries the reason
// in `error` and no data.
std::vector<ImageAttachment> extract_image_from_mms(const pugi::xml_node& parts);

// Everything but "", "application/smil", "text/plain" and "text/html", in any letter case.
bool is_mms_attachment_content_type(std::optional<std::string_view> ct);

std::vector<FileAttachment> extract_video_info(const pugi::xml_node& parts, bool include_data = false);
std::string get_video_extension(std::string_view content_type);
std::vector<FileAttachment> extract_audio_info(const pugi::xml_node& parts, bool include_data = false);
std::string get_audio_extension(std::string_view content_type);
// Attachment parts that are not images, videos or audio.
std::vector<FileAttachment> extract_file_info(const pugi::xml_node& parts, bool include_data = true);
// The non-empty "text/plain" texts joined with one space.
std::string extract_text_from_mms(const pugi::xml_node& parts);

struct XmlParseOptions {
    std::optional<std::string> preview_month = {};  // "YYYY-MM": only that month is read
    std::optional<LocalDateTime> start_date = {};   // inclusive bounds on the messages' local times
    std::optional<LocalDateTime> end_date = {};
    const PhoneMap* phone_map = nullptr;       // null: PHONE_MAP
    std::string owner_name = "Me";
    bool extract_videos = false;
    bool extract_audio = true;
    // For a caller that decodes HEIC pictures itself (the document layer, through libheif): a
    // HEIC part's bytes are kept, unchecked, where this build's image readers cannot read HEIC,
    // instead of leaving only the error "HEIC not supported".
    bool keep_heic_bytes = false;
};

// Month "YYYY-MM" -> records sorted by time (a stable sort: equal times keep SMS before MMS and
// document order). Months appear in the order they were met.
using XmlMonths = OrderedMap<std::vector<MessageRecord>>;
// Conversation -> months, in the order the conversations were met (all SMS, then all MMS).
using XmlConversations = OrderedMap<XmlMonths>;

// The full read. Throws FileNotFoundError, InputOutputError or XmlParseError.
XmlConversations parse_xml_file(const std::filesystem::path& xml_file, const XmlParseOptions& options = {});

struct XmlConversationStats {
    std::int64_t message_count = 0;
    std::int64_t attachment_count = 0;
    std::pair<LocalDateTime, LocalDateTime> date_range;  // first and last message time
};

struct XmlScanResult {
    std::int64_t total_count = 0;
    std::pair<std::optional<LocalDateTime>, std::optional<LocalDateTime>> date_range;
    std::set<std::string> phone_numbers;               // normalised
    OrderedMap<std::string> phone_names;               // normalised phone -> first acceptable name
    OrderedMap<std::int64_t> months;                   // "YYYY-MM" -> messages
    OrderedMap<XmlConversationStats> conversations;
};

// Counts per month and conversation, dates, numbers and names, without decoding any media.
// Throws like parse_xml_file.
XmlScanResult scan_xml_metadata(const std::filesystem::path& xml_file);

// Messages of the given conversations between the optional inclusive bounds. An unreadable file
// gives 0 and a WARNING; no keys give 0 without opening the file.
std::int64_t count_messages_in_range(const std::filesystem::path& xml_file, const std::vector<ConversationKey>& conv_keys,
                                     const std::optional<LocalDateTime>& start_date = std::nullopt,
                                     const std::optional<LocalDateTime>& end_date = std::nullopt);

// The full read one message at a time, for exports whose media do not fit in memory: the first
// pass (the constructor) notes where each message the options let in stands in the file and where
// it sorts; read_each then reads, decodes and hands over one message after the other in the order
// parse_xml_file gives them, so that only one message's media are held at once.
class XmlMessageIndex {
public:
    // Only the given conversations, or all when none are given. The phone map the options point to
    // must outlive the index. Throws like parse_xml_file.
    XmlMessageIndex(const std::filesystem::path& xml_file, XmlParseOptions options,
                    const std::set<ConversationKey>& conversations = {});

    std::size_t size() const { return entries_.size(); }
    // What the index itself holds in memory.
    std::size_t memory_bytes() const;

    // The record lives until `visit` returns. Throws InputOutputError when the file no longer holds
    // what the first pass found.
    using Visit = std::function<void(const ConversationKey& conversation, const std::string& month, MessageRecord& record)>;
    void read_each(const Visit& visit) const;

    // The same records in the same order, for a caller that writes a text of each (a line of
    // output, never the media themselves), reading the file once: `write` gets each message as
    // the pass meets it and writes its text to the stream it is given, a private temporary file
    // (removed at the end) from which the texts go to `out` in read_each's order once the file is
    // through. A message whose element is larger than ONE_PASS_LIMIT is read again on its own
    // when its turn comes, so that a huge text is held once; `write` then writes to `out`.
    // Throws like the constructor.
    static constexpr std::uint64_t ONE_PASS_LIMIT = std::uint64_t{16} << 20;
    using Write = std::function<void(std::ostream& text, const ConversationKey& conversation, const std::string& month,
                                     MessageRecord& record)>;
    static void write_each(const std::filesystem::path& xml_file, XmlParseOptions options,
                           const std::set<ConversationKey>& conversations, const Write& write, std::ostream& out,
                           std::uint64_t one_pass_limit = ONE_PASS_LIMIT);

private:
    XmlMessageIndex(const std::filesystem::path& xml_file, XmlParseOptions options, std::nullptr_t);
    struct Names;  // the keys and months met so far, while the index is built
    void note(Names& names, const XmlSpan& span, std::int64_t time, const std::string& key, const std::string& month,
              bool mms);
    // Orders the entries as parse_xml_file orders its records.
    void rank();

    struct Entry {
        XmlSpan span;               // in the file; with write_each, in its temporary file unless `again`
        std::int64_t time;          // sortable local time
        std::uint32_t conversation; // into keys_
        std::uint32_t month;        // into months_
        std::uint32_t month_rank;   // order of the month within its conversation
        bool mms;
        bool again = false;         // write_each: read from the file again in its turn
    };
    std::filesystem::path xml_file_;
    XmlParseOptions options_;
    std::vector<std::string> keys_;
    std::vector<std::string> months_;
    std::vector<Entry> entries_;  // in reading order
};

namespace detail {
// Standard Base64, leniently: characters outside the alphabet (line breaks...) are skipped and
// reading stops at the padding; what remains must form complete groups of four. On failure,
// `error` says why.
std::optional<Bytes> decode_base64(std::string_view text, std::string& error);
// The number of bytes decode_base64 gives for `text`, without decoding it; absent when it fails.
std::optional<std::size_t> base64_decoded_size(std::string_view text, std::string& error);
// Why `bytes` are not an image file the decoder knows, or nothing when they are.
std::optional<std::string> image_failure(const Bytes& bytes);
// extract_image_from_mms with the HEIC capability given, so both behaviours can be shown, and
// with XmlParseOptions::keep_heic_bytes.
std::vector<ImageAttachment> extract_image_from_mms(const pugi::xml_node& parts, bool heic_support, bool keep_heic_bytes = false);
}  // namespace detail

}  // namespace lexora
