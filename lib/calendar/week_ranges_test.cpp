/*
 * Checks the week and month-grid functions against worked dates, then with arguments they must
 * refuse, then against a peer's answers for 3000 random samples. Ranges are compared as text, so
 * one string comparison covers both ends and the tm fields that FormatTm prints.
 */
#include "lib/calendar/week_ranges.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/date_arithmetic.h"

namespace sorvan::Calendar {
namespace {

using testing::FormatTm;
using testing::RunCalendarPeer;

std::string Span(const std::tm& start, const std::tm& end) {
    return FormatTm(start) + " " + FormatTm(end);
}

TEST(WeekRanges, KnownWeeks) {
    int week = -1;
    // March 2024 begins on a Friday.
    ASSERT_EQ(WeekOfMonth(2024, 3, 1, 1, &week), 0);
    EXPECT_EQ(week, 0);
    // The same Sunday falls in two different weeks. Counted from Monday, week 0 runs from 26
    // February to 3 March; counted from Sunday, it ends on 2 March and the 3rd opens week 1.
    ASSERT_EQ(WeekOfMonth(2024, 3, 3, 1, &week), 0);  // Sunday, weeks from Monday
    EXPECT_EQ(week, 0);
    ASSERT_EQ(WeekOfMonth(2024, 3, 3, 0, &week), 0);  // Sunday, weeks from Sunday
    EXPECT_EQ(week, 1);
    ASSERT_EQ(WeekOfMonth(2024, 3, 31, 1, &week), 0);
    EXPECT_EQ(week, 4);
    // Years beyond 2037 are served.
    ASSERT_EQ(WeekOfMonth(2900, 12, 31, 0, &week), 0);
    EXPECT_EQ(week, 4);

    std::tm start{};
    std::tm end{};
    ASSERT_EQ(WorkWeekOfMonth(2024, 3, 0, 1, &start, &end), 0);
    // Months and days of the year count from 0, so 26 February is month 1 and day 31 + 26 - 1 =
    // 56. The range ends on Friday, 1 March: five days, which may begin in the month before.
    EXPECT_EQ(Span(start, end), "2024 1 26 0 0 0 1 56 2024 2 1 23 59 59 5 60");
    ASSERT_EQ(MonthGrid(1900, 1, 0, &start, &end), 0);  // starts in 1899
    // 1 January 1900 is a Monday, so with weeks from Sunday the grid begins one day earlier and
    // covers 1 + 31 + 10 = 42 days, six full weeks.
    EXPECT_EQ(Span(start, end), "1899 11 31 0 0 0 0 364 1900 1 10 23 59 59 6 40");
    ASSERT_EQ(WeekOfMonthRange(2900, 12, 5, 1, &start, &end), 0);  // ends in 2901
    EXPECT_EQ(FormatTm(end).substr(0, 7), "2901 0 ");
}

TEST(WeekRanges, RefusesArgumentsOutOfRange) {
    int week = 7;
    std::tm start{};
    std::tm end{};
    struct Case {
        int year, month, day, weekStart;
    };
    const Case bad[] = {{1899, 12, 1, 0}, {2901, 1, 1, 0}, {2024, 0, 1, 0}, {2024, 13, 1, 0},
                        {2024, 2, 30, 0}, {2024, 2, 0, 0}, {2024, 2, 1, 7}, {2024, 2, 1, -1}};
    for (const Case& c : bad) {
        EXPECT_EQ(WeekOfMonth(c.year, c.month, c.day, c.weekStart, &week), -1)
            << c.year << "-" << c.month << "-" << c.day << " " << c.weekStart;
    }
    // A refusal must leave the output untouched.
    EXPECT_EQ(week, 7);
    EXPECT_EQ(WorkWeekOfMonth(2024, 3, 6, 1, &start, &end), -1);
    EXPECT_EQ(WorkWeekOfMonth(2024, 3, 1, 0, &start, &end), -1);
    EXPECT_EQ(WorkWeekOfMonth(2901, 3, 1, 1, &start, &end), -1);
    EXPECT_EQ(WeekOfMonthRange(2024, 3, 6, 0, &start, &end), -1);
    EXPECT_EQ(WeekOfMonthRange(2024, 3, 1, 7, &start, &end), -1);
    EXPECT_EQ(MonthGrid(2024, 13, 0, &start, &end), -1);
    EXPECT_EQ(MonthGrid(1899, 12, 0, &start, &end), -1);
}

TEST(WeekRanges, AgreeWithPython) {
    const unsigned seed = 2037;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> years(kEarliestYear, kLatestYear);
    std::uniform_int_distribution<int> months(1, 12);
    std::uniform_int_distribution<int> weeks(0, 5);
    std::uniform_int_distribution<int> weekdays(0, 6);

    struct Sample {
        int year, month, day, week, weekStart;
    };
    std::vector<Sample> samples;
    std::string requests;
    for (int i = 0; i < 3000; ++i) {
        Sample s{years(random), months(random), 0, weeks(random), weekdays(random)};
        // Drawn after the year and month because they set the upper bound: February gives 28 or
        // 29.
        s.day = std::uniform_int_distribution<int>(1, DaysInMonth(s.year, s.month))(random);
        const std::string ym = std::to_string(s.year) + " " + std::to_string(s.month) + " ";
        requests += "weekofmonth " + ym + std::to_string(s.day) + " " + std::to_string(s.weekStart) + "\n";
        requests += "workweek " + ym + std::to_string(s.week) + "\n";
        requests += "weekrange " + ym + std::to_string(s.week) + " " + std::to_string(s.weekStart) + "\n";
        requests += "grid " + ym + std::to_string(s.weekStart) + "\n";
        samples.push_back(s);
    }
    const std::vector<std::string> answers = RunCalendarPeer(requests);
    // Guards the indexing below: sample i owns answers 4 * i to 4 * i + 3, in the order its
    // requests were written.
    ASSERT_EQ(answers.size(), samples.size() * 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        SCOPED_TRACE(std::to_string(s.year) + "-" + std::to_string(s.month) + "-" + std::to_string(s.day) +
                     " week " + std::to_string(s.week) + " start " + std::to_string(s.weekStart));
        int week = -1;
        ASSERT_EQ(WeekOfMonth(s.year, s.month, s.day, s.weekStart, &week), 0);
        EXPECT_EQ(std::to_string(week), answers[4 * i]);
        std::tm start{};
        std::tm end{};
        // The "workweek" request carries no week start, so the call passes a fixed 1; a week start
        // of 0 is refused.
        ASSERT_EQ(WorkWeekOfMonth(s.year, s.month, s.week, 1, &start, &end), 0);
        EXPECT_EQ(Span(start, end), answers[4 * i + 1]);
        ASSERT_EQ(WeekOfMonthRange(s.year, s.month, s.week, s.weekStart, &start, &end), 0);
        EXPECT_EQ(Span(start, end), answers[4 * i + 2]);
        ASSERT_EQ(MonthGrid(s.year, s.month, s.weekStart, &start, &end), 0);
        EXPECT_EQ(Span(start, end), answers[4 * i + 3]);
    }
}

}  // namespace
}  // namespace sorvan::Calendar
