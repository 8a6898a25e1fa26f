/*
 * Reads the system clock in several units, converts between second counts and calendar fields, and
 * times intervals with Stopwatch. Each reading goes through ReadClock, which shifts the file time
 * to the Unix epoch. The conversions accept only seconds from 0 to kLatestTime and set
 * ERROR_BAD_ARGUMENTS for others, which leaves -1 free to mark failure. TimeGm relies on
 * UtcBreakdown both for that range check and for writing back normalised fields.
 */
#include "lib/base/time/clock.h"

#include "lib/base/time/calendar.h"
#include "lib/base/time/time_units.h"
#include "platform/win32/error.h"
#include "platform/win32/time.h"

namespace sorvan {

namespace {

struct SplitTime {
    std::int64_t seconds;
    std::int64_t ticks;  // 100-ns steps within the second
};

SplitTime ReadClock() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::int64_t count =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                  now.dwLowDateTime) -
        kUnixEpochAsFileTime;
    return {count / kTicksPerSecond, count % kTicksPerSecond};
}

std::int64_t FloorMod(std::int64_t a, std::int64_t b) {
    return a - FloorDiv(a, b) * b;
}

// Converts a day number counted from 1970-01-01 to a date. Years begin in March here, so the leap
// day comes last and one formula covers the month lengths. Day 0 becomes 719468, which is era 4,
// day 135080, hence year 369 of the era and day 306 of that year. The shifted month is 10, giving
// 1 January, and January belongs to the next civil year: 369 + 1600 + 1 = 1970.
void CivilFromDays(std::int64_t days, std::int64_t* year, int* month, int* day) {
    days += 719468;
    const std::int64_t era = FloorDiv(days, 146097);
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    *month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

bool InServedRange(std::int64_t seconds) {
    return seconds >= 0 && seconds <= kLatestTime;
}

}  // namespace

std::int64_t CurrentTimeMillis() {
    const SplitTime now = ReadClock();
    // The fraction is cut, not rounded: 1234567 ticks are 123456700 ns and give 123 ms.
    return now.seconds * 1000 + now.ticks * 100 / 1000000;
}

std::int64_t CurrentTimeMicros() {
    const SplitTime now = ReadClock();
    return now.seconds * 1000000 + now.ticks * 100 / 1000;
}

std::int64_t CurrentTimeNanos() {
    const SplitTime now = ReadClock();
    return now.seconds * 1000000000 + now.ticks * 100;
}

bool UtcBreakdown(std::int64_t seconds, std::tm* time) {
    if (!InServedRange(seconds)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    const std::int64_t days = FloorDiv(seconds, kSecondsPerDay);
    const std::int64_t secondOfDay = FloorMod(seconds, kSecondsPerDay);
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days, &year, &month, &day);

    std::tm result{};
    result.tm_sec = static_cast<int>(secondOfDay % 60);
    result.tm_min = static_cast<int>(secondOfDay / 60 % 60);
    result.tm_hour = static_cast<int>(secondOfDay / 3600);
    result.tm_mday = day;
    result.tm_mon = month - 1;
    result.tm_year = static_cast<int>(year - 1900);
    result.tm_wday = WeekdayOfDays(days);
    result.tm_yday = static_cast<int>(days - DaysSinceEpoch(year, 0, 1));
    result.tm_isdst = 0;
    *time = result;
    return true;
}

std::int64_t TimeGm(std::tm* time) {
    // Months carry into years first; days, hours, minutes and seconds then carry through the
    // day count, all in 64-bit arithmetic so extreme fields cannot overflow.
    const std::int64_t days =
        DaysSinceEpoch(1900 + static_cast<std::int64_t>(time->tm_year), time->tm_mon, time->tm_mday);
    const std::int64_t seconds = days * kSecondsPerDay + static_cast<std::int64_t>(time->tm_hour) * 3600 +
                                 static_cast<std::int64_t>(time->tm_min) * 60 + time->tm_sec;
    // The fields have all been read by now, so UtcBreakdown may overwrite them. 31 April comes
    // back as 1 May, for instance; on refusal they stay as the caller set them.
    if (!UtcBreakdown(seconds, time)) {
        return -1;
    }
    return seconds;
}

std::int64_t LocalMakeTime(std::tm* time) {
    // mktime rewrites the fields it is given, so it works on a copy, and the caller's value
    // changes only on success.
    std::tm copy = *time;
    const std::time_t seconds = std::mktime(&copy);
    if (seconds == static_cast<std::time_t>(-1) || !InServedRange(seconds)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    *time = copy;
    return seconds;
}

Stopwatch::Stopwatch(std::int64_t value1, std::int64_t value2, std::int32_t unit, bool startNow)
    : value1_(value1), value2_(value2), unit_(unit) {
    if (startNow) {
        Restart();
    }
}

std::int64_t Stopwatch::Now() const {
    switch (unit_) {
        case kNanoseconds:
            return CurrentTimeNanos();
        case kMilliseconds:
            return CurrentTimeMillis();
        case kSeconds:
            return ReadClock().seconds;
        // An unknown unit is timed in microseconds, although UnitName returns an empty text for
        // it.
        default:
            return CurrentTimeMicros();
    }
}

std::int64_t Stopwatch::Restart() {
    reading_ = Now();
    started_ = true;
    return reading_;
}

std::int64_t Stopwatch::Elapsed() const {
    // The start reading is left in place, so repeated calls measure from the same moment. A
    // stopwatch that was never started gives 0 without reading the clock.
    return started_ ? Now() - reading_ : 0;
}

const char* Stopwatch::UnitName() const {
    switch (unit_) {
        case kNanoseconds:
            return "nsec";
        case kMicroseconds:
            return "usec";
        case kMilliseconds:
            return "msec";
        case kSeconds:
            return "sec";
        default:
            return "";
    }
}

}  // namespace sorvan
