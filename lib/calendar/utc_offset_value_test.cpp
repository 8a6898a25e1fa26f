#include "lib/calendar/utc_offset_value.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

using testing::Printed;
using testing::Written;

TEST(UtcOffsetValue, WritesAndSets) {
    EXPECT_EQ(Written(*std::make_unique<UtcOffsetValue>()), "+0000");
    EXPECT_EQ(Written(*std::make_unique<UtcOffsetValue>(-5 * 3600)), "-0500");
    EXPECT_EQ(Written(*std::make_unique<UtcOffsetValue>(5 * 3600 + 30 * 60 + 15)), "+053015");
    EXPECT_EQ(Written(*std::make_unique<UtcOffsetValue>(-(3 * 3600 + 30 * 60))), "-0330");

    UtcOffsetValue value;
    ASSERT_EQ(value.Set(-1, 23, 59, 59), 0);
    EXPECT_EQ(Written(value), "-235959");
    EXPECT_EQ(Printed(value), "-235959\n");
    EXPECT_EQ(value.GetMinutes(), -(23 * 60 + 59));
    EXPECT_EQ(value.Set(1, 24, 0, 0), -1);
    EXPECT_EQ(value.Set(1, 0, 60, 0), -1);
    EXPECT_EQ(value.Set(1, 0, 0, 60), -1);
    EXPECT_EQ(Written(value), "-235959");  // unchanged
    ASSERT_EQ(value.Set(0, 1, 0, 0), 0);   // any sign that is not negative is plus
    EXPECT_EQ(Written(value), "+0100");

    // Only SetSeconds can make an offset of a day or more, which is no UTC-OFFSET.
    value.SetSeconds(26 * 3600);
    EXPECT_EQ(value.GetHours(), 26);
    EXPECT_EQ(Written(value), "<refused>");
    value.SetSeconds(INT_MIN);  // no overflow taking its magnitude
    EXPECT_TRUE(value.IsNegative());
    EXPECT_EQ(value.GetSecondPart(), 8);
    EXPECT_EQ(value.GetMinutePart(), 14);

    UtcOffsetValue source(3600);
    std::unique_ptr<Value> clone(source.Clone());
    EXPECT_EQ(clone->GetType(), kValueUtcOffset);
    EXPECT_EQ(AsUtcOffsetValue(clone.get())->GetMinutes(), 60);
}

}  // namespace
}  // namespace sorvan::Calendar
