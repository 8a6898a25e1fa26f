// The days that recurrence rule lists (BYMONTHDAY, BYYEARDAY, BYDAY, BYWEEKNO) name in a given
// month or year, as ordered sets of days of the month or days of the year (1-based).
#pragma once

#include <cstdint>
#include <set>

namespace sorvan::Calendar {

using DaySet = std::set<std::int32_t>;

// A BYDAY element: every such weekday (ordinal 0), or the n-th from the start (n > 0) or from
// the end (n < 0); weekday 0 (Sunday) to 6.
struct ByDayPair {
    std::int32_t ordinal = 0;
    std::int32_t weekday = 0;
};

// Ordered and made unique by ordinal × 7 + weekday (so -1SU < SU < MO < ... < SA < 1SU).
struct ByDayOrder {
    bool operator()(const ByDayPair& a, const ByDayPair& b) const {
        return static_cast<std::int64_t>(a.ordinal) * 7 + a.weekday <
               static_cast<std::int64_t>(b.ordinal) * 7 + b.weekday;
    }
};

using ByDaySet = std::set<ByDayPair, ByDayOrder>;

// The listed days of the month, a negative n standing for length + n + 1 (-1 is the last day).
// When none exists in the month but a day above its length and at most 31 is listed, the last
// day stands for it. Empty for a month outside 1-12.
DaySet ResolveMonthDays(int year, int month, const DaySet& monthDays);

// The listed days of the year, negative ones counted from its end.
DaySet ResolveYearDays(int year, const DaySet& yearDays);

// The days of the month (empty for a month outside 1-12) or of the year that the pairs name.
// Pairs whose weekday lies outside 0-6 name nothing.
DaySet WeekdaysInMonth(int year, int month, const ByDaySet& byDay);
DaySet WeekdayInMonth(int year, int month, const ByDayPair& pair);
DaySet WeekdaysInYear(int year, const ByDaySet& byDay);
DaySet WeekdayInYear(int year, const ByDayPair& pair);

// The days of the year in the listed weeks. Weeks begin on `weekStart` (0-6); week 1 is the
// first that has at least four days in the year and week -1 the last such week; the days are cut
// to the year. Week 0 and a week start outside 0-6 give nothing.
DaySet WeeksInYear(int year, const DaySet& weekNumbers, int weekStart);
DaySet WeekInYear(int year, int weekNumber, int weekStart);

}  // namespace sorvan::Calendar
