/*
 * Checks the two states of a parameter, word and value chain, and the moves between them. The
 * chain is read back as one string, so a lost, repeated or reordered value changes the result.
 * Clones are inspected after the source has been emptied, which would expose values shared between
 * the two.
 */
#include "lib/calendar/parameter.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/calendar/cal_address_value.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/str_value.h"

namespace sorvan::Calendar {
namespace {

using testing::Printed;

// Works only on chains of text values, because the result of AsStrValue is used without a null
// check. An empty chain gives an empty string.
std::string Addresses(const Parameter& parameter) {
    std::string text;
    for (const Value* value = parameter.GetValue(); value != nullptr; value = value->GetNext()) {
        text += AsStrValue(value)->GetString() + ";";
    }
    return text;
}

TEST(Parameter, WordsAndValues) {
    Parameter partStat(kParameterPartStat, std::int32_t{1});
    EXPECT_EQ(partStat.GetType(), kParameterPartStat);
    EXPECT_EQ(partStat.GetEnum(), 1);
    EXPECT_STREQ(partStat.GetName(), "PARTSTAT");
    EXPECT_EQ(partStat.GetValue(), nullptr);

    // A first value replaces the word.
    partStat.AddValue(new StrValueRestricted("X-CUSTOM-STATE"), true);
    EXPECT_EQ(partStat.GetEnum(), -1);
    // The 2 is stored although a value hides it: GetEnum still gives -1 here and gives 2 once
    // ClearValue has removed the chain.
    partStat.SetEnum(2);
    EXPECT_EQ(partStat.GetEnum(), -1);  // still holding a value
    partStat.ClearValue();
    EXPECT_EQ(partStat.GetEnum(), 2);

    Parameter delegated(kParameterDelegatedTo, new CalAddressValue("a@example.org"));
    EXPECT_EQ(delegated.GetEnum(), -1);
    delegated.AddValue(new CalAddressValue("b@example.org"), true);
    delegated.AddValue(new CalAddressValue("c@example.org"), true);
    EXPECT_EQ(Addresses(delegated), "a@example.org;b@example.org;c@example.org;");
    // The second value is passed back in. Appending it again would link c to b and make a loop, so
    // the chain must come out unchanged.
    delegated.AddValue(delegated.GetValue()->GetNext(), true);  // already held: ignored
    EXPECT_EQ(Addresses(delegated), "a@example.org;b@example.org;c@example.org;");
    delegated.AddValue(new CalAddressValue("d@example.org"), false);
    EXPECT_EQ(Addresses(delegated), "d@example.org;");
    // A null value without `keep` is a way to empty the chain.
    delegated.AddValue(nullptr, false);
    EXPECT_EQ(delegated.GetValue(), nullptr);
}

TEST(Parameter, CloneCopiesTheWholeChain) {
    Parameter member(kParameterMember, new CalAddressValue("list1@example.org"));
    member.AddValue(new CalAddressValue("list2@example.org"), true);
    std::unique_ptr<Parameter> clone(member.Clone());
    member.ClearValue();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetType(), kParameterMember);
    EXPECT_EQ(Addresses(*clone), "list1@example.org;list2@example.org;");

    // A parameter without values takes the other path of the copy, where there is no chain to
    // clone and only the word is carried over.
    Parameter word(kParameterRole, std::int32_t{2});
    std::unique_ptr<Parameter> wordClone(word.Clone());
    EXPECT_EQ(wordClone->GetEnum(), 2);

    CustomParameter custom("X-Mixed-Case");
    custom.AddValue(new StrValueRestricted("v1"), true);
    custom.AddValue(new StrValueRestricted("v2"), true);
    EXPECT_EQ(custom.GetType(), kParameterCustom);
    // Cloned through the virtual method, so the result must still be a CustomParameter with its
    // name, not just the kind and values.
    std::unique_ptr<Parameter> customClone(custom.Clone());
    EXPECT_STREQ(customClone->GetName(), "X-Mixed-Case");
    EXPECT_EQ(Addresses(*customClone), "v1;v2;");
    EXPECT_STREQ(CustomParameter(nullptr).GetName(), "");
}

TEST(Parameter, Print) {
    // The word itself is not printed: an enumerated parameter shows NULL even though its
    // enumerated value is 0.
    EXPECT_EQ(Printed(Parameter(kParameterRsvp, std::int32_t{0})), "---Parameter: type=17, value=NULL");
    // The quotes given to the value do not appear in the rendering.
    EXPECT_EQ(Printed(Parameter(kParameterCn, new QuotedStrValue("\"Jane\""))),
              "---Parameter: type=2, value=\tValue Type: 18\nJane");
    EXPECT_EQ(Printed(CustomParameter("X-A")), "---Parameter: type=31, value=NULL      Name: X-A");
}

}  // namespace
}  // namespace sorvan::Calendar
