/*
 * Checks that sample values read back equal from the XML and the binary form, and that damaged,
 * oversized, too deeply nested or too numerous input ends in InvalidValueError. Inputs made to be
 * refused are laid out by hand: shared_reference_plist and nested_plist make the objects,
 * binary_plist puts header, offset table and trailer around them, and xml_plist wraps an XML body.
 * Some refusals run inside measure_cost, because a refusal that comes after the expansion has
 * already spent the time and memory.
 */
#include "lexora/formats/plist.h"

#include <cmath>

#include <gtest/gtest.h>

#include "lexora/core/errors.h"
#include "support/fixtures.h"
#include "support/resource_bound.h"

namespace plist = lexora::plist;
using casebind::test::MEGABYTE;
using casebind::test::measure_cost;

namespace {

// Fills from the last byte backwards, so the most significant byte comes first: 258 in 3 bytes
// becomes 00 01 02. Bits that do not fit in `size` bytes are dropped without notice, so the caller
// must choose a size that is wide enough.
std::string big_endian(std::uint64_t value, unsigned size) {
    std::string out(size, '\0');
    for (unsigned k = 0; k < size; ++k) out[size - 1 - k] = static_cast<char>((value >> (8 * k)) & 0xFF);
    return out;
}

// A binary property list laid out by hand: `objects` hold each object's bytes with references
// already written as `ref_size`-byte numbers.
std::string binary_plist(const std::vector<std::string>& objects, unsigned ref_size, std::uint64_t top) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    const std::uint64_t table = out.size();
    // The objects all start before the table, so a width that holds the table's offset holds
    // theirs as well. A table at 300 needs two bytes: 300 >> 8 is 1, 300 >> 16 is 0.
    unsigned offset_size = 1;
    while (offset_size < 8 && (table >> (8 * offset_size)) != 0) ++offset_size;
    for (std::uint64_t offset : offsets) out += big_endian(offset, offset_size);
    // The trailer is 32 bytes: six zeros, two widths and three 8-byte numbers. A reader finds it
    // by counting back from the end of the file, so nothing may follow it.
    out += std::string(6, '\0');
    out += static_cast<char>(offset_size);
    out += static_cast<char>(ref_size);
    out += big_endian(objects.size(), 8) + big_endian(top, 8) + big_endian(table, 8);
    return out;
}

// `levels` arrays, each holding `fan_out` references to the one below; one integer at the bottom.
std::string shared_reference_plist(int levels, int fan_out) {
    // The length is given because the second byte is zero, at which a plain literal would end.
    std::vector<std::string> objects = {std::string("\x10\x00", 2)};
    for (int level = 1; level <= levels; ++level) {
        // The low four bits hold the count, and 15 there means that a longer count follows, so
        // `fan_out` can be 14 at most.
        std::string array(1, static_cast<char>(0xA0 | fan_out));
        // Object n is the array of level n and object 0 the integer, so a reference is one less
        // than the array's own index.
        for (int k = 0; k < fan_out; ++k) array += static_cast<char>(level - 1);
        objects.push_back(array);
    }
    return binary_plist(objects, 1, static_cast<std::uint64_t>(levels));
}

// Arrays nested `depth` deep, an integer innermost.
std::string nested_plist(std::uint64_t depth) {
    std::vector<std::string> objects;
    // Each array refers to the next object, and the last one, at index depth - 1, to the integer.
    // References take three bytes because 100,000 is past the 65,535 that two can reach.
    for (std::uint64_t i = 0; i < depth; ++i) objects.push_back("\xA1" + big_endian(i + 1, 3));
    objects.push_back(std::string("\x10\x01", 2));
    return binary_plist(objects, 3, 0);
}

std::string xml_plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

std::string repeated(const std::string& part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// Holds values that are easy to get wrong: a string that XML must escape, 9.1, which has no exact
// binary fraction, and empty data. The date has no fraction of a second, since the XML form writes
// whole seconds and would lose it.
plist::Value sample() {
    plist::Value root{plist::Dict{}};
    root.set("Zeta", plist::Value(std::string("a < b & c")));
    root.set("Alpha", plist::Value(true));
    root.set("Count", plist::Value(std::int64_t{-5}));
    root.set("Ratio", plist::Value(9.1));
    root.set("Blob", plist::Value(lexora::Bytes{1, 2, 3}));
    root.set("Empty", plist::Value(lexora::Bytes{}));
    root.set("When", plist::Value(plist::Date::from_naive({2025, 6, 30, 9, 5, 7, 0})));
    root.set("List", plist::Value(plist::Array{plist::Value(1), plist::Value("x")}));
    root.set("Ref", plist::Value(plist::Uid{7}));
    return root;
}

// The keys are set out of order, so the sorted output is the writer's doing. The 250000 in the
// date's last field is gone from the text, empty data keeps both its tags, and nested data is
// indented as deep as its own tag.
TEST(Plist, XmlFormHasSortedKeysTabsAndDatesWithZ) {
    plist::Value root{plist::Dict{}};
    root.set("WasPasscodeSet", plist::Value(false));
    root.set("BackupKeyBag", plist::Value(lexora::Bytes{}));
    root.set("Date", plist::Value(plist::Date::from_naive({2026, 1, 23, 14, 3, 9, 250000})));
    root.set("Version", plist::Value("10.0"));
    root.set("Nested", plist::Value(plist::Dict{{"k", plist::Value(lexora::Bytes{'h', 'i'})}}));
    EXPECT_EQ(plist::to_xml(root),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>BackupKeyBag</key>\n"
              "\t<data>\n"
              "\t</data>\n"
              "\t<key>Date</key>\n"
              "\t<date>2026-01-23T14:03:09Z</date>\n"
              "\t<key>Nested</key>\n"
              "\t<dict>\n"
              "\t\t<key>k</key>\n"
              "\t\t<data>\n"
              "\t\taGk=\n"
              "\t\t</data>\n"
              "\t</dict>\n"
              "\t<key>Version</key>\n"
              "\t<string>10.0</string>\n"
              "\t<key>WasPasscodeSet</key>\n"
              "\t<false/>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(Plist, XmlAndBinaryFormsReadBackTheSameValues) {
    const plist::Value original = sample();
    for (const std::string& bytes : {plist::to_xml(original), plist::to_binary(original)}) {
        plist::Value back = plist::parse(bytes);
        for (const char* key : {"Zeta", "Alpha", "Count", "Ratio", "Blob", "Empty", "When", "List", "Ref"}) {
            // Stops the test at a missing key, because the next line dereferences the pointer.
            ASSERT_NE(back.find(key), nullptr) << key;
            EXPECT_EQ(*back.find(key), *original.find(key)) << key;
        }
    }
}

TEST(Plist, DamagedInputIsAFailureNotACrash) {
    EXPECT_THROW(plist::parse(std::string("not a plist")), lexora::InvalidValueError);
    EXPECT_THROW(plist::parse(std::string()), lexora::InvalidValueError);
    std::string binary = plist::to_binary(sample());
    // The trailer lies at the end, so the first half of the file has lost it.
    EXPECT_THROW(plist::parse(binary.substr(0, binary.size() / 2)), lexora::InvalidValueError);

    // A dictionary key holding U+0000 (UTF-16 "\u00e9\0b"): libplist would abort the process on it.
    const lexora::Bytes nul_key = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x63, 0x00, 0xe9, 0x00, 0x00, 0x00,
        0x62, 0x51, 0x78, 0x08, 0x0b, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x14};
    EXPECT_THROW(plist::parse(nul_key), lexora::InvalidValueError);
}

TEST(Plist, SharedReferencesThatWouldExplodeAreRefusedCheaply) {
    // Eight levels of fourteen references to the level below: under 200 bytes that libplist would
    // copy into 14^8 values.
    const std::string bomb = shared_reference_plist(8, 14);
    // Header 8, integer 2, arrays 8 * 15, offsets 9 and trailer 32 make 171 bytes.
    ASSERT_LT(bomb.size(), 200u);
    const auto cost = measure_cost([&] { EXPECT_THROW(plist::parse(bomb), lexora::InvalidValueError); });
    EXPECT_LT(cost.cpu_seconds, 1.0);
    EXPECT_LT(cost.peak_growth_bytes, 50 * MEGABYTE);
}

TEST(Plist, ExpansionIsCountedWithEveryReference) {
    struct Case {
        int levels;
        int fan_out;
        bool accepted;
    };
    // 1 + 14 + ... + 14^4 = 41,371 values are fine; one level more is 579,195.
    for (const Case& c : {Case{4, 14, true}, Case{5, 14, false}, Case{1, 14, true}}) {
        // Four levels are only five objects in the file; the total reaches 41,371 because the
        // integer counts once for each path that leads to it. Counting stored objects instead
        // would let the five-level file pass with six.
        const std::string bytes = shared_reference_plist(c.levels, c.fan_out);
        if (c.accepted) {
            EXPECT_TRUE(plist::parse(bytes).is_array()) << c.levels;
        } else {
            EXPECT_THROW(plist::parse(bytes), lexora::InvalidValueError) << c.levels;
        }
    }
}

TEST(Plist, DeepNestingAndCyclesAreRefusedBeforeLibplistRecurses) {
    const std::string chain = nested_plist(100'000);
    const auto cost = measure_cost([&] { EXPECT_THROW(plist::parse(chain), lexora::InvalidValueError); });
    EXPECT_LT(cost.cpu_seconds, 1.0);
    EXPECT_LT(cost.peak_growth_bytes, 50 * MEGABYTE);

    // The depth is that of the arrays alone; the integer inside them does not use up a level. The
    // limit itself and one more pin the boundary from both sides.
    EXPECT_NO_THROW(plist::parse(nested_plist(plist::MAX_PROPERTY_LIST_DEPTH)));
    EXPECT_THROW(plist::parse(nested_plist(plist::MAX_PROPERTY_LIST_DEPTH + 1)), lexora::InvalidValueError);

    // An array that holds itself.
    EXPECT_THROW(plist::parse(binary_plist({"\xA1\x00"}, 1, 0)), lexora::InvalidValueError);
}

TEST(Plist, XmlFormKeepsTheSameLimits) {
    const int depth = plist::MAX_PROPERTY_LIST_DEPTH;
    EXPECT_NO_THROW(plist::parse(xml_plist(repeated("<array>", depth) + "<true/>" + repeated("</array>", depth))));
    EXPECT_THROW(plist::parse(xml_plist(repeated("<array>", depth + 1) + "<true/>" + repeated("</array>", depth + 1))),
                 lexora::InvalidValueError);
    EXPECT_THROW(plist::parse(xml_plist(repeated("<array>", 100'000) + repeated("</array>", 100'000))),
                 lexora::InvalidValueError);
    // Nested only one array deep, so depth cannot be the reason for refusal: the total of 100,001
    // values is.
    EXPECT_THROW(plist::parse(xml_plist("<array>" + repeated("<true/>", 100'000) + "</array>")),
                 lexora::InvalidValueError);
    // Comments and empty containers neither nest nor count.
    EXPECT_NO_THROW(plist::parse(xml_plist("<!-- <array> --><array>" + repeated("<array/>", 1000) + "</array>")));
}

TEST(Plist, FilesLargerThanAllowedAreRefusedBeforeParsing) {
    casebind::test::TempDir dir;
    const std::string xml = plist::to_xml(sample());
    const std::filesystem::path file = dir / "Info.plist";
    casebind::test::write_file(file, xml);
    // The limit is inclusive: a file of exactly that many bytes is read, and one byte less of
    // allowance refuses it.
    EXPECT_NO_THROW(plist::read_file(file, xml.size()));
    EXPECT_THROW(plist::read_file(file, xml.size() - 1), lexora::InvalidValueError);
}

TEST(Plist, DatesBeyondWhatACalendarShowsAreAbsent) {
    plist::Value dict{plist::Dict{}};
    dict.set("Fine", plist::Value(plist::Date{0}));
    // Converting a double to an integer type that cannot hold it is undefined in C++. That goes
    // for 1e300 and for NaN, so such dates must be caught before any calendar arithmetic in
    // integers.
    dict.set("Huge", plist::Value(plist::Date{1e300}));
    dict.set("NotANumber", plist::Value(plist::Date{std::nan("")}));
    // A string is not taken for a date, even when it reads like one.
    dict.set("Text", plist::Value("2024-01-01"));
    ASSERT_TRUE(dict.date_at("Fine"));
    EXPECT_EQ(dict.date_at("Fine")->iso8601(), "1970-01-01T00:00:00");
    EXPECT_FALSE(dict.date_at("Huge"));
    EXPECT_FALSE(dict.date_at("NotANumber"));
    EXPECT_FALSE(dict.date_at("Text"));
    EXPECT_FALSE(dict.date_at("Missing"));
}

TEST(Plist, XmlKeyedArchiveReferencesBecomeUids) {
    // XML has no element for a Uid, so a dictionary whose single key is CF$UID stands for it.
    // `other` has a second key and must stay a dictionary, or its x would be lost.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>root</key><dict><key>CF$UID</key><integer>1</integer></dict>"
        "<key>other</key><dict><key>CF$UID</key><integer>2</integer><key>x</key><integer>3</integer></dict>"
        "</dict></plist>";
    plist::Value v = plist::parse(xml);
    ASSERT_TRUE(v.find("root")->as_uid());
    EXPECT_EQ(v.find("root")->as_uid()->value, 1u);
    EXPECT_TRUE(v.find("other")->is_dict());
}

}  // namespace
