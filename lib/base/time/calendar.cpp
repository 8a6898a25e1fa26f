/*
 * Answers questions about Gregorian dates: month lengths, month names, the day number of a date
 * and the weekday of a day number. DaysSinceEpoch brings the month and year into range itself, so
 * TimeGm can pass it fields that are not normalised. The functions keep no state between calls.
 */
#include "lib/base/time/calendar.h"

#include <chrono>

#include "lib/base/text/ascii_case.h"
#include "lib/base/time/time_units.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr std::int64_t kDaysPer400Years = 146097;

}  // namespace

bool IsLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int month, std::int64_t year) {
    if (month < 1 || month > 12) {
        return -1;
    }
    if (month == 2 && year != 0 && IsLeapYear(year)) {
        return 29;
    }
    return kDaysPerMonth[month - 1];
}

int ParseMonthName(const char* text, std::uint8_t* monthIndex) {
    // The checks run left to right and stop at the first terminator, so a text shorter than three
    // characters is not read past its end.
    if (text != nullptr && text[0] != '\0' && text[1] != '\0' && text[2] != '\0') {
        const char name[3] = {AsciiUpper(text[0]), AsciiLower(text[1]), AsciiLower(text[2])};
        for (int i = 0; i < 12; ++i) {
            if (name[0] == kMonthNameText[3 * i] && name[1] == kMonthNameText[3 * i + 1] &&
                name[2] == kMonthNameText[3 * i + 2]) {
                *monthIndex = static_cast<std::uint8_t>(i);
                return 0;
            }
        }
    }
    SetLastError(ERROR_BAD_ARGUMENTS);
    return -1;
}

std::int64_t DaysSinceEpoch(std::int64_t year, std::int64_t monthIndex, std::int64_t day) {
    year += FloorDiv(monthIndex, 12);
    monthIndex -= FloorDiv(monthIndex, 12) * 12;
    // The calendar repeats every 400 years, so the standard library's civil conversion only ever
    // sees years of one cycle, whatever the year asked for.
    const std::int64_t cycles = FloorDiv(year - 1600, 400);
    // Lands in 1600 to 1999. For 2370, cycles is 1 and this is 1970, so 146097 days are added to
    // 1970's count; for 1599, cycles is -1 and this is 1999.
    const int yearInCycle = static_cast<int>(year - cycles * 400);
    using namespace std::chrono;
    const sys_days first{std::chrono::year{yearInCycle} / month{static_cast<unsigned>(monthIndex) + 1} / 1};
    return first.time_since_epoch().count() + (day - 1) + cycles * kDaysPer400Years;
}

int WeekdayOfDays(std::int64_t daysSinceEpoch) {
    // 1970-01-01 was a Thursday.
    const std::int64_t weekday = (daysSinceEpoch + 4) % 7;
    return static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
}

}  // namespace sorvan
