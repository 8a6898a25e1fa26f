/*
 * Composes a short plain-text message for a calendar item and sends it to the stream in one write.
 * WriteITipText settles the method and the item, then uses the item's kind, the method and the
 * SEQUENCE to pick an Entry from kBodies, which Body fills with the summary. Dates, location and
 * description follow in that order, with TextOf reading the properties and FormatTime the times.
 * The text is gathered in one local string, so nothing reaches the stream until every part is
 * ready.
 */
#include "lib/calendar/itip_text.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "lib/base/stream/string_stream.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// The order is that of the words MethodWord looks up, so a MethodValue's number can be compared
// with these directly. kPublish must stay 1 and the rest consecutive, because the method less
// kPublish is the middle index of kBodies.
enum Method {
    kMethodUnknown = 0,
    kPublish,
    kRequest,
    kReply,
    kAdd,
    kCancel,
    kRefresh,
    kCounter,
    kDeclineCounter
};

// An entry's text with and without the summary ("@{summary}" stands for it).
struct Entry {
    const char* withSummary;
    const char* withoutSummary;
};

constexpr Entry kEventInvite = {"You're invited to an event: @{summary}.", "You're invited to an event."};
constexpr Entry kEventUpdate = {"The event has been updated: @{summary}.", "The event has been updated."};
constexpr Entry kEventPublish = {"This email contains an event: @{summary}.",
                                 "This email contains an event."};
constexpr Entry kEventReply = {"You've received a response to an invitation: @{summary}.",
                               "You've received a response to an event invitation."};
constexpr Entry kEventCancel = {"The event has been canceled: @{summary}.", "The event has been canceled."};
constexpr Entry kEventCounter = {"You've received a new time proposal for an event: @{summary}.",
                                 "You've received a new time proposal for an event."};
constexpr Entry kEventDeclineCounter = {"Your new time proposal for an event has been declined: @{summary}.",
                                        "Your new time proposal for an event has been declined."};
constexpr Entry kTaskRequest = {"You've been assigned a task: @{summary}.", "You've been assigned a task."};
constexpr Entry kTaskUpdate = {"The event has been updated: @{summary}.", "The event has been updated."};
constexpr Entry kTaskReply = {"You've received a response to a task assignment request: @{summary}.",
                              "You've received a response to a task assignment request."};
constexpr Entry kTaskCancel = {"The task has been canceled: @{summary}.", "The task has been canceled."};

// Texts written directly: "%s" takes the summary.
constexpr Entry kEventAdd = {"You received a recurring instance for event \"%s\".",
                             "You received a recurring instance."};
constexpr Entry kEventRefresh = {"Attendee wants an update for event \"%s\".",
                                 "Attendee wants a calendar update for an event."};
constexpr Entry kTaskAdd = {"You received a recurring instance for task \"%s\".",
                            "You received a recurring instance."};
constexpr Entry kTaskCounter = {"You received a counter proposal for task \"%s\".",
                                "You received a counter proposal."};
constexpr Entry kTaskDeclineCounter = {"Your proposal for task \"%s\" was declined.",
                                       "Your proposal was declined."};
constexpr Entry kJournalNew = {"You received journal entry \"%s\"", "You received a journal entry"};
constexpr Entry kJournalUpdate = {"This is an update for journal \"%s\"",
                                  "You received an update for journal"};
constexpr Entry kJournalReply = {"You received a reply for journal entry \"%s\"",
                                 "You received a reply for a journal entry"};
constexpr Entry kJournalAdd = {"You received a recurring instance for journal entry \"%s\"",
                               "You received a recurring instance for journal entry"};
constexpr Entry kJournalCancel = {"Journal entry \"%s\" was cancelled", "Journal entry was cancelled"};
constexpr Entry kJournalRefresh = {"Attendee wants an update for journal entry \"%s\"",
                                   "Attendee wants a calendar update"};
constexpr Entry kJournalCounter = {"You received a counter proposal for journal entry \"%s\"",
                                   "You received a counter proposal for journal entry"};
constexpr Entry kJournalDeclineCounter = {"Your proposal for journal entry \"%s\" was declined",
                                          "Your proposal was declined"};

// The value's own text (its iCalendar form), or nothing when it is no text.
bool TextOf(const Value* value, std::string* text) {
    // METHOD, STATUS and integer kinds are turned away, so a property holding one of them counts
    // as having no text.
    if (value == nullptr || !IsTextKind(value->GetType())) {
        return false;
    }
    StringStream stream;
    // Write is not a const method, hence the cast.
    if (const_cast<Value*>(value)->Write(&stream, nullptr) != 0) {
        return false;
    }
    *text = std::string(stream.Text());
    return true;
}

std::string Replace(std::string text, std::string_view placeholder, const std::string& by) {
    // One occurrence is replaced and the result is not searched again, so a summary that itself
    // holds "@{summary}" or "%s" goes in unchanged.
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos) {
        text.replace(at, placeholder.size(), by);
    }
    return text;
}

// An entry's text: "@{summary}" (entries) or "%s" (direct texts) replaced by the summary.
std::string Body(const Entry& entry, const std::string* summary) {
    if (summary == nullptr) {
        return entry.withoutSummary;
    }
    // The placeholder is chosen by the entry and not by the summary. The text does not pass
    // through printf, so a "%" in a summary stays plain: kEventAdd with the summary 50% off ends
    // in: for event "50% off".
    const std::string_view format = entry.withSummary;
    return Replace(entry.withSummary,
                   format.find("@{summary}") != std::string_view::npos ? "@{summary}" : "%s", *summary);
}

// Splits the seconds into calendar fields through DateTimeValue: 1709649000 gives "2024/03/05
// 14:30:00 GMT", or "2024/03/05" when dateOnly is set. The array is copied into the returned
// string, and snprintf cuts what would not fit its 64 bytes.
std::string FormatTime(std::int64_t seconds, bool dateOnly) {
    DateTimeValue value(seconds, 0);
    char text[64];
    if (dateOnly) {
        std::snprintf(text, sizeof text, "%04d/%02d/%02d", value.GetYear(), value.GetMonth(), value.GetDay());
    } else {
        std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d GMT", value.GetYear(),
                      value.GetMonth(), value.GetDay(), value.GetHour(), value.GetMinute(),
                      value.GetSecond());
    }
    return text;
}

// The body of each item kind (event, task, journal entry) by method (PUBLISH to
// DECLINECOUNTER), for SEQUENCE 0 and for a later sequence.
constexpr const Entry* kBodies[3][8][2] = {
    {{&kEventPublish, &kEventPublish},
     {&kEventInvite, &kEventUpdate},
     {&kEventReply, &kEventReply},
     {&kEventAdd, &kEventAdd},
     {&kEventCancel, &kEventCancel},
     {&kEventRefresh, &kEventRefresh},
     {&kEventCounter, &kEventCounter},
     {&kEventDeclineCounter, &kEventDeclineCounter}},
    {{&kTaskRequest, &kTaskUpdate},
     {&kTaskRequest, &kTaskRequest},
     {&kTaskReply, &kTaskReply},
     {&kTaskAdd, &kTaskAdd},
     {&kTaskCancel, &kTaskCancel},
     {&kTaskRequest, &kTaskRequest},
     {&kTaskCounter, &kTaskCounter},
     {&kTaskDeclineCounter, &kTaskDeclineCounter}},
    {{&kJournalNew, &kJournalUpdate},
     {&kJournalNew, &kJournalUpdate},
     {&kJournalReply, &kJournalReply},
     {&kJournalAdd, &kJournalAdd},
     {&kJournalCancel, &kJournalCancel},
     {&kJournalRefresh, &kJournalRefresh},
     {&kJournalCounter, &kJournalCounter},
     {&kJournalDeclineCounter, &kJournalDeclineCounter}},
};

}  // namespace

int WriteITipText(Component* component, std::int64_t start, std::int64_t end, bool dateOnly, Stream* stream) {
    if (component == nullptr) {
        return -1;
    }
    std::string text;
    auto line = [&text](const std::string& content) { text += content + "\r\n"; };
    // PUBLISH stands when the component is an item by itself, when METHOD is missing and when its
    // value is not a MethodValue.
    int method = kPublish;
    Component* item = component;
    if (component->GetType() == kComponentVCalendar) {
        if (const MethodValue* value = AsMethodValue(component->GetPropertyValue(kPropertyMethod))) {
            method = value->GetValue();
        }
        item = nullptr;
        Iterator* cursor = nullptr;
        // The first event, task or journal entry wins; other components, such as a VTIMEZONE, are
        // passed over.
        for (Component* sub = component->FirstComponent(&cursor, 0); sub != nullptr;
             sub = component->NextComponent(&cursor)) {
            const int kind = sub->GetType();
            if (kind == kComponentVEvent || kind == kComponentVTodo || kind == kComponentVJournal) {
                item = sub;
                // The loop ends before the cursor has run out, so it is released here.
                Component::FreeIterator(&cursor);
                break;
            }
        }
        if (item == nullptr) {
            return WriteBytes(stream, "No calendar object in this email\r\n");
        }
    }
    // Keeps the index into kBodies within 0 to 7. Method 0 passes too, but skips the body line
    // below and still gets its dates, location and description.
    if (method < 0 || method > kDeclineCounter) {
        return 0;
    }
    const int kind = item->GetType();
    std::string summaryText;
    // An empty summary counts as none, which avoids a line such as "You're invited to an event: ."
    const std::string* summary =
        TextOf(item->GetPropertyValue(kPropertySummary), &summaryText) && !summaryText.empty() ? &summaryText
                                                                                               : nullptr;
    const IntValue* sequenceValue = AsIntValue(item->GetPropertyValue(kPropertySequence));
    // A missing SEQUENCE, or one whose value is not a plain integer, counts as 0 and so selects
    // the first column of kBodies.
    const std::int32_t sequence = sequenceValue != nullptr ? sequenceValue->GetValue() : 0;
    if (method != kMethodUnknown) {
        // A component of another kind given on its own is told as a journal entry.
        const int row = kind == kComponentVEvent ? 0 : kind == kComponentVTodo ? 1 : 2;
        // A task with METHOD PUBLISH and SEQUENCE 3 reads kBodies[1][0][1], which is kTaskUpdate.
        // A sequence other than 0, even a negative one, takes the second column.
        line(Body(*kBodies[row][method - kPublish][sequence == 0 ? 0 : 1], summary));
    }
    if (kind == kComponentVEvent) {
        // Zero means no start. An event without one shows no end either, as the end is nested in
        // this branch.
        if (start != 0) {
            line("");
            line("");
            line("Start time: " + FormatTime(start, dateOnly));
            if (end != 0) {
                line("End time: " + FormatTime(end, dateOnly));
            }
            line("");
        }
    } else if (kind == kComponentVTodo) {
        if (start != 0) {
            line("");
            line("");
            line("Start date: " + FormatTime(start, dateOnly));
            line("");
        }
        if (end != 0) {
            // The two blank lines that part the dates from the body are written once: by the start
            // when there is one, otherwise here.
            if (start == 0) {
                line("");
                line("");
            }
            line("Due date: " + FormatTime(end, dateOnly));
            line("");
        }
    } else if (start != 0) {
        // Journal entries and the other kinds show one date, so the end time is ignored.
        line("Journal entry for " + FormatTime(start, dateOnly));
    }
    std::string location;
    // No check for empty text is made here, unlike for the summary.
    if (TextOf(item->GetPropertyValue(kPropertyLocation), &location)) {
        line("Location: " + location);
        line("");
    }
    std::string description;
    if (TextOf(item->GetPropertyValue(kPropertyDescription), &description)) {
        line("");
        // Added without line(), so the text ends where the description ends, with no CR LF.
        text += description;
    }
    return WriteBytes(stream, text);
}

}  // namespace sorvan::Calendar
