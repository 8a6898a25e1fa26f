/*
 * Converts between seconds since 1970 and broken-down times, in UTC by day-number arithmetic and
 * in local time through the runtime. The UTC functions rest on two: UtcBreakdown checks the range
 * and fills a record, and UtcMakeTime adds up the fields and passes the sum back through
 * UtcBreakdown to normalise them. They write the caller's record only on success. AddOffset and
 * SubtractOffset resolve the marker offsets first, so the local marker means the zone's offset
 * now, not at the time being converted.
 */
#include "lib/calendar/time_conversion.h"

#include "lib/base/time/clock.h"
#include "lib/base/time/time_units.h"
#include "lib/calendar/date_arithmetic.h"
#include "platform/win32/error.h"

namespace sorvan::Calendar {

namespace {

// Both markers lie beyond the 86400 seconds of a day, so no offset shorter than a day can be
// mistaken for one.
std::int64_t ResolveOffset(std::int32_t offset) {
    if (offset == kNoShift) {
        return 0;
    }
    return offset == kLocalZoneOffset ? LocalOffset() : offset;
}

}  // namespace

std::int64_t CurrentTime() {
    return FloorDiv(CurrentTimeMicros(), 1000000);
}

std::int32_t LocalOffset() {
    std::int64_t localSeconds = 0;
    std::int32_t offset = 0;
    LocalTimeAndOffset(&localSeconds, &offset);
    return offset;
}

void LocalTimeAndOffset(std::int64_t* localSeconds, std::int32_t* offset) {
    // Both results come from this single clock reading, so the local seconds minus the offset give
    // it back exactly.
    const std::int64_t now = CurrentTime();
    std::tm local{};
    std::int64_t asUtc = -1;
    if (LocalBreakdown(now, &local)) {
        // Reading the local fields as if they were UTC moves the time by the zone's offset. In a
        // zone 5:45 ahead the result is 20700 seconds more than now.
        asUtc = UtcMakeTime(&local);
    }
    if (asUtc == -1) {
        // A zone the runtime cannot apply reads as UTC.
        asUtc = now;
    }
    *localSeconds = asUtc;
    *offset = static_cast<std::int32_t>(asUtc - now);
}

std::int64_t AddOffset(std::int64_t seconds, std::int32_t offset) {
    return seconds + ResolveOffset(offset);
}

std::int64_t SubtractOffset(std::int64_t seconds, std::int32_t offset) {
    return seconds - ResolveOffset(offset);
}

std::int64_t TmToSeconds(std::tm* time, std::int32_t offset) {
    const std::int64_t seconds = UtcMakeTime(time);
    // The failure value is returned unshifted; subtracting an offset from it would make it look
    // like a time.
    return seconds == -1 ? -1 : SubtractOffset(seconds, offset);
}

std::tm* SecondsToTm(std::int64_t seconds, std::tm* time, std::int32_t offset) {
    // The range check applies to the shifted time, so the latest served second with an offset of 1
    // gives null.
    return UtcBreakdown(AddOffset(seconds, offset), time) ? time : nullptr;
}

std::int64_t EndOfDay(std::tm* time) {
    // Works on a copy so that a failure leaves the caller's record alone. The clock fields are
    // replaced before normalising, so an hour of 30 does not carry into the next day, though an
    // out-of-range day or month still carries.
    std::tm copy = *time;
    copy.tm_hour = 23;
    copy.tm_min = 59;
    copy.tm_sec = 59;
    const std::int64_t seconds = UtcMakeTime(&copy);
    if (seconds != -1) {
        *time = copy;
    }
    return seconds;
}

std::int64_t EndOfDayOf(std::int64_t seconds) {
    std::tm time{};
    if (!UtcBreakdown(seconds, &time)) {
        return -1;
    }
    return EndOfDay(&time);
}

std::int64_t StartOfNextDay(std::int64_t seconds) {
    std::tm time{};
    if (!UtcBreakdown(seconds, &time)) {
        return -1;
    }
    // May run past the month's end; UtcMakeTime carries it, so 31 January becomes day 32 and then
    // 1 February.
    time.tm_mday += 1;
    time.tm_hour = 0;
    time.tm_min = 0;
    time.tm_sec = 0;
    return UtcMakeTime(&time);
}

std::int64_t FileTimeToSeconds(std::int64_t fileTime) {
    return (fileTime - kUnixEpochAsFileTime) / kTicksPerSecond;
}

void ClearTm(std::tm* time) {
    *time = std::tm{};
    time->tm_isdst = -1;
}

bool UtcBreakdown(std::int64_t seconds, std::tm* time) {
    if (seconds < kEarliestServedTime || seconds > kLatestServedTime) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    // Rounding down keeps the second of the day between 0 and 86399 before 1970 too: -1 gives day
    // -1 and second 86399, which is 23:59:59.
    const std::int64_t dayNumber = FloorDiv(seconds, kSecondsPerDay);
    const std::int64_t secondOfDay = seconds - dayNumber * kSecondsPerDay;
    int year = 0;
    int month = 0;
    int day = 0;
    if (!DateOfDayNumber(dayNumber, &year, &month, &day)) {
        return false;
    }
    // Filled apart from the caller's record, which is replaced only once everything is known.
    std::tm result{};
    result.tm_sec = static_cast<int>(secondOfDay % 60);
    result.tm_min = static_cast<int>(secondOfDay / 60 % 60);
    result.tm_hour = static_cast<int>(secondOfDay / 3600);
    result.tm_mday = day;
    result.tm_mon = month - 1;
    result.tm_year = year - 1900;
    result.tm_wday = WeekdayOfDayNumber(dayNumber);
    // Counts from 0 on 1 January, as tm_yday requires.
    result.tm_yday = static_cast<int>(dayNumber - DayNumberOf(year, 1, 1));
    result.tm_isdst = 0;
    *time = result;
    return true;
}

std::int64_t UtcMakeTime(std::tm* time) {
    // Every field carries through 64-bit arithmetic, so no combination of int fields overflows.
    const std::int64_t dayNumber = DayNumberOf(1900 + static_cast<std::int64_t>(time->tm_year),
                                               static_cast<std::int64_t>(time->tm_mon) + 1, time->tm_mday);
    const std::int64_t seconds = dayNumber * kSecondsPerDay +
                                 static_cast<std::int64_t>(time->tm_hour) * 3600 +
                                 static_cast<std::int64_t>(time->tm_min) * 60 + time->tm_sec;
    // Checks the range and rewrites the fields in one step: a minute of 90 comes back as 30 with
    // the hour one higher.
    if (!UtcBreakdown(seconds, time)) {
        return -1;
    }
    return seconds;
}

bool LocalBreakdown(std::int64_t seconds, std::tm* time) {
    const auto value = static_cast<std::time_t>(seconds);
    std::tm result{};
    if (::localtime_r(&value, &result) == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    *time = result;
    return true;
}

std::int64_t LocalMakeTime(std::tm* time) {
    // The qualification matters: the bare name would find this function first and recurse.
    return sorvan::LocalMakeTime(time);
}

}  // namespace sorvan::Calendar
