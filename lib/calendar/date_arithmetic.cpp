/*
 * Answers calendar questions on plain integers, keeping no state between calls: the leap rule
 * decides month and year lengths, and dates turn into day numbers and back. Only the way back
 * checks its range and can fail.
 */
#include "lib/calendar/date_arithmetic.h"

#include <chrono>

#include "lib/base/time/calendar.h"
#include "platform/win32/error.h"

namespace sorvan::Calendar {

namespace {

// Day numbers of 0001-01-01 and 9999-12-31.
constexpr std::int64_t kFirstServedDay = -719162;
constexpr std::int64_t kLastServedDay = 2932896;

}  // namespace

bool IsLeapYear(int year) {
    return sorvan::IsLeapYear(year);
}

int DaysInMonth(int year, int month) {
    if (month < 1 || month > 12) {
        return 0;
    }
    // The range test above keeps the table index between 0 and 11.
    return month == 2 && IsLeapYear(year) ? 29 : kDaysPerMonth[month - 1];
}

int DaysInYear(int year) {
    return IsLeapYear(year) ? 366 : 365;
}

bool DayFitsMonth(int year, int month, int day) {
    return day <= DaysInMonth(year, month);
}

std::int64_t DayNumberOf(std::int64_t year, std::int64_t month, std::int64_t day) {
    // The month goes in counted from 0, so January is passed as 0.
    return DaysSinceEpoch(year, month - 1, day);
}

int WeekdayOfDayNumber(std::int64_t dayNumber) {
    return WeekdayOfDays(dayNumber);
}

bool DateOfDayNumber(std::int64_t dayNumber, int* year, int* month, int* day) {
    if (dayNumber < kFirstServedDay || dayNumber > kLastServedDay) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    using namespace std::chrono;
    // Day 19782, for example, gives 2024-02-29.
    const year_month_day date{sys_days{days{dayNumber}}};
    *year = static_cast<int>(date.year());
    *month = static_cast<int>(static_cast<unsigned>(date.month()));
    *day = static_cast<int>(static_cast<unsigned>(date.day()));
    return true;
}

}  // namespace sorvan::Calendar
