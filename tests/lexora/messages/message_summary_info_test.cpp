/*
 * Decodes hand-made message summaries with decode_message_summary_info and checks the edited
 * parts, their versions and the unsent parts that come out, or that InvalidValueError is thrown.
 * The first test takes its blob from the message_summary_info support builder. The others assemble
 * a dictionary and serialise it with binary(), which lets them omit keys or store wrong types. In
 * it, "ec" maps a part index, written as a string, to an array of versions with time "d" and text
 * "t", and "rp" is an array of part numbers.
 */
#include "lexora/messages/message_summary_info.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lexora/core/errors.h"
#include "lexora/formats/plist.h"
#include "support/message_history.h"

namespace {

using casebind::test::message_summary_info;
using casebind::test::typedstream_text;
using lexora::Bytes;
using lexora::decode_message_summary_info;
using lexora::plist::Array;
using lexora::plist::Dict;
using lexora::plist::Value;

Bytes binary(const Value& value) {
    std::string bytes = lexora::plist::to_binary(value);
    return Bytes(bytes.begin(), bytes.end());
}

TEST(MessageSummaryInfo, EditsKeepTheirFractionsAndOrderUnsentPartsAsStored) {
    // Part 1 is given before part 0 but must come back second, since edited parts are ordered by
    // index. The unsent parts 2, 0 must stay in that order.
    const auto info = decode_message_summary_info(message_summary_info(
        {.edits = {{1, {{700.25, "one"}, {800.5, "two"}}}, {0, {{600.75, "zero"}}}},
         .unsent_parts = {2, 0},
         .part_ranges = {{0, {0, 4}}, {1, {4, 3}}, {2, {7, 5}}}}));
    ASSERT_EQ(info.edited_parts.size(), 2u);
    EXPECT_EQ(info.edited_parts[0].part, 0);
    EXPECT_EQ(info.edited_parts[1].part, 1);
    ASSERT_EQ(info.edited_parts[1].versions.size(), 2u);
    EXPECT_DOUBLE_EQ(info.edited_parts[1].versions[0].seconds_since_2001, 700.25);
    EXPECT_EQ(info.edited_parts[1].versions[0].text, "one");
    EXPECT_EQ(info.edited_parts[1].versions[1].text, "two");
    EXPECT_EQ(info.unsent_parts, (std::vector<std::int64_t>{2, 0}));
}

TEST(MessageSummaryInfo, AVersionWithoutReadableTextIsKeptWithoutText) {
    // The three versions have two bytes that are no readable text, no "t" at all, and a proper
    // typedstream. The first also stores its time as the integer 5, which must decode to 5.0.
    const Bytes blob = binary(Value(Dict{{"ec", Value(Dict{{"0", Value(Array{
        Value(Dict{{"d", 5}, {"t", Value(Bytes{0x01, 0x02})}}),
        Value(Dict{{"d", 6.5}}),
        Value(Dict{{"d", 7.0}, {"t", Value(typedstream_text("kept"))}}),
    })}})}}));
    const auto info = decode_message_summary_info(blob);
    ASSERT_EQ(info.edited_parts.size(), 1u);
    const auto& versions = info.edited_parts[0].versions;
    // Unreadable versions still take their place, so the readable one stays at index 2.
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_DOUBLE_EQ(versions[0].seconds_since_2001, 5.0);
    EXPECT_FALSE(versions[0].text);
    EXPECT_FALSE(versions[1].text);
    EXPECT_EQ(versions[2].text, "kept");
}

TEST(MessageSummaryInfo, WhatIsNoSummaryOfThisFormIsRefused) {
    // A time alone makes a valid version, so the cases using it can fail only for the key or
    // container around it.
    const Value version = Value(Dict{{"d", 1.0}});
    Array too_many_parts;
    // The loop runs up to and including the limit, which gives one entry more than is allowed.
    for (std::size_t i = 0; i <= lexora::MAX_SUMMARY_PARTS; ++i) too_many_parts.push_back(Value(std::int64_t(i)));
    Array too_many_versions(lexora::MAX_SUMMARY_VERSIONS + 1, version);
    struct Case {
        const char* name;
        Bytes blob;
    } cases[] = {
        {"no property list", Bytes{'n', 'o', 'p', 'e'}},
        {"no dictionary", binary(Value(Array{Value(1)}))},
        {"ec no dictionary", binary(Value(Dict{{"ec", Value(Array{})}}))},
        {"part index no number", binary(Value(Dict{{"ec", Value(Dict{{"x", Value(Array{version})}})}}))},
        {"negative part index", binary(Value(Dict{{"ec", Value(Dict{{"-1", Value(Array{version})}})}}))},
        {"versions no array", binary(Value(Dict{{"ec", Value(Dict{{"0", version}})}}))},
        {"version without time", binary(Value(Dict{{"ec", Value(Dict{{"0", Value(Array{Value(Dict{{"t", Value(Bytes{})}})})}})}}))},
        {"time not finite", binary(Value(Dict{{"ec", Value(Dict{{"0", Value(Array{Value(Dict{{"d", std::numeric_limits<double>::infinity()}})})}})}}))},
        {"rp no array", binary(Value(Dict{{"rp", Value(3)}}))},
        {"rp entry no number", binary(Value(Dict{{"rp", Value(Array{Value(1.5)})}}))},
        {"too many unsent parts", binary(Value(Dict{{"rp", Value(too_many_parts)}}))},
        {"too many versions", binary(Value(Dict{{"ec", Value(Dict{{"0", Value(too_many_versions)}})}}))},
        {"larger than any message's", Bytes(lexora::MAX_SUMMARY_INFO_BYTES + 1, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(decode_message_summary_info(c.blob), lexora::InvalidValueError) << c.name;
    }
}

}  // namespace
