// Calendar arithmetic of the proleptic Gregorian calendar on plain integers: leap years, month
// lengths and day numbers (days since 1970-01-01, day 0). Months are 1-12 and weekdays 0
// (Sunday) to 6 (Saturday) throughout the calendar library.
#pragma once

#include <cstdint>

namespace sorvan::Calendar {

// The years the date values keep to.
inline constexpr int kEarliestYear = 1900;
inline constexpr int kLatestYear = 2900;

// Divisible by 4 and not by 100, or divisible by 400.
bool IsLeapYear(int year);
// 0 for a month outside 1-12; 29 for February of a leap year.
int DaysInMonth(int year, int month);
int DaysInYear(int year);
// True when the day does not exceed the month's length. There is no lower bound: a day of 0 or
// less always fits, and for a month outside 1-12 only such days do.
bool DayFitsMonth(int year, int month, int day);

// The day number of a date. A month outside 1-12 carries into the year and a day outside the
// month into the months around it (day 0 is the last day of the month before). Exact for any
// year the arguments can hold.
std::int64_t DayNumberOf(std::int64_t year, std::int64_t month, std::int64_t day);

// 0 (Sunday) to 6, also for day numbers before 1970.
int WeekdayOfDayNumber(std::int64_t dayNumber);

// The date of a day number. False, with the outputs untouched, for dates outside the years 1 to
// 9999.
bool DateOfDayNumber(std::int64_t dayNumber, int* year, int* month, int* day);

}  // namespace sorvan::Calendar
