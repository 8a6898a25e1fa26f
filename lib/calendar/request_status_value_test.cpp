/*
 * Checks the written and printed forms with two, three and empty parts, and that clones keep the
 * kind and the parts.
 */
#include "lib/calendar/request_status_value.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

using testing::Printed;
using testing::Written;

TEST(RequestStatusValue, WritesTwoOrThreeParts) {
    RequestStatusValue two("2.0", "Success", nullptr);
    EXPECT_EQ(Written(two), "2.0;Success");
    EXPECT_EQ(Printed(two), "2.0 / Success");
    RequestStatusValue three("3.1", "Invalid property value; DTSTART", "DTSTART:96-Apr-01");
    EXPECT_EQ(Written(three), "3.1;Invalid property value\\; DTSTART;DTSTART:96-Apr-01");
    EXPECT_EQ(Printed(three), "3.1 / Invalid property value; DTSTART / DTSTART:96-Apr-01");
    // The cast selects the constructor that takes parts, since a bare null would fit the text
    // constructor equally well. Both required parts become empty texts, so the separator is still
    // written.
    RequestStatusValue empty(static_cast<StrValueRestricted*>(nullptr), nullptr, nullptr);
    EXPECT_EQ(Written(empty), ";");

    std::unique_ptr<Value> clone(three.Clone());
    EXPECT_EQ(clone->GetType(), kValueRequestStatus);
    EXPECT_EQ(Written(*clone), Written(three));
    // Cloning a value without the extra part must not add a second separator.
    std::unique_ptr<Value> cloneOfTwo(two.Clone());
    EXPECT_EQ(Written(*cloneOfTwo), "2.0;Success");
}

}  // namespace
}  // namespace sorvan::Calendar
