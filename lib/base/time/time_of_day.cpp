/*
 * Builds, parses and prints a time of day kept in three bytes. Fields from a caller pass one range
 * check before they are stored; when it fails, MakeTime takes the current local time, while
 * ParseTime reports an error and keeps the old value. FromSeconds needs no such check, as its
 * divisions keep the fields in range.
 */
#include "lib/base/time/time_of_day.h"

#include <ctime>

#include "lib/base/text/char_classes_internal.h"
#include "lib/base/text/format.h"
#include "lib/base/time/clock.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Two digits at `text`, or -1.
int TwoDigits(const char* text) {
    // The second character is read only if the first is a digit, so a text that ends here is not
    // read past its terminator.
    if (!IsDigit(text[0]) || !IsDigit(text[1])) {
        return -1;
    }
    return (text[0] - '0') * 10 + (text[1] - '0');
}

}  // namespace

bool IsValidTime(int hour, int minute, int second) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute < 60 && second >= 0 && second <= 60;
}

TimeOfDay TimeOfDay::MakeTime(int hour, int minute, int second) {
    if (IsValidTime(hour, minute, second)) {
        // The check has to come before these casts: an hour of 256 would otherwise be stored as 0.
        return {static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                static_cast<std::uint8_t>(second)};
    }
    const std::time_t now = static_cast<std::time_t>(CurrentTimeMillis() / 1000);
    std::tm fields{};
    if (localtime_r(&now, &fields) == nullptr) {
        return {};
    }
    return {static_cast<std::uint8_t>(fields.tm_hour), static_cast<std::uint8_t>(fields.tm_min),
            static_cast<std::uint8_t>(fields.tm_sec)};
}

TimeOfDay TimeOfDay::FromSeconds(std::uint32_t seconds) {
    // Without dropping whole days the hour would pass 23, and 256 hours and more would wrap.
    seconds %= 86400;
    return {static_cast<std::uint8_t>(seconds / 3600), static_cast<std::uint8_t>(seconds % 3600 / 60),
            static_cast<std::uint8_t>(seconds % 60)};
}

int TimeOfDay::ParseTime(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        *this = {};
        return 0;
    }
    // Each field is read only after the previous one and its separator matched, so the reads
    // never pass the terminator.
    const int h = TwoDigits(text);
    const int m = h >= 0 && text[2] == ':' ? TwoDigits(text + 3) : -1;
    int s = 0;
    bool valid = m >= 0;
    if (valid && text[5] != '\0') {
        // For "12:34:5" the second digit is the terminator, which gives -1 and a refusal. "12:34"
        // skips this step and keeps second 0.
        s = text[5] == ':' ? TwoDigits(text + 6) : -1;
        valid = s >= 0 && text[8] == '\0';
    }
    // Nothing has been stored up to here, so a refused text leaves the value as it was.
    if (!valid || !IsValidTime(h, m, s)) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    *this = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(s)};
    return 0;
}

int TimeOfDay::FormatTime(char* buffer, std::size_t size, bool quoted) const {
    using Format = DialectFormat<unsigned, unsigned, unsigned>;
    return FormatText(buffer, size, quoted ? Format("\"%02u:%02u:%02u\"") : Format("%02u:%02u:%02u"),
                      static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                      static_cast<unsigned>(second));
}

}  // namespace sorvan
