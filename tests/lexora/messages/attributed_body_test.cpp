/*
 * Checks how message text is recovered from an attributed-body blob, first through the public
 * function and then through its helpers. Most blobs are put together from a marker, a length
 * prefix, the text and perhaps a terminator. With a terminator the full span can answer; without
 * one the length prefix has to, which is how the tables choose the path they exercise. A property
 * list is the fallback, and its text comes back exactly as stored, while text found in the bytes
 * is cleaned. Absent text is nullopt, not an empty string.
 */
#include "lexora/messages/attributed_body.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lexora/formats/plist.h"
#include "support/fixtures.h"

namespace {

using lexora::Bytes;
using lexora::extract_text_from_attributed_body;
using std::nullopt;
using std::optional;
using std::string;

// The two markers differ in a single byte, 0x95 against 0x94. The text's length prefix starts
// right after the '+'.
const string kMarker1("NSString\x01\x95\x84\x01+", 13);
const string kMarker2("NSString\x01\x94\x84\x01+", 13);
// Either sequence ends a full span, and the one found first wins.
const string kTerminator1("\x86\x84\x02", 3);
const string kTerminator2("\x92\x84\x84\x84\x0c" "NSDictionary", 17);
const string kHeader("\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@", 18);

Bytes bytes_of(const string& s) { return Bytes(s.begin(), s.end()); }

// Stored texts use literal bytes so that NUL and high bytes survive.
string raw(std::initializer_list<unsigned char> bytes) { return string(bytes.begin(), bytes.end()); }

// Takes a string so that tests can join blobs with `+`; embedded NULs survive because the
// conversion goes by size.
optional<string> extract(const string& blob) { return extract_text_from_attributed_body(bytes_of(blob)); }

TEST(AttributedBody, EveryRealBlobGivesItsExpectedText) {
    // `dir` is the path of expected.json itself, and the blobs lie beside it, hence parent_path()
    // below.
    SKIP_WITHOUT_SHARED_FIXTURE(dir, "ios/attributed-body/expected.json");
    std::ifstream in(dir);
    const auto expected = nlohmann::json::parse(in);
    ASSERT_EQ(expected.size(), 29u);
    for (const auto& [name, entry] : expected.items()) {
        const string blob = casebind::test::read_file(dir.parent_path() / name);
        // A null entry marks a blob that must give no text at all.
        const optional<string> want =
            entry["expected_text"].is_null() ? nullopt : optional<string>(entry["expected_text"].get<string>());
        EXPECT_EQ(extract(blob), want) << name;
    }
}

TEST(AttributedBody, AbsentForEmptyInput) {
    EXPECT_EQ(extract_text_from_attributed_body(Bytes{}), nullopt);
    EXPECT_EQ(extract_text_from_attributed_body(lexora::ByteSpan{}), nullopt);
}

struct Case {
    const char* what;
    string blob;
    optional<string> expected;
};

// Rows with a terminator test the full span. In the emoji row three bytes of a four-byte character
// are left; they are dropped, and the space before them is then trimmed, giving "Yes". Twenty 0xFF
// bytes are more than the span decoder will drop, so the prefix 0x02 supplies "ok". Marker 1 is
// preferred even where marker 2 stands earlier in the blob. In the window row the '+' is the 21st
// byte after "NSString", one too far.
TEST(AttributedBody, ByteStrategiesInTheirOrder) {
    const string junk = "junk";  // text that is not followed by any terminator
    const Case cases[] = {
        {"full span after marker 2", kMarker2 + "\x05Hello" + kTerminator1, "Hello"},
        {"no terminator: length prefix", kMarker2 + "\x05Hello", "Hello"},
        {"full span ignores what the 0x81 length says", kHeader + kMarker1 + raw({0x81, 0x2C, 0x01}) + "Hi there" +
                                                          kTerminator1,
         "Hi there"},
        {"span ends at the earliest terminator", kMarker1 + "\x03" "abc" + kTerminator2 + "def" + kTerminator1, "abc"},
        {"truncated four-byte emoji is dropped", kMarker1 + "\x09Yes \xF0\x9F\x98" + kTerminator1, "Yes"},
        {"undecodable span falls back to the length prefix",
         kMarker1 + "\x02ok" + string(20, '\xFF') + kTerminator1, "ok"},
        {"marker 1 wins over marker 2", kMarker2 + "\x03two" + kTerminator1 + kMarker1 + "\x03one" + kTerminator1,
         "one"},
        {"only U+FFFC and spaces: later strategies still run",
         kMarker1 + "\x05 \xEF\xBF\xBC " + kTerminator1 + kMarker2 + "\x03" "abc", "abc"},
        {"only U+FFFC and spaces everywhere", kMarker1 + "\x05 \xEF\xBF\xBC " + kTerminator1, nullopt},
        {"text is cleaned", kMarker1 + "\x0b\xEF\xBF\xBC\t hi \xE3\x80\x80" + kTerminator1, "hi"},
        {"generic anchor with another class version", "NSString\x01\x96\x84\x01+\x05Hello" + junk, "Hello"},
        {"generic anchor: '+' beyond its 20-byte window", "NSString" + string(20, 'x') + "+\x05Hello", nullopt},
        {"surrogate code point is not UTF-8", kMarker1 + "\x03\xED\xA0\x80" + junk, nullopt},
        {"overlong form is not UTF-8", kMarker1 + string("\x02\xC0\x80", 3) + junk, nullopt},
        {"code point above U+10FFFF is not UTF-8", kMarker1 + "\x04\xF4\x90\x80\x80" + junk, nullopt},
        {"no marker, no anchor, no property list", "just some bytes", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract(c.blob), c.expected) << c.what;
}

// A first byte below 0x80 is the length itself. 0x81 is followed by one length byte and 0x82 by
// two, each then by a type byte. Other values with the high bit set give the number of length
// bytes in their low seven bits, so 0x83 means three, and the type byte after them is optional.
// With type 1 the length counts characters: 3 characters of "a", "é" and "€" take 1 + 2 + 3 = 6
// bytes.
TEST(AttributedBody, LengthPrefixForms) {
    const string junk = "junk";  // no terminator, so the full span never answers
    // A byte length beyond the blob gives no text, whereas a huge character count stops at the end
    // of the blob and still yields "Hi". A count whose last step overshoots fails: in the last
    // row, 0xF0 claims four bytes where two remain.
    const Case cases[] = {
        {"below 0x80", kMarker1 + "\x05Hello" + junk, "Hello"},
        {"below 0x80 shorter than the run", kMarker1 + "\x02Hello" + junk, "He"},
        {"0x81 with type byte 0", kMarker1 + raw({0x81, 0x05, 0x00}) + "Hello" + junk, "Hello"},
        {"0x81 type byte of any value is consumed", kMarker1 + raw({0x81, 0x05, 0x07}) + "Hello" + junk, "Hello"},
        {"0x81 with type byte 1 counts characters", kMarker1 + raw({0x81, 0x03, 0x01}) + "a\xC3\xA9\xE2\x82\xAC" + junk,
         "a\xC3\xA9\xE2\x82\xAC"},
        {"0x82 big-endian", kMarker1 + raw({0x82, 0x00, 0x05, 0x00}) + "Hello" + junk, "Hello"},
        {"0x82 with type byte 1", kMarker1 + raw({0x82, 0x00, 0x02, 0x01}) + "\xC3\xA9\xE2\x82\xAC" + junk,
         "\xC3\xA9\xE2\x82\xAC"},
        {"high bit, n bytes, no type byte", kMarker1 + raw({0x83, 0x00, 0x00, 0x05}) + "Hello" + junk, "Hello"},
        {"high bit, n bytes, type byte 0", kMarker1 + raw({0x83, 0x00, 0x00, 0x05, 0x00}) + "Hello" + junk, "Hello"},
        {"high bit, n bytes, type byte 1",
         kMarker1 + raw({0x84, 0x00, 0x00, 0x00, 0x02, 0x01}) + "\xC3\xA9\xE2\x82\xAC" + junk, "\xC3\xA9\xE2\x82\xAC"},
        {"0x80: a length of 0", kMarker1 + raw({0x80}) + "Hello" + junk, nullopt},
        {"high bit, length bytes past the end", kMarker1 + raw({0x8A, 0x00, 0x05}), nullopt},
        {"high bit, huge length", kMarker1 + raw({0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + "Hi",
         nullopt},
        {"high bit, huge character count walks to the end",
         kMarker1 + raw({0x90}) + string(15, '\xFF') + raw({0xFF, 0x01}) + "Hi", "Hi"},
        {"length past the end", kMarker1 + "\x7FHello", nullopt},
        {"character count stepping past the end", kMarker1 + raw({0x81, 0x02, 0x01}) + "a\xF0\x9F", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract(c.blob), c.expected) << c.what;
}

TEST(AttributedBody, ReadingPastTheEndIn0x81Or0x82AbandonsEverything) {
    // The full span cannot start, and the length prefix reads beyond the blob.
    EXPECT_EQ(extract(kMarker1 + raw({0x81})), nullopt);
    // The length byte is there but the type byte is not, and 0x81 requires both.
    EXPECT_EQ(extract(kHeader + kMarker1 + raw({0x81, 0x05})), nullopt);
    EXPECT_EQ(extract(kMarker1 + raw({0x82, 0x00, 0x05})), nullopt);

    // Marker 2 further on would give "abc", but marker 1's prefix gives up the whole extraction...
    const string readable_by_marker2 = kMarker2 + "\x03" "abc" + kMarker1;
    // Marker 1 is tried first although it stands later in the blob, so its broken prefix is met
    // before marker 2 gets a turn.
    EXPECT_EQ(extract(readable_by_marker2 + raw({0x81, 0x05})), nullopt);
    // ...while a high-bit form running past the end only moves on to the next marker.
    EXPECT_EQ(extract(readable_by_marker2 + raw({0x85, 0x00})), "abc");
}

TEST(AttributedBody, PropertyListFallback) {
    using lexora::plist::Dict;
    using lexora::plist::Value;
    // The first recognised key that is present decides, even when its value is no text: NSString
    // holding 5 gives nothing although "string" holds "x". Spaces and U+FFFC stay in place here.
    const Case cases[] = {
        {"NS.string kept as stored", lexora::plist::to_binary(Value(Dict{{"NS.string", "  hello \xEF\xBF\xBC"}})),
         "  hello \xEF\xBF\xBC"},
        {"NSString before NS.string, whatever the file order",
         lexora::plist::to_binary(Value(Dict{{"string", "c"}, {"NS.string", "b"}, {"NSString", "a"}})), "a"},
        {"plain string key", lexora::plist::to_xml(Value(Dict{{"string", " s"}})), " s"},
        {"top-level text", lexora::plist::to_xml(Value(" top ")), " top "},
        {"dictionary without the keys", lexora::plist::to_binary(Value(Dict{{"other", "x"}})), nullopt},
        {"first key present holds no text", lexora::plist::to_binary(Value(Dict{{"NSString", 5}, {"string", "x"}})),
         nullopt},
        {"array at the top", lexora::plist::to_binary(Value(lexora::plist::Array{"x"})), nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract(c.blob), c.expected) << c.what;
}

TEST(AttributedBodyHelpers, CharacterWalkLooksAtLeadBytesOnly) {
    // The characters take 1, 2, 3 and 1 bytes, 7 in total. The result is a distance from the start
    // offset, so one character from offset 1 gives 2.
    const Bytes text = bytes_of("a\xC3\xA9\xE2\x82\xAC" "b");
    EXPECT_EQ(lexora::detail::utf8_char_count_to_bytes(text, 0, 3), 6u);
    // A count larger than the text stops at its end.
    EXPECT_EQ(lexora::detail::utf8_char_count_to_bytes(text, 1, 1), 2u);
    EXPECT_EQ(lexora::detail::utf8_char_count_to_bytes(text, 0, 100), 7u);
    EXPECT_EQ(lexora::detail::utf8_char_count_to_bytes(text, 7, 3), 0u);
    // A four-byte lead at the last position steps three bytes past the end.
    EXPECT_EQ(lexora::detail::utf8_char_count_to_bytes(bytes_of("a\xF0"), 0, 5), 5u);
}

TEST(AttributedBodyHelpers, TextStartAfterLength) {
    using lexora::detail::streamtyped_text_start_after_length;
    // The expected number is the index of the first text byte, not the text's length. For 0x83
    // that is 1 + 3 = 4, or 5 when a type byte follows. A letter such as 'H' is far above 3, which
    // is how text directly after the length bytes is told from a type byte.
    const struct {
        string blob;
        optional<std::size_t> expected;
    } cases[] = {
        {"", nullopt},
        {"\x05" "abcde", 1},
        {raw({0x81, 0x05, 0x00}), 3},
        {raw({0x81, 0x05}), nullopt},
        {raw({0x82, 0x00, 0x05, 0x00}), 4},
        {raw({0x82, 0x00, 0x05}), nullopt},
        {raw({0x83, 0x00, 0x00, 0x05, 0x03}), 5},  // a type byte up to 3 is skipped
        {raw({0x83, 0x00, 0x00, 0x05, 0x04}), 4},
        {raw({0x83, 0x00, 0x00, 0x05}), 4},        // may end exactly at the end
        {raw({0x83, 0x00, 0x00}), nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(streamtyped_text_start_after_length(bytes_of(c.blob), 0), c.expected);
}

TEST(AttributedBodyHelpers, SpanDecoding) {
    using lexora::detail::decode_utf8_attributed_span;
    EXPECT_EQ(decode_utf8_attributed_span(bytes_of("abc" + kTerminator1), 0), "abc");
    EXPECT_EQ(decode_utf8_attributed_span(bytes_of("abc" + kTerminator1), 1), "bc");
    EXPECT_EQ(decode_utf8_attributed_span(bytes_of("abc"), 0), nullopt);
    // The search starts at the given offset, so a terminator that begins before it is not found.
    EXPECT_EQ(decode_utf8_attributed_span(bytes_of(kTerminator1 + "abc"), 1), nullopt);
    // Fifteen broken trailing bytes are dropped; sixteen are too many.
    EXPECT_EQ(decode_utf8_attributed_span(bytes_of("ok" + string(15, '\xFF') + kTerminator1), 0), "ok");
    // With sixteen broken bytes, fifteen removals still leave one 0xFF, and nothing decodes.
    EXPECT_EQ(decode_utf8_attributed_span(bytes_of("ok" + string(16, '\xFF') + kTerminator1), 0), nullopt);
    // The first shortening that decodes decides, even when it cleans to nothing.
    EXPECT_EQ(decode_utf8_attributed_span(bytes_of(" \xFF" + kTerminator1), 0), nullopt);
    // Dropping the one bad byte leaves an empty text, which counts as absent.
    EXPECT_EQ(decode_utf8_attributed_span(bytes_of("\xFF" + kTerminator1), 0), nullopt);
}

TEST(AttributedBodyHelpers, CleaningRemovesObjectReplacementAndTrimsTheWhitespaceSet) {
    using lexora::detail::clean_attributed_body_text;
    const struct {
        optional<string> text;
        optional<string> expected;
    } cases[] = {
        {nullopt, nullopt},
        {"", nullopt},
        {" \t\r\n", nullopt},
        {"\xEF\xBF\xBC", nullopt},
        {"a\xEF\xBF\xBC" "b", "ab"},
        {" \xEF\xBF\xBC a b \xEF\xBF\xBC ", "a b"},
        {"\x1C\x1F\xC2\x85\xC2\xA0x\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", "x"},
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},
        // Not in the set: zero-width space, byte order mark, next-line's neighbours.
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
        {"\xC2\x84x\xC2\x86", "\xC2\x84x\xC2\x86"},
        {"\x1Bx", "\x1Bx"},
    };
    // The placeholder keeps the row with an absent text recognisable in a failure message.
    for (const auto& c : cases) EXPECT_EQ(clean_attributed_body_text(c.text), c.expected) << c.text.value_or("<absent>");
}

TEST(AttributedBodyHelpers, StrictUtf8) {
    using lexora::detail::is_valid_utf8;
    // The last three are the edges of the valid ranges: U+D7FF and U+E000 on either side of the
    // surrogates, and U+10FFFF, the highest code point.
    for (const char* good : {"", "plain", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
                             "\xEE\x80\x80", "\xF4\x8F\xBF\xBF"}) {
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    }
    // Covers a lone continuation byte, overlong forms (0xE0 0x9F 0xBF would be U+07FF in three
    // bytes), both ends of the surrogate range, values above U+10FFFF, truncated sequences, and
    // 0x28 where a continuation byte belongs.
    for (const char* bad : {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
                            "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xC3",
                            "\xE2\x82", "\xF0\x9F\x98", "\xE2\x28\xAC"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    // The explicit length matters: without it the string would end at the NUL and only "a" would
    // be tested.
    EXPECT_TRUE(is_valid_utf8(string("a\0b", 3)));
}

}  // namespace
