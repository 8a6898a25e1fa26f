#include "lib/calendar/week_ranges.h"

#include <cstdint>

#include "lib/base/time/time_units.h"
#include "lib/calendar/date_arithmetic.h"
#include "lib/calendar/time_conversion.h"
#include "platform/win32/error.h"

namespace sorvan::Calendar {

namespace {

bool InRange(int year, int month) {
    return year >= kEarliestYear && year <= kLatestYear && month >= 1 && month <= 12;
}

int Refuse() {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return -1;
}

// Fills the span of `days` days from the day number at 00:00:00 to the last day's 23:59:59.
int FillSpan(std::int64_t firstDay, int days, std::tm* start, std::tm* end) {
    std::tm first{};
    std::tm last{};
    if (!UtcBreakdown(firstDay * kSecondsPerDay, &first) ||
        !UtcBreakdown((firstDay + days) * kSecondsPerDay - 1, &last)) {
        return -1;
    }
    *start = first;
    *end = last;
    return 0;
}

// The day number of the given weekday on or before the day number.
std::int64_t WeekdayOnOrBefore(std::int64_t dayNumber, int weekday) {
    return dayNumber - (WeekdayOfDayNumber(dayNumber) - weekday + 7) % 7;
}

}  // namespace

int WeekOfMonth(int year, int month, int day, int weekStart, int* week) {
    if (!InRange(year, month) || weekStart < 0 || weekStart > 6 || day < 1 ||
        day > DaysInMonth(year, month)) {
        return Refuse();
    }
    // Days before the day in its month, counted from the start of the month's first week.
    const int lead = (WeekdayOfDayNumber(DayNumberOf(year, month, 1)) - weekStart + 7) % 7;
    *week = (day - 1 + lead) / 7;
    return 0;
}

int WorkWeekOfMonth(int year, int month, int week, int mustBeOne, std::tm* start, std::tm* end) {
    if (!InRange(year, month) || week < 0 || week > 5 || mustBeOne != 1) {
        return Refuse();
    }
    const std::int64_t monday = WeekdayOnOrBefore(DayNumberOf(year, month, week * 7 + 1), 1);
    return FillSpan(monday, 5, start, end);
}

int WeekOfMonthRange(int year, int month, int week, int weekStart, std::tm* start, std::tm* end) {
    if (!InRange(year, month) || week < 0 || week > 5 || weekStart < 0 || weekStart > 6) {
        return Refuse();
    }
    return FillSpan(WeekdayOnOrBefore(DayNumberOf(year, month, week * 7 + 1), weekStart), 7, start, end);
}

int MonthGrid(int year, int month, int weekStart, std::tm* start, std::tm* end) {
    if (!InRange(year, month) || weekStart < 0 || weekStart > 6) {
        return Refuse();
    }
    return FillSpan(WeekdayOnOrBefore(DayNumberOf(year, month, 1), weekStart), 42, start, end);
}

}  // namespace sorvan::Calendar
