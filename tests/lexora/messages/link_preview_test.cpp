/*
 * Checks how link-preview metadata is read from keyed-archive property lists. The archive() helper
 * wraps a list of objects the way the parser expects, and `Uid{n}` inside it refers to the object
 * at index n, counted from 0. The parser looks for a dictionary with an originalURL key, resolves
 * its fields and returns a LinkPreview, or nullopt when no address can be read. Logging is part of
 * the contract: a payload that cannot be read as an archive leaves one debug line, while one that
 * is merely no preview leaves none.
 */
#include "lexora/messages/link_preview.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lexora/core/app_logger.h"
#include "lexora/formats/plist.h"
#include "support/fixtures.h"
#include "support/log_records.h"

namespace {

using lexora::Bytes;
using lexora::LinkPreview;
using lexora::parse_rich_link_metadata;
using lexora::plist::Array;
using lexora::plist::Dict;
using lexora::plist::Uid;
using lexora::plist::Value;
using std::nullopt;
using std::optional;
using std::string;

Bytes bytes_of(const string& s) { return Bytes(s.begin(), s.end()); }

// A keyed archive around `objects`, padded with "$null" entries up to `count` objects.
Bytes archive(Array objects, std::size_t count = 10, const char* archiver = "NSKeyedArchiver") {
    while (objects.size() < count) objects.emplace_back("$null");
    // The root reference names object 1, where most tests put the metadata. It does not decide the
    // search: one of the field rules has its metadata at index 2 and is still found.
    Value root(Dict{{"$version", 100000},
                    {"$archiver", archiver},
                    {"$top", Dict{{"root", Uid{1}}}},
                    {"$objects", std::move(objects)}});
    return bytes_of(lexora::plist::to_binary(root));
}

// The log's records while `log` lived, as "LEVEL message".
std::vector<string> texts(casebind::test::LogRecords& log) {
    std::vector<string> lines;
    for (const auto& [level, message] : log.records()) lines.push_back(string(lexora::level_name(level)) + " " + message);
    return lines;
}

// Keeps JSON null apart from an empty text, which would be a value.
optional<string> text_or_null(const nlohmann::json& value) {
    return value.is_null() ? nullopt : optional<string>(value.get<string>());
}

optional<std::int64_t> int_or_null(const nlohmann::json& value) {
    return value.is_null() ? nullopt : optional<std::int64_t>(value.get<std::int64_t>());
}

TEST(LinkPreview, EveryRealPayloadGivesItsExpectedRecord) {
    SKIP_WITHOUT_SHARED_FIXTURE(expected_path, "ios/link-preview/expected.json");
    std::ifstream in(expected_path);
    const auto expected = nlohmann::json::parse(in);
    // Stops the test if the set of samples changes, so a shortened list cannot pass unnoticed.
    ASSERT_EQ(expected.size(), 8u);
    // Lives across the whole loop, so a line logged for any of the payloads shows up in the check
    // at the end.
    casebind::test::LogRecords watch;
    for (const auto& [name, entry] : expected.items()) {
        const auto got = parse_rich_link_metadata(bytes_of(casebind::test::read_file(expected_path.parent_path() / name)));
        // A null entry is a payload that must give no preview.
        if (entry.is_null()) {
            EXPECT_EQ(got, nullopt) << name;
            continue;
        }
        LinkPreview want;
        want.url = entry["url"].get<string>();
        want.title = text_or_null(entry["title"]);
        want.summary = text_or_null(entry["summary"]);
        want.site_name = text_or_null(entry["site_name"]);
        want.image_index = int_or_null(entry["image_index"]);
        want.icon_index = int_or_null(entry["icon_index"]);
        EXPECT_EQ(got, want) << name;
    }
    // Real payloads that are no link preview are still readable archives: nothing to log.
    EXPECT_TRUE(texts(watch).empty());
}

TEST(LinkPreview, ReadsTheMetadataObjectThroughReferences) {
    // URL leads to object 2, whose NS.relative leads to object 4, the page address; it wins over
    // originalURL in object 3. The summary stands in place without a reference, and both forms
    // must work. These are nine objects, and archive() adds a tenth to reach the minimum.
    const Bytes payload = archive({
        "$null",
        Dict{{"originalURL", Uid{3}},
             {"URL", Uid{2}},
             {"title", Uid{5}},
             {"summary", "A summary"},
             {"siteName", Uid{6}},
             {"image", Uid{7}},
             {"icon", Uid{8}}},
        Dict{{"NS.base", Uid{0}}, {"NS.relative", Uid{4}}},
        "https://original.example/",
        "https://example.com/page",
        "Title",
        "Example",
        Dict{{"richLinkImageAttachmentSubstituteIndex", 1}},
        Dict{{"richLinkImageAttachmentSubstituteIndex", 0}},
    });
    LinkPreview want;
    want.url = "https://example.com/page";
    want.title = "Title";
    want.summary = "A summary";
    want.site_name = "Example";
    want.image_index = 1;
    // Index 0 is a real value here, distinct from an absent index.
    want.icon_index = 0;
    EXPECT_EQ(parse_rich_link_metadata(payload), want);
}

struct Case {
    const char* what;
    Array objects;
    optional<LinkPreview> expected;
};

// Leaves the optional fields absent, so a comparison with it also proves that nothing else was
// filled in.
LinkPreview preview(string url) {
    LinkPreview p;
    p.url = std::move(url);
    return p;
}

LinkPreview with_title(LinkPreview p, string title) {
    p.title = std::move(title);
    return p;
}

TEST(LinkPreview, FieldRules) {
    // An unusable URL falls back to originalURL, and without text in either there is no preview;
    // other unusable fields are merely left absent. In the once-only row, URL and title lead to
    // objects 2 and 3, which are themselves references to object 4 and are not followed further.
    // `Uid{10}` is the first index beyond the ten objects, whose last is 9.
    const Case cases[] = {
        {"originalURL when there is no URL", {"$null", Dict{{"originalURL", "https://a.example"}}}, preview("https://a.example")},
        {"originalURL when URL is empty",
         {"$null", Dict{{"originalURL", "https://a.example"}, {"URL", ""}}}, preview("https://a.example")},
        {"originalURL through a URL object", {"$null", Dict{{"originalURL", Uid{2}}}, Dict{{"NS.relative", "https://b.example"}}},
         preview("https://b.example")},
        {"URL and originalURL lead to no text",
         {"$null", Dict{{"originalURL", Uid{2}}, {"URL", Uid{3}}}, Dict{{"NS.relative", 4}}, 7}, nullopt},
        {"empty originalURL and no URL", {"$null", Dict{{"originalURL", ""}}}, nullopt},
        {"references are followed once only",
         {"$null", Dict{{"originalURL", "https://o.example"}, {"URL", Uid{2}}, {"title", Uid{3}}}, Uid{4}, Uid{4},
          "https://never.example"},
         preview("https://o.example")},
        {"reference beyond the objects stays unresolved",
         {"$null", Dict{{"originalURL", "https://o.example"}, {"title", Uid{10}}, {"image", Uid{99}}}},
         preview("https://o.example")},
        {"image without a substitute index",
         {"$null", Dict{{"originalURL", "https://o.example"}, {"title", "T"}, {"image", Uid{2}}}, Dict{{"other", 1}}},
         with_title(preview("https://o.example"), "T")},
        {"first dictionary with originalURL is the metadata",
         {"$null", Dict{{"title", "no url here"}}, Dict{{"originalURL", "https://first.example"}, {"title", "First"}},
          Dict{{"originalURL", "https://second.example"}}},
         with_title(preview("https://first.example"), "First")},
        {"no metadata object", {"$null", Dict{{"URL", "https://a.example"}}}, nullopt},
    };
    // The default count pads each row to ten objects, so no row fails for being too small.
    for (const auto& c : cases) EXPECT_EQ(parse_rich_link_metadata(archive(c.objects)), c.expected) << c.what;
}

TEST(LinkPreview, NeedsTenObjectsAndTheKeyedArchiver) {
    const Array objects = {"$null", Dict{{"originalURL", "https://a.example"}}};
    // Nine objects are one too few; the same content with ten is accepted on the next line.
    EXPECT_EQ(parse_rich_link_metadata(archive(objects, 9)), nullopt);
    EXPECT_EQ(parse_rich_link_metadata(archive(objects, 10)), preview("https://a.example"));
    EXPECT_EQ(parse_rich_link_metadata(archive(objects, 10, "NSArchiver")), nullopt);

    // Ten objects, each with an originalURL, leave the absent $archiver as the only reason to
    // refuse.
    Value no_archiver(Dict{{"$objects", Array(10, Value(Dict{{"originalURL", "https://a.example"}}))}});
    EXPECT_EQ(parse_rich_link_metadata(bytes_of(lexora::plist::to_binary(no_archiver))), nullopt);
    Value no_objects(Dict{{"$archiver", "NSKeyedArchiver"}});
    EXPECT_EQ(parse_rich_link_metadata(bytes_of(lexora::plist::to_binary(no_objects))), nullopt);
}

TEST(LinkPreview, XmlArchivesWork) {
    // Written without references: the XML form spells them as CF$UID dictionaries.
    Array objects = {"$null", Dict{{"originalURL", "https://x.example"},
                                   {"icon", Dict{{"richLinkImageAttachmentSubstituteIndex", 2}}}}};
    while (objects.size() < 10) objects.emplace_back("$null");
    // Leaves out $version and $top, which shows that the parser needs neither.
    Value root(Dict{{"$archiver", "NSKeyedArchiver"}, {"$objects", objects}});
    LinkPreview want = preview("https://x.example");
    // The icon dictionary stands directly in the field, so its index is found without following a
    // reference.
    want.icon_index = 2;
    EXPECT_EQ(parse_rich_link_metadata(bytes_of(lexora::plist::to_xml(root))), want);
}

TEST(LinkPreview, UnreadablePayloadsLogOneDebugLine) {
    // These fail on structure: no property list at all, a top level that is no dictionary, and
    // $objects holding a text instead of an array.
    const struct {
        const char* what;
        Bytes payload;
    } cases[] = {
        {"no property list", bytes_of("certainly not a property list")},
        {"array at the top", bytes_of(lexora::plist::to_binary(Value(Array{"a", "b"})))},
        {"objects of the wrong type",
         bytes_of(lexora::plist::to_binary(Value(Dict{{"$archiver", "NSKeyedArchiver"}, {"$objects", "x"}})))},
    };
    for (const auto& c : cases) {
        // Created anew for each case, so the count of one below belongs to that payload alone.
        casebind::test::LogRecords watch;
        EXPECT_EQ(parse_rich_link_metadata(c.payload), nullopt) << c.what;
        const auto records = texts(watch);
        // Has to be an ASSERT, because the next line reads records[0].
        ASSERT_EQ(records.size(), 1u) << c.what;
        // Searching at position 0 only makes this a prefix test; the reason that follows the colon
        // is left open.
        EXPECT_EQ(records[0].rfind("DEBUG Failed to parse rich link metadata: ", 0), 0u) << records[0];
    }

    // An empty payload and a readable archive with too few objects are ordinary cases of no
    // preview, so they must stay silent.
    casebind::test::LogRecords quiet;
    EXPECT_EQ(parse_rich_link_metadata(Bytes{}), nullopt);
    EXPECT_EQ(parse_rich_link_metadata(archive({"$null"}, 3)), nullopt);
    EXPECT_TRUE(texts(quiet).empty());
}

// A damaged binary archive whose dictionary key is a UTF-16 text holding U+0000. libplist
// (2.2) asserts on such keys while the dictionary is walked, which would end the whole process;
// the property-list layer refuses them first. Run in a child process so that an abort fails
// this test alone.
TEST(LinkPreview, KeyWithNulCharacterIsJustUnreadable) {
    const Bytes payload = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd2, 0x01, 0x02, 0x03, 0x04, 0x59, 0x24, 0x61, 0x72,
        0x63, 0x68, 0x69, 0x76, 0x65, 0x72, 0x63, 0x00, 0xe9, 0x00, 0x00, 0x00, 0x62, 0x5f, 0x10, 0x0f, 0x4e,
        0x53, 0x4b, 0x65, 0x79, 0x65, 0x64, 0x41, 0x72, 0x63, 0x68, 0x69, 0x76, 0x65, 0x72, 0x51, 0x78, 0x08,
        0x0d, 0x17, 0x1e, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x32};
    // The child has to end by itself with a status: 0 when no preview came back, 1 when one did.
    // An abort ends it by a signal instead, which does not count as exiting with code 0.
    EXPECT_EXIT(
        {
            const bool absent = !parse_rich_link_metadata(payload);
            std::exit(absent ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
