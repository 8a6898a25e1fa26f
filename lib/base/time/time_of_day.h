// A time of day without a date: hour, minute and second, compared in that order.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

namespace sorvan {

// h <= 23, m < 60, s <= 60 (a leap second).
bool IsValidTime(int hour, int minute, int second);

struct TimeOfDay {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;

    // The time when valid (IsValidTime), otherwise the current local time of day.
    static TimeOfDay MakeTime(int hour, int minute, int second);
    // The time of day `seconds` after a midnight; whole days are dropped.
    static TimeOfDay FromSeconds(std::uint32_t seconds);

    // "hh:mm" or "hh:mm:ss", exactly two digits a field; a null or empty text is 00:00:00.
    // -1 (ERROR_INVALID_DATA, the value unchanged) for anything else or a time out of range.
    [[nodiscard]] int ParseTime(const char* text);
    // "hh:mm:ss", between double quotes when `quoted`; the result as FormatText's.
    int FormatTime(char* buffer, std::size_t size, bool quoted) const;
    std::uint32_t Seconds() const { return hour * 3600u + minute * 60u + second; }

    friend auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;
};

}  // namespace sorvan
