// Conversions between UTC and a zone record's local time at the edges of their range: a record
// read from a stored item may hold any 32-bit biases, and instants reach the year 30827.
#include "platform/win32/time_zone.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr LONG kLowest = std::numeric_limits<LONG>::min();
constexpr LONG kHighest = std::numeric_limits<LONG>::max();

SYSTEMTIME At(int year, int month, int day, int hour) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    return time;
}

TIME_ZONE_INFORMATION Biases(LONG bias, LONG standard, LONG daylight, bool rules) {
    TIME_ZONE_INFORMATION zone{};
    zone.Bias = bias;
    zone.StandardBias = standard;
    zone.DaylightBias = daylight;
    if (rules) {
        zone.StandardDate = At(0, 10, 5, 3);
        zone.DaylightDate = At(0, 3, 5, 2);
    }
    return zone;
}

// A shift past the 64-bit tick range fails the call instead of wrapping around; a shift of the
// same size the other way lands some 8000 years off, still a time.
TEST(ZoneConversions, BiasesThatLeaveTheRangeFail) {
    struct Case {
        const char* name;
        TIME_ZONE_INFORMATION zone;
        SYSTEMTIME time;
        bool toLocal;
        bool toUniversal;
    };
    const Case cases[] = {
        {"Western Europe in 2024", Biases(-60, 0, -60, true), At(2024, 7, 1, 12), true, true},
        {"lowest biases, year 30000", Biases(kLowest, kLowest, kLowest, false), At(30000, 6, 1, 0), false,
         true},
        {"lowest biases with rules, year 30000", Biases(kLowest, kLowest, kLowest, true), At(30000, 6, 1, 0),
         false, true},
        {"highest biases, year 30000", Biases(kHighest, kHighest, kHighest, false), At(30000, 6, 1, 0), true,
         false},
        {"highest biases with rules, year 30000", Biases(kHighest, kHighest, kHighest, true),
         At(30000, 6, 1, 0), true, false},
        {"highest biases, year 1601", Biases(kHighest, kHighest, kHighest, true), At(1601, 1, 2, 0), false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SYSTEMTIME out{};
        EXPECT_EQ(SystemTimeToTzSpecificLocalTime(&c.zone, &c.time, &out) != FALSE, c.toLocal);
        EXPECT_EQ(TzSpecificLocalTimeToSystemTime(&c.zone, &c.time, &out) != FALSE, c.toUniversal);
    }
}

}  // namespace
