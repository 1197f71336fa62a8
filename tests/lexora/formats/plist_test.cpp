#include "lexora/formats/plist.h"

#include <cmath>

#include <gtest/gtest.h>

#include "lexora/core/errors.h"

namespace plist = lexora::plist;

namespace {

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
            ASSERT_NE(back.find(key), nullptr) << key;
            EXPECT_EQ(*back.find(key), *original.find(key)) << key;
        }
    }
}

TEST(Plist, DamagedInputIsAFailureNotACrash) {
    EXPECT_THROW(plist::parse(std::string("not a plist")), lexora::InvalidValueError);
    EXPECT_THROW(plist::parse(std::string()), lexora::InvalidValueError);
    std::string binary = plist::to_binary(sample());
    EXPECT_THROW(plist::parse(binary.substr(0, binary.size() / 2)), lexora::InvalidValueError);

    // A dictionary key holding U+0000 (UTF-16 "\u00e9\0b"): libplist would abort the process on it.
    const lexora::Bytes nul_key = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x63, 0x00, 0xe9, 0x00, 0x00, 0x00,
        0x62, 0x51, 0x78, 0x08, 0x0b, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x14};
    EXPECT_THROW(plist::parse(nul_key), lexora::InvalidValueError);
}

TEST(Plist, DatesBeyondWhatACalendarShowsAreAbsent) {
    plist::Value dict{plist::Dict{}};
    dict.set("Fine", plist::Value(plist::Date{0}));
    dict.set("Huge", plist::Value(plist::Date{1e300}));
    dict.set("NotANumber", plist::Value(plist::Date{std::nan("")}));
    dict.set("Text", plist::Value("2024-01-01"));
    ASSERT_TRUE(dict.date_at("Fine"));
    EXPECT_EQ(dict.date_at("Fine")->iso8601(), "1970-01-01T00:00:00");
    EXPECT_FALSE(dict.date_at("Huge"));
    EXPECT_FALSE(dict.date_at("NotANumber"));
    EXPECT_FALSE(dict.date_at("Text"));
    EXPECT_FALSE(dict.date_at("Missing"));
}

TEST(Plist, XmlKeyedArchiveReferencesBecomeUids) {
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
