// Recurrence and exceptions: Outlook's recurrence blob to RRULE, EXDATE and components with a
// RECURRENCE-ID, and back.
//
// Both directions keep one form for the days of a series: a deleted or changed occurrence, and
// UNTIL, are written as the series' DTSTART is (a date for all-day series, else the day's
// midnight plus StartTimeOffset in DTSTART's zone), so RFC 5545 readers match them to
// occurrences; the import reads either form and matches by day. A rule the blob cannot mean is
// refused (logged) rather than stored as another series.
#include "mapi/common/calendar/calendar_recurrence.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/ascii_case.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/duration_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/property.h"
#include "lib/calendar/recur_value.h"
#include "lib/calendar/str_value.h"
#include "lib/calendar/value_support.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/time_zone.h"
#include "platform/win32/utf.h"

namespace sorvan::CalendarMapping {

namespace {

using Calendar::Component;
using Calendar::DateTimeValue;
using Calendar::Property;
using Calendar::RecurValue;

// Times in the blob are minutes since midnight of 1 January 1601, so `x % 1440` is the time of day
// and `x - x % 1440` is the day's midnight: 1500 is 01:00 on 2 January 1601, and its midnight is
// 1440.
constexpr std::uint32_t kMinutesPerDay = 1440;
constexpr std::uint32_t kMinutesPerWeek = 10080;
// The days every month has: a pattern's later day of the month falls back to the month's last.
constexpr std::int32_t kFewestMonthDays = 28;
// The month lengths Outlook's month offsets count with (February of a leap year).
constexpr std::uint32_t kLeapMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Texts of an exception are kept below the 16-bit length fields of its record.
constexpr std::size_t kMostExceptionTextBytes = 65534;
// TRANSP knows just opaque and transparent, so this extension property carries the finer status
// (free, tentative, busy, out of office) in both directions.
constexpr const char* kBusyStatusName = "X-MICROSOFT-CDO-BUSYSTATUS";

// The minutes go through FILETIME without any zone conversion, so a local wall-clock time comes
// out as the same local time. False when the system finds no calendar date for them.
bool MinutesToFields(std::uint32_t minutes, SYSTEMTIME* fields) {
    const FILETIME time = FileTimeOfTicks(MinutesToFileTime(minutes));
    return FileTimeToSystemTime(&time, fields) != FALSE;
}

// The inverse of MinutesToFields, also free of zones. Fields that form no date give 0, the same
// number as midnight of 1 January 1601, which is why ImportRecurrence takes a start day of 0 as no
// date.
std::uint32_t FieldsToMinutes(const SYSTEMTIME& fields) {
    FILETIME time{};
    if (!SystemTimeToFileTime(&fields, &time)) {
        return 0;
    }
    return FileTimeToMinutes(FileTimeTicks(time));
}

// Minutes from the start of a leap year to the start of the month after `months` whole months: 2
// gives (31 + 29) * 1440 = 86400, the offset of March. The index wraps at 12 because a monthly
// period may be longer than a year.
std::uint32_t MonthOffset(std::uint32_t months) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < months; ++i) {
        sum += kLeapMonthDays[i % 12] * kMinutesPerDay;
    }
    return sum;
}

// BYDAY with the mask's weekdays and the week ordinal N (1-4, 5 for the last) as BYSETPOS. False,
// with nothing added, for a mask without a weekday: "the Nth of no day" names no occurrence, and a
// BYSETPOS without a BYDAY beside it is no rule a reader takes.
bool AddNth(RecurValue* rule, std::uint32_t mask, std::uint32_t ordinal) {
    if ((mask & 0x7F) == 0) {
        return false;
    }
    rule->SetByDayMask(0, mask & 0x7F);
    // An ordinal outside 1 to 4 becomes -1, the last such weekday of the month; 5 is the value
    // WeekOrdinal gives for -1 on the way back.
    rule->AddBySetPos(ordinal >= 1 && ordinal <= 4 ? static_cast<std::int32_t>(ordinal) : -1);
    return true;
}

// A missing property gives the same null as a failed cast, so callers need one test for both.
const DateTimeValue* DateValueOf(const Property* property) {
    return property != nullptr ? Calendar::AsDateTimeValue(property->GetValue()) : nullptr;
}

// The cast helper takes a non-const pointer; the result is const again, so nothing is changed
// through it.
const Calendar::StrValue* TextValueOf(const Calendar::Value* value) {
    return value != nullptr ? Calendar::AsStrValue(const_cast<Calendar::Value*>(value)) : nullptr;
}

// A text of an exception: bounded below its 16-bit length field, cut at a code point.
std::string BoundedText(const std::string& text, const char* what) {
    // The limit counts UTF-8 bytes. UTF-16 made from the bounded text has at most as many units as
    // that text has bytes, so the wide copy keeps within the same number.
    if (text.size() <= kMostExceptionTextBytes) {
        return text;
    }
    const std::size_t cut = Calendar::CutAtCodePoint(text, kMostExceptionTextBytes);
    LogWarning("CALENDAR: exception %s of %zu bytes cut to %zu", what, text.size(), cut);
    return text.substr(0, cut);
}

// The N of a month-nth pattern from a BYSETPOS or BYDAY ordinal; 0 for one the pattern cannot
// mean (the fifth would become the last, and the second-last and before have no N).
std::uint32_t WeekOrdinal(std::int32_t ordinal) {
    // The inverse of AddNth's ordinal: 3 stays 3 and -1 becomes 5, while 5 and -2 give 0, on which
    // the import refuses the rule.
    if (ordinal >= 1 && ordinal <= 4) {
        return static_cast<std::uint32_t>(ordinal);
    }
    return ordinal == -1 ? 5 : 0;
}

// Logs the reason and gives the one error code of a refused rule. ImportRecurrence fills its
// output as its last step, so returning this leaves the caller's pattern as it was.
HRESULT Refuse(const char* why) {
    LogWarning("CALENDAR: recurrence not imported: %s", why);
    return E_INVALIDARG;
}

}  // namespace

// The midnight of a calendar day in blob minutes: 2 January 1601 gives 1440. A day the calendar
// lacks, such as 30 February, gives 0.
std::uint32_t DayMinutes(int year, int month, int day) {
    SYSTEMTIME fields{};
    fields.wYear = static_cast<WORD>(year);
    fields.wMonth = static_cast<WORD>(month);
    fields.wDay = static_cast<WORD>(day);
    return FieldsToMinutes(fields);
}

// Translates frequency, interval, BYxxx parts and week start, but neither COUNT nor UNTIL, which
// callers set themselves. The export writes the result; the import uses it to list the occurrences
// its new pattern stands for, so both must read the pattern alike. False for an unknown frequency
// or an nth pattern without a weekday, and the rule may then be partly filled.
bool PatternToRule(const RecurrencePattern& pattern, RecurValue* rule) {
    // Capped so that a huge unsigned period cannot turn into a negative interval.
    const std::int32_t period =
        static_cast<std::int32_t>(std::min<std::uint32_t>(pattern.period, 0x7FFFFFFF));
    switch (pattern.recurFrequency) {
        case kRecurDaily:
            rule->SetFreq(Calendar::kFreqDaily);
            // A daily pattern with a weekday mask is given by BYDAY alone, and its period is not
            // read. In the plain daily pattern the period holds the interval.
            if (pattern.patternType == 1) {
                rule->SetByDayMask(0, pattern.patternTypeSpecific[0] & 0x7F);
            } else if (pattern.patternType == 0) {
                // A daily period is in minutes: 4320 / 1440 is every 3 days. A period below one
                // day would divide to 0, so the interval is held at 1 or more.
                rule->SetInterval(
                    std::max<std::int32_t>(1, period / static_cast<std::int32_t>(kMinutesPerDay)));
            }
            break;
        case kRecurWeekly:
            rule->SetFreq(Calendar::kFreqWeekly);
            if (pattern.patternType == 1) {
                rule->SetByDayMask(0, pattern.patternTypeSpecific[0] & 0x7F);
                // Unlike the daily period, the weekly one already counts whole units, here weeks.
                rule->SetInterval(period);
            }
            break;
        case kRecurMonthly:
        case kRecurYearly: {
            const bool yearly = pattern.recurFrequency == kRecurYearly;
            rule->SetFreq(yearly ? Calendar::kFreqYearly : Calendar::kFreqMonthly);
            // Both kinds keep the period in months, so a yearly period of 24 is an INTERVAL of 2.
            rule->SetInterval(yearly ? period / 12 : period);
            if (pattern.patternType == 2) {
                const auto day =
                    static_cast<std::int32_t>(std::min<std::uint32_t>(pattern.patternTypeSpecific[0], 31));
                if (day > kFewestMonthDays) {
                    // The pattern's day 29 to 31 falls on the last day of a shorter month, where
                    // BYMONTHDAY alone would skip that month: the last of the days from the 28th
                    // to it that the month has.
                    for (std::int32_t each = kFewestMonthDays; each <= day; ++each) {
                        rule->AddByMonthDay(each);
                    }
                    // For day 31 the list is 28, 29, 30, 31. April has the first three, so -1
                    // picks the 30th; February of a common year has just the 28th.
                    // ImportRecurrence recognizes exactly this shape and turns it back into the
                    // single day.
                    rule->AddBySetPos(-1);
                } else {
                    rule->AddByMonthDay(day);
                }
            } else if (pattern.patternType == 3) {
                if (!AddNth(rule, pattern.patternTypeSpecific[0], pattern.patternTypeSpecific[1])) {
                    return false;
                }
            } else if (pattern.patternType == 4) {
                // Pattern type 4 is the last day of the month whatever its length, so it needs no
                // list of days.
                rule->AddByMonthDay(-1);
            }
            if (yearly && (pattern.patternType >= 2 && pattern.patternType <= 4)) {
                // The month is held as an offset into the year, 86400 for March. Without BYMONTH,
                // RFC 5545 would apply a yearly BYMONTHDAY to every month and a yearly BYDAY to
                // the whole year.
                rule->AddByMonth(MonthFromYearMinutes(pattern.firstDateTime));
            }
            break;
        }
        default:
            return false;
    }
    // The week start matters once weeks are skipped: it decides which days belong to the same week
    // of an every-second-week rule.
    rule->SetWeekStart(static_cast<int>(pattern.firstDOW));
    return true;
}

// Adds one time of the series, given in local minutes, in the form DTSTART has: a date for all-day
// series, local time with TZID when the zone has a name, else UTC. EXDATE, RECURRENCE-ID and the
// DTSTART and DTEND of changed occurrences all pass through here, so their forms agree. Calling it
// again on the same property adds a further value, as EXDATE needs.
bool CalendarMapper::AddSeriesTime(Property* property, std::uint32_t minutes, bool allDay) {
    SYSTEMTIME local{};
    if (!MinutesToFields(minutes, &local)) {
        return false;
    }
    auto value = std::make_unique<DateTimeValue>(allDay ? 1 : 0);
    if (allDay) {
        value->SetFields(local.wYear, local.wMonth, local.wDay, 0, 0, 0, false);
        value->SetDateOnly(1);
        property->SetParameter(Calendar::kParameterValue, Calendar::kValueDate);
    } else if (hasZoneName_) {
        value->SetFields(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
                         false);
        property->SetParameter(Calendar::kParameterTzId, new Calendar::QuotedStrValue(zoneName_.c_str()));
    } else {
        SYSTEMTIME universal{};
        // A null zone makes Windows use the machine's current time zone; ExportRecurrence makes
        // the same choice for UNTIL.
        if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal)) {
            return false;
        }
        value->SetFields(universal.wYear, universal.wMonth, universal.wDay, universal.wHour,
                         universal.wMinute, universal.wSecond, true);
    }
    // The property takes ownership when it accepts the value, so the pointer is released after
    // success; on failure the unique_ptr still frees it.
    if (!property->AddValue(value.get(), 0)) {
        return false;
    }
    value.release();
    return true;
}

// Parses the blob, then writes EXDATE and RRULE into `component`. With `kept` set, the parsed
// pattern is handed over on success, so the caller can pass it to ExportExceptions without parsing
// again; on failure `kept` is left as it was.
HRESULT CalendarMapper::ExportRecurrence(Component* component, std::size_t size, const BYTE* bytes,
                                         bool allDay, std::unique_ptr<AppointmentRecurrencePattern>* kept) {
    std::unique_ptr<AppointmentRecurrencePattern> parsed = ParseAppointmentRecurrence(size, bytes);
    if (parsed == nullptr) {
        return E_INVALIDARG;
    }
    const RecurrencePattern& pattern = parsed->pattern;
    auto rule = std::make_unique<RecurValue>();
    if (!PatternToRule(pattern, rule.get())) {
        component->AddValueProperty(Calendar::kPropertyRRule, rule.release());
        return E_INVALIDARG;
    }
    // Held below 1440 so that midnight plus the offset stays on the same day; a larger offset
    // would move each EXDATE to a later day, where it matches no occurrence.
    const std::uint32_t timeOfDay =
        allDay ? 0 : std::min<std::uint32_t>(parsed->startTimeOffset, kMinutesPerDay - 1);

    if (!pattern.deletedInstanceDates.empty()) {
        auto exdate = std::make_unique<Property>(Calendar::kPropertyExDate);
        for (const std::uint32_t day : pattern.deletedInstanceDates) {
            // Rounds down to midnight first, so a stored time of day is not counted twice: 1500
            // becomes 1440 before the series' own time is added.
            const std::uint32_t midnight = day - day % kMinutesPerDay;
            // Compared by subtraction because the sum itself could wrap past 32 bits and name a
            // day near 1601.
            if (midnight > 0xFFFFFFFFu - timeOfDay ||
                !AddSeriesTime(exdate.get(), midnight + timeOfDay, allDay)) {
                return E_INVALIDARG;
            }
        }
        component->AddProperty(exdate.release());
    }

    if (pattern.endType == kEndByDate) {
        // The end of the last local day: every occurrence of that day is before it.
        SYSTEMTIME last{};
        if (!MinutesToFields(pattern.endDate, &last)) {
            return E_INVALIDARG;
        }
        if (allDay) {
            auto until = std::make_unique<DateTimeValue>(1);
            until->SetFields(last.wYear, last.wMonth, last.wDay, 0, 0, 0, false);
            until->SetDateOnly(1);
            rule->SetUntil(until.release());
        } else {
            // The end of the local day is taken before the conversion, since RFC 5545 wants UNTIL
            // in UTC when DTSTART has a zone. Converting midnight instead would cut off the last
            // day's occurrence.
            last.wHour = 23;
            last.wMinute = 59;
            last.wSecond = 59;
            SYSTEMTIME universal{};
            if (!TzSpecificLocalTimeToSystemTime(hasZoneName_ ? &zone_ : nullptr, &last, &universal)) {
                return E_INVALIDARG;
            }
            rule->SetUntil(universal.wYear, universal.wMonth, universal.wDay, universal.wHour,
                           universal.wMinute, universal.wSecond);
        }
    } else if (pattern.endType == kEndAfterCount) {
        // Capped for the signed COUNT, which would otherwise turn negative above 0x7FFFFFFF.
        rule->SetCount(
            static_cast<std::int32_t>(std::min<std::uint32_t>(pattern.occurrenceCount, 0x7FFFFFFF)));
    }
    // Added after UNTIL or COUNT is set, so an end date that cannot be converted returns before
    // the component gets an endless rule. The component owns the rule from here.
    component->AddValueProperty(Calendar::kPropertyRRule, rule.release());
    if (kept != nullptr) {
        *kept = std::move(parsed);
    }
    return S_OK;
}

// Replaces in `target` just what the change's flags name; the rest stays as copied from the
// series. Each part removes the inherited property before adding its own, or the component would
// carry two. `extended` may be null, and the narrow texts are then used.
void CalendarMapper::ApplyOverrides(Component* target, const ExceptionInfo& info,
                                    const ExtendedException* extended) {
    if ((info.overrideFlags & kOverrideSubject) != 0) {
        // The wide text wins because its encoding is certain; the narrow one is passed on as its
        // bytes stand.
        const std::string text = extended != nullptr && !extended->wideSubject.empty()
                                     ? win32::Utf16ToUtf8(extended->wideSubject)
                                     : info.subject;
        target->RemoveProperties(Calendar::kPropertySummary);
        target->AddTextProperty(Calendar::kPropertySummary, text.c_str());
    }
    if ((info.overrideFlags & kOverrideLocation) != 0) {
        const std::string text = extended != nullptr && !extended->wideLocation.empty()
                                     ? win32::Utf16ToUtf8(extended->wideLocation)
                                     : info.location;
        target->RemoveProperties(Calendar::kPropertyLocation);
        target->AddTextProperty(Calendar::kPropertyLocation, text.c_str());
    }
    if ((info.overrideFlags & kOverrideBusyStatus) != 0) {
        // These defaults serve status 1 and any unknown code. Free changes just the busy text,
        // while busy and out of office also make the time opaque.
        const char* transp = "TRANSPARENT";
        const char* busy = "TENTATIVE";
        switch (info.busyStatus) {
            case 0:
                busy = "FREE";
                break;
            case 2:
                transp = "OPAQUE";
                busy = "BUSY";
                break;
            case 3:
                transp = "OPAQUE";
                busy = "OOF";
                break;
            default:
                break;
        }
        target->RemoveProperties(Calendar::kPropertyTransp);
        target->AddTextProperty(Calendar::kPropertyTransp, transp);
        Calendar::Iterator* cursor = nullptr;
        // The search leaves the cursor on the property it found, and the removal works at that
        // cursor. The cursor is freed whether or not there was a match.
        if (target->FindCustomProperty(kBusyStatusName, &cursor) != nullptr) {
            target->RemovePropertyAt(&cursor);
        }
        Component::FreeIterator(&cursor);
        auto* property = new Calendar::CustomProperty(kBusyStatusName);
        target->AddProperty(property, new Calendar::StrValueRestricted(busy));
    }
    // Either flag drops the alarms inherited from the series, so a change that turns the reminder
    // off ends with none.
    if ((info.overrideFlags & (kOverrideReminder | kOverrideReminderDelta)) != 0) {
        target->RemoveComponents(Calendar::kComponentVAlarm);
        // When just the lead time is overridden, the record does not say whether the reminder is
        // on, so it counts as on: a delta of 15 alone gives an alarm 15 minutes before the start.
        // A delta of 0 adds no alarm.
        const bool set = (info.overrideFlags & kOverrideReminder) == 0 || info.reminderSet != 0;
        if (set && info.reminderDelta != 0) {
            const auto minutes =
                static_cast<std::int32_t>(std::min<std::uint32_t>(info.reminderDelta, 0x7FFFFFFF));
            target->AddComponent(LeadAlarm(minutes, "DISPLAY").release());
        }
    }
}

// Writes each changed occurrence as a copy of `master` with its own times and a RECURRENCE-ID,
// added to `root`. For a reply no copy is made: `master` itself becomes the changed occurrence.
// Call it with the pattern ExportRecurrence kept and the same `allDay`, or the identifiers will
// not match the series.
HRESULT CalendarMapper::ExportExceptions(Component* root, Component* master,
                                         const AppointmentRecurrencePattern& pattern, bool allDay,
                                         bool reply) {
    if (pattern.exceptions.empty()) {
        return S_OK;
    }
    // The same capped offset as in ExportRecurrence, so that RECURRENCE-ID and EXDATE name an
    // occurrence by the same time.
    const std::uint32_t timeOfDay =
        allDay ? 0 : std::min<std::uint32_t>(pattern.startTimeOffset, kMinutesPerDay - 1);
    // The identifier is built from the original day and the series' time of day, not from the time
    // stored in the record. One already present is removed first, since a component may have just
    // one.
    const auto recurrenceId = [&](Component* target, const ExceptionInfo& info) {
        target->RemoveProperties(Calendar::kPropertyRecurrenceId);
        auto property = std::make_unique<Property>(Calendar::kPropertyRecurrenceId);
        const std::uint32_t midnight = info.originalStartDate - info.originalStartDate % kMinutesPerDay;
        if (!AddSeriesTime(property.get(), midnight + timeOfDay, allDay)) {
            return false;
        }
        target->AddProperty(property.release());
        return true;
    };
    // A reply concerns one occurrence, so just the first change is read, and the start and end
    // already in `master` are kept.
    if (reply) {
        const ExceptionInfo& info = pattern.exceptions.front();
        if (!recurrenceId(master, info)) {
            return E_INVALIDARG;
        }
        ApplyOverrides(master, info, pattern.extended.empty() ? nullptr : &pattern.extended.front());
        return S_OK;
    }
    for (std::size_t i = 0; i < pattern.exceptions.size(); ++i) {
        const ExceptionInfo& info = pattern.exceptions[i];
        // Cloning keeps what the change does not mention, the UID that ties it to the series
        // included. The rule and its EXDATEs must go, or the copy would itself recur; start, end
        // and RECURRENCE-ID are set anew below.
        std::unique_ptr<Component> copy(master->Clone());
        for (const int kind :
             {Calendar::kPropertyRRule, Calendar::kPropertyExDate, Calendar::kPropertyDtStart,
              Calendar::kPropertyDtEnd, Calendar::kPropertyRecurrenceId}) {
            copy->RemoveProperties(kind);
        }
        auto start = std::make_unique<Property>(Calendar::kPropertyDtStart);
        auto end = std::make_unique<Property>(Calendar::kPropertyDtEnd);
        // Times that cannot be converted end the export here. The current copy is freed, while
        // copies of earlier changes stay in `root`.
        if (!AddSeriesTime(start.get(), info.startDateTime, allDay) ||
            !AddSeriesTime(end.get(), info.endDateTime, allDay) || !recurrenceId(copy.get(), info)) {
            return E_INVALIDARG;
        }
        copy->AddProperty(start.release());
        copy->AddProperty(end.release());
        // Changes and extended records are paired by index. When there are fewer extended records,
        // the later changes use their narrow texts.
        ApplyOverrides(copy.get(), info, i < pattern.extended.size() ? &pattern.extended[i] : nullptr);
        root->AddComponent(copy.release());
    }
    return S_OK;
}

// Gives the value as wall-clock time in the series' zone, the clock the blob counts in. `local` is
// written on success alone.
bool CalendarMapper::LocalFields(const DateTimeValue& value, SYSTEMTIME* local) const {
    SYSTEMTIME fields{};
    fields.wYear = static_cast<WORD>(value.GetYear());
    fields.wMonth = static_cast<WORD>(value.GetMonth());
    fields.wDay = static_cast<WORD>(value.GetDay());
    if (!value.IsDateOnly()) {
        fields.wHour = static_cast<WORD>(value.GetHour());
        fields.wMinute = static_cast<WORD>(value.GetMinute());
        fields.wSecond = static_cast<WORD>(value.GetSecond());
    }
    // The range is checked on the original numbers, not on the 16-bit fields: a year of 67537
    // would be cut to 2001 and look valid. 1601 to 30827 are the years SYSTEMTIME can hold.
    if (value.GetYear() < 1601 || value.GetYear() > 30827 || !value.IsValidDay() || value.GetHour() < 0 ||
        value.GetHour() > 23 || value.GetMinute() < 0 || value.GetMinute() > 59 || value.GetSecond() < 0 ||
        value.GetSecond() > 59) {
        return false;
    }
    // Values not marked UTC are taken as local already. A bare date is not converted, because a
    // shift by the zone's offset could move it to the neighbouring day.
    if (value.IsUtc() && !value.IsDateOnly()) {
        SYSTEMTIME converted{};
        if (!SystemTimeToTzSpecificLocalTime(&zone_, &fields, &converted)) {
            return false;
        }
        fields = converted;
    }
    *local = fields;
    return true;
}

// Turns one component into the two records the blob keeps for a change. Start, end and
// RECURRENCE-ID must all be readable; otherwise it returns before touching the outputs, and
// ImportRecurrence leaves that component out.
HRESULT CalendarMapper::ImportException(Component* component, ExceptionInfo* info,
                                        ExtendedException* extended) {
    const DateTimeValue* start = DateValueOf(component->GetProperty(Calendar::kPropertyDtStart));
    const DateTimeValue* end = DateValueOf(component->GetProperty(Calendar::kPropertyDtEnd));
    const DateTimeValue* original = DateValueOf(component->GetProperty(Calendar::kPropertyRecurrenceId));
    SYSTEMTIME startFields{};
    SYSTEMTIME endFields{};
    SYSTEMTIME originalFields{};
    if (start == nullptr || end == nullptr || original == nullptr || !LocalFields(*start, &startFields) ||
        !LocalFields(*end, &endFields) || !LocalFields(*original, &originalFields)) {
        return E_INVALIDARG;
    }
    *info = ExceptionInfo{};
    *extended = ExtendedException{};
    info->startDateTime = FieldsToMinutes(startFields);
    info->endDateTime = FieldsToMinutes(endFields);
    // The original occurrence's start, its time of day included, as Outlook's records hold it.
    info->originalStartDate = FieldsToMinutes(originalFields);
    extended->changeHighlightSize = 4;
    extended->changeHighlightValue = 0;
    info->overrideFlags = 0x0200;

    if (const Calendar::StrValue* summary =
            TextValueOf(component->GetPropertyValue(Calendar::kPropertySummary))) {
        info->overrideFlags |= kOverrideSubject;
        info->subject = BoundedText(summary->GetString(), "subject");
        // Made from the bounded text, not from the original, so that the narrow and wide subjects
        // end at the same character.
        extended->wideSubject = win32::Utf8ToUtf16(info->subject);
    }
    info->meetingType = 0;
    const Calendar::DurationValue* trigger = nullptr;
    if (Component* alarm = component->GetComponent(Calendar::kComponentVAlarm)) {
        trigger = Calendar::AsDurationValue(alarm->GetPropertyValue(Calendar::kPropertyTrigger));
    }
    if (trigger != nullptr) {
        info->overrideFlags |= kOverrideReminderDelta | kOverrideReminder;
        info->reminderSet = 1;
        // Summed in 64 bits so that large parts cannot overflow before the clamp; seconds are not
        // counted. 1 day, 2 hours and 30 minutes make 1440 + 120 + 30 = 1590.
        const std::int64_t minutes = static_cast<std::int64_t>(trigger->GetWeeks()) * 10080 +
                                     static_cast<std::int64_t>(trigger->GetDays()) * 1440 +
                                     static_cast<std::int64_t>(trigger->GetHours()) * 60 +
                                     trigger->GetMinuteCount();
        info->reminderDelta = static_cast<std::uint32_t>(std::clamp<std::int64_t>(minutes, 0, 0x7FFFFFFF));
    } else {
        // The flag is set although there is no reminder: it records that this occurrence has none.
        // Without it the occurrence would follow the reminder of the series.
        info->overrideFlags |= kOverrideReminder;
        info->reminderSet = 0;
        info->reminderDelta = 0;
    }
    if (const Calendar::StrValue* location =
            TextValueOf(component->GetPropertyValue(Calendar::kPropertyLocation))) {
        info->overrideFlags |= kOverrideLocation;
        info->location = BoundedText(location->GetString(), "location");
        extended->wideLocation = win32::Utf8ToUtf16(info->location);
    }
    if (const Calendar::StrValue* busy = TextValueOf(component->GetCustomPropertyValue(kBusyStatusName))) {
        const std::string& text = busy->GetString();
        info->overrideFlags |= kOverrideBusyStatus;
        // The reverse of the codes in ApplyOverrides, without regard to case; any other text, FREE
        // included, is 0. Without the property the flag stays unset and the occurrence keeps the
        // status of the series.
        info->busyStatus = AsciiEqualIgnoreCase(text, "OOF")         ? 3
                           : AsciiEqualIgnoreCase(text, "BUSY")      ? 2
                           : AsciiEqualIgnoreCase(text, "TENTATIVE") ? 1
                                                                     : 0;
    }
    info->overrideFlags |= kOverrideAttachment;
    info->attachment = 0;
    info->subType = 0;
    // The extended record holds these dates just when it also holds a wide subject or location, so
    // they are filled under the same condition.
    if ((info->overrideFlags & (kOverrideSubject | kOverrideLocation)) != 0) {
        extended->startDateTime = info->startDateTime;
        extended->endDateTime = info->endDateTime;
        extended->originalStartDate = info->originalStartDate;
    }
    return S_OK;
}

// Checks that the pattern can express the RRULE, fills frequency and phase, then works out the
// end, the deleted days and the changed occurrences. `start` is the series' local start.
// Everything is built in a local result, so a refused rule leaves `out` untouched. `root` may be
// null, and the series then has no changed occurrences.
HRESULT CalendarMapper::ImportRecurrence(Component* component, AppointmentRecurrencePattern* out,
                                         Component* root, bool eventMode, const SeriesStart& start) {
    RecurValue* rule = Calendar::AsRecurValue(component->GetPropertyValue(Calendar::kPropertyRRule));
    if (rule == nullptr) {
        return Refuse("no RRULE");
    }
    const std::uint32_t d0 = DayMinutes(start.year, start.month, start.day);
    if (d0 == 0 || start.hour < 0 || start.hour > 23 || start.minute < 0 || start.minute > 59) {
        return Refuse("the start is no time");
    }
    const DateTimeValue startValue(start.year, start.month, start.day, start.hour, start.minute, 0, true);
    const int weekday = startValue.GetWeekDay();
    const int weekStart = rule->GetWeekStart();
    // Days from the start of the week to the series' start. The 7 keeps the difference from going
    // negative: weekday 0 with week start 1 gives (0 - 1 + 7) % 7 = 6.
    const std::uint32_t weekOffset = static_cast<std::uint32_t>((weekday - weekStart + 7) % 7);

    for (const Calendar::RecurList list : {Calendar::kBySecond, Calendar::kByMinute, Calendar::kByHour,
                                           Calendar::kByYearDay, Calendar::kByWeekNo}) {
        if (rule->GetList(list) != nullptr) {
            return Refuse("a BYxxx list the pattern has no field for");
        }
    }
    // Outlook keeps every 1 to 999 days, and 1 to 99 weeks, months or years.
    const std::int32_t interval = rule->GetInterval();
    const int freq = rule->GetFreq();
    // The wider limit of 999 is for plain daily rules. A daily rule with BYDAY falls under 99 here
    // and must have an interval of exactly 1 further down.
    const bool days = freq == Calendar::kFreqDaily && rule->GetByDay() == nullptr;
    if (interval < 1 || interval > (days ? 999 : 99)) {
        return Refuse("an INTERVAL the pattern cannot hold");
    }
    const auto period = static_cast<std::uint32_t>(interval);
    if (freq != Calendar::kFreqYearly && rule->GetByMonth() != nullptr) {
        return Refuse("BYMONTH outside a yearly rule");
    }
    if ((freq == Calendar::kFreqDaily || freq == Calendar::kFreqWeekly) &&
        (rule->GetByMonthDay() != nullptr || rule->GetBySetPos() != nullptr)) {
        return Refuse("BYMONTHDAY or BYSETPOS in a daily or weekly rule");
    }

    AppointmentRecurrencePattern result;
    RecurrencePattern& pattern = result.pattern;
    pattern.readerVersion = 0x3004;
    pattern.writerVersion = 0x3004;
    pattern.calendarType = 0;
    pattern.slidingFlag = 0;
    std::uint32_t mask = 0;
    // Month-nth patterns: the mask and N of BYDAY with BYSETPOS, or of a single BYDAY with an
    // ordinal; false for what N cannot mean.
    const auto nth = [&](std::uint32_t* ordinal) {
        // The rule must have a BYDAY when this is called, as the month branch checks first; the
        // list is used below without a null test.
        const Calendar::RecurDays* days = rule->GetByDay();
        if (const Calendar::RecurNumbers* positions = rule->GetBySetPos()) {
            if (!rule->GetByDayMask(&mask, 0)) {
                return false;
            }
            *ordinal = WeekOrdinal(*positions->begin());
        } else {
            if (days->size() != 1) {
                return false;
            }
            // A single 2TU gives the bit of its weekday and N = 2. A 5TU gives N = 0 and is
            // refused, because the pattern's 5 means the last one.
            mask = 1u << days->begin()->weekday;
            *ordinal = WeekOrdinal(days->begin()->ordinal);
        }
        return *ordinal != 0;
    };
    switch (freq) {
        case Calendar::kFreqDaily:
            pattern.recurFrequency = kRecurDaily;
            if (rule->GetByDay() != nullptr) {
                // With a weekday mask the pattern has no place for a day interval; its period is
                // fixed at 1.
                if (interval != 1 || !rule->GetByDayMask(&mask, 0)) {
                    return Refuse("a daily BYDAY rule with an interval or ordinals");
                }
                pattern.patternType = 1;
                pattern.patternTypeSpecific[0] = mask;
                pattern.period = 1;
                // The phase is the start of the week that holds the start day, within a one-week
                // cycle. Thursday 11 January 1601 is minute 14400; with weeks from Monday the
                // offset is 3 days, and 14400 - 4320 = 10080, which leaves 0.
                pattern.firstDateTime = (d0 - weekOffset * kMinutesPerDay) % kMinutesPerWeek;
            } else {
                pattern.patternType = 0;
                pattern.period = period * kMinutesPerDay;
                // The phase tells which day of each cycle is meant: every 3 days from minute 14400
                // gives 14400 % 4320 = 1440, the second day of the cycle.
                pattern.firstDateTime = d0 % pattern.period;
            }
            break;
        case Calendar::kFreqWeekly:
            pattern.recurFrequency = kRecurWeekly;
            // The second argument stands in for a missing BYDAY: a weekly rule then recurs on the
            // start's weekday.
            if (!rule->GetByDayMask(&mask, 1u << weekday)) {
                return Refuse("a weekly BYDAY with ordinals");
            }
            pattern.patternType = 1;
            pattern.period = period;
            // As in the daily case, but the cycle is `period` weeks long. The Thursday of minute
            // 14400 in an every-second-week rule gives 10080 % 20160 = 10080, the second week of
            // the pair; a wrong phase would shift the series by a week.
            pattern.firstDateTime = (d0 - weekOffset * kMinutesPerDay) % (period * kMinutesPerWeek);
            pattern.patternTypeSpecific[0] = mask;
            break;
        case Calendar::kFreqMonthly:
        case Calendar::kFreqYearly: {
            const bool yearly = freq == Calendar::kFreqYearly;
            pattern.recurFrequency = yearly ? kRecurYearly : kRecurMonthly;
            if (yearly) {
                // Without BYMONTH a yearly rule recurs in the start's month on the start's day;
                // its BYMONTHDAY or BYDAY would count through the whole year.
                const Calendar::RecurNumbers* months = rule->GetByMonth();
                if (months == nullptr && (rule->GetByMonthDay() != nullptr || rule->GetByDay() != nullptr ||
                                          rule->GetBySetPos() != nullptr)) {
                    return Refuse("a yearly BYMONTHDAY or BYDAY without BYMONTH");
                }
                const int month = months != nullptr ? *months->begin() : start.month;
                // The yearly phase is just the month's offset into a leap year, 86400 for March,
                // from which PatternToRule takes BYMONTH again.
                pattern.firstDateTime = MonthOffset(static_cast<std::uint32_t>(month - 1));
                pattern.period = 12 * period;
            } else {
                // Counts months from January 1601, and the remainder is the phase. Every 3 months
                // from May 2024: 423 * 12 + 4 = 5080, 5080 % 3 = 1, so the offset is one month,
                // 44640 minutes.
                const auto months = static_cast<std::uint32_t>((start.year - 1601) * 12 + start.month - 1);
                pattern.firstDateTime = MonthOffset(months % period);
                pattern.period = period;
            }
            if (const Calendar::RecurNumbers* days = rule->GetByMonthDay()) {
                // The last of the days from the 28th to D a month has is the pattern's day D (29
                // to 31), as the export writes it.
                const Calendar::RecurNumbers* positions = rule->GetBySetPos();
                const std::int32_t lastDay = *days->rbegin();
                // For D = 30 the rule must list 28, 29, 30, which is 30 - 28 + 1 = 3 days, with
                // BYSETPOS of -1 alone. Other mixes of BYMONTHDAY with BYSETPOS are refused below.
                const bool toLastDay =
                    rule->GetByDay() == nullptr && positions != nullptr &&
                    *positions == Calendar::RecurNumbers{-1} && lastDay > kFewestMonthDays && lastDay <= 31 &&
                    *days->begin() == kFewestMonthDays &&
                    days->size() == static_cast<std::size_t>(lastDay - kFewestMonthDays + 1);
                if (!toLastDay && (rule->GetByDay() != nullptr || positions != nullptr)) {
                    return Refuse("BYMONTHDAY with BYDAY or BYSETPOS");
                }
                const std::int32_t day = toLastDay ? lastDay : *days->begin();
                // From the month's end the pattern can name just the last day; -2 and earlier are
                // refused.
                if (day == -1) {
                    pattern.patternType = 4;
                } else if (day >= 1) {
                    pattern.patternType = 2;
                    pattern.patternTypeSpecific[0] = static_cast<std::uint32_t>(day);
                } else {
                    return Refuse("a BYMONTHDAY counted from the end");
                }
            } else if (rule->GetByDay() != nullptr) {
                std::uint32_t ordinal = 0;
                if (!nth(&ordinal)) {
                    return Refuse("a monthly or yearly BYDAY without one week ordinal the pattern can mean");
                }
                pattern.patternType = 3;
                pattern.patternTypeSpecific[0] = mask;
                // The mask goes in the first field and N in the second, the order in which
                // PatternToRule hands them to AddNth.
                pattern.patternTypeSpecific[1] = ordinal;
            } else if (rule->GetBySetPos() != nullptr) {
                return Refuse("BYSETPOS without BYDAY");
            } else {
                // The start's day of the month.
                pattern.patternType = 2;
                pattern.patternTypeSpecific[0] = static_cast<std::uint32_t>(start.day);
            }
            break;
        }
        default:
            return Refuse("a frequency below DAILY");
    }

    // The values of a series without end; UNTIL or COUNT below replaces them. UNTIL is looked at
    // first, so COUNT is not read in a rule that has both.
    pattern.endType = kEndNever;
    pattern.occurrenceCount = 10;
    pattern.endDate = kNoEndDate;
    pattern.firstDOW = static_cast<std::uint32_t>(weekStart);
    const std::uint32_t timeOfDay = static_cast<std::uint32_t>(start.hour * 60 + start.minute);
    if (const DateTimeValue* until = rule->GetUntil()) {
        SYSTEMTIME local{};
        if (!LocalFields(*until, &local)) {
            return Refuse("UNTIL is no time");
        }
        pattern.endType = kEndByDate;
        if (until->IsDateOnly()) {
            pattern.endDate = DayMinutes(local.wYear, local.wMonth, local.wDay);
        } else {
            // The last day whose occurrence is not after UNTIL.
            const std::uint32_t minutes = FieldsToMinutes(local);
            // With occurrences at 10:00 (600) and UNTIL at 09:00 on day 20, 29340 - 600 = 28740
            // rounds down to 27360, which is day 19: the occurrence of day 20 comes after UNTIL.
            // The test keeps the unsigned difference from wrapping.
            const std::uint32_t last = minutes >= timeOfDay ? minutes - timeOfDay : 0;
            pattern.endDate = last - last % kMinutesPerDay;
        }
        // A series ended by a date keeps its number of occurrences too, as Outlook writes it
        // (and shows it); the enumeration stops at the last day, and at its own 999 values.
        RecurValue meant;
        SYSTEMTIME lastDay{};
        // Counts what the stored pattern means rather than what the RRULE says, so the number
        // agrees with the series a reader of the blob will see.
        if (PatternToRule(pattern, &meant) && MinutesToFields(pattern.endDate, &lastDay)) {
            // The window closes at the last second of the last day, so that day's occurrence is
            // counted at any time of day. Start and window are wall-clock numbers built alike and
            // can be compared directly.
            const DateTimeValue windowEnd(lastDay.wYear, lastDay.wMonth, lastDay.wDay, 23, 59, 59, true);
            std::uint32_t count = 0;
            for (std::unique_ptr<DateTimeValue> each(
                     meant.FirstOccurrence(&startValue, &startValue, &windowEnd));
                 each != nullptr; each.reset(meant.NextOccurrence())) {
                ++count;
            }
            pattern.occurrenceCount = count;
        }
    } else if (rule->GetCount() != 0) {
        if (rule->GetCount() > kMostOccurrences) {
            return Refuse("COUNT above the occurrences a series keeps");
        }
        pattern.endType = kEndAfterCount;
        pattern.occurrenceCount = static_cast<std::uint32_t>(rule->GetCount());
        // The day of the last occurrence of what the pattern means.
        RecurValue meant;
        PatternToRule(pattern, &meant);
        // PatternToRule sets no COUNT, so without this line the walk below would have no end of
        // its own.
        meant.SetCount(rule->GetCount());
        pattern.endDate = d0;
        std::unique_ptr<DateTimeValue> last(meant.FirstOccurrence(&startValue, &startValue, nullptr));
        // Each result replaces the one before, and the last day seen remains as the end date. If
        // the pattern yields no occurrence, the end date stays the start day.
        while (last != nullptr) {
            pattern.endDate = DayMinutes(last->GetYear(), last->GetMonth(), last->GetDay());
            last.reset(meant.NextOccurrence());
        }
    }

    std::vector<std::uint32_t> deleted;
    Calendar::Iterator* cursor = nullptr;
    bool stop = false;
    for (Property* exdate = component->FirstProperty(&cursor, Calendar::kPropertyExDate);
         exdate != nullptr && !stop; exdate = component->NextProperty(&cursor)) {
        for (const Calendar::Value* value = exdate->GetValue(); value != nullptr; value = value->GetNext()) {
            const DateTimeValue* date = Calendar::AsDateTimeValue(value);
            SYSTEMTIME local{};
            if (date == nullptr || !LocalFields(*date, &local)) {
                stop = true;
                break;
            }
            // Just the day is kept, after the move to the series' zone: 23:30 UTC in a zone two
            // hours ahead names the next day.
            deleted.push_back(DayMinutes(local.wYear, local.wMonth, local.wDay));
        }
    }
    // The cursor is freed here because the walk over the components below uses the same variable.
    Component::FreeIterator(&cursor);
    pattern.startDate = d0;

    result.readerVersion2 = 0x3006;
    result.writerVersion2 = 0x3009;
    result.startTimeOffset = timeOfDay;
    // Counted from the midnight of the start day, so it passes 1440 when the item runs past
    // midnight: 23:00 for two hours gives 1380 + 120 = 1500. The cap keeps the sum within 32 bits.
    result.endTimeOffset = timeOfDay + std::min<std::uint32_t>(start.durationMinutes, 0x7FFFFFFF);

    // The changed occurrences: the other components of the item's kind and UID. One that cannot be
    // read is left out (logged) and the series stays recurring.
    const char* uid = component->GetPropertyText(Calendar::kPropertyUid, nullptr);
    std::vector<std::uint32_t> modified;
    std::vector<std::uint32_t> originals;
    const int kind = eventMode ? Calendar::kComponentVEvent : Calendar::kComponentVTodo;
    const int candidates = root != nullptr ? root->CountComponents(kind) : 0;
    // The count includes the series' own component, so one fewer is the most changes there can be.
    const std::size_t wanted = candidates > 1 ? static_cast<std::size_t>(candidates - 1) : 0;
    for (Component* each = wanted > 0 ? root->FirstComponent(&cursor, kind) : nullptr;
         each != nullptr && result.exceptions.size() < wanted; each = root->NextComponent(&cursor)) {
        ExceptionInfo info;
        ExtendedException extended;
        if (each == component) {
            continue;
        }
        const char* itsUid = each->GetPropertyText(Calendar::kPropertyUid, nullptr);
        // Just two UIDs that differ exclude a component. If either side has none, it is taken as
        // part of this series.
        if (uid != nullptr && itsUid != nullptr && std::strcmp(uid, itsUid) != 0) {
            continue;
        }
        if (ImportException(each, &info, &extended) != S_OK) {
            LogWarning("CALENDAR: a changed occurrence without its dates is not imported");
            continue;
        }
        // One change per occurrence: a later component for the same day is not taken (the blob
        // would hold more changes than occurrences they replace).
        const std::uint32_t originalDay = info.originalStartDate - info.originalStartDate % kMinutesPerDay;
        if (std::find(originals.begin(), originals.end(), originalDay) != originals.end()) {
            LogWarning("CALENDAR: a second change of the occurrence of one day is not imported");
            continue;
        }
        originals.push_back(originalDay);
        // A changed occurrence is listed among the deleted days as well: the blob removes it from
        // the regular series and puts the change in its place. An EXDATE for the same day may have
        // added it already.
        if (std::find(deleted.begin(), deleted.end(), originalDay) == deleted.end()) {
            deleted.push_back(originalDay);
        }
        // Kept with its time of day for now, so that the sort below can order two changes moved to
        // the same day.
        modified.push_back(info.startDateTime);
        result.exceptions.push_back(std::move(info));
        result.extended.push_back(std::move(extended));
    }
    Component::FreeIterator(&cursor);
    // The three lists are sorted in one call because they belong together by index;
    // ExportExceptions pairs changes with extended records that way.
    SortExceptions(&modified, &result.exceptions, &result.extended);
    SortDeletedDates(&deleted);
    // `std::unique` removes just neighbouring duplicates, so the sort must come first. Two EXDATEs
    // for one day would otherwise count as two deleted occurrences.
    deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
    // The blob lists modified days as midnights. The times are cut off after SortExceptions has
    // used them, not before.
    for (std::uint32_t& date : modified) {
        date -= date % kMinutesPerDay;
    }
    pattern.deletedInstanceDates = std::move(deleted);
    pattern.modifiedInstanceDates = std::move(modified);
    *out = std::move(result);
    return S_OK;
}

}  // namespace sorvan::CalendarMapping
