// The Gregorian calendar's names and month lengths as mail headers and the address book write
// them, and the day arithmetic the date values share.
#pragma once

#include <cstdint>

namespace sorvan {

// 0 = Sunday.
inline constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The month names as one text, three letters per month.
inline constexpr char kMonthNameText[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
inline constexpr std::uint8_t kDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Divisible by 4 and not by 100, or divisible by 400.
bool IsLeapYear(std::int64_t year);

// The length of a month (1-12) of a year, or -1 for a month outside 1-12. Year 0 stands for
// "no year" and counts as not leap.
int DaysInMonth(int month, std::int64_t year);

// Stores the month index (0-11) of a three-letter month name, compared without case, and
// returns 0; -1 (ERROR_BAD_ARGUMENTS) when the text does not start with one. Only the first
// three characters are read.
[[nodiscard]] int ParseMonthName(const char* text, std::uint8_t* monthIndex);

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar, for any year.
// Months outside 0-11 carry into the year and days outside the month into the next or previous
// months (day 0 is the last day of the month before).
std::int64_t DaysSinceEpoch(std::int64_t year, std::int64_t monthIndex, std::int64_t day);

// 0 = Sunday.
int WeekdayOfDays(std::int64_t daysSinceEpoch);

}  // namespace sorvan
