// Dates and times as the server and MAPI carry them: IMAP INTERNALDATE and RFC 822 texts,
// FILETIMEs, Unix seconds, OLE dates and the narrow time-zone record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mapi/com.h"
#include "platform/win32/time_zone.h"

namespace sorvan {

// 100-ns intervals from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
// The size of the narrow time-zone record.
inline constexpr std::size_t kAnsiTimeZoneSize = 172;

// An IMAP INTERNALDATE between double quotes ("17-Jul-1996 02:44:25 -0700", the day possibly
// space-padded) as UTC. False, with *out 0, when the text does not hold one.
bool ParseInternalDate(const char* text, FILETIME* out);

// An RFC 5322 date-time, the obsolete forms included (no weekday, no seconds, two-digit years,
// zone names, comments), as UTC. Military zones and "-0000" count as UTC. Text that does not
// read as a date gives the current UTC time (and false).
bool ParseRfc822Date(const char* text, FILETIME* out);

// 0-11 for a three-letter English month name in its usual case ("Jan"); a two-character text
// gives its decimal value minus 1; anything else -1.
int MonthFromName(const char* text);

// A zone text as a signed ±hhmm number: "+0200" 200, "EDT" -400, military letters by their
// table (A +100 ... M +1200, N -100 ... Y -1200), anything else 0.
int ZoneOffset(const char* text);

// "10-Dec-2026 03:16:18 +0100" and "Thu, 10 Dec 2026 03:16:18 +0100" in the machine zone's
// standard time, whatever its daylight rules say. False (with an empty text when the capacity
// allows) when the time cannot be converted or the text does not fit.
bool FormatInternalDate(const FILETIME& time, char* out, std::size_t capacity);
bool FormatRfc822Date(const FILETIME& time, char* out, std::size_t capacity);

// 0 for times up to 1970-01-01 00:00:00 UTC, else whole seconds since then.
void FileTimeToUnixTime(const FILETIME& time, std::int64_t* seconds);
// Whole seconds since 1970-01-01 00:00:00 UTC, negative before it (rounded down: 0.5 s before
// 1970 is -1). Every FILETIME has one.
std::int64_t FileTimeToSignedUnixTime(const FILETIME& time);
// Seconds since 1970 as a FILETIME; times before 1601 give 0 and times beyond the 64-bit range
// its largest value.
void UnixTimeToFileTime(std::int64_t seconds, FILETIME* time);
std::uint64_t FileTimeTicks(const FILETIME& time);
FILETIME FileTimeOfTicks(std::uint64_t ticks);

// Minute counts since 1601-01-01 00:00, as Outlook's recurrence structures and appointment ids
// hold them: a FILETIME's ticks divided by 600000000, truncated to 32 bits; and back.
inline constexpr std::uint64_t kFileTimeTicksPerMinute = 600000000;
std::uint32_t FileTimeToMinutes(std::uint64_t ticks);
std::uint64_t MinutesToFileTime(std::uint32_t minutes);
// The minutes of the midnight that begins the time's calendar day, and hour * 60 + minute.
std::uint32_t MidnightMinutes(std::uint64_t ticks);
std::uint32_t MinutesOfDay(std::uint64_t ticks);

// An OLE date read as UTC, in seconds since 1970 (0 when it does not convert).
void VariantTimeToUnixTime(DATE date, std::int64_t* seconds);
// An OLE date read as UTC, to the nearest second, as a FILETIME. False (with *time untouched)
// when it is no date, lies before 1601 or rounds past 9999.
bool VariantTimeToFileTime(DATE date, FILETIME* time);
// Seconds since 1970 as an OLE date of the machine's local time (daylight time included); 0
// when a conversion fails.
void UnixTimeToVariantTime(std::int64_t seconds, DATE* date);

// The narrow record of a zone, names in the thread's ANSI code page cut to 63 bytes. 0 for a null
// record or a capacity below 172, else 1.
int TimeZoneToAnsi(const TIME_ZONE_INFORMATION* zone, void* record, std::size_t capacity);
// The zone of a narrow record of exactly 172 bytes (else 0); each name is read up to 31 bytes,
// whether or not it ends there.
int TimeZoneFromAnsi(const void* record, std::size_t size, TIME_ZONE_INFORMATION* zone);

}  // namespace sorvan
