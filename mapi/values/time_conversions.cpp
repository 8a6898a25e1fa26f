/*
 * Converts between FILETIME (100 ns ticks since the start of 1601, UTC), minutes since 1601, Unix
 * seconds, OLE dates and the date texts of mail. FILETIME is the hub: the parsers fill a
 * SYSTEMTIME in the text's own zone and pass it through ToUtc, the formatters go the other way
 * through FormatDate, and the Unix conversions work on the count from FileTimeTicks. Biases follow
 * the platform, where UTC is local time plus bias, so a zone east of UTC has a negative one. The
 * last two functions pack a TIME_ZONE_INFORMATION into a byte record with 8-bit names and unpack
 * it.
 */
#include "mapi/values/time_conversions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lib/base/text/ascii_case.h"
#include "lib/base/time/calendar.h"
#include "lib/base/time/date_time.h"
#include "platform/mapi/code_page.h"
#include "platform/win32/time.h"

namespace sorvan {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000000;
// Where the standard and the daylight name start in the byte record. Each takes 64 bytes, so they
// end at 68 and 152, where the two transition dates begin.
constexpr std::size_t kNameOffset[2] = {4, 88};
constexpr std::size_t kNarrowNameSize = 64;

// The bias of a ±hhmm zone number as the design computes it: -(hh * 60 + mm).
LONG BiasOfZone(int zone) {
    // Works without splitting off the minutes: +0530 is 530 and gives 5 * 40 - 530 = -330.
    // Division truncates toward zero, so -330 gives -120 + 330 = 210.
    return (zone / 100) * 40 - zone;
}

// A local time under a fixed bias as UTC.
bool ToUtc(const SYSTEMTIME& local, LONG bias, FILETIME* out) {
    // Zeroed transition dates mean a zone without daylight saving, so the bias alone decides the
    // result.
    TIME_ZONE_INFORMATION zone{};
    zone.Bias = bias;
    SYSTEMTIME universal{};
    return TzSpecificLocalTimeToSystemTime(&zone, &local, &universal) != FALSE &&
           SystemTimeToFileTime(&universal, out) != FALSE;
}

// Moves p past the digits it takes, even when there are too few, so a caller has to give up on
// false. The limit on digits also keeps the sum from overflowing, and the NUL stops the loop.
bool ReadNumber(const char*& p, int digitsMin, int digitsMax, int* value) {
    int n = 0;
    int v = 0;
    while (n < digitsMax && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        ++p;
        ++n;
    }
    *value = v;
    return n >= digitsMin;
}

bool Expect(const char*& p, char c) {
    if (*p != c) {
        return false;
    }
    ++p;
    return true;
}

bool FormatDate(const FILETIME& time, const char* datePicture, char* out, std::size_t capacity) {
    if (out == nullptr || capacity == 0) {
        return false;
    }
    // From here on a failure leaves an empty string and not old content.
    out[0] = 0;
    TIME_ZONE_INFORMATION zone{};
    if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
        return false;
    }
    // Only the standard offset counts: the text always shows the zone's standard time.
    TIME_ZONE_INFORMATION standard{};
    standard.Bias = zone.Bias;
    SYSTEMTIME universal{};
    SYSTEMTIME local{};
    if (!FileTimeToSystemTime(&time, &universal) ||
        !SystemTimeToTzSpecificLocalTime(&standard, &universal, &local)) {
        return false;
    }
    char date[64];
    char clock[32];
    // A fixed English locale, since day and month names in mail dates must not follow the user's
    // language.
    if (GetDateFormatA(LOCALE_EN_US, 0, &local, datePicture, date, sizeof date) == 0 ||
        GetTimeFormatA(LOCALE_EN_US, 0, &local, "HH:mm:ss", clock, sizeof clock) == 0) {
        return false;
    }
    // The sign comes from the bias itself: a zone less than an hour west of UTC is "-00mm".
    const LONG offset = -standard.Bias;
    // A bias of 210 makes the offset -210 and the zone "-0330". The sign is written apart from the
    // digits, which are taken from the absolute value.
    const int written = std::snprintf(out, capacity, "%s %s %c%02d%02d", date, clock, offset < 0 ? '-' : '+',
                                      std::abs(offset) / 60, std::abs(offset) % 60);
    // snprintf returns the length the whole text needs, so a value at or above the capacity means
    // it was cut; a cut date is dropped altogether.
    if (written < 0 || static_cast<std::size_t>(written) >= capacity) {
        out[0] = 0;
        return false;
    }
    return true;
}

}  // namespace

std::uint64_t FileTimeTicks(const FILETIME& time) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::uint32_t FileTimeToMinutes(std::uint64_t ticks) {
    // The part of a minute is dropped, so going back through MinutesToFileTime gives the start of
    // the minute.
    return static_cast<std::uint32_t>(ticks / kFileTimeTicksPerMinute);
}

std::uint64_t MinutesToFileTime(std::uint32_t minutes) {
    // Widened before the multiplication, which would overflow 32 bits after a few minutes.
    return std::uint64_t{minutes} * kFileTimeTicksPerMinute;
}

// The start of the UTC day, still counted in minutes since 1601: 1500 minutes give 1440, and
// MinutesOfDay gives the remaining 60.
std::uint32_t MidnightMinutes(std::uint64_t ticks) {
    constexpr std::uint64_t kMinutesPerDay = 24 * 60;
    const std::uint64_t minutes = ticks / kFileTimeTicksPerMinute;
    return static_cast<std::uint32_t>(minutes - minutes % kMinutesPerDay);
}

std::uint32_t MinutesOfDay(std::uint64_t ticks) {
    return static_cast<std::uint32_t>((ticks / kFileTimeTicksPerMinute) % (24 * 60));
}

FILETIME FileTimeOfTicks(std::uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Reads the first quoted date in the text, such as "01-Feb-2024 10:20:30 +0100" with its quotes.
// Every field must be there in this order, and on failure *out is zero.
bool ParseInternalDate(const char* text, FILETIME* out) {
    *out = FILETIME{};
    if (text == nullptr) {
        return false;
    }
    const char* p = std::strchr(text, '"');
    if (p == nullptr) {
        return false;
    }
    ++p;
    // A day below 10 may be padded with a space.
    if (*p == ' ') {
        ++p;
    }
    int day = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int zoneHours = 0;
    int zoneMinutes = 0;
    if (!ReadNumber(p, 1, 2, &day) || !Expect(p, '-')) {
        return false;
    }
    char month[4] = {};
    for (int i = 0; i < 3; ++i) {
        // Checked one character at a time, so that p += 3 cannot step past the end of the text.
        if (p[i] == 0) {
            return false;
        }
        month[i] = p[i];
    }
    p += 3;
    const int monthIndex = MonthFromName(month);
    if (monthIndex < 0 || !Expect(p, '-') || !ReadNumber(p, 4, 4, &year) || !Expect(p, ' ') ||
        !ReadNumber(p, 2, 2, &hour) || !Expect(p, ':') || !ReadNumber(p, 2, 2, &minute) || !Expect(p, ':') ||
        !ReadNumber(p, 2, 2, &second) || !Expect(p, ' ')) {
        return false;
    }
    const char sign = *p;
    if (sign != '+' && sign != '-') {
        return false;
    }
    ++p;
    if (!ReadNumber(p, 2, 2, &zoneHours) || !ReadNumber(p, 2, 2, &zoneMinutes) || !Expect(p, '"')) {
        return false;
    }
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(year);
    local.wMonth = static_cast<WORD>(monthIndex + 1);
    local.wDay = static_cast<WORD>(day);
    local.wHour = static_cast<WORD>(hour);
    local.wMinute = static_cast<WORD>(minute);
    local.wSecond = static_cast<WORD>(second);
    // The sign covers hours and minutes together: "-0530" becomes -530, which BiasOfZone turns
    // into 330.
    const int zone = (sign == '-' ? -1 : 1) * (zoneHours * 100 + zoneMinutes);
    if (!ToUtc(local, BiasOfZone(zone), out)) {
        *out = FILETIME{};
        return false;
    }
    return true;
}

// *out always receives a usable time: when the text is null, empty, unreadable or out of range it
// is the current time, and false is how the caller tells the two apart.
bool ParseRfc822Date(const char* text, FILETIME* out) {
    DateTime parsed;
    if (text != nullptr && *text != 0 && parsed.Parse(text) == 0) {
        SYSTEMTIME local{};
        // The parsed year counts from 1900 and the month from 0, while SYSTEMTIME wants the full
        // year and months from 1.
        const std::int64_t year = static_cast<std::int64_t>(parsed.year) + 1900;
        local.wYear = static_cast<WORD>(year);
        local.wMonth = static_cast<WORD>(parsed.month + 1);
        local.wDay = static_cast<WORD>(parsed.day);
        local.wHour = parsed.hour;
        local.wMinute = parsed.minute;
        // A leap second, written as 60, has no place in a SYSTEMTIME and would make the conversion
        // fail.
        local.wSecond = parsed.second > 59 ? 59 : parsed.second;
        // These are the years a SYSTEMTIME can hold. The test uses the wide value, since the WORD
        // above could have wrapped into the range.
        if (year >= 1601 && year <= 30827 && ToUtc(local, -parsed.zoneMinutes, out)) {
            return true;
        }
    }
    GetSystemTimeAsFileTime(out);
    return false;
}

// Gives the month counted from 0, or -1. A text of exactly two characters is read as a number, so
// "07" gives 6; from a longer one the first three characters are compared.
int MonthFromName(const char* text) {
    if (text == nullptr || text[0] == 0 || text[1] == 0) {
        return -1;
    }
    if (text[2] == 0) {
        if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
            return -1;
        }
        return (text[0] - '0') * 10 + (text[1] - '0') - 1;
    }
    // Only the usual spelling counts, so a name in capitals is no month.
    for (int month = 0; month < 12; ++month) {
        if (std::strncmp(text, kMonthNames[month], 3) == 0) {
            return month;
        }
    }
    return -1;
}

// The offset as a signed hhmm number, not in minutes: "+0530" gives 530 and "EST" gives -500.
// Null, empty and unknown texts give 0.
int ZoneOffset(const char* text) {
    if (text == nullptr || text[0] == 0) {
        return 0;
    }
    if (text[0] == '+' || text[0] == '-') {
        return static_cast<int>(std::strtol(text, nullptr, 10));
    }
    static const struct {
        const char* name;
        int offset;
    } kNames[] = {{"UT", 0},     {"GMT", 0},    {"Etc/GMT", 0}, {"EST", -500}, {"EDT", -400}, {"CST", -600},
                  {"CDT", -500}, {"MST", -700}, {"MDT", -600},  {"PST", -800}, {"PDT", -700}};
    // Names go before the single letters below, or "EST" would be taken for the letter e and give
    // 500.
    for (const auto& zone : kNames) {
        if (std::strcmp(text, zone.name) == 0) {
            return zone.offset;
        }
    }
    const char letter = AsciiLower(text[0]);
    if (letter >= 'a' && letter <= 'i') {
        return (letter - 'a' + 1) * 100;
    }
    // The letter j is left out of the series, so k follows i with 10 hours; j and z fall through
    // to 0.
    if (letter >= 'k' && letter <= 'm') {
        return (letter - 'k' + 10) * 100;
    }
    if (letter >= 'n' && letter <= 'y') {
        return -(letter - 'n' + 1) * 100;
    }
    return 0;
}

bool FormatInternalDate(const FILETIME& time, char* out, std::size_t capacity) {
    return FormatDate(time, "dd-MMM-yyyy", out, capacity);
}

bool FormatRfc822Date(const FILETIME& time, char* out, std::size_t capacity) {
    return FormatDate(time, "ddd, dd MMM yyyy", out, capacity);
}

// Times before 1970 become 0; FileTimeToSignedUnixTime keeps them as negative numbers.
void FileTimeToUnixTime(const FILETIME& time, std::int64_t* seconds) {
    const std::uint64_t ticks = FileTimeTicks(time);
    *seconds = ticks <= kUnixEpochAsFileTime
                   ? 0
                   : static_cast<std::int64_t>((ticks - kUnixEpochAsFileTime) / kTicksPerSecond);
}

std::int64_t FileTimeToSignedUnixTime(const FILETIME& time) {
    const std::uint64_t ticks = FileTimeTicks(time);
    if (ticks >= kUnixEpochAsFileTime) {
        return static_cast<std::int64_t>((ticks - kUnixEpochAsFileTime) / kTicksPerSecond);
    }
    // Rounds away from zero, so the result is the second that had begun: one tick before 1970
    // gives -1, not 0.
    return -static_cast<std::int64_t>((kUnixEpochAsFileTime - ticks + kTicksPerSecond - 1) / kTicksPerSecond);
}

// Times outside the range of a FILETIME are clamped to its two ends, so neither the subtraction
// nor the multiplication below can overflow.
void UnixTimeToFileTime(std::int64_t seconds, FILETIME* time) {
    // The start of 1601 in Unix seconds, a negative number; subtracting it turns Unix seconds into
    // seconds since 1601.
    constexpr std::int64_t kEarliest = -static_cast<std::int64_t>(kUnixEpochAsFileTime / kTicksPerSecond);
    constexpr std::int64_t kLatest = static_cast<std::int64_t>(
        (std::numeric_limits<std::uint64_t>::max() - kUnixEpochAsFileTime) / kTicksPerSecond);
    if (seconds <= kEarliest) {
        *time = FILETIME{};
    } else if (seconds > kLatest) {
        *time = FileTimeOfTicks(std::numeric_limits<std::uint64_t>::max());
    } else {
        *time = FileTimeOfTicks(static_cast<std::uint64_t>(seconds - kEarliest) * kTicksPerSecond);
    }
}

void VariantTimeToUnixTime(DATE date, std::int64_t* seconds) {
    FILETIME time{};
    if (!VariantTimeToFileTime(date, &time)) {
        *seconds = 0;
        return;
    }
    FileTimeToUnixTime(time, seconds);
}

// *time is written only on success, because the result is built in `converted` first.
bool VariantTimeToFileTime(DATE date, FILETIME* time) {
    SYSTEMTIME universal{};
    FILETIME converted{};
    // The last second of 9999 rounds up into a year no OLE date holds, so none reads back.
    if (!VariantTimeToSystemTime(date, &universal) || universal.wYear > 9999 ||
        !SystemTimeToFileTime(&universal, &converted)) {
        return false;
    }
    *time = converted;
    return true;
}

// The date is in the machine's local time, which is what the null zone asks for. If a step fails
// it is 0.
void UnixTimeToVariantTime(std::int64_t seconds, DATE* date) {
    FILETIME time{};
    UnixTimeToFileTime(seconds, &time);
    SYSTEMTIME universal{};
    SYSTEMTIME local{};
    if (!FileTimeToSystemTime(&time, &universal) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local) ||
        !SystemTimeToVariantTime(&local, date)) {
        *date = 0;
    }
}

int TimeZoneToAnsi(const TIME_ZONE_INFORMATION* zone, void* record, std::size_t capacity) {
    if (zone == nullptr || record == nullptr || capacity < kAnsiTimeZoneSize) {
        return 0;
    }
    auto* bytes = static_cast<unsigned char*>(record);
    // The zeros also terminate the names, which are copied in without a NUL.
    std::memset(bytes, 0, kAnsiTimeZoneSize);
    const WCHAR* names[2] = {zone->StandardName, zone->DaylightName};
    for (int i = 0; i < 2; ++i) {
        int length = 0;
        // A name that fills all 32 units has no terminator, so the count has to stop there by
        // itself.
        while (length < 32 && names[i][length] != 0) {
            ++length;
        }
        if (length > 0) {
            // Twice the field's size, so a name too long for the field still converts and can be
            // cut; a conversion that ran out of room would give no name at all.
            char narrow[kNarrowNameSize * 2] = {};
            const int written =
                WideCharToMultiByte(CP_ACP, 0, names[i], length, narrow, sizeof narrow - 1, nullptr, nullptr);
            // At most 63 of the 64 bytes are filled, which leaves a NUL at the end. A failed
            // conversion copies nothing and the name stays empty.
            std::memcpy(bytes + kNameOffset[i], narrow,
                        written > 0
                            ? (written < static_cast<int>(kNarrowNameSize) ? written : kNarrowNameSize - 1)
                            : 0);
        }
    }
    std::memcpy(bytes, &zone->Bias, 4);
    std::memcpy(bytes + 68, &zone->StandardDate, 16);
    std::memcpy(bytes + 84, &zone->StandardBias, 4);
    std::memcpy(bytes + 152, &zone->DaylightDate, 16);
    std::memcpy(bytes + 168, &zone->DaylightBias, 4);
    return 1;
}

// Takes a record of exactly the right size, where TimeZoneToAnsi accepts any buffer that is large
// enough.
int TimeZoneFromAnsi(const void* record, std::size_t size, TIME_ZONE_INFORMATION* zone) {
    if (record == nullptr || zone == nullptr || size != kAnsiTimeZoneSize) {
        return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(record);
    *zone = TIME_ZONE_INFORMATION{};
    WCHAR* names[2] = {zone->StandardName, zone->DaylightName};
    for (int i = 0; i < 2; ++i) {
        const char* narrow = reinterpret_cast<const char*>(bytes + kNameOffset[i]);
        int length = 0;
        // Stops at 31, as does the capacity passed below, so the last of the 32 zeroed units stays
        // as the terminator.
        while (length < 31 && narrow[length] != 0) {
            ++length;
        }
        // A name that cannot be converted is blanked, along with whatever was partly written, and
        // the rest of the record still counts.
        if (length > 0 && MultiByteToWideChar(CP_ACP, 0, narrow, length, names[i], 31) <= 0) {
            std::memset(names[i], 0, 32 * sizeof(WCHAR));
        }
    }
    std::memcpy(&zone->Bias, bytes, 4);
    std::memcpy(&zone->StandardDate, bytes + 68, 16);
    std::memcpy(&zone->StandardBias, bytes + 84, 4);
    std::memcpy(&zone->DaylightDate, bytes + 152, 16);
    std::memcpy(&zone->DaylightBias, bytes + 168, 4);
    return 1;
}

}  // namespace sorvan
