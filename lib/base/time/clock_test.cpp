#include "lib/base/time/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "lib/base/testing/scoped_time_zone.h"

namespace sorvan {
namespace {

using testing::kTestTimeZones;
using ScopedZone = testing::ScopedTimeZone;
const auto& kZones = kTestTimeZones;

std::tm Fields(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    time.tm_isdst = -1;
    return time;
}

struct TimeGmCase {
    std::tm fields;
    std::int64_t seconds;
    const char* normalised;  // "YYYY-MM-DD HH:MM:SS wday yday"
};

std::string Describe(const std::tm& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %d %d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday);
    return text;
}

TEST(TimeGmTest, KnownInstantsInEveryZone) {
    const TimeGmCase cases[] = {
        {Fields(1970, 1, 1, 0, 0, 0), 0, "1970-01-01 00:00:00 4 0"},
        {Fields(2000, 2, 29, 12, 0, 0), 951825600, "2000-02-29 12:00:00 2 59"},
        {Fields(1972, 2, 29, 0, 0, 0), 68169600, "1972-02-29 00:00:00 2 59"},
        {Fields(2038, 1, 19, 3, 14, 8), 2147483648, "2038-01-19 03:14:08 2 18"},
        {Fields(2100, 2, 29, 0, 0, 0), 4107542400, "2100-03-01 00:00:00 1 59"},  // 2100 is no leap year
        {Fields(2400, 2, 29, 0, 0, 0), 13574563200, "2400-02-29 00:00:00 2 59"},
        {Fields(3000, 12, 31, 23, 59, 59), 32535215999, "3000-12-31 23:59:59 3 364"},
        // Local daylight-saving gaps and overlaps mean nothing to a UTC time.
        {Fields(2024, 3, 10, 2, 30, 0), 1710037800, "2024-03-10 02:30:00 0 69"},
        {Fields(2024, 10, 27, 2, 30, 0), 1729996200, "2024-10-27 02:30:00 0 300"},
        // Fields out of range carry over.
        {Fields(2023, 13, 1, 0, 0, 0), 1704067200, "2024-01-01 00:00:00 1 0"},
        {Fields(2024, 1, 1, 0, 0, -1), 1704067199, "2023-12-31 23:59:59 0 364"},
        {Fields(2024, 3, 0, 0, 0, 0), 1709164800, "2024-02-29 00:00:00 4 59"},
        {Fields(2023, 12, 31, 23, 59, 61), 1704067201, "2024-01-01 00:00:01 1 0"},
        {Fields(2024, 1, 1, -24, 0, 0), 1703980800, "2023-12-31 00:00:00 0 364"},
        {Fields(2024, -11, 1, 0, 0, 0), 1672531200, "2023-01-01 00:00:00 0 0"},
        {Fields(1970, 1, 1, 0, 0, 2147483647), 2147483647, "2038-01-19 03:14:07 2 18"},
    };
    for (const char* zone : kZones) {
        ScopedZone scoped(zone);
        for (const TimeGmCase& c : cases) {
            std::tm time = c.fields;
            SCOPED_TRACE(std::string(zone) + " " + Describe(c.fields));
            EXPECT_EQ(TimeGm(&time), c.seconds);
            EXPECT_EQ(Describe(time), c.normalised);
            EXPECT_EQ(time.tm_isdst, 0);
        }
    }
}

TEST(TimeGmTest, OutsideTheServedRangeFailsAndLeavesTheRecord) {
    const std::tm cases[] = {
        Fields(1969, 12, 31, 23, 59, 59),
        Fields(3001, 1, 1, 0, 0, 0),
        Fields(1900, 1, 1, 0, 0, 0),
        Fields(1970, 1, 1, 0, 0, -1),
    };
    for (const std::tm& c : cases) {
        SCOPED_TRACE(Describe(c));
        std::tm time = c;
        EXPECT_EQ(TimeGm(&time), -1);
        EXPECT_EQ(Describe(time), Describe(c));
    }
    std::tm extreme = Fields(1970, 1, 1, 0, 0, 0);
    extreme.tm_year = 2147483647;
    extreme.tm_mon = 2147483647;
    extreme.tm_mday = 2147483647;
    EXPECT_EQ(TimeGm(&extreme), -1);
}

// The C library's own timegm is an independent implementation of the same arithmetic.
TEST(TimeGmTest, AgreesWithTheCLibraryOnRandomFields) {
    const unsigned seed = 20261212;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> year(1970, 3000), month(-30, 40), day(-400, 400), hour(-100, 100),
        minute(-1000, 1000), second(-100000, 100000);
    int compared = 0;
    for (const char* zone : {kZones[0], kZones[1], kZones[3]}) {
        ScopedZone scoped(zone);
        for (int i = 0; i < 4000; ++i) {
            const std::tm fields = Fields(year(random), month(random), day(random), hour(random),
                                          minute(random), second(random));
            std::tm ours = fields;
            std::tm theirs = fields;
            const std::int64_t expected = timegm(&theirs);
            const std::int64_t result = TimeGm(&ours);
            if (expected < 0 || expected > kLatestTime) {
                EXPECT_EQ(result, -1) << Describe(fields);
                continue;
            }
            ++compared;
            ASSERT_EQ(result, expected) << Describe(fields);
            ASSERT_EQ(Describe(ours), Describe(theirs)) << Describe(fields);
        }
    }
    EXPECT_GT(compared, 10000);
}

TEST(UtcBreakdownTest, InstantsAndRange) {
    std::tm time{};
    ASSERT_TRUE(UtcBreakdown(0, &time));
    EXPECT_EQ(Describe(time), "1970-01-01 00:00:00 4 0");
    ASSERT_TRUE(UtcBreakdown(kLatestTime, &time));
    EXPECT_EQ(Describe(time), "3000-12-31 23:59:59 3 364");
    ASSERT_TRUE(UtcBreakdown(951825600, &time));
    EXPECT_EQ(Describe(time), "2000-02-29 12:00:00 2 59");
    const std::tm before = time;
    EXPECT_FALSE(UtcBreakdown(-1, &time));
    EXPECT_FALSE(UtcBreakdown(kLatestTime + 1, &time));
    EXPECT_EQ(Describe(time), Describe(before));
}

TEST(LocalMakeTimeTest, UsesTheProcessZone) {
    {
        ScopedZone zone(kZones[1]);
        std::tm summer = Fields(2024, 7, 1, 12, 0, 0);
        EXPECT_EQ(LocalMakeTime(&summer), 1719849600);  // 16:00 UTC
        EXPECT_EQ(summer.tm_isdst, 1);
        std::tm winter = Fields(2024, 1, 1, 0, 0, 0);
        EXPECT_EQ(LocalMakeTime(&winter), 1704067200 + 5 * 3600);
    }
    {
        ScopedZone zone(kZones[0]);
        std::tm epoch = Fields(1970, 1, 1, 0, 0, 0);
        EXPECT_EQ(LocalMakeTime(&epoch), 0);
        std::tm early = Fields(1960, 1, 1, 0, 0, 0);
        EXPECT_EQ(LocalMakeTime(&early), -1);
    }
}

TEST(ClockTest, ResolutionsAgreeAndIgnoreTheZone) {
    for (const char* zone : kZones) {
        ScopedZone scoped(zone);
        SCOPED_TRACE(zone);
        const std::int64_t millisBefore = CurrentTimeMillis();
        const std::int64_t micros = CurrentTimeMicros();
        const std::int64_t nanos = CurrentTimeNanos();
        const std::int64_t millisAfter = CurrentTimeMillis();
        const std::int64_t seconds = std::time(nullptr);
        EXPECT_LE(millisBefore, micros / 1000);
        EXPECT_LE(micros, nanos / 1000);
        EXPECT_LE(nanos / 1000000, millisAfter);
        EXPECT_EQ(nanos % 100, 0) << "100-ns steps";
        // time() reads the kernel's coarse clock, which trails the precise one by up to a tick
        // (a few milliseconds): just after a second begins it may still tell the last one.
        constexpr std::int64_t kCoarseTickMs = 20;
        EXPECT_LE((millisAfter - kCoarseTickMs) / 1000, seconds);
        EXPECT_LE(seconds - millisAfter / 1000, 1);
    }
}

TEST(StopwatchTest, UnitsAndReadings) {
    struct Case {
        std::int32_t unit;
        const char* name;
        std::int64_t perSecond;
    };
    const Case cases[] = {
        {0, "nsec", 1000000000}, {1, "usec", 1000000}, {2, "msec", 1000},
        {3, "sec", 1},           {4, "", 1000000},     {-1, "", 1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        Stopwatch watch(11, 22, c.unit, true);
        EXPECT_STREQ(watch.UnitName(), c.name);
        EXPECT_TRUE(watch.started());
        EXPECT_EQ(watch.value1(), 11);
        EXPECT_EQ(watch.value2(), 22);
        const std::int64_t now = watch.Now();
        const std::int64_t expected = std::time(nullptr) * c.perSecond;
        // time() reads the kernel's coarse clock, which may still tell the last second just
        // after a new one began: the two agree to within a second either way.
        EXPECT_LE(std::llabs(expected / c.perSecond - now / c.perSecond), 1);
        EXPECT_GE(watch.Elapsed(), 0);
        const std::int64_t restarted = watch.Restart();
        EXPECT_EQ(watch.reading(), restarted);
    }
    Stopwatch idle(0, 0, Stopwatch::kMilliseconds, false);
    EXPECT_FALSE(idle.started());
    EXPECT_EQ(idle.reading(), 0);
    EXPECT_EQ(idle.Elapsed(), 0);
}

}  // namespace
}  // namespace sorvan
