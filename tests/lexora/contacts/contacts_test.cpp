/*
 * Checks how phone numbers and address-book entries become display names, conversation titles,
 * subtitles and filename prefixes. A conversation key holds one or more addresses joined by "|";
 * the parts are looked up in a PhoneMap and the results joined into one text. One test fills the
 * shared lexora::PHONE_MAP and empties it again; the others hand over their own map or none. Tests
 * that expect formatted numbers run or skip by demo_mode::ENABLED, since demo builds print masked
 * ones.
 */
#include "lexora/contacts/contacts.h"

#include <map>

#include <gtest/gtest.h>

#include "lexora/contacts/demo_mode.h"

namespace {

using lexora::PhoneMap;

// Keys written in several forms, placeholders among the names.
const PhoneMap kMap = {
    {"+1 (512) 234-4455", "John Doe"},
    {"512.345.5566", "Jane Smith"},
    {"5124567788", "(Unknown: 512-456-7788)"},
    {"5125550000", "Unknown"},
};

// +1 (512) 234-4455 leaves eleven digits with a leading 1, which is dropped before grouping 3-3-4.
// +44 20 7946 0958 leaves twelve, so it keeps its plus sign and spaces.
TEST(FormatPhoneDisplay, TenDigitNumbersAreDashedOtherTextsStayAsPassed) {
    if (lexora::demo_mode::ENABLED) GTEST_SKIP() << "numbers are masked in demo builds";
    const std::pair<const char*, const char*> cases[] = {
        {"15122344455", "512-234-4455"},   {"512.234.4455", "512-234-4455"},
        {"+1 (512) 234-4455", "512-234-4455"}, {"4455", "4455"},
        {"+44 20 7946 0958", "+44 20 7946 0958"}, {"", ""},
        {"25122344455", "25122344455"},    // 11 digits not starting with 1
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(lexora::format_phone_display(input), expected) << input;
}

TEST(IsRealContactName, PlaceholdersAndEmptyAreNotNames) {
    EXPECT_TRUE(lexora::is_real_contact_name("John Doe"));
    EXPECT_TRUE(lexora::is_real_contact_name("unknown"));  // only the exact placeholder texts count
    EXPECT_FALSE(lexora::is_real_contact_name(std::nullopt));
    EXPECT_FALSE(lexora::is_real_contact_name(""));
    EXPECT_FALSE(lexora::is_real_contact_name("Unknown"));
    EXPECT_FALSE(lexora::is_real_contact_name("null"));
    EXPECT_FALSE(lexora::is_real_contact_name("(Unknown: 512-456-7788)"));
}

// Both 512 555 entries stand for the same number, so their order settles the answer. PhoneMap has
// to keep the order written here: sorted by key, "+1 512 555 0000" would come before "5125550000"
// and the first expectation would turn true.
TEST(PhoneHasRealName, TheFirstMatchingEntryDecides) {
    const PhoneMap map = {{"5125550000", "Unknown"}, {"+1 512 555 0000", "Real Name"}, {"5122344455", "John"}};
    EXPECT_FALSE(lexora::phone_has_real_name("(512) 555-0000", &map));
    EXPECT_TRUE(lexora::phone_has_real_name("+1 512-234-4455", &map));
    EXPECT_FALSE(lexora::phone_has_real_name("5129999999", &map));
    EXPECT_FALSE(lexora::phone_has_real_name("5122344455"));
    // ...while the title passes the placeholder over and takes the later real name.
    EXPECT_EQ(lexora::get_conversation_display_name("5125550000", &map), "Real Name");
}

// +15122344455 and the stored key +1 (512) 234-4455 both reduce to 5122344455, so the map wins
// over "Other". 5129990000 has no entry in kMap, so those calls fall through to the export's name
// and then to the address as passed.
TEST(GetContactName, MapEntryThenExportNameThenAddress) {
    EXPECT_EQ(lexora::get_contact_name("+15122344455", "Other", &kMap), "John Doe");
    // A placeholder stored in the map is returned as it is...
    EXPECT_EQ(lexora::get_contact_name("512-456-7788", "Someone", &kMap), "(Unknown: 512-456-7788)");
    // ...but never one given by the export.
    EXPECT_EQ(lexora::get_contact_name("5129990000", "(Unknown: 5129990000)", &kMap), "5129990000");
    EXPECT_EQ(lexora::get_contact_name("5129990000", "null", &kMap), "5129990000");
    EXPECT_EQ(lexora::get_contact_name("+1 512 999 0000", "Bob", &kMap), "Bob");
    EXPECT_EQ(lexora::get_contact_name("+1 512 999 0000", "", &kMap), "+1 512 999 0000");
    // An address without digits is named only by a key written exactly like it: e-mail senders
    // must never borrow the name of another e-mail address.
    const PhoneMap mail = {{"5122344455", "John"}, {"ann@example.com", "Ann"}};
    // Reduced to digits, both e-mail addresses are empty; matching on that would hand Bob the name
    // Ann.
    EXPECT_EQ(lexora::get_contact_name("bob@example.org", "", &mail), "bob@example.org");
    EXPECT_EQ(lexora::get_contact_name("bob@example.org", "Bob", &mail), "Bob");
    EXPECT_EQ(lexora::get_contact_name("ann@example.com", "", &mail), "Ann");
}

TEST(GetContactName, AcceptsAnAddressBookMapConverted) {
    const std::map<std::string, std::string> book = {{"5122344455", "John Doe"}, {"5123455566", "Jane Smith"}};
    const PhoneMap map = lexora::to_phone_map(book);
    EXPECT_EQ(lexora::get_contact_name("+1 512 345 5566", "", &map), "Jane Smith");
    EXPECT_EQ(lexora::get_conversation_display_name("5122344455|5123455566", &map), "John Doe and Jane Smith");
}

// A missing map and an empty map differ: leaving the argument out falls back on PHONE_MAP, while
// passing an empty one means nobody is known.
TEST(GetContactName, UsesTheDefaultMapOnlyWhenNoneIsGiven) {
    lexora::PHONE_MAP = {{"5551234567", "Default Person"}};
    const PhoneMap empty;
    EXPECT_EQ(lexora::get_contact_name("555-123-4567"), "Default Person");
    EXPECT_EQ(lexora::get_contact_name("555-123-4567", "", &empty), "555-123-4567");
    // PHONE_MAP outlives the test. The filename test below uses 5551234567 without a map and
    // expects bare digits, so a leftover entry could change its result.
    lexora::PHONE_MAP.clear();
}

// Two names take "and"; three take commas, with one before "and". 5124567788 has only a
// placeholder entry, so the title shows the number. +15122344455 stays unnamed although the
// entry's key reduces to 5122344455: the key is normalised but the part is not. Repeated and empty
// parts keep their place.
TEST(ConversationTitle, TableFromTheNamingRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"5122344455", "John Doe"},
        {"5122344455|5123455566", "John Doe and Jane Smith"},
        {"5122344455|5123455566|5124567788", "John Doe, Jane Smith, and 5124567788"},
        {"5125550000", "5125550000"},
        {"+15122344455", "+15122344455"},  // parts are compared as written
        {"unknown", "Unknown"},
        {"unknown|5122344455", "unknown and John Doe"},
        {"5122344455|5122344455", "John Doe and John Doe"},
        {"a|", "a and "},
        {"|", " and "},
        {"", ""},
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(lexora::get_conversation_display_name(key, &kMap), expected) << key;
    EXPECT_EQ(lexora::get_conversation_display_name("5122344455"), "5122344455");
}

// An address-book map also files people under their e-mail addresses: a part that is an address
// finds its entry in any case, and never by the digits inside it.
TEST(ConversationTitle, EmailAddressPartsFindTheirEntryInAnyCase) {
    if (lexora::demo_mode::ENABLED) GTEST_SKIP() << "numbers are masked in demo builds";
    const PhoneMap book = {{"5122344455", "John Doe"}, {"carol@example.com", "Carol Nguyen"}, {"2015", "Not her"}};
    struct Case {
        const char* key;
        const char* title;
        const char* subtitle;
    };
    // The subtitle prints the address in lower case even where the key has capitals.
    const Case cases[] = {
        {"Carol@Example.COM", "Carol Nguyen", "Carol Nguyen (carol@example.com)"},
        {"5122344455|carol@example.com", "John Doe and Carol Nguyen",
         "John Doe (512-234-4455) and Carol Nguyen (carol@example.com)"},
        {"xxxxxx2015@icloud.com", "xxxxxx2015@icloud.com", "xxxxxx2015@icloud.com"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lexora::get_conversation_display_name(c.key, &book), c.title) << c.key;
        EXPECT_EQ(lexora::get_conversation_subtitle(c.key, &book), c.subtitle) << c.key;
    }
}

// In the second row +1 512-999-0000 normalises to 5129990000, so that part is dropped and the
// owner's text goes first. The stored "(Unknown: 512-456-7788)" is printed as it is, unlike in a
// title, while plain "Unknown" gives way to the dashed number.
TEST(ConversationSubtitle, TableFromTheNamingRules) {
    if (lexora::demo_mode::ENABLED) GTEST_SKIP() << "numbers are masked in demo builds";
    struct Case {
        const char* key;
        const char* exclude;
        const char* owner;
        const char* expected;
    };
    const Case cases[] = {
        {"5122344455", "", "", "John Doe (512-234-4455)"},
        {"5122344455|5123455566|5124567788|5125550000|5129990000", "+1 512-999-0000", "Me (512-999-0000)",
         "Me (512-999-0000), John Doe (512-234-4455), Jane Smith (512-345-5566), (Unknown: 512-456-7788), and "
         "512-555-0000"},
        {"5122344455|5129990000", "5129990000", "Owner", "Owner and John Doe (512-234-4455)"},
        {"4455", "", "", "4455"},
        {"unknown", "", "", "unknown"},
        {"5129990000", "5129990000", "", ""},       // nothing left to show
        {"5129990000", "5129990000", "Me", "Me"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lexora::get_conversation_subtitle(c.key, &kMap, c.exclude, c.owner), c.expected) << c.key;
}

// The prefix is the title with spaces turned into underscores and commas, apostrophes and full
// stops dropped; hyphens stay. In the five-number case each of the first four numbers takes 11
// characters with its underscore, 44 together; "and_" makes 48, leaving room for the two digits
// "55".
TEST(ConversationFilenamePrefix, KeepsLettersOfAnyScriptAndCutsAtFiftyCharacters) {
    const PhoneMap names = {{"5551112222", "Zoë O'Brien-Smith, Jr."}, {"5553334444", "Łukasz Żółć 李小龍"}};
    EXPECT_EQ(lexora::get_conversation_filename_prefix("5122344455|5123455566|5124567788", &kMap),
              "John_Doe_Jane_Smith_and_5124567788");
    EXPECT_EQ(lexora::get_conversation_filename_prefix("5551112222", &names), "Zoë_OBrien-Smith_Jr");
    EXPECT_EQ(lexora::get_conversation_filename_prefix("5553334444", &names), "Łukasz_Żółć_李小龍");
    EXPECT_EQ(lexora::get_conversation_filename_prefix("5551234567|5552345678|5553456789|5554567890|5555678901"),
              "5551234567_5552345678_5553456789_5554567890_and_55");
    // Fifty characters, not fifty bytes: a two-byte letter repeated 60 times keeps 50 letters.
    std::string long_name;
    for (int i = 0; i < 60; ++i) long_name += "é";
    const PhoneMap long_map = {{"5550000000", long_name}};
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "é";
    EXPECT_EQ(lexora::get_conversation_filename_prefix("5550000000", &long_map), fifty);
}

// The fake number brings its own brackets, hence the double ones after a name.
TEST(ContactsInDemoMode, MasksEveryNumberInSubtitlesButNoName) {
    if (!lexora::demo_mode::ENABLED) GTEST_SKIP() << "demo mode is off in this build";
    EXPECT_EQ(lexora::format_phone_display("5551234567"), "(992) 586-0075");
    EXPECT_EQ(lexora::get_conversation_subtitle("5551234567", nullptr), "(992) 586-0075");
    const PhoneMap map = {{"5551234567", "Real Person"}};
    EXPECT_EQ(lexora::get_conversation_subtitle("5551234567", &map), "Real Person ((992) 586-0075)");
}

}  // namespace
