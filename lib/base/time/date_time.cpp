#include "lib/base/time/date_time.h"

#include <ctime>

#include "lib/base/text/format.h"
#include "lib/base/time/calendar.h"
#include "lib/base/time/clock.h"
#include "lib/base/time/date_time_matcher.h"
#include "lib/base/time/time_units.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// The last year the clock functions serve; the parser refuses later ones.
constexpr int kLatestYear = 3000;

// Seconds since 1970 of the fields read as UTC, for any fields: no range of the clock applies.
std::int64_t FieldsAsUtc(const DateTime& value) {
    const std::int64_t days =
        DaysSinceEpoch(static_cast<std::int64_t>(value.year) + 1900, value.month, value.day);
    return days * kSecondsPerDay + value.hour * 3600 + value.minute * 60 + value.second;
}

DateTime FromFields(const std::tm& fields) {
    DateTime value;
    value.year = fields.tm_year;
    value.month = static_cast<std::uint8_t>(fields.tm_mon);
    value.day = static_cast<std::uint8_t>(fields.tm_mday);
    value.hour = static_cast<std::uint8_t>(fields.tm_hour);
    value.minute = static_cast<std::uint8_t>(fields.tm_min);
    value.second = static_cast<std::uint8_t>(fields.tm_sec);
    return value;
}

bool LocalFields(std::int64_t seconds, std::tm* fields) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    return static_cast<std::int64_t>(time) == seconds && localtime_r(&time, fields) != nullptr;
}

// A field of digits as the matcher captured it (at most four), or -1 when the group is absent.
int CapturedNumber(DateTimeMatcher& matcher, std::int32_t group) {
    const char* text = matcher.GetCapture(group, 0);
    if (text == nullptr) {
        return -1;
    }
    int value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        value = value * 10 + (*p - '0');
    }
    return value;
}

// RFC 2822, section 4.3: a two-digit year below 50 is in this century, any other two- or
// three-digit year counts from 1900.
int FullYear(int year, std::size_t digits) {
    if (digits == 2 && year < 50) {
        return year + 2000;
    }
    return digits < 4 ? year + 1900 : year;
}

}  // namespace

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second, int zoneMinutes) {
    const int monthIndex = month == 0 ? 0 : month - 1;
    const bool valid = monthIndex >= 0 && monthIndex < 12 && day >= 0 &&
                       day <= DaysInMonth(monthIndex + 1, year) && hour >= 0 && hour <= 23 && minute >= 0 &&
                       minute < 60 && second >= 0 && second <= 61 && zoneMinutes >= -1439 &&
                       zoneMinutes <= 1439 && year >= INT32_MIN + 1900;
    if (!valid) {
        *this = Now();
        return;
    }
    this->year = year - 1900;
    this->month = static_cast<std::uint8_t>(monthIndex);
    this->day = static_cast<std::uint8_t>(day);
    this->hour = static_cast<std::uint8_t>(hour);
    this->minute = static_cast<std::uint8_t>(minute);
    this->second = static_cast<std::uint8_t>(second);
    this->zoneMinutes = static_cast<std::int16_t>(zoneMinutes);
    ComputeWeekday();
}

DateTime DateTime::FromTime(std::int64_t seconds) {
    if (seconds == 1) {
        return DateTime();
    }
    std::tm fields{};
    if (!LocalFields(seconds, &fields)) {
        seconds = 0;
        if (!LocalFields(seconds, &fields)) {
            return DateTime();
        }
    }
    DateTime value = FromFields(fields);
    value.zoneMinutes = static_cast<std::int16_t>((FieldsAsUtc(value) - seconds) / 60);
    value.ComputeWeekday();
    return value;
}

DateTime DateTime::FromUtc(std::int64_t seconds) {
    if (seconds == 1) {
        return DateTime();
    }
    std::tm fields{};
    if (!UtcBreakdown(seconds, &fields) && !UtcBreakdown(0, &fields)) {
        return DateTime();
    }
    DateTime value = FromFields(fields);
    value.ComputeWeekday();
    return value;
}

DateTime DateTime::Now() {
    return FromTime(CurrentTimeMillis() / 1000);
}

std::int64_t DateTime::ToTime() const {
    const std::int64_t seconds = FieldsAsUtc(*this) - static_cast<std::int64_t>(zoneMinutes) * 60;
    return seconds < 0 ? 0 : seconds;
}

void DateTime::ComputeWeekday() {
    weekday = static_cast<std::uint8_t>(
        WeekdayOfDays(DaysSinceEpoch(static_cast<std::int64_t>(year) + 1900, month, day)));
}

int DateTime::FormatRfc822(char* buffer, std::size_t size, bool quoted) const {
    if (month > 11 || weekday > 6) {
        if (size > 0) {
            buffer[0] = '\0';
        }
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    const int zone = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
    using Format = DialectFormat<const char*, unsigned, const char*, std::int64_t, unsigned, unsigned,
                                 unsigned, char, unsigned, unsigned>;
    const Format format = quoted ? Format("\"%3s, %02u %3s %04I64d %02u:%02u:%02u %c%02u%02u\"")
                                 : Format("%3s, %02u %3s %04I64d %02u:%02u:%02u %c%02u%02u");
    return FormatText(buffer, size, format, kDayNames[weekday], static_cast<unsigned>(day),
                      kMonthNames[month], static_cast<std::int64_t>(year) + 1900, static_cast<unsigned>(hour),
                      static_cast<unsigned>(minute), static_cast<unsigned>(second),
                      zoneMinutes < 0 ? '-' : '+', static_cast<unsigned>(zone / 60),
                      static_cast<unsigned>(zone % 60));
}

int DateTime::Compare(const DateTime& other) const {
    DateTime a = *this;
    DateTime b = other;
    const std::uint8_t missingEither = a.missing | b.missing;
    if (missingEither & kMissingHour) {
        a.hour = b.hour = 0;
    }
    if (missingEither & kMissingMinute) {
        a.minute = b.minute = 0;
    }
    if (missingEither & kMissingSecond) {
        a.second = b.second = 0;
    }
    // Read as UTC, not through the process's local time: a local conversion would add that
    // zone's daylight-saving shift to one side only and misorder values near the change.
    std::int64_t left = FieldsAsUtc(a);
    std::int64_t right = FieldsAsUtc(b);
    if (!(missingEither & kMissingZone)) {
        left -= static_cast<std::int64_t>(a.zoneMinutes) * 60;
        right -= static_cast<std::int64_t>(b.zoneMinutes) * 60;
    }
    return left < right ? -1 : (left > right ? 1 : 0);
}

int DateTime::Parse(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        *this = FromTime(0);
        return 0;
    }
    DateTimeMatcher matcher;
    matcher.SetSubject(text, false);
    if (matcher.Match(0) != 0) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    DateTime value;
    std::uint8_t monthIndex = 0;
    std::int32_t yearStart = 0;
    std::int32_t yearDigits = 0;
    const int day = CapturedNumber(matcher, DateTimeMatcher::kDayGroup);
    const char* monthName = matcher.GetCapture(DateTimeMatcher::kMonthGroup, 0);
    bool valid = monthName != nullptr && ParseMonthName(monthName, &monthIndex) == 0 &&
                 matcher.GetCaptureSpan(DateTimeMatcher::kYearGroup, 0, &yearStart, &yearDigits) == 0;
    const int year = valid ? FullYear(CapturedNumber(matcher, DateTimeMatcher::kYearGroup),
                                      static_cast<std::size_t>(yearDigits))
                           : 0;
    valid = valid && year <= kLatestYear && day >= 1 && day <= DaysInMonth(monthIndex + 1, year);

    struct Part {
        std::int32_t group;
        int limit;  // values must stay below it
        std::uint8_t missingFlag;
    };
    // A leap second (":60", which RFC 5322 allows) is read as the second before it: the fields
    // hold no 61st second of a minute that ToTime and Compare would carry into the next.
    static constexpr Part kTimeParts[] = {
        {DateTimeMatcher::kHourGroup, 24, kMissingHour},
        {DateTimeMatcher::kMinuteGroup, 60, kMissingMinute},
        {DateTimeMatcher::kSecondGroup, 61, kMissingSecond},
    };
    int timeValues[3] = {0, 0, 0};
    for (std::size_t i = 0; valid && i < 3; ++i) {
        const int part = CapturedNumber(matcher, kTimeParts[i].group);
        if (part < 0) {
            value.missing |= kTimeParts[i].missingFlag;
        } else if (part >= kTimeParts[i].limit) {
            valid = false;
        } else {
            timeValues[i] = part == 60 ? 59 : part;
        }
    }
    const int zoneHours = CapturedNumber(matcher, DateTimeMatcher::kZoneHoursGroup);
    const int zoneMinutes = CapturedNumber(matcher, DateTimeMatcher::kZoneMinutesGroup);
    const char* sign = matcher.GetCapture(DateTimeMatcher::kZoneSignGroup, 0);
    const char* zoneName = matcher.GetCapture(DateTimeMatcher::kZoneNameGroup, 0);
    int zone = 0;
    if (zoneName != nullptr) {
        if (!DateTimeMatcher::ZoneOffset(zoneName, &zone)) {
            value.missing |= kMissingZone;
        }
    } else if (zoneHours < 0) {
        value.missing |= kMissingZone;  // a text without any zone
    } else if (zoneHours > 23 || zoneMinutes < 0 || zoneMinutes >= 60) {
        valid = false;
    } else {
        zone = zoneHours * 60 + zoneMinutes;
        if (sign != nullptr && sign[0] == '-') {
            zone = -zone;
            // RFC 5322: "-0000" says the time is UTC but its local zone is unknown.
            if (zone == 0) {
                value.missing |= kMissingZone;
            }
        }
    }
    if (!valid) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    value.year = year - 1900;
    value.month = monthIndex;
    value.day = static_cast<std::uint8_t>(day);
    value.hour = static_cast<std::uint8_t>(timeValues[0]);
    value.minute = static_cast<std::uint8_t>(timeValues[1]);
    value.second = static_cast<std::uint8_t>(timeValues[2]);
    value.zoneMinutes = static_cast<std::int16_t>(zone);
    value.ComputeWeekday();
    *this = value;
    return 0;
}

char* CTimeText(std::int64_t seconds, char* buffer, std::size_t size) {
    constexpr std::size_t kCTimeSize = 26;
    if (buffer == nullptr) {
        return nullptr;
    }
    if (size > 0) {
        buffer[0] = '\0';
    }
    std::tm fields{};
    // Years of more than four digits would make the text longer than the 26 bytes it is
    // promised to fit.
    if (size < kCTimeSize || !LocalFields(seconds, &fields) || fields.tm_year + 1900 < 0 ||
        fields.tm_year + 1900 > 9999 || fields.tm_wday < 0 || fields.tm_wday > 6 || fields.tm_mon < 0 ||
        fields.tm_mon > 11) {
        return nullptr;
    }
    FormatText(buffer, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDayNames[fields.tm_wday],
               kMonthNames[fields.tm_mon], fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
               fields.tm_year + 1900);
    return buffer;
}

}  // namespace sorvan
