/*
 * Pins down how phone numbers and email addresses are reduced to keys and compared. Numbers are
 * compared by their digits, while addresses with an at sign keep their text, trimmed and in lower
 * case. Most tests run a table of inputs and print the input when a case fails.
 */
#include "lexora/core/phone_utils.h"

#include <gtest/gtest.h>

namespace {

struct NormalizeCase {
    const char* input;
    const char* expected;
};

// Eleven digits starting with 1 lose the 1, so 15551234567 gives 5551234567. Letters are dropped
// and not turned into keypad digits: +1-800-FLOWERS gives 1800, which keeps its 1 because it has
// only four digits.
TEST(NormalizePhone, KeepsDigitsAndDropsTheNorthAmericanCountryCode) {
    const NormalizeCase cases[] = {
        {"+1 (555) 123-4567", "5551234567"},
        {"15551234567", "5551234567"},
        {"5551234567", "5551234567"},
        {"25551234567", "25551234567"},    // 11 digits not starting with 1 stay whole
        {"+44 20 7946 0958", "442079460958"},
        {"1234", "1234"},
        {"1", "1"},
        {"", ""},
        {"ann@example.com", ""},
        {"+1-800-FLOWERS", "1800"},
    };
    for (const auto& c : cases) EXPECT_EQ(lexora::normalize_phone(c.input), c.expected) << c.input;
}

// Both sides are the empty string, so equal normalized text alone does not mean the same sender.
TEST(NormalizePhone, TextsWithoutDigitsCompareEqual) {
    EXPECT_EQ(lexora::normalize_phone("ann@example.com"), lexora::normalize_phone("bob@example.org"));
}

TEST(SenderMatchesKey, DigitsForPhonesExactTextForAddressesWithoutDigits) {
    EXPECT_TRUE(lexora::sender_matches_key("(555) 123-4567", "+1 555 123 4567"));
    EXPECT_FALSE(lexora::sender_matches_key("(555) 123-4568", "+1 555 123 4567"));
    EXPECT_TRUE(lexora::sender_matches_key("ann@example.com", "ann@example.com"));
    EXPECT_FALSE(lexora::sender_matches_key("bob@example.org", "ann@example.com"));
    EXPECT_FALSE(lexora::sender_matches_key("", "ann@example.com"));
}

// Text with neither an at sign nor digits has no key and gives an empty string.
TEST(ContactKey, PhonesByTheirDigitsAndEmailAddressesTrimmedInOneCase) {
    const NormalizeCase cases[] = {
        {"+1 (555) 123-4567", "5551234567"},
        {"Carol@Example.COM", "carol@example.com"},
        {" \t carol@example.com\xC2\xA0", "carol@example.com"},  // a no-break space too
        {"xxxxxx2015@icloud.com", "xxxxxx2015@icloud.com"},
        {"J\xC3\x96RG@example.de", "j\xC3\xB6rg@example.de"},  // not only ASCII letters fold
        {"no digits", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lexora::contact_key(c.input), c.expected) << c.input;
}

TEST(SenderMatchesKey, EmailAddressesInAnyCaseAndNeverByTheirDigits) {
    EXPECT_TRUE(lexora::sender_matches_key(" ann@example.com", "Ann@Example.COM"));
    // 2015 is all the digits the address has, yet it must not match it.
    EXPECT_FALSE(lexora::sender_matches_key("2015", "xxxxxx2015@icloud.com"));
    EXPECT_FALSE(lexora::sender_matches_key("5550102015", "xxxxxx5550102015@icloud.com"));
}

// "+1 (555) 12" has six digits and fails, "555-1234" has seven and passes. Letters between the
// digits do no harm, but an at sign rules the text out even with seven digits.
TEST(IsValidPhoneNumber, NeedsSevenDigitsAndNoAtSign) {
    struct Case {
        std::optional<std::string> address;
        bool expected;
    };
    const Case cases[] = {
        {std::nullopt, false},       {std::string(""), false},       {std::string("123456"), false},
        {std::string("1234567"), true}, {std::string("+1 (555) 12"), false}, {std::string("555-1234"), true},
        {std::string("1234567@x.com"), false}, {std::string("a1b2c3d4e5f6g7"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lexora::is_valid_phone_number(c.address), c.expected) << c.address.value_or("<absent>");
}

}  // namespace
