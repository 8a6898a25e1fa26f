/*
 * Checks the duration's text form, including its refusal, and its conversions to and from minutes
 * and seconds. Parts go in through SetParts or SetMinutes and are read back as text through
 * Written, or as totals and single parts. Some objects are reused on purpose, because Write and
 * SetMinutes both leave state that later checks depend on.
 */
#include "lib/calendar/duration_value.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

using testing::Printed;
using testing::Written;

TEST(DurationValue, Writes) {
    struct Case {
        std::int32_t sign, weeks, days, hours, minutes, seconds;
        const char* written;
    };
    // A sign of 0 writes "-". One week plus one minute becomes "+P7DT1M", since a time part alone
    // is enough to force the fold. INT_MAX weeks pass when alone but are refused with one day
    // added, as seven times that count exceeds 32 bits.
    const Case cases[] = {
        {1, 0, 0, 0, 0, 0, "PT0S"},
        {-1, 0, 0, 0, 0, 0, "PT0S"},
        {1, 2, 0, 0, 0, 0, "+P2W"},
        {0, 2, 0, 0, 0, 0, "-P2W"},
        {1, 1, 1, 0, 0, 0, "+P8D"},
        {1, 0, 0, 1, 0, 5, "+PT1H0M5S"},
        {1, 0, 0, 0, 0, 5, "+PT5S"},
        {-1, 0, 1, 2, 0, 0, "-P1DT2H"},
        {1, 0, 0, 0, 15, 0, "+PT15M"},
        {1, 1, 0, 0, 1, 0, "+P7DT1M"},
        {1, 0, 0, 1, 30, 0, "+PT1H30M"},
        {1, INT_MAX, 0, 0, 0, 0, "+P2147483647W"},
        {1, INT_MAX, 1, 0, 0, 0, "<refused>"},  // the weeks do not fold into the days
    };
    for (const Case& c : cases) {
        DurationValue value;
        value.SetParts(c.sign, c.weeks, c.days, c.hours, c.minutes, c.seconds);
        EXPECT_EQ(Written(value), c.written) << c.written;
    }
    // Writing changes the object: the week moves into the days for good, and the getters and the
    // printed line show it.
    DurationValue folded;
    folded.SetParts(1, 1, 1, 0, 0, 0);
    ASSERT_EQ(Written(folded), "+P8D");
    EXPECT_EQ(folded.GetDays(), 8);
    EXPECT_EQ(folded.GetWeeks(), 0);
    EXPECT_EQ(Printed(folded), "sng: 01, s: 0, m: 0, h: 0, d: 8, w: 0");
}

TEST(DurationValue, MinutesAndSeconds) {
    DurationValue value;
    value.SetMinutes(-90);
    EXPECT_EQ(Written(value), "-PT1H30M");
    EXPECT_EQ(value.GetMinutes(), -90);
    EXPECT_EQ(value.GetSeconds(), -5400);

    // The object is still negative from the -90 above, so this count reads back as -10081.
    value.SetMinutes(10081);  // a non-negative count keeps the sign
    EXPECT_EQ(value.GetWeeks(), 1);
    EXPECT_EQ(value.GetDays(), 0);
    EXPECT_EQ(value.GetHours(), 0);
    EXPECT_EQ(value.GetMinuteCount(), 1);
    EXPECT_TRUE(value.IsNegative());
    EXPECT_EQ(value.GetMinutes(), -10081);

    DurationValue extreme;
    // The magnitude 2147483648 exists only in 64 bits. Split into parts it fits again, and the
    // total must return exactly.
    extreme.SetMinutes(INT_MIN);
    EXPECT_EQ(extreme.GetMinutes(), static_cast<std::int64_t>(INT_MIN));
    // The largest total the parts can produce; a product formed in 32 bits would overflow here.
    extreme.SetParts(1, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX);
    EXPECT_EQ(extreme.GetSeconds(), static_cast<std::int64_t>(INT_MAX) * (604800 + 86400 + 3600 + 60 + 1));

    DurationValue seconds;
    seconds.SetParts(1, 0, 1, 0, 0, 30);
    EXPECT_EQ(seconds.GetMinutes(), 1440);  // seconds are ignored
    EXPECT_EQ(seconds.GetSeconds(), 86430);
    std::unique_ptr<Value> clone(seconds.Clone());
    EXPECT_EQ(clone->GetType(), kValueDuration);
    // Clone returns the base type, so the span is reached through the checked cast.
    EXPECT_EQ(AsDurationValue(clone.get())->GetSeconds(), 86430);
    EXPECT_EQ(Written(*clone), "+P1DT30S");
}

}  // namespace
}  // namespace sorvan::Calendar
