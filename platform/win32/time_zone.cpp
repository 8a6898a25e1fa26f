/*
 * Converts between 100 ns tick counts, calendar records and fractional day numbers, shifts records
 * between UTC and a zone's local time, and writes records as text from a picture string. Nearly
 * all of it goes through a day count from 0000-03-01, which DaysOfDate and DateOfDays translate in
 * each direction. Local time comes either from a TIME_ZONE_INFORMATION record, whose switches are
 * worked out here for the year in question, or, when no record is passed, from the machine zone
 * held by ICU. That zone is the one piece of shared state that changes: it is detected on first
 * use, can be replaced at run time, and is read as a copy so that no caller computes under the
 * lock.
 */
#include "platform/win32/time_zone.h"

#include <unicode/basictz.h>
#include <unicode/dtrule.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/timezone.h>
#include <unicode/tzrule.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/time.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr std::int64_t kTicksPerDay = 86400 * kTicksPerSecond;
// Days from 0000-03-01 (of the proleptic calendar) to 1601-01-01.
constexpr std::int64_t kDaysTo1601 = 584694;
// Ticks of 100 ns from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
// ValidRecord and RecordOf both stop at this year, so a record made here can be turned back into
// ticks. The end of this year still fits a signed 64-bit tick count.
constexpr std::int64_t kLastYear = 30827;

// Indexed by wDayOfWeek, where 0 is Sunday; the three-letter forms are cut from the front of these
// names.
const char* const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

bool IsLeap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table directly. Callers check it first.
int MonthLength(int month, std::int64_t year) {
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : lengths[month - 1];
}

// Days since 0000-03-01 of a civil date, for years from 0 on.
std::int64_t DaysOfDate(std::int64_t year, int month, int day) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the very end, where it shifts no other month.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = year / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // The 153/5 slope gives the days before each month counted from March: April is month 1 and
    // gives (153 + 2) / 5 = 31, January is month 10 and gives 306.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 Gregorian years hold 146097 days. For 1601-01-01 the shifted year is 1600, so era is 4,
    // yearOfEra 0 and dayOfYear 306, which makes 4 * 146097 + 306 = 584694, the value of
    // kDaysTo1601.
    return era * 146097 + dayOfEra;
}

// The inverse of DaysOfDate, for day counts from 0 on. 584694 splits into era 4 and day 306 of it,
// which gives mp 10, so January, day 1, and the year 1600 + 1 because January belongs to the next
// civil year.
void DateOfDays(std::int64_t days, std::int64_t* year, int* month, int* day) {
    const std::int64_t era = days / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    // The corrections take out the leap days before dividing by 365. Day 1460 is the 29 February
    // that ends the fourth year: (1460 - 1) / 365 is 3, while a plain division would already give
    // 4.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// The month is tested before MonthLength uses it as an index, so the order of the conditions
// matters. The weekday is not looked at, so conversions from a record disregard it.
bool ValidRecord(const SYSTEMTIME& t) {
    return t.wYear >= 1601 && t.wYear <= kLastYear && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
           t.wDay <= MonthLength(t.wMonth, t.wYear) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
           t.wMilliseconds < 1000;
}

// Ticks since 1601 of a valid record.
std::int64_t TicksOf(const SYSTEMTIME& t) {
    const std::int64_t days = DaysOfDate(t.wYear, t.wMonth, t.wDay) - kDaysTo1601;
    return days * kTicksPerDay + ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * kTicksPerSecond +
           t.wMilliseconds * 10000LL;
}

// Splits ticks into a record, rounding down to the millisecond. It fails for instants before 1601
// or after kLastYear, and writes to the record only once both checks have passed.
bool RecordOf(std::int64_t ticks, SYSTEMTIME* t) {
    if (ticks < 0) {
        return false;
    }
    const std::int64_t days = ticks / kTicksPerDay;
    std::int64_t rest = ticks % kTicksPerDay;
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    DateOfDays(days + kDaysTo1601, &year, &month, &day);
    if (year > kLastYear) {
        return false;
    }
    t->wYear = static_cast<WORD>(year);
    t->wMonth = static_cast<WORD>(month);
    t->wDay = static_cast<WORD>(day);
    // 1601-01-01 was a Monday.
    t->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    t->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
    rest %= 3600 * kTicksPerSecond;
    t->wMinute = static_cast<WORD>(rest / kTicksPerMinute);
    rest %= kTicksPerMinute;
    t->wSecond = static_cast<WORD>(rest / kTicksPerSecond);
    // What is left is below one second; dividing by 10000 ticks per millisecond drops the finer
    // part.
    t->wMilliseconds = static_cast<WORD>(rest % kTicksPerSecond / 10000);
    return true;
}

// Guards machineZone, both the pointer and the zone it owns. The pointer stays null until the zone
// is first needed or set.
std::mutex zoneLock;
std::unique_ptr<icu::TimeZone> machineZone;

// Hands out a clone, so the caller can query it without the lock while another thread replaces the
// machine zone. The lock also covers the first detection, so two threads cannot both perform it.
std::unique_ptr<icu::TimeZone> MachineZone() {
    std::lock_guard<std::mutex> guard(zoneLock);
    if (!machineZone) {
        machineZone.reset(icu::TimeZone::detectHostTimeZone());
    }
    return std::unique_ptr<icu::TimeZone>(machineZone->clone());
}

// ICU counts milliseconds from 1970 as a double, so the epoch is moved first and then 10000 ticks
// become one millisecond. Instants before 1970 come out negative.
double UDateOfTicks(std::int64_t ticks) {
    return static_cast<double>((ticks - kUnixEpochTicks) / 10000);
}

// The zone's offsets in minutes at a UTC instant (or a local one with `local`).
bool ZoneOffsets(const icu::TimeZone& zone, std::int64_t ticks, bool local, int* raw, int* dst) {
    std::int32_t rawMillis = 0;
    std::int32_t dstMillis = 0;
    UErrorCode error = U_ZERO_ERROR;
    // With `local` true, ICU reads the value as wall time in the zone. It reports the standard
    // offset and the daylight saving separately, and their sum is the full offset east of UTC.
    zone.getOffset(UDateOfTicks(ticks), local, rawMillis, dstMillis, error);
    *raw = rawMillis / 60000;
    *dst = dstMillis / 60000;
    return U_SUCCESS(error);
}

// The output must hold 32 units. Clearing all of them and copying at most 31 keeps the name
// terminated, with a longer one cut short.
void CopyName(const icu::UnicodeString& name, WCHAR* out) {
    std::memset(out, 0, 32 * sizeof(WCHAR));
    const int n = name.length() < 31 ? name.length() : 31;
    for (int i = 0; i < n; ++i) {
        out[i] = static_cast<WCHAR>(name.charAt(i));
    }
}

// A rule's switch in the week-of-month form, at the local time of the zone before the switch.
void SwitchOf(const icu::AnnualTimeZoneRule& rule, int rawMinutes, int savingsBefore, SYSTEMTIME* out) {
    const icu::DateTimeRule* when = rule.getRule();
    *out = SYSTEMTIME{};
    // ICU numbers months from 0 and weekdays from 1 for Sunday, while the record numbers months
    // from 1 and weekdays from 0. Hence the +1 here and the -1 for the weekdays below.
    out->wMonth = static_cast<WORD>(when->getRuleMonth() + 1);
    int weekday = 0;
    int week = 1;
    switch (when->getDateRuleType()) {
        case icu::DateTimeRule::DOW: {
            weekday = when->getRuleDayOfWeek() - 1;
            const int ordinal = when->getRuleWeekInMonth();
            // In the record, week 5 means the last one of the month, which ICU writes as -1.
            week = ordinal < 0 || ordinal > 4 ? 5 : ordinal;
            break;
        }
        case icu::DateTimeRule::DOW_GEQ_DOM:
            weekday = when->getRuleDayOfWeek() - 1;
            // A weekday on or after a given day becomes the week that starts there: Sunday on or
            // after the 8th gives (8 - 1) / 7 + 1 = 2. Starts after the 22nd are taken as the last
            // week.
            week = when->getRuleDayOfMonth() > 22 ? 5 : (when->getRuleDayOfMonth() - 1) / 7 + 1;
            break;
        case icu::DateTimeRule::DOW_LEQ_DOM:
            weekday = when->getRuleDayOfWeek() - 1;
            // A weekday on or before a given day is the week ending there: on or before the 21st
            // covers days 15 to 21, so 21 / 7 = 3.
            week = when->getRuleDayOfMonth() >= 28 ? 5 : when->getRuleDayOfMonth() / 7;
            break;
        case icu::DateTimeRule::DOM:
            // A fixed day has no weekly form; the nearest is the week holding it.
            week = (when->getRuleDayOfMonth() - 1) / 7 + 1;
            break;
    }
    out->wDayOfWeek = static_cast<WORD>(weekday);
    out->wDay = static_cast<WORD>(week);
    int minutes = when->getRuleMillisInDay() / 60000;
    // The record wants the wall time shown just before the switch. A rule at 01:00 UTC in a zone
    // one hour east gives 60 + 60 + 0 = 120, so 02:00, for the start of daylight time, and 60 + 60
    // + 60 = 180, so 03:00, for its end. Wall-time rules need no change.
    if (when->getTimeRuleType() == icu::DateTimeRule::UTC_TIME) {
        minutes += rawMinutes + savingsBefore;
    } else if (when->getTimeRuleType() == icu::DateTimeRule::STANDARD_TIME) {
        minutes += savingsBefore;
    }
    minutes = ((minutes % 1440) + 1440) % 1440;
    out->wHour = static_cast<WORD>(minutes / 60);
    out->wMinute = static_cast<WORD>(minutes % 60);
}

// Describes the zone around one instant and returns which part of the year it lies in. A zone
// without a pair of yearly rules there still gets its bias and names, with both switch dates left
// zero and TIME_ZONE_ID_UNKNOWN as the answer.
DWORD FillZone(const icu::TimeZone& zone, std::int64_t ticks, TIME_ZONE_INFORMATION* out) {
    *out = TIME_ZONE_INFORMATION{};
    int raw = 0;
    int dst = 0;
    if (!ZoneOffsets(zone, ticks, false, &raw, &dst)) {
        return TIME_ZONE_ID_INVALID;
    }
    // Biases run opposite to ICU's offsets: UTC is local time plus the bias, so a zone one hour
    // east has -60.
    out->Bias = -raw;
    icu::UnicodeString name;
    zone.getDisplayName(false, icu::TimeZone::LONG, icu::Locale::getUS(), name);
    CopyName(name, out->StandardName);
    zone.getDisplayName(true, icu::TimeZone::LONG, icu::Locale::getUS(), name);
    CopyName(name, out->DaylightName);
    const auto* basic = dynamic_cast<const icu::BasicTimeZone*>(&zone);
    if (basic == nullptr) {
        return TIME_ZONE_ID_UNKNOWN;
    }
    icu::InitialTimeZoneRule* initial = nullptr;
    icu::AnnualTimeZoneRule* standard = nullptr;
    icu::AnnualTimeZoneRule* daylight = nullptr;
    UErrorCode error = U_ZERO_ERROR;
    basic->getSimpleRulesNear(UDateOfTicks(ticks), initial, standard, daylight, error);
    // The rules returned by ICU belong to the caller. They are taken over before the error check
    // so that the early return frees them too.
    std::unique_ptr<icu::InitialTimeZoneRule> ownInitial(initial);
    std::unique_ptr<icu::AnnualTimeZoneRule> ownStandard(standard);
    std::unique_ptr<icu::AnnualTimeZoneRule> ownDaylight(daylight);
    if (U_FAILURE(error) || standard == nullptr || daylight == nullptr) {
        return TIME_ZONE_ID_UNKNOWN;
    }
    out->Bias = -(standard->getRawOffset() / 60000);
    const int savings = daylight->getDSTSavings() / 60000;
    out->DaylightBias = -savings;
    // The saving passed is the one in force before each switch: none before daylight time begins,
    // the full saving before it ends.
    SwitchOf(*daylight, -out->Bias, 0, &out->DaylightDate);
    SwitchOf(*standard, -out->Bias, savings, &out->StandardDate);
    return dst != 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

// Ticks (local time) of a week-of-month switch in `year`.
std::int64_t SwitchTicks(const SYSTEMTIME& rule, std::int64_t year) {
    if (rule.wYear != 0) {
        // An absolute date: its day of the month (the record is meant for its own year).
        const int day = std::min<int>(rule.wDay, MonthLength(rule.wMonth, year));
        return (DaysOfDate(year, rule.wMonth, day) - kDaysTo1601) * kTicksPerDay +
               (rule.wHour * 60 + rule.wMinute) * kTicksPerMinute;
    }
    // Finds the first matching weekday and then steps on by whole weeks. In a 31-day month that
    // begins on a Thursday, the fifth Sunday is 1 + 3 + 28 = 32, which the loop below pulls back
    // to 25, the last Sunday.
    const std::int64_t first = DaysOfDate(year, rule.wMonth, 1);
    // 0000-03-01 was a Wednesday.
    const int firstWeekday = static_cast<int>((first + 3) % 7);
    int day = 1 + (rule.wDayOfWeek - firstWeekday + 7) % 7 + (rule.wDay - 1) * 7;
    while (day > MonthLength(rule.wMonth, year)) {
        day -= 7;
    }
    return (DaysOfDate(year, rule.wMonth, day) - kDaysTo1601) * kTicksPerDay +
           (rule.wHour * 60 + rule.wMinute) * kTicksPerMinute;
}

// Keeps the fields within what SwitchTicks can use, above all the month, which indexes the table
// of lengths. wDay is a week from 1 to 5, or a day up to 31 when a year is given. A zero month
// fails here, so the zone has no daylight time.
bool IsRule(const SYSTEMTIME& rule) {
    return rule.wMonth >= 1 && rule.wMonth <= 12 && rule.wDay >= 1 && rule.wDay <= (rule.wYear != 0 ? 31 : 5) &&
           rule.wDayOfWeek <= 6 && rule.wHour < 24 && rule.wMinute < 60;
}

// Records whose switches are not of the annual form (they may come from stored properties) are
// read as a zone without daylight time.
bool HasRules(const TIME_ZONE_INFORMATION& zone) {
    return IsRule(zone.StandardDate) && IsRule(zone.DaylightDate);
}

// A bias sum in 64 bits: the record's fields are any 32-bit values.
std::int64_t Minutes(LONG a, LONG b) {
    return static_cast<std::int64_t>(a) + b;
}

// `ticks` moved by `minutes`; false when that passes the 64-bit range (a record's biases are any
// 32-bit values, and instants reach the year 30827).
bool Shifted(std::int64_t ticks, std::int64_t minutes, std::int64_t* out) {
    // The builtins return true on overflow, so both steps must succeed before the result counts.
    std::int64_t shift = 0;
    return !__builtin_mul_overflow(minutes, kTicksPerMinute, &shift) &&
           !__builtin_add_overflow(ticks, shift, out);
}

// Whether the UTC instant lies in the zone's daylight time.
bool InDaylight(const TIME_ZONE_INFORMATION& zone, std::int64_t utc) {
    if (!HasRules(zone)) {
        return false;
    }
    SYSTEMTIME standardLocal{};
    std::int64_t local = 0;
    // The year whose switches apply is taken in standard local time, because near New Year the UTC
    // year can differ from it.
    if (!Shifted(utc, -Minutes(zone.Bias, zone.StandardBias), &local) || !RecordOf(local, &standardLocal)) {
        return false;
    }
    std::int64_t begin = 0;
    std::int64_t end = 0;
    // Each switch is written in the local time before it, so daylight's start is moved to UTC with
    // the standard bias and its end with the daylight bias. With Bias -60 and DaylightBias -60, a
    // start at 02:00 and an end at 03:00 both become 01:00 UTC.
    if (!Shifted(SwitchTicks(zone.DaylightDate, standardLocal.wYear), Minutes(zone.Bias, zone.StandardBias),
                 &begin) ||
        !Shifted(SwitchTicks(zone.StandardDate, standardLocal.wYear), Minutes(zone.Bias, zone.DaylightBias),
                 &end)) {
        return false;
    }
    // Start is inclusive and end exclusive. When the start comes later in the year than the end,
    // as in the southern hemisphere, daylight time runs across New Year and the test becomes an
    // "or".
    return begin < end ? utc >= begin && utc < end : utc >= begin || utc < end;
}

// `value` (a SYSTEMTIME field, never negative) in at least `width` digits, zeros in front.
int WriteNumber(std::string* out, int value, int width) {
    char digits[16];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    if (const int length = static_cast<int>(end - digits); length < width) {
        out->append(static_cast<std::size_t>(width - length), '0');
    }
    out->append(digits, static_cast<std::size_t>(end - digits));
    return 0;
}

// Expands a picture; false for a bad record.
bool Expand(const SYSTEMTIME& t, const char* picture, std::string* out) {
    for (const char* p = picture; *p != 0;) {
        const char c = *p;
        // Text between single quotes is copied as it is, without the quotes, so letters in it are
        // not read as fields.
        if (c == '\'') {
            ++p;
            while (*p != 0 && *p != '\'') {
                out->push_back(*p++);
            }
            if (*p == '\'') {
                ++p;
            }
            continue;
        }
        int run = 0;
        // The length of a run of one letter selects the form: for the 5th, "d" writes 5 and "dd"
        // writes 05, while three or more give the weekday's name. The scan stops at the terminator
        // because c is never zero here.
        while (p[run] == c) {
            ++run;
        }
        p += run;
        switch (c) {
            case 'd':
                if (run <= 2) {
                    WriteNumber(out, t.wDay, run);
                } else {
                    out->append(run == 3 ? std::string(kDayNames[t.wDayOfWeek % 7], 3)
                                         : kDayNames[t.wDayOfWeek % 7]);
                }
                break;
            case 'M':
                if (run <= 2) {
                    WriteNumber(out, t.wMonth, run);
                } else {
                    out->append(run == 3 ? std::string(kMonthNames[t.wMonth - 1], 3)
                                         : kMonthNames[t.wMonth - 1]);
                }
                break;
            case 'y':
                if (run <= 2) {
                    // One or two letters give the year within its century, so 2005 becomes 5 or
                    // 05; three or more give at least four digits.
                    WriteNumber(out, t.wYear % 100, run);
                } else {
                    WriteNumber(out, t.wYear, 4);
                }
                break;
            case 'H':
                WriteNumber(out, t.wHour, run > 2 ? 2 : run);
                break;
            case 'h':
                // On the 12-hour clock, hours 0 and 12 both show as 12, and 13 shows as 1.
                WriteNumber(out, t.wHour % 12 == 0 ? 12 : t.wHour % 12, run > 2 ? 2 : run);
                break;
            case 'm':
                WriteNumber(out, t.wMinute, run > 2 ? 2 : run);
                break;
            case 's':
                WriteNumber(out, t.wSecond, run > 2 ? 2 : run);
                break;
            case 't':
                out->append(run == 1 ? (t.wHour < 12 ? "A" : "P") : (t.wHour < 12 ? "AM" : "PM"));
                break;
            default:
                // Any other character, such as a separator, is repeated as often as it stood in
                // the picture.
                out->append(static_cast<std::size_t>(run), c);
                break;
        }
    }
    return true;
}

// Does the work of both formatting functions. It returns the length with the terminator, or 0 with
// the last error set. A size of 0 only asks for that length, and a buffer that is too small is
// left untouched.
int FormatWith(LCID locale, const SYSTEMTIME* time, LPCSTR picture, LPSTR out, int size) {
    if (picture == nullptr || size < 0 || (size > 0 && out == nullptr) ||
        (locale != LOCALE_EN_US && locale != LOCALE_USER_DEFAULT && locale != 0 && locale != 0x0800)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SYSTEMTIME now{};
    // Without a record, the current time in the machine zone is used. Should that conversion fail,
    // `now` keeps its zero month and the check below rejects it.
    if (time == nullptr) {
        SYSTEMTIME universal{};
        GetSystemTime(&universal);
        SystemTimeToTzSpecificLocalTime(nullptr, &universal, &now);
        time = &now;
    }
    // Expand indexes the month names with wMonth - 1, so this check must come before it. Day and
    // time fields are written as given.
    if (time->wMonth < 1 || time->wMonth > 12 || time->wDayOfWeek > 6) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text;
    Expand(*time, picture, &text);
    const int needed = static_cast<int>(text.size()) + 1;
    if (size == 0) {
        return needed;
    }
    if (needed > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.c_str(), static_cast<std::size_t>(needed));
    return needed;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    if (fileTime == nullptr || systemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
    // Values with the top bit set are refused before the cast, which would make them negative.
    if (ticks > 0x7FFFFFFFFFFFFFFFULL || !RecordOf(static_cast<std::int64_t>(ticks), systemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
    if (systemTime == nullptr || fileTime == nullptr || !ValidRecord(*systemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto ticks = static_cast<std::uint64_t>(TicksOf(*systemTime));
    fileTime->dwLowDateTime = static_cast<DWORD>(ticks);
    fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return TRUE;
}

void GetSystemTime(SYSTEMTIME* systemTime) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, systemTime);
}

// Gives days since 1899-12-30 with the time of day as the fraction; milliseconds are dropped. The
// fraction is added to the size of the number, not to its value: 06:00 on 1899-12-29 is day -1
// with 0.25, stored as -1.25. Failure is shown by the return value alone.
BOOL SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* variantTime) {
    if (systemTime == nullptr || variantTime == nullptr) {
        return FALSE;
    }
    SYSTEMTIME t = *systemTime;
    if (t.wYear < 100 || t.wYear > 9999 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > MonthLength(t.wMonth, t.wYear) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59) {
        return FALSE;
    }
    const double days = static_cast<double>(DaysOfDate(t.wYear, t.wMonth, t.wDay) - DaysOfDate(1899, 12, 30));
    const double fraction = (t.wHour * 3600.0 + t.wMinute * 60.0 + t.wSecond) / 86400.0;
    *variantTime = days >= 0 ? days + fraction : days - fraction;
    return TRUE;
}

BOOL VariantTimeToSystemTime(DATE variantTime, SYSTEMTIME* systemTime) {
    // The finiteness test is needed because a NaN makes both range comparisons false and would
    // pass them.
    if (systemTime == nullptr || !std::isfinite(variantTime) || variantTime < -657434.0 ||
        variantTime >= 2958466.0) {
        return FALSE;
    }
    double whole = std::trunc(variantTime);
    // The fraction is time of day whatever the sign, so -1.25 is day -1 at 06:00.
    double fraction = std::fabs(variantTime - whole);
    // Rounding to the nearest second is needed because most times of day have no exact binary
    // fraction, and truncating could lose a second.
    auto seconds = static_cast<std::int64_t>(std::llround(fraction * 86400.0));
    std::int64_t days = static_cast<std::int64_t>(whole);
    if (seconds >= 86400) {
        seconds -= 86400;
        days += variantTime < 0 ? -1 : 1;
    }
    const std::int64_t civil = days + DaysOfDate(1899, 12, 30);
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    DateOfDays(civil, &year, &month, &day);
    *systemTime = SYSTEMTIME{};
    systemTime->wYear = static_cast<WORD>(year);
    systemTime->wMonth = static_cast<WORD>(month);
    systemTime->wDay = static_cast<WORD>(day);
    // The same weekday rule as in SwitchTicks: day 0 of the count was a Wednesday, which is 3.
    systemTime->wDayOfWeek = static_cast<WORD>((civil + 3) % 7);
    systemTime->wHour = static_cast<WORD>(seconds / 3600);
    systemTime->wMinute = static_cast<WORD>(seconds / 60 % 60);
    systemTime->wSecond = static_cast<WORD>(seconds % 60);
    return TRUE;
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone) {
    if (zone == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    // The instant comes from GetSystemTimeAsFileTime, so a clock set through the hook also decides
    // which part of the year is reported.
    return FillZone(*MachineZone(), ticks, zone);
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* universal,
                                     SYSTEMTIME* local) {
    if (universal == nullptr || local == nullptr || !ValidRecord(*universal)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The input is fully read before the output is written, so both pointers may name the same
    // record.
    const std::int64_t utc = TicksOf(*universal);
    std::int64_t bias = 0;
    if (zone == nullptr) {
        int raw = 0;
        int dst = 0;
        if (!ZoneOffsets(*MachineZone(), utc, false, &raw, &dst)) {
            return FALSE;
        }
        // Brings ICU's offsets to the sign of the record's biases: 60 + 60 minutes east gives
        // -120, and subtracting that below moves local time two hours ahead of UTC.
        bias = -(raw + dst);
    } else {
        bias = Minutes(zone->Bias, InDaylight(*zone, utc) ? zone->DaylightBias : zone->StandardBias);
    }
    std::int64_t shifted = 0;
    if (!Shifted(utc, -bias, &shifted) || !RecordOf(shifted, local)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* local,
                                     SYSTEMTIME* universal) {
    if (local == nullptr || universal == nullptr || !ValidRecord(*local)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::int64_t wall = TicksOf(*local);
    std::int64_t bias = 0;
    if (zone == nullptr) {
        int raw = 0;
        int dst = 0;
        if (!ZoneOffsets(*MachineZone(), wall, true, &raw, &dst)) {
            return FALSE;
        }
        bias = -(raw + dst);
    } else {
        // A wall time in daylight time read with the daylight bias gives an instant in daylight
        // time; otherwise the standard bias holds.
        std::int64_t asDaylight = 0;
        // A wall time that occurs twice when daylight time ends is therefore read as daylight
        // time. One skipped at its start falls to the standard bias: if clocks jump from 02:00 to
        // 03:00 in a zone one hour east, 02:30 becomes 01:30 UTC.
        const bool daylight = Shifted(wall, Minutes(zone->Bias, zone->DaylightBias), &asDaylight) &&
                              InDaylight(*zone, asDaylight);
        bias = Minutes(zone->Bias, daylight ? zone->DaylightBias : zone->StandardBias);
    }
    std::int64_t shifted = 0;
    if (!Shifted(wall, bias, &shifted) || !RecordOf(shifted, universal)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// The flags have no effect, and date and time pictures share one expansion, so either function
// accepts the letters of both.
int GetDateFormatA(LCID locale, DWORD /*flags*/, const SYSTEMTIME* time, LPCSTR picture, LPSTR out,
                   int size) {
    return FormatWith(locale, time, picture, out, size);
}

int GetTimeFormatA(LCID locale, DWORD /*flags*/, const SYSTEMTIME* time, LPCSTR picture, LPSTR out,
                   int size) {
    return FormatWith(locale, time, picture, out, size);
}

namespace {

// A switch of the record as ICU's rule: month, the week's day in the month (-1 the last) or, for a
// switch with a year, the day of the month, and the local time of day in milliseconds.
struct SwitchRule {
    int month;
    int day;
    int dayOfWeek;
    int time;
};

// Translates one switch to ICU's numbering: months from 0, weekdays from 1, and week 5 as -1. It
// fails on fields out of range, possibly after filling part of the rule, so the result counts only
// on true.
bool RuleOf(const SYSTEMTIME& when, SwitchRule* rule) {
    if (when.wMonth < 1 || when.wMonth > 12 || when.wHour > 23 || when.wMinute > 59 || when.wDay < 1) {
        return false;
    }
    rule->month = when.wMonth - 1;
    rule->time = (when.wHour * 60 + when.wMinute) * 60000;
    if (when.wYear != 0) {
        if (when.wDay > 31) {
            return false;
        }
        rule->day = when.wDay;
        // Weekday 0 tells ICU that the day is an exact day of the month and not a week number.
        rule->dayOfWeek = 0;
        return true;
    }
    if (when.wDay > 5 || when.wDayOfWeek > 6) {
        return false;
    }
    rule->day = when.wDay == 5 ? -1 : when.wDay;
    rule->dayOfWeek = when.wDayOfWeek + 1;
    return true;
}

}  // namespace

// Replaces the zone used by this process's conversions when no record is passed. The new zone is
// built completely before the lock is taken, so any failure leaves the current one in place.
BOOL SetTimeZoneInformation(const TIME_ZONE_INFORMATION* zone) {
    constexpr std::int64_t kDayMinutes = 24 * 60;
    if (zone == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Widened before adding, since two 32-bit biases can overflow. The saving is how far daylight
    // time is ahead of standard time: 0 - (-60) = 60.
    const std::int64_t standard = std::int64_t{zone->Bias} + zone->StandardBias;
    const std::int64_t savings = std::int64_t{zone->StandardBias} - zone->DaylightBias;
    // Limiting both to one day also keeps the milliseconds within 32 bits: 1440 * 60000 is
    // 86400000.
    if (standard < -kDayMinutes || standard > kDayMinutes || savings < -kDayMinutes || savings > kDayMinutes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const icu::UnicodeString id("Sorvan/Set");
    std::unique_ptr<icu::TimeZone> made;
    UErrorCode status = U_ZERO_ERROR;
    // A zero month means the record has no switch, and a zero saving means a switch would change
    // nothing; either way a fixed offset is enough.
    if (zone->StandardDate.wMonth == 0 || zone->DaylightDate.wMonth == 0 || savings == 0) {
        made = std::make_unique<icu::SimpleTimeZone>(static_cast<int32_t>(-standard * 60000), id);
    } else {
        SwitchRule start{};
        SwitchRule end{};
        if (!RuleOf(zone->DaylightDate, &start) || !RuleOf(zone->StandardDate, &end)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // ICU wants offsets east of UTC in milliseconds, hence the negated bias. Both times of day
        // are passed as wall times, matching the record, whose switches are in the local time
        // before each change.
        made = std::make_unique<icu::SimpleTimeZone>(
            static_cast<int32_t>(-standard * 60000), id, static_cast<int8_t>(start.month),
            static_cast<int8_t>(start.day), static_cast<int8_t>(start.dayOfWeek), start.time,
            static_cast<int8_t>(end.month), static_cast<int8_t>(end.day), static_cast<int8_t>(end.dayOfWeek), end.time,
            static_cast<int32_t>(savings * 60000), status);
        if (U_FAILURE(status)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    std::lock_guard<std::mutex> guard(zoneLock);
    machineZone = std::move(made);
    return TRUE;
}

namespace win32 {

// An empty name detects the host's zone again, undoing an earlier setting. It returns false for an
// unknown name and keeps the current zone.
bool SetMachineTimeZone(const std::string& name) {
    std::unique_ptr<icu::TimeZone> zone;
    if (name.empty()) {
        zone.reset(icu::TimeZone::detectHostTimeZone());
    } else {
        zone.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
        icu::UnicodeString id;
        zone->getID(id);
        // ICU answers an unknown name with a placeholder zone, not with null, so the failure has
        // to be recognised by comparing the zone and its ID.
        if (*zone == icu::TimeZone::getUnknown() || id == icu::UnicodeString("Etc/Unknown")) {
            return false;
        }
    }
    std::lock_guard<std::mutex> guard(zoneLock);
    machineZone = std::move(zone);
    return true;
}

}  // namespace win32
