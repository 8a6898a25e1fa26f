// The calendar mapper: Outlook's calendar items in MAPI (appointments, tasks, journal entries)
// to iCalendar trees of the calendar library and back.
//
// Export: the caller sets the source (message, profile, organizer texts, address book, the
// store's resolved well-known names for a message of our server store), calls Export with a
// kind, may read Root() (its METHOD) and then WriteTo a stream. The root holds CALSCALE, PRODID
// and VERSION, a VTIMEZONE of the item's zone when it has one, and the item components: a VEVENT
// (kind 3) with the VEVENTs of its changed occurrences, a VTODO (4) or a VJOURNAL (5). Any failure
// leaves no root: a partial calendar is never written.
//
// Import: the caller sets the target (property list, named-property look-up, recipient table,
// profile, flags) and calls ImportCalendar or ImportBody with the part's text. Properties are
// written into the list with the changed flag; a named property the store does not know is
// skipped. The zone of the item is the VTIMEZONE its start names, with the sub-components in
// force at that start, so histories and several zones of other clients import at the right
// offsets.
//
// Times never depend on the process's TZ: UTC is turned into local time only through the item's
// zone or the machine zone of platform/win32 (GetTimeZoneInformation and its conversions).
//
// One mapper serves one export or one import, on one thread. As the back end's CalendarMapper it
// keeps nothing between calls (each call builds a mapper of its own), so one object may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/calendar/property.h"
#include "mapi/common/backend/completion_services.h"
#include "mapi/common/calendar/recurrence_pattern.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/win32/time_zone.h"

namespace sorvan {
class Stream;
class PropValueList;
class ProfileContext;
class NamedPropCache;
namespace Calendar {
class Component;
class DateTimeValue;
class Property;
}  // namespace Calendar
}  // namespace sorvan

namespace sorvan::CalendarMapping {

// Export kinds.
inline constexpr std::uint8_t kExportEvent = 3;
inline constexpr std::uint8_t kExportTask = 4;
inline constexpr std::uint8_t kExportJournal = 5;

// The size of the time-zone structure of an item.
inline constexpr std::size_t kZoneStructureSize = 48;
// The longest time a reminder may stand before its item (14 days, in minutes).
inline constexpr std::int32_t kMostReminderMinutes = 20160;

// A named property as the mapping names it: a set and a number, or a set and a string name.
struct NamedName {
    const GUID* set;
    ULONG number;         // 0 for a string name
    const WCHAR* string;  // null for a numbered name
    ULONG type;           // the property type it is read and written with
};

// The name as a MAPI name record gives it (GetIDsFromNames), pointing into `name`'s set and string.
inline MAPINAMEID NameRecord(const NamedName& name) {
    MAPINAMEID record{};
    record.lpguid = const_cast<GUID*>(name.set);
    if (name.string != nullptr) {
        record.ulKind = MNID_STRING;
        record.Kind.lpwstrName = const_cast<WCHAR*>(name.string);
    } else {
        record.ulKind = MNID_ID;
        record.Kind.lID = static_cast<LONG>(name.number);
    }
    return record;
}

// The look-up of a named property's identifier in the store's mapping, never creating it; false
// when the store does not know the name.
using NamedIdLookup = std::function<bool(const NamedName& name, std::uint16_t* id)>;

// The store's look-up through its cache (the profile's name signature), as the back end has it.
NamedIdLookup CacheLookup(NamedPropCache* names, ProfileContext* profile);

class CalendarMapper final : public ::sorvan::CalendarMapper {
public:
    CalendarMapper();
    ~CalendarMapper() override;
    CalendarMapper(const CalendarMapper&) = delete;
    CalendarMapper& operator=(const CalendarMapper&) = delete;

    // Organizer and attendees (calendar_attendees.cpp).
    // ORGANIZER and ATTENDEEs of the export source into `component`: the organizer from the
    // address book (representing, then sender entry), else the profile's account, else the
    // source's texts (MAPI_E_BAD_VALUE without them); the recipients in the table's order, one
    // ATTENDEE an address (the last row of a repeated address wins), none for the organizer's.
    // Replies (kinds 10-14) take the organizer from the row flagged 3 (E_INVALIDARG without one)
    // and write the sender as the answering attendee. `responseCheck`: `responseCode` is the
    // account's own answer (events); off, it is the task's history.
    [[nodiscard]] HRESULT ExportAttendees(Calendar::Component* component, bool responseCheck,
                                          LONG responseCode);
    // The component's ORGANIZER and ATTENDEEs into sender, representing and meeting properties
    // and, with `copyToRows`, into the recipient table (replaced, or merged by entry identifier
    // when the target's rows are untouched) and its stored copy. `eventMode`: a VEVENT.
    [[nodiscard]] HRESULT ImportAttendees(Calendar::Component* component, bool eventMode, bool copyToRows);
    // The response code of the last attendee imported (3 accepted, 4 declined, 2 tentative, 0
    // another PARTSTAT), -1 when it had none or there was no attendee.
    int ReplyStatus() const { return replyStatus_; }
    bool HasAttendees() const { return hasAttendees_; }
    // The iTIP method of the import (set from the root's METHOD by ImportCalendar), for a step
    // called on its own.
    void SetImportMethod(std::uint8_t method) { importMethod_ = method; }

private:
    int replyStatus_ = -1;
    bool hasAttendees_ = false;

public:
    // Export state. `knownTags`: the store's resolved well-known names (NamedPropCache's
    // WellKnownTags) when the message is one of our server store's; otherwise null and the
    // message's GetIDsFromNames is asked.
    struct ExportSource {
        IMessage* message = nullptr;
        ProfileContext* profile = nullptr;
        const WCHAR* displayName = nullptr;
        const WCHAR* address = nullptr;
        IAddrBook* addressBook = nullptr;
        const SPropTagArray* knownTags = nullptr;
    };
    void SetExportSource(const ExportSource& source);

    // S_OK with the root built (and at once when one exists); E_INVALIDARG for another kind and
    // for an event without start or end; otherwise the failing step's HRESULT.
    [[nodiscard]] HRESULT Export(std::uint8_t kind);
    // The root through the folding writer: S_OK, E_FAIL when the stream fails, E_INVALIDARG
    // without a root.
    [[nodiscard]] HRESULT WriteTo(Stream* stream);
    Calendar::Component* Root() const { return root_.get(); }
    // The message kind and method the common properties found (0 and 1 until then).
    std::uint8_t MessageKind() const { return messageKind_; }
    std::uint8_t Method() const { return method_; }

    // 32 upper-case hex digits and a NUL into `buffer` (at least 33 bytes): the low 32 bits of
    // the system time, least significant byte first, then 12 random bytes (the secure generator,
    // else the runtime's).
    static void NewUid(char* buffer);

    // Import state.
    struct ImportTarget {
        PropValueList* list = nullptr;
        NamedIdLookup names;  // unset: no named property is written
        ITableData* recipients = nullptr;
        ProfileContext* profile = nullptr;
        bool rfc822 = false;     // the part is an embedded message
        bool untouched = false;  // recipient rows are updated, not replaced
    };
    void SetImportTarget(ImportTarget target);

    // MAPI_E_CORRUPT_DATA for text that does not parse, MAPI_E_NO_SUPPORT for METHOD
    // DECLINECOUNTER, else the result of the last step (0, or 1 when its value was not stored).
    [[nodiscard]] HRESULT ImportCalendar(Stream* stream);
    // PR_BODY only. MAPI_E_CORRUPT_DATA for text that does not parse or DECLINECOUNTER.
    [[nodiscard]] HRESULT ImportBody(Stream* stream);

    // The back end's entry: a mapper of its own for the call.
    [[nodiscard]] HRESULT ImportCalendar(Stream* content, BodyStructurePart& part, ITableData* recipients,
                                         NamedPropCache* names, PropValueList* list, bool untouched,
                                         bool rfc822, ProfileContext* context) override;

    // The component of the kind that is imported as the item: the first without a date
    // RECURRENCE-ID, or the only one of its kind; null when there is none.
    static Calendar::Component* FindMaster(Calendar::Component* root, int kind);

    // Date-time values (public for their tests).
    void SetZone(const TIME_ZONE_INFORMATION& zone, const char* zoneName);
    const TIME_ZONE_INFORMATION& Zone() const { return zone_; }
    const char* ZoneName() const { return hasZoneName_ ? zoneName_.c_str() : nullptr; }
    // Adds a DATE or DATE-TIME value of `time` to the property: through the item's zone with its
    // TZID when the export wrote one, else UTC (a date in the machine zone); `alreadyLocal`
    // takes the time's fields as they stand.
    bool SetDateTimeValue(Calendar::Property* property, const FILETIME& time, bool dateOnly,
                          bool alreadyLocal);
    // A UTC DATE-TIME, or a DATE in the machine zone.
    static bool SetPlainDateTimeValue(Calendar::Property* property, const FILETIME& time, bool dateOnly);
    // The value's fields as UTC through `zone` (null or a UTC value: as they stand). False, with
    // *out untouched, for a null value or fields that are no time.
    static bool DateTimeToFileTime(const Calendar::DateTimeValue* value, const TIME_ZONE_INFORMATION* zone,
                                   FILETIME* out);

    // The import's time-zone step on one VTIMEZONE, with `start` the master's start (null when it
    // has none): public for the fuzz target and the zone tests.
    [[nodiscard]] HRESULT ImportTimeZone(Calendar::Component* timezone, const Calendar::DateTimeValue* start);
    // The export's: a VTIMEZONE of the item's zone (public for the zone tests).
    [[nodiscard]] HRESULT ExportTimeZone();
    // The VTIMEZONE of a 48-byte structure and a description into the root (made when missing),
    // as ExportTimeZone builds it; false when the structure has no zone to write.
    bool AddTimeZone(const BYTE* structure, const char* description);

    // Recurrence and exceptions (calendar_recurrence.cpp). Times of the blob are local minute
    // counts of the item's zone (the machine zone without a zone name). Deleted dates, UNTIL and
    // RECURRENCE-IDs take the series' start form: dates for all-day series, else the day's
    // midnight plus StartTimeOffset in DTSTART's zone, so readers match them to occurrences.
    //
    // RRULE and, with deleted dates, one EXDATE from the blob. S_OK; E_INVALIDARG, with nothing
    // added, for a blob that does not parse, and with the bare RRULE added for an unknown
    // frequency. With `kept`, the parsed structure is handed out on success.
    [[nodiscard]] HRESULT ExportRecurrence(Calendar::Component* component, std::size_t size,
                                           const BYTE* bytes, bool allDay,
                                           std::unique_ptr<AppointmentRecurrencePattern>* kept);
    // The changed occurrences as components with a RECURRENCE-ID: copies of the finished master
    // added to `root`, or with `reply` the first folded into the master itself.
    [[nodiscard]] HRESULT ExportExceptions(Calendar::Component* root, Calendar::Component* master,
                                           const AppointmentRecurrencePattern& pattern, bool allDay,
                                           bool reply);
    // The item's start as the import found it: local fields in the item's zone and the length.
    struct SeriesStart {
        int year = 1601;
        int month = 1;
        int day = 1;
        int hour = 0;
        int minute = 0;
        std::uint32_t durationMinutes = 0;
    };
    // The blob of the component's RRULE, EXDATEs and the root's components of the item's kind
    // and UID that carry a RECURRENCE-ID. E_INVALIDARG (logged; the item is then not recurring,
    // *out untouched) for no RRULE and for a rule the blob cannot mean; else S_OK (a changed
    // occurrence that cannot be read is left out, logged).
    [[nodiscard]] HRESULT ImportRecurrence(Calendar::Component* component, AppointmentRecurrencePattern* out,
                                           Calendar::Component* root, bool eventMode,
                                           const SeriesStart& start);
    // One changed occurrence's records; E_INVALIDARG without date values for DTSTART, DTEND and
    // RECURRENCE-ID.
    [[nodiscard]] HRESULT ImportException(Calendar::Component* component, ExceptionInfo* info,
                                          ExtendedException* extended);

private:
    // A local minute count in the series' form into the property (see ExportRecurrence).
    bool AddSeriesTime(Calendar::Property* property, std::uint32_t minutes, bool allDay);
    // An exception's overrides on the component that stands for it.
    void ApplyOverrides(Calendar::Component* target, const ExceptionInfo& info,
                        const ExtendedException* extended);
    // The value's local fields in the item's zone (dates and floating times as they stand).
    bool LocalFields(const Calendar::DateTimeValue& value, SYSTEMTIME* local) const;

public:
private:
    // Export steps.
    HRESULT ReadNamedProps(const NamedName* names, ULONG count, ULONG flags, SPropValue** values);
    HRESULT ExportCommon(Calendar::Component* component);
    HRESULT ExportJournal();
    // Events and tasks, and the alarms of both (calendar_event_export.cpp).
    HRESULT ExportEvent();
    HRESULT ExportTask();
    HRESULT ExportAlarm(Calendar::Component* component);
    // The event's UID text from a global object identifier; empty when it gives none.
    static std::string UidOfGlobalObjectId(const SPropValue& value);
    // The local fields of a time in the item's zone (the machine zone without a zone name).
    bool LocalFieldsOf(const FILETIME& time, SYSTEMTIME* local) const;
    HRESULT ReadZoneStructure(BYTE* structure, bool* found, std::string* description);

    // Import steps.
    HRESULT ImportCommon(Calendar::Component* component);
    HRESULT ImportJournal(Calendar::Component* journal);
    // Events, tasks and their alarms (calendar_event_import.cpp, calendar_task_import.cpp).
    // ImportEvent sets *dateStart when DTSTART is a DATE.
    HRESULT ImportEvent(Calendar::Component* event, bool* dateStart, Calendar::Component* root);
    HRESULT ImportTask(Calendar::Component* task, Calendar::Component* root);
    // `zone` converts the start, end and trigger times (the event's conversion zone).
    HRESULT ImportAlarm(Calendar::Component* alarm, const Calendar::DateTimeValue* start,
                        const Calendar::DateTimeValue* end, bool taskMode, const TIME_ZONE_INFORMATION* zone);
    // The zone a DATE value of the item is read in: the item's when a VTIMEZONE gave one, else the
    // machine zone, as the export writes dates.
    const TIME_ZONE_INFORMATION* DateZone(TIME_ZONE_INFORMATION* machine) const;
    int WriteValue(SPropValue* value, ULONG flags);
    int WriteNamed(const NamedName& name, SPropValue* value, ULONG flags);
    int WriteUtf8(ULONG tag, const std::string& text, ULONG flags);
    int WriteNamedUtf8(const NamedName& name, const std::string& text);
    int WriteNamedTime(const NamedName& name, const FILETIME& time);
    int WriteZoneStructure();
    Calendar::Component* ParseRoot(Stream* stream);
    // The stream's calendar into *root and its METHOD into importMethod_: MAPI_E_CORRUPT_DATA when it
    // does not parse, `declineCounter` for a DECLINECOUNTER (which no import takes).
    HRESULT ParseForImport(Stream* stream, HRESULT declineCounter,
                           std::unique_ptr<Calendar::Component>* root);

    // Export state.
    ExportSource source_;
    bool serverMessage_ = false;
    std::unique_ptr<Calendar::Component> root_;
    std::string zoneName_;
    bool hasZoneName_ = false;
    TIME_ZONE_INFORMATION zone_{};
    std::uint8_t messageKind_ = 0;
    std::uint8_t method_ = 1;

    // Import state.
    ImportTarget target_;
    std::uint8_t importMethod_ = 0;
    bool importZone_ = false;  // a VTIMEZONE gave the item's zone
};

// The text/calendar part's DESCRIPTION is kept to this many bytes (cut at a code point, with a
// line in the log, by the calendar reader as it takes the property).
inline constexpr std::size_t kMostDescriptionBytes = Calendar::kMaxDescriptionText;

// The helpers of the mapping with no state.
const char* ResponseToPartStat(int status);
int PartStatToResponse(const char* partStat);
const char* RecipientTypeToRole(ULONG type);
std::uint16_t ClampWeekOrdinal(std::uint16_t ordinal);
std::size_t Base64DecodedSizeBound(std::size_t n);
// The row of a message class in the table of message kinds (IPM.Note 1, IPM.Activity 3, ...); 0 for
// none or one not in it.
int MessageClassIndex(std::string_view text);
int MessageClassIndex(const char* text);
// Month (1-12) of a minute offset from 1 January of a leap year.
int MonthFromYearMinutes(std::uint32_t minutes);
// The fields of a FILETIME as a DATE-TIME: local in `zone` (not UTC) or UTC without one; the
// time 0 with `dateOnly`. False, *out untouched, when the time is out of range.
bool FileTimeToDateFields(const FILETIME& time, const TIME_ZONE_INFORMATION* zone,
                          Calendar::DateTimeValue* out, bool dateOnly);
// The 48-byte structure of a zone, and the zone of one (names empty).
void ZoneToStructure(const TIME_ZONE_INFORMATION& zone, BYTE* structure);
void ZoneFromStructure(const BYTE* structure, TIME_ZONE_INFORMATION* zone);

}  // namespace sorvan::CalendarMapping
