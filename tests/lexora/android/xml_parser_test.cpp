/*
 * Drives the reader of Android message exports through its public functions and a few detail ones,
 * checking each against literal expectations or against another route to the same answer. Most
 * tests write a small export into a temporary folder, or load a shared fixture, then run the full
 * read, the metadata scan, the range count or the owner lookup over it. Lower layers come first:
 * timestamps, content types, Base64, conversation keys and MMS parts. The later tests lean on
 * their rules, above all that keys are ten-digit numbers, that order follows first appearance with
 * SMS before MMS, and that scan, count and full read agree.
 */
#include "lexora/android/xml_parser.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <sstream>

#include <QByteArray>
#include <QImageReader>
#include <gtest/gtest.h>

#include "lexora/formats/xml_document.h"
#include "lexora/formats/xml_wellformed.h"
#include "support/fixtures.h"
#include "support/resource_bound.h"
#include "support/warning_records.h"

namespace {

using lexora::LocalDateTime;
using lexora::MessageRecord;
using lexora::XmlDocument;

// A 1x1 PNG.
const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Expected times go through the library's own conversion from Unix seconds, so comparisons hold
// wherever the test runs. Fractions of a second are set by hand on the result, through the
// microsecond field.
LocalDateTime local(std::int64_t unix_seconds) { return LocalDateTime::from_unix_seconds(static_cast<double>(unix_seconds)); }

std::filesystem::path write_export(const casebind::test::TempDir& dir, const std::string& body,
                                   const std::string& name = "export.xml") {
    const auto path = dir / name;
    casebind::test::write_file(path, "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n<smses>\n" + body + "</smses>\n");
    return path;
}

// Flattens the nested result in the containers' own order: conversations, then months, then the
// list of each month. Tests that pick records by index rely on that order, so nothing may be
// sorted here.
std::vector<MessageRecord> all_records(const lexora::XmlConversations& conversations) {
    std::vector<MessageRecord> records;
    for (const auto& [key, months] : conversations)
        for (const auto& [month, list] : months) records.insert(records.end(), list.begin(), list.end());
    return records;
}

// A key without a conversation adds nothing, since find gives a null pointer for it. A key given
// twice is counted twice here, unlike in count_messages_in_range, so callers that compare the two
// must pass distinct keys.
std::size_t record_count(const lexora::XmlConversations& conversations, const std::vector<std::string>& keys) {
    std::size_t total = 0;
    for (const auto& key : keys) {
        if (const auto* months = conversations.find(key))
            for (const auto& [month, list] : *months) total += list.size();
    }
    return total;
}

// Keeps the order of the conversations, so comparing the result with a vector checks the order of
// first appearance as well as the set of keys.
std::vector<std::string> keys_of(const lexora::XmlConversations& conversations) {
    std::vector<std::string> keys;
    for (const auto& [key, months] : conversations) keys.push_back(key);
    return keys;
}

// A number alone does not say its unit, so its size decides: up to and including 10000000000 it is
// read as seconds, above that as milliseconds. Text that is no whole number, or that lies outside
// the representable range, gives absent instead of a failure.
TEST(ParseTimestamp, MillisecondsAboveTenBillionSecondsOtherwise) {
    // The trailing 123 of 1700000000123 is a count of milliseconds, which the record keeps as
    // 123000 microseconds.
    LocalDateTime with_ms = local(1700000000);
    with_ms.microsecond = 123000;
    // The two neighbours 10000000000 and 10000000001 pin the boundary. The second is 10000000
    // seconds and 1 millisecond, hence 1000 microseconds. An absent text and an empty one are
    // separate cases with the same answer.
    const std::pair<std::optional<std::string_view>, std::optional<LocalDateTime>> cases[] = {
        {"1700000000000", local(1700000000)},
        {"1700000000", local(1700000000)},
        {"1700000000123", with_ms},
        {"10000000000", local(10000000000)},   // seconds: the year 2286
        {"10000000001", [] { auto t = local(10000000); t.microsecond = 1000; return t; }()},  // April 1970
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"12.5", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-99999999999999", std::nullopt},     // before the year 1
        {std::nullopt, std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(lexora::parse_timestamp(text), expected) << text.value_or("<absent>");
    // These two years are stated outright because the expected values above come from the
    // library's own conversion; a mistake shared by both sides would pass the table but not these
    // lines.
    EXPECT_EQ(lexora::parse_timestamp("10000000000")->year, 2286);
    EXPECT_EQ(lexora::parse_timestamp("10000000001")->year, 1970);
}

TEST(MessageTimeTexts, EnglishTwelveHourClockAndMonthKey) {
    // An hour of 15 must come out as 03 with PM, and day 5 and month 1 must be padded to two
    // digits. The padded month key is what conversations are grouped by and what a preview month
    // is compared with.
    const LocalDateTime t{2024, 1, 5, 15, 7, 9, 0};
    EXPECT_EQ(lexora::format_message_time(t), "Jan 05, 2024 03:07:09 PM");
    EXPECT_EQ(lexora::get_month_year(t), "2024-01");
}

TEST(ContentTypes, AttachmentTestAndExtensions) {
    // The type is compared without regard to case, and a text type can still be an attachment:
    // text/x-vcard counts, while plain text, HTML and the SMIL layout do not.
    for (const char* ct : {"image/jpeg", "IMAGE/PNG", "application/pdf", "video/mp4", "text/x-vcard"})
        EXPECT_TRUE(lexora::is_mms_attachment_content_type(ct)) << ct;
    for (const char* ct : {"", "application/smil", "TEXT/PLAIN", "text/html"})
        EXPECT_FALSE(lexora::is_mms_attachment_content_type(ct)) << ct;
    // A part without a content type is treated like one with an empty type: no attachment.
    EXPECT_FALSE(lexora::is_mms_attachment_content_type(std::nullopt));

    EXPECT_EQ(lexora::get_video_extension("video/3gpp2"), ".3g2");
    EXPECT_EQ(lexora::get_video_extension("video/x-matroska"), ".mkv");
    // A video subtype without an extension of its own still gets one, .mp4, so a file written for
    // it is never left without a suffix.
    EXPECT_EQ(lexora::get_video_extension("video/unknown"), ".mp4");
    EXPECT_EQ(lexora::get_audio_extension("audio/x-wav"), ".wav");
    EXPECT_EQ(lexora::get_audio_extension("audio/amr"), ".amr");
    EXPECT_EQ(lexora::get_audio_extension("AUDIO/MPEG"), ".m4a");
}

// Characters outside the Base64 alphabet are skipped and reading ends at complete padding, but the
// data characters that remain must form whole groups of four with their padding. A failure gives
// no bytes and leaves its text in the error argument.
TEST(DecodeBase64, LenientAlphabetStrictGroups) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
        const char* error;
    };
    // In the long invalid case the hyphens and exclamation marks are skipped, leaving 3 + 5 + 6 +
    // 7 = 21 data characters. That is five groups and one over, which no padding can complete, so
    // it has its own message. The three characters of "aGk" merely lack one '='. An empty text is
    // a success with no bytes.
    const Case cases[] = {
        {"aGVsbG8=", "hello", ""},
        {"aGVs\r\nbG8=\n", "hello", ""},         // line breaks are skipped
        {"aGVsbG8=trailing", "hello", ""},       // reading stops at the padding
        {"aGk", std::nullopt, "Incorrect padding"},
        {"not-valid-base64-content!!", std::nullopt,
         "Invalid base64-encoded string: number of data characters (21) cannot be 1 more than a multiple of 4"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto bytes = lexora::detail::decode_base64(c.text, error);
        if (c.decoded) {
            ASSERT_TRUE(bytes) << c.text << ": " << error;
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.decoded) << c.text;
        } else {
            EXPECT_FALSE(bytes) << c.text;
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

// A part of tens of megabytes, with line breaks as some exporters wrap it and a stray character
// in it, decodes to its bytes with little held beside them: no cleaned copy of its text, no
// second copy of its bytes.
TEST(DecodeBase64, LargePartDecodesInPiecesIntoItsBytes) {
    using casebind::test::MEGABYTE;
    using casebind::test::ResourceCost;
    // 24 megabytes divide evenly by three, so the two extra bytes leave an incomplete last group.
    // The encoded text therefore ends in one '=', and the padding path is taken at this size too.
    std::string bytes(24 * MEGABYTE + 2, '\0');
    // A varying pattern makes a lost, doubled or misplaced piece visible; equal bytes would hide
    // it.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
    std::string text;
    {
        // The inner scope frees Qt's copy of the encoded text before the measurement begins.
        const QByteArray base64 = QByteArray::fromStdString(bytes).toBase64();
        for (qsizetype at = 0; at < base64.size(); at += 76) text += base64.mid(at, 76).toStdString() + "\r\n";
    }
    // One character outside the alphabet in the middle of the text must be skipped without
    // shifting the groups that follow it.
    text.insert(text.size() / 2, "!");
    std::string error;
    std::optional<lexora::Bytes> decoded;
    // Just the decoding is measured. The encoded text already exists and so is not part of the
    // growth, while the decoded bytes are, since they outlive the call.
    const ResourceCost cost = casebind::test::measure_cost([&] { decoded = lexora::detail::decode_base64(text, error); });
    ASSERT_TRUE(decoded) << error;
    ASSERT_EQ(decoded->size(), bytes.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 24 megabytes.
    EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == bytes);
    // The skip comes after the checks of the content, so a build that cannot measure its heap
    // still tests the decoding.
    if (!cost.heap_measured) GTEST_SKIP() << "no heap measure in this build";
    // The result alone takes 24 megabytes, which leaves 4 for everything else. A second copy of
    // the bytes would add 24 more and a cleaned copy of the text about 32, so either one breaks
    // the bound.
    EXPECT_LT(cost.peak_heap_growth_bytes, bytes.size() + 4 * MEGABYTE) << cost.peak_heap_growth_bytes / MEGABYTE << " MB";
}

// A long text is decoded a few kilobytes at a time: line breaks and the padding may fall anywhere
// in it, also right at a cut, and the bytes must still be those of one decoding of the whole.
TEST(DecodeBase64, LongTextsWithBreaksAnywhere) {
    // The buffer is as long as the longest case; the shorter cases use its beginning.
    std::string bytes(100'003, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    struct Case {
        std::size_t length;    // of the bytes encoded
        std::size_t line;      // a break every so many characters; 0: none
        const char* breaker;
        const char* trailer;   // after the padding (so only with some), never read
    };
    // The first three lengths leave remainders of 1, 0 and 2 when divided by three, so their texts
    // end in two, no and one padding characters. 16384 / 4 * 3 is 12288 bytes, encoded as 16384
    // characters. The fifth case is 12286 bytes, again 16384 characters, but with a space between
    // neighbours. Lines of 4095 characters drift by one against any cut at a power of two.
    const Case cases[] = {
        {100'003, 0, "", ""},
        {100'002, 76, "\n", ""},
        {100'001, 76, "\t", "garbage"},
        {16'384 / 4 * 3, 0, "", ""},  // exactly one gathering of characters
        {16'383 / 4 * 3 + 1, 1, " ", "="},
        {49'152, 4095, "\r\n", ""},
        {0, 0, "", ""},
    };
    for (const Case& c : cases) {
        const QByteArray raw(bytes.data(), static_cast<qsizetype>(c.length));
        const std::string encoded = raw.toBase64().toStdString();
        std::string text;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            // The test for a zero line length must come first, as it guards the modulo. The test
            // on i keeps a break from landing before the first character.
            if (c.line != 0 && i != 0 && i % c.line == 0) text += c.breaker;
            text += encoded[i];
        }
        text += c.trailer;
        std::string error;
        const auto decoded = lexora::detail::decode_base64(text, error);
        ASSERT_TRUE(decoded) << c.length << ": " << error;
        EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == bytes.substr(0, c.length))
            << "length " << c.length << ", line " << c.line;
        std::string size_error;
        // The size function walks the same text without producing bytes and has to arrive at the
        // same number, breaks and trailer included.
        EXPECT_EQ(lexora::detail::base64_decoded_size(text, size_error), c.length);
    }
    // A broken group far from the start is found wherever the cut falls.
    std::string error;
    // 60000 bytes encode to 80000 characters without padding. Dropping the last leaves 79999,
    // which is three over a whole number of groups, so the message is the padding one and not the
    // one for a single leftover character.
    std::string broken = QByteArray(bytes.data(), 60'000).toBase64().toStdString();
    broken.pop_back();
    EXPECT_FALSE(lexora::detail::decode_base64(broken, error));
    EXPECT_EQ(error, "Incorrect padding");
}

// A conversation key is built from the distinct phone numbers of a message, each reduced to its
// ten digits. Three or more give a sorted list joined by '|'; with two, the address attribute
// decides, or the number that is not the owner's when the attribute is empty; with nothing usable
// the key is "unknown".
TEST(ConversationKey, FromAddressesAndTheAddressAttribute) {
    const XmlDocument doc = XmlDocument::load_text(R"xml(<smses>
      <mms id="three"><addrs>
        <addr address="+1 512 999 0000" type="151"/><addr address="5122344455" type="137"/>
        <addr address="(512) 345-5566" type="130"/><addr address="+1 512 234 4455" type="130"/>
      </addrs></mms>
      <mms id="two-forms"><addrs>
        <addr address="+1 512 234 4455" type="137"/><addr address="5122344455" type="130"/>
        <addr address="5129990000" type="151"/>
      </addrs></mms>
      <mms id="owner-only"><addrs><addr address="5129990000" type="151"/><addr address="12345" type="137"/></addrs></mms>
      <mms id="no-addrs"/>
    </smses>)xml", "keys.xml");
    auto addresses = [&](const char* id) {
        return lexora::extract_mms_addresses(doc.root().find_child_by_attribute("mms", "id", id));
    };
    // The address with type 137 becomes the sender and the one with type 151 the owner. Numbers
    // are kept as written at this stage, which is why "+1 512 234 4455" stays among the
    // participants although the sender is the same number in another form.
    const auto three = addresses("three");
    EXPECT_EQ(three.sender, "5122344455");
    EXPECT_EQ(three.owner, "+1 512 999 0000");
    EXPECT_EQ(three.participants, (std::set<std::string>{"(512) 345-5566", "+1 512 234 4455"}));
    // Four spellings are held, but the key below has three numbers: the two forms of 5122344455
    // collapse only when the key is made. The owner's number is part of a group key, and the
    // address text "anything" plays no role in it.
    EXPECT_EQ(three.all_phones.size(), 4u);
    EXPECT_EQ(lexora::get_conversation_key("anything", &three), "5122344455|5123455566|5129990000");

    // Three addresses but two distinct numbers, so this is no group. A usable address attribute
    // wins; without one the key falls to 5122344455, not to the owner.
    const auto two = addresses("two-forms");  // the owner and one other number, written twice
    EXPECT_EQ(lexora::get_conversation_key("+15551234567", &two), "5551234567");
    EXPECT_EQ(lexora::get_conversation_key("", &two), "5122344455");

    // With 12345 rejected as a phone, the owner's number is the one left and becomes the key,
    // rather than "unknown".
    const auto owner_only = addresses("owner-only");  // the short code is no phone
    EXPECT_EQ(owner_only.sender, std::nullopt);
    EXPECT_EQ(lexora::get_conversation_key("", &owner_only), "5129990000");

    const auto none = addresses("no-addrs");
    EXPECT_TRUE(none.all_phones.empty());
    EXPECT_EQ(lexora::get_conversation_key("", &none), "unknown");
    // Without MMS addresses the address attribute alone decides. Mail addresses and short codes do
    // not normalise to a phone number, so such senders share one conversation; the last line shows
    // the country prefix and the punctuation being dropped.
    EXPECT_EQ(lexora::get_conversation_key("ann@example.com"), "unknown");
    EXPECT_EQ(lexora::get_conversation_key("12345"), "unknown");
    EXPECT_EQ(lexora::get_conversation_key("+1 (512) 234-4455"), "5122344455");
}

TEST(MmsParts, TextVideoAudioAndFileEntries) {
    const XmlDocument doc = XmlDocument::load_text(R"xml(<parts>
      <part ct="application/smil" text="&lt;smil/&gt;"/>
      <part ct="text/plain" text="Hello"/>
      <part ct="text/plain" text=""/>
      <part ct="video/3gpp" fn="" data="aGVsbG8="/>
      <part ct="video/mp4" cl="clip.mp4" data="broken="/>
      <part ct="audio/amr" cl="note.amr" data="aGk="/>
      <part ct="audio/mpeg" fn="song.mp3"/>
      <part ct="application/pdf" name="null" data="JVBERg=="/>
      <part ct="IMAGE/JPEG" cl="upper.jpg" data="aGk="/>
      <part ct="text/x-vcard"/>
      <part ct="text/plain" text="World"/>
    </parts>)xml", "parts.xml");
    const pugi::xml_node parts = doc.root();
    // Texts are joined by one space in document order across the media parts between them. The
    // empty text part is left out, otherwise a second space would show, and the layout's text is
    // not message text.
    EXPECT_EQ(lexora::extract_text_from_mms(parts), "Hello World");

    // A video's size is its decoded byte count, with its data or without; "cl", the content
    // location, names it when nothing else does; broken Base64 says so.
    for (const bool with_data : {true, false}) {
        const auto videos = lexora::extract_video_info(parts, with_data);
        ASSERT_EQ(videos.size(), 2u);
        // The first video has an empty "fn" and no "cl", so it falls back to a fixed name. Its
        // size of 5 is the length of "hello", and it must be there in both rounds of the loop.
        EXPECT_EQ(videos[0].filename, "video");  // "fn" is empty
        EXPECT_EQ(videos[0].size, 5);
        EXPECT_EQ(videos[0].size_text, std::nullopt);
        EXPECT_EQ(videos[0].error, std::nullopt);
        EXPECT_EQ(videos[0].data, with_data ? std::optional(lexora::Bytes({'h', 'e', 'l', 'l', 'o'})) : std::nullopt);
        EXPECT_EQ(videos[1].filename, "clip.mp4");
        EXPECT_EQ(videos[1].size, std::nullopt);
        EXPECT_EQ(videos[1].size_text, "Unknown size");
        // "broken=" has six data characters. The last group holds two of them and would need two
        // '=' signs, but there is one. The failure is reported even when the data was not asked
        // for, because the size check reads the same text.
        EXPECT_EQ(videos[1].error, "Incorrect padding");
        EXPECT_EQ(videos[1].data, std::nullopt);
    }

    // For audio the size text carries a label, not a size: the "cl" value where there is one, else
    // the word "audio", even though "fn" still supplies the file name. A part without data is
    // listed all the same.
    const auto audios = lexora::extract_audio_info(parts, true);
    ASSERT_EQ(audios.size(), 2u);
    EXPECT_EQ(audios[0].filename, "note.amr");
    EXPECT_EQ(audios[0].size_text, "note.amr");
    EXPECT_EQ(audios[0].data, lexora::Bytes({'h', 'i'}));
    EXPECT_EQ(audios[1].filename, "song.mp3");
    EXPECT_EQ(audios[1].size_text, "audio");
    EXPECT_EQ(audios[1].data, std::nullopt);

    // Videos and recordings have their own lists and do not appear here. The vCard is the tenth
    // part counted from 1, which gives attachment_10, so its number depends on the parts before it
    // and not on how many files were found.
    const auto files = lexora::extract_file_info(parts);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].filename, "null");  // the export's own placeholder is a name like any other
    EXPECT_EQ(files[0].size_text, "");
    EXPECT_EQ(files[0].data, lexora::Bytes({'%', 'P', 'D', 'F'}));
    EXPECT_EQ(files[1].filename, "upper.jpg");  // an upper-case image type is no image
    EXPECT_EQ(files[1].content_type, "IMAGE/JPEG");
    EXPECT_EQ(files[2].filename, "attachment_10");  // numbered among all parts
    EXPECT_EQ(files[2].data, std::nullopt);
    EXPECT_EQ(files[2].error, std::nullopt);  // no data is no failure
    // The size field stays unset for files even when their data was decoded, unlike for videos.
    EXPECT_EQ(files[0].size, std::nullopt);
}

// The size function must accept and refuse the same texts as the decoder, with the same messages.
// "aGVsbG8hIQ==" gives 7 bytes; without its padding it fails, and "abcde" has one character too
// many.
TEST(Base64, DecodedSizeWithoutDecoding) {
    for (const char* text : {"", "aGk=", "aGVsbG8=", "aGVs\r\nbG8=\n", "aGVsbG8hIQ==", "aGVsbG8hIQ", "aGk", "abcde", "AAAA"}) {
        std::string decode_error, size_error;
        const auto bytes = lexora::detail::decode_base64(text, decode_error);
        const auto size = lexora::detail::base64_decoded_size(text, size_error);
        // An assertion and not an expectation: the loop body reads the size whenever there are
        // bytes, so a disagreement has to stop the test first.
        ASSERT_EQ(bytes.has_value(), size.has_value()) << text;
        if (bytes) {
            EXPECT_EQ(bytes->size(), *size) << text;
        }
        EXPECT_EQ(size_error, decode_error) << text;
    }
}

TEST(MmsParts, ImagesAreRecognisedFromTheirBytes) {
    // The PNG is spliced in under a JPEG type. The other parts are text or broken Base64 under
    // image types, so each takes a different way to fail.
    const std::string xml = R"xml(<parts>
      <part ct="image/jpeg" data=")xml" + std::string(kPngBase64) + R"xml("/>
      <part ct="image/png"/>
      <part ct="image/png" data="aGVsbG8gd29ybGQ="/>
      <part ct="image/gif" data="abc"/>
      <part ct="image/heic" data="aGVsbG8="/>
      <part ct="image/heic" data="abc"/>
      <part ct="image/heif" data="aGVsbG8="/>
    </parts>)xml";
    const XmlDocument doc = XmlDocument::load_text(xml, "images.xml");
    // Recording has to begin before the extraction, since the warnings are logged while it runs.
    casebind::test::LogRecords log;
    const auto images = lexora::detail::extract_image_from_mms(doc.root(), false);
    // Seven parts give six entries. The second part is dropped, so from images[1] on an entry's
    // index is one behind its part's position in the document.
    ASSERT_EQ(images.size(), 6u);  // the part without data gives none
    EXPECT_TRUE(images[0].data.has_value());  // a PNG under a JPEG type: the bytes decide
    // Recognising the bytes as PNG does not correct the type: the entry keeps what the export
    // declared.
    EXPECT_EQ(images[0].type, "image/jpeg");
    EXPECT_EQ(images[0].error, std::nullopt);
    EXPECT_EQ(images[0].filename, std::nullopt);
    EXPECT_EQ(images[1].data, std::nullopt);
    EXPECT_EQ(images[1].error, "cannot identify image file");
    EXPECT_EQ(images[2].error, "Incorrect padding");
    EXPECT_EQ(images[3].error, "HEIC not supported");
    EXPECT_EQ(images[3].data, std::nullopt);
    EXPECT_EQ(images[4].error, "Incorrect padding");  // broken Base64 comes first
    EXPECT_EQ(images[5].error, "cannot identify image file");  // only image/heic counts as HEIC
    const auto warnings = casebind::test::warnings(log);
    // One warning for each failed image. The first image succeeds, so warnings[2] belongs to
    // images[3], the HEIC part, whose warning also names the command that adds support.
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_EQ(warnings[0], "Could not decode image (image/png): cannot identify image file");
    EXPECT_NE(warnings[2].find(std::string(lexora::HEIC_INSTALL_COMMAND)), std::string::npos) << warnings[2];

    // A caller that decodes HEIC itself keeps the part's bytes; broken Base64 still fails.
    const auto kept = lexora::detail::extract_image_from_mms(doc.root(), false, true);
    ASSERT_TRUE(kept[3].data.has_value());
    EXPECT_EQ(std::string(kept[3].data->begin(), kept[3].data->end()), "hello");
    EXPECT_EQ(kept[3].error, std::nullopt);
    EXPECT_EQ(kept[4].error, "Incorrect padding");

    // With HEIC support, a HEIC part goes to the decoder like any other image.
    EXPECT_EQ(lexora::detail::extract_image_from_mms(doc.root(), true)[3].error, "cannot identify image file");
}

TEST(MmsParts, HeicSupportTellsTheTruthAboutThisBuild) {
    // Compared with Qt's own list of formats, so the flag cannot claim a decoder that the running
    // build lacks.
    EXPECT_EQ(static_cast<bool>(lexora::HEIC_SUPPORT), QImageReader::supportedImageFormats().contains("heic"));
}

TEST(ParseXmlFile, SmallSmsExport) {
    SKIP_WITHOUT_SHARED_FIXTURE(path, "android/sms_small.xml");
    const auto conversations = lexora::parse_xml_file(path);
    // The vector comparison fixes the order of the conversations along with their keys.
    EXPECT_EQ(keys_of(conversations), (std::vector<std::string>{"5550000001", "5550000003", "5550000004"}));
    const auto& thread = *conversations.find("5550000004")->find("2017-12");
    ASSERT_EQ(thread.size(), 7u);
    EXPECT_EQ(thread[0].sender_name, "Contact C");
    EXPECT_EQ(thread[0].sender_phone, "5550000004");
    EXPECT_EQ(thread[0].text, "Body text 6");
    EXPECT_FALSE(thread[0].is_sent);
    EXPECT_TRUE(thread[4].is_sent);
    EXPECT_EQ(thread[4].sender_name, "Me");
    // A sent message has the owner's name, "Me" by default, and an absent phone number, which is
    // not the same as the empty string found for some received ones.
    EXPECT_EQ(thread[4].sender_phone, std::nullopt);
    EXPECT_EQ(thread[4].text, "Body text 10\nBody text 11\nBody text 12");
    // The export's milliseconds survive the read: the expected time is a whole second plus 922000
    // microseconds.
    EXPECT_EQ(thread[0].timestamp, [] { auto t = local(1512237843); t.microsecond = 922000; return t; }());
    for (const auto& record : thread) {
        // Absent, not an empty list. Callers can tell a message without media by the missing list.
        EXPECT_EQ(record.images, std::nullopt);
        EXPECT_EQ(record.service, std::nullopt);
        EXPECT_EQ(record.is_tapback, std::nullopt);
    }
}

TEST(ParseXmlFile, SmsAndMmsTextsOwnerNameAndPhoneMap) {
    SKIP_WITHOUT_SHARED_FIXTURE(path, "android/sample_small.xml");
    // The book's number is written with a country prefix and spaces while the conversation key is
    // 5550000002, so the lookup has to normalise both. The options hold a pointer to the map,
    // which therefore must outlive the call.
    const lexora::PhoneMap map = {{"+1 555 000 0002", "Bea From Book"}};
    const auto conversations = lexora::parse_xml_file(path, {.phone_map = &map, .owner_name = "Owner"});
    EXPECT_EQ(keys_of(conversations), (std::vector<std::string>{"5550000001", "5550000002"}));
    const auto& first = *conversations.find("5550000001");
    ASSERT_EQ(first.size(), 2u);
    const auto& july = *first.find("2024-07");
    ASSERT_EQ(july.size(), 1u);
    EXPECT_EQ(july[0].text, "MMS 1 text in Thread 1");
    EXPECT_EQ(july[0].sender_name, "Contact A");
    EXPECT_EQ(july[0].sender_phone, "5550000001");
    // An MMS that carries text alone leaves its attachment lists absent, just as an SMS does.
    EXPECT_EQ(july[0].files, std::nullopt);
    const auto& second = *conversations.find("5550000002");
    EXPECT_EQ(second.find("2017-12")->at(0).sender_name, "Bea From Book");
    const auto& sent_mms = second.find("2024-07")->at(0);
    EXPECT_TRUE(sent_mms.is_sent);
    EXPECT_EQ(sent_mms.sender_name, "Owner");
    EXPECT_EQ(sent_mms.sender_phone, std::nullopt);
}

TEST(ParseXmlFile, MediaPartsOfEveryKind) {
    SKIP_WITHOUT_SHARED_FIXTURE(path, "android/sample_mms.xml");
    // Flattening gives the records by index below in their order of time and conversation; each of
    // the four carries a different kind of media.
    const auto records = all_records(lexora::parse_xml_file(path, {.extract_videos = true}));
    ASSERT_EQ(records.size(), 4u);
    ASSERT_TRUE(records[0].images);
    EXPECT_EQ(records[0].images->at(0).type, "image/png");
    ASSERT_TRUE(records[0].images->at(0).data);
    EXPECT_EQ(records[0].images->at(0).data->size(), 70u);
    EXPECT_EQ(records[0].images->at(0).filename, "image.png");
    EXPECT_EQ(records[0].text, "Here is an image attachment");
    ASSERT_TRUE(records[1].videos);
    EXPECT_EQ(records[1].videos->at(0).filename, "video.mp4");
    EXPECT_EQ(records[1].videos->at(0).size, 42);
    EXPECT_EQ(records[1].videos->at(0).data->size(), 42u);
    ASSERT_TRUE(records[2].audios);
    EXPECT_EQ(records[2].audios->at(0).filename, "audio.mp3");
    EXPECT_EQ(records[2].audios->at(0).content_type, "audio/mp3");
    ASSERT_TRUE(records[2].audios->at(0).data);
    // Checking the leading bytes shows that the data was decoded and not passed on as Base64 text,
    // without fixing the whole content of the fixture.
    EXPECT_EQ(std::string(records[2].audios->at(0).data->begin(), records[2].audios->at(0).data->begin() + 3), "ID3");
    ASSERT_TRUE(records[3].files);
    EXPECT_EQ(records[3].files->at(0).filename, "document.pdf");
    EXPECT_EQ(std::string(records[3].files->at(0).data->begin(), records[3].files->at(0).data->begin() + 5), "%PDF-");
    for (const auto& record : records) {
        EXPECT_EQ(record.sender_name, "Contact C");
        EXPECT_EQ(record.link_preview, std::nullopt);
    }
    // Video data only on request; its size all the same.
    const lexora::FileAttachment video = all_records(lexora::parse_xml_file(path))[1].videos->at(0);
    // Held by value on purpose: the vector of records is a temporary that dies at the end of this
    // statement, and a reference into it would dangle.
    EXPECT_EQ(video.data, std::nullopt);
    EXPECT_EQ(video.size, 42);
}

TEST(ParseXmlFile, CorruptAttachmentsKeepTheirFailureText) {
    SKIP_WITHOUT_SHARED_FIXTURE(path, "android/corrupt_attachments.xml");
    casebind::test::LogRecords log;
    const auto records = all_records(lexora::parse_xml_file(path));
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(records[0].images);
    const auto& image = records[0].images->at(0);
    EXPECT_EQ(image.data, std::nullopt);
    // The message is kept word for word from the decoder, so the record can say why its picture is
    // missing. The text of the message is still read.
    EXPECT_EQ(image.error,
              "Invalid base64-encoded string: number of data characters (21) cannot be 1 more than a multiple of 4");
    EXPECT_EQ(records[0].text, "MMS with corrupted base64 image data");
    ASSERT_TRUE(records[1].files);
    EXPECT_EQ(records[1].files->at(0).filename, "corrupt.file");
    EXPECT_EQ(records[1].files->at(0).data, std::nullopt);
    EXPECT_EQ(records[1].files->at(0).error, image.error);
    EXPECT_EQ(image.filename, "corrupt_image.png");
    // Two attachments are broken but one warning is logged. Image extraction logs its failures,
    // while the file's failure is kept in its error field alone.
    EXPECT_EQ(casebind::test::warnings(log).size(), 1u);
}

TEST(ParseXmlFile, EmojiWrittenAsSurrogatePairsReadRight) {
    casebind::test::TempDir dir;
    // The exporter wrote each emoji as two numeric references, one for each UTF-16 half. 55356 and
    // 57225 are D83C and DF89, which combine to U+1F389. The last reference in the MMS is a first
    // half with no second half after it.
    const auto path = write_export(dir, R"xml(
      <sms address="5551234567" date="1700000000000" type="1" body="Party &#55356;&#57225; tonight" contact_name="Ann &#55357;&#56832;"/>
      <mms date="1700000001000" msg_box="1" address="5551234567" contact_name="Ann &#55357;&#56832;">
        <parts><part ct="text/plain" text="&#55357;&#56397; ok &#55357;"/></parts>
      </mms>
    )xml");
    const auto records = all_records(lexora::parse_xml_file(path));
    ASSERT_EQ(records.size(), 2u);
    // The pairs must come out as one four-byte UTF-8 sequence each. The lone half becomes U+FFFD,
    // since a surrogate cannot be encoded in valid UTF-8, and the characters around it are kept.
    EXPECT_EQ(records[0].text, "Party \xF0\x9F\x8E\x89 tonight");
    EXPECT_EQ(records[0].sender_name, "Ann \xF0\x9F\x98\x80");
    EXPECT_EQ(records[1].text, "\xF0\x9F\x91\x8D ok \xEF\xBF\xBD");
    EXPECT_EQ(records[1].sender_name, "Ann \xF0\x9F\x98\x80");
}

TEST(ParseXmlFile, KeysDatesOrderAndFilters) {
    casebind::test::TempDir dir;
    const auto path = write_export(dir, R"xml(
      <sms address="5551234567" date="1704200000000" type="1" body="late"/>
      <sms address="5551234567" date="1704100000000" type="3" body="same time, sms"/>
      <sms address="5551234567" date="1704100000000" body="no type"/>
      <sms address="ann@example.com" date="1704100000000" type="1" body="mail"/>
      <sms address="12345" date="1704100000000" type="1" body="short code"/>
      <sms address="5551234567" date="abc" body="bad date"/>
      <sms address="5551234567" date="" body="empty date"/>
      <sms address="5551234567" body="no date"/>
      <sms address="5551234567" date="1706800000000" type="2" body="february"/>
      <mms date="1704100000000" msg_box="1" address="5551234567"/>
    )xml");
    const auto conversations = lexora::parse_xml_file(path);
    // The three messages with a bad, empty or missing date have no month to go into and are left
    // out of the result. The mail address and the short code both land under "unknown".
    EXPECT_EQ(keys_of(conversations), (std::vector<std::string>{"5551234567", "unknown"}));
    const auto& january = *conversations.find("5551234567")->find("2024-01");
    ASSERT_EQ(january.size(), 4u);
    EXPECT_EQ(january[0].text, "same time, sms");  // equal times: SMS in document order, then MMS
    EXPECT_EQ(january[1].text, "no type");
    // A missing type counts as received.
    EXPECT_FALSE(january[1].is_sent);
    EXPECT_EQ(january[2].text, "");  // an MMS without parts
    EXPECT_EQ(january[2].images, std::nullopt);
    EXPECT_EQ(january[3].text, "late");
    const auto& unknown = *conversations.find("unknown")->find("2024-01");
    ASSERT_EQ(unknown.size(), 2u);
    // Within "unknown" the sender's phone still tells a little: a short code is kept as written,
    // while a mail address leaves an empty string.
    EXPECT_EQ(unknown[0].sender_phone, "");
    EXPECT_EQ(unknown[1].sender_phone, "12345");

    const auto february = lexora::parse_xml_file(path, {.preview_month = "2024-02"});
    EXPECT_EQ(all_records(february).size(), 1u);

    // Bounds are inclusive.
    const auto bounded = lexora::parse_xml_file(path, {.start_date = local(1704100000), .end_date = local(1704200000)});
    // Six of the seven dated messages lie from the first bound to the second, with messages
    // exactly on each. Moving the start one second later, below, drops the five at 1704100000 and
    // leaves "late" and "february".
    EXPECT_EQ(all_records(bounded).size(), 6u);
    EXPECT_EQ(all_records(lexora::parse_xml_file(path, {.start_date = local(1704100001)})).size(), 2u);
}

// Conversations and months come in the order they were first met, SMS before MMS, whatever the
// order of the keys, the months or the elements in the file; equal times keep SMS first.
TEST(ParseXmlFile, ConversationsAndMonthsInOrderOfFirstAppearance) {
    casebind::test::TempDir dir;
    const auto path = write_export(dir, R"xml(
      <mms date="1710504000000" msg_box="1" address="5559999999"><parts><part ct="text/plain" text="mms, same time"/></parts></mms>
      <mms date="1705320000000" msg_box="1" address="5550000001"/>
      <sms address="5559999999" date="1710504000000" type="1" body="march"/>
      <sms address="5551111111" date="1707998400000" type="1" body="february"/>
      <sms address="5559999999" date="1705320000000" type="1" body="january"/>
      <sms address="5559999999" date="1710504000000" type="2" body="march again"/>
    )xml");
    const auto conversations = lexora::parse_xml_file(path);
    // The MMS elements stand first in the file, yet 5550000001 comes last because it has no SMS.
    // Neither the file's order nor the order of the digits is used.
    EXPECT_EQ(keys_of(conversations), (std::vector<std::string>{"5559999999", "5551111111", "5550000001"}));
    const auto& months = *conversations.find("5559999999");
    std::vector<std::string> month_keys;
    for (const auto& [month, records] : months) month_keys.push_back(month);
    // March precedes January because the first SMS of this conversation is from March. Code that
    // wants the months by date has to sort them itself.
    EXPECT_EQ(month_keys, (std::vector<std::string>{"2024-03", "2024-01"}));
    std::vector<std::string> march;
    for (const auto& record : *months.find("2024-03")) march.push_back(record.text);
    // All three messages have the same time, so the sort by time must be stable to keep the two
    // SMS in document order and the MMS after them.
    EXPECT_EQ(march, (std::vector<std::string>{"march", "march again", "mms, same time"}));

    // The scan collects its keys and months separately from the full read, so its order is checked
    // as well; the two must not drift apart.
    const auto scan = lexora::scan_xml_metadata(path);
    std::vector<std::string> scanned_months, scanned_keys;
    for (const auto& [month, count] : scan.months) scanned_months.push_back(month);
    for (const auto& [key, stats] : scan.conversations) scanned_keys.push_back(key);
    EXPECT_EQ(scanned_months, (std::vector<std::string>{"2024-03", "2024-02", "2024-01"}));
    EXPECT_EQ(scanned_keys, keys_of(conversations));
}

// The texts write_each makes in its one pass, and the same writer over the two-pass read.
std::pair<std::string, std::string> one_pass_and_two(const std::filesystem::path& path,
                                                     const std::set<std::string>& conversations,
                                                     std::uint64_t one_pass_limit) {
    lexora::XmlParseOptions options;
    options.extract_videos = true;
    // Both routes use this one writer, so a difference in the texts can come only from the records
    // or their order. Each record becomes one line with the sizes of its media instead of their
    // bytes. Reading the front video relies on a present list not being empty.
    const lexora::XmlMessageIndex::Write write = [](std::ostream& out, const std::string& key, const std::string& month,
                                                    MessageRecord& record) {
        out << key << ' ' << month << ' ' << record.timestamp.iso8601() << ' ' << record.sender_name << ' '
            << record.text << ' ' << (record.images ? record.images->size() : 0) << ' '
            << (record.videos && record.videos->front().data ? record.videos->front().data->size() : 0) << '\n';
    };
    std::ostringstream once;
    lexora::XmlMessageIndex::write_each(path, options, conversations, write, once, one_pass_limit);
    std::ostringstream twice;
    // The index is built first and then read record by record; this is the reference the one-pass
    // text is compared with.
    lexora::XmlMessageIndex(path, options, conversations).read_each([&](const auto& key, const auto& month, auto& record) {
        write(twice, key, month, record);
    });
    return {once.str(), twice.str()};
}

// The one-pass read gives what the two-pass read gives, in its order (conversations and months in
// order of first appearance, SMS first, records by time), also when some elements are read again
// on their own for their size, and for chosen conversations only.
TEST(WriteEach, OnePassWritesTheTwoPassRecordsInTheirOrder) {
    casebind::test::TempDir dir;
    const auto path = write_export(dir, std::string(R"xml(
      <sms address="5551111111" date="1707998400000" type="1" body="february, with a longer body than the others"/>
      <mms date="1710504000000" msg_box="1" address="5559999999"><parts><part ct="text/plain" text="mms"/>
        <part ct="image/png" data=")xml") + kPngBase64 + R"xml("/><part ct="video/mp4" fn="v.mp4" data="AAECAw=="/></parts></mms>
      <sms address="5559999999" date="1710504000000" type="2" body="march, sent"/>
      <mms date="1705320000000" msg_box="2" address="5550000001"/>
      <sms address="5559999999" date="1705320000000" type="1" body="january"/>
      <sms address="5559999999" date="1709294400000" type="1" body="march first"/>
    )xml");
    // The normal limit and a tiny one of 100 send the same elements down different ways. The
    // result must not depend on the limit, which governs how the reading is done and not what it
    // yields.
    for (const std::uint64_t limit : {lexora::XmlMessageIndex::ONE_PASS_LIMIT, std::uint64_t{100}}) {
        for (const std::set<std::string>& chosen : {std::set<std::string>{}, std::set<std::string>{"5559999999"}}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(chosen.size()) + " chosen");
            const auto [once, twice] = one_pass_and_two(path, chosen, limit);
            EXPECT_EQ(once, twice);
            // Each record ends its line with the one line break in it, so counting breaks counts
            // records: all six, or the four of 5559999999. Without this, two equally incomplete
            // texts would pass the comparison above.
            EXPECT_EQ(std::count(once.begin(), once.end(), '\n'), chosen.empty() ? 6 : 4);
        }
    }
    // The fixture comes last so that the cases built here run even where the shared files are not
    // available.
    SKIP_WITHOUT_SHARED_FIXTURE(real, "android/sample_small.xml");
    const auto [once, twice] = one_pass_and_two(real, {}, lexora::XmlMessageIndex::ONE_PASS_LIMIT);
    // Two empty texts would be equal, so the comparison means something only once there is output.
    EXPECT_FALSE(once.empty());
    EXPECT_EQ(once, twice);
}

TEST(ParseXmlFile, TruncatedExportFailsWithAParseErrorNamingTheFile) {
    SKIP_WITHOUT_SHARED_FIXTURE(path, "android/sms_and_mms.xml");
    try {
        lexora::parse_xml_file(path);
        // Reached only when no exception was thrown, that is when half an export was taken for a
        // whole one.
        FAIL() << "a truncated export was read";
    } catch (const lexora::XmlParseError& e) {
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("unexpected end of file"), std::string::npos) << e.what();
    }
    EXPECT_THROW(lexora::scan_xml_metadata(path), lexora::XmlParseError);
    // The owner lookup answers absent for the same file instead of throwing.
    EXPECT_EQ(lexora::extract_owner_phone(path), std::nullopt);
}

// An export larger than one reading window with a fault near its end: the scan and the full read
// fail naming the line and column of the fault in the file, and the range count gives 0.
TEST(ScanXmlMetadata, FaultInTheLastMegabyteOfALargeExportIsFoundWhereItIs) {
    struct Fault {
        const char* body;        // replaces "FAULT" in the last SMS
        const char* message_part;
        std::size_t at;          // the fault's offset within `body`
    };
    // Offsets count bytes of the source text. In the second case the '&' of the unknown entity
    // follows 2 characters, two references of 8 each and " and " with 5, which makes 23. In the
    // first, the fault is at the lead byte C3, which no continuation byte follows.
    const Fault faults[] = {
        {"caf\xC3\x28", "invalid UTF-8 byte sequence", 3},
        {"a &#55357;&#56832; and &bogus;", "undefined entity '&bogus;'", 23},
        {"x\x01", "character U+0001 is not allowed", 1},
    };
    casebind::test::TempDir dir;
    const std::string blob(100'000, 'A');  // stands for Base64 media
    std::string head = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n<smses count=\"0\">\n";
    // Repeats messages until about five megabytes stand before the fault. The surrogate pairs in
    // the bodies are shorter once decoded than in the source, so a position counted in converted
    // text would miss the expected column.
    for (int i = 0; head.size() < 5'000'000; ++i) {
        head += "  <sms address=\"5551234567\" date=\"17041" + std::to_string(10000 + i) +
                "000\" type=\"1\" body=\"Party &#55356;&#57225; " + std::to_string(i) + "\" />\n";
        if (i % 100 == 0)
            head += "  <mms date=\"1704100000000\" msg_box=\"1\" address=\"5551234567\">\n    <parts><part ct=\"image/jpeg\" data=\"" +
                    blob + "\" /></parts>\n  </mms>\n";
    }
    head += "  <sms address=\"5551234567\" date=\"1704100000000\" type=\"1\" body=\"";
    // The tail puts 300000 spaces and another message after the fault, so the fault is not simply
    // the last thing in the file.
    const std::string tail = "\" />\n" + std::string(300'000, ' ') + "\n  <sms date=\"1704100000000\"/>\n</smses>\n";
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.message_part);
        const std::string text = head + fault.body + tail;
        const std::size_t offset = head.size() + fault.at;
        // Guards the setup: if the tail grew beyond a megabyte, the test would no longer cover the
        // region it is meant for.
        ASSERT_GT(offset, text.size() - 1'000'000);
        // The expected position is worked out from the text itself: the line breaks before the
        // offset plus one, and the distance from the last break, which gives column 1 for the
        // first character after it.
        const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) + 1;
        const std::size_t column = offset - text.rfind('\n', offset);
        const auto path = dir / "large.xml";
        casebind::test::write_file(path, text);
        try {
            lexora::scan_xml_metadata(path);
            ADD_FAILURE() << "the damaged export was scanned";
        } catch (const lexora::XmlParseError& e) {
            EXPECT_EQ(e.line(), line);
            EXPECT_EQ(e.column(), column);
            EXPECT_NE(std::string(e.what()).find(fault.message_part), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
        casebind::test::LogRecords log;
        // The range count reports the same damage as one warning and a count of 0, not as an
        // exception, although thousands of matching messages come before the fault.
        EXPECT_EQ(lexora::count_messages_in_range(path, {"5551234567"}), 0);
        EXPECT_EQ(casebind::test::warnings(log).size(), 1u);
    }
}

// One attribute is capped (the limit lowered here from its 256 MB): an SMS body or an MMS part's
// data over it fails the scan and the full read at its element; one at the limit is read.
TEST(ScanXmlMetadata, AttributeOverTheLimitIsRefusedAtItsElement) {
    // A named object, so it lives until the end of the test and covers the reads in all the loops
    // below.
    const lexora::xml::detail::AttributeLimitForTests limit(4000);
    casebind::test::TempDir dir;
    struct Case {
        const char* name;
        std::string message;  // "VALUE" stands for the long value
        std::size_t column;
    };
    // The reported column is where the element with the long value starts. For the MMS that is the
    // part: the mms tag fills columns 1 to 59 and the parts tag 60 to 66, so the part begins at
    // 67.
    const Case cases[] = {
        {"an SMS body", "<sms address=\"5551234567\" date=\"1704100000000\" body=\"VALUE\"/>", 1},
        {"an MMS part's data",
         "<mms date=\"1704100000000\" msg_box=\"1\" address=\"5551234567\"><parts><part ct=\"text/x-vcard\" "
         "data=\"VALUE\"/></parts></mms>",
         67},  // the part
    };
    for (const Case& c : cases) {
        for (std::size_t size : {std::size_t{4000}, std::size_t{4001}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
            std::string message = c.message;
            message.replace(message.find("VALUE"), 5, std::string(size, 'A'));
            const auto path = write_export(dir, "<sms address=\"5551234567\" date=\"1704100000000\"/>\n" + message + "\n");
            for (const bool full_read : {false, true}) {
                try {
                    if (full_read) {
                        EXPECT_EQ(all_records(lexora::parse_xml_file(path)).size(), 2u);
                    } else {
                        EXPECT_EQ(lexora::scan_xml_metadata(path).total_count, 2);
                    }
                    // The two size checks work as a pair: coming here without an exception is
                    // right for 4000 bytes alone, and landing in the handler is right for 4001
                    // alone.
                    EXPECT_EQ(size, 4000u) << "read past the limit";
                } catch (const lexora::XmlParseError& e) {
                    EXPECT_EQ(size, 4001u) << e.what();
                    EXPECT_EQ(e.line(), 4u);
                    EXPECT_EQ(e.column(), c.column);
                    EXPECT_NE(std::string(e.what()).find("attribute value longer than 4000 bytes"), std::string::npos);
                }
            }
        }
    }
}

TEST(ScanXmlMetadata, EmptyExport) {
    SKIP_WITHOUT_SHARED_FIXTURE(path, "android/empty.xml");
    const auto scan = lexora::scan_xml_metadata(path);
    EXPECT_EQ(scan.total_count, 0);
    // With no messages there is no earliest or latest time, so both ends are absent instead of
    // holding some default date.
    EXPECT_EQ(scan.date_range.first, std::nullopt);
    EXPECT_EQ(scan.date_range.second, std::nullopt);
    EXPECT_TRUE(scan.phone_numbers.empty());
    EXPECT_TRUE(scan.phone_names.empty());
    EXPECT_TRUE(scan.months.empty());
    EXPECT_TRUE(scan.conversations.empty());
    EXPECT_TRUE(lexora::parse_xml_file(path).empty());
}

TEST(ScanXmlMetadata, NamesNumbersAttachmentsAndRanges) {
    casebind::test::TempDir dir;
    const auto path = write_export(dir, R"xml(
      <sms address="+1 555 123 4567" date="1704200000000" type="1" contact_name="Unknown"/>
      <sms address="5551234567" date="1704200000000" type="1" contact_name="Jane Roe"/>
      <sms address="5551234567" date="1704300000000" type="2" contact_name="J. Roe"/>
      <sms address="5551234567" date="1704100000000" type="1" contact_name="(Unknown: 5551234567)"/>
      <sms address="ann@example.com" date="1706800000000" contact_name="Ann"/>
      <mms date="1704250000000" msg_box="1" address="not a phone" contact_name="Group Name">
        <addrs><addr address="5552223333" type="137"/><addr address="5554445555" type="151"/></addrs>
        <parts>
          <part ct="image/jpeg"/><part ct="video/mp4"/><part ct="text/plain"/>
          <part ct="application/smil"/><part ct="IMAGE/PNG"/><part/>
        </parts>
      </mms>
    )xml");
    const auto scan = lexora::scan_xml_metadata(path);
    EXPECT_EQ(scan.total_count, 6);
    EXPECT_EQ(scan.date_range.first, local(1704100000));
    EXPECT_EQ(scan.date_range.second, local(1706800000));
    // Numbers come from SMS addresses and from the address lists of MMS, in ten-digit form, so the
    // two spellings of 5551234567 are one entry. The mail address and "not a phone" add nothing.
    EXPECT_EQ(scan.phone_numbers, (std::set<std::string>{"5551234567", "5552223333", "5554445555"}));
    ASSERT_EQ(scan.phone_names.size(), 1u);
    // The placeholders "Unknown" and "(Unknown: ...)" do not count as names, and the first real
    // name stays when a later message has another. The group's name is not tied to any number, nor
    // is Ann's, whose address is no phone.
    EXPECT_EQ(*scan.phone_names.find("5551234567"), "Jane Roe");
    ASSERT_EQ(scan.months.size(), 2u);
    EXPECT_EQ(scan.months.begin()->first, "2024-01");
    EXPECT_EQ(*scan.months.find("2024-01"), 5);
    const auto& single = *scan.conversations.find("5551234567");
    EXPECT_EQ(single.message_count, 4);
    EXPECT_EQ(single.attachment_count, 0);
    EXPECT_EQ(single.date_range, std::make_pair(local(1704100000), local(1704300000)));
    // The address attribute is unusable, so the key comes from the address list: two numbers, of
    // which the one that is not the owner's is taken.
    const auto& mms = *scan.conversations.find("5552223333");
    EXPECT_EQ(mms.message_count, 1);
    // The JPEG, the video and the upper-case PNG type are counted. Plain text, the layout and the
    // part without a type are not.
    EXPECT_EQ(mms.attachment_count, 3);
    EXPECT_EQ(scan.conversations.find("unknown")->message_count, 1);
}

// For every set of keys (and a key the export does not hold), the range count without bounds,
// the scan's message counts and the records of the full read agree.
void expect_counts_agree(const std::filesystem::path& path) {
    const auto scan = lexora::scan_xml_metadata(path);
    const auto conversations = lexora::parse_xml_file(path);
    const auto keys = keys_of(conversations);
    EXPECT_EQ(static_cast<std::size_t>(scan.total_count), all_records(conversations).size());
    EXPECT_EQ(scan.conversations.size(), keys.size());
    // Each set of keys means another read of the file. Eleven keys already make 2047 sets, so the
    // bound keeps the helper from growing out of hand with a larger fixture.
    ASSERT_LT(keys.size(), 12u) << "too many keys to try every set";
    // Each bit of the mask stands for one key, so mask 5 picks the first and the third. Counting
    // starts at 1 because the empty set is covered elsewhere.
    for (std::size_t mask = 1; mask < (std::size_t{1} << keys.size()); ++mask) {
        std::vector<std::string> set = {"5550009999"};  // in no export
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (mask & (std::size_t{1} << i)) set.push_back(keys[i]);
        // The keys in a set are distinct, so the sum over the scan's counts has no double entries;
        // the extra key that is in no export has no entry and adds nothing.
        std::int64_t scanned = 0;
        for (const auto& key : set)
            if (const auto* stats = scan.conversations.find(key)) scanned += stats->message_count;
        EXPECT_EQ(lexora::count_messages_in_range(path, set), scanned) << "key set " << mask;
        EXPECT_EQ(record_count(conversations, set), static_cast<std::size_t>(scanned)) << "key set " << mask;
    }
}

TEST(ScanXmlMetadata, RangeCountsAgreeWithScanAndFullRead) {
    for (const char* name : {"sms_small.xml", "sample_small.xml", "sample_mms.xml", "corrupt_attachments.xml", "empty.xml"}) {
        SKIP_WITHOUT_SHARED_FIXTURE(path, std::string("android/") + name);
        SCOPED_TRACE(name);
        expect_counts_agree(path);
    }
}

TEST(ScanXmlMetadata, RangeCountsAgreeForGroupsUnknownSendersAndUndatedMessages) {
    casebind::test::TempDir dir;
    const auto path = write_export(dir, R"xml(
      <sms address="+1 555 123 4567" date="1704100000000" type="1"/>
      <sms address="ann@example.com" date="1704100000000" type="1"/>
      <sms address="12345" date="1704200000000" type="2"/>
      <sms address="5551234567" date="not a date"/>
      <sms address="5557654321"/>
      <mms date="1704300000000" msg_box="2" address="5551234567~5552223333">
        <addrs><addr address="5559990000" type="137"/><addr address="5551234567" type="151"/>
               <addr address="(555) 222-3333" type="151"/></addrs>
        <parts><part ct="image/jpeg"/></parts>
      </mms>
      <mms date="1704300000000" msg_box="1" address="">
        <addrs><addr address="5559990000" type="151"/><addr address="5552223333" type="137"/></addrs>
      </mms>
      <mms date="1704400000000" msg_box="1" address="">
        <addrs><addr address="5559990000" type="151"/></addrs>
      </mms>
      <mms date="1704400000000" msg_box="1"/>
      <mms date="" msg_box="1" address="5551234567"/>
    )xml");
    // The joined address "5551234567~5552223333" does not matter for the first MMS, whose three
    // listed numbers give the sorted group key. The next two MMS have an empty address and fall to
    // the other party and to the owner's own number. 5557654321 has no key at all, because its one
    // message is undated.
    EXPECT_EQ(keys_of(lexora::parse_xml_file(path)),
              (std::vector<std::string>{"5551234567", "unknown", "5551234567|5552223333|5559990000", "5552223333",
                                        "5559990000"}));
    expect_counts_agree(path);
}

TEST(CountMessagesInRange, BoundsKeysAndFailures) {
    casebind::test::TempDir dir;
    const auto path = write_export(dir, R"xml(
      <sms address="5551234567" date="1704100000000" type="1"/>
      <sms address="5551234567" date="1704200000000" type="2"/>
      <sms address="5559876543" date="1704200000000" type="1"/>
      <mms date="1704300000000" msg_box="2" address="5551234567"/>
    )xml");
    // A key given twice counts its messages once: two SMS and one MMS make 3, not 6.
    EXPECT_EQ(lexora::count_messages_in_range(path, {"5551234567", "5551234567"}), 3);
    // Both bounds are inclusive: the message at exactly 1704200000 is counted whether that time is
    // the start or the end.
    EXPECT_EQ(lexora::count_messages_in_range(path, {"5551234567"}, local(1704200000)), 2);
    EXPECT_EQ(lexora::count_messages_in_range(path, {"5551234567"}, local(1704100000), local(1704200000)), 2);
    EXPECT_EQ(lexora::count_messages_in_range(path, {"5551234567", "5559876543"}, std::nullopt, local(1704200000)), 3);

    casebind::test::LogRecords log;
    // With no keys the answer is 0 before the file matters, so a missing file is not even worth a
    // warning. With a key the same missing file gives 0 and one warning that names it.
    EXPECT_EQ(lexora::count_messages_in_range(dir / "absent.xml", {}), 0);
    EXPECT_TRUE(casebind::test::warnings(log).empty());
    EXPECT_EQ(lexora::count_messages_in_range(dir / "absent.xml", {"5551234567"}), 0);
    ASSERT_EQ(casebind::test::warnings(log).size(), 1u);
    EXPECT_EQ(casebind::test::warnings(log)[0], "count_messages_in_range: failed to parse " + (dir / "absent.xml").string() +
                                     ": No such file: '" + (dir / "absent.xml").string() + "'");
}

TEST(ExtractOwnerPhone, MostFrequentSenderOfSentMms) {
    casebind::test::TempDir dir;
    const auto path = write_export(dir, R"xml(
      <mms msg_box="2" date="1"><addrs><addr address="5550001111" type="137"/></addrs></mms>
      <mms msg_box="2" date="1"><addrs><addr address="+1 555 000 2222" type="137"/></addrs></mms>
      <mms msg_box="2" date="1"><addrs><addr address="555-000-2222" type="137"/><addr address="5559999999" type="151"/></addrs></mms>
      <mms msg_box="1" date="1"><addrs><addr address="5550001111" type="137"/></addrs></mms>
      <mms msg_box="1" date="1"><addrs><addr address="5550001111" type="137"/></addrs></mms>
    )xml");
    // Two sent messages name 5550002222 in different spellings, so numbers are normalised before
    // they are counted. 5550001111 appears three times, but twice in received messages, where the
    // sender is someone else; counting those would make it win.
    EXPECT_EQ(lexora::extract_owner_phone(path), "5550002222");
    const auto tie = write_export(dir, R"xml(
      <mms msg_box="2"><addrs><addr address="5550001111" type="137"/></addrs></mms>
      <mms msg_box="2"><addrs><addr address="5550002222" type="137"/></addrs></mms>
    )xml", "tie.xml");
    // One sent message each, so the number met first is given. These messages have no date, which
    // does not matter here although the full read would leave them out.
    EXPECT_EQ(lexora::extract_owner_phone(tie), "5550001111");
    // An export without a sent MMS and a file that does not exist give the same answer, absent,
    // and neither throws.
    EXPECT_EQ(lexora::extract_owner_phone(write_export(dir, "", "none.xml")), std::nullopt);
    EXPECT_EQ(lexora::extract_owner_phone(dir / "absent.xml"), std::nullopt);
}

}  // namespace
