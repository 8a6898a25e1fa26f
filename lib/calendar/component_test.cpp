/*
 * Checks Component through small trees built in memory: order of iteration, typed adders,
 * searches, removal during a walk, nesting, deep copies and printing. Most tests put the outer
 * component on the stack and hand it heap objects, keeping raw pointers to compare with what the
 * getters return. Those pointers are valid only while the tree still holds the object. KindsOf and
 * TextsOf turn a walk into one string, so a single comparison covers both content and order.
 */
#include "lib/calendar/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/calendar/cal_address_value.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/period_value.h"
#include "lib/calendar/str_value.h"

namespace sorvan::Calendar {
namespace {

using testing::Printed;

// Joins the property names in walking order, each followed by a space. Custom properties appear
// under their own names, such as X-B. Running to the end also lets it check that the cursor was
// freed and cleared.
std::string KindsOf(Component& component, int kind) {
    std::string kinds;
    Iterator* cursor = nullptr;
    for (Property* p = component.FirstProperty(&cursor, kind); p != nullptr;
         p = component.NextProperty(&cursor)) {
        kinds += std::string(p->GetName()) + " ";
    }
    EXPECT_EQ(cursor, nullptr);  // freed at the end
    return kinds;
}

std::string TextsOf(Component& component, int kind) {
    std::string texts;
    Iterator* cursor = nullptr;
    for (Property* p = component.FirstProperty(&cursor, kind); p != nullptr;
         p = component.NextProperty(&cursor)) {
        // Kind 0 is no wildcard for GetPropertyText, so the first part adds just the empty
        // fallback unless something is stored under kind 0. The result of AsStrValue is used
        // unchecked, so the walked properties must hold text.
        texts += component.GetPropertyText(0, "") + std::string(AsStrValue(p->GetValue())->GetString()) + " ";
    }
    return texts;
}

// Properties are added out of kind order on purpose: METHOD goes in third and comes out first,
// while X-B stays ahead of X-A because both share the kind CUSTOM and keep their insertion order.
TEST(Component, PropertiesComeOutByKindThenInsertionOrder) {
    Component calendar(kComponentVCalendar);
    calendar.AddTextProperty(kPropertyVersion, "2.0");
    calendar.AddTextProperty(kPropertyProdId, "-//Sorvan//EN");
    calendar.AddValueProperty(kPropertyMethod, new MethodValue(2));
    calendar.AddProperty(new CustomProperty("X-B"), new StrValueRelaxed("b1"));
    calendar.AddProperty(new CustomProperty("X-A"), new StrValueRelaxed("a1"));
    calendar.AddTextProperty(kPropertyCategories, "first");
    EXPECT_EQ(KindsOf(calendar, 0), "METHOD PRODID VERSION CATEGORIES X-B X-A ");
    EXPECT_EQ(KindsOf(calendar, kPropertyCustom), "X-B X-A ");

    // An invalid non-null pointer, so the check below proves that FirstProperty clears it even
    // when it finds nothing. It must not be dereferenced or freed.
    Iterator* cursor = reinterpret_cast<Iterator*>(1);
    EXPECT_EQ(calendar.FirstProperty(&cursor, kPropertyUid), nullptr);
    EXPECT_EQ(cursor, nullptr);  // no cursor for a kind without properties
    Component empty(kComponentVEvent);
    // Walking every kind of an empty component has no smallest kind to start from and must end at
    // once.
    EXPECT_EQ(empty.FirstProperty(&cursor, 0), nullptr);
    EXPECT_EQ(cursor, nullptr);
    // The cursor is null here, which NextProperty answers with null.
    EXPECT_EQ(empty.NextProperty(&cursor), nullptr);

    // A cursor abandoned early is freed by FreeIterator; adding while iterating is safe.
    Property* first = calendar.FirstProperty(&cursor, 0);
    EXPECT_STREQ(first->GetName(), "METHOD");
    // Enough additions to make the COMMENT list reallocate several times, besides adding a new
    // kind to the map. The cursor stands on METHOD by kind and index, so the next step still
    // reaches PRODID.
    for (int i = 0; i < 100; ++i) {
        calendar.AddTextProperty(kPropertyComment, "more");
    }
    EXPECT_STREQ(calendar.NextProperty(&cursor)->GetName(), "PRODID");
    Component::FreeIterator(&cursor);
    EXPECT_EQ(cursor, nullptr);
    // The cursor is already null after the first call; a repeated call and a null address must
    // both do nothing.
    Component::FreeIterator(&cursor);
    Component::FreeIterator(nullptr);
}

// Covers the adders that build the value themselves and what becomes of a value the property does
// not accept.
TEST(Component, TypedPropertyShortcuts) {
    Component event(kComponentVEvent);
    Property* sequence = event.AddIntProperty(kPropertySequence, 3);
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(AsIntValue(event.GetPropertyValue(kPropertySequence))->GetValue(), 3);
    // The literal is the four characters a\,b. The text must be stored as given, with the
    // backslash neither removed nor doubled.
    Property* uid = event.AddTextProperty(kPropertyUid, "a\\,b");
    EXPECT_EQ(uid->GetValue()->GetType(), kValueText);                   // UID's default type is TEXT
    EXPECT_STREQ(event.GetPropertyText(kPropertyUid, "none"), "a\\,b");  // unchanged
    Property* summary = event.AddTextProperty(kPropertySummary, "Lunch");
    EXPECT_EQ(summary->GetValue()->GetType(), kValueRelaxedText);
    // SEQUENCE exists but holds an integer, and LOCATION is missing; both lead to the fallback.
    EXPECT_STREQ(event.GetPropertyText(kPropertySequence, "none"), "none");
    EXPECT_STREQ(event.GetPropertyText(kPropertyLocation, "none"), "none");
    EXPECT_EQ(event.GetProperty(kPropertyUid), uid);
    EXPECT_EQ(event.GetProperty(kPropertyLocation), nullptr);

    // A chain on a single-valued property is refused and freed; the property is still added.
    auto* chain = new IntValue(1);
    chain->SetNext(new IntValue(2), false);
    // The adder owns the chain whatever happens, so `chain` must not be used after this call.
    Property* priority = event.AddValueProperty(kPropertyPriority, chain);
    ASSERT_NE(priority, nullptr);
    EXPECT_EQ(priority->GetValue(), nullptr);
    // A null value is no error: the property is added without one.
    EXPECT_NE(event.AddValueProperty(kPropertyDescription, nullptr), nullptr);

    // AddProperty hands a refused value back.
    auto refused = std::make_unique<IntValue>(1);
    refused->SetNext(new IntValue(2), false);
    // The unique_ptr keeps ownership during the call, which is right only because the value is
    // refused; an accepted value would get two owners. The new property stays in the event.
    EXPECT_FALSE(event.AddProperty(new Property(kPropertyRepeat), refused.get()));
    // With a null property the value is not looked at, so the same object can be passed again.
    EXPECT_FALSE(event.AddProperty(nullptr, refused.get()));
}

// Covers the search by text and the search by custom name, with and without a cursor handed back.
TEST(Component, FindingProperties) {
    Component event(kComponentVEvent);
    event.AddTextProperty(kPropertyComment, "needle");
    event.AddTextProperty(kPropertyUid, "needle");
    event.AddIntProperty(kPropertyPriority, 1);
    // Both COMMENT and UID hold the text. The search goes by kind, and COMMENT comes before UID;
    // the next line narrows it to UID.
    EXPECT_EQ(event.FindPropertyByText(0, "needle"), event.GetProperty(kPropertyComment));
    EXPECT_EQ(event.FindPropertyByText(kPropertyUid, "needle"), event.GetProperty(kPropertyUid));
    EXPECT_EQ(event.FindPropertyByText(kPropertyUid, "Needle"), nullptr);
    EXPECT_EQ(event.FindPropertyByText(0, nullptr), nullptr);

    event.AddProperty(new CustomProperty("X-FIRST"), new StrValueRelaxed("1"));
    event.AddProperty(new CustomProperty("X-Wanted"), new StrValueRelaxed("2"));
    event.AddProperty(new CustomProperty("X-Wanted"), new StrValueRelaxed("3"));
    event.AddProperty(new CustomProperty("X-LAST"), new StrValueRelaxed("4"));
    EXPECT_EQ(event.FindCustomProperty("X-WANTED"), nullptr);  // names compare exactly
    EXPECT_EQ(event.GetCustomPropertyValue("X-WANTED"), nullptr);
    // Two properties share this name, and the one inserted first, holding "2", wins.
    EXPECT_EQ(AsStrValue(event.GetCustomPropertyValue("X-Wanted"))->GetString(), "2");
    Iterator* cursor = nullptr;
    // The returned cursor stands on the property holding "2" and walks CUSTOM properties of any
    // name: "3" is the second X-Wanted, but "4" belongs to X-LAST.
    Property* found = event.FindCustomProperty("X-Wanted", &cursor);
    ASSERT_NE(found, nullptr);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(AsStrValue(event.NextProperty(&cursor)->GetValue())->GetString(), "3");
    EXPECT_EQ(AsStrValue(event.NextProperty(&cursor)->GetValue())->GetString(), "4");
    EXPECT_EQ(event.NextProperty(&cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    // A failed search ran its inner walk to the end, so there is no cursor for the caller to free.
    EXPECT_EQ(event.FindCustomProperty("X-NONE", &cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
}

// Covers deletion at the cursor in the middle of a walk, at the end of a list and of the last
// entry of a kind.
TEST(Component, RemovingProperties) {
    Component event(kComponentVEvent);
    for (const char* text : {"a", "b", "c"}) {
        event.AddTextProperty(kPropertyComment, text);
    }
    event.AddTextProperty(kPropertyUid, "u");
    event.AddTextProperty(kPropertyContact, "x");

    // Remove every COMMENT but "b" while iterating over all properties.
    Iterator* cursor = nullptr;
    std::string seen;
    // The loop header has no step, because RemovePropertyAt already returns the following
    // property; stepping again would skip one.
    for (Property* p = event.FirstProperty(&cursor, 0); p != nullptr;) {
        // Copied into a string of its own, since the removal below destroys the property and its
        // value.
        const std::string text = AsStrValue(p->GetValue())->GetString();
        seen += text;
        if (p->GetType() == kPropertyComment && text != "b") {
            p = event.RemovePropertyAt(&cursor);
        } else {
            p = event.NextProperty(&cursor);
        }
    }
    // Removing "a" puts "b" at index 0; keeping "b" moves on to "c" at 1; removing "c" leaves
    // index 1 past the end, so the walk goes on to CONTACT and then UID. That is why "x" precedes
    // "u", though it was added later.
    EXPECT_EQ(seen, "abcxu");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(KindsOf(event, 0), "COMMENT CONTACT UID ");
    // Removing the last one of a kind leaves the kind absent.
    Property* contact = event.FirstProperty(&cursor, kPropertyContact);
    ASSERT_NE(contact, nullptr);
    // The walk is limited to CONTACT, so removing its one entry ends it, although UID is still
    // there.
    EXPECT_EQ(event.RemovePropertyAt(&cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(event.GetProperty(kPropertyContact), nullptr);
    // The cursor was cleared by the call before, so this one removes nothing.
    EXPECT_EQ(event.RemovePropertyAt(&cursor), nullptr);
    event.RemoveProperties(kPropertyComment);
    EXPECT_EQ(KindsOf(event, 0), "UID ");
}

// Covers nesting, lookup by kind, walking, detaching and removing sub-components.
TEST(Component, SubComponents) {
    Component calendar(kComponentVCalendar);
    auto* event = new Component(kComponentVEvent);
    event->AddTextProperty(kPropertySummary, "first");
    auto* alarm = new Component(kComponentVAlarm);
    alarm->AddTextProperty(kPropertyAction, "DISPLAY");
    event->AddComponent(alarm);
    calendar.AddComponent(new Component(kComponentVTodo));
    calendar.AddComponent(event);
    calendar.AddComponent(new Component(kComponentVEvent));
    calendar.AddComponent(new Component(kComponentVTimezone));
    calendar.AddComponent(nullptr);
    // The calendar lives on the stack, so taking ownership of it would also delete an object that
    // was never allocated with new.
    calendar.AddComponent(&calendar);  // ignored: a component cannot hold itself

    EXPECT_EQ(calendar.CountComponents(kComponentVEvent), 2);
    // The alarm sits inside the event; counting does not descend. The SUMMARY lookup on the
    // calendar below gives the fallback for the same reason.
    EXPECT_EQ(calendar.CountComponents(kComponentVAlarm), 0);
    EXPECT_EQ(calendar.GetComponent(kComponentVEvent), event);
    EXPECT_STREQ(calendar.GetPropertyText(kPropertySummary, "-"), "-");
    EXPECT_EQ(
        AsStrValue(calendar.GetSubcomponentPropertyValue(kComponentVEvent, kPropertySummary))->GetString(),
        "first");
    EXPECT_EQ(calendar.GetSubcomponentPropertyValue(kComponentVJournal, kPropertySummary), nullptr);

    std::string names;
    Iterator* cursor = nullptr;
    for (Component* c = calendar.FirstComponent(&cursor, 0); c != nullptr;
         c = calendar.NextComponent(&cursor)) {
        names += std::string(c->GetName()) + " ";
    }
    // Ordered by kind, not by insertion: VTIMEZONE was added last and comes first.
    EXPECT_EQ(names, "VTIMEZONE VEVENT VEVENT VTODO ");
    // A property cursor does not drive a component iteration.
    calendar.AddTextProperty(kPropertyVersion, "2.0");
    calendar.FirstProperty(&cursor, 0);
    // Both calls turn the property cursor away and leave it alive, which is why it is freed by
    // hand afterwards.
    EXPECT_EQ(calendar.NextComponent(&cursor), nullptr);
    EXPECT_EQ(calendar.RemoveComponentAt(&cursor), nullptr);
    Component::FreeIterator(&cursor);

    // The only VALARM taken out: the kind counts as absent.
    std::unique_ptr<Component> detached(event->DetachComponent(kComponentVAlarm));
    // The very same object comes back, not a copy, and the unique_ptr now owns it.
    EXPECT_EQ(detached.get(), alarm);
    EXPECT_EQ(event->GetComponent(kComponentVAlarm), nullptr);
    EXPECT_EQ(event->CountComponents(kComponentVAlarm), 0);
    EXPECT_EQ(event->DetachComponent(kComponentVAlarm), nullptr);

    ASSERT_NE(calendar.FirstComponent(&cursor, kComponentVEvent), nullptr);
    // Deletes the component `event` points to, so that pointer is unusable from here on. The
    // detached alarm survives, as the event no longer owns it. The call returns the second VEVENT,
    // which moved to index 0.
    Component* next = calendar.RemoveComponentAt(&cursor);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetType(), kComponentVEvent);
    // Removes the second VEVENT as well; the filter ends the walk although VTODO and VTIMEZONE
    // remain.
    EXPECT_EQ(calendar.RemoveComponentAt(&cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(calendar.CountComponents(kComponentVEvent), 0);
    calendar.RemoveComponents(kComponentVTodo);
    EXPECT_EQ(calendar.CountComponents(kComponentVTodo), 0);
    EXPECT_EQ(calendar.CountComponents(kComponentVTimezone), 1);
}

// Builds a tree with chained parameter values, a property with several values and a nested
// component, so that a shallow copy at any of these levels would show.
TEST(Component, CloneIsDeepAndIndependent) {
    Component calendar(kComponentVCalendar);
    // A range other than 0 gives the later checks for 0 something to prove.
    calendar.SetTextRange(10, 500);
    calendar.AddTextProperty(kPropertyProdId, "-//Sorvan//EN");
    auto* event = new Component(kComponentVEvent);
    Property* attendee = event->AddValueProperty(kPropertyAttendee, new CalAddressValue("jane@example.org"));
    auto* members = new Parameter(kParameterMember, new CalAddressValue("l1@example.org"));
    members->AddValue(new CalAddressValue("l2@example.org"), true);
    attendee->AddParameter(members);
    Property* exdate = event->AddValueProperty(kPropertyExDate, new DateTimeValue(2024, 1, 5, 9, 0, 0, true));
    exdate->AddValue(new DateTimeValue(2024, 1, 12, 9, 0, 0, true), 0);
    event->AddComponent(new Component(kComponentVAlarm));
    calendar.AddComponent(event);

    std::unique_ptr<Component> clone(calendar.Clone());
    ASSERT_NE(clone, nullptr);
    // Taken before the original changes. Removing the original event then destroys its whole
    // sub-tree, so a clone that shared a part of it would no longer print the same.
    const std::string before = Printed(*clone);
    calendar.RemoveComponents(kComponentVEvent);
    calendar.AddTextProperty(kPropertyVersion, "2.0");
    EXPECT_EQ(Printed(*clone), before);
    EXPECT_EQ(clone->GetTextBegin(), 0);
    EXPECT_EQ(clone->GetTextEnd(), 0);

    Component* clonedEvent = clone->GetComponent(kComponentVEvent);
    ASSERT_NE(clonedEvent, nullptr);
    EXPECT_EQ(clonedEvent->CountComponents(kComponentVAlarm), 1);
    EXPECT_EQ(clonedEvent->GetProperty(kPropertyExDate)->CountValues(), 2);
    const Value* member = clonedEvent->GetProperty(kPropertyAttendee)->GetParameterValue(kParameterMember);
    ASSERT_NE(member, nullptr);
    // The second MEMBER value hangs on the first, so following it shows that the chain was cloned
    // and not just its head.
    ASSERT_NE(member->GetNext(), nullptr);
    EXPECT_EQ(AsStrValue(member->GetNext())->GetString(), "l2@example.org");
}

// Checks by counting that copies are appended and existing properties of the target are kept.
TEST(Component, CopyPropertiesTo) {
    Component source(kComponentVEvent);
    source.AddTextProperty(kPropertyComment, "c1");
    source.AddTextProperty(kPropertyComment, "c2");
    source.AddTextProperty(kPropertyUid, "u");
    Component target(kComponentVTodo);
    target.AddTextProperty(kPropertyComment, "mine");
    source.CopyPropertiesTo(&target, kPropertyComment);
    EXPECT_EQ(KindsOf(target, 0), "COMMENT COMMENT COMMENT ");
    source.CopyPropertiesTo(&target, 0);
    // The target held three comments; copying every kind adds c1 and c2 again, which makes five,
    // and the UID.
    EXPECT_EQ(KindsOf(target, 0), "COMMENT COMMENT COMMENT COMMENT COMMENT UID ");
    source.CopyPropertiesTo(&source, 0);  // onto itself: each property once more
    EXPECT_EQ(KindsOf(source, 0), "COMMENT COMMENT COMMENT COMMENT UID UID ");
    source.CopyPropertiesTo(nullptr, 0);
    EXPECT_EQ(TextsOf(target, kPropertyUid), "u ");
}

// Builds a nested free/busy calendar with several value types and reads parts of it back through
// the outer component.
TEST(Component, FreeBusyTree) {
    Component calendar(kComponentVCalendar);
    calendar.AddTextProperty(kPropertyProdId, "-//Sorvan//FreeBusy//EN");
    calendar.AddTextProperty(kPropertyVersion, "2.0");
    calendar.AddValueProperty(kPropertyMethod, new MethodValue(1));
    auto* freeBusy = new Component(kComponentVFreeBusy);
    freeBusy->AddValueProperty(kPropertyDtStamp, new DateTimeValue(std::int64_t{1704445687}, 0));
    Property* busy = freeBusy->AddValueProperty(
        kPropertyFreeBusy, new PeriodValue(new DateTimeValue(2024, 1, 5, 9, 0, 0, true),
                                           new DateTimeValue(2024, 1, 5, 10, 0, 0, true), nullptr));
    // A second period joins the same property, so the count below is two values in one FREEBUSY
    // property, not two properties.
    busy->AddValue(new PeriodValue(new DateTimeValue(2024, 1, 5, 11, 0, 0, true),
                                   new DateTimeValue(2024, 1, 5, 12, 0, 0, true), nullptr),
                   kValidateValue);
    busy->AddParameter(new Parameter(kParameterFbType, std::int32_t{1}));
    // Only ownership of the pointer moves, so `busy` still points to the same property and can be
    // read afterwards.
    calendar.AddComponent(freeBusy);
    EXPECT_EQ(calendar.GetComponent(kComponentVFreeBusy)->GetProperty(kPropertyFreeBusy)->CountValues(), 2);
    EXPECT_EQ(busy->GetParameterEnum(kParameterFbType), 1);
    EXPECT_EQ(AsMethodValue(calendar.GetPropertyValue(kPropertyMethod))->GetValue(), 1);
}

// Fixes the exact printed layout, including how nested components are enclosed.
TEST(Component, Print) {
    Component calendar(kComponentVCalendar);
    calendar.SetTextRange(5, 25);
    calendar.AddTextProperty(kPropertyVersion, "2.0");
    calendar.AddComponent(new Component(kComponentVEvent));
    // begin=5 and an end of 25 give len=20, while the event was given no range and prints zeros.
    // Its block closes before the calendar's own end line.
    EXPECT_EQ(Printed(calendar),
              "---Component: type=<VCALENDAR>, begin=5, len=20\nProperties:\n"
              "---Property: type=4\n      Value: 2.0,\nComponents:\n"
              "---Component: type=<VEVENT>, begin=0, len=0\nProperties:\nComponents:\n---Component End\n"
              "---Component End\n");
    // Kind 42 has no name to print, so the brackets stay empty; the 22 characters compared end
    // with the comma after them. GetName answers "UNKNOWN" for the same kind.
    EXPECT_EQ(Printed(Component(42)).substr(0, 22), "---Component: type=<>,");
    EXPECT_STREQ(Component(42).GetName(), "UNKNOWN");
}

}  // namespace
}  // namespace sorvan::Calendar
