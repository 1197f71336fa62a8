/*
 * Checks the fake identity shown for a phone number in demo mode. An address is reduced to a key,
 * the key gets a prefix such as "gender:" or "name:", and stable_hash turns that text into a
 * number, so the same address yields the same fakes on each run. The tests climb that chain from
 * hash to key to finished values. The fake values can be had whether or not ENABLED is set;
 * name_for_phone and mask_phone_display follow the switch.
 */
#include "lexora/contacts/demo_mode.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace demo = lexora::demo_mode;

struct WorkedExample {
    const char* phone;
    // Zero marks a row that states no hash; its other columns are still checked.
    std::uint64_t gender_hash;
    const char* gender;
    const char* name;
    const char* number;
    const char* avatar;
};

// The worked examples of the derivation, for the key "" too.
const WorkedExample kExamples[] = {
    {"5551234567", 2318553696434665697ULL, "female", "Olivia Anderson", "(992) 586-0075", "female_4.png"},
    {"+1 (555) 123-4567", 2318553696434665697ULL, "female", "Olivia Anderson", "(992) 586-0075", "female_4.png"},
    {"1-555-123-4567", 2318553696434665697ULL, "female", "Olivia Anderson", "(992) 586-0075", "female_4.png"},
    {"2025550143", 8275961933373060798ULL, "male", "Thomas King", "(212) 638-5550", "male_3.png"},
    {"", 0, "male", "Andrew Moore", "(589) 348-1273", "male_3.png"},
};

// Digest bytes 20 2d 28 4d 7c a8 38 e1 read in that order give 2318553696434665697, the
// gender_hash of the first three table rows.
TEST(DemoMode, StableHashReadsTheFirstEightDigestBytesBigEndian) {
    EXPECT_EQ(demo::detail::stable_hash("gender:5551234567"), 0x202d284d7ca838e1ULL);
    EXPECT_EQ(demo::detail::stable_hash("name:5551234567"), 0x08c54c8590e95973ULL);
    EXPECT_EQ(demo::detail::stable_hash("phone:5551234567"), 0x0dc49eb86bcfe558ULL);
    EXPECT_EQ(demo::detail::stable_hash("avatar:5551234567"), 0x64482f1acf4ebfddULL);
    EXPECT_EQ(demo::detail::stable_hash("name:2025550143"), 14275817093325526596ULL);
    EXPECT_EQ(demo::detail::stable_hash("phone:2025550143"), 4913034973152350412ULL);
    EXPECT_EQ(demo::detail::stable_hash("avatar:2025550143"), 8964843975068167976ULL);
}

TEST(DemoMode, KeyIsTheNormalisedNumberElseTheTextItself) {
    EXPECT_EQ(demo::detail::key("+1 (555) 123-4567"), "5551234567");
    EXPECT_EQ(demo::detail::key("ann@example.com"), "ann@example.com");
    EXPECT_EQ(demo::detail::key(""), "");
}

TEST(DemoMode, WorkedExamplesWhateverTheSwitch) {
    for (const auto& e : kExamples) {
        if (e.gender_hash != 0) {
            EXPECT_EQ(demo::detail::stable_hash("gender:" + demo::detail::key(e.phone)), e.gender_hash) << e.phone;
        }
        EXPECT_EQ(demo::gender_for_phone(e.phone), e.gender) << e.phone;
        EXPECT_EQ(demo::fake_name_for_phone(e.phone), e.name) << e.phone;
        EXPECT_EQ(demo::fake_phone_display(e.phone), e.number) << e.phone;
        EXPECT_EQ(demo::avatar_rel_path_for_phone(e.phone), e.avatar) << e.phone;
        // Second calls come from the cache and agree.
        EXPECT_EQ(demo::fake_name_for_phone(e.phone), e.name);
        EXPECT_EQ(demo::fake_phone_display(e.phone), e.number);
    }
}

// Keyed by digits alone, both addresses would become "" and share its fake number.
TEST(DemoMode, DistinctAddressesWithoutDigitsGetDistinctFakes) {
    EXPECT_NE(demo::fake_phone_display("ann@example.com"), demo::fake_phone_display("bob@example.org"));
}

// With the switch on, a real name is ignored even when given; with it off, a missing name stays
// nullopt and the number keeps its dots.
TEST(DemoMode, SwitchDecidesWhetherRealValuesPassThrough) {
    if (demo::ENABLED) {
        EXPECT_EQ(demo::name_for_phone("5551234567", std::string("Jane Roe")), "Olivia Anderson");
        EXPECT_EQ(demo::name_for_phone("5551234567"), "Olivia Anderson");
        EXPECT_EQ(demo::mask_phone_display("555.123.4567"), "(992) 586-0075");
    } else {
        EXPECT_EQ(demo::name_for_phone("5551234567", std::string("Jane Roe")), "Jane Roe");
        EXPECT_EQ(demo::name_for_phone("5551234567"), std::nullopt);
        EXPECT_EQ(demo::mask_phone_display("555.123.4567"), "555.123.4567");
    }
}

TEST(DemoMode, FakeNumbersAreWellFormedAndCachesSurviveManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // Thread 0 covers 1000000 to 1000199 and thread 1 starts at 1000007, so the
                // threads share many numbers and meet in the same cache entries.
                const std::string phone = "555" + std::to_string(1000000 + t * 7 + i);
                const std::string number = demo::fake_phone_display(phone);
                ASSERT_EQ(number.size(), 14u) << number;
                ASSERT_EQ(number[0], '(');
                // Both sides are three characters long, so comparing them as text orders digits as
                // numbers would.
                ASSERT_GE(number.substr(1, 3), "200");
                ASSERT_GE(number.substr(6, 3), "200");
                ASSERT_FALSE(demo::fake_name_for_phone(phone).empty());
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
