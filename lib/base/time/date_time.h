// A broken-down date and time with the offset of its zone, converted to and from seconds since
// 1970 (64-bit: no end in 2038) and written and read in the RFC 822 form of mail headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvan {

struct DateTime {
    // Flags of `missing`: parts a parsed text did not give.
    enum : std::uint8_t {
        kMissingHour = 1,
        kMissingMinute = 2,
        kMissingSecond = 4,
        kMissingZone = 8,
    };

    std::int32_t year = 0;     // years since 1900
    std::uint8_t month = 0;    // 0-11
    std::uint8_t day = 0;      // day of the month
    std::uint8_t weekday = 0;  // 0 = Sunday; always derived from the other fields
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::int16_t zoneMinutes = 0;  // offset of the local time from UTC, east positive
    std::uint8_t missing = 0;

    // The all-zero value: 1900, month 0, day 0, 00:00:00, zone 0.
    DateTime() = default;
    // `month` is 1-12 (0 is taken as January). Accepted when the day does not exceed the
    // month's length (day 0 is allowed), hour <= 23, minute < 60, second <= 61 and
    // -1439 <= zone <= 1439; otherwise the value is the current local time.
    DateTime(int year, int month, int day, int hour, int minute, int second, int zoneMinutes);

    // The local time of `seconds` with its zone offset. 1 gives the all-zero value; a time the
    // system cannot convert gives that of 0.
    static DateTime FromTime(std::int64_t seconds);
    // The same in UTC (zone 0), within the served range of the clock functions (1970-3000).
    static DateTime FromUtc(std::int64_t seconds);
    static DateTime Now();

    // Seconds since 1970 of the fields read as a time of their zone; 0 for a time before 1970.
    std::int64_t ToTime() const;
    void ComputeWeekday();

    // "Mon, 01 Mar 2004 10:05:09 -0130", between double quotes when `quoted`. Returns the
    // length of the whole text as FormatText does (the buffer holds as much as fits), or -1
    // (ERROR_BAD_ARGUMENTS) for a month or weekday outside its table.
    [[nodiscard]] int FormatRfc822(char* buffer, std::size_t size, bool quoted) const;

    // -1, 0 or 1 as this value lies before, at or after `other`. A time part missing from
    // either side is taken as 0 on both; when either misses its zone, both are compared as
    // wall-clock times.
    int Compare(const DateTime& other) const;

    // Reads an RFC 822 date-time, with the older forms RFC 5322 has receivers accept (see the
    // date-time matcher). A null or empty text gives FromTime(0). Two-digit years are read as
    // RFC 2822 says (00-49: 20xx, 50-99: 19xx), three-digit ones from 1900. A zone name gives
    // its offset; "-0000" and the military zones are UTC of an unknown local zone (offset 0,
    // kMissingZone), as RFC 5322 reads them. Second 60 (a leap second) is read as 59. Refused
    // (-1, ERROR_INVALID_DATA, the value unchanged): a text the date-time matcher does not
    // accept, a day outside its month, a year after 3000, a time or zone part out of range.
    [[nodiscard]] int Parse(const char* text);
};

// The system's ctime text of `seconds` in local time without its newline
// ("Thu Jan  1 00:00:00 1970"). Returns the buffer, or null with an empty text (when size
// allows) when the size is below 26 or the time cannot be written in that form.
char* CTimeText(std::int64_t seconds, char* buffer, std::size_t size);

}  // namespace sorvan
