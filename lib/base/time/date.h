// A calendar date without a time, as the address book keeps birthdays and anniversaries.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

namespace sorvan {

struct Date {
    std::uint8_t day = 0;
    std::uint8_t month = 0;  // 0-11
    std::uint16_t year = 0;  // the full year; 0 = no date

    // 0 when the month index is below 12 and 1 <= day <= the month's length, else -1.
    int CheckDay() const;

    // The date at local midnight as seconds since 1970: 0 for no date, -1 (ERROR_BAD_ARGUMENTS)
    // outside the clock functions' served range (1970-3000).
    std::int64_t ToTime() const;

    // The date at local midnight in 100-ns units since 1601: 0 for no date, and 0
    // (ERROR_BAD_ARGUMENTS) for a date before 1601 or beyond the FILETIME range. Dates outside
    // 1970-3000 are converted in a year a whole number of 400-year cycles away, whose calendar
    // is the same day for day, under the local zone's rules for that year.
    FILETIME ToFileTime() const;
};

}  // namespace sorvan
