// The import of appointments and meeting messages (VEVENT) and of the reminders of events and
// tasks (VALARM).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/ascii_case.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/duration_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/parameter.h"
#include "lib/calendar/property.h"
#include "lib/calendar/str_value.h"
#include "mapi/common/calendar/calendar_import_values.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/calendar_recurrence.h"
#include "mapi/common/calendar/global_object_id.h"
#include "mapi/common/calendar/recurrence_pattern.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/time.h"
#include "platform/win32/time_zone.h"

namespace sorvan::CalendarMapping {

namespace {

using Calendar::Component;
using Calendar::DateTimeValue;
using Calendar::DurationValue;
using Calendar::Property;

// FILETIME counts in steps of 100 nanoseconds, so a second is 10,000,000 of them. Moved() uses
// this to turn seconds into ticks.
constexpr std::int64_t kTicksPerSecond = 10000000;
// The highlight of a request that names no changes: every field changed.
constexpr std::uint32_t kAllChanged = 31;

// A duration's length in whole minutes, its sign and seconds ignored, as Outlook keeps a lead.
std::int64_t LeadMinutes(const DurationValue& duration) {
    // The larger parts are widened to 64 bits before they are multiplied, so a huge count of weeks
    // does not overflow an int; callers narrow the sum with ClampedLong(). -P1DT2H gives 1440 +
    // 120 = 1560.
    return static_cast<std::int64_t>(duration.GetWeeks()) * 10080 +
           static_cast<std::int64_t>(duration.GetDays()) * 1440 +
           static_cast<std::int64_t>(duration.GetHours()) * 60 + duration.GetMinuteCount();
}

// The same with the seconds, in seconds.
std::int64_t LeadSeconds(const DurationValue& duration) {
    // PT1H30M gives 90 * 60 = 5400. The result has no direction; a caller that needs one asks
    // IsNegative() itself.
    return LeadMinutes(duration) * 60 + duration.GetSecondCount();
}

// The end Outlook gives a series that never ends: 4500-08-31 23:59.
std::uint64_t NeverEndsTicks() {
    // The fields form a fixed, valid date, so the result of the conversion can be dropped. The
    // weekday stays 0, because SystemTimeToFileTime does not read it.
    SYSTEMTIME fields{};
    fields.wYear = 4500;
    fields.wMonth = 8;
    fields.wDay = 31;
    fields.wHour = 23;
    fields.wMinute = 59;
    FILETIME time{};
    (void)SystemTimeToFileTime(&fields, &time);
    return FileTimeTicks(time);
}

// Signed, so that an end before its start gives a negative difference; unsigned ticks would wrap
// to a huge number.
std::int64_t SignedTicks(const FILETIME& time) {
    return static_cast<std::int64_t>(FileTimeTicks(time));
}

// A tick count moved by `seconds`; nothing when it leaves the FILETIME range.
std::optional<FILETIME> Moved(const FILETIME& time, std::int64_t seconds) {
    const std::int64_t ticks = SignedTicks(time);
    // The whole seconds left above this time. The range is tested before the multiplication,
    // because seconds * kTicksPerSecond could itself overflow a signed 64-bit number, which is
    // undefined.
    const std::int64_t limit = (INT64_MAX - ticks) / kTicksPerSecond;
    // The lower bound is tick 0, the start of 1601: a time five seconds after it can be moved by
    // -5 but not by -6.
    if (seconds > limit || seconds < -(ticks / kTicksPerSecond)) {
        return std::nullopt;
    }
    return FileTimeOfTicks(static_cast<std::uint64_t>(ticks + seconds * kTicksPerSecond));
}

// PT_LONG has 32 bits. A number outside them is held at the nearer bound instead of losing its
// high bits, which could turn its sign: 3,000,000,000 becomes 2,147,483,647.
LONG ClampedLong(std::int64_t number) {
    return static_cast<LONG>(std::clamp<std::int64_t>(number, INT32_MIN, INT32_MAX));
}

// The start (or end) before a counter-proposal: the text of the custom property, else Outlook's
// own, else the model's property when it holds a date.
const DateTimeValue* ProposalBase(Component* event, const char* ours, const char* outlooks, int modelKind,
                                  DateTimeValue* parsed) {
    // The first name whose text also parses wins, so an unreadable value under the first name
    // still lets the second one speak.
    for (const char* name : {ours, outlooks}) {
        if (const Calendar::StrValue* text = CustomText(event, name);
            text != nullptr && parsed->Parse(text->GetString().c_str()) == 0) {
            // This points into the caller's object. ImportEvent declares parsedStart outside the
            // DTSTART block for that reason: seriesStart may point to it and is read again for the
            // recurrence.
            return parsed;
        }
    }
    // A null from here means no counter-proposal, and ImportEvent then takes DTSTART or DTEND as
    // the item's own time.
    return DateOf(event->GetPropertyValue(modelKind));
}

}  // namespace

// Reads a custom property as an unsigned 32-bit number, from an integer value or from the leading
// digits of a text. When the property holds neither, it returns false and leaves *out untouched,
// so a caller can set its default beforehand.
bool CustomNumber32(Component* component, const char* name, std::uint32_t* out) {
    const Calendar::Value* value = component->GetCustomPropertyValue(name);
    // A negative integer keeps its bits: -1 comes out as 4294967295.
    if (const Calendar::IntValue* number = Calendar::AsIntValue(value)) {
        *out = static_cast<std::uint32_t>(number->GetValue());
        return true;
    }
    const Calendar::StrValue* text = TextOf(value);
    if (text == nullptr) {
        return false;
    }
    std::uint64_t number = 0;
    // Reading stops at the first character that is no digit: "12abc" gives 12, and "-5" gives 0
    // because the sign ends the loop at once. Both still count as found.
    for (const char c : text->GetString()) {
        if (c < '0' || c > '9') {
            break;
        }
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit sum stays far from its own limit. 4294967295
        // passes, while 4294967296 is logged and read as 0.
        if (number > UINT32_MAX) {
            LogWarning("CALENDAR: %s holds a number past 32 bits, read as 0", name);
            number = 0;
            break;
        }
    }
    *out = static_cast<std::uint32_t>(number);
    return true;
}

// Gives zone_ when importZone_ is set, otherwise the machine's zone, and zone_ again if Windows
// cannot tell it. The result may point into the caller's `machine`, which therefore has to outlive
// it.
const TIME_ZONE_INFORMATION* CalendarMapper::DateZone(TIME_ZONE_INFORMATION* machine) const {
    if (importZone_) {
        return &zone_;
    }
    return GetTimeZoneInformation(machine) != TIME_ZONE_ID_INVALID ? machine : &zone_;
}

// Writes the reminder of one VALARM for an event or, with taskMode, for a task. An e-mail alarm
// has properties of its own and ends there. A lead on an event is kept as minutes, while a lead on
// a task, or a trigger that is a date, becomes an absolute reminder date; the due-by time follows
// last. An alarm without a usable time still returns S_OK. The one failure returned is a due-by
// name the target cannot resolve.
HRESULT CalendarMapper::ImportAlarm(Component* alarm, const DateTimeValue* start, const DateTimeValue* end,
                                    bool taskMode, const TIME_ZONE_INFORMATION* zone) {
    Property* triggerProperty = alarm->GetProperty(Calendar::kPropertyTrigger);
    const Calendar::Value* triggerValue = triggerProperty != nullptr ? triggerProperty->GetValue() : nullptr;
    // A value has one kind, so at most one of `lead` and `at` is set, and the branches below
    // choose by that.
    const DurationValue* lead = Calendar::AsDurationValue(triggerValue);
    const DateTimeValue* at = DateOf(triggerValue);
    SPropValue value{};

    const Calendar::StrValue* action = TextOf(alarm->GetPropertyValue(Calendar::kPropertyAction));
    if (action != nullptr && action->GetString() == "EMAIL") {
        value.ulPropTag = kTagHasEmailReminders;
        value.Value.b = 1;
        (void)WriteValue(&value, kPropChanged);
        // A trigger given as a time has no lead, so only the flag is written for it.
        if (lead != nullptr) {
            value = SPropValue{};
            value.ulPropTag = kTagEmailReminderMinutes;
            value.Value.l = ClampedLong(LeadMinutes(*lead));
            (void)WriteValue(&value, kPropChanged);
        }
        // Leaving here keeps the display reminder's minutes, date and due-by time unwritten.
        return S_OK;
    }

    FILETIME startTime{};
    // True only when the start also converts, so below it stands for a usable instant and not just
    // for a start that was passed in.
    const bool hasStart = start != nullptr && DateTimeToFileTime(start, zone, &startTime);
    if (lead != nullptr && !taskMode) {
        // Outlook has only minutes before the start: a trigger after it, or related to the end,
        // keeps its length.
        value.ulPropTag = PT_LONG;
        // PT1H after the start and -PT1H before it are both stored as 60.
        value.Value.l = ClampedLong(LeadMinutes(*lead));
        (void)WriteNamed(kCommonReminderMinutesBefore, &value, kPropChanged);
        // The minutes are of use without a start, but the dates need an instant to count from.
        if (!hasStart) {
            return S_OK;
        }
        // The reminder date of a lead reminder is the start itself; Outlook moves it by the lead.
        (void)WriteNamedTime(kCommonReminderDate, startTime);
    } else if (at != nullptr || taskMode) {
        // Reached by a trigger given as a time, and by a task whatever its trigger is.
        FILETIME when{};
        bool found = false;
        if (at != nullptr) {
            found = DateTimeToFileTime(at, zone, &when);
        } else if (lead != nullptr) {
            // `lead` was read from this property's value, so the property exists whenever `lead`
            // is set.
            const Calendar::Parameter* related = triggerProperty->GetParameter(Calendar::kParameterRelated);
            // -1 stands for no RELATED, 0 for the start and 1 for the end. Any other value becomes
            // 2, which matches neither branch below and so gives no reminder date.
            const int relatedTo = related == nullptr        ? -1
                                  : related->GetEnum() == 0 ? 0
                                  : related->GetEnum() == 1 ? 1
                                                            : 2;
            FILETIME endTime{};
            const bool hasEnd = end != nullptr && DateTimeToFileTime(end, zone, &endTime);
            const std::int64_t signedSeconds = lead->IsNegative() ? -LeadSeconds(*lead) : LeadSeconds(*lead);
            std::optional<FILETIME> computed;
            // Without RELATED the end is tried first, and the start serves only when there is no
            // usable end. With a task due at 10:00, -PT30M gives 09:30.
            if ((relatedTo == 1 || relatedTo == -1) && hasEnd) {
                computed = Moved(endTime, signedSeconds);
            } else if ((relatedTo == 0 || relatedTo == -1) && hasStart) {
                computed = Moved(startTime, -LeadSeconds(*lead));
            }
            // Empty when the date to count from is missing, RELATED is unknown or the shift leaves
            // the FILETIME range. The due-by time is then not written either.
            if (!computed) {
                return S_OK;
            }
            when = *computed;
            found = true;
        }
        // A trigger time that does not convert ends here, as does a task's alarm with neither a
        // lead nor a time.
        if (!found) {
            return S_OK;
        }
        (void)WriteNamedTime(kCommonReminderDate, when);
    }

    // The due-by time counts from the start, whichever way the reminder date was found.
    if (!hasStart) {
        return S_OK;
    }
    std::uint16_t id = 0;
    // The id is needed for the lookup below, so the name is resolved here first. ImportEvent
    // passes this failure on and stops.
    if (!target_.names || !target_.names(kCommonFlagDueBy, &id)) {
        return MAPI_E_NOT_FOUND;
    }
    // A start at 10:00 with a lead of 15 minutes before it gives 09:45. A trigger given as a time
    // has no lead, and the start is taken unmoved.
    const std::optional<FILETIME> signal = Moved(startTime, lead != nullptr ? -LeadSeconds(*lead) : 0);
    const SPropValue* held = nullptr;
    // A nonzero result means the list does not hold the property yet; a due-by time that is
    // already there is kept.
    if (signal && target_.list != nullptr && target_.list->Lookup(PROP_TAG(PT_SYSTIME, id), &held) != 0) {
        (void)WriteNamedTime(kCommonFlagDueBy, *signal);
    }
    return S_OK;
}

// Fills the target from one VEVENT. The order matters: the start is settled before an end can be
// computed from a length, both before the duration, and the duration before the recurrence
// pattern. *dateStart tells the caller whether DTSTART is a date without a time. A failure of
// ImportCommon, ImportAlarm or ImportAttendees stops the import, while the results of single
// property writes are mostly dropped, so one refused property does not hold back the rest.
HRESULT CalendarMapper::ImportEvent(Component* event, bool* dateStart, Component* root) {
    *dateStart = false;
    HRESULT result = ImportCommon(event);
    if (FAILED(result)) {
        return result;
    }
    SPropValue value{};
    // Only the type is set: the id of a named property differs from store to store, and WriteNamed
    // is given the name beside the value.
    value.ulPropTag = PT_BOOLEAN;
    value.Value.b = 1;
    if (const Calendar::StrValue* invited = CustomText(event, "X-SORVAN-FINVITED")) {
        const std::string& text = invited->GetString();
        value.Value.b = AsciiEqualIgnoreCase(text, "false") ? 0 : 1;
        // Another word, such as NONE, writes nothing, while a missing property counts as invited.
        if (AsciiEqualIgnoreCase(text, "false") || AsciiEqualIgnoreCase(text, "true")) {
            (void)WriteNamed(kApptFInvited, &value, kPropChanged);
        }
    } else {
        (void)WriteNamed(kApptFInvited, &value, kPropChanged);
    }
    value = SPropValue{};
    value.ulPropTag = PT_LONG;
    value.Value.l = 0x171;
    (void)WriteNamed(kCommonContextMenuFlags, &value, kPropChanged);

    FILETIME time{};
    if (const DateTimeValue* stamp = DateOf(event->GetPropertyValue(Calendar::kPropertyDtStamp));
        stamp != nullptr && DateTimeToFileTime(stamp, &zone_, &time)) {
        (void)WriteNamedTime(kMeetingStampTime, time);
    }

    const DateTimeValue* dtstart = DateOf(event->GetPropertyValue(Calendar::kPropertyDtStart));
    TIME_ZONE_INFORMATION machine{};
    const TIME_ZONE_INFORMATION* zone = &zone_;
    // A date without a time means midnight on this machine: in Berlin, 2024-05-10 begins at 22:00
    // UTC on the 9th. If Windows cannot tell its zone, zone_ stays in use.
    if (dtstart != nullptr && dtstart->IsDateOnly()) {
        *dateStart = true;
        if (GetTimeZoneInformation(&machine) != TIME_ZONE_ID_INVALID) {
            zone = &machine;
        }
    }

    const DateTimeValue* seriesStart = nullptr;
    FILETIME startTime{};
    bool hasStart = false;
    DateTimeValue parsedStart;
    if (dtstart != nullptr) {
        const DateTimeValue* before = ProposalBase(event, "X-SORVAN-OLD-DTSTART", "X-MS-OLK-ORIGINALSTART",
                                                   Calendar::kPropertyOldDtStart, &parsedStart);
        // A base makes DTSTART the proposed time and the base the stored start. With DTSTART at
        // 10:00 and an old start of 09:00, 10:00 is the proposal and 09:00 the start.
        if (before != nullptr && DateTimeToFileTime(dtstart, zone, &time)) {
            (void)WriteNamedTime(kApptProposedStartDate, time);
            value = SPropValue{};
            value.ulPropTag = PT_BOOLEAN;
            value.Value.b = 1;
            (void)WriteNamed(kApptCounterProposal, &value, kPropChanged);
        }
        // Kept beyond this block, so that the recurrence pattern counts from the same start that
        // is stored here.
        seriesStart = before != nullptr ? before : dtstart;
        if (DateTimeToFileTime(seriesStart, zone, &startTime)) {
            hasStart = true;
            (void)WriteNamedTime(kApptStartDate, startTime);
            (void)WriteNamedTime(kApptRecurrenceStart, startTime);
            value = SPropValue{};
            value.ulPropTag = PR_START_DATE;
            value.Value.ft = startTime;
            (void)WriteValue(&value, kPropChanged);
            value = SPropValue{};
            value.ulPropTag = PR_OWNER_APPT_ID;
            // The start in whole minutes on the FILETIME scale, roughly 223 million for a date in
            // 2024, which fits 32 bits with room to spare.
            value.Value.l = static_cast<LONG>(FileTimeToMinutes(FileTimeTicks(startTime)));
            (void)WriteValue(&value, kPropChanged);
        }
    }
    FILETIME endTime{};
    bool hasEnd = false;
    // The end, however it was given: the item's end dates and the series' end.
    const auto storeEnd = [&](const FILETIME& end) {
        // Set whether or not the writes succeed, because the duration below is worked out from
        // them. The recurrence end written here is the item's own end; a series with a written
        // pattern replaces it later.
        endTime = end;
        hasEnd = true;
        (void)WriteNamedTime(kApptEndDate, endTime);
        SPropValue endValue{};
        endValue.ulPropTag = PR_END_DATE;
        endValue.Value.ft = endTime;
        (void)WriteValue(&endValue, kPropChanged);
        (void)WriteNamedTime(kApptRecurrenceEnd, endTime);
    };
    DateTimeValue parsedEnd;
    if (const DateTimeValue* dtend = DateOf(event->GetPropertyValue(Calendar::kPropertyDtEnd))) {
        // The end is judged apart from the start. With an old start of 09:00 and no old end, a
        // DTEND of 11:00 stays the end, and the duration becomes 120 minutes.
        const DateTimeValue* before = ProposalBase(event, "X-SORVAN-OLD-DTEND", "X-MS-OLK-ORIGINALEND",
                                                   Calendar::kPropertyOldDtEnd, &parsedEnd);
        if (before != nullptr && DateTimeToFileTime(dtend, zone, &time)) {
            (void)WriteNamedTime(kApptProposedEndDate, time);
        }
        if (FILETIME end{}; DateTimeToFileTime(before != nullptr ? before : dtend, zone, &end)) {
            storeEnd(end);
        }
    } else if (dtstart != nullptr && dtstart->IsDateOnly() && hasStart &&
               event->GetProperty(Calendar::kPropertyDuration) == nullptr) {
        // A day's event gives neither end nor length: it lasts the day. Without this a holiday
        // would be a moment at midnight, and not all-day.
        if (const std::optional<FILETIME> end = Moved(startTime, 24 * 60 * 60)) {
            storeEnd(*end);
            (void)WriteNamedTime(kCommonEndDate, endTime);
            value = SPropValue{};
            value.ulPropTag = PT_BOOLEAN;
            value.Value.b = 1;
            (void)WriteNamed(kApptAllDay, &value, kPropChanged);
        }
    } else if (const DurationValue* length =
                   Calendar::AsDurationValue(event->GetPropertyValue(Calendar::kPropertyDuration));
               length != nullptr && hasStart) {
        // An event may give its length instead of its end: without this it would have no end.
        const std::int64_t seconds = length->IsNegative() ? -LeadSeconds(*length) : LeadSeconds(*length);
        // 10:00 and PT1H30M give 11:30. A length that leaves the FILETIME range leaves the event
        // without an end.
        if (const std::optional<FILETIME> end = Moved(startTime, seconds)) {
            storeEnd(*end);
        }
    }
    // The length between the two instants: clock times of a start in UTC and an end in a zone (or
    // across a change of the zone's offset) would be off by the offset.
    std::int64_t durationMinutes = 0;
    if (hasStart && hasEnd) {
        // The division drops part of a minute, so 90 seconds count as 1. An end before the start
        // gives a negative duration, which is raised to 0 for the series below.
        durationMinutes = (SignedTicks(endTime) - SignedTicks(startTime)) /
                          static_cast<std::int64_t>(kFileTimeTicksPerMinute);
        value = SPropValue{};
        value.ulPropTag = PT_LONG;
        value.Value.l = ClampedLong(durationMinutes);
        (void)WriteNamed(kApptDuration, &value, kPropChanged);
    }

    if (const Calendar::StrValue* location = TextOf(event->GetPropertyValue(Calendar::kPropertyLocation))) {
        (void)WriteNamedUtf8(kApptLocation, location->GetString());
        (void)WriteNamedUtf8(kMeetingLidLocation, location->GetString());
    }
    const Calendar::IntValue* sequence =
        Calendar::AsIntValue(event->GetPropertyValue(Calendar::kPropertySequence));
    value = SPropValue{};
    value.ulPropTag = PT_LONG;
    // A missing SEQUENCE counts as 0, the default that iCalendar gives it.
    value.Value.l = sequence != nullptr ? sequence->GetValue() : 0;
    (void)WriteNamed(kApptSequence, &value, kPropChanged);

    const Calendar::StrValue* transp = TextOf(event->GetPropertyValue(Calendar::kPropertyTransp));
    const bool transparent = transp != nullptr && AsciiEqualIgnoreCase(transp->GetString(), "TRANSPARENT");
    value = SPropValue{};
    value.ulPropTag = PT_LONG;
    if (const Calendar::StrValue* busy = CustomText(event, "X-MICROSOFT-CDO-BUSYSTATUS")) {
        const std::string& text = busy->GetString();
        // FREE and unknown words both end as 0.
        value.Value.l = AsciiEqualIgnoreCase(text, "OOF")         ? 3
                        : AsciiEqualIgnoreCase(text, "BUSY")      ? 2
                        : AsciiEqualIgnoreCase(text, "TENTATIVE") ? 1
                                                                  : 0;
        // TRANSP wins over the busy status: BUSY together with TRANSPARENT is written as 0.
        if (transparent) {
            value.Value.l = 0;
        }
        (void)WriteNamed(kApptShowTimeAs, &value, kPropChanged);
    } else if (transparent) {
        // Another client's free time: without this it would block the calendar as busy.
        value.Value.l = 0;
        (void)WriteNamed(kApptShowTimeAs, &value, kPropChanged);
    }

    // Recurring only with a written pattern: Outlook cannot expand a series it has no pattern
    // of, and a lone changed occurrence is known by its identifier's instance date below.
    const DateTimeValue* recurrenceId = DateOf(event->GetPropertyValue(Calendar::kPropertyRecurrenceId));
    bool recurring = false;
    SYSTEMTIME local{};
    if (recurrenceId == nullptr && seriesStart != nullptr && LocalFields(*seriesStart, &local)) {
        SeriesStart series;
        series.year = local.wYear;
        series.month = local.wMonth;
        series.day = local.wDay;
        series.hour = local.wHour;
        series.minute = local.wMinute;
        // The field is unsigned: without the lower bound a negative duration would become a huge
        // one.
        series.durationMinutes =
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(durationMinutes, 0, 0x7FFFFFFF));
        AppointmentRecurrencePattern pattern;
        // Any other result, as for a rule the pattern cannot express, leaves the event a single
        // one and is no error.
        if (ImportRecurrence(event, &pattern, root, true, series) == S_OK) {
            const std::optional<std::vector<std::uint8_t>> blob = WriteAppointmentRecurrence(pattern);
            if (blob) {
                SPropValue data{};
                data.ulPropTag = PT_BINARY;
                data.Value.bin.cb = static_cast<ULONG>(blob->size());
                // SPropValue has no const pointer, hence the cast. The blob stays alive until
                // WriteNamed has returned.
                data.Value.bin.lpb = const_cast<BYTE*>(blob->data());
                // The write decides: if the target refuses the pattern, neither the type nor the
                // end of a series is written, and the item does not claim a series it has no data
                // for.
                recurring = WriteNamed(kApptRecurrenceData, &data, kPropChanged) == 0;
            }
            if (recurring) {
                // Takes the place of the item's own end. FREQ=DAILY;COUNT=3 from 2024-05-10 gives
                // 2024-05-12 00:00.
                const std::uint64_t endTicks = pattern.pattern.endType == kEndNever
                                                   ? NeverEndsTicks()
                                                   : MinutesToFileTime(pattern.pattern.endDate);
                (void)WriteNamedTime(kApptRecurrenceEnd, FileTimeOfTicks(endTicks));
                const std::uint16_t frequency = pattern.pattern.recurFrequency;
                value = SPropValue{};
                value.ulPropTag = PT_LONG;
                value.Value.l = frequency == kRecurDaily     ? 1
                                : frequency == kRecurWeekly  ? 2
                                : frequency == kRecurMonthly ? 3
                                : frequency == kRecurYearly  ? 4
                                                             : 0;
                (void)WriteNamed(kApptRecurrenceType, &value, kPropChanged);
            }
        }
    }
    value = SPropValue{};
    value.ulPropTag = PT_BOOLEAN;
    value.Value.b = recurring ? 1 : 0;
    (void)WriteNamed(kApptIsRecurring, &value, kPropChanged);

    if (const Calendar::StrValue* uid = TextOf(event->GetPropertyValue(Calendar::kPropertyUid))) {
        // Both identifiers come from this one object: first without an instance date, which is the
        // clean form shared by the series and its occurrences, then with the date of a single
        // occurrence.
        const std::unique_ptr<GlobalObjectId> id = UidToGlobalObjectId(uid->GetString().c_str());
        const std::optional<std::vector<std::uint8_t>> clean =
            id != nullptr ? WriteGlobalObjectId(*id) : std::nullopt;
        if (clean) {
            SPropValue bytes{};
            bytes.ulPropTag = PT_BINARY;
            bytes.Value.bin.cb = static_cast<ULONG>(clean->size());
            bytes.Value.bin.lpb = const_cast<BYTE*>(clean->data());
            (void)WriteNamed(kMeetingCleanObjectUid, &bytes, kPropChanged);
            std::optional<std::vector<std::uint8_t>> instance;
            // The occurrence's day in the item's zone: a UTC RECURRENCE-ID may fall on the next
            // or the previous day there.
            if (recurrenceId != nullptr && LocalFields(*recurrenceId, &local)) {
                // Set only after the clean form was made; the other way round, the clean
                // identifier would carry the date and no longer match the series.
                id->year = local.wYear;
                id->month = static_cast<std::uint8_t>(local.wMonth);
                id->day = static_cast<std::uint8_t>(local.wDay);
                instance = WriteGlobalObjectId(*id);
            }
            // Without a readable RECURRENCE-ID both properties hold the same bytes.
            const std::vector<std::uint8_t>& global = instance ? *instance : *clean;
            bytes.Value.bin.cb = static_cast<ULONG>(global.size());
            bytes.Value.bin.lpb = const_cast<BYTE*>(global.data());
            (void)WriteNamed(kMeetingGlobalObjectUid, &bytes, kPropChanged);
        }
    }

    if (Component* alarm = event->GetComponent(Calendar::kComponentVAlarm)) {
        // ImportAlarm reads the end only for tasks, so null is enough here. Passing the zone used
        // for DTSTART keeps an all-day reminder at the same midnight as the start.
        result = ImportAlarm(alarm, dtstart, nullptr, false, zone);
        if (FAILED(result)) {
            return result;
        }
    }

    if (importMethod_ == kItipRequest) {
        std::uint16_t id = 0;
        const SPropValue* held = nullptr;
        if (target_.names && target_.names(kApptChangeHighlight, &id) && target_.list != nullptr &&
            target_.list->Lookup(PROP_TAG(PT_LONG, id), &held) != 0) {
            // Preset, because CustomNumber32 leaves it alone when the property is missing. A text
            // without a leading digit gives 0 and not 31.
            std::uint32_t mask = kAllChanged;
            (void)CustomNumber32(event, "X-SORVAN-CHANGES-MASK", &mask);
            value = SPropValue{};
            value.ulPropTag = PT_LONG;
            value.Value.l = static_cast<LONG>(mask);
            (void)WriteNamed(kApptChangeHighlight, &value, kPropChanged);
        }
    }

    // The last argument is false for a reply and a counter-proposal, for which the tests expect no
    // recipient rows.
    result = ImportAttendees(event, true, importMethod_ != kItipReply && importMethod_ != kItipCounter);
    if (FAILED(result)) {
        return result;
    }
    const char* messageClass = "IPM.Appointment";
    switch (importMethod_) {
        case kItipRequest:
            messageClass = "IPM.Schedule.Meeting.Request";
            break;
        case kItipReply:
            // PARTSTAT=ACCEPTED leads to Pos and DECLINED to Neg; what is neither, NEEDS-ACTION
            // included, is filed as tentative.
            messageClass = ReplyStatus() == 3   ? "IPM.Schedule.Meeting.Resp.Pos"
                           : ReplyStatus() == 4 ? "IPM.Schedule.Meeting.Resp.Neg"
                                                : "IPM.Schedule.Meeting.Resp.Tent";
            break;
        case kItipCancel:
            messageClass = "IPM.Schedule.Meeting.Canceled";
            break;
        case kItipCounter:
            messageClass = "IPM.Schedule.Meeting.Resp.Tent";
            break;
        // PUBLISH, ADD, REFRESH and a calendar without a method keep the appointment class.
        default:
            break;
    }
    // Unlike the writes above, a failure here becomes the result of the whole import.
    return WriteUtf8(PR_MESSAGE_CLASS_W, messageClass, kPropChanged);
}

}  // namespace sorvan::CalendarMapping
