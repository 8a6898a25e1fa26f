/*
 * Compares the exact output of WriteITipText for components built in memory. Calendar assembles a
 * VCALENDAR from a method, an item kind, a summary and a sequence; Text writes a component to a
 * string and requires success. One table covers the body line by kind and method, and the further
 * tests cover the dates and texts after it, the fallbacks and the failures.
 */
#include "lib/calendar/itip_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/base/stream/string_stream.h"
#include "lib/calendar/component.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

// 2024-03-05 14:30:00 and 16:00:00 UTC.
constexpr std::int64_t kStart = 1709649000;
constexpr std::int64_t kEnd = 1709654400;

// Each argument has a value that leaves its part out: a negative method or sequence, item kind 0
// and a null summary. An empty summary differs from a null one, since the property is then added
// with empty text.
std::unique_ptr<Component> Calendar(int method, int itemKind, const char* summary, int sequence) {
    auto calendar = std::make_unique<Component>(kComponentVCalendar);
    if (method >= 0) {
        calendar->AddValueProperty(kPropertyMethod, new MethodValue(method));
    }
    // The timezone goes in ahead of the item, so the search in WriteITipText has to step over a
    // component that is no item.
    calendar->AddComponent(new Component(kComponentVTimezone));
    if (itemKind != 0) {
        auto* item = new Component(itemKind);
        if (summary != nullptr) {
            item->AddTextProperty(kPropertySummary, summary);
        }
        if (sequence >= 0) {
            item->AddIntProperty(kPropertySequence, sequence);
        }
        calendar->AddComponent(item);
    }
    return calendar;
}

// A result other than 0 fails the test here, while the text gathered so far is still returned for
// the caller's comparison. Zero for start or end, the default, means no such time.
std::string Text(Component* component, std::int64_t start = 0, std::int64_t end = 0, bool dateOnly = false) {
    StringStream stream;
    EXPECT_EQ(WriteITipText(component, start, end, dateOnly, &stream), 0);
    return std::string(stream.Text());
}

// One row of the table: which item is built and the body line expected with and without a summary.
// The method is given as its number, 1 PUBLISH to 8 DECLINECOUNTER.
struct BodyCase {
    int kind;
    int method;
    int sequence;
    const char* withSummary;  // for the summary "Lunch"
    const char* withoutSummary;
};

// Rows with a nonzero sequence show where it changes the text: events under REQUEST, tasks under
// PUBLISH but not under REQUEST, and journal entries under both.
TEST(ITipText, BodyLineOfEveryKindMethodAndSequence) {
    const BodyCase cases[] = {
        {kComponentVEvent, 1, 0, "This email contains an event: Lunch.", "This email contains an event."},
        {kComponentVEvent, 2, 0, "You're invited to an event: Lunch.", "You're invited to an event."},
        {kComponentVEvent, 2, 2, "The event has been updated: Lunch.", "The event has been updated."},
        {kComponentVEvent, 3, 0, "You've received a response to an invitation: Lunch.",
         "You've received a response to an event invitation."},
        {kComponentVEvent, 4, 0, "You received a recurring instance for event \"Lunch\".",
         "You received a recurring instance."},
        {kComponentVEvent, 5, 0, "The event has been canceled: Lunch.", "The event has been canceled."},
        {kComponentVEvent, 6, 0, "Attendee wants an update for event \"Lunch\".",
         "Attendee wants a calendar update for an event."},
        {kComponentVEvent, 7, 0, "You've received a new time proposal for an event: Lunch.",
         "You've received a new time proposal for an event."},
        {kComponentVEvent, 8, 0, "Your new time proposal for an event has been declined: Lunch.",
         "Your new time proposal for an event has been declined."},
        {kComponentVTodo, 1, 0, "You've been assigned a task: Lunch.", "You've been assigned a task."},
        {kComponentVTodo, 1, 3, "The event has been updated: Lunch.", "The event has been updated."},
        {kComponentVTodo, 2, 0, "You've been assigned a task: Lunch.", "You've been assigned a task."},
        {kComponentVTodo, 2, 3, "You've been assigned a task: Lunch.", "You've been assigned a task."},
        {kComponentVTodo, 3, 0, "You've received a response to a task assignment request: Lunch.",
         "You've received a response to a task assignment request."},
        {kComponentVTodo, 4, 0, "You received a recurring instance for task \"Lunch\".",
         "You received a recurring instance."},
        {kComponentVTodo, 5, 0, "The task has been canceled: Lunch.", "The task has been canceled."},
        {kComponentVTodo, 6, 0, "You've been assigned a task: Lunch.", "You've been assigned a task."},
        {kComponentVTodo, 7, 0, "You received a counter proposal for task \"Lunch\".",
         "You received a counter proposal."},
        {kComponentVTodo, 8, 0, "Your proposal for task \"Lunch\" was declined.",
         "Your proposal was declined."},
        {kComponentVJournal, 1, 0, "You received journal entry \"Lunch\"", "You received a journal entry"},
        {kComponentVJournal, 2, 0, "You received journal entry \"Lunch\"", "You received a journal entry"},
        {kComponentVJournal, 1, 1, "This is an update for journal \"Lunch\"",
         "You received an update for journal"},
        {kComponentVJournal, 2, 1, "This is an update for journal \"Lunch\"",
         "You received an update for journal"},
        {kComponentVJournal, 3, 0, "You received a reply for journal entry \"Lunch\"",
         "You received a reply for a journal entry"},
        {kComponentVJournal, 4, 0, "You received a recurring instance for journal entry \"Lunch\"",
         "You received a recurring instance for journal entry"},
        {kComponentVJournal, 5, 0, "Journal entry \"Lunch\" was cancelled", "Journal entry was cancelled"},
        {kComponentVJournal, 6, 0, "Attendee wants an update for journal entry \"Lunch\"",
         "Attendee wants a calendar update"},
        {kComponentVJournal, 7, 0, "You received a counter proposal for journal entry \"Lunch\"",
         "You received a counter proposal for journal entry"},
        {kComponentVJournal, 8, 0, "Your proposal for journal entry \"Lunch\" was declined",
         "Your proposal was declined"},
    };
    for (const BodyCase& c : cases) {
        std::unique_ptr<Component> named = Calendar(c.method, c.kind, "Lunch", c.sequence);
        // With no times, location or description, the body line and its CR LF are the whole
        // output.
        EXPECT_EQ(Text(named.get()), std::string(c.withSummary) + "\r\n") << c.kind << " " << c.method;
        // No summary, an empty one and a missing SEQUENCE (0).
        std::unique_ptr<Component> unnamed =
            Calendar(c.method, c.kind, nullptr, c.sequence == 0 ? -1 : c.sequence);
        EXPECT_EQ(Text(unnamed.get()), std::string(c.withoutSummary) + "\r\n") << c.kind << " " << c.method;
        std::unique_ptr<Component> empty = Calendar(c.method, c.kind, "", c.sequence);
        EXPECT_EQ(Text(empty.get()), std::string(c.withoutSummary) + "\r\n") << c.kind << " " << c.method;
    }
}

TEST(ITipText, TimesLocationAndDescription) {
    std::unique_ptr<Component> invite = Calendar(2, kComponentVEvent, "Lunch", 0);
    // The first CR LF ends the body line, the next two are blank lines before the dates, and one
    // more blank line closes the block.
    EXPECT_EQ(Text(invite.get(), kStart),
              "You're invited to an event: Lunch.\r\n\r\n\r\nStart time: 2024/03/05 14:30:00 GMT\r\n\r\n");
    EXPECT_EQ(Text(invite.get(), kStart, kEnd, true),
              "You're invited to an event: Lunch.\r\n\r\n\r\nStart time: 2024/03/05\r\nEnd time: "
              "2024/03/05\r\n\r\n");
    // An event's end shows only with its start.
    EXPECT_EQ(Text(invite.get(), 0, kEnd), "You're invited to an event: Lunch.\r\n");

    std::unique_ptr<Component> task = Calendar(2, kComponentVTodo, nullptr, -1);
    // For a task the start and the due date each have a blank line after them, whereas an event's
    // two times share one.
    EXPECT_EQ(Text(task.get(), kStart, kEnd),
              "You've been assigned a task.\r\n\r\n\r\nStart date: 2024/03/05 14:30:00 GMT\r\n\r\n"
              "Due date: 2024/03/05 16:00:00 GMT\r\n\r\n");
    // Without a start the due date brings the two leading blank lines itself, so the layout before
    // the first date stays the same.
    EXPECT_EQ(Text(task.get(), 0, kEnd),
              "You've been assigned a task.\r\n\r\n\r\nDue date: 2024/03/05 16:00:00 GMT\r\n\r\n");

    std::unique_ptr<Component> journal = Calendar(1, kComponentVJournal, nullptr, -1);
    // A journal entry's date follows the body line directly, with no blank lines around it.
    EXPECT_EQ(Text(journal.get(), kStart, 0, true),
              "You received a journal entry\r\nJournal entry for 2024/03/05\r\n");

    // Location and description as their values write themselves (line breaks escaped); method 0
    // writes no body line.
    std::unique_ptr<Component> detailed = Calendar(0, kComponentVEvent, "Lunch", 0);
    Component* event = detailed->GetComponent(kComponentVEvent);
    event->AddTextProperty(kPropertyLocation, "Room 1, floor 2");
    event->AddTextProperty(kPropertyDescription, "Bring\nfood");
    // The comma in the location is written as it is, while the line break in the description comes
    // out as a backslash and an n. The output ends right after "food", without a CR LF.
    EXPECT_EQ(Text(detailed.get(), kStart),
              "\r\n\r\nStart time: 2024/03/05 14:30:00 GMT\r\n\r\nLocation: Room 1, floor "
              "2\r\n\r\n\r\nBring\\nfood");
}

TEST(ITipText, MessagesWithoutAnItemOrMethod) {
    std::unique_ptr<Component> onlyZone = Calendar(2, 0, nullptr, -1);
    // The VTIMEZONE alone is no item, so one fixed line is written, and the result still counts as
    // success.
    EXPECT_EQ(Text(onlyZone.get()), "No calendar object in this email\r\n");
    // A missing METHOD is PUBLISH; an item on its own too.
    std::unique_ptr<Component> noMethod = Calendar(-1, kComponentVEvent, "Lunch", 0);
    EXPECT_EQ(Text(noMethod.get()), "This email contains an event: Lunch.\r\n");
    Component task(kComponentVTodo);
    task.AddTextProperty(kPropertySummary, "Pay");
    task.AddIntProperty(kPropertySequence, 1);
    // A sequence of 1 on a task under the default PUBLISH selects the update text.
    EXPECT_EQ(Text(&task), "The event has been updated: Pay.\r\n");
    // A component of another kind on its own is told as a journal entry.
    Component alarm(kComponentVAlarm);
    EXPECT_EQ(Text(&alarm, kStart, 0, true),
              "You received a journal entry\r\nJournal entry for 2024/03/05\r\n");
    // A METHOD above 8 writes nothing.
    std::unique_ptr<Component> unknown = Calendar(9, kComponentVEvent, "Lunch", 0);
    // Text also checks that the result is 0, so an unknown method is silent and not an error; the
    // given start time is left out as well.
    EXPECT_EQ(Text(unknown.get(), kStart), "");
    // The summary's own placeholders are left alone.
    std::unique_ptr<Component> tricky = Calendar(4, kComponentVEvent, "%s @{summary}", 0);
    // The entry for ADD is filled at its own "%s", and the one that comes in with the summary must
    // not be filled again.
    EXPECT_EQ(Text(tricky.get()), "You received a recurring instance for event \"%s @{summary}\".\r\n");
}

TEST(ITipText, AFailedWriteIsReported) {
    std::unique_ptr<Component> invite = Calendar(2, kComponentVEvent, "Lunch", 0);
    // A null stream serves as the failing write.
    EXPECT_EQ(WriteITipText(invite.get(), kStart, kEnd, false, nullptr), -1);
    // A null component is refused before the stream is touched, so this -1 comes from another
    // check than the one above.
    EXPECT_EQ(WriteITipText(nullptr, kStart, kEnd, false, nullptr), -1);
}

}  // namespace
}  // namespace sorvan::Calendar
