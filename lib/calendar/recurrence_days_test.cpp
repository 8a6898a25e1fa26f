/*
 * Checks the day resolvers in two ways: fixed cases with known calendars, which cover the edges,
 * and random requests whose results must equal the answers of RunCalendarPeer. Sets are compared
 * as FormatDays text, in which "-" is the empty set. The random test writes one request line per
 * expected result, and the shared order is what pairs them with the answers.
 */
#include "lib/calendar/recurrence_days.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/date_arithmetic.h"

namespace sorvan::Calendar {
namespace {

using testing::FormatDays;
using testing::RunCalendarPeer;

TEST(RecurrenceDays, MonthAndYearDays) {
    struct Case {
        int year, month;
        DaySet listed;
        const char* expected;
    };
    // In February 2024, -29 resolves to 29 - 29 + 1 = 1 while -30 falls before the month. 32
    // exceeds 31, so it does not bring in the last day as 31 does in April.
    const Case cases[] = {
        {2023, 4, {31}, "30"},
        {2023, 5, {31}, "31"},
        {2023, 4, {31, 15}, "15"},
        {2023, 2, {-1}, "28"},
        {2024, 2, {-1, -29, -30}, "1,29"},
        {2024, 2, {32, 0, -32}, "-"},
        {2024, 13, {1, 31}, "-"},
        {2024, 0, {31}, "-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatDays(ResolveMonthDays(c.year, c.month, c.listed)), c.expected)
            << c.year << "-" << c.month;
    }
    EXPECT_EQ(FormatDays(ResolveYearDays(2024, {-1, 1})), "1,366");
    EXPECT_EQ(FormatDays(ResolveYearDays(2023, {-366, 366, 0})), "-");
}

TEST(RecurrenceDays, Weekdays) {
    // 1 March 2024 was a Friday.
    EXPECT_EQ(FormatDays(WeekdayInMonth(2024, 3, {0, 5})), "1,8,15,22,29");
    EXPECT_EQ(FormatDays(WeekdayInMonth(2024, 3, {-1, 0})), "31");
    EXPECT_EQ(FormatDays(WeekdayInMonth(2024, 3, {2, 1})), "11");
    // The first Monday is day 4, so a fifth would be day 32.
    EXPECT_EQ(FormatDays(WeekdayInMonth(2024, 3, {5, 1})), "-");
    EXPECT_EQ(FormatDays(WeekdayInMonth(2024, 3, {2, 7})), "-");
    // The extreme ordinals need the 64-bit arithmetic: 7 * 2147483647 would overflow 32 bits
    // before the range check could reject the day.
    EXPECT_EQ(FormatDays(WeekdayInMonth(2024, 3, {2147483647, 1})), "-");
    EXPECT_EQ(FormatDays(WeekdayInMonth(2024, 3, {-2147483647 - 1, 1})), "-");
    EXPECT_EQ(FormatDays(WeekdaysInMonth(2024, 3, ByDaySet{{1, 5}, {-1, 5}})), "1,29");
    // 2024 began on a Monday and ended on a Tuesday: 53 Mondays.
    EXPECT_EQ(FormatDays(WeekdayInYear(2024, {-1, 2})), "366");
    EXPECT_EQ(FormatDays(WeekdayInYear(2024, {53, 1})), "365");
    EXPECT_EQ(FormatDays(WeekdayInYear(2024, {54, 1})), "-");
    // The same Monday counted from the end: -53 * 7 + 1 + 366 - 2 + 7 = 1.
    EXPECT_EQ(FormatDays(WeekdayInYear(2024, {-53, 1})), "1");
}

TEST(RecurrenceDays, Weeks) {
    // 2023 began on a Sunday: with Monday weeks, 1 January belongs to the year before.
    EXPECT_EQ(FormatDays(WeekInYear(2023, 1, 1)), "2,3,4,5,6,7,8");
    // 31 December 2023 was a Sunday, so the last Monday week is complete and is itself week -1.
    EXPECT_EQ(FormatDays(WeekInYear(2023, -1, 1)), "359,360,361,362,363,364,365");
    EXPECT_EQ(FormatDays(WeekInYear(2023, 0, 1)), "-");
    EXPECT_EQ(FormatDays(WeekInYear(2023, 1, 7)), "-");
    // 2020 began on a Wednesday: its first Monday week is partial and counts as week 1.
    EXPECT_EQ(FormatDays(WeekInYear(2020, 1, 1)), "1,2,3,4,5");
    // Exactly four days, the fewest that still make a week; week 54 would start on day 370.
    EXPECT_EQ(FormatDays(WeekInYear(2020, 53, 1)), "363,364,365,366");
    EXPECT_EQ(FormatDays(WeekInYear(2020, 54, 1)), "-");
    EXPECT_EQ(FormatDays(WeeksInYear(2023, {1, -1}, 1)), "2,3,4,5,6,7,8,359,360,361,362,363,364,365");
}

TEST(RecurrenceDays, AgreeWithPython) {
    const unsigned seed = 5545;
    // Puts the seed into any failure message. The distributions' output is left to the standard
    // library, so a seed repeats a run only with the same library.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> years(kEarliestYear, kLatestYear);
    std::uniform_int_distribution<int> months(1, 12);
    // These ranges reach past the valid numbers on both sides and include 0, so rejected entries
    // are compared too. Months and weekdays stay valid; the fixed cases cover bad ones.
    std::uniform_int_distribution<int> monthDays(-33, 33);
    std::uniform_int_distribution<int> yearDays(-368, 368);
    std::uniform_int_distribution<int> ordinals(-6, 6);
    std::uniform_int_distribution<int> yearOrdinals(-54, 54);
    std::uniform_int_distribution<int> weekdays(0, 6);
    std::uniform_int_distribution<int> counts(0, 3);

    const auto listOf = [&](std::uniform_int_distribution<int>& values) {
        DaySet list;
        // Runs counts + 1 times, so a list is never empty; it holds one to four numbers, fewer
        // than drawn when some repeat.
        for (int n = counts(random); n >= 0; --n) {
            list.insert(values(random));
        }
        return list;
    };
    std::vector<std::string> expected;
    std::string requests;
    for (int i = 0; i < 2000; ++i) {
        const int year = years(random);
        const int month = months(random);
        const std::string y = std::to_string(year) + " ";
        const std::string ym = y + std::to_string(month) + " ";
        // Drawn once into a variable, because the request and the local call must see the same
        // list; a second draw would also shift all later values.
        const DaySet days = listOf(monthDays);
        requests += "monthdays " + ym + FormatDays(days) + "\n";
        expected.push_back(FormatDays(ResolveMonthDays(year, month, days)));
        const DaySet ofYear = listOf(yearDays);
        requests += "yeardays " + y + FormatDays(ofYear) + "\n";
        expected.push_back(FormatDays(ResolveYearDays(year, ofYear)));
        // Braces evaluate their elements left to right, so the ordinal is always drawn before the
        // weekday.
        const ByDayPair inMonth{ordinals(random), weekdays(random)};
        requests +=
            "wdmonth " + ym + std::to_string(inMonth.ordinal) + " " + std::to_string(inMonth.weekday) + "\n";
        expected.push_back(FormatDays(WeekdayInMonth(year, month, inMonth)));
        const ByDayPair inYear{yearOrdinals(random), weekdays(random)};
        requests +=
            "wdyear " + y + std::to_string(inYear.ordinal) + " " + std::to_string(inYear.weekday) + "\n";
        expected.push_back(FormatDays(WeekdayInYear(year, inYear)));
        const int week = yearOrdinals(random);
        const int weekStart = weekdays(random);
        requests += "week " + y + std::to_string(week) + " " + std::to_string(weekStart) + "\n";
        expected.push_back(FormatDays(WeekInYear(year, week, weekStart)));
    }
    // All 10000 requests, five per round, go in a single call.
    const std::vector<std::string> answers = RunCalendarPeer(requests);
    // Stops the test on a mismatch, since the loop below indexes both vectors by the same i.
    ASSERT_EQ(answers.size(), expected.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // Walks the request text in step with the answers to show the line that failed. Each
        // request ends in a newline, so `end` is found for every answer.
        const std::size_t end = requests.find('\n', start);
        EXPECT_EQ(expected[i], answers[i]) << "request: " << requests.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
}  // namespace sorvan::Calendar
