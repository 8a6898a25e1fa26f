/*
 * Checks the calendar functions with small tables of cases, and the day arithmetic with 20000
 * pseudo-random dates compared with timegm. Those dates go well outside the valid months and days,
 * so carries are tested along with plain dates. The seed is fixed and printed on failure, which
 * lets a failing date be reproduced.
 */
#include "lib/base/time/calendar.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "platform/win32/error.h"

namespace sorvan {
namespace {

TEST(CalendarTest, LeapYearsAndMonthLengths) {
    struct Case {
        int month;
        std::int64_t year;
        int days;
    };
    // February of year 0 has 28 days here although IsLeapYear(0) is true below: DaysInMonth takes
    // 0 as no year given, while IsLeapYear applies the plain rule.
    const Case cases[] = {
        {2, 2000, 29}, {2, 1900, 28}, {2, 2024, 29},  {2, 2023, 28}, {2, 2100, 28},  {2, 0, 28},
        {1, 2023, 31}, {4, 2023, 30}, {12, 2023, 31}, {0, 2023, -1}, {13, 2023, -1}, {-1, 2023, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DaysInMonth(c.month, c.year), c.days) << c.month << "/" << c.year;
    }
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(0));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_TRUE(IsLeapYear(-4));
}

TEST(CalendarTest, MonthNames) {
    struct Case {
        const char* text;
        int index;  // -1: refused
    };
    const Case cases[] = {
        {"Jan", 0}, {"jan", 0}, {"FEB", 1}, {"dEc", 11}, {"Mayday", 4}, {"Jux", -1}, {"Ja", -1}, {"", -1},
    };
    for (const Case& c : cases) {
        // 99 is no month index, so finding it unchanged after a refused name shows that
        // ParseMonthName stores only on success.
        std::uint8_t index = 99;
        EXPECT_EQ(ParseMonthName(c.text, &index), c.index < 0 ? -1 : 0) << c.text;
        EXPECT_EQ(index, c.index < 0 ? 99 : c.index) << c.text;
    }
    std::uint8_t index = 0;
    EXPECT_EQ(ParseMonthName(nullptr, &index), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    for (int m = 0; m < 12; ++m) {
        EXPECT_EQ(std::string(kMonthNames[m]), std::string(kMonthNameText + 3 * m, 3));
    }
}

// Day counts and weekdays against the C library's UTC conversion, carries included.
TEST(CalendarTest, DaysSinceEpochAgainstTheCLibrary) {
    const unsigned seed = 1234;
    std::mt19937 random(seed);
    for (int i = 0; i < 20000; ++i) {
        const int year = std::uniform_int_distribution<int>(1600, 3000)(random);
        // Month -30 of 1600 is July 1597, which also takes DaysSinceEpoch into the 400-year cycle
        // before 1600.
        const int month = std::uniform_int_distribution<int>(-30, 40)(random);
        const int day = std::uniform_int_distribution<int>(-40, 70)(random);
        std::tm fields{};
        fields.tm_year = year - 1900;
        fields.tm_mon = month;
        fields.tm_mday = day;
        // timegm normalises the fields as well, which fills in the tm_wday compared below.
        const std::int64_t seconds = timegm(&fields);
        const std::int64_t days = DaysSinceEpoch(year, month, day);
        ASSERT_EQ(days * 86400, seconds) << "seed " << seed << ": " << year << "/" << month << "/" << day;
        ASSERT_EQ(WeekdayOfDays(days), fields.tm_wday) << "seed " << seed;
    }
    EXPECT_EQ(DaysSinceEpoch(1970, 0, 1), 0);
    EXPECT_EQ(DaysSinceEpoch(1969, 11, 31), -1);
    EXPECT_EQ(WeekdayOfDays(-1), 3) << "1969-12-31 was a Wednesday";
    EXPECT_EQ(DaysSinceEpoch(1970 + 400 * 1000, 0, 1), 146097LL * 1000) << "far years follow the cycle";
}

}  // namespace
}  // namespace sorvan
