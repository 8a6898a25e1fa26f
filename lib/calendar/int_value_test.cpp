/*
 * Checks both text forms, the kind tags, cloning and the checked casts of the number values.
 * Written and Printed turn a value into a string for comparison, with "<refused>" expected where a
 * write must fail.
 */
#include "lib/calendar/int_value.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

using testing::Printed;
using testing::Written;

TEST(IntValue, WritesNumbersAndWords) {
    // INT_MIN and INT_MAX are the ends of the range, and -42 shows that the sign is kept.
    for (const int number : {0, 7, -42, INT_MAX, INT_MIN}) {
        IntValue value(number);
        EXPECT_EQ(Written(value), std::to_string(number));
        EXPECT_EQ(Printed(value), std::to_string(number));
    }
    const char* methods[] = {"UNKNOWN", "PUBLISH", "REQUEST", "REPLY",         "ADD",
                             "CANCEL",  "REFRESH", "COUNTER", "DECLINECOUNTER"};
    const char* statuses[] = {"UNKNOWN", "NEEDS-ACTION", "COMPLETED", "IN-PROCESS", "CANCELLED",
                              "DRAFT",   "FINAL",        "CONFIRMED", "TENTATIVE"};
    for (int n = 0; n <= 8; ++n) {
        MethodValue method(n);
        StatusValue status(n);
        EXPECT_EQ(Written(method), methods[n]);
        EXPECT_EQ(Written(status), statuses[n]);
        EXPECT_STREQ(method.GetName(), methods[n]);
        // Printing skips the word: status 3 is written as IN-PROCESS but printed as "3".
        EXPECT_EQ(Printed(status), std::to_string(n));
    }
    // Numbers without a word must not be written.
    for (const int bad : {-1, 9, INT_MAX}) {
        MethodValue method(bad);
        StatusValue status(bad);
        EXPECT_EQ(Written(method), "<refused>");
        EXPECT_EQ(Written(status), "<refused>");
        EXPECT_EQ(method.GetName(), nullptr);
    }
}

TEST(IntValue, KindsAndClones) {
    IntValue number(5);
    MethodValue method(2);
    StatusValue status(3);
    EXPECT_EQ(number.GetType(), kValueInteger);
    EXPECT_EQ(method.GetType(), kValueMethod);
    EXPECT_EQ(status.GetType(), kValueStatus);
    // The clone is held by a base pointer, so its kind and word show that the copy kept its
    // derived type.
    std::unique_ptr<Value> clone(status.Clone());
    EXPECT_EQ(clone->GetType(), kValueStatus);
    EXPECT_EQ(Written(*clone), "IN-PROCESS");
    EXPECT_EQ(AsIntValue(&number), &number);
    EXPECT_EQ(AsIntValue(&method), nullptr);
    EXPECT_EQ(AsMethodValue(&method), &method);
    EXPECT_EQ(AsMethodValue(&status), nullptr);
    // The cast picks the non-const overload; a bare nullptr would fit both.
    EXPECT_EQ(AsMethodValue(static_cast<Value*>(nullptr)), nullptr);
}

}  // namespace
}  // namespace sorvan::Calendar
