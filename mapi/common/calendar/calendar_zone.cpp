// The item's zone: its 48-byte structure to a VTIMEZONE and back.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lib/calendar/component.h"
#include "lib/calendar/date_arithmetic.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/property.h"
#include "lib/calendar/recur_value.h"
#include "lib/calendar/str_value.h"
#include "lib/calendar/utc_offset_value.h"
#include "mapi/common/calendar/binary_cursors.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/outlook_calendar_options.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/utf.h"

namespace sorvan::CalendarMapping {

namespace {

using Calendar::Component;
using Calendar::DateTimeValue;
using Calendar::Property;

constexpr ULONG kZoneReadFlags = 0;  // texts narrow, in the system code page

// A SYSTEMTIME's eight fields in their order, as the zone structure holds them.
void WriteSystemTime(BinaryWriter* out, const SYSTEMTIME& time) {
    for (const WORD field : {time.wYear, time.wMonth, time.wDayOfWeek, time.wDay, time.wHour, time.wMinute,
                             time.wSecond, time.wMilliseconds}) {
        (void)out->Write16(field);
    }
}

SYSTEMTIME ReadSystemTime(BinaryReader* in) {
    SYSTEMTIME time{};
    for (WORD* field : {&time.wYear, &time.wMonth, &time.wDayOfWeek, &time.wDay, &time.wHour, &time.wMinute,
                        &time.wSecond, &time.wMilliseconds}) {
        std::uint16_t value = 0;
        (void)in->Read16(&value);
        *field = value;
    }
    return time;
}

LONG ReadLong(BinaryReader* in) {
    std::uint32_t value = 0;
    (void)in->Read32(&value);
    return static_cast<LONG>(value);
}

// A UTC offset of minutes east; 24 hours or more is not representable and stays +0000.
Calendar::UtcOffsetValue* OffsetValue(std::int64_t minutes) {
    if (minutes <= -24 * 60 || minutes >= 24 * 60) {
        return new Calendar::UtcOffsetValue();
    }
    return new Calendar::UtcOffsetValue(static_cast<std::int32_t>(minutes * 60));
}

// The day of `month` in 1970 on which a week-of-month rule falls (1 when it gives none).
int RuleDayIn1970(const SYSTEMTIME& rule, int month) {
    if (rule.wDay < 1 || rule.wDay > 5 || rule.wDayOfWeek > 6 || month < 1 || month > 12) {
        return 1;
    }
    const int firstWeekday = Calendar::WeekdayOfDayNumber(Calendar::DayNumberOf(1970, month, 1));
    int day = 1 + (rule.wDayOfWeek - firstWeekday + 7) % 7 + (rule.wDay - 1) * 7;
    while (day > Calendar::DaysInMonth(1970, month)) {
        day -= 7;
    }
    return day;
}

// Whether a transition date of a stored structure can be written: a yearly rule (year 0: week 1-5
// of a month, weekday 0-6) or a date of years 1601-9999, at a time of the day. Another one came
// from a damaged or hostile item, and its VTIMEZONE would be unwritable.
bool TransitionWritable(const SYSTEMTIME& date) {
    if (date.wMonth > 12 || date.wDayOfWeek > 6 || date.wHour > 23 || date.wMinute > 59 ||
        date.wSecond > 59) {
        return false;
    }
    if (date.wYear == 0) {
        return date.wMonth == 0 || (date.wDay >= 1 && date.wDay <= 5);
    }
    return date.wYear >= 1601 && date.wYear <= 9999 && date.wMonth >= 1 && date.wDay >= 1 &&
           DateTimeValue(date.wYear, date.wMonth, date.wDay).IsValidDay();
}

// STANDARD or DAYLIGHT of a transition date; `alwaysRule` writes the RRULE of a yearly rule even
// for a month of 0.
std::unique_ptr<Component> Transition(int kind, const SYSTEMTIME& date, std::int64_t fromMinutes,
                                      std::int64_t toMinutes, bool alwaysRule) {
    auto part = std::make_unique<Component>(kind);
    const int month = date.wMonth >= 1 && date.wMonth <= 12 ? date.wMonth : 1;
    auto* start = new DateTimeValue(0);
    if (date.wYear != 0) {
        start->SetFields(date.wYear, month, date.wDay, date.wHour, date.wMinute, date.wSecond, false);
    } else {
        start->SetFields(1970, month, RuleDayIn1970(date, date.wMonth), date.wHour, date.wMinute,
                         date.wSecond, false);
    }
    part->AddValueProperty(Calendar::kPropertyDtStart, start);
    // A transition on a date of its own (a year given) happens that once: DTSTART alone says so.
    // A yearly rule with the date's day as a week would name a day no month has.
    if (date.wYear == 0 && (date.wMonth != 0 || alwaysRule)) {
        auto* rule = new Calendar::RecurValue();
        rule->SetFreq(Calendar::kFreqYearly);
        rule->SetInterval(1);
        (void)rule->SetWeekStart(1);
        (void)rule->AddByMonth(date.wMonth);
        (void)rule->AddByDay(date.wDay == 5 ? -1 : date.wDay, date.wDayOfWeek);
        part->AddValueProperty(Calendar::kPropertyRRule, rule);
    }
    part->AddValueProperty(Calendar::kPropertyTzOffsetFrom, OffsetValue(fromMinutes));
    part->AddValueProperty(Calendar::kPropertyTzOffsetTo, OffsetValue(toMinutes));
    return part;
}

// The value of a text kind, or null.
const Calendar::StrValue* TextValue(const Calendar::Value* value) {
    if (value == nullptr || !Calendar::IsTextKind(value->GetType())) {
        return nullptr;
    }
    return static_cast<const Calendar::StrValue*>(value);
}

using LocalKey = std::tuple<int, int, int, int, int, int>;

LocalKey KeyOf(const DateTimeValue& value) {
    return {value.GetYear(), value.GetMonth(),  value.GetDay(),
            value.GetHour(), value.GetMinute(), value.GetSecond()};
}

// Whether a sub-component's switches ended in a year before the start's: its rule's UNTIL, or
// without a rule its one switch, lies in an earlier year. (A rule whose last switch came earlier
// in the start's own year still gives that year's switch.)
bool Ended(Component* part, const DateTimeValue& begin, const DateTimeValue& start) {
    const auto* rule =
        dynamic_cast<const Calendar::RecurValue*>(part->GetPropertyValue(Calendar::kPropertyRRule));
    if (rule == nullptr) {
        return begin.GetYear() < start.GetYear();
    }
    if (rule->GetUntil() == nullptr) {
        return false;
    }
    DateTimeValue until = *rule->GetUntil();
    if (until.IsUtc()) {
        // The last switch's instant, in the clock time before it.
        const auto* from = dynamic_cast<const Calendar::UtcOffsetValue*>(
            part->GetPropertyValue(Calendar::kPropertyTzOffsetFrom));
        const std::int64_t seconds =
            until.ToTime(0) + (from != nullptr ? std::int64_t{from->GetMinutes()} * 60 : 0);
        if (until.SetTime(seconds, 0) != 0) {
            return false;
        }
    }
    return until.GetYear() < start.GetYear();
}

// The sub-component of `kind` whose switch falls in the start's year (clock times of the zone
// compared as they stand): the latest to begin by the start; when its switches ended in an
// earlier year, the first to begin after the start (a new rule that takes over within the year),
// or for daylight time none (the zone gave it up). `offsetPart` gets the one whose offset holds at
// the start: the latest to begin by then. Without a start, or when every one begins later, the
// first for both.
Component* InForce(Component* timezone, int kind, const DateTimeValue* start, Component** offsetPart) {
    Component* first = nullptr;
    Component* best = nullptr;
    const DateTimeValue* bestBegin = nullptr;
    Component* next = nullptr;
    const DateTimeValue* nextBegin = nullptr;
    Calendar::Iterator* cursor = nullptr;
    for (Component* part = timezone->FirstComponent(&cursor, kind); part != nullptr;
         part = timezone->NextComponent(&cursor)) {
        if (first == nullptr) {
            first = part;
        }
        const DateTimeValue* begin =
            Calendar::AsDateTimeValue(part->GetPropertyValue(Calendar::kPropertyDtStart));
        if (start == nullptr || begin == nullptr) {
            continue;
        }
        if (KeyOf(*begin) <= KeyOf(*start)) {
            if (best == nullptr || KeyOf(*begin) >= KeyOf(*bestBegin)) {
                best = part;
                bestBegin = begin;
            }
        } else if (next == nullptr || KeyOf(*begin) < KeyOf(*nextBegin)) {
            next = part;
            nextBegin = begin;
        }
    }
    if (best == nullptr) {
        *offsetPart = first;
        return first;
    }
    *offsetPart = best;
    if (Ended(best, *bestBegin, *start)) {
        if (next != nullptr) {
            return next;
        }
        return kind == Calendar::kComponentDaylight ? nullptr : best;
    }
    return best;
}

// The transition date of a sub-component: the time of DTSTART, and the rule's month, weekday and
// week (year 0), or DTSTART's date when it has no rule. False when DTSTART is no date value.
bool TransitionDate(Component* part, SYSTEMTIME* date) {
    const DateTimeValue* start =
        Calendar::AsDateTimeValue(part->GetPropertyValue(Calendar::kPropertyDtStart));
    if (start == nullptr) {
        return false;
    }
    *date = SYSTEMTIME{};
    date->wHour = static_cast<WORD>(start->GetHour());
    date->wMinute = static_cast<WORD>(start->GetMinute());
    date->wSecond = static_cast<WORD>(start->GetSecond());
    const auto* rule =
        dynamic_cast<const Calendar::RecurValue*>(part->GetPropertyValue(Calendar::kPropertyRRule));
    if (rule != nullptr) {
        const Calendar::RecurNumbers* months = rule->GetByMonth();
        date->wMonth = months != nullptr && !months->empty() ? static_cast<WORD>(*months->begin()) : 0;
        const Calendar::RecurDays* days = rule->GetByDay();
        if (days != nullptr && !days->empty()) {
            // The set is ordered by ordinal, so its first element may not be the one written
            // first; a zone's rule has one element anyway.
            const Calendar::RecurDay& day = *days->begin();
            date->wDayOfWeek = static_cast<WORD>(day.weekday);
            date->wDay = ClampWeekOrdinal(static_cast<std::uint16_t>(day.ordinal));
        }
        date->wYear = 0;
    } else {
        date->wYear = static_cast<WORD>(start->GetYear());
        date->wMonth = static_cast<WORD>(start->GetMonth());
        date->wDay = static_cast<WORD>(start->GetDay());
    }
    return true;
}

int OffsetMinutes(Component* part) {
    const auto* offset =
        dynamic_cast<const Calendar::UtcOffsetValue*>(part->GetPropertyValue(Calendar::kPropertyTzOffsetTo));
    return offset != nullptr ? offset->GetMinutes() : 0;
}

}  // namespace

void ZoneToStructure(const TIME_ZONE_INFORMATION& zone, BYTE* structure) {
    // Bias, StandardBias and DaylightBias, then the two dates, each after two bytes of 0.
    BinaryWriter out(kZoneStructureSize);
    (void)out.Write32(static_cast<std::uint32_t>(zone.Bias));
    (void)out.Write32(static_cast<std::uint32_t>(zone.StandardBias));
    (void)out.Write32(static_cast<std::uint32_t>(zone.DaylightBias));
    (void)out.Write16(0);
    WriteSystemTime(&out, zone.StandardDate);
    (void)out.Write16(0);
    WriteSystemTime(&out, zone.DaylightDate);
    const std::vector<std::uint8_t> bytes = out.Detach();
    std::memcpy(structure, bytes.data(), kZoneStructureSize);
}

void ZoneFromStructure(const BYTE* structure, TIME_ZONE_INFORMATION* zone) {
    *zone = TIME_ZONE_INFORMATION{};
    BinaryReader in(structure, kZoneStructureSize);
    zone->Bias = ReadLong(&in);
    zone->StandardBias = ReadLong(&in);
    zone->DaylightBias = ReadLong(&in);
    (void)in.Seek(14);
    zone->StandardDate = ReadSystemTime(&in);
    (void)in.Seek(32);
    zone->DaylightDate = ReadSystemTime(&in);
}

HRESULT CalendarMapper::ReadZoneStructure(BYTE* structure, bool* found, std::string* description) {
    static const NamedName kNames[] = {kApptTimeZoneDescription, kApptTimeZoneData};
    SPropValue* read = nullptr;
    HRESULT result = ReadNamedProps(kNames, 2, kZoneReadFlags, &read);
    std::unique_ptr<SPropValue, void (*)(SPropValue*)> owned(read, [](SPropValue* v) { MAPIFreeBuffer(v); });
    if (FAILED(result)) {
        return result;
    }
    if ((result = FirstPropError(read, 2)) != S_OK) {
        return result;
    }
    *found = false;
    description->clear();
    if (PROP_TYPE(read[0].ulPropTag) == PT_STRING8 && read[0].Value.lpszA != nullptr) {
        *description = read[0].Value.lpszA;
    }
    if (PROP_TYPE(read[1].ulPropTag) == PT_BINARY && read[1].Value.bin.cb == kZoneStructureSize &&
        read[1].Value.bin.lpb != nullptr) {
        std::memcpy(structure, read[1].Value.bin.lpb, kZoneStructureSize);
        *found = true;
    }
    return S_OK;
}

HRESULT CalendarMapper::ExportTimeZone() {
    BYTE structure[kZoneStructureSize] = {};
    bool found = false;
    std::string description;
    const HRESULT result = ReadZoneStructure(structure, &found, &description);
    if (FAILED(result)) {
        return result;
    }
    if (!found) {
        OutlookCalendarOptions options;
        TIME_ZONE_INFORMATION machine{};
        if (ReadOutlookCalendarOptions(GetOutlookVersionLevel(), &options) == 1 &&
            GetTimeZoneInformation(&machine) != TIME_ZONE_ID_INVALID) {
            machine.StandardDate.wYear = 0;
            machine.DaylightDate.wYear = 0;
            ZoneToStructure(machine, structure);
            found = true;
        }
    }
    if (description.empty() || !found) {
        return S_OK;
    }
    (void)AddTimeZone(structure, description.c_str());
    return S_OK;
}

bool CalendarMapper::AddTimeZone(const BYTE* structure, const char* description) {
    TIME_ZONE_INFORMATION zone{};
    ZoneFromStructure(structure, &zone);
    if (zone.Bias == 0 && zone.DaylightBias == 0) {
        return false;
    }
    if (!TransitionWritable(zone.StandardDate) ||
        (zone.DaylightDate.wMonth != 0 && !TransitionWritable(zone.DaylightDate))) {
        return false;
    }
    if (root_ == nullptr) {
        root_ = std::make_unique<Component>(Calendar::kComponentVCalendar);
    }
    const std::int64_t bias = zone.Bias;
    const std::int64_t standardOffset = -(bias + zone.StandardBias);
    const std::int64_t daylightOffset = -(bias + zone.DaylightBias);
    auto timezone = std::make_unique<Component>(Calendar::kComponentVTimezone);
    std::string id;
    for (const char* c = description; *c != 0; ++c) {
        if (*c != ',' && *c != ';') {
            id.push_back(*c);
        }
    }
    timezone->AddValueProperty(Calendar::kPropertyTzId, new Calendar::QuotedStrValue(id.c_str()));
    timezone->AddComponent(
        Transition(Calendar::kComponentStandard, zone.StandardDate, daylightOffset, standardOffset, false)
            .release());
    if (zone.DaylightDate.wMonth != 0) {
        timezone->AddComponent(
            Transition(Calendar::kComponentDaylight, zone.DaylightDate, standardOffset, daylightOffset, true)
                .release());
    }
    root_->AddComponent(timezone.release());
    TIME_ZONE_INFORMATION kept{};
    kept.Bias = zone.Bias;
    kept.StandardBias = zone.StandardBias;
    kept.DaylightBias = zone.DaylightBias;
    kept.StandardDate = zone.StandardDate;
    kept.DaylightDate = zone.DaylightDate;
    SetZone(kept, id.c_str());
    return true;
}

HRESULT CalendarMapper::ImportTimeZone(Component* timezone, const DateTimeValue* start) {
    if (timezone == nullptr) {
        return E_INVALIDARG;
    }
    HRESULT result = S_OK;
    if (const Calendar::StrValue* id = TextValue(timezone->GetPropertyValue(Calendar::kPropertyTzId))) {
        // Any script: the TZID is UTF-8 text like every other.
        (void)WriteNamedUtf8(kApptTimeZoneDescription, id->GetString());
    }
    TIME_ZONE_INFORMATION zone{};
    Component* standardOffsetPart = nullptr;
    Component* daylightOffsetPart = nullptr;
    Component* standard = InForce(timezone, Calendar::kComponentStandard, start, &standardOffsetPart);
    Component* daylight = InForce(timezone, Calendar::kComponentDaylight, start, &daylightOffsetPart);
    int standardOffset = 0;
    if (standard != nullptr) {
        if (!TransitionDate(standard, &zone.StandardDate)) {
            return result;
        }
        standardOffset = OffsetMinutes(standardOffsetPart);
        zone.Bias = -standardOffset;
        zone.StandardBias = 0;
    }
    if (daylight != nullptr) {
        if (!TransitionDate(daylight, &zone.DaylightDate)) {
            return result;
        }
        zone.DaylightBias = standardOffset - OffsetMinutes(daylight);
    }
    if (daylight == nullptr || standard == nullptr || zone.StandardDate.wMonth == 0 ||
        zone.DaylightDate.wMonth == 0) {
        // A zone without daylight saving: no switches at all, so that the structure and the
        // conversions agree; a lone DAYLIGHT gives its offset as the zone's.
        if (standard == nullptr && daylight != nullptr) {
            zone.Bias = -OffsetMinutes(daylight);
        }
        zone.StandardDate = SYSTEMTIME{};
        zone.DaylightDate = SYSTEMTIME{};
        zone.DaylightBias = 0;
    }
    zone_ = zone;
    return WriteZoneStructure();
}

}  // namespace sorvan::CalendarMapping
