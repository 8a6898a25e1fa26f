// Calendars of other clients (python3-icalendar's, import_peer.py; libical's, built through its C
// API here) imported to what that client reads of them, at the times libical reads, with series
// whose stored pattern has the occurrences python3-recurring-ical-events finds
// (recurrence_rule_peer.py).
//
// MAPI -> iCalendar -> MAPI through the calendar mapper over items of the in-memory store:
// appointments, all-day ones, series with deleted and changed occurrences, meeting messages of
// each method, tasks in each state and a journal entry, by hand and from the corpus generator
// (tests/corpus/mapi_items.py). Each item is exported, the text imported
// into a second message of the same store (properties and recipient rows), and that message
// exported again: the two texts are the same (DTSTAMP aside), and the properties the first
// message holds come back with the same values, apart from the differences listed with their
// reasons.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/python_peer.h"
#include "lib/calendar/date_time_value.h"
#include "mapi/common/calendar/calendar_attendees.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/calendar_recurrence.h"
#include "mapi/common/calendar/calendar_test_support.h"
#include "mapi/common/calendar/recurrence_pattern.h"
#include "mapi/common/calendar/testing/generated_calendar_items.h"
#include "mapi/common/convertor/testing/calendar_named_message.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/win32/utf.h"

namespace sorvan::CalendarMapping {
namespace {

using Calendar::DateTimeValue;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::RowValues;
using namespace testing;

// The text without the lines that differ by design: DTSTAMP is the time of each export when the
// item holds no stamp time (the import keeps it as the submit time and, for events, the stamp
// time; a task's comes back as its assigned date), and the lines `gained` by the import's
// defaults (taken out of both texts); `withoutPeople` takes ORGANIZER and ATTENDEE out too. An
// attendee named by its own address is written without the name: the import names a nameless
// attendee's row by its address, as Outlook's rows are.
std::string Comparable(const std::string& text, const std::vector<std::string>& gained = {},
                       bool withoutPeople = false) {
    std::string unfolded = text;
    for (std::size_t at = unfolded.find("\r\n "); at != std::string::npos; at = unfolded.find("\r\n ", at)) {
        unfolded.erase(at, 3);
    }
    std::istringstream lines(unfolded);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("DTSTAMP", 0) == 0 || std::find(gained.begin(), gained.end(), line) != gained.end() ||
            (withoutPeople && (line.rfind("ORGANIZER", 0) == 0 || line.rfind("ATTENDEE", 0) == 0))) {
            continue;
        }
        const std::string named = "ATTENDEE;CN=\"";
        const std::size_t quote = line.find('"', named.size());
        const std::size_t mailto = line.rfind(":mailto:");
        if (line.rfind(named, 0) == 0 && quote != std::string::npos && mailto != std::string::npos &&
            line.compare(named.size(), quote - named.size(), line, mailto + 8) == 0 &&
            line[quote + 1] == ';') {
            line.erase(9, quote + 2 - 9);
        }
        out += line + "\n";
    }
    return out;
}

// A weekly series on Wednesdays at 09:30 local, ten occurrences, two deleted and one moved to
// the Thursday with its own subject and location.
AppointmentRecurrencePattern WeeklySeries(bool allDay) {
    AppointmentRecurrencePattern value;
    RecurrencePattern& pattern = value.pattern;
    pattern.readerVersion = pattern.writerVersion = 0x3004;
    pattern.recurFrequency = kRecurWeekly;
    pattern.patternType = 1;
    pattern.period = 1;
    pattern.patternTypeSpecific[0] = 0x08;
    pattern.endType = kEndAfterCount;
    pattern.occurrenceCount = 10;
    pattern.endDate = Minutes(2024, 3, 6);
    pattern.firstDateTime = (Minutes(2024, 1, 3) - 3 * 1440) % 10080;
    pattern.startDate = Minutes(2024, 1, 3);
    pattern.deletedInstanceDates = {Minutes(2024, 1, 10), Minutes(2024, 1, 17)};
    pattern.modifiedInstanceDates = {Minutes(2024, 1, 18)};
    value.readerVersion2 = 0x3006;
    value.writerVersion2 = 0x3009;
    value.startTimeOffset = allDay ? 0 : 570;
    value.endTimeOffset = allDay ? 1440 : 630;
    ExceptionInfo info;
    info.startDateTime = allDay ? Minutes(2024, 1, 18) : Minutes(2024, 1, 18, 11);
    info.endDateTime = allDay ? Minutes(2024, 1, 19) : Minutes(2024, 1, 18, 12);
    // The original occurrence's start, its time of day included.
    info.originalStartDate = allDay ? Minutes(2024, 1, 17) : Minutes(2024, 1, 17, 9, 30);
    info.overrideFlags = kOverrideSubject | kOverrideLocation;
    info.subject = "Moved";
    info.location = "Room 2";
    ExtendedException extended;
    extended.changeHighlightSize = 4;
    extended.startDateTime = info.startDateTime;
    extended.endDateTime = info.endDateTime;
    extended.originalStartDate = info.originalStartDate;
    extended.wideSubject = u"Moved";
    extended.wideLocation = u"Room 2";
    value.exceptions = {info};
    value.extended = {extended};
    return value;
}

// What a round trip does not give back, each with its reason (in the tests).
struct Differences {
    std::vector<std::string> gained;  // lines of the second text beyond the first
    std::set<ULONG> differing;        // properties that come back otherwise (or not at all)
    std::string blobFields;           // recurrence blob fields that come back otherwise
    std::size_t rowsLost = 0;         // recipient rows that do not come back
    bool secondRefused = false;       // the imported item cannot be exported again
    bool peopleExchanged = false;     // ORGANIZER and ATTENDEE come back otherwise
    // Each changed occurrence's SUMMARY, LOCATION, busy status and alarm come back as overrides of
    // its own (the export writes them all, the import reads each as the occurrence's): compared
    // by what the occurrences show.
    bool overridesAsShown = false;
    std::set<std::string> blobFieldsAside;  // recurrence blob fields not compared
};

#if defined(SORVAN_PYTHON3) && defined(SORVAN_IMPORT_PEER) && defined(SORVAN_RECURRENCE_RULE_PEER)
struct IcalFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
struct IcalZoneFree {
    void operator()(icaltimezone* zone) const { icaltimezone_free(zone, 1); }
};

// libical's instant of a property's time in seconds since 1970, through the VTIMEZONE its TZID
// names; -1 without the property.
std::int64_t LibicalInstant(icalcomponent* calendar, icalcomponent* item, icalproperty_kind kind) {
    icalproperty* property = icalcomponent_get_first_property(item, kind);
    if (property == nullptr) {
        return -1;
    }
    const icaltimetype time = icalvalue_get_datetime(icalproperty_get_value(property));
    icalparameter* tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    if (tzid == nullptr || std::string_view(icalparameter_get_tzid(tzid)) == "UTC") {
        return icaltime_as_timet_with_zone(time, icaltimezone_get_utc_timezone());
    }
    for (icalcomponent* each = icalcomponent_get_first_component(calendar, ICAL_VTIMEZONE_COMPONENT);
         each != nullptr; each = icalcomponent_get_next_component(calendar, ICAL_VTIMEZONE_COMPONENT)) {
        icalproperty* id = icalcomponent_get_first_property(each, ICAL_TZID_PROPERTY);
        if (id != nullptr && std::string(icalproperty_get_tzid(id)) == icalparameter_get_tzid(tzid)) {
            std::unique_ptr<icaltimezone, IcalZoneFree> zone(icaltimezone_new());
            EXPECT_TRUE(icaltimezone_set_component(zone.get(), icalcomponent_new_clone(each)));
            return icaltime_as_timet_with_zone(time, zone.get());
        }
    }
    ADD_FAILURE() << "no VTIMEZONE " << icalparameter_get_tzid(tzid);
    return -1;
}

std::int64_t HeldSeconds(const SPropValue* value) {
    return value == nullptr ? -1 : FileTimeToSignedUnixTime(value->Value.ft);
}

// Seconds since 1970 of a UTC time as the peer writes it (YYYYMMDDTHHMMSSZ).
std::int64_t PeerSeconds(const std::string& text) {
    DateTimeValue value;
    EXPECT_EQ(value.Parse(text.c_str()), 0) << text;
    return value.ToTime(0);
}
#endif

class RoundTripTest : public ::testing::Test {
public:
    void SetUp() override {
        store_ = MemoryStore::Create();
        first_ = store_->AddMessage(store_->IpmSubtree());
        firstMessage_ = new NamedMessage(store_, first_);
    }
    void TearDown() override {
        firstMessage_->Release();
        store_->Release();
    }

    void Fresh() {
        TearDown();
        SetUp();
    }

    void Set(RowValues values) {
        for (ULONG k = 0; k < values.Count(); ++k) {
            ASSERT_EQ(first_->Props().Set(values.Values()[k]), S_OK);
        }
    }
    void SetNamed(const NamedName& name, RowValues values) {
        const ULONG tag = NamedTag(store_, name);
        ASSERT_NE(tag, 0u);
        values.Values()[0].ulPropTag = PROP_TAG(PROP_TYPE(tag), PROP_ID(tag));
        Set(std::move(values));
    }
    void SetTime(const NamedName& name, std::uint64_t ticks) {
        SetNamed(name, std::move(RowValues().Time(0, ticks)));
    }
    void SetLong(const NamedName& name, LONG value) { SetNamed(name, std::move(RowValues().Long(0, value))); }
    void SetBool(const NamedName& name, bool value) { SetNamed(name, std::move(RowValues().Bool(0, value))); }
    void SetText(const NamedName& name, const char16_t* text) {
        SetNamed(name, std::move(RowValues().Text(0, text)));
    }
    void SetBinary(const NamedName& name, const std::vector<std::uint8_t>& bytes) {
        SetNamed(name, std::move(RowValues().Binary(0, std::vector<BYTE>(bytes.begin(), bytes.end()))));
    }
    void SetClass(const char* messageClass) {
        Set(std::move(RowValues().Narrow(PROP_TAG(PT_STRING8, 0x001A), messageClass)));
    }
    void SetWesternEurope() {
        BYTE structure[kZoneStructureSize];
        ZoneToStructure(Zone(-60, -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2)), structure);
        SetBinary(kApptTimeZoneData, std::vector<std::uint8_t>(structure, structure + kZoneStructureSize));
        // Narrow, as the store keeps it.
        const ULONG tag = NamedTag(store_, kApptTimeZoneDescription);
        ASSERT_NE(tag, 0u);
        Set(std::move(RowValues().Narrow(PROP_TAG(PT_STRING8, PROP_ID(tag)), "W. Europe")));
    }
    // Subject, body, not private and sequence 0, which every imported event has.
    void SetPlainDefaults(const char16_t* subject) {
        Set(std::move(RowValues().Text(PR_SUBJECT_W, subject).Text(PR_BODY_W, u"Agenda")));
        SetBool(kCommonPrivate, false);
        SetLong(kApptSequence, 0);
    }
    void AddRecipient(const char16_t* name, const char16_t* address, LONG type, LONG track,
                      LONG flags = kRecipientSendable) {
        RowValues row;
        row.Text(PR_DISPLAY_NAME_W, name)
            .Text(PR_EMAIL_ADDRESS_W, address)
            .Long(kTagRecipientFlags, flags)
            .Long(PR_RECIPIENT_TYPE, type)
            .Long(kTagRecipientTrackStatus, track);
        first_->AddRecipient(row.Values(), row.Count());
    }

    static std::string Export(IMessage* message, std::uint8_t kind) {
        CalendarMapper mapper;
        CalendarMapper::ExportSource source;
        source.message = message;
        source.displayName = u"Ann Organizer";
        source.address = u"ann@example.org";
        mapper.SetExportSource(source);
        if (mapper.Export(kind) != S_OK) {
            return "<no root>";
        }
        StringStream stream;
        EXPECT_EQ(mapper.WriteTo(&stream), S_OK);
        return std::string(stream.Text());
    }

    // The text imported into a new message of the store: its properties and recipient rows.
    MemoryMessage* ImportIntoNewMessage(const std::string& text) {
        SizedSPropTagArray<3> columns = {3, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ROWID}};
        ITableData* table = nullptr;
        EXPECT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, 0, PR_ROWID, columns.AsTagArray(), &table),
                  S_OK);
        PropValueList list;
        CalendarMapper mapper;
        CalendarMapper::ImportTarget target;
        target.list = &list;
        target.names = [this](const NamedName& name, std::uint16_t* id) {
            const ULONG tag = NamedTag(store_, name);
            *id = static_cast<std::uint16_t>(PROP_ID(tag));
            return tag != 0;
        };
        target.recipients = table;
        mapper.SetImportTarget(std::move(target));
        ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
        const HRESULT imported = mapper.ImportCalendar(&stream);
        EXPECT_TRUE(SUCCEEDED(imported)) << std::hex << imported << "\n" << text;
        MemoryMessage* second = store_->AddMessage(store_->IpmSubtree());
        for (std::int32_t i = 0;; ++i) {
            const ULONG tag = list.TagAt(i, nullptr);
            if (tag == 0) {
                break;
            }
            const SPropValue* value = nullptr;
            EXPECT_EQ(list.Lookup(tag, &value), 0);
            EXPECT_EQ(second->Props().Set(*value), S_OK) << std::hex << tag;
            // The export asks for the class and the zone's name narrow, which a real store
            // converts to; the memory store answers only the type it holds.
            if (tag == PR_MESSAGE_CLASS_W || tag == NamedTag(store_, kApptTimeZoneDescription)) {
                const std::string narrow = win32::Utf16ToUtf8(win32::WideView(value->Value.lpszW));
                SPropValue copy{};
                copy.ulPropTag = PROP_TAG(PT_STRING8, PROP_ID(tag));
                copy.Value.lpszA = const_cast<char*>(narrow.c_str());
                EXPECT_EQ(second->Props().Set(copy), S_OK);
            }
        }
        for (ULONG row = 0;; ++row) {
            LPSRow values = nullptr;
            if (table->HrEnumRow(row, &values) != S_OK || values == nullptr) {
                break;
            }
            second->AddRecipient(values->lpProps, values->cValues);
            MAPIFreeBuffer(values);
        }
        table->Release();
        return second;
    }

    // Export, import, export: the texts, and the first message's properties against the second's.
    // Export, import, export: the texts, and the first message's properties against the second's.
    void RoundTrip(std::uint8_t kind, Differences expected = {}) {
        const std::string first = Export(firstMessage_, kind);
        ASSERT_NE(first, "<no root>");
        MemoryMessage* second = ImportIntoNewMessage(first);
        IMessage* secondMessage = new NamedMessage(store_, second);
        const std::string again = Export(secondMessage, kind);
        secondMessage->Release();
        if (expected.secondRefused) {
            EXPECT_EQ(again, "<no root>");
        } else {
            EXPECT_EQ(Comparable(again, expected.gained, expected.peopleExchanged),
                      Comparable(first, expected.gained, expected.peopleExchanged));
        }
        // What the store gives every message of its own.
        std::set<ULONG> skipped = expected.differing;
        for (const SPropValue* made : store_->AddMessage(store_->IpmSubtree())->Props().Values()) {
            skipped.insert(made->ulPropTag);
        }
        const ULONG blobTags[] = {Tag(kApptRecurrenceData), Tag(kTaskRecurrenceData)};
        for (const SPropValue* mine : first_->Props().Values()) {
            const ULONG tag = mine->ulPropTag;
            if (skipped.count(tag) != 0 || PROP_TYPE(tag) == PT_STRING8) {
                continue;
            }
            const SPropValue* theirs = second->Props().Find(tag);
            EXPECT_NE(theirs, nullptr) << NameOf(tag) << " lost";
            if (theirs == nullptr) {
                continue;
            }
            if (tag == blobTags[0] || tag == blobTags[1]) {
                std::string values;
                const auto text = [&](ULONG textTag) {
                    const SPropValue* held = first_->Props().Find(textTag);
                    return held != nullptr ? std::u16string(held->Value.lpszW) : std::u16string();
                };
                const std::pair<std::u16string, std::u16string> shown{text(PR_SUBJECT_W),
                                                                      text(Tag(kApptLocation))};
                EXPECT_EQ(
                    BlobDifferences(mine->Value.bin, theirs->Value.bin, &values,
                                    expected.overridesAsShown ? &shown : nullptr, expected.blobFieldsAside),
                    expected.blobFields)
                    << values << "\n"
                    << first;
            } else {
                EXPECT_TRUE(SameValue(*mine, *theirs)) << NameOf(tag) << " changed";
            }
        }
        EXPECT_EQ(second->Recipients().size() + expected.rowsLost, first_->Recipients().size()) << first;
    }

    static bool SameValue(const SPropValue& a, const SPropValue& b) {
        if (PROP_TYPE(a.ulPropTag) != PROP_TYPE(b.ulPropTag)) {
            return false;
        }
        switch (PROP_TYPE(a.ulPropTag)) {
            case PT_BOOLEAN:
                return (a.Value.b != 0) == (b.Value.b != 0);
            case PT_LONG:
                return a.Value.l == b.Value.l;
            case PT_DOUBLE:
                return a.Value.dbl == b.Value.dbl;
            case PT_SYSTIME:
                return a.Value.ft.dwLowDateTime == b.Value.ft.dwLowDateTime &&
                       a.Value.ft.dwHighDateTime == b.Value.ft.dwHighDateTime;
            case PT_UNICODE:
                return std::u16string_view(a.Value.lpszW) == std::u16string_view(b.Value.lpszW);
            case PT_BINARY:
                return a.Value.bin.cb == b.Value.bin.cb &&
                       (a.Value.bin.cb == 0 ||
                        std::equal(a.Value.bin.lpb, a.Value.bin.lpb + a.Value.bin.cb, b.Value.bin.lpb));
            case PT_MV_UNICODE: {
                if (a.Value.MVszW.cValues != b.Value.MVszW.cValues) {
                    return false;
                }
                for (ULONG i = 0; i < a.Value.MVszW.cValues; ++i) {
                    if (std::u16string_view(a.Value.MVszW.lppszW[i]) !=
                        std::u16string_view(b.Value.MVszW.lppszW[i])) {
                        return false;
                    }
                }
                return true;
            }
            default:
                return true;
        }
    }

    ULONG Tag(const NamedName& name) { return NamedTag(store_, name); }

    // The name of a named property's tag, for the messages of a failure.
    std::string NameOf(ULONG tag) {
        static const std::pair<const char*, const NamedName*> kNames[] = {
            {"kCommonPrivate", &kCommonPrivate},
            {"kCommonReminderSet", &kCommonReminderSet},
            {"kCommonStartDate", &kCommonStartDate},
            {"kCommonEndDate", &kCommonEndDate},
            {"kCommonContextMenuFlags", &kCommonContextMenuFlags},
            {"kCommonCompanies", &kCommonCompanies},
            {"kCommonBilling", &kCommonBilling},
            {"kCommonMileage", &kCommonMileage},
            {"kKeywords", &kKeywords},
            {"kApptTimeZoneDescription", &kApptTimeZoneDescription},
            {"kApptTimeZoneData", &kApptTimeZoneData},
            {"kApptAllDay", &kApptAllDay},
            {"kMeetingStampTime", &kMeetingStampTime},
            {"kJournalStartDate", &kJournalStartDate},
            {"kJournalEndDate", &kJournalEndDate},
            {"kJournalDuration", &kJournalDuration},
            {"kJournalType", &kJournalType},
            {"kJournalTypeDescription", &kJournalTypeDescription},
            {"kApptAllAttendees", &kApptAllAttendees},
            {"kApptMeetingStatus", &kApptMeetingStatus},
            {"kTaskSenderName", &kTaskSenderName},
            {"kTaskOwner", &kTaskOwner},
            {"kCommonReminderMinutesBefore", &kCommonReminderMinutesBefore},
            {"kCommonReminderDate", &kCommonReminderDate},
            {"kApptLocation", &kApptLocation},
            {"kApptSequence", &kApptSequence},
            {"kApptShowTimeAs", &kApptShowTimeAs},
            {"kApptFInvited", &kApptFInvited},
            {"kApptStartDate", &kApptStartDate},
            {"kApptEndDate", &kApptEndDate},
            {"kApptProposedStartDate", &kApptProposedStartDate},
            {"kApptProposedEndDate", &kApptProposedEndDate},
            {"kApptRecurrenceData", &kApptRecurrenceData},
            {"kApptResponseStatus", &kApptResponseStatus},
            {"kMeetingGlobalObjectUid", &kMeetingGlobalObjectUid},
            {"kMeetingCleanObjectUid", &kMeetingCleanObjectUid},
            {"kTaskSequence", &kTaskSequence},
            {"kTaskStartDate", &kTaskStartDate},
            {"kTaskDueDate", &kTaskDueDate},
            {"kTaskDateCompleted", &kTaskDateCompleted},
            {"kTaskPercentComplete", &kTaskPercentComplete},
            {"kTaskRecurrenceData", &kTaskRecurrenceData},
            {"kTaskHistory", &kTaskHistory},
            {"kTaskState", &kTaskState},
            {"kCommonUid", &kCommonUid},
        };
        for (const auto& [text, name] : kNames) {
            if (PROP_ID(Tag(*name)) == PROP_ID(tag)) {
                return text;
            }
        }
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(tag));
        return hex;
    }

#if defined(SORVAN_PYTHON3) && defined(SORVAN_IMPORT_PEER) && defined(SORVAN_RECURRENCE_RULE_PEER)
    // The item a calendar text imports to against what a peer read of it (`read`, import_peer.py's
    // pairs): the mapping of Parts 8.125 to 8.127, libical's times in UTC (and the peer's own for
    // UTC times), and for a series the occurrences python3-recurring-ical-events finds in the text
    // and in the item written again.
    void ExpectAsRead(const std::string& text, const std::map<std::string, std::string>& read) {
        const auto has = [&](const char* key) { return read.count(key) != 0; };
        const auto get = [&](const char* key) { return has(key) ? read.at(key) : std::string(); };
        if (get("METHOD") == "DECLINECOUNTER") {
            PropValueList list;
            CalendarMapper mapper;
            CalendarMapper::ImportTarget target;
            target.list = &list;
            mapper.SetImportTarget(std::move(target));
            ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
            EXPECT_EQ(mapper.ImportCalendar(&stream), MAPI_E_NO_SUPPORT);
            return;
        }
        MemoryMessage* item = ImportIntoNewMessage(text);
        const mapi::test::PropBag& props = item->Props();
        const auto text16 = [&](ULONG tag) {
            const SPropValue* value = props.Find(tag);
            return value == nullptr ? std::string("-")
                                    : win32::Utf16ToUtf8(win32::WideView(value->Value.lpszW));
        };
        const auto number = [&](ULONG tag) {
            const SPropValue* value = props.Find(tag);
            return value == nullptr ? std::string("-") : std::to_string(value->Value.l);
        };
        const auto boolean = [&](ULONG tag) {
            const SPropValue* value = props.Find(tag);
            return value == nullptr ? std::string("-") : value->Value.b != 0 ? "true" : "false";
        };
        const bool event = get("KIND") == "VEVENT";
        const std::string& method = get("METHOD");
        const std::string& partstat = get("PARTSTAT");
        std::string messageClass = event ? "IPM.Appointment" : "IPM.Task";
        if (event && method == "REQUEST") {
            messageClass = "IPM.Schedule.Meeting.Request";
        } else if (event && method == "REPLY") {
            messageClass = partstat == "ACCEPTED"   ? "IPM.Schedule.Meeting.Resp.Pos"
                           : partstat == "DECLINED" ? "IPM.Schedule.Meeting.Resp.Neg"
                                                    : "IPM.Schedule.Meeting.Resp.Tent";
        } else if (event && method == "CANCEL") {
            messageClass = "IPM.Schedule.Meeting.Canceled";
        } else if (event && method == "COUNTER") {
            messageClass = "IPM.Schedule.Meeting.Resp.Tent";
        }
        const SPropValue* storedClass = props.Find(PROP_TAG(PT_STRING8, 0x001A));
        EXPECT_EQ(storedClass != nullptr ? storedClass->Value.lpszA : "-", messageClass);
        EXPECT_EQ(text16(PR_SUBJECT_W), get("SUMMARY"));
        if (event) {
            EXPECT_EQ(text16(Tag(kApptLocation)), has("LOCATION") ? get("LOCATION") : "-");
            EXPECT_EQ(number(Tag(kApptSequence)), has("SEQUENCE") ? get("SEQUENCE") : "0");
            const std::string& busy = get("BUSY");
            std::string showTimeAs = busy == "OOF"         ? "3"
                                     : busy == "BUSY"      ? "2"
                                     : busy == "TENTATIVE" ? "1"
                                                           : "0";
            if (get("TRANSP") == "TRANSPARENT") {
                showTimeAs = "0";
            } else if (!has("BUSY")) {
                showTimeAs = "-";
            }
            EXPECT_EQ(number(Tag(kApptShowTimeAs)), showTimeAs);
            EXPECT_EQ(boolean(Tag(kApptIsRecurring)), has("RRULE") ? "true" : "false");
            EXPECT_EQ(boolean(Tag(kApptAllDay)), has("ALLDAY") ? "true" : "false");
            // Rows for the attendees, but not of a reply or counter-proposal.
            const bool rows = has("PARTSTAT") && method != "REPLY" && method != "COUNTER";
            EXPECT_EQ(item->Recipients().size(), rows ? 1u : 0u);
            if (method == "COUNTER") {
                EXPECT_EQ(boolean(Tag(kApptCounterProposal)), "true");
            }
        } else {
            const double percent = has("PERCENT") ? std::stod(get("PERCENT"))
                                   : has("COMPLETED") || get("STATUS") == "COMPLETED" ? 100
                                                                                      : 0;
            const SPropValue* share = props.Find(Tag(kTaskPercentComplete));
            // No share at all for a task not begun.
            EXPECT_DOUBLE_EQ(share != nullptr ? share->Value.dbl * 100 : 0.0, percent);
            EXPECT_EQ(share != nullptr, percent != 0 || has("PERCENT"));
            EXPECT_EQ(boolean(Tag(kTaskIsComplete)), percent == 100 ? "true" : "false");
            EXPECT_EQ(number(Tag(kTaskCompletionStatus)), percent == 100 ? "2" : percent > 0 ? "1" : "0");
        }
        const SPropValue* keywords = props.Find(Tag(kKeywords));
        std::string categories;
        for (ULONG i = 0; keywords != nullptr && i < keywords->Value.MVszW.cValues; ++i) {
            categories +=
                (i == 0 ? "" : ",") + win32::Utf16ToUtf8(win32::WideView(keywords->Value.MVszW.lppszW[i]));
        }
        EXPECT_EQ(categories, get("CATEGORIES"));

        // The times as libical reads them, in UTC.
        std::unique_ptr<icalcomponent, IcalFree> calendar(icalparser_parse_string(text.c_str()));
        ASSERT_NE(calendar, nullptr);
        icalcomponent* master = nullptr;
        const icalcomponent_kind kind = event ? ICAL_VEVENT_COMPONENT : ICAL_VTODO_COMPONENT;
        for (icalcomponent* each = icalcomponent_get_first_component(calendar.get(), kind); each != nullptr;
             each = icalcomponent_get_next_component(calendar.get(), kind)) {
            if (icalcomponent_get_first_property(each, ICAL_RECURRENCEID_PROPERTY) == nullptr) {
                master = each;
                break;
            }
        }
        ASSERT_NE(master, nullptr);
        if (event && !has("ALLDAY")) {
            const std::int64_t start = LibicalInstant(calendar.get(), master, ICAL_DTSTART_PROPERTY);
            const std::int64_t end = LibicalInstant(calendar.get(), master, ICAL_DTEND_PROPERTY);
            if (method == "COUNTER") {
                EXPECT_EQ(HeldSeconds(props.Find(Tag(kApptProposedStartDate))), start);
            } else {
                EXPECT_EQ(HeldSeconds(props.Find(PR_START_DATE)), start);
                EXPECT_EQ(HeldSeconds(props.Find(Tag(kApptStartDate))), start);
            }
            EXPECT_EQ(HeldSeconds(props.Find(PR_END_DATE)), has("END") ? PeerSeconds(get("END")) : end);
            if (has("START") && method != "COUNTER") {
                EXPECT_EQ(HeldSeconds(props.Find(PR_START_DATE)), PeerSeconds(get("START")));
            }
        }
        if (!event) {
            if (has("COMPLETED")) {
                EXPECT_EQ(HeldSeconds(props.Find(Tag(kTaskDateCompleted))),
                          LibicalInstant(calendar.get(), master, ICAL_COMPLETED_PROPERTY));
            }
            if (has("DUE")) {
                EXPECT_EQ(HeldSeconds(props.Find(Tag(kTaskDueDate))), PeerSeconds(get("DUE")));
            }
            if (icalcomponent_get_first_property(master, ICAL_DUE_PROPERTY) != nullptr) {
                EXPECT_EQ(HeldSeconds(props.Find(Tag(kTaskDueDate))),
                          LibicalInstant(calendar.get(), master, ICAL_DUE_PROPERTY));
            }
        }

        // A series: the stored pattern, written again, has the peer's occurrences.
        if (has("RRULE")) {
            const std::string narrowClass = messageClass;
            SPropValue narrow{};
            narrow.ulPropTag = PROP_TAG(PT_STRING8, 0x001A);
            narrow.Value.lpszA = const_cast<char*>(narrowClass.c_str());
            ASSERT_EQ(item->Props().Set(narrow), S_OK);
            IMessage* message = new NamedMessage(store_, item);
            const std::string written = Export(message, kExportEvent);
            message->Release();
            // Outlook's monthly and yearly patterns put a day 29 to 31 on the last day of a month
            // that lacks it, where RFC 5545 skips that month: such a series keeps its start and
            // its number of occurrences, not the months they fall in.
            const icaltimetype first = icalcomponent_get_dtstart(master);
            icalproperty* rule = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY);
            const icalrecurrencetype_frequency frequency =
                rule != nullptr ? icalproperty_get_rrule(rule).freq : ICAL_NO_RECURRENCE;
            series_.push_back({text, written,
                               first.day >= 29 && (frequency == ICAL_MONTHLY_RECURRENCE ||
                                                   frequency == ICAL_YEARLY_RECURRENCE)});
        }
    }

    // The series ExpectAsRead met, expanded by python3-recurring-ical-events (one peer run): the
    // stored pattern, written again, has the occurrences of the text it was imported from.
    void ExpectSeriesAsRead() {
        std::string requests;
        for (const Series& each : series_) {
            requests += "SERIES " + sorvan::testing::PeerHex(each.text) + "\nSERIES " +
                        sorvan::testing::PeerHex(each.written) + "\n";
        }
        const std::vector<std::string> answers =
            requests.empty()
                ? std::vector<std::string>()
                : sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_RECURRENCE_RULE_PEER, requests);
        ASSERT_EQ(answers.size(), 2 * series_.size());
        for (std::size_t k = 0; k < series_.size(); ++k) {
            const std::string& theirs = answers[2 * k];
            const std::string& ours = answers[2 * k + 1];
            SCOPED_TRACE(series_[k].text);
            EXPECT_FALSE(theirs.empty() || theirs[0] == '!') << theirs;
            if (series_[k].onLastDays) {
                EXPECT_EQ(std::count(ours.begin(), ours.end(), ','),
                          std::count(theirs.begin(), theirs.end(), ','));
                EXPECT_EQ(ours.substr(0, ours.find(',')), theirs.substr(0, theirs.find(',')));
            } else {
                EXPECT_EQ(ours, theirs) << series_[k].written;
            }
        }
        series_.clear();
    }

    struct Series {
        std::string text;     // as the other client wrote it
        std::string written;  // the imported item exported again
        bool onLastDays;      // a monthly or yearly day 29 to 31
    };
    std::vector<Series> series_;
#endif

    MemoryStore* store_ = nullptr;
    MemoryMessage* first_ = nullptr;
    IMessage* firstMessage_ = nullptr;
};

TEST_F(RoundTripTest, ATimedAppointment) {
    SetClass("IPM.Appointment");
    SetWesternEurope();
    Set(std::move(
        RowValues().Text(PR_SUBJECT_W, u"Plan").Text(PR_BODY_W, u"Bring the figures").Long(PR_PRIORITY, 1)));
    SetTime(kApptStartDate, UtcTicks(2024, 5, 10, 7));
    SetTime(kApptEndDate, UtcTicks(2024, 5, 10, 8, 30));
    SetText(kApptLocation, u"Room 1");
    SetLong(kApptSequence, 2);
    SetLong(kApptShowTimeAs, 3);
    SetBool(kCommonPrivate, true);
    SetBool(kCommonReminderSet, true);
    SetLong(kCommonReminderMinutesBefore, 15);
    SetText(kCommonBilling, u"B-1");
    SetText(kCommonMileage, u"12 km");
    SetBool(kApptFInvited, false);
    RoundTrip(kExportEvent);
}

// The item holds no private flag, body or sequence: the import writes its defaults (not private,
// an empty body, sequence 0), which the second export writes as lines of their own. A date start
// is read in the machine zone, here the item's own.
TEST_F(RoundTripTest, AnAllDayAppointment) {
    MachineZone berlin("Europe/Berlin");
    SetClass("IPM.Appointment");
    SetWesternEurope();
    Set(std::move(RowValues().Text(PR_SUBJECT_W, u"Holiday")));
    // 10 May 00:00 to 11 May 00:00 local summer time.
    SetTime(kApptStartDate, UtcTicks(2024, 5, 9, 22));
    SetTime(kApptEndDate, UtcTicks(2024, 5, 10, 22));
    SetBool(kApptAllDay, true);
    SetLong(kApptShowTimeAs, 0);
    Differences expected;
    expected.gained = {"CLASS:PUBLIC", "DESCRIPTION:", "SEQUENCE:0"};
    RoundTrip(kExportEvent, expected);
}

TEST_F(RoundTripTest, ASeriesWithDeletedAndChangedOccurrences) {
    for (const bool allDay : {false, true}) {
        SCOPED_TRACE(allDay ? "all-day" : "timed");
        Fresh();
        SetClass("IPM.Appointment");
        SetWesternEurope();
        MachineZone berlin("Europe/Berlin");
        SetPlainDefaults(u"Weekly");
        SetTime(kApptStartDate, allDay ? UtcTicks(2024, 1, 2, 23) : UtcTicks(2024, 1, 3, 8, 30));
        SetTime(kApptEndDate, allDay ? UtcTicks(2024, 1, 3, 23) : UtcTicks(2024, 1, 3, 9, 30));
        SetBinary(kApptRecurrenceData, *WriteAppointmentRecurrence(WeeklySeries(allDay)));
        // A changed occurrence read back marks its reminder, attachment and body as its own: the
        // same occurrence, other flags.
        Differences expected;
        expected.blobFields = "exception.overrideFlags ";
        RoundTrip(kExportEvent, expected);
    }
}

TEST_F(RoundTripTest, MeetingMessagesOfEachMethod) {
    const char* classes[] = {"IPM.Schedule.Meeting.Request", "IPM.Schedule.Meeting.Canceled",
                             "IPM.Schedule.Meeting.Resp.Pos", "IPM.Schedule.Meeting.Resp.Neg",
                             "IPM.Schedule.Meeting.Resp.Tent"};
    for (const char* messageClass : classes) {
        SCOPED_TRACE(messageClass);
        Fresh();
        SetClass(messageClass);
        SetWesternEurope();
        SetPlainDefaults(u"Review");
        SetTime(kApptStartDate, UtcTicks(2024, 5, 10, 7));
        SetTime(kApptEndDate, UtcTicks(2024, 5, 10, 8));
        SetLong(kApptSequence, 1);
        AddRecipient(u"Ann Organizer", u"ann@example.org", 1, 0, kRecipientOrganizer);
        AddRecipient(u"Bob", u"bob@example.org", 1, 3);
        AddRecipient(u"Carol", u"carol@example.org", 2, 0);
        Differences expected;
        // The organizer is the sender, written as ORGANIZER: its own row, of the same address, is
        // no ATTENDEE and comes back as the sender only.
        expected.rowsLost = 1;
        if (std::string_view(messageClass).find(".Resp.") != std::string_view::npos) {
            // A reply's attendees are not copied to rows, and a reply is exported with the
            // organizer's row: the imported reply keeps the
            // answer, the sender and the class, but cannot be written as a reply again.
            expected.rowsLost = 3;
            expected.secondRefused = true;
        }
        RoundTrip(kExportEvent, expected);
    }
}

TEST_F(RoundTripTest, TasksInEachState) {
    struct Case {
        const char* title;
        double percent;
        bool recurring;
        const char* messageClass;
    };
    const Case cases[] = {
        {"not begun", 0.0, false, "IPM.Task"},
        {"under way", 0.4, false, "IPM.Task"},
        {"done", 1.0, false, "IPM.Task"},
        {"recurring", 0.0, true, "IPM.Task"},
        {"requested", 0.0, false, "IPM.TaskRequest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Fresh();
        SetClass(c.messageClass);
        SetWesternEurope();
        Set(std::move(RowValues().Text(PR_SUBJECT_W, u"Report").Text(PR_BODY_W, u"Write it")));
        SetBool(kCommonPrivate, false);
        SetTime(kTaskStartDate, UtcTicks(2024, 5, 10, 7));
        // Due on 17 May, or for the series on its first Wednesday, 15 May (local dates).
        SetTime(kTaskDueDate, c.recurring ? UtcTicks(2024, 5, 14, 22) : UtcTicks(2024, 5, 16, 22));
        SetNamed(kTaskPercentComplete, std::move(RowValues().Double(0, c.percent)));
        if (c.percent == 1.0) {
            SetTime(kTaskDateCompleted, UtcTicks(2024, 5, 15, 9));
        }
        SetLong(kTaskSequence, 4);
        SetText(kTaskSenderName, u"Ann");
        SetBinary(kCommonUid, {0x01, 0xAB, 0x00, 0xFF});
        if (c.recurring) {
            // A task keeps the pattern alone.
            AppointmentRecurrencePattern series;
            series.pattern = WeeklySeries(true).pattern;
            series.pattern.modifiedInstanceDates.clear();
            series.pattern.startDate = Minutes(2024, 5, 15);
            series.pattern.endDate = Minutes(2024, 7, 17);
            series.pattern.firstDateTime = (Minutes(2024, 5, 15) - 3 * 1440) % 10080;
            series.pattern.deletedInstanceDates = {Minutes(2024, 5, 22)};
            series.patternOnly = true;
            const std::optional<std::vector<std::uint8_t>> blob = WriteAppointmentRecurrence(series);
            ASSERT_TRUE(blob);
            SetBinary(kTaskRecurrenceData, *blob);
        }
        RoundTrip(kExportTask);
    }
}

TEST_F(RoundTripTest, AJournalEntry) {
    SetClass("IPM.Activity");
    SetWesternEurope();
    Set(std::move(RowValues().Text(PR_SUBJECT_W, u"Call Ann").Text(PR_BODY_W, u"About the plan")));
    SetBool(kCommonPrivate, false);
    SetTime(kJournalStartDate, UtcTicks(2024, 5, 10, 8));
    SetLong(kJournalDuration, 90);
    SetText(kJournalTypeDescription, u"Phone call");
    RoundTrip(kExportJournal);
}

#if defined(SORVAN_PYTHON3) && defined(SORVAN_IMPORT_PEER) && defined(SORVAN_RECURRENCE_RULE_PEER)

// Runs import_peer.py with `request` and checks each calendar it gives.
void ExpectEachAsRead(RoundTripTest* test, const char* request, std::size_t least) {
    const std::vector<std::string> lines =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_IMPORT_PEER, request);
    ASSERT_GE(lines.size(), least);
    for (const std::string& line : lines) {
        const std::size_t tab1 = line.find('\t');
        const std::size_t tab2 = line.find('\t', tab1 + 1);
        ASSERT_NE(tab2, std::string::npos) << line;
        SCOPED_TRACE(line.substr(0, tab1));
        std::map<std::string, std::string> read;
        std::istringstream pairs(line.substr(tab2 + 1));
        for (std::string pair; std::getline(pairs, pair, '|');) {
            read[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
        }
        test->ExpectAsRead(sorvan::testing::PeerUnhex(line.substr(tab1 + 1, tab2 - tab1 - 1)), read);
    }
    test->ExpectSeriesAsRead();
}

TEST_F(RoundTripTest, CalendarsOfOtherClientsImportToWhatTheyMean) {
    ExpectEachAsRead(this, "OTHER\n", 10);
}

// The mailbox test server's seeded calendar items (seed_more.py of tests/server, as `seed --extras`
// stores them): weekly with a count and an exception date, monthly until a date, all-day,
// single, the shared calendar's series, and to-dos.
TEST_F(RoundTripTest, SeededItemsOfTheMailboxServerImportToWhatTheyMean) {
    ExpectEachAsRead(this, "SEEDED\n", 8);
}

// ---- Calendars written by libical ------------------------------------------------------------
// Built through libical's C API and serialised by it, as a client on libical writes them: one
// EXDATE per line, VALUE=DATE on every date, its own folding and escaping.

// A property with a TZID parameter.
icalproperty* Zoned(icalproperty* property, const char* tzid) {
    icalproperty_add_parameter(property, icalparameter_new_tzid(tzid));
    return property;
}

// A VTIMEZONE with a standard and a daylight rule: offsets in hours, the start's local time and
// its yearly rule.
struct ZoneRule {
    int from;
    int to;
    const char* start;
    const char* rule;
};
icalcomponent* LibicalZone(const char* tzid, ZoneRule standard, ZoneRule daylight) {
    icalcomponent* zone = icalcomponent_new(ICAL_VTIMEZONE_COMPONENT);
    icalcomponent_add_property(zone, icalproperty_new_tzid(tzid));
    for (const auto& [kind, rule] :
         {std::pair{ICAL_XSTANDARD_COMPONENT, standard}, std::pair{ICAL_XDAYLIGHT_COMPONENT, daylight}}) {
        icalcomponent* part = icalcomponent_new(kind);
        icalcomponent_add_property(part, icalproperty_new_dtstart(icaltime_from_string(rule.start)));
        icalcomponent_add_property(part, icalproperty_new_tzoffsetfrom(rule.from * 3600));
        icalcomponent_add_property(part, icalproperty_new_tzoffsetto(rule.to * 3600));
        icalcomponent_add_property(part, icalproperty_new_rrule(icalrecurrencetype_from_string(rule.rule)));
        icalcomponent_add_component(zone, part);
    }
    return zone;
}

icalcomponent* LibicalCalendar(icalproperty_method method) {
    icalcomponent* calendar = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
    icalcomponent_add_property(calendar, icalproperty_new_prodid("-//peer//libical//EN"));
    icalcomponent_add_property(calendar, icalproperty_new_version("2.0"));
    if (method != ICAL_METHOD_NONE) {
        icalcomponent_add_property(calendar, icalproperty_new_method(method));
    }
    return calendar;
}

icalcomponent* LibicalEvent(const char* uid, const char* summary, icalproperty* start, icalproperty* end) {
    icalcomponent* event = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    icalcomponent_add_property(event, icalproperty_new_uid(uid));
    icalcomponent_add_property(event, icalproperty_new_dtstamp(icaltime_from_string("20240501T080000Z")));
    icalcomponent_add_property(event, icalproperty_new_summary(summary));
    icalcomponent_add_property(event, start);
    icalcomponent_add_property(event, end);
    return event;
}

icalproperty* LibicalX(const char* name, const char* value) {
    icalproperty* property = icalproperty_new_x(value);
    icalproperty_set_x_name(property, name);
    return property;
}

void LibicalMeeting(icalcomponent* event, icalparameter_partstat partstat) {
    icalproperty* organizer = icalproperty_new_organizer("mailto:ann@example.org");
    icalproperty_add_parameter(organizer, icalparameter_new_cn("Ann"));
    icalcomponent_add_property(event, organizer);
    icalproperty* attendee = icalproperty_new_attendee("mailto:bob@example.org");
    icalproperty_add_parameter(attendee, icalparameter_new_cn("Bob"));
    icalproperty_add_parameter(attendee, icalparameter_new_partstat(partstat));
    icalcomponent_add_property(event, attendee);
}

// The calendars, by name, as libical writes them.
std::vector<std::pair<std::string, std::string>> LibicalCalendars() {
    std::vector<std::pair<std::string, icalcomponent*>> built;
    const ZoneRule berlinStandard{2, 1, "19701025T030000", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"};
    const ZoneRule berlinDaylight{1, 2, "19700329T020000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"};
    const ZoneRule yorkStandard{-4, -5, "19701101T020000", "FREQ=YEARLY;BYMONTH=11;BYDAY=1SU"};
    const ZoneRule yorkDaylight{-5, -4, "19700308T020000", "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU"};
    const ZoneRule sydneyStandard{11, 10, "19700405T030000", "FREQ=YEARLY;BYMONTH=4;BYDAY=1SU"};
    const ZoneRule sydneyDaylight{10, 11, "19701004T020000", "FREQ=YEARLY;BYMONTH=10;BYDAY=1SU"};

    // Three zones; a weekly series in New York with a count, EXDATEs of DATE-TIME values, one
    // occurrence changed before the master and one after; free time by TRANSP alone; two
    // CATEGORIES lines.
    {
        icalcomponent* calendar = LibicalCalendar(ICAL_METHOD_REQUEST);
        icalcomponent_add_component(calendar, LibicalZone("Europe/Berlin", berlinStandard, berlinDaylight));
        icalcomponent_add_component(calendar, LibicalZone("America/New_York", yorkStandard, yorkDaylight));
        icalcomponent_add_component(calendar,
                                    LibicalZone("Australia/Sydney", sydneyStandard, sydneyDaylight));
        const auto york = [](icalproperty* property) { return Zoned(property, "America/New_York"); };
        icalcomponent* early =
            LibicalEvent("libical-weekly", "Weekly sync (earlier)",
                         york(icalproperty_new_dtstart(icaltime_from_string("20240404T080000"))),
                         york(icalproperty_new_dtend(icaltime_from_string("20240404T083000"))));
        icalcomponent_add_property(
            early, york(icalproperty_new_recurrenceid(icaltime_from_string("20240404T090000"))));
        icalcomponent_add_component(calendar, early);
        icalcomponent* master =
            LibicalEvent("libical-weekly", "Weekly sync",
                         york(icalproperty_new_dtstart(icaltime_from_string("20240307T090000"))),
                         york(icalproperty_new_dtend(icaltime_from_string("20240307T093000"))));
        icalcomponent_add_property(
            master, icalproperty_new_rrule(icalrecurrencetype_from_string("FREQ=WEEKLY;COUNT=6")));
        icalcomponent_add_property(master,
                                   york(icalproperty_new_exdate(icaltime_from_string("20240314T090000"))));
        icalcomponent_add_property(master,
                                   york(icalproperty_new_exdate(icaltime_from_string("20240328T090000"))));
        icalcomponent_add_property(master, icalproperty_new_location("Room 7"));
        icalcomponent_add_property(master, icalproperty_new_transp(ICAL_TRANSP_TRANSPARENT));
        icalcomponent_add_property(master, icalproperty_new_sequence(2));
        icalcomponent_add_property(master, icalproperty_new_categories("Work"));
        icalcomponent_add_property(master, icalproperty_new_categories("Team"));
        LibicalMeeting(master, ICAL_PARTSTAT_NEEDSACTION);
        icalcomponent_add_component(calendar, master);
        icalcomponent* later =
            LibicalEvent("libical-weekly", "Weekly sync (moved)",
                         york(icalproperty_new_dtstart(icaltime_from_string("20240322T140000"))),
                         york(icalproperty_new_dtend(icaltime_from_string("20240322T143000"))));
        icalcomponent_add_property(
            later, york(icalproperty_new_recurrenceid(icaltime_from_string("20240321T090000"))));
        icalcomponent_add_component(calendar, later);
        built.emplace_back("zones-weekly", calendar);
    }

    // A date-only daily series until a date, EXDATEs of DATE values, the busy status by the X-
    // property.
    {
        icalcomponent* calendar = LibicalCalendar(ICAL_METHOD_PUBLISH);
        icalcomponent* master = LibicalEvent("libical-days", "Holiday",
                                             icalproperty_new_dtstart(icaltime_from_string("20240701")),
                                             icalproperty_new_dtend(icaltime_from_string("20240702")));
        icalcomponent_add_property(
            master, icalproperty_new_rrule(icalrecurrencetype_from_string("FREQ=DAILY;UNTIL=20240708")));
        icalcomponent_add_property(master, icalproperty_new_exdate(icaltime_from_string("20240702")));
        icalcomponent_add_property(master, icalproperty_new_exdate(icaltime_from_string("20240706")));
        icalcomponent_add_property(master, LibicalX("X-MICROSOFT-CDO-BUSYSTATUS", "OOF"));
        icalcomponent_add_component(calendar, master);
        built.emplace_back("dates-daily", calendar);
    }

    // A monthly series in Sydney until a UTC time, OPAQUE without the X- property.
    {
        icalcomponent* calendar = LibicalCalendar(ICAL_METHOD_NONE);
        icalcomponent_add_component(calendar,
                                    LibicalZone("Australia/Sydney", sydneyStandard, sydneyDaylight));
        const auto sydney = [](icalproperty* property) { return Zoned(property, "Australia/Sydney"); };
        icalcomponent* master =
            LibicalEvent("libical-monthly", "Review",
                         sydney(icalproperty_new_dtstart(icaltime_from_string("20240115T100000"))),
                         sydney(icalproperty_new_dtend(icaltime_from_string("20240115T110000"))));
        icalcomponent_add_property(
            master,
            icalproperty_new_rrule(icalrecurrencetype_from_string("FREQ=MONTHLY;UNTIL=20240701T000000Z")));
        icalcomponent_add_property(master, icalproperty_new_transp(ICAL_TRANSP_OPAQUE));
        icalcomponent_add_component(calendar, master);
        built.emplace_back("sydney-monthly", calendar);
    }

    // Each meeting method on a single meeting in UTC.
    const std::tuple<const char*, icalproperty_method, icalparameter_partstat> methods[] = {
        {"request", ICAL_METHOD_REQUEST, ICAL_PARTSTAT_NEEDSACTION},
        {"reply-accepted", ICAL_METHOD_REPLY, ICAL_PARTSTAT_ACCEPTED},
        {"reply-declined", ICAL_METHOD_REPLY, ICAL_PARTSTAT_DECLINED},
        {"reply-tentative", ICAL_METHOD_REPLY, ICAL_PARTSTAT_TENTATIVE},
        {"cancel", ICAL_METHOD_CANCEL, ICAL_PARTSTAT_NEEDSACTION},
        {"counter", ICAL_METHOD_COUNTER, ICAL_PARTSTAT_TENTATIVE},
        {"refresh", ICAL_METHOD_REFRESH, ICAL_PARTSTAT_NEEDSACTION},
        {"declinecounter", ICAL_METHOD_DECLINECOUNTER, ICAL_PARTSTAT_NEEDSACTION},
    };
    for (const auto& [name, method, partstat] : methods) {
        icalcomponent* calendar = LibicalCalendar(method);
        const std::string uid = std::string("libical-") + name;
        icalcomponent* event = LibicalEvent(
            uid.c_str(), name, icalproperty_new_dtstart(icaltime_from_string("20240510T080000Z")),
            icalproperty_new_dtend(icaltime_from_string("20240510T090000Z")));
        if (method == ICAL_METHOD_COUNTER) {
            icalcomponent_add_property(event, LibicalX("X-MS-OLK-ORIGINALSTART", "20240510T070000Z"));
        }
        LibicalMeeting(event, partstat);
        icalcomponent_add_component(calendar, event);
        built.emplace_back(std::string("method-") + name, calendar);
    }

    // To-dos: under way with a zoned due time, and done.
    {
        icalcomponent* calendar = LibicalCalendar(ICAL_METHOD_PUBLISH);
        icalcomponent_add_component(calendar, LibicalZone("Europe/Berlin", berlinStandard, berlinDaylight));
        icalcomponent* todo = icalcomponent_new(ICAL_VTODO_COMPONENT);
        icalcomponent_add_property(todo, icalproperty_new_uid("libical-todo-1"));
        icalcomponent_add_property(todo, icalproperty_new_summary("Draft"));
        icalcomponent_add_property(
            todo, Zoned(icalproperty_new_due(icaltime_from_string("20240601T140000")), "Europe/Berlin"));
        icalcomponent_add_property(todo, icalproperty_new_percentcomplete(60));
        icalcomponent_add_property(todo, icalproperty_new_status(ICAL_STATUS_INPROCESS));
        icalcomponent_add_component(calendar, todo);
        built.emplace_back("todo-under-way", calendar);
    }
    {
        icalcomponent* calendar = LibicalCalendar(ICAL_METHOD_NONE);
        icalcomponent* todo = icalcomponent_new(ICAL_VTODO_COMPONENT);
        icalcomponent_add_property(todo, icalproperty_new_uid("libical-todo-2"));
        icalcomponent_add_property(todo, icalproperty_new_summary("Sent"));
        icalcomponent_add_property(todo, icalproperty_new_due(icaltime_from_string("20240520T120000Z")));
        icalcomponent_add_property(todo,
                                   icalproperty_new_completed(icaltime_from_string("20240520T163000Z")));
        icalcomponent_add_property(todo, icalproperty_new_percentcomplete(100));
        icalcomponent_add_property(todo, icalproperty_new_status(ICAL_STATUS_COMPLETED));
        icalcomponent_add_component(calendar, todo);
        built.emplace_back("todo-done", calendar);
    }

    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [name, calendar] : built) {
        char* text = icalcomponent_as_ical_string_r(calendar);
        out.emplace_back(name, text);
        icalmemory_free_buffer(text);
        icalcomponent_free(calendar);
    }
    return out;
}

// What libical reads back of its own text: the pairs import_peer.py gives for python3-icalendar's
// (the item the import takes: the first VEVENT, else VTODO, without RECURRENCE-ID).
std::map<std::string, std::string> LibicalReading(const std::string& text) {
    std::map<std::string, std::string> read;
    std::unique_ptr<icalcomponent, IcalFree> calendar(icalparser_parse_string(text.c_str()));
    if (calendar == nullptr) {
        ADD_FAILURE() << "libical reads no calendar of its own text";
        return read;
    }
    if (icalproperty* method = icalcomponent_get_first_property(calendar.get(), ICAL_METHOD_PROPERTY)) {
        read["METHOD"] = icalproperty_get_value_as_string(method);
    }
    icalcomponent* master = nullptr;
    for (const icalcomponent_kind kind : {ICAL_VEVENT_COMPONENT, ICAL_VTODO_COMPONENT}) {
        for (icalcomponent* each = icalcomponent_get_first_component(calendar.get(), kind);
             each != nullptr && master == nullptr;
             each = icalcomponent_get_next_component(calendar.get(), kind)) {
            if (icalcomponent_get_first_property(each, ICAL_RECURRENCEID_PROPERTY) == nullptr) {
                master = each;
            }
        }
    }
    if (master == nullptr) {
        ADD_FAILURE() << "no item";
        return read;
    }
    read["KIND"] = icalcomponent_isa(master) == ICAL_VEVENT_COMPONENT ? "VEVENT" : "VTODO";
    const std::pair<icalproperty_kind, const char*> plain[] = {
        {ICAL_SUMMARY_PROPERTY, "SUMMARY"},         {ICAL_LOCATION_PROPERTY, "LOCATION"},
        {ICAL_TRANSP_PROPERTY, "TRANSP"},           {ICAL_SEQUENCE_PROPERTY, "SEQUENCE"},
        {ICAL_PERCENTCOMPLETE_PROPERTY, "PERCENT"}, {ICAL_STATUS_PROPERTY, "STATUS"},
    };
    for (const auto& [kind, key] : plain) {
        if (icalproperty* property = icalcomponent_get_first_property(master, kind)) {
            read[key] = icalproperty_get_value_as_string(property);
        }
    }
    for (icalproperty* x = icalcomponent_get_first_property(master, ICAL_X_PROPERTY); x != nullptr;
         x = icalcomponent_get_next_property(master, ICAL_X_PROPERTY)) {
        if (std::string_view(icalproperty_get_x_name(x)) == "X-MICROSOFT-CDO-BUSYSTATUS") {
            read["BUSY"] = icalproperty_get_x(x);
        }
    }
    for (icalproperty* attendee = icalcomponent_get_first_property(master, ICAL_ATTENDEE_PROPERTY);
         attendee != nullptr; attendee = icalcomponent_get_next_property(master, ICAL_ATTENDEE_PROPERTY)) {
        const char* partstat = icalproperty_get_parameter_as_string(attendee, "PARTSTAT");
        read["PARTSTAT"] = partstat != nullptr ? partstat : "";
    }
    for (icalproperty* category = icalcomponent_get_first_property(master, ICAL_CATEGORIES_PROPERTY);
         category != nullptr; category = icalcomponent_get_next_property(master, ICAL_CATEGORIES_PROPERTY)) {
        std::string& joined = read["CATEGORIES"];
        joined += (joined.empty() ? "" : ",") + std::string(icalproperty_get_categories(category));
    }
    const auto utc = [](icaltimetype time) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02dZ", time.year, time.month, time.day,
                      time.hour, time.minute, time.second);
        return std::string(buffer);
    };
    const auto utcOf = [&](icalproperty_kind kind) -> std::optional<icaltimetype> {
        icalproperty* property = icalcomponent_get_first_property(master, kind);
        if (property == nullptr) {
            return std::nullopt;
        }
        const icaltimetype time = icalvalue_get_datetime(icalproperty_get_value(property));
        return icaltime_is_utc(time) && !time.is_date ? std::optional<icaltimetype>(time) : std::nullopt;
    };
    if (const auto completed = utcOf(ICAL_COMPLETED_PROPERTY)) {
        read["COMPLETED"] = utc(*completed);
    }
    if (const auto start = utcOf(ICAL_DTSTART_PROPERTY)) {
        read["START"] = utc(*start);
        if (const auto end = utcOf(ICAL_DTEND_PROPERTY)) {
            read["END"] = utc(*end);
        }
    }
    if (const auto due = utcOf(ICAL_DUE_PROPERTY)) {
        read["DUE"] = utc(*due);
    }
    if (icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY) != nullptr) {
        read["RRULE"] = "1";
    }
    if (icalproperty* start = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
        start != nullptr && icalvalue_get_datetime(icalproperty_get_value(start)).is_date) {
        read["ALLDAY"] = "1";
    }
    return read;
}

// Calendars of a client on libical: several zones, date-only series, COUNT and UNTIL, EXDATEs of
// DATE and DATE-TIME values, changed occurrences before and after the master, TRANSP without the
// X- property, to-dos under way and done, each meeting method. Each imports to what libical reads
// of it.
TEST_F(RoundTripTest, CalendarsWrittenByLibicalImportToWhatTheyMean) {
    const std::vector<std::pair<std::string, std::string>> calendars = LibicalCalendars();
    ASSERT_EQ(calendars.size(), 13u);
    for (const auto& [name, text] : calendars) {
        SCOPED_TRACE(name + "\n" + text);
        ExpectAsRead(text, LibicalReading(text));
    }
    ExpectSeriesAsRead();
}

#endif

#if defined(SORVAN_PYTHON3) && defined(SORVAN_MAPI_ITEMS)

// The corpus generator's calendar items (appointments timed and all-day in six zones, series of
// every pattern kind with deleted and changed occurrences, meeting requests, replies,
// cancellations, counter proposals, tasks in each state): export, import, export.
TEST_F(RoundTripTest, GeneratedItemsComeBack) {
    const std::vector<GeneratedItem> items =
        ReadGenerated(sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAPI_ITEMS, "calendar 73 100\n"));
    ASSERT_EQ(items.size(), 100u);
    // The generator's zones by their names: the machine's zone is the item's, as for an item made
    // on this machine (an all-day event is read in the machine's zone).
    const std::map<std::string, std::string> machineZones = {
        {"W. Europe", "Europe/Berlin"},      {"US Eastern", "America/New_York"},
        {"AUS Eastern", "Australia/Sydney"}, {"Tokyo", "Asia/Tokyo"},
        {"India", "Asia/Kolkata"},           {"UTC", "UTC"}};
    for (const GeneratedItem& item : items) {
        SCOPED_TRACE(item.name + " (" + item.texts.at("class") + ")");
        ASSERT_EQ(machineZones.count(item.texts.at("zone")), 1u) << item.texts.at("zone");
        MachineZone machine(machineZones.at(item.texts.at("zone")));
        Fresh();
        BuildGeneratedItem([this](const NamedName& name) { return Tag(name); }, first_, item);
        if (HasFatalFailure()) {
            return;
        }
        // The generator's items hold no private flag, body or sequence: the import writes its
        // defaults (not private, an empty body, sequence 0), which come back as lines of their own.
        Differences expected;
        expected.gained = {"CLASS:PUBLIC", "DESCRIPTION:", "SEQUENCE:0"};
        // Read by no step of the import: the account's own answer (the attendees' PARTSTAT is read
        // for replies only) and a task's state.
        expected.differing = {Tag(kApptResponseStatus), Tag(kTaskState)};
        if (item.kind == "task") {
            // No VTODO property carries a location.
            expected.differing.insert(Tag(kApptLocation));
            // PERCENT-COMPLETE is a whole number: the export rounds the share.
            if (item.percent * 100 != std::round(item.percent * 100)) {
                expected.differing.insert(Tag(kTaskPercentComplete));
            }
            // The export writes a task's series from DTSTART, the import anchors it on DUE (three
            // days later in the generator's tasks): the stored pattern starts on the due date.
            expected.blobFieldsAside = {"startDate", "firstDateTime", "occurrenceCount"};
            // The task's state is not written (its history is): a copy of an assigned task (state
            // 3), whose organizer and attendee the export exchanged, comes back unexchanged.
            expected.peopleExchanged = item.numbers.at("state") == 3;
            // A published task's organizer is read as its sender's name too.
            const std::string text = Export(firstMessage_, kExportTask);
            const std::size_t organizer = text.find("\r\nORGANIZER;CN=\"");
            if (item.texts.at("class") == "IPM.Task" && organizer != std::string::npos) {
                const std::size_t from = organizer + 16;
                expected.gained.push_back("X-SENDERNAME:" + text.substr(from, text.find('"', from) - from));
            }
        }
        const auto showAs = item.numbers.find("showas");
        if (showAs != item.numbers.end() && showAs->second > 3) {
            // Busy states past out-of-office are written TENTATIVE and read so.
            expected.differing.insert(Tag(kApptShowTimeAs));
        }
        if (!item.changed.empty()) {
            expected.overridesAsShown = true;
            // An occurrence's busy status, read as its own, is written with its TRANSP.
            expected.gained.insert(expected.gained.end(), {"TRANSP:TRANSPARENT", "TRANSP:OPAQUE"});
        }
        const std::string& messageClass = item.texts.at("class");
        if (messageClass.find(".Resp.") != std::string::npos) {
            // A reply's attendees are not copied to rows, and a reply is written with the
            // organizer's row: the imported reply cannot be written as a reply again.
            expected.secondRefused = true;
            expected.rowsLost = first_->Recipients().size();
        }
        RoundTrip(item.kind == "task" ? kExportTask : kExportEvent, expected);
    }
}

#endif

}  // namespace
}  // namespace sorvan::CalendarMapping
