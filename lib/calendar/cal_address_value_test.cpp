/*
 * Checks how an address value trims its text, how it is written as a property or parameter value,
 * and what a clone keeps. The writing cases go through the Written helper, so they compare the
 * finished text with prefix, quotes and protection applied.
 */
#include "lib/calendar/cal_address_value.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

using testing::Written;

// Covers both constructors and both Assign overloads, since each has to trim by itself. A null
// text counts as empty.
TEST(CalAddressValue, TrimsBlanksAndNothingElse) {
    EXPECT_EQ(CalAddressValue("  someone\t").GetString(), "someone");
    EXPECT_EQ(CalAddressValue(" \t ").GetString(), "");
    EXPECT_EQ(CalAddressValue(nullptr).GetString(), "");
    EXPECT_EQ(CalAddressValue("a\\,b").GetString(), "a\\,b");  // never unescaped
    EXPECT_EQ(CalAddressValue(" x@y.z  tail", 8).GetString(), "x@y.z");
    CalAddressValue value("x");
    value.Assign(" \tnew@example.org ");
    EXPECT_EQ(value.GetString(), "new@example.org");
    value.Assign(std::string("  other@example.org"));
    EXPECT_EQ(value.GetString(), "other@example.org");
}

// A null context stands for a property value, a name for the parameter being written.
TEST(CalAddressValue, Writes) {
    struct Case {
        const char* address;
        bool quoted;
        const char* context;
        const char* written;
    };
    const Case cases[] = {
        {"someone@example.org", false, nullptr, "mailto:someone@example.org"},
        {"someone@example.org", false, "EMAIL", "someone@example.org"},
        {"someone@example.org", false, "X-EMAIL-2", "someone@example.org"},
        {"someone@example.org", false, "email", "mailto:someone@example.org"},  // case-sensitive
        {"someone@example.org", true, "DELEGATED-TO", "\"mailto:someone@example.org\""},
        {"someone@example.org", true, "EMAIL", "\"someone@example.org\""},
        // An inner quote would end the quoted form; a line break would end the line.
        {"\"Eve\"@example.org", true, "MEMBER", "\"mailto:^'Eve^'@example.org\""},
        {"eve@example.org\r\nATTENDEE:x", false, nullptr, "mailto:eve@example.org\\nATTENDEE:x"},
    };
    for (const Case& c : cases) {
        CalAddressValue value(c.address);
        value.SetQuoted(c.quoted);
        EXPECT_EQ(Written(value, c.context), c.written) << c.address << " " << (c.context ? c.context : "-");
    }
}

// The flag shows in the output as well: "CN" does not contain "EMAIL", so the clone writes both
// quotes and prefix.
TEST(CalAddressValue, CloneKeepsTheQuotedFlag) {
    CalAddressValue value("a@b.c");
    value.SetQuoted(true);
    std::unique_ptr<Value> clone(value.Clone());
    ASSERT_NE(AsCalAddressValue(clone.get()), nullptr);
    EXPECT_TRUE(AsCalAddressValue(clone.get())->IsQuoted());
    EXPECT_EQ(clone->GetType(), kValueCalAddress);
    EXPECT_EQ(Written(*clone, "CN"), "\"mailto:a@b.c\"");
    EXPECT_EQ(AsStrValue(clone.get())->GetString(), "a@b.c");
    // The base class is a text value of another kind, so the conversion must answer null.
    StrValueRestricted text("t");
    EXPECT_EQ(AsCalAddressValue(&text), nullptr);
}

}  // namespace
}  // namespace sorvan::Calendar
