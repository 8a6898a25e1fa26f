// Weeks of a month: which week a day falls in, and the span of a given week or of a month's
// six-week grid as broken-down UTC times (normalised, weekday and day of the year filled in).
// Years 1900-2900 and months 1-12; weeks begin on a weekday 0 (Sunday) to 6.
#pragma once

#include <ctime>

namespace sorvan::Calendar {

// The 0-based index of the week that holds the day, the first (possibly partial) week of the
// month being 0. -1 (ERROR_BAD_ARGUMENTS) for arguments out of range, the day included.
int WeekOfMonth(int year, int month, int day, int weekStart, int* week);

// Monday 00:00:00 to Friday 23:59:59 of the work week that holds day week × 7 + 1 of the month
// (a Sunday ends the week of the Monday before it). `mustBeOne` must be 1. -1 for a week above 5
// or arguments out of range.
int WorkWeekOfMonth(int year, int month, int week, int mustBeOne, std::tm* start, std::tm* end);

// The seven days from the week-start weekday on or before day week × 7 + 1 of the month, from
// 00:00:00 to 23:59:59. -1 for a week above 5 or arguments out of range.
int WeekOfMonthRange(int year, int month, int week, int weekStart, std::tm* start, std::tm* end);

// Six whole weeks from the week-start weekday on or before the 1st of the month.
int MonthGrid(int year, int month, int weekStart, std::tm* start, std::tm* end);

}  // namespace sorvan::Calendar
