/*
 * Checks how a pair of coordinates is written, printed and cloned, and how a failing stream is
 * reported. One object is changed step by step, so each check depends on the last SetParts before
 * it.
 */
#include "lib/calendar/geo_value.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/base/testing/scripted_stream.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

using testing::Printed;
using testing::Written;

TEST(GeoValue, WritesBothPartsEscaped) {
    // The cast picks the text constructor; two plain nulls would fit the owning constructor
    // equally well.
    GeoValue empty(static_cast<const char*>(nullptr), nullptr);
    EXPECT_EQ(Written(empty), ";");
    GeoValue geo("37.386013", "-122.082932");
    EXPECT_EQ(Written(geo), "37.386013;-122.082932");
    EXPECT_EQ(Printed(geo), "37.386013 / -122.082932");
    geo.SetParts("1;2", "3,4");
    EXPECT_EQ(Written(geo), "1\\;2;3\\,4");
    // The value takes over the new part and deletes it; the null one becomes empty text.
    GeoValue owned(new StrValueRestricted("5"), nullptr);
    EXPECT_EQ(Written(owned), "5;");

    std::unique_ptr<Value> clone(geo.Clone());
    // Changing the original after cloning shows that the clone has its own parts.
    geo.SetParts("changed", "too");
    EXPECT_EQ(clone->GetType(), kValueGeo);
    EXPECT_EQ(Written(*clone), "1\\;2;3\\,4");

    sorvan::testing::ScriptedStream stream;
    // The stream takes three octets, so "changed" breaks off after "cha" and neither the separator
    // nor the longitude follows.
    stream.writeBudget = 3;
    EXPECT_EQ(geo.Write(&stream, nullptr), -1);
    EXPECT_EQ(stream.output, "cha");  // stops at the first failing part
}

}  // namespace
}  // namespace sorvan::Calendar
