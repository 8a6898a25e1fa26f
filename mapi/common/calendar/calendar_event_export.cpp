// The export of appointments and meeting messages (VEVENT), of tasks and task messages (VTODO),
// and of the reminders both carry (VALARM).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/duration_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/parameter.h"
#include "lib/calendar/property.h"
#include "lib/calendar/str_value.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/global_object_id.h"
#include "mapi/common/calendar/recurrence_pattern.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/time.h"
#include "platform/win32/time_zone.h"

namespace sorvan::CalendarMapping {

namespace {

using Calendar::Component;
using Calendar::DateTimeValue;
using Calendar::Property;

// Frees a whole property block at once: the strings and binaries inside a value belong to the same
// block, so references such as `blob` or `start` below stay good only while the ReadValues that
// owns it is alive.
struct ReadFree {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};
using ReadValues = std::unique_ptr<SPropValue, ReadFree>;

// The longest task identifier written as its hex: a longer text would be cut by readers that keep
// 16 KiB of a property (ours among them), and so name another task.
constexpr ULONG kMostUidBytes = Calendar::kMaxPropertyText / 2;

// A property that could not be read comes back with an error type in its tag, so this one test
// answers both "is it there" and "which union member may be read". Call it before touching Value.
bool Holds(const SPropValue& value, ULONG type) {
    return PROP_TYPE(value.ulPropTag) == type;
}

// The property is handed over to the component; callers pass a fresh `new` and never delete it.
// The length goes along with the pointer.
void AddText(Component* component, Property* property, const std::string& text) {
    component->AddProperty(property, new Calendar::StrValueRestricted(text.c_str(), text.size(), 0));
}

// Only 0, 2 and 3 have words of their own. 1 and any unexpected number, such as 4 or -1, come out
// as TENTATIVE.
const char* BusyStatusText(LONG showTimeAs) {
    switch (showTimeAs) {
        case 0:
            return "FREE";
        case 2:
            return "BUSY";
        case 3:
            return "OOF";
        default:
            return "TENTATIVE";
    }
}

// The lengths are compared first, so the comparison never runs past the end of b, and two empty
// values are equal without their pointers being looked at.
bool SameBytes(const SBinary& a, const SBinary& b) {
    return a.cb == b.cb && (a.cb == 0 || std::equal(a.lpb, a.lpb + a.cb, b.lpb));
}

// The first ORGANIZER and the first ATTENDEE exchange their addresses and CN parameters; their
// other parameters stay where they are.
void SwapOrganizerAndAttendee(Component* component) {
    Property* organizer = component->GetProperty(Calendar::kPropertyOrganizer);
    Property* attendee = component->GetProperty(Calendar::kPropertyAttendee);
    // Both sides need a value, otherwise nothing is changed: half an exchange would name one
    // person twice or lose one.
    if (organizer == nullptr || attendee == nullptr || organizer->GetValue() == nullptr ||
        attendee->GetValue() == nullptr) {
        return;
    }
    // Everything is copied before the first change, since the originals are cleared and removed
    // further down.
    std::unique_ptr<Calendar::Value> organizerValue(organizer->GetValue()->Clone());
    std::unique_ptr<Calendar::Value> attendeeValue(attendee->GetValue()->Clone());
    const Calendar::Parameter* organizerCn = organizer->GetParameter(Calendar::kParameterCn);
    const Calendar::Parameter* attendeeCn = attendee->GetParameter(Calendar::kParameterCn);
    std::unique_ptr<Calendar::Parameter> organizerCnCopy(organizerCn != nullptr ? organizerCn->Clone()
                                                                                : nullptr);
    std::unique_ptr<Calendar::Parameter> attendeeCnCopy(attendeeCn != nullptr ? attendeeCn->Clone()
                                                                              : nullptr);
    // Checked before ClearValues, so a failed copy leaves both properties as they were.
    if (organizerValue == nullptr || attendeeValue == nullptr) {
        return;
    }
    organizer->ClearValues();
    attendee->ClearValues();
    // AddValue takes the value over only when it returns true. The pointer is let go just then,
    // and after a failure the unique_ptr still frees it.
    if (organizer->AddValue(attendeeValue.get(), 0)) {
        attendeeValue.release();
    }
    if (attendee->AddValue(organizerValue.get(), 0)) {
        organizerValue.release();
    }
    // Both names go before either is set. If only the organizer had a CN, the attendee gets it and
    // the organizer ends with none, rather than keeping a name that no longer fits its address.
    organizer->RemoveParameters(Calendar::kParameterCn);
    attendee->RemoveParameters(Calendar::kParameterCn);
    if (attendeeCnCopy != nullptr) {
        organizer->SetParameter(*attendeeCnCopy);
    }
    if (organizerCnCopy != nullptr) {
        attendee->SetParameter(*organizerCnCopy);
    }
}

}  // namespace

// Builds a reminder relative to the start: 15 minutes becomes a trigger of minus 15 minutes. The
// caller keeps minutes at zero or above, because a negative count would turn into a time after the
// start. The returned alarm belongs to the caller until it is released into a component.
std::unique_ptr<Component> LeadAlarm(std::int32_t minutes, const char* action) {
    auto alarm = std::make_unique<Component>(Calendar::kComponentVAlarm);
    auto* duration = new Calendar::DurationValue();
    duration->SetMinutes(-minutes);
    auto trigger = std::make_unique<Property>(Calendar::kPropertyTrigger);
    if (!trigger->AddValue(duration, 0)) {
        delete duration;
    }
    trigger->SetParameter(Calendar::kParameterRelated, 0);  // START
    alarm->AddProperty(trigger.release());
    alarm->AddTextProperty(Calendar::kPropertyAction, action);
    alarm->AddTextProperty(Calendar::kPropertyDescription, "REMINDER");
    return alarm;
}

// Turns a UTC time into wall-clock fields of the item's zone. With no named zone the null pointer
// makes Windows use the machine's current zone, so the result then depends on where the export
// runs. False means `local` must not be used.
bool CalendarMapper::LocalFieldsOf(const FILETIME& time, SYSTEMTIME* local) const {
    SYSTEMTIME universal{};
    if (!FileTimeToSystemTime(&time, &universal)) {
        return false;
    }
    return SystemTimeToTzSpecificLocalTime(hasZoneName_ ? &zone_ : nullptr, &universal, local) != 0;
}

// An empty result stands for every failure alike: wrong type, null bytes or an identifier that
// does not parse. ExportEvent answers it with a fresh UID instead of failing the export.
std::string CalendarMapper::UidOfGlobalObjectId(const SPropValue& value) {
    if (!Holds(value, PT_BINARY) || value.Value.bin.lpb == nullptr) {
        return {};
    }
    const std::unique_ptr<GlobalObjectId> id = ParseGlobalObjectId(value.Value.bin.lpb, value.Value.bin.cb);
    if (id == nullptr) {
        return {};
    }
    // The whole text, however long: a UID cut to a fixed buffer would name another meeting.
    return GlobalObjectIdToUid(*id);
}

// Writes up to two independent alarms: EMAIL from the message's own tags, then DISPLAY from the
// named reminder properties. Trouble with the first only drops that alarm, while an error in
// reading the second set is returned and ends the caller's export.
HRESULT CalendarMapper::ExportAlarm(Component* component) {
    // The system's own e-mail reminder; a value that cannot be read counts as absent.
    SizedSPropTagArray<1> hasEmail = {1, {kTagHasEmailReminders}};
    ULONG got = 0;
    SPropValue* read = nullptr;
    HRESULT result = source_.message->GetProps(hasEmail.AsTagArray(), 0, &got, &read);
    ReadValues ownedHas(read);
    // Success alone is not enough: GetProps can succeed with a warning and put an error entry in
    // place of the value, hence the count and type tests as well.
    if (SUCCEEDED(result) && read != nullptr && got == 1 && Holds(read[0], PT_BOOLEAN) &&
        read[0].Value.b != 0) {
        SizedSPropTagArray<1> minutesTag = {1, {kTagEmailReminderMinutes}};
        SPropValue* minutes = nullptr;
        result = source_.message->GetProps(minutesTag.AsTagArray(), 0, &got, &minutes);
        ReadValues ownedMinutes(minutes);
        // A negative lead would fire after the start (and the lowest one cannot be negated).
        if (SUCCEEDED(result) && minutes != nullptr && got == 1 && Holds(minutes[0], PT_LONG) &&
            minutes[0].Value.l >= 0 && minutes[0].Value.l <= kMostReminderMinutes) {
            // Zero is accepted here and gives an e-mail at the start itself, unlike the DISPLAY
            // case below, where zero counts as no lead.
            component->AddComponent(LeadAlarm(minutes[0].Value.l, "EMAIL").release());
        }
    }

    static const NamedName kNames[] = {kCommonReminderSet, kCommonReminderMinutesBefore, kCommonReminderDate};
    constexpr ULONG kCount = std::size(kNames);
    SPropValue* values = nullptr;
    result = ReadNamedProps(kNames, kCount, 0, &values);
    ReadValues owned(values);
    if (FAILED(result)) {
        return result;
    }
    if ((result = FirstPropError(values, kCount)) != S_OK) {
        return result;
    }
    // An absent flag means the same as a cleared one: no reminder, and no error.
    if (!Holds(values[0], PT_BOOLEAN) || values[0].Value.b == 0) {
        return S_OK;
    }
    // A lead of zero is treated as not given, so the absolute reminder date gets its turn. Any
    // other lead settles the matter: -5 or a count above the maximum writes no DISPLAY alarm and
    // does not fall back to the date.
    const bool hasMinutes = Holds(values[1], PT_LONG) && values[1].Value.l != 0;
    if (hasMinutes) {
        const LONG minutes = values[1].Value.l;
        if (minutes > 0 && minutes <= kMostReminderMinutes) {
            component->AddComponent(LeadAlarm(minutes, "DISPLAY").release());
        }
        return S_OK;
    }
    if (!Holds(values[2], PT_SYSTIME)) {
        return S_OK;
    }
    auto alarm = std::make_unique<Component>(Calendar::kComponentVAlarm);
    auto trigger = std::make_unique<Property>(Calendar::kPropertyTrigger);
    // A date that cannot be expressed drops the alarm but not the item; the unique_ptrs free both
    // unfinished parts.
    if (!SetPlainDateTimeValue(trigger.get(), values[2].Value.ft, false)) {
        return S_OK;
    }
    // TRIGGER is a duration unless told otherwise, so an absolute time must carry VALUE=DATE-TIME
    // or readers would misread it.
    trigger->SetParameter(Calendar::kParameterValue, Calendar::kValueDateTime);
    alarm->AddProperty(trigger.release());
    alarm->AddTextProperty(Calendar::kPropertyAction, "DISPLAY");
    alarm->AddTextProperty(Calendar::kPropertyDescription, "REMINDER");
    component->AddComponent(alarm.release());
    return S_OK;
}

// Builds the whole VEVENT apart from the calendar and attaches it to root_ near the end, so an
// earlier failure simply frees it and leaves no half-written event there. Only the exceptions of a
// series are exported after that point.
HRESULT CalendarMapper::ExportEvent() {
    static const NamedName kNames[] = {
        kApptLocation,          kApptSequence,       kApptAllDay,         kApptShowTimeAs,
        kApptFInvited,          kApptStartDate,      kApptEndDate,        kApptProposedStartDate,
        kApptProposedEndDate,   kApptRecurrenceData, kApptResponseStatus, kMeetingGlobalObjectUid,
        kMeetingCleanObjectUid,
    };
    // These are indexes into `read`, which follows the order of kNames. Add or move an entry in
    // both lists together, or values will be taken for their neighbours.
    enum {
        kLocation,
        kSequence,
        kAllDay,
        kShowTimeAs,
        kFInvited,
        kStart,
        kEnd,
        kProposedStart,
        kProposedEnd,
        kRecurrence,
        kResponse,
        kGlobalUid,
        kCleanUid
    };
    constexpr ULONG kCount = std::size(kNames);
    auto event = std::make_unique<Component>(Calendar::kComponentVEvent);
    HRESULT result = ExportCommon(event.get());
    if (FAILED(result)) {
        return result;
    }
    SPropValue* read = nullptr;
    result = ReadNamedProps(kNames, kCount, MAPI_UNICODE, &read);
    ReadValues owned(read);
    if (FAILED(result)) {
        return result;
    }
    if ((result = FirstPropError(read, kCount)) != S_OK) {
        return result;
    }
    // The stored start and end are required even when proposed times exist, because they decide
    // all-day and become the old times. The references to them below rely on this check.
    if (!Holds(read[kStart], PT_SYSTIME) || !Holds(read[kEnd], PT_SYSTIME)) {
        return E_INVALIDARG;
    }
    // Three answers, not two: NONE tells a reader that the property was absent, which FALSE would
    // hide.
    const char* invited = !Holds(read[kFInvited], PT_BOOLEAN) ? "NONE"
                          : read[kFInvited].Value.b != 0      ? "TRUE"
                                                              : "FALSE";
    AddText(event.get(), new Calendar::CustomProperty("X-SORVAN-FINVITED"), invited);

    // An absent response is passed on as 0.
    const LONG response = Holds(read[kResponse], PT_LONG) ? read[kResponse].Value.l : 0;
    if (FAILED(result = ExportAttendees(event.get(), true, response))) {
        return result;
    }
    if (FAILED(result = ExportAlarm(event.get()))) {
        return result;
    }

    std::string text;
    if (Utf8Of(read[kLocation], &text)) {
        AddText(event.get(), new Property(Calendar::kPropertyLocation), text);
    }
    if (Holds(read[kSequence], PT_LONG)) {
        event->AddIntProperty(Calendar::kPropertySequence, read[kSequence].Value.l);
    }
    if (Holds(read[kShowTimeAs], PT_LONG)) {
        AddText(event.get(), new Calendar::CustomProperty("X-MICROSOFT-CDO-BUSYSTATUS"),
                BusyStatusText(read[kShowTimeAs].Value.l));
    }

    // All-day: both ends are local midnights of different dates (1 May to 1 June is all-day too,
    // though its days of the month are the same).
    const FILETIME& start = read[kStart].Value.ft;
    const FILETIME& end = read[kEnd].Value.ft;
    SYSTEMTIME localStart{};
    SYSTEMTIME localEnd{};
    // Evaluation stops at the first failed conversion, so unset fields are never compared and the
    // item counts as timed. In the item's zone, 1 May 00:00 to 2 May 00:00 is all-day; 1 May 00:00
    // to 1 May 00:00 is not, as the dates are equal.
    const bool allDay = LocalFieldsOf(start, &localStart) && LocalFieldsOf(end, &localEnd) &&
                        localStart.wHour == 0 && localStart.wMinute == 0 && localStart.wSecond == 0 &&
                        localEnd.wHour == 0 && localEnd.wMinute == 0 && localEnd.wSecond == 0 &&
                        (localStart.wYear != localEnd.wYear || localStart.wMonth != localEnd.wMonth ||
                         localStart.wDay != localEnd.wDay);

    // A time out of the calendar's range would leave an empty DTSTART or DTEND, which no reader
    // takes: such an item is refused like one without times.
    const auto addTime = [&](int kind, const FILETIME& time) {
        auto property = std::make_unique<Property>(kind);
        if (!SetDateTimeValue(property.get(), time, allDay, false)) {
            return false;
        }
        event->AddProperty(property.release());
        return true;
    };
    const bool proposedStart = Holds(read[kProposedStart], PT_SYSTIME);
    const bool proposedEnd = Holds(read[kProposedEnd], PT_SYSTIME);
    // A proposed time takes the main property and the stored one moves to the old one. With 10:00
    // stored and 11:00 proposed, DTSTART says 11:00 and the old start 10:00. Each end is handled
    // on its own, so a proposal may change just one.
    if (!addTime(Calendar::kPropertyDtStart, proposedStart ? read[kProposedStart].Value.ft : start) ||
        (proposedStart && !addTime(Calendar::kPropertyOldDtStart, start)) ||
        !addTime(Calendar::kPropertyDtEnd, proposedEnd ? read[kProposedEnd].Value.ft : end) ||
        (proposedEnd && !addTime(Calendar::kPropertyOldDtEnd, end))) {
        return E_INVALIDARG;
    }

    std::string uid;
    // The clean identifier comes first because the global one may carry the date of a single
    // occurrence; with the clean one an occurrence shares the UID of its series.
    if (Holds(read[kCleanUid], PT_BINARY)) {
        uid = UidOfGlobalObjectId(read[kCleanUid]);
    } else if (Holds(read[kGlobalUid], PT_BINARY)) {
        uid = UidOfGlobalObjectId(read[kGlobalUid]);
    }
    if (uid.empty()) {
        // NewUid has to fit its text and the terminator into these 33 bytes, as the assignment
        // below reads up to the terminator.
        char fresh[33];
        NewUid(fresh);
        uid = fresh;
    }
    AddText(event.get(), new Property(Calendar::kPropertyUid), uid);

    // Stays null unless ExportRecurrence fills it. It is used twice below: to find the start of an
    // occurrence and to export the exceptions.
    std::unique_ptr<AppointmentRecurrencePattern> pattern;
    if (Holds(read[kRecurrence], PT_BINARY)) {
        const SBinary& blob = read[kRecurrence].Value.bin;
        if (FAILED(result = ExportRecurrence(event.get(), blob.cb, blob.lpb, allDay, &pattern))) {
            return result;
        }
    }

    // Differing identifiers mean that this item is one occurrence of a series, whose date sits in
    // the global one. Equal identifiers name no occurrence, so no RECURRENCE-ID is derived from
    // them.
    if (Holds(read[kGlobalUid], PT_BINARY) && Holds(read[kCleanUid], PT_BINARY) &&
        !SameBytes(read[kGlobalUid].Value.bin, read[kCleanUid].Value.bin) &&
        read[kGlobalUid].Value.bin.lpb != nullptr) {
        const SBinary& bytes = read[kGlobalUid].Value.bin;
        const std::unique_ptr<GlobalObjectId> id = ParseGlobalObjectId(bytes.lpb, bytes.cb);
        // An instance date that is no calendar day names no occurrence.
        DateTimeValue day(1);
        if (id != nullptr) {
            day.SetFields(id->year, id->month, id->day, 0, 0, 0, false);
        }
        // 1601 is the first year a FILETIME can express and 9999 the last that fits iCalendar's
        // four digits. IsValidDay then catches dates such as 30 February.
        if (id != nullptr && id->year >= 1601 && id->year <= 9999 && day.IsValidDay()) {
            // An earlier one is taken off first, since an event may carry only one RECURRENCE-ID.
            event->RemoveProperties(Calendar::kPropertyRecurrenceId);
            auto property = std::make_unique<Property>(Calendar::kPropertyRecurrenceId);
            bool added = false;
            if (pattern != nullptr) {
                // With the series at hand the occurrence's own start, which readers match.
                // The series' minute counts end in the year 9767: a later day has none.
                SYSTEMTIME fields{};
                fields.wYear = id->year;
                fields.wMonth = id->month;
                fields.wDay = id->day;
                FILETIME midnight{};
                // The offset counts minutes after midnight and is held to 1439, which is 23:59, so
                // a bad pattern cannot push the occurrence into the next day.
                const std::uint64_t offset =
                    allDay ? 0 : std::min<std::uint32_t>(pattern->startTimeOffset, 1439);
                // A FILETIME counts 100-nanosecond steps from 1601, 600000000 to the minute. 2
                // January 1601 gives 1440, and with an offset of 540 (09:00) the sum is 1980. A
                // failed conversion yields 2^32, one more than the limit tested next, so it is
                // refused there.
                const std::uint64_t minutes =
                    SystemTimeToFileTime(&fields, &midnight)
                        ? ((std::uint64_t{midnight.dwHighDateTime} << 32 | midnight.dwLowDateTime) /
                           600000000) +
                              offset
                        : std::uint64_t{1} << 32;
                // The range is tested before the cast, which would otherwise wrap a large count
                // round to an early date.
                added = minutes <= 0xFFFFFFFFu &&
                        AddSeriesTime(property.get(), static_cast<std::uint32_t>(minutes), allDay);
            } else {
                // Without the pattern the occurrence's time of day is unknown here, so a timed
                // event gets midnight of the instance date and an all-day event the bare date.
                auto value = std::make_unique<DateTimeValue>(allDay ? 1 : 0);
                value->SetFields(id->year, id->month, id->day, 0, 0, 0, false);
                value->SetDateOnly(allDay ? 1 : 0);
                if (allDay) {
                    property->SetParameter(Calendar::kParameterValue, Calendar::kValueDate);
                } else if (hasZoneName_) {
                    // A date takes no zone.
                    property->SetParameter(Calendar::kParameterTzId,
                                           new Calendar::QuotedStrValue(zoneName_.c_str()));
                }
                added = property->AddValue(value.get(), 0);
                if (added) {
                    value.release();
                }
            }
            if (added) {
                event->AddProperty(property.release());
            }
        }
    }

    // Taken before release() empties `event`. root_ owns the component from then on, and the
    // pointer is only borrowed for the exceptions.
    Component* master = event.get();
    root_->AddComponent(event.release());
    if (pattern != nullptr && !pattern->exceptions.empty()) {
        return ExportExceptions(root_.get(), master, *pattern, allDay, method_ == 3);
    }
    return S_OK;
}

// Builds the VTODO much as ExportEvent builds its event, and likewise attaches it to root_ only
// when finished. It is more lenient about times: a task may lack any of them and is still
// exported.
HRESULT CalendarMapper::ExportTask() {
    static const NamedName kNames[] = {
        kTaskSequence,       kTaskStartDate,  kTaskDueDate, kTaskDateCompleted, kTaskPercentComplete,
        kTaskRecurrenceData, kTaskSenderName, kTaskHistory, kTaskState,         kCommonUid,
    };
    // Must keep the order of kNames, as these index the values read from it.
    enum { kSequence, kStart, kDue, kCompleted, kPercent, kRecurrence, kSenderName, kHistory, kState, kUid };
    constexpr ULONG kCount = std::size(kNames);
    auto task = std::make_unique<Component>(Calendar::kComponentVTodo);
    HRESULT result = ExportCommon(task.get());
    if (FAILED(result) || FAILED(result = ExportAlarm(task.get()))) {
        return result;
    }
    SPropValue* read = nullptr;
    result = ReadNamedProps(kNames, kCount, MAPI_UNICODE, &read);
    ReadValues owned(read);
    if (FAILED(result)) {
        return result;
    }
    if ((result = FirstPropError(read, kCount)) != S_OK) {
        return result;
    }
    // The value serves twice: as a property, written only when present, and as an argument to
    // ExportAttendees, where absence counts as 0.
    LONG history = 0;
    if (Holds(read[kHistory], PT_LONG)) {
        history = read[kHistory].Value.l;
        task->AddProperty(new Calendar::CustomProperty("X-SORVAN-TASK-STATE"),
                          new Calendar::IntValue(history));
    }
    std::string text;
    if (Utf8Of(read[kSenderName], &text)) {
        AddText(task.get(), new Calendar::CustomProperty("X-SENDERNAME"), text);
    }
    if (FAILED(result = ExportAttendees(task.get(), false, history))) {
        return result;
    }
    // An assigned task's copy (state 3) is the assignee's: the two people change places.
    if (Holds(read[kState], PT_LONG) && read[kState].Value.l == 3) {
        // Works on the ORGANIZER and ATTENDEE already in the component, so it has to come after
        // ExportAttendees.
        SwapOrganizerAndAttendee(task.get());
    }
    if (Holds(read[kSequence], PT_LONG)) {
        task->AddIntProperty(Calendar::kPropertySequence, read[kSequence].Value.l);
    }
    const auto addTime = [&](int kind, const SPropValue& value, bool dateOnly) {
        if (!Holds(value, PT_SYSTIME)) {
            return;
        }
        // A time out of the calendar's range is left out rather than written empty.
        auto property = std::make_unique<Property>(kind);
        if (SetDateTimeValue(property.get(), value.Value.ft, dateOnly, false)) {
            task->AddProperty(property.release());
        }
    };
    addTime(Calendar::kPropertyDtStart, read[kStart], false);
    // The due time is written as a date alone; start and completion keep their time of day.
    addTime(Calendar::kPropertyDue, read[kDue], true);
    addTime(Calendar::kPropertyCompleted, read[kCompleted], false);
    // NaN would pass through clamp unchanged and has no meaningful rounding, so such values are
    // left out. Finite ones are forced into range: 1.5 is written as 100 and -0.2 as 0.
    if (Holds(read[kPercent], PT_DOUBLE) && std::isfinite(read[kPercent].Value.dbl)) {
        // Rounded, as 0.29 is stored a little below itself and would otherwise read 28; kept to
        // the 0 to 100 a reader accepts.
        const double percent = std::clamp(read[kPercent].Value.dbl * 100.0, 0.0, 100.0);
        task->AddIntProperty(Calendar::kPropertyPercentComplete,
                             static_cast<std::int32_t>(std::lround(percent)));
    }
    if (Holds(read[kRecurrence], PT_BINARY)) {
        const SBinary& blob = read[kRecurrence].Value.bin;
        // No pattern is asked for, as a task exports neither exceptions nor an occurrence date.
        if (FAILED(result = ExportRecurrence(task.get(), blob.cb, blob.lpb, false, nullptr))) {
            return result;
        }
    }
    std::string uid;
    // The whole value in hex, however long: a task without a UID is no valid VTODO and could
    // never be matched again.
    const SBinary& uidBytes = read[kUid].Value.bin;
    if (Holds(read[kUid], PT_BINARY) && uidBytes.lpb != nullptr && uidBytes.cb > 0 &&
        uidBytes.cb <= kMostUidBytes) {
        // Two digits a byte and one place for the terminator that HexFromBin writes: 16 bytes need
        // 33 characters, and pop_back leaves the 32 that count. The limit above also keeps the
        // cast to int in range.
        uid.resize(2 * static_cast<std::size_t>(uidBytes.cb) + 1);
        HexFromBin(uidBytes.lpb, static_cast<int>(uidBytes.cb), uid.data());
        uid.pop_back();
    }
    // Reached when the identifier is absent, empty or longer than kMostUidBytes. A new UID is
    // preferred to a shortened one, which could match a different task.
    if (uid.empty()) {
        char fresh[33];
        NewUid(fresh);
        uid = fresh;
    }
    AddText(task.get(), new Property(Calendar::kPropertyUid), uid);
    root_->AddComponent(task.release());
    return S_OK;
}

}  // namespace sorvan::CalendarMapping
