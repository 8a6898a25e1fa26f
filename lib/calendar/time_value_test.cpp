/*
 * Checks the written and printed forms of a time of day, the refusal of out-of-range parts, and
 * the exchange with broken-down times.
 */
#include "lib/calendar/time_value.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

using testing::Printed;
using testing::Written;

TEST(TimeValue, WritesAndPrints) {
    TimeValue utc(9, 8, 7, true);
    EXPECT_EQ(Written(utc), "T090807Z");
    EXPECT_EQ(Printed(utc), "09/08/07 Etc/GMT");
    TimeValue local(23, 59, 60, false);  // a leap second
    EXPECT_EQ(Written(local), "T235960");
    EXPECT_EQ(Printed(local), "23/59/60 LOCAL");
    // The first three each pass one limit by one; the last fills every byte.
    for (const TimeValue& bad : {TimeValue(24, 0, 0, false), TimeValue(0, 60, 0, false),
                                 TimeValue(0, 0, 61, true), TimeValue(255, 255, 255, true)}) {
        // Write is not const, so the const loop element is copied first.
        TimeValue copy = bad;
        EXPECT_EQ(Written(copy), "<refused>");
    }
    std::unique_ptr<Value> clone(utc.Clone());
    EXPECT_EQ(clone->GetType(), kValueTime);
    EXPECT_EQ(Written(*clone), "T090807Z");
}

TEST(TimeValue, BrokenDownTimes) {
    TimeValue value(1, 2, 3, false);
    std::tm time{};
    time.tm_hour = 13;
    time.tm_min = 14;
    time.tm_sec = 15;
    value.FromTm(&time);
    EXPECT_EQ(Written(value), "T131415");
    std::tm filled{};
    // A stale year shows that ToTm clears the date fields rather than leaving them.
    filled.tm_year = 99;
    value.ToTm(&filled);
    EXPECT_EQ(filled.tm_hour, 13);
    EXPECT_EQ(filled.tm_min, 14);
    EXPECT_EQ(filled.tm_sec, 15);
    EXPECT_EQ(filled.tm_year, 0);
    value.SetNow();
    EXPECT_FALSE(value.IsUtc());  // the flag stays
    // The clock decides the hour, so only its bound can be checked.
    EXPECT_LE(value.GetHour(), 23);
}

}  // namespace
}  // namespace sorvan::Calendar
