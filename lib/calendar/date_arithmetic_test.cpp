/*
 * Checks the calendar arithmetic in two ways: fixed dates with known answers, and bulk comparisons
 * in which requests are written as text lines, handed to RunCalendarPeer in one batch and matched
 * with its answers by position. The day number, year day and carry checks work on a DateTimeValue
 * built by Fields and, in part, read back as text by Render. The order in which requests are
 * appended must stay the order in which answers are read.
 */
#include "lib/calendar/date_arithmetic.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/date_time_value.h"

namespace sorvan::Calendar {
namespace {

using testing::RunCalendarPeer;

// The values go through SetFields, which keeps 16 bits of each field; the seven-argument
// constructor would narrow month to second to signed bytes and spoil inputs such as 32767.
DateTimeValue Fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    DateTimeValue value;
    value.SetFields(year, month, day, hour, minute, second, true);
    return value;
}

// Leaves out the UTC and date-only flags, so comparing rendered values says nothing about them.
std::string Render(const DateTimeValue& value) {
    return std::to_string(value.GetYear()) + " " + std::to_string(value.GetMonth()) + " " +
           std::to_string(value.GetDay()) + " " + std::to_string(value.GetHour()) + " " +
           std::to_string(value.GetMinute()) + " " + std::to_string(value.GetSecond());
}

TEST(DateArithmetic, CalendarBasics) {
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(2100));
    EXPECT_EQ(DaysInMonth(2024, 2), 29);
    EXPECT_EQ(DaysInMonth(2023, 2), 28);
    EXPECT_EQ(DaysInMonth(2023, 13), 0);
    EXPECT_EQ(DaysInMonth(2023, 0), 0);
    EXPECT_EQ(DaysInYear(2024), 366);
    EXPECT_EQ(DaysInYear(2100), 365);
    EXPECT_TRUE(DayFitsMonth(2023, 2, 28));
    EXPECT_FALSE(DayFitsMonth(2023, 2, 29));
    EXPECT_TRUE(DayFitsMonth(2023, 2, -5));
    EXPECT_TRUE(DayFitsMonth(2023, 13, 0));
    EXPECT_FALSE(DayFitsMonth(2023, 13, 1));
}

TEST(DateArithmetic, DayNumbersAndWeekdaysOfKnownDates) {
    struct Case {
        int year, month, day;
        std::int32_t dayNumber;
        int weekday;
    };
    // The last row holds dates that are not on the calendar and must count on: month 13 of 2024 is
    // January 2025, day 0 of March is 29 February, and day -30 of January 2024 is 19723 - 30 - 1 =
    // 19692, which is 2023-12-01. The two 1900 rows lie 31 + 28 = 59 days apart, as that year has
    // no leap day.
    const Case cases[] = {
        {1970, 1, 1, 0, 4},      {1972, 1, 1, 730, 6},    {1973, 1, 1, 1096, 1},    {1969, 12, 28, -4, 0},
        {1900, 1, 1, -25567, 1}, {1900, 3, 1, -25508, 4}, {2100, 3, 1, 47541, 1},   {2900, 12, 31, 340040, 5},
        {2024, 13, 1, 20089, 3}, {2024, 3, 0, 19782, 4},  {2024, 1, -30, 19692, 5},
    };
    for (const Case& c : cases) {
        const DateTimeValue value = Fields(c.year, c.month, c.day);
        EXPECT_EQ(value.GetDayNumber(), c.dayNumber) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_EQ(value.GetWeekDay(), c.weekday) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(DateArithmetic, SetYearDayAndDayNumber) {
    DateTimeValue value = Fields(1999, 5, 5, 7, 8, 9);
    ASSERT_EQ(value.SetYearDay(2024, 366), 0);
    EXPECT_EQ(Render(value), "2024 12 31 7 8 9");  // the time is not touched
    EXPECT_EQ(value.SetYearDay(2023, 366), -1);
    EXPECT_EQ(Render(value), "2024 12 31 7 8 9");
    // A negative day of 2023 has 366 added: -1 becomes 365, the last day, while -366 becomes 0 and
    // is refused below.
    ASSERT_EQ(value.SetYearDay(2023, -1), 0);
    EXPECT_EQ(Render(value), "2023 12 31 7 8 9");
    EXPECT_EQ(value.SetYearDay(2023, 0), -1);
    EXPECT_EQ(value.SetYearDay(2023, -366), -1);

    ASSERT_EQ(value.SetDayNumber(1095), 0);
    EXPECT_EQ(Render(value), "1972 12 31 7 8 9");
    ASSERT_EQ(value.SetDayNumber(-25567), 0);
    EXPECT_EQ(Render(value), "1900 1 1 7 8 9");
    ASSERT_EQ(value.SetDayNumber(340040), 0);
    EXPECT_EQ(Render(value), "2900 12 31 7 8 9");
    // Outside 1900-2900: refused, unchanged.
    EXPECT_EQ(value.SetDayNumber(-25568), -1);
    EXPECT_EQ(value.SetDayNumber(340041), -1);
    EXPECT_EQ(Render(value), "2900 12 31 7 8 9");
}

TEST(DateArithmetic, NormaliseCarriesUpwards) {
    DateTimeValue value = Fields(2023, 12, 31, 25, 0, 0);
    EXPECT_EQ(value.Normalise(), 1);
    EXPECT_EQ(Render(value), "2024 1 1 1 0 0");

    value = Fields(2024, 1, 31, 0, 0, 60);
    EXPECT_EQ(value.Normalise(), 0);
    EXPECT_EQ(Render(value), "2024 1 31 0 1 0");

    value = Fields(2024, 3, 0, -1, -5, 61);  // negative fields stay
    // The 61 seconds carry one minute, so -5 becomes -4, and day 0 of March becomes 29 February.
    EXPECT_EQ(value.Normalise(), 1);
    EXPECT_EQ(Render(value), "2024 2 29 -1 -4 1");

    // A carry that leaves 2900 fails and changes nothing.
    value = Fields(2900, 12, 31, 24, 0, 0);
    EXPECT_EQ(value.Normalise(), -1);
    EXPECT_EQ(Render(value), "2900 12 31 24 0 0");

    // Large carries do not overflow the 16-bit fields.
    value = Fields(2000, 1, 1, 32767, 32767, 32767);
    // 32767 seconds carry 546 minutes and leave 7, the 33313 minutes carry 555 hours and leave 13,
    // and the 33322 hours carry 1388 days and leave 10; 1388 days after 2000-01-01 is 2003-10-20.
    EXPECT_EQ(value.Normalise(), 1);
    EXPECT_EQ(Render(value), "2003 10 20 10 13 7");
}

TEST(DateArithmetic, LeapYearsAndMonthLengthsAgreeWithPython) {
    std::string requests;
    for (int year = kEarliestYear; year <= kLatestYear; ++year) {
        requests += "leap " + std::to_string(year) + "\n";
        for (int month = -1; month <= 14; ++month) {
            requests += "mdays " + std::to_string(year) + " " + std::to_string(month) + "\n";
        }
    }
    const std::vector<std::string> answers = RunCalendarPeer(requests);
    // Each of the 1001 years asks one leap line and 16 month lines, for months -1 to 14. The count
    // is asserted before the loops index the answers.
    ASSERT_EQ(answers.size(), 1001u * 17);
    std::size_t at = 0;
    for (int year = kEarliestYear; year <= kLatestYear; ++year) {
        ASSERT_EQ(IsLeapYear(year) ? "1" : "0", answers[at++]) << year;
        for (int month = -1; month <= 14; ++month) {
            ASSERT_EQ(std::to_string(DaysInMonth(year, month)), answers[at++]) << year << "-" << month;
        }
    }
}

TEST(DateArithmetic, DayArithmeticAgreesWithPython) {
    const unsigned seed = 20240229;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // One year is left free at each end so that days off the calendar and carried hours stay
    // between 1900 and 2900: the lowest sample, day -40 of January 1901, is 1900-11-21, and at the
    // top 200 hours add only 8 days.
    std::uniform_int_distribution<int> years(kEarliestYear + 1, kLatestYear - 1);
    std::uniform_int_distribution<int> months(-1, 14);
    std::uniform_int_distribution<int> days(-40, 70);
    std::uniform_int_distribution<std::int32_t> dayNumbers(-25567, 340040);
    std::uniform_int_distribution<int> yearDays(-370, 370);
    std::uniform_int_distribution<int> times(-3, 200);

    struct Sample {
        DateTimeValue value;
        std::int32_t dayNumber;
        int yearDay;
    };
    std::vector<Sample> samples;
    std::string requests;
    for (int i = 0; i < 4000; ++i) {
        const int year = years(random);
        Sample sample{Fields(year, months(random), days(random), times(random), times(random), times(random)),
                      dayNumbers(random), yearDays(random)};
        const DateTimeValue& v = sample.value;
        requests += "daynum " + std::to_string(v.GetYear()) + " " + std::to_string(v.GetMonth()) + " " +
                    std::to_string(v.GetDay()) + "\n";
        requests += "fromday " + std::to_string(sample.dayNumber) + "\n";
        requests += "yearday " + std::to_string(year) + " " + std::to_string(sample.yearDay) + "\n";
        requests += "normalise " + Render(v) + "\n";
        samples.push_back(sample);
    }
    const std::vector<std::string> answers = RunCalendarPeer(requests);
    // Each sample asks four questions, so its answers start at 4 * i, in the order day number,
    // date of a day number, year day, carry.
    ASSERT_EQ(answers.size(), samples.size() * 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        SCOPED_TRACE("fields " + Render(s.value) + ", day number " + std::to_string(s.dayNumber) +
                     ", year day " + std::to_string(s.yearDay));
        EXPECT_EQ(std::to_string(s.value.GetDayNumber()) + " " + std::to_string(s.value.GetWeekDay()),
                  answers[4 * i]);

        DateTimeValue fromDay = Fields(1, 1, 1);
        ASSERT_EQ(fromDay.SetDayNumber(s.dayNumber), 0);
        EXPECT_EQ(std::to_string(fromDay.GetYear()) + " " + std::to_string(fromDay.GetMonth()) + " " +
                      std::to_string(fromDay.GetDay()),
                  answers[4 * i + 1]);

        DateTimeValue fromYearDay = Fields(1, 1, 1);
        const int result = fromYearDay.SetYearDay(s.value.GetYear(), s.yearDay);
        // A refused request is answered with "!". The sampled year days run from -370 to 370, so 0
        // and days past either end of the year can come up.
        EXPECT_EQ(result == 0
                      ? std::to_string(fromYearDay.GetMonth()) + " " + std::to_string(fromYearDay.GetDay())
                      : "!",
                  answers[4 * i + 2]);

        // Normalise changes the value it is called on, so it runs on a copy and s.value keeps the
        // sampled fields for comparison.
        DateTimeValue normalised = s.value;
        const int normalisedResult = normalised.Normalise();
        EXPECT_EQ(normalisedResult == -1 ? "!" : std::to_string(normalisedResult) + " " + Render(normalised),
                  answers[4 * i + 3]);
        if (normalisedResult == -1) {
            EXPECT_EQ(Render(normalised), Render(s.value));
        }
    }
}

}  // namespace
}  // namespace sorvan::Calendar
