// Exporting 10,000 appointments of the in-memory store to iCalendar text with the calendar mapper
// (one mapper, Export and WriteTo an appointment), beside libical building the same components
// from the same description and serialising them (icalcomponent_as_ical_string_r). A third of the
// appointments are weekly series with two deleted and one moved occurrence; each has 1 to 50
// attendees, a zone, a reminder and a location. Both sides write one calendar an appointment with
// the zone, the master and the moved occurrence's component.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "mapi/common/calendar/calendar_attendees.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/convertor/testing/calendar_named_message.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/calendar_recurrence.h"
#include "mapi/common/calendar/global_object_id.h"
#include "mapi/common/calendar/recurrence_pattern.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/win32/time.h"

namespace sorvan {
namespace {

using CalendarMapping::CalendarMapper;
using CalendarMapping::DayMinutes;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::RowValues;

// Describe() creates this many appointments, and both benchmarks multiply their iteration count by
// it, so the reported item rate means appointments per second.
constexpr int kAppointments = 10000;

// One appointment as both sides are given it.
struct Appointment {
    // The numbers go to calls that treat them differently. LocalTicks() needs a real calendar
    // date, while Local() normalises, so LibicalOne() may push the day of a copied appointment
    // past the end of the month.
    int year, month, day, hour;  // local start, Western Europe
    // Describe() gives 30 to 105, so an end can fall in the next hour. Store adds the length to a
    // tick count and Event() passes it as the minute field for Local() to carry over.
    int minutes;                 // length
    std::string subject;
    std::string location;
    // Written as text by libical, but turned into global object id bytes for the message in Store.
    std::string uid;
    std::vector<std::string> attendees;  // addresses; the names are "Person <n>"
    // True adds the recurrence data and a second VEVENT, which is why ExpectedEvents() counts two
    // for it.
    bool recurring;
};

// Pads with zeros to at least the given width, so Number(42, 6) is "000042". The buffer holds 15
// characters and the terminator; snprintf would cut anything longer.
std::string Number(int value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", width, value);
    return text;
}

// Each field is computed from the index alone, without random numbers, so two runs measure the
// same input. For i = 5 that gives 6 June at 13:00 for 105 minutes, with 36 attendees and no
// series.
std::vector<Appointment> Describe() {
    std::vector<Appointment> all;
    all.reserve(kAppointments);
    for (int i = 0; i < kAppointments; ++i) {
        Appointment a;
        a.year = 2026;
        a.month = 1 + i % 12;
        // Stops at 28 so that the date exists in each month, February included.
        a.day = 1 + i % 28;
        a.hour = 8 + i % 9;
        a.minutes = 30 + 15 * (i % 6);
        a.subject = "Review " + std::to_string(i) + " of the project plan";
        a.location = "Room " + std::to_string(100 + i % 50);
        a.uid = "bench-" + Number(i, 6) + "@sorvan.example";
        // Because 37 and 50 share no factor, fifty consecutive appointments take each count from 1
        // to 50 once, which spreads large and small items evenly. For i = 1 the count is 38.
        const int count = 1 + (i * 37) % 50;
        for (int n = 0; n < count; ++n) {
            // The step of 13 reaches at most 637 over 50 attendees, below the modulus 997, so no
            // address repeats within one appointment.
            a.attendees.push_back("person" + std::to_string((i + n * 13) % 997) + "@sorvan.example");
        }
        a.recurring = i % 3 == 0;
        all.push_back(std::move(a));
    }
    return all;
}

// Biases are minutes added to local time to reach UTC: -60 in winter, and -60 more in summer for a
// total of -120. A zero year makes the dates yearly rules, where wDay 5 means the last such
// weekday of the month and the zeroed wDayOfWeek means Sunday. ZoneComponent() spells out the same
// rules for libical, so a change here must be made there too.
TIME_ZONE_INFORMATION WesternEurope() {
    TIME_ZONE_INFORMATION zone{};
    zone.Bias = -60;
    zone.DaylightBias = -60;
    zone.StandardDate.wMonth = 10;
    zone.StandardDate.wDay = 5;
    zone.StandardDate.wHour = 3;
    zone.DaylightDate.wMonth = 3;
    zone.DaylightDate.wDay = 5;
    zone.DaylightDate.wHour = 2;
    return zone;
}

// Turns a Western European wall clock time into UTC as 100-nanosecond ticks since 1601, the form
// of a FILETIME. The date decides the offset: 08:00 on 1 January becomes 07:00 UTC, while 08:00 on
// 1 July becomes 06:00 UTC. The two halves are joined by shifting the high word up 32 bits.
std::uint64_t LocalTicks(int year, int month, int day, int hour, int minute) {
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(year);
    local.wMonth = static_cast<WORD>(month);
    local.wDay = static_cast<WORD>(day);
    local.wHour = static_cast<WORD>(hour);
    local.wMinute = static_cast<WORD>(minute);
    const TIME_ZONE_INFORMATION zone = WesternEurope();
    SYSTEMTIME universal{};
    TzSpecificLocalTimeToSystemTime(&zone, &local, &universal);
    FILETIME out{};
    SystemTimeToFileTime(&universal, &out);
    return (static_cast<std::uint64_t>(out.dwHighDateTime) << 32) | out.dwLowDateTime;
}

// The weekly series of an appointment: ten weeks from its day, the second and third deleted and
// the fourth moved two hours later.
AppointmentRecurrencePattern Series(const Appointment& a) {
    // The pattern works in minutes of local time, unlike the UTC ticks in the start and end
    // properties. The day and the time of day are kept apart: for a start at 08:00 the offset is
    // 480.
    const std::uint32_t first = DayMinutes(a.year, a.month, a.day);
    const std::uint32_t offset = static_cast<std::uint32_t>(a.hour * 60);
    AppointmentRecurrencePattern value;
    RecurrencePattern& pattern = value.pattern;
    pattern.readerVersion = pattern.writerVersion = 0x3004;
    pattern.recurFrequency = CalendarMapping::kRecurWeekly;
    pattern.patternType = 1;
    pattern.period = 1;
    SYSTEMTIME day{};
    day.wYear = static_cast<WORD>(a.year);
    day.wMonth = static_cast<WORD>(a.month);
    day.wDay = static_cast<WORD>(a.day);
    FILETIME asFileTime{};
    SystemTimeToFileTime(&day, &asFileTime);
    // SystemTimeToFileTime ignores wDayOfWeek, so the trip there and back is what computes it.
    // Without it the field would stay 0 and each series would fall on Sunday.
    FileTimeToSystemTime(&asFileTime, &day);  // fills the weekday
    // One bit per weekday with Sunday as bit 0. 1 January 2026 is a Thursday, day 4, so the mask
    // is 16.
    pattern.patternTypeSpecific[0] = 1u << day.wDayOfWeek;
    pattern.endType = CalendarMapping::kEndAfterCount;
    pattern.occurrenceCount = 10;
    pattern.endDate = CalendarMapping::kNoEndDate;
    pattern.firstDOW = 1;
    pattern.startDate = first;
    constexpr std::uint32_t kWeek = 7 * 1440;
    // The list has three days for two deletions, because the format also lists the original day of
    // a moved occurrence here. Its day therefore appears in the modified list as well. The entries
    // are whole days without the time offset, in ascending order.
    pattern.deletedInstanceDates = {first + kWeek, first + 2 * kWeek, first + 3 * kWeek};
    pattern.modifiedInstanceDates = {first + 3 * kWeek};
    value.readerVersion2 = 0x3006;
    value.writerVersion2 = 0x3009;
    value.startTimeOffset = offset;
    // Both offsets count from midnight of the occurrence's day, so 08:00 for 30 minutes gives 480
    // and 510.
    value.endTimeOffset = offset + static_cast<std::uint32_t>(a.minutes);
    ExceptionInfo info;
    // Exception times carry the day and the time together. With an 08:00 start the original is
    // three weeks plus 480 minutes after the first day, and the moved start is three weeks plus
    // 600, which is 10:00.
    info.startDateTime = first + 3 * kWeek + offset + 120;
    info.endDateTime = info.startDateTime + static_cast<std::uint32_t>(a.minutes);
    info.originalStartDate = first + 3 * kWeek + offset;
    // The flag announces the replaced location, so it and the location text have to be changed
    // together.
    info.overrideFlags = kOverrideLocation;
    info.location = "Room 7";
    ExtendedException extended;
    extended.changeHighlightSize = 4;
    // Repeats the three times of the exception above. The two vectors run in parallel, one
    // extended entry for each exception, so they must keep the same length and order.
    extended.startDateTime = info.startDateTime;
    extended.endDateTime = info.endDateTime;
    extended.originalStartDate = info.originalStartDate;
    value.exceptions = {info};
    value.extended = {extended};
    return value;
}

// ---- Ours: the appointments as messages of the in-memory store -------------------------------

class Store {
public:
    // Fills one message for each appointment, in order. The properties and recipients are written
    // to the inner message, while the wrapper around it is what messages_ keeps and the exporter
    // is given. The benchmark constructs the Store before its loop, so none of this is timed.
    explicit Store(const std::vector<Appointment>& all) : store_(MemoryStore::Create()) {
        BYTE zone[CalendarMapping::kZoneStructureSize];
        // The zone is the same for all messages, so it is converted once and its bytes are copied
        // into each.
        CalendarMapping::ZoneToStructure(WesternEurope(), zone);
        for (const Appointment& a : all) {
            MemoryMessage* inner = store_->AddMessage(store_->IpmSubtree());
            messages_.push_back(new CalendarMapping::testing::NamedMessage(store_, inner));
            Set(inner,
                std::move(RowValues().Narrow(PROP_TAG(PT_STRING8, 0x001A), "IPM.Schedule.Meeting.Request")));
            Set(inner, std::move(RowValues().Text(PR_SUBJECT_W, Wide(a.subject).c_str())));
            SetNamed(inner, CalendarMapping::kApptTimeZoneData,
                     std::move(RowValues().Binary(0, std::vector<BYTE>(zone, zone + sizeof zone))));
            SetNamed(inner, CalendarMapping::kApptTimeZoneDescription,
                     std::move(RowValues().Narrow(0, "W. Europe")), PT_STRING8);
            // Start and end are absolute UTC times, whereas the blob from Series() holds local
            // minutes. Both come from the same day and hour of the appointment and must go on
            // agreeing.
            const std::uint64_t start = LocalTicks(a.year, a.month, a.day, a.hour, 0);
            SetNamed(inner, CalendarMapping::kApptStartDate, std::move(RowValues().Time(0, start)));
            // A minute is 600,000,000 ticks of 100 nanoseconds, so 30 minutes add 18,000,000,000.
            // The factor is 64 bits wide because that product does not fit in 32.
            SetNamed(
                inner, CalendarMapping::kApptEndDate,
                std::move(RowValues().Time(0, start + static_cast<std::uint64_t>(a.minutes) * 600000000ULL)));
            SetNamed(inner, CalendarMapping::kApptLocation,
                     std::move(RowValues().Text(0, Wide(a.location).c_str())));
            SetNamed(inner, CalendarMapping::kApptShowTimeAs, std::move(RowValues().Long(0, 2)));
            SetNamed(inner, CalendarMapping::kCommonReminderSet, std::move(RowValues().Bool(0, true)));
            SetNamed(inner, CalendarMapping::kCommonReminderMinutesBefore,
                     std::move(RowValues().Long(0, 15)));
            const std::unique_ptr<GlobalObjectId> id = UidToGlobalObjectId(a.uid.c_str());
            const std::vector<std::uint8_t> idBytes = *WriteGlobalObjectId(*id);
            SetNamed(inner, CalendarMapping::kMeetingCleanObjectUid,
                     std::move(RowValues().Binary(0, std::vector<BYTE>(idBytes.begin(), idBytes.end()))));
            if (a.recurring) {
                const std::vector<std::uint8_t> blob = *WriteAppointmentRecurrence(Series(a));
                SetNamed(inner, CalendarMapping::kApptRecurrenceData,
                         std::move(RowValues().Binary(0, std::vector<BYTE>(blob.begin(), blob.end()))));
            }
            for (std::size_t n = 0; n < a.attendees.size(); ++n) {
                RowValues row;
                // The display names and the recipient order match what Event() writes for libical,
                // so both sides produce attendee lines for the same people.
                row.Text(PR_DISPLAY_NAME_W, Wide("Person " + std::to_string(n)).c_str())
                    .Text(PR_EMAIL_ADDRESS_W, Wide(a.attendees[n]).c_str())
                    .Long(CalendarMapping::kTagRecipientFlags, CalendarMapping::kRecipientSendable)
                    .Long(PR_RECIPIENT_TYPE, MAPI_TO)
                    .Long(CalendarMapping::kTagRecipientTrackStatus, 0);
                inner->AddRecipient(row.Values(), row.Count());
            }
        }
    }
    // Gives back the references held in messages_ first and the store's own reference last, since
    // the wrappers were created with a pointer to the store.
    ~Store() {
        for (IMessage* message : messages_) {
            message->Release();
        }
        store_->Release();
    }
    // The class owns raw references, so a copied Store would release each of them a second time.
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The pointers are borrowed: the Store keeps the references, and callers must not release them
    // or use them after it is gone.
    const std::vector<IMessage*>& Messages() const { return messages_; }

private:
    // Widens one char at a time, which is right for ASCII only. The texts from Describe() and the
    // "Person" names are all ASCII.
    static std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
    // Stores just the first value of the row, so a caller needs one call for each property. Rows
    // with several values are for recipients and go through AddRecipient() instead.
    static void Set(MemoryMessage* message, RowValues values) {
        (void)message->Props().Set(values.Values()[0]);
    }
    // Callers build the value with tag 0, because the tag of a named property is known only once
    // the store has resolved the name. The resolved tag is then patched in. A nonzero type
    // replaces the property type but keeps the resolved identifier, which is how the zone
    // description is stored as an 8-bit string.
    void SetNamed(MemoryMessage* message, const CalendarMapping::NamedName& name, RowValues values,
                  ULONG type = 0) {
        const ULONG tag = CalendarMapping::testing::NamedTag(store_, name);
        values.Values()[0].ulPropTag = PROP_TAG(type != 0 ? type : PROP_TYPE(tag), PROP_ID(tag));
        Set(message, std::move(values));
    }

    MemoryStore* store_;
    std::vector<IMessage*> messages_;
};

// The text of one appointment, and its VEVENT count through *events; empty when the export fails.
std::string ExportOne(IMessage* message, int* events) {
    // A new mapper for each message, so no state of one appointment reaches the next and its setup
    // is part of the measured cost. The source has to be set before Export(), and Export() has to
    // succeed before the tree is counted and written.
    CalendarMapper mapper;
    CalendarMapper::ExportSource source;
    source.message = message;
    source.displayName = u"Organizer";
    source.address = u"organizer@sorvan.example";
    mapper.SetExportSource(source);
    if (mapper.Export(CalendarMapping::kExportEvent) != S_OK) {
        // *events is left alone here. The benchmark passes in 0, so a failed export makes its
        // total fall short and stops the run.
        return {};
    }
    *events = mapper.Root()->CountComponents(Calendar::kComponentVEvent);
    StringStream out;
    if (mapper.WriteTo(&out) != S_OK) {
        return {};
    }
    return std::string(out.Text());
}

// ---- libical: the same components built from the description ---------------------------------

struct IcalFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using IcalTree = std::unique_ptr<icalcomponent, IcalFree>;

// Normalising lets callers do plain arithmetic on the fields. 13:105 becomes 14:45, and 49 January
// becomes 18 February. The result carries no zone; ZonedTime() names it on the property.
icaltimetype Local(int year, int month, int day, int hour, int minute) {
    icaltimetype time = icaltime_null_time();
    time.year = year;
    time.month = month;
    time.day = day;
    time.hour = hour;
    time.minute = minute;
    return icaltime_normalize(time);
}

// Returns the property it was given, so the call can sit inside the one that adds it. The
// identifier must equal the TZID set in ZoneComponent(), or the times would refer to a zone the
// calendar does not define.
icalproperty* ZonedTime(icalproperty* property) {
    icalproperty_add_parameter(property, icalparameter_new_tzid("W. Europe"));
    return property;
}

icalcomponent* ZoneComponent() {
    icalcomponent* zone = icalcomponent_new(ICAL_VTIMEZONE_COMPONENT);
    icalcomponent_add_property(zone, icalproperty_new_tzid("W. Europe"));
    struct Part {
        icalcomponent_kind kind;
        // Offsets from UTC in minutes, before and after the change. They are multiplied by 60
        // below because libical takes seconds: 120 to 60 becomes +0200 to +0100.
        int month, hour, from, to;
    };
    for (const Part& part :
         {Part{ICAL_XSTANDARD_COMPONENT, 10, 3, 120, 60}, Part{ICAL_XDAYLIGHT_COMPONENT, 3, 2, 60, 120}}) {
        icalcomponent* sub = icalcomponent_new(part.kind);
        icalcomponent_add_property(
            sub, icalproperty_new_dtstart(Local(1970, part.month, part.month == 3 ? 29 : 25, part.hour, 0)));
        icalcomponent_add_property(sub, icalproperty_new_tzoffsetfrom(part.from * 60));
        icalcomponent_add_property(sub, icalproperty_new_tzoffsetto(part.to * 60));
        icalrecurrencetype rule;
        // Clearing fills the by-arrays with libical's end marker, so setting element 0 leaves a
        // list of exactly one entry.
        icalrecurrencetype_clear(&rule);
        rule.freq = ICAL_YEARLY_RECURRENCE;
        rule.by_month[0] = static_cast<short>(part.month);
        // libical packs a weekday and its position as weekday plus 8 times the position, with
        // Sunday as 1 and the sign for counting from the end. Position -1 on Sunday is therefore
        // -9, written as -1SU.
        rule.by_day[0] = static_cast<short>(-(8 + 1));  // the last Sunday
        icalcomponent_add_property(sub, icalproperty_new_rrule(rule));
        icalcomponent_add_component(zone, sub);
    }
    return zone;
}

icalcomponent* Alarm() {
    icalcomponent* alarm = icalcomponent_new(ICAL_VALARM_COMPONENT);
    icalcomponent_add_property(alarm, icalproperty_new_description("REMINDER"));
    icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
    icaltriggertype trigger;
    // A null time tells libical that the trigger is the duration, here -900 seconds, written as
    // -PT15M. It matches the 15 minutes Store puts on each message.
    trigger.time = icaltime_null_time();
    trigger.duration = icaldurationtype_from_int(-15 * 60);
    icalproperty* property = icalproperty_new_trigger(trigger);
    icalproperty_add_parameter(property, icalparameter_new_related(ICAL_RELATED_START));
    icalcomponent_add_property(alarm, property);
    return alarm;
}

// Builds the master and the moved occurrence alike; the caller adds the recurrence properties that
// set them apart. The component belongs to the caller until it is added to a parent.
icalcomponent* Event(const Appointment& a, const std::string& uid) {
    icalcomponent* event = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    icalcomponent_add_property(event, icalproperty_new_location(a.location.c_str()));
    icalcomponent_add_property(event, icalproperty_new_summary(a.subject.c_str()));
    icaltimetype start = Local(a.year, a.month, a.day, a.hour, 0);
    icaltimetype end = Local(a.year, a.month, a.day, a.hour, a.minutes);
    icalcomponent_add_property(event, ZonedTime(icalproperty_new_dtend(end)));
    icalcomponent_add_property(event, ZonedTime(icalproperty_new_dtstart(start)));
    for (std::size_t n = 0; n < a.attendees.size(); ++n) {
        icalproperty* attendee = icalproperty_new_attendee(("mailto:" + a.attendees[n]).c_str());
        icalproperty_add_parameter(attendee, icalparameter_new_cn(("Person " + std::to_string(n)).c_str()));
        icalproperty_add_parameter(attendee, icalparameter_new_partstat(ICAL_PARTSTAT_NEEDSACTION));
        icalproperty_add_parameter(attendee, icalparameter_new_role(ICAL_ROLE_REQPARTICIPANT));
        icalproperty_add_parameter(attendee, icalparameter_new_rsvp(ICAL_RSVP_TRUE));
        icalcomponent_add_property(event, attendee);
    }
    icalproperty* organizer = icalproperty_new_organizer("mailto:organizer@sorvan.example");
    icalproperty_add_parameter(organizer, icalparameter_new_cn("Organizer"));
    icalcomponent_add_property(event, organizer);
    icalcomponent_add_property(event, icalproperty_new_uid(uid.c_str()));
    // A fixed stamp, 1 January 2026 at 12:00 UTC, rather than the current time, so the text is the
    // same in each run.
    icalcomponent_add_property(event, icalproperty_new_dtstamp(icaltime_from_timet_with_zone(
                                          1767268800, 0, icaltimezone_get_utc_timezone())));
    // Extension properties take two steps: the constructor sets the value and the second call
    // gives the name.
    icalproperty* invited = icalproperty_new_x("NONE");
    icalproperty_set_x_name(invited, "X-SORVAN-FINVITED");
    icalcomponent_add_property(event, invited);
    icalproperty* busy = icalproperty_new_x("BUSY");
    icalproperty_set_x_name(busy, "X-MICROSOFT-CDO-BUSYSTATUS");
    icalcomponent_add_property(event, busy);
    icalcomponent_add_component(event, Alarm());
    return event;
}

// The calendar of one appointment built and written by libical; its VEVENT count through *events.
std::string LibicalOne(const Appointment& a, int* events) {
    IcalTree root(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    icalcomponent_add_property(root.get(), icalproperty_new_calscale("GREGORIAN"));
    icalcomponent_add_property(root.get(), icalproperty_new_method(ICAL_METHOD_REQUEST));
    icalcomponent_add_property(root.get(), icalproperty_new_prodid("-//Sorvan//Bench//EN"));
    icalcomponent_add_property(root.get(), icalproperty_new_version("2.0"));
    icalcomponent_add_component(root.get(), ZoneComponent());
    icalcomponent* master = Event(a, a.uid);
    if (a.recurring) {
        icalrecurrencetype rule;
        icalrecurrencetype_clear(&rule);
        rule.freq = ICAL_WEEKLY_RECURRENCE;
        rule.count = 10;
        rule.interval = 1;
        rule.week_start = ICAL_MONDAY_WEEKDAY;
        const icaltimetype start = Local(a.year, a.month, a.day, a.hour, 0);
        // icaltime_day_of_week() counts Sunday as 1, which is also the weekday code of by_day when
        // no position is given, so Thursday is 5 in both.
        rule.by_day[0] = static_cast<short>(icaltime_day_of_week(start));
        icalcomponent_add_property(master, icalproperty_new_rrule(rule));
        for (int week = 1; week <= 3; ++week) {
            // The day may run past the month's end; Local() carries it over. For 28 January the
            // three dates are 4, 11 and 18 February.
            icalcomponent_add_property(
                master,
                ZonedTime(icalproperty_new_exdate(Local(a.year, a.month, a.day + 7 * week, a.hour, 0))));
        }
    }
    icalcomponent_add_component(root.get(), master);
    if (a.recurring) {
        // Works on a copy, because the original day and hour are still needed for the
        // RECURRENCE-ID below, which names the slot the occurrence was moved from.
        Appointment moved = a;
        moved.location = "Room 7";
        moved.day += 21;
        moved.hour += 2;
        icalcomponent* exception = Event(moved, a.uid);
        icalcomponent_add_property(
            exception,
            ZonedTime(icalproperty_new_recurrenceid(Local(a.year, a.month, a.day + 21, a.hour, 0))));
        icalcomponent_add_component(root.get(), exception);
    }
    *events = icalcomponent_count_components(root.get(), ICAL_VEVENT_COMPONENT);
    char* text = icalcomponent_as_ical_string_r(root.get());
    std::string out = text != nullptr ? text : "";
    // The _r variant hands the buffer to the caller, so it is freed here once the text has been
    // copied. The free also accepts null.
    icalmemory_free_buffer(text);
    return out;
}

// Built on the first call. Both benchmarks call it before their timed loops, so generating the
// data is not measured and both read the same objects.
const std::vector<Appointment>& Appointments() {
    static const std::vector<Appointment> all = Describe();
    return all;
}

// Of the indices 0 to 9999, 3334 are divisible by 3, so the result is 3334 * 2 + 6666 = 13334.
int ExpectedEvents() {
    int events = 0;
    for (const Appointment& a : Appointments()) {
        events += a.recurring ? 2 : 1;
    }
    return events;
}

void BM_CalendarExport(benchmark::State& state) {
    Store store(Appointments());
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Restarted in each iteration, so the counter reports the text size of one pass however
        // many iterations are run.
        bytes = 0;
        int total = 0;
        for (IMessage* message : store.Messages()) {
            int events = 0;
            const std::string text = ExportOne(message, &events);
            bytes += text.size();
            total += events;
            benchmark::DoNotOptimize(text.data());
        }
        // Both sides must write every component, or the figures compare different work.
        if (total != ExpectedEvents()) {
            // SkipWithError() only marks the run as failed and does not leave the function, so the
            // return has to follow.
            state.SkipWithError(("events written: " + std::to_string(total)).c_str());
            return;
        }
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * kAppointments);
}

void BM_LibicalBuildAndSerialise(benchmark::State& state) {
    // The components are built inside the timed loop, so this side's figure covers construction as
    // well as serialising.
    const std::vector<Appointment>& all = Appointments();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        int total = 0;
        for (const Appointment& a : all) {
            int events = 0;
            const std::string text = LibicalOne(a, &events);
            bytes += text.size();
            total += events;
            benchmark::DoNotOptimize(text.data());
        }
        if (total != ExpectedEvents()) {
            state.SkipWithError(("events written: " + std::to_string(total)).c_str());
            return;
        }
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * kAppointments);
}

BENCHMARK(BM_CalendarExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibicalBuildAndSerialise)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
