/*
 * Drives properties through adding, validating, marking, removing and cloning, and reads the
 * results back as written text, sizes or parameter lists. Values that should be refused are held
 * in a unique_ptr and passed with get(), since a refusal leaves them with the caller; accepted
 * ones are passed with release() or as a plain new. Several tests append again after a removal,
 * which shows whether the tail pointer was kept right.
 */
#include "lib/calendar/property.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/calendar/cal_address_value.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/duration_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/period_value.h"
#include "lib/calendar/str_value.h"

namespace sorvan::Calendar {
namespace {

using testing::Printed;
using testing::Written;

// The bar after each value keeps neighbours apart, so "one|two|" cannot be mistaken for a single
// text. The cast is needed because Write is not const.
std::string Values(const Property& property) {
    std::string text;
    for (const Value* value = property.GetValue(); value != nullptr; value = value->GetNext()) {
        text += Written(*const_cast<Value*>(value)) + "|";
    }
    return text;
}

TEST(Property, SingleValuedReplacesAndMultiValuedAppends) {
    // DTSTART takes one value, so the second call must replace the first and the count stays at 1.
    Property start(kPropertyDtStart, new DateTimeValue(2024, 1, 5, 9, 0, 0, true));
    ASSERT_TRUE(start.AddValue(new DateTimeValue(2024, 2, 6, 10, 0, 0, true), 0));
    EXPECT_EQ(Values(start), "20240206T100000Z|");
    EXPECT_EQ(start.CountValues(), 1);
    // A chain is refused by a single-valued property and stays the caller's.
    auto chain = std::make_unique<IntValue>(1);
    chain->SetNext(new IntValue(2), false);
    Property priority(kPropertyPriority);
    // Refused as a whole because of its second link; the same chain is reused below, which works
    // only if the property neither took nor changed it.
    EXPECT_FALSE(priority.AddValue(chain.get(), 0));
    EXPECT_EQ(priority.GetValue(), nullptr);

    Property categories(kPropertyCategories, new StrValueRestricted("one"));
    ASSERT_TRUE(categories.AddValue(new StrValueRestricted("two"), 0));
    ASSERT_TRUE(categories.AddValue(chain.release(), 0));  // a chain, appended whole
    // Appended after a chain of two, so the tail must have moved to the 2; a tail left on the 1
    // would lose a value. Texts and integers mix here because validation is off.
    ASSERT_TRUE(categories.AddValue(new StrValueRestricted("three"), 0));
    EXPECT_EQ(Values(categories), "one|two|1|2|three|");
    EXPECT_EQ(categories.CountValues(), 5);
    EXPECT_FALSE(categories.AddValue(categories.GetValue()->GetNext(), 0));  // already held
    EXPECT_FALSE(categories.AddValue(nullptr, 0));

    // Null stands for the place before the first value, so "one" goes and "two" becomes the head.
    categories.RemoveValueAfter(nullptr);
    EXPECT_EQ(Values(categories), "two|1|2|three|");
    // The argument is the third of the four values, the 2, so "three" is removed and the tail has
    // to step back.
    categories.RemoveValueAfter(categories.GetValue()->GetNext()->GetNext());  // removes the last
    EXPECT_EQ(Values(categories), "two|1|2|");
    ASSERT_TRUE(categories.AddValue(new StrValueRestricted("four"), 0));  // the last pointer followed
    EXPECT_EQ(Values(categories), "two|1|2|four|");
    categories.ClearValues();
    EXPECT_EQ(categories.CountValues(), 0);
    ASSERT_TRUE(categories.AddValue(new StrValueRestricted("again"), 0));
    EXPECT_EQ(Values(categories), "again|");
    // Removes the only value, which must clear the head and the tail together before "fresh"
    // starts a new chain.
    categories.RemoveValueAfter(nullptr);
    ASSERT_TRUE(categories.AddValue(new StrValueRestricted("fresh"), 0));
    EXPECT_EQ(Values(categories), "fresh|");
}

TEST(Property, ValidationChecksTypes) {
    Property start(kPropertyDtStart);
    auto text = std::make_unique<StrValueRestricted>("20240105");
    // A text that looks like a date is still refused: the kind of the value is compared, not its
    // content.
    EXPECT_FALSE(start.AddValue(text.get(), kValidateValue));
    auto date = std::make_unique<DateTimeValue>(2024, 1, 5);
    // The same date is refused and then accepted; the only change between the two calls is the
    // VALUE parameter that declares DATE.
    EXPECT_FALSE(start.AddValue(date.get(), kValidateValue));
    start.SetParameter(kParameterValue, std::int32_t{kValueDate});
    EXPECT_TRUE(start.AddValue(date.release(), kValidateValue));

    Property trigger(kPropertyTrigger);
    trigger.SetParameter(kParameterValue, std::int32_t{kValueDateTime});
    auto local = std::make_unique<DateTimeValue>(2024, 1, 5, 9, 0, 0, false);
    EXPECT_FALSE(trigger.AddValue(local.get(), kValidateValue));
    EXPECT_TRUE(trigger.AddValue(new DateTimeValue(2024, 1, 5, 9, 0, 0, true), kValidateValue));
    // A duration passes although VALUE still says DATE-TIME, because the default type is accepted
    // before the parameter is looked at.
    EXPECT_TRUE(trigger.AddValue(new DurationValue(), kValidateValue));  // the default type

    Property rdate(kPropertyRDate);
    rdate.SetParameter(kParameterValue, std::int32_t{kValuePeriod});
    auto* period =
        new PeriodValue(new DateTimeValue(2024, 1, 5, 9, 0, 0, true), nullptr, new DurationValue());
    EXPECT_TRUE(rdate.AddValue(period, kValidateValue));
    auto mixed = std::make_unique<DateTimeValue>(2024, 1, 5, 9, 0, 0, true);
    // The two results differ because CheckValueType looks at the value and the property's
    // parameters only, while AddValue also has to link it behind the PERIOD already held.
    EXPECT_TRUE(rdate.CheckValueType(mixed.get()));             // the default type
    EXPECT_FALSE(rdate.AddValue(mixed.get(), kValidateValue));  // another kind than the values held
    EXPECT_EQ(rdate.CountValues(), 1);

    // VALUE=DATE allows DATE only on the date properties.
    Property created(kPropertyCreated);
    created.SetParameter(kParameterValue, std::int32_t{kValueDate});
    auto createdDate = std::make_unique<DateTimeValue>(2024, 1, 5);
    // The declaration and the value agree here, yet CREATED is not among the kinds that allow the
    // alternative.
    EXPECT_FALSE(created.CheckValueType(createdDate.get()));
    EXPECT_FALSE(created.CheckValueType(nullptr));
}

TEST(Property, ValidationCutsTextsAtACodePoint) {
    Property summary(kPropertySummary);
    // 3000 one-byte characters are above the SUMMARY limit, so exactly 2048 remain.
    std::string long3000(3000, 's');
    ASSERT_TRUE(summary.AddValue(new StrValueRelaxed(long3000.c_str()), kValidateValue));
    EXPECT_EQ(AsStrValue(summary.GetValue())->GetString().size(), 2048u);

    Property comment(kPropertyComment);
    // COMMENT has no limit of its own and falls under the general one of 16384.
    std::string long20000(20000, 'd');
    ASSERT_TRUE(comment.AddValue(new StrValueRelaxed(long20000.c_str()), kValidateValue));
    EXPECT_EQ(AsStrValue(comment.GetValue())->GetString().size(), 16384u);

    // A DESCRIPTION, an item's body, keeps 1 MiB, and writes all of it.
    Property description(kPropertyDescription);
    // The same 20000 bytes that were cut for COMMENT fit here.
    ASSERT_TRUE(description.AddValue(new StrValueRelaxed(long20000.c_str()), kValidateValue));
    EXPECT_EQ(AsStrValue(description.GetValue())->GetString().size(), 20000u);
    StringStream written;
    // Keeping the text is not enough, since a text value also has a write limit; getting all 20000
    // bytes back shows that AddValue raised it.
    ASSERT_EQ(description.GetValue()->WriteRaw(&written), 0);
    EXPECT_EQ(written.Text().size(), 20000u);
    // One byte below the limit plus a three-byte character makes 1048578 bytes. The character
    // would straddle the limit of 1048576, so the text ends before it, at 1048575.
    const std::string huge = std::string(kMaxDescriptionText - 1, 'h') + "\xE2\x82\xAC";
    Property longer(kPropertyDescription);
    ASSERT_TRUE(longer.AddValue(new StrValueRelaxed(huge.c_str()), kValidateValue));
    EXPECT_EQ(AsStrValue(longer.GetValue())->GetString().size(), kMaxDescriptionText - 1);

    // A three-byte character across byte 2048 is kept out whole.
    std::string utf8(2046, 'u');
    // The character takes bytes 2047 to 2049, so a cut at 2048 would split it; the text goes back
    // to 2046 bytes and the tail is dropped too.
    utf8 += "\xE2\x82\xAC tail";
    Property euro(kPropertySummary);
    ASSERT_TRUE(euro.AddValue(new StrValueRelaxed(utf8.c_str()), kValidateValue));
    EXPECT_EQ(AsStrValue(euro.GetValue())->GetString(), std::string(2046, 'u'));

    // Every value of a chain is cut; without validation nothing is.
    Property categories(kPropertyCategories);
    auto* first = new StrValueRestricted(long20000.c_str());
    first->SetNext(new StrValueRestricted(long20000.c_str()), false);
    ASSERT_TRUE(categories.AddValue(first, kValidateValue));
    // Looks at the second value, which a cut applied only to the head would have left at 20000
    // bytes.
    EXPECT_EQ(AsStrValue(categories.GetValue()->GetNext())->GetString().size(), 16384u);
    Property unchecked(kPropertySummary, new StrValueRelaxed(long3000.c_str()), 0);
    EXPECT_EQ(AsStrValue(unchecked.GetValue())->GetString().size(), 3000u);
}

TEST(Property, MarkingTheValueType) {
    Property start(kPropertyDtStart);
    // A DATE is not the default for DTSTART, so marking adds the VALUE parameter, and the next
    // call with a date and time takes it away again.
    ASSERT_TRUE(start.AddValue(new DateTimeValue(2024, 1, 5), kMarkValueType));
    EXPECT_EQ(start.GetParameterEnum(kParameterValue), kValueDate);
    ASSERT_TRUE(start.AddValue(new DateTimeValue(2024, 1, 5, 9, 0, 0, true), kMarkValueType));
    EXPECT_EQ(start.GetParameter(kParameterValue), nullptr);
    // A VALUE parameter holding a value is turned into the word; validation comes first.
    start.SetParameter(kParameterValue, new StrValueRestricted("X-ODD"));
    auto date = std::make_unique<DateTimeValue>(2024, 1, 6);
    // VALUE holds a text here, so its enumerated value is -1 and the DATE counts as undeclared.
    // The refusal comes before the marking, which leaves the parameter as it was for the next
    // call.
    EXPECT_FALSE(start.AddValue(date.get(), kMarkValueType | kValidateValue));
    ASSERT_TRUE(start.AddValue(date.release(), kMarkValueType));
    EXPECT_EQ(start.GetParameterEnum(kParameterValue), kValueDate);
    EXPECT_EQ(start.GetParameterValue(kParameterValue), nullptr);
    // Both flags together succeed now, because the call before left VALUE declaring DATE.
    ASSERT_TRUE(start.AddValue(new DateTimeValue(2024, 1, 7), kMarkValueType | kValidateValue));
}

TEST(Property, Parameters) {
    Property attendee(kPropertyAttendee, new CalAddressValue("jane@example.org"));
    // AddParameter allows two parameters of one kind and ignores null, while SetParameter below
    // replaces both with a single one.
    attendee.AddParameter(new Parameter(kParameterTzId, new StrValueRestricted("first")));
    attendee.AddParameter(new Parameter(kParameterTzId, new StrValueRestricted("second")));
    attendee.AddParameter(nullptr);
    EXPECT_EQ(attendee.GetParameters().at(kParameterTzId).size(), 2u);
    attendee.SetParameter(kParameterTzId, new StrValueRestricted("only"));
    ASSERT_EQ(attendee.GetParameters().at(kParameterTzId).size(), 1u);
    EXPECT_EQ(AsStrValue(attendee.GetParameterValue(kParameterTzId))->GetString(), "only");

    attendee.SetParameter(kParameterPartStat, new StrValueRestricted("X-MAYBE"));
    // The parameter exists but holds a value, and the answer is -1; ROLE below gives the same
    // answer because it is absent.
    EXPECT_EQ(attendee.GetParameterEnum(kParameterPartStat), -1);
    attendee.SetParameter(kParameterPartStat, std::int32_t{1});
    EXPECT_EQ(attendee.GetParameterEnum(kParameterPartStat), 1);
    EXPECT_EQ(attendee.GetParameterEnum(kParameterRole), -1);

    // This parameter lives on the stack, so the property must not take ownership of it.
    Parameter mine(kParameterRsvp, std::int32_t{0});
    Parameter* set = attendee.SetParameter(mine);
    EXPECT_NE(set, &mine);  // a clone: the caller keeps its own
    EXPECT_EQ(attendee.GetParameterEnum(kParameterRsvp), 0);

    // Parameters come out by kind, in insertion order within a kind.
    attendee.AddParameter(new Parameter(kParameterCn, new StrValueRestricted("Jane")));
    std::string kinds;
    for (const auto& [kind, list] : attendee.GetParameters()) {
        kinds += std::to_string(kind) + "x" + std::to_string(list.size()) + " ";
    }
    EXPECT_EQ(kinds, "2x1 12x1 17x1 19x1 ");
    attendee.RemoveParameters(kParameterTzId);
    EXPECT_EQ(attendee.GetParameter(kParameterTzId), nullptr);
}

TEST(Property, ClonesAndCustomProperties) {
    Property attendee(kPropertyAttendee, new CalAddressValue("jane@example.org"));
    Parameter* delegated = new Parameter(kParameterDelegatedTo, new CalAddressValue("a@example.org"));
    delegated->AddValue(new CalAddressValue("b@example.org"), true);
    attendee.AddParameter(delegated);
    attendee.AddParameter(new Parameter(kParameterPartStat, std::int32_t{3}));
    std::unique_ptr<Property> clone(attendee.Clone());
    // The source is stripped before the clone is read, so values or parameters shared between them
    // would show up as missing.
    attendee.RemoveParameters(kParameterDelegatedTo);
    attendee.ClearValues();
    ASSERT_NE(clone, nullptr);
    // The address was given without a scheme; the value adds mailto: when it is written.
    EXPECT_EQ(Values(*clone), "mailto:jane@example.org|");
    const Value* to = clone->GetParameterValue(kParameterDelegatedTo);
    ASSERT_NE(to, nullptr);
    ASSERT_NE(to->GetNext(), nullptr);
    // The second address proves that the parameter's whole chain was cloned, not only its head.
    EXPECT_EQ(AsStrValue(to->GetNext())->GetString(), "b@example.org");
    EXPECT_EQ(clone->GetParameterEnum(kParameterPartStat), 3);

    CustomProperty custom("X-MS-OLK-SENDER");
    EXPECT_EQ(custom.GetType(), kPropertyCustom);
    EXPECT_TRUE(custom.IsMultiValued());
    ASSERT_TRUE(custom.AddValue(new StrValueRelaxed("a"), kValidateValue));
    // Two validated values of the same kind are kept side by side, since a custom property holds
    // several.
    ASSERT_TRUE(custom.AddValue(new StrValueRelaxed("b"), kValidateValue));
    std::unique_ptr<Property> customClone(custom.Clone());
    EXPECT_STREQ(customClone->GetName(), "X-MS-OLK-SENDER");
    EXPECT_EQ(Values(*customClone), "a|b|");
    // A plain Property of the custom kind has no name of its own and falls back to the one for its
    // kind, unlike CustomProperty.
    EXPECT_STREQ(Property(kPropertyCustom).GetName(), "UNKNOWN");
    EXPECT_STREQ(Property(kPropertyRRule).GetName(), "RRULE");
}

TEST(Property, ConstructorDeletesARefusedValue) {
    // A TEXT value for DTSTART under validation: refused, and freed (no leak under ASan).
    Property start(kPropertyDtStart, new StrValueRestricted("x"), kValidateValue);
    EXPECT_EQ(start.GetValue(), nullptr);
}

TEST(Property, Print) {
    Property categories(kPropertyCategories, new StrValueRestricted("a"));
    categories.AddValue(new StrValueRestricted("b"), 0);
    categories.AddParameter(new Parameter(kParameterLanguage, new StrValueRestricted("en")));
    // The two tens are different numberings: the first is the kind of the parameter, the second
    // the kind of the value it holds.
    EXPECT_EQ(Printed(categories),
              "---Property: type=6\n      Value: a,b,\n---Parameter: type=10, value=\tValue Type: 10\nen\n");
    CustomProperty custom("X-A");
    // With no values the value line stays empty, and the name follows on a line of its own.
    EXPECT_EQ(Printed(custom), "---Property: type=52\n      Value: \n      Name: X-A\n");
}

}  // namespace
}  // namespace sorvan::Calendar
