#include "lib/base/time/date.h"

#include <gtest/gtest.h>

#include "lib/base/testing/scoped_time_zone.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScopedTimeZone;

std::uint64_t Ticks(const FILETIME& time) {
    return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

Date MakeDate(int year, int month, int day) {
    return Date{static_cast<std::uint8_t>(day), static_cast<std::uint8_t>(month - 1),
                static_cast<std::uint16_t>(year)};
}

TEST(DateTest, CheckDay) {
    struct Case {
        Date date;
        int result;
    };
    const Case cases[] = {
        {MakeDate(2000, 2, 29), 0},  {MakeDate(1900, 2, 29), -1}, {MakeDate(2021, 4, 30), 0},
        {MakeDate(2021, 4, 31), -1}, {MakeDate(2021, 1, 0), -1},  {MakeDate(2021, 13, 1), -1},
        {MakeDate(0, 2, 29), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.date.CheckDay(), c.result)
            << c.date.year << "-" << int(c.date.month) << "-" << int(c.date.day);
    }
}

TEST(DateTest, LocalMidnightAsSeconds) {
    ScopedTimeZone scoped("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(Date{}.ToTime(), 0);
    EXPECT_EQ(MakeDate(1970, 1, 2).ToTime(), 86400 - 3600);
    EXPECT_EQ(MakeDate(2020, 7, 1).ToTime(), 1593561600 - 7200);
    EXPECT_EQ(MakeDate(1960, 1, 1).ToTime(), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

// Expected values from Python's datetime (days since 1601 in 100-ns units), less the zone.
TEST(DateTest, FileTimes) {
    constexpr std::uint64_t kHour = 36000000000ULL;
    struct Case {
        const char* zone;
        Date date;
        std::uint64_t ticks;
    };
    const Case cases[] = {
        {"UTC0", MakeDate(1970, 1, 1), 116444736000000000ULL},
        {"UTC0", MakeDate(1969, 12, 31), 116443872000000000ULL},
        {"UTC0", MakeDate(1601, 1, 2), 864000000000ULL},
        {"UTC0", MakeDate(1899, 6, 1), 94169952000000000ULL},  // a 72-year shift would cross 1900
        {"UTC0", MakeDate(1898, 2, 28), 93774240000000000ULL},
        {"UTC0", MakeDate(2020, 2, 29), 132274080000000000ULL},
        {"UTC0", MakeDate(2500, 3, 1), 283747968000000000ULL},
        {"UTC0", MakeDate(9999, 12, 31), 2650466880000000000ULL},
        {"CET-1CEST,M3.5.0,M10.5.0/3", MakeDate(1950, 7, 1), 110289600000000000ULL - 2 * kHour},
        {"CET-1CEST,M3.5.0,M10.5.0/3", MakeDate(1950, 1, 15), 110145312000000000ULL - kHour},
        {"CET-1CEST,M3.5.0,M10.5.0/3", MakeDate(2020, 7, 1), 132380352000000000ULL - 2 * kHour},
        {"EST5EDT,M3.2.0,M11.1.0", MakeDate(1950, 1, 15), 110145312000000000ULL + 5 * kHour},
    };
    for (const Case& c : cases) {
        ScopedTimeZone scoped(c.zone);
        EXPECT_EQ(Ticks(c.date.ToFileTime()), c.ticks) << c.zone << " " << c.date.year;
    }
    ScopedTimeZone scoped("UTC0");
    EXPECT_EQ(Ticks(Date{}.ToFileTime()), 0u);
    EXPECT_EQ(Ticks(MakeDate(1600, 12, 31).ToFileTime()), 0u) << "before 1601";
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(Ticks(MakeDate(60000, 1, 1).ToFileTime()), 0u) << "beyond the FILETIME range";
}

}  // namespace
}  // namespace sorvan
