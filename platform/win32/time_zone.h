// Calendar records, time-zone information and the date and time pictures of the platform, over
// ICU's zone rules. The machine's zone and the clock read as "now" can be replaced by tests.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/types.h"

// A broken-down time; wDayOfWeek 0 is Sunday.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// A zone as a bias (UTC = local + bias, in minutes) and, when StandardDate.wMonth is not 0, the
// annual switches: wMonth, wDayOfWeek and wDay as the week of the month (5 = last) at wHour and
// wMinute local time; a switch with a year is an absolute date (taken as that day of the month).
struct TIME_ZONE_INFORMATION {
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};

static_assert(sizeof(SYSTEMTIME) == 16 && sizeof(TIME_ZONE_INFORMATION) == 172);

using LCID = DWORD;
using DATE = double;

inline constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;
inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
inline constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;

// FILETIME and SYSTEMTIME; FALSE for a record out of range (years 1601-30827).
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
void GetSystemTime(SYSTEMTIME* systemTime);

// OLE dates: days since 1899-12-30, the fraction the time of day (for dates before 1899-12-30
// the fraction counts forward from the day's whole part).
BOOL SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* variantTime);
BOOL VariantTimeToSystemTime(DATE variantTime, SYSTEMTIME* systemTime);

// The machine's zone with the daylight rules ICU has for the current year.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone);
// Makes `zone`'s bias and annual switches the machine's zone: the process's zone only (the one
// GetTimeZoneInformation and the conversions read), never the system's. FALSE with
// ERROR_INVALID_PARAMETER for a null record, a bias beyond a day or a switch that is no date.
BOOL SetTimeZoneInformation(const TIME_ZONE_INFORMATION* zone);

// Conversions under `zone` (null: the machine's zone with its rules for the year concerned).
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* universal,
                                     SYSTEMTIME* local);
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* local,
                                     SYSTEMTIME* universal);

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_EN_US = 1033;

// English pictures: d dd ddd dddd, M MM MMM MMMM, y yy yyyy, H HH h hh, m mm, s ss, t tt, text in
// single quotes. Locales 1033 and the defaults; null time: the machine's local time now. Returns
// the characters written with the NUL (or needed, with `size` 0), 0 on failure.
int GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR picture, LPSTR out, int size);
int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR picture, LPSTR out, int size);

namespace win32 {

// The machine's zone by its tz name ("Europe/Berlin", "Asia/Kolkata", "UTC"); an empty name goes
// back to the system's. False, unchanged, for a name ICU does not know.
bool SetMachineTimeZone(const std::string& name);

// The clock GetSystemTimeAsFileTime reads: ticks of 100 ns since 1601, or null for the system's.
using ClockFunction = ULONGLONG (*)();
void SetClock(ClockFunction clock);

}  // namespace win32
