/*
 * Compares written and printed periods for each combination of parts used, then checks a failing
 * stream and the independence of a clone.
 */
#include "lib/calendar/period_value.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/base/testing/scripted_stream.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

using testing::Printed;
using testing::Written;

DurationValue* Hours(int hours) {
    auto* duration = new DurationValue();
    // The hours go in the fourth place, so Hours(1) prints as h: 1 and writes as +PT1H.
    duration->SetParts(1, 0, 0, hours, 0, 0);
    return duration;
}

TEST(PeriodValue, Writes) {
    PeriodValue withEnd(new DateTimeValue(2024, 1, 5, 9, 0, 0, true),
                        new DateTimeValue(2024, 1, 5, 10, 0, 0, true), nullptr);
    EXPECT_EQ(Written(withEnd), "20240105T090000Z/20240105T100000Z");
    EXPECT_EQ(Printed(withEnd), "2024/01/05 09/00/00 UTC --> 2024/01/05 10/00/00 UTC");
    PeriodValue withDuration(new DateTimeValue(2024, 1, 5, 9, 0, 0, true), nullptr, Hours(1));
    EXPECT_EQ(Written(withDuration), "20240105T090000Z/+PT1H");
    EXPECT_EQ(Printed(withDuration), "2024/01/05 09/00/00 UTC ---sng: 01, s: 0, m: 0, h: 1, d: 0, w: 0--->");
    // An end alone does not make a period: writing gives nothing and printing gives Empty.
    PeriodValue noStart(nullptr, new DateTimeValue(2024, 1, 5, 10, 0, 0, true), nullptr);
    EXPECT_EQ(Written(noStart), "");
    EXPECT_EQ(Printed(noStart), "Empty");
    PeriodValue startOnly(new DateTimeValue(2024, 1, 5, 9, 0, 0, true), nullptr, nullptr);
    EXPECT_EQ(Written(startOnly), "");

    sorvan::testing::ScriptedStream stream;
    // The start takes exactly 16 bytes, 8 for the date, 1 for the T, 6 for the time and 1 for the
    // Z, so the failure falls on the slash.
    stream.writeBudget = 16;
    EXPECT_LT(withEnd.Write(&stream, nullptr), 0);
    EXPECT_EQ(stream.output, "20240105T090000Z");
}

TEST(PeriodValue, CloneIsDeep) {
    PeriodValue period(new DateTimeValue(2024, 1, 5, 9, 0, 0, true), nullptr, Hours(2));
    std::unique_ptr<Value> clone(period.Clone());
    // Both parts of the source are changed after cloning; a clone that shared either of them would
    // write the new date or the extra minutes.
    period.GetStart()->SetFields(2000, 1, 1, 0, 0, 0, true);
    period.GetDuration()->SetMinutes(5);
    EXPECT_EQ(clone->GetType(), kValuePeriod);
    EXPECT_EQ(Written(*clone), "20240105T090000Z/+PT2H");
}

}  // namespace
}  // namespace sorvan::Calendar
