#include "lib/base/time/date.h"

#include <ctime>

#include "lib/base/time/calendar.h"
#include "lib/base/time/clock.h"
#include "lib/base/time/time_units.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr std::int64_t kSecondsPer400Years = 146097LL * 86400;
constexpr int kFirstServedYear = 1970;
constexpr int kLastServedYear = 3000;

std::int64_t LocalMidnight(int year, int monthIndex, int day) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = monthIndex;
    fields.tm_mday = day;
    fields.tm_isdst = -1;
    return LocalMakeTime(&fields);
}

}  // namespace

int Date::CheckDay() const {
    return month < 12 && day >= 1 && day <= DaysInMonth(month + 1, year) ? 0 : -1;
}

std::int64_t Date::ToTime() const {
    if (year == 0) {
        return 0;
    }
    return LocalMidnight(year, month, day);
}

FILETIME Date::ToFileTime() const {
    FILETIME result{0, 0};
    if (year == 0) {
        return result;
    }
    // Moving the year by whole 400-year cycles keeps every month length and weekday, so the
    // served range of the local conversion covers any year.
    std::int64_t cycles = 0;
    if (year < kFirstServedYear) {
        cycles = -((kFirstServedYear - year + 399) / 400);
    } else if (year > kLastServedYear) {
        cycles = (year - kFirstServedYear) / 400;
    }
    const std::int64_t shifted = LocalMidnight(static_cast<int>(year - cycles * 400), month, day);
    if (shifted < 0) {
        return result;
    }
    const std::int64_t seconds = shifted + cycles * kSecondsPer400Years;
    constexpr std::int64_t kLatestSeconds = (INT64_MAX - kUnixEpochAsFileTime) / kTicksPerSecond;
    const std::int64_t earliestSeconds = -kUnixEpochAsFileTime / kTicksPerSecond;
    if (seconds < earliestSeconds || seconds > kLatestSeconds) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return result;
    }
    const auto ticks = static_cast<std::uint64_t>(seconds * kTicksPerSecond + kUnixEpochAsFileTime);
    result.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
    result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return result;
}

}  // namespace sorvan
