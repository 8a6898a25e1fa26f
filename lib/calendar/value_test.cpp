/*
 * Exercises what the value kinds inherit from their base: linking into a chain, cloning a chain,
 * destroying it and copying a value out as plain text. Several kinds take part, because linking
 * compares kinds and plain text depends on the kind. The raw pointers make ownership matter: a
 * value belongs to the test until SetNext accepts it, and again once it is unlinked.
 */
#include "lib/calendar/value.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/calendar/cal_address_value.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/str_value.h"

namespace sorvan::Calendar {
namespace {

TEST(Value, SetNextChainsAndRefusesOtherKindsWhenAsked) {
    DateTimeValue first(2024, 1, 2, 3, 4, 5, true);
    auto* date = new DateTimeValue(2024, 1, 3);
    // A refused value stays with the test, which is why the same pointer can be linked below.
    EXPECT_FALSE(first.SetNext(date, true));  // a DATE after a DATE-TIME: kinds 3 and 4 differ
    EXPECT_EQ(first.GetNext(), nullptr);
    ASSERT_TRUE(first.SetNext(date, false));
    EXPECT_EQ(first.GetNext(), date);

    // Replacing the link hands the old value back to the caller instead of destroying it.
    std::unique_ptr<Value> replaced(first.GetNext());
    auto* second = new DateTimeValue(2024, 1, 3, 0, 0, 0, true);
    // The link gives up the old value without deleting it, so from here the unique_ptr above is
    // its sole owner.
    ASSERT_TRUE(first.SetNext(second, true));
    EXPECT_EQ(first.GetNext(), second);
    EXPECT_EQ(replaced->GetType(), kValueDate);
    EXPECT_TRUE(first.SetNext(nullptr, true));
    EXPECT_EQ(first.GetNext(), nullptr);
    // Clearing the link did not destroy the second value, so the test must take it over to free
    // it.
    std::unique_ptr<Value> unlinked(second);
}

TEST(Value, CloneChainCopiesEveryValue) {
    IntValue first(1);
    first.SetNext(new IntValue(2), false);
    first.GetNext()->SetNext(new IntValue(3), false);
    Value* last = nullptr;
    std::unique_ptr<Value> clone(first.CloneChain(&last));
    ASSERT_NE(clone, nullptr);
    std::string numbers;
    for (Value* value = clone.get(); value != nullptr; value = value->GetNext()) {
        // A chain that reused the original instead of cloning it would fail here.
        EXPECT_NE(value, &first);
        numbers += testing::Written(*value);
    }
    EXPECT_EQ(numbers, "123");
    EXPECT_EQ(testing::Written(*last), "3");
    EXPECT_EQ(last->GetNext(), nullptr);
}

TEST(Value, LongChainsAreDestroyedWithoutRecursion) {
    auto first = std::make_unique<IntValue>(0);
    Value* last = first.get();
    for (int i = 1; i < 1000000; ++i) {
        last->SetNext(new IntValue(i), false);
        // Stepping along with the last value keeps the building linear; each new value is owned by
        // the one before it.
        last = last->GetNext();
    }
    first.reset();  // would exhaust the stack if each value deleted the next recursively
    SUCCEED();
}

TEST(Value, CopyTextToGivesPlainText) {
    StrValueRestricted target(nullptr);
    StrValueRelaxed multiLine("line one\r\nline two; a, b");
    ASSERT_EQ(multiLine.CopyTextTo(&target), 0);
    EXPECT_EQ(target.GetString(), "line one\r\nline two; a, b");  // no iCalendar escaping
    CalAddressValue address("jane@example.org");
    ASSERT_EQ(address.CopyTextTo(&target), 0);
    // An address is not a text kind, so its plain text is its calendar text, prefix included.
    EXPECT_EQ(target.GetString(), "mailto:jane@example.org");
    DateTimeValue time(2024, 1, 5, 9, 8, 7, true);
    ASSERT_EQ(time.CopyTextTo(&target), 0);
    EXPECT_EQ(target.GetString(), "20240105T090807Z");
    // A null target is refused before anything is written.
    EXPECT_EQ(time.CopyTextTo(nullptr), -1);
}

}  // namespace
}  // namespace sorvan::Calendar
