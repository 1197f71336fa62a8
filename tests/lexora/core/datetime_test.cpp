#include "lexora/core/datetime.h"

#include <ctime>

#include <QTimeZone>
#include <gtest/gtest.h>

#include "support/environment.h"
#include "support/reader_fixtures.h"

namespace {

// Dates are naive local times: pin the zone so the expectations hold on any machine.
class DateTimeTest : public ::testing::Test {
protected:
    casebind::test::ScopedTimeZone zone_{"America/New_York"};
};

TEST_F(DateTimeTest, AppleNanosecondsBecomeLocalTime) {
    EXPECT_FALSE(lexora::apple_nanoseconds_to_local(std::nullopt));
    EXPECT_FALSE(lexora::apple_nanoseconds_to_local(0));
    // One second after Apple's epoch, 2001-01-01 00:00:01 UTC, is 19:00:01 the evening before in New York.
    auto one = lexora::apple_nanoseconds_to_local(1'000'000'000);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->iso8601(), "2000-12-31T19:00:01");
    auto fractional = lexora::apple_nanoseconds_to_local(1'500'000'000);
    ASSERT_TRUE(fractional);
    EXPECT_EQ(fractional->iso8601(), "2000-12-31T19:00:01.500000");
}

TEST_F(DateTimeTest, QueryBoundRoundTrips) {
    lexora::LocalDateTime dt{2024, 7, 4, 12, 30, 15, 0};
    double ns = lexora::local_to_apple_nanoseconds(dt);
    auto back = lexora::apple_nanoseconds_to_local(static_cast<std::int64_t>(ns));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, dt);
}

// While a zone is shown, conversions both ways are read in it, the fields out of range carry
// over as they do in the computer's zone, and afterwards the computer's zone is back. India's zone
// goes by its older name, the one Windows' zone table knows as well as the tz database.
TEST_F(DateTimeTest, ShownZoneGovernsConversionsWhileItLives) {
    const double instant = 1710014400.25;  // 2024-03-09 20:00:00.25 UTC
    for (const auto& [zone, expected] : {std::pair{"Asia/Calcutta", "2024-03-10T01:30:00.250000"},
                                         std::pair{"UTC+05:00", "2024-03-10T01:00:00.250000"},
                                         std::pair{"UTC-08:00", "2024-03-09T12:00:00.250000"}}) {
        SCOPED_TRACE(zone);
        const lexora::ShownTimeZone shown{QTimeZone(QByteArray(zone))};
        const lexora::LocalDateTime local = lexora::LocalDateTime::from_unix_seconds(instant);
        EXPECT_EQ(local.iso8601(), expected);
        EXPECT_DOUBLE_EQ(local.to_unix_seconds(), instant);
        const lexora::LocalDateTime past_the_month{2024, 3, 32, 1, 30, 0, 0};
        EXPECT_DOUBLE_EQ(past_the_month.to_unix_seconds(), (lexora::LocalDateTime{2024, 4, 1, 1, 30, 0, 0}.to_unix_seconds()));
    }
    EXPECT_EQ(lexora::LocalDateTime::from_unix_seconds(instant).iso8601(), "2024-03-09T15:00:00.250000");
    EXPECT_EQ(casebind::test::environment_value("TZ"), casebind::test::ScopedTimeZone::value_for("America/New_York"));
}

TEST_F(DateTimeTest, FormatsInEnglishWhateverTheLocale) {
    lexora::LocalDateTime dt{2025, 6, 30, 9, 5, 7, 0};
    EXPECT_EQ(dt.format("%Y-%m-%d %H:%M:%S"), "2025-06-30 09:05:07");
    EXPECT_EQ(dt.format("%B %d, %Y %I:%M %p"), "June 30, 2025 09:05 AM");
    EXPECT_EQ(dt.format("%a %b"), "Mon Jun");
    EXPECT_EQ(dt.date_text(), "2025-06-30");
}

TEST_F(DateTimeTest, ParsesTheToolsDateForms) {
    EXPECT_EQ(lexora::parse_local_date_time("2024-02-29"), (lexora::LocalDateTime{2024, 2, 29, 0, 0, 0, 0}));
    EXPECT_EQ(lexora::parse_local_date_time("2024-02-29T23:59:58"), (lexora::LocalDateTime{2024, 2, 29, 23, 59, 58, 0}));
    EXPECT_EQ(lexora::parse_local_date_time("2026-01-23 14:30:00.25"), (lexora::LocalDateTime{2026, 1, 23, 14, 30, 0, 250000}));
    EXPECT_EQ(lexora::parse_local_date_time("2026-01-23T14:30:00.000001"), (lexora::LocalDateTime{2026, 1, 23, 14, 30, 0, 1}));
    // A day the month lacks would otherwise become a day of the next month.
    for (const char* bad : {"2024-13-01", "yesterday", "2024-01-01T10:00", "2023-02-29", "2024-04-31", "2024-02-30",
                            "0000-01-01", "+024-01-01", "2024-+1-01", "2024-01- 1", "2024-01-01T24:00:00",
                            "2024-01-01T10:00:00.", "2024-01-01T10:00:00.1234567", "2024-01-01T10:00:00Z",
                            "2024-01-01T10:00:00+01:00", "2024-01-01x"})
        EXPECT_FALSE(lexora::parse_local_date_time(bad)) << bad;
}

}  // namespace

// UTC conversions are calendar arithmetic, the same on every system and over the whole range of
// years a property list or a package may carry, before 1970 included.
TEST(UtcDateTime, ConvertsAcrossTheWholeRange) {
    struct Case {
        double seconds;
        lexora::LocalDateTime utc;
    };
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59, 0}},
        {-0.5, {1969, 12, 31, 23, 59, 59, 500000}},
        {951782400, {2000, 2, 29, 0, 0, 0, 0}},
        {978307200.25, {2001, 1, 1, 0, 0, 0, 250000}},
        {lexora::MIN_UNIX_SECONDS, {1, 1, 1, 0, 0, 0, 0}},
        {lexora::MAX_UNIX_SECONDS, {9999, 12, 31, 23, 59, 59, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(lexora::LocalDateTime::utc_from_unix_seconds(c.seconds), c.utc);
        EXPECT_EQ(c.utc.utc_to_unix_seconds(), c.seconds);
    }
    // Fields past their range carry over into the next unit, as the C library's timegm does.
    EXPECT_EQ((lexora::LocalDateTime{2024, 1, 32, 24, 0, 0, 0}).utc_to_unix_seconds(),
              (lexora::LocalDateTime{2024, 2, 2, 0, 0, 0, 0}).utc_to_unix_seconds());
    EXPECT_EQ((lexora::LocalDateTime{2023, 13, 1, 0, 0, 0, 0}).utc_to_unix_seconds(),
              (lexora::LocalDateTime{2024, 1, 1, 0, 0, 0, 0}).utc_to_unix_seconds());
}
