// Appointments, meeting messages and tasks of the in-memory store exported by the calendar mapper:
// their lines by table, and whole items read by libical and python3-icalendar (event_peer.py) to
// the same components, properties and parameters; the corpus generator's calendar items too, each
// series expanded by libical, dateutil and python3-recurring-ical-events to its pattern's
// occurrences.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/python_peer.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "mapi/common/calendar/calendar_attendees.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/calendar_recurrence.h"
#include "mapi/common/calendar/calendar_test_support.h"
#include "mapi/common/calendar/global_object_id.h"
#include "mapi/common/calendar/recurrence_pattern.h"
#include "mapi/common/calendar/testing/generated_calendar_items.h"
#include "mapi/common/convertor/testing/calendar_named_message.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/win32/utf.h"

namespace sorvan::CalendarMapping {
namespace {

using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::RowValues;
using namespace testing;

// Biases are in minutes and are subtracted from UTC, so -60 means UTC+1 in winter and the second
// -60 makes it UTC+2 in summer. The rules give the last Sunday of October at 3:00 and of March at
// 2:00. The expected texts of the tests rest on this: 07:00 UTC on 10 May shows as 09:00, 08:30
// UTC on 3 January as 09:30.
TIME_ZONE_INFORMATION WesternEurope() {
    return Zone(-60, -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2));
}

std::vector<BYTE> Bytes(const std::vector<std::uint8_t>& bytes) {
    return std::vector<BYTE>(bytes.begin(), bytes.end());
}

// The lines of a calendar text, unfolded and outside its VTIMEZONE, that begin with one of the names.
std::string LinesNamed(const std::string& text, const std::vector<std::string>& names) {
    std::string unfolded = text;
    // A folded line is broken by CRLF and one space, which belong to the fold and not to the
    // value, so three characters go. The search resumes at the same place, since what follows the
    // cut may itself be a fold.
    for (std::size_t at = unfolded.find("\r\n "); at != std::string::npos; at = unfolded.find("\r\n ", at)) {
        unfolded.erase(at, 3);
    }
    std::istringstream lines(unfolded);
    std::string out;
    bool inZone = false;
    for (std::string line; std::getline(lines, line);) {
        // getline splits at the line feed and leaves the carriage return at the end, which would
        // otherwise show in the compared text.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A VTIMEZONE has DTSTART and RRULE lines of its own, which would mix with those of the
        // event. The first letter tells BEGIN from END, and neither line is kept.
        if (line == "BEGIN:VTIMEZONE" || line == "END:VTIMEZONE") {
            inZone = line[0] == 'B';
            continue;
        }
        for (const std::string& name : names) {
            if (inZone) {
                break;
            }
            // The name must be followed by a colon or semicolon, so that a longer name with the
            // same beginning does not match. Kept lines stay in the order of the text, not of
            // `names`: the expected strings therefore also fix the order in which the mapper
            // writes its properties.
            if (line.rfind(name, 0) == 0 && line.size() > name.size() &&
                (line[name.size()] == ':' || line[name.size()] == ';')) {
                out += line + "\n";
            }
        }
    }
    return out;
}

// A weekly series on Wednesdays at 09:30 with two deleted occurrences and one moved to Thursday.
AppointmentRecurrencePattern WeeklySeries(bool allDay) {
    // Both versions share days and subject; `allDay` changes just the times. The tests that use it
    // pair it with a start of 3 January 2024, the first Wednesday, and with an appointment time
    // that agrees with the offsets set below.
    AppointmentRecurrencePattern value;
    RecurrencePattern& pattern = value.pattern;
    pattern.readerVersion = pattern.writerVersion = 0x3004;
    pattern.recurFrequency = kRecurWeekly;
    pattern.patternType = 1;
    pattern.period = 1;
    // One bit for each weekday, counted from Sunday as bit 0: Wednesday is bit 3, so 0x08, and the
    // rule comes out as BYDAY=WE.
    pattern.patternTypeSpecific[0] = 0x08;
    pattern.endType = kEndAfterCount;
    pattern.occurrenceCount = 10;
    pattern.endDate = kNoEndDate;
    pattern.startDate = Minutes(2024, 1, 3);
    // 17 January stands here although its occurrence is moved and not dropped: a moved occurrence
    // is listed by its original day among the deleted dates and by its new day, the 18th, among
    // the modified ones. Only the occurrence of 10 January disappears altogether. The exported
    // EXDATE names both days.
    pattern.deletedInstanceDates = {Minutes(2024, 1, 10), Minutes(2024, 1, 17)};
    pattern.modifiedInstanceDates = {Minutes(2024, 1, 18)};
    value.readerVersion2 = 0x3006;
    value.writerVersion2 = 0x3009;
    // Minutes from midnight of the occurrence's day: 570 is 9 * 60 + 30, so 09:30, and 630 is
    // 10:30. An all-day occurrence runs from 0 to 1440, the next midnight.
    value.startTimeOffset = allDay ? 0 : 570;
    value.endTimeOffset = allDay ? 1440 : 630;
    ExceptionInfo info;
    info.startDateTime = allDay ? Minutes(2024, 1, 18) : Minutes(2024, 1, 18, 11);
    info.endDateTime = allDay ? Minutes(2024, 1, 19) : Minutes(2024, 1, 18, 12);
    // The original start must be a start the rule gives, Wednesday the 17th at 09:30, because the
    // RECURRENCE-ID of the changed component is made from it. The new time, Thursday from 11:00 to
    // 12:00, has no such tie to the rule.
    info.originalStartDate = allDay ? Minutes(2024, 1, 17) : Minutes(2024, 1, 17, 9, 30);
    info.overrideFlags = kOverrideSubject;
    info.subject = "Moved";
    // The extended part repeats the three times of the exception. The two lists run in parallel,
    // one extended entry for each exception in the same order, so a test that clears one must
    // clear the other and the modified dates too.
    ExtendedException extended;
    extended.changeHighlightSize = 4;
    extended.startDateTime = info.startDateTime;
    extended.endDateTime = info.endDateTime;
    extended.originalStartDate = info.originalStartDate;
    value.exceptions = {info};
    value.extended = {extended};
    return value;
}

// The rows of a table set values through the fixture, so its setters are public.
class ItemExportTest : public ::testing::Test {
public:
    // Values are written to `inner_`, while the mapper reads the item through `message_`, the
    // NamedMessage wrapped around it. Both hang on the same store, which also gives the tags of
    // named properties.
    void SetUp() override {
        mapper_ = std::make_unique<CalendarMapper>();
        store_ = MemoryStore::Create();
        inner_ = store_->AddMessage(store_->IpmSubtree());
        message_ = new NamedMessage(store_, inner_);
    }
    void TearDown() override {
        // The wrapper was built with the store's pointer, so it goes first and the store after it.
        // `inner_` gets no Release here.
        message_->Release();
        store_->Release();
    }

    // A new message and mapper, for the next row of a table.
    void Fresh() {
        // TearDown has to come first, since SetUp overwrites the raw pointers and the old
        // references would be lost. The store is replaced as well, so a tag taken before this call
        // must not be used after it; SetNamed asks the current store at each call. The fixture's
        // own SetUp and TearDown still frame the whole test, around the rows.
        TearDown();
        SetUp();
    }

    void Set(RowValues values) {
        for (ULONG k = 0; k < values.Count(); ++k) {
            // A failed ASSERT returns from this helper alone: the test goes on, is marked as
            // failed, and the remaining values of the row stay unset.
            ASSERT_EQ(inner_->Props().Set(values.Values()[k]), S_OK);
        }
    }
    // `type`: the stored value's, when not the name's own (a narrow text).
    void SetNamed(const NamedName& name, RowValues values, ULONG type = 0) {
        // Callers build the value with tag 0, and the real tag is put in here: the identifier from
        // the store, the type from the name or from `type` when that is not 0. Just the first
        // value is retagged, so `values` must hold one value.
        const ULONG tag = NamedTag(store_, name);
        ASSERT_NE(tag, 0u);
        values.Values()[0].ulPropTag = PROP_TAG(type != 0 ? type : PROP_TYPE(tag), PROP_ID(tag));
        Set(std::move(values));
    }
    void SetTime(const NamedName& name, std::uint64_t ticks) {
        SetNamed(name, std::move(RowValues().Time(0, ticks)));
    }
    void SetLong(const NamedName& name, LONG value) { SetNamed(name, std::move(RowValues().Long(0, value))); }
    void SetBool(const NamedName& name, bool value) { SetNamed(name, std::move(RowValues().Bool(0, value))); }
    void SetBinary(const NamedName& name, std::vector<BYTE> bytes) {
        SetNamed(name, std::move(RowValues().Binary(0, std::move(bytes))));
    }
    void SetClass(const char* messageClass) {
        Set(std::move(RowValues().Narrow(PROP_TAG(PT_STRING8, 0x001A), messageClass)));
    }
    void SetWesternEurope() {
        // The zone is stored in two properties, the binary structure with its rules and a narrow
        // description. The description is what the expected lines show as TZID="W. Europe". Tests
        // that leave this call out get an item without a zone.
        BYTE structure[kZoneStructureSize];
        ZoneToStructure(WesternEurope(), structure);
        SetBinary(kApptTimeZoneData, std::vector<BYTE>(structure, structure + kZoneStructureSize));
        SetNamed(kApptTimeZoneDescription, std::move(RowValues().Narrow(0, "W. Europe")), PT_STRING8);
    }
    // A timed appointment of an hour, 9 to 10 in summer time.
    void SetTimedAppointment() {
        SetWesternEurope();
        SetTime(kApptStartDate, UtcTicks(2024, 5, 10, 7));
        SetTime(kApptEndDate, UtcTicks(2024, 5, 10, 8));
    }
    void AddRecipient(const char16_t* name, const char16_t* address, LONG type, LONG track,
                      LONG flags = kRecipientSendable) {
        // `track` and `flags` decide how the row is exported: a track status of 3 comes out as
        // PARTSTAT=ACCEPTED in the task test below. The organizer's own row is passed with
        // kRecipientOrganizer in place of the default flag.
        RowValues row;
        row.Text(PR_DISPLAY_NAME_W, name)
            .Text(PR_EMAIL_ADDRESS_W, address)
            .Long(kTagRecipientFlags, flags)
            .Long(PR_RECIPIENT_TYPE, type)
            .Long(kTagRecipientTrackStatus, track);
        inner_->AddRecipient(row.Values(), row.Count());
    }

    // The exported text, or "<no root>" after a failure.
    std::string Export(std::uint8_t kind, HRESULT expected = S_OK) {
        // The name and address given here become the ORGANIZER of the exported item, as the task
        // test with state 1 shows. The result stays in `mapper_` after the call, so a test can
        // look at the component tree through Root() as well as at the returned text.
        CalendarMapper::ExportSource source;
        source.message = message_;
        source.displayName = u"Ann Organizer";
        source.address = u"ann@example.org";
        mapper_->SetExportSource(source);
        EXPECT_EQ(mapper_->Export(kind), expected);
        // Without a root there is nothing to write. The marker makes the caller's comparison fail
        // with a readable text, or match where a failure is expected.
        if (mapper_->Root() == nullptr) {
            return "<no root>";
        }
        StringStream stream;
        EXPECT_EQ(mapper_->WriteTo(&stream), S_OK);
        return std::string(stream.Text());
    }

    MemoryStore* store_ = nullptr;
    // The message the setters fill directly. Unlike `store_` and `message_` it is not released by
    // the fixture.
    MemoryMessage* inner_ = nullptr;
    IMessage* message_ = nullptr;
    std::unique_ptr<CalendarMapper> mapper_;
};

// All-day when both ends are local midnights of different dates, whatever the stored flag says
// (1 May to 1 June and 31 May to 30 June too, whose days of the month agree).
TEST_F(ItemExportTest, AllDayWhenBothEndsAreLocalMidnightsOfDifferentDates) {
    // `storedFlag` has three states: true, false and absent. The rows mix them so that the flag
    // disagrees with the times in both directions, false on a whole day and true on a timed one.
    struct Case {
        const char* name;
        std::uint64_t start;
        std::uint64_t end;
        std::optional<bool> storedFlag;
        const char* lines;
    };
    // Starts and ends are UTC, expected dates local. 22:00 UTC on 9 May is midnight of 10 May at
    // UTC+2; in winter it takes 23:00 UTC. The day of the change to summer time lasts from 30
    // March 23:00 to 31 March 22:00 UTC, 23 hours, so a test for multiples of 24 hours would miss
    // it. UTC midnights are 02:00 local and stay timed. The end date is the day after the last
    // one.
    const Case cases[] = {
        {"one summer day", UtcTicks(2024, 5, 9, 22), UtcTicks(2024, 5, 10, 22), false,
         "DTEND;VALUE=DATE:20240511\nDTSTART;VALUE=DATE:20240510\n"},
        {"1 May to 1 June", UtcTicks(2024, 4, 30, 22), UtcTicks(2024, 5, 31, 22), std::nullopt,
         "DTEND;VALUE=DATE:20240601\nDTSTART;VALUE=DATE:20240501\n"},
        {"31 May to 30 June", UtcTicks(2024, 5, 30, 22), UtcTicks(2024, 6, 29, 22), std::nullopt,
         "DTEND;VALUE=DATE:20240630\nDTSTART;VALUE=DATE:20240531\n"},
        {"across the change to summer time", UtcTicks(2024, 3, 30, 23), UtcTicks(2024, 3, 31, 22), false,
         "DTEND;VALUE=DATE:20240401\nDTSTART;VALUE=DATE:20240331\n"},
        {"one winter day", UtcTicks(2024, 1, 9, 23), UtcTicks(2024, 1, 10, 23), std::nullopt,
         "DTEND;VALUE=DATE:20240111\nDTSTART;VALUE=DATE:20240110\n"},
        {"midnights of one date", UtcTicks(2024, 5, 9, 22), UtcTicks(2024, 5, 9, 22), true,
         "DTEND;TZID=\"W. Europe\":20240510T000000\nDTSTART;TZID=\"W. Europe\":20240510T000000\n"},
        {"midnight to half past", UtcTicks(2024, 5, 9, 22), UtcTicks(2024, 5, 9, 22, 30), true,
         "DTEND;TZID=\"W. Europe\":20240510T003000\nDTSTART;TZID=\"W. Europe\":20240510T000000\n"},
        {"UTC midnights", UtcTicks(2024, 5, 10), UtcTicks(2024, 5, 11), true,
         "DTEND;TZID=\"W. Europe\":20240511T020000\nDTSTART;TZID=\"W. Europe\":20240510T020000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        SetWesternEurope();
        SetTime(kApptStartDate, c.start);
        SetTime(kApptEndDate, c.end);
        // An absent flag is left unset and not written as false, so that the item really lacks the
        // property.
        if (c.storedFlag.has_value()) {
            SetBool(kApptAllDay, *c.storedFlag);
        }
        EXPECT_EQ(LinesNamed(Export(kExportEvent), {"DTSTART", "DTEND"}), c.lines);
    }
}

// Without a zone of the item the decision and the dates are the machine zone's; timed values UTC.
TEST_F(ItemExportTest, WithoutAZoneTheMachineZoneDecides) {
    // Tokyo is at UTC+9 all year: 15:00 UTC on 9 May is midnight of 10 May there, and 15:00 UTC on
    // 11 May is midnight of 12 May. Taken in UTC, both ends would be afternoons and the event
    // timed.
    MachineZone tokyo("Asia/Tokyo");
    SetTime(kApptStartDate, UtcTicks(2024, 5, 9, 15));
    SetTime(kApptEndDate, UtcTicks(2024, 5, 11, 15));
    EXPECT_EQ(LinesNamed(Export(kExportEvent), {"DTSTART", "DTEND"}),
              "DTEND;VALUE=DATE:20240512\nDTSTART;VALUE=DATE:20240510\n");
}

TEST_F(ItemExportTest, EventLinesByTable) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas of the table cannot capture anything and reach
        // the fixture through their argument. `names` picks the lines the row compares; everything
        // else in the text is ignored.
        void (*set)(ItemExportTest*);
        std::vector<std::string> names;
        const char* lines;
    };
    // An absent value and a stored one are told apart: no invitation flag still gives a line,
    // NONE, while no busy status gives none at all. Status 4, working elsewhere, has no value of
    // its own in the expected output and shares TENTATIVE with status 1.
    const Case cases[] = {
        {"invitation absent", [](ItemExportTest*) {}, {"X-SORVAN-FINVITED"}, "X-SORVAN-FINVITED:NONE\n"},
        {"invited",
         [](ItemExportTest* t) { t->SetBool(kApptFInvited, true); },
         {"X-SORVAN-FINVITED"},
         "X-SORVAN-FINVITED:TRUE\n"},
        {"not invited",
         [](ItemExportTest* t) { t->SetBool(kApptFInvited, false); },
         {"X-SORVAN-FINVITED"},
         "X-SORVAN-FINVITED:FALSE\n"},
        {"free",
         [](ItemExportTest* t) { t->SetLong(kApptShowTimeAs, 0); },
         {"X-MICROSOFT-CDO-BUSYSTATUS"},
         "X-MICROSOFT-CDO-BUSYSTATUS:FREE\n"},
        {"tentative",
         [](ItemExportTest* t) { t->SetLong(kApptShowTimeAs, 1); },
         {"X-MICROSOFT-CDO-BUSYSTATUS"},
         "X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\n"},
        {"busy",
         [](ItemExportTest* t) { t->SetLong(kApptShowTimeAs, 2); },
         {"X-MICROSOFT-CDO-BUSYSTATUS"},
         "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\n"},
        {"out of office",
         [](ItemExportTest* t) { t->SetLong(kApptShowTimeAs, 3); },
         {"X-MICROSOFT-CDO-BUSYSTATUS"},
         "X-MICROSOFT-CDO-BUSYSTATUS:OOF\n"},
        {"working elsewhere",
         [](ItemExportTest* t) { t->SetLong(kApptShowTimeAs, 4); },
         {"X-MICROSOFT-CDO-BUSYSTATUS"},
         "X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\n"},
        {"no busy status", [](ItemExportTest*) {}, {"X-MICROSOFT-CDO-BUSYSTATUS"}, ""},
        {"location and sequence",
         [](ItemExportTest* t) {
             // The comma is there on purpose: in an iCalendar text value a bare comma separates
             // values, so the export has to put a backslash before it.
             t->SetNamed(kApptLocation, std::move(RowValues().Text(0, u"Room 4, north")));
             t->SetLong(kApptSequence, 7);
         },
         {"LOCATION", "SEQUENCE"},
         "LOCATION:Room 4\\, north\nSEQUENCE:7\n"},
        {"a proposal",
         [](ItemExportTest* t) {
             // The proposed times take the place of DTSTART and DTEND, and the appointment's own
             // times move to the two X-SORVAN-OLD properties. With the zone at UTC+2 the proposal
             // of 12:00 to 13:00 UTC reads 14:00 to 15:00, the old times 09:00 to 10:00.
             t->SetClass("IPM.Schedule.Meeting.Resp.Tent");
             t->AddRecipient(u"Ann Organizer", u"ann@example.org", MAPI_TO, 0, kRecipientOrganizer);
             t->SetTime(kApptProposedStartDate, UtcTicks(2024, 5, 10, 12));
             t->SetTime(kApptProposedEndDate, UtcTicks(2024, 5, 10, 13));
         },
         {"DTSTART", "DTEND", "X-SORVAN-OLD-DTSTART", "X-SORVAN-OLD-DTEND"},
         "DTEND;TZID=\"W. Europe\":20240510T150000\nDTSTART;TZID=\"W. Europe\":20240510T140000\n"
         "X-SORVAN-OLD-DTSTART;TZID=\"W. Europe\":20240510T090000\n"
         "X-SORVAN-OLD-DTEND;TZID=\"W. Europe\":20240510T100000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // Each row starts from a complete appointment, because the export of an event without
        // start and end fails. The row's own values come after it and add to it or replace it.
        SetTimedAppointment();
        c.set(this);
        EXPECT_EQ(LinesNamed(Export(kExportEvent), c.names), c.lines);
    }
}

// The alarms of events and tasks alike: the e-mail reminder first, the reminder of the item after it.
TEST_F(ItemExportTest, AlarmsByTable) {
    // An empty optional leaves the property out of the item, which is a case of its own next to
    // false and 0: a lead of 15 minutes without the set flag gives no alarm.
    struct Case {
        const char* name;
        std::optional<bool> emailSet;
        std::optional<LONG> emailMinutes;
        std::optional<bool> reminderSet;
        std::optional<LONG> minutes;
        std::optional<std::uint64_t> date;
        const char* lines;
    };
    // Shared by the rows for the plain reminder and for minutes that win over a date. The first
    // proves the text, the second that a stored date does not change it.
    const char* const kDisplay15 = "DESCRIPTION:REMINDER\nACTION:DISPLAY\nTRIGGER;RELATED=START:-PT15M\n";
    // The limit of 14 days is inclusive: 14 * 1440 is 20160, written as P2W, and 20161 gives no
    // alarm. The lowest LONG is listed apart from -5 because it has no positive counterpart, so
    // negating it before a range check would overflow. A date counts when the minutes are 0, as in
    // the row with 06:45 UTC, and loses to minutes above 0.
    const Case cases[] = {
        {"15 minutes", {}, {}, true, 15, {}, kDisplay15},
        {"14 days exactly",
         {},
         {},
         true,
         20160,
         {},
         "DESCRIPTION:REMINDER\nACTION:DISPLAY\nTRIGGER;RELATED=START:-P2W\n"},
        {"beyond 14 days", {}, {}, true, 20161, {}, ""},
        {"a negative lead", {}, {}, true, -5, {}, ""},
        {"the lowest lead", {}, {}, true, std::numeric_limits<LONG>::min(), {}, ""},
        {"not set", {}, {}, false, 15, {}, ""},
        {"set flag absent", {}, {}, {}, 15, {}, ""},
        {"an absolute date",
         {},
         {},
         true,
         0,
         UtcTicks(2024, 5, 10, 6, 45),
         "DESCRIPTION:REMINDER\nACTION:DISPLAY\nTRIGGER;VALUE=DATE-TIME:20240510T064500Z\n"},
        {"minutes win over a date", {}, {}, true, 15, UtcTicks(2024, 5, 10, 6, 45), kDisplay15},
        {"set without minutes or date", {}, {}, true, {}, {}, ""},
        {"e-mail and display",
         true,
         60,
         true,
         15,
         {},
         "DESCRIPTION:REMINDER\nACTION:EMAIL\nTRIGGER;RELATED=START:-PT1H\n"
         "DESCRIPTION:REMINDER\nACTION:DISPLAY\nTRIGGER;RELATED=START:-PT15M\n"},
        {"e-mail beyond 14 days", true, 20161, {}, {}, {}, ""},
        {"e-mail negative", true, -1, {}, {}, {}, ""},
        {"e-mail off", false, 60, {}, {}, {}, ""},
        {"e-mail without minutes", true, {}, {}, {}, {}, ""},
    };
    // Every row runs for both kinds with the same expected text, which holds the two exports to
    // one behaviour. The item is built the same way for a task, appointment times included.
    for (const std::uint8_t kind : {kExportEvent, kExportTask}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (kind == kExportEvent ? " (event)" : " (task)"));
            Fresh();
            SetTimedAppointment();
            if (c.emailSet) {
                // The e-mail reminder lies under fixed tags and is set directly, the item's own
                // reminder under named properties that go through the store.
                Set(std::move(RowValues().Bool(kTagHasEmailReminders, *c.emailSet)));
            }
            if (c.emailMinutes) {
                Set(std::move(RowValues().Long(kTagEmailReminderMinutes, *c.emailMinutes)));
            }
            if (c.reminderSet) {
                SetBool(kCommonReminderSet, *c.reminderSet);
            }
            if (c.minutes) {
                SetLong(kCommonReminderMinutesBefore, *c.minutes);
            }
            if (c.date) {
                SetTime(kCommonReminderDate, *c.date);
            }
            const std::string text = Export(kind);
            // DESCRIPTION would also pick up a description of the item itself, so the rows set no
            // body. The full text is printed on failure, since the filtered lines alone do not
            // show what went wrong.
            EXPECT_EQ(LinesNamed(text, {"TRIGGER", "ACTION", "DESCRIPTION"}), c.lines) << text;
        }
    }
}

// An event needs a start and an end that are times of the calendar; without, nothing is written.
TEST_F(ItemExportTest, AnEventNeedsAStartAndAnEnd) {
    // All bits set, a tick count far beyond the last year of the calendar. It tests a time that is
    // present but unusable, as opposed to one that is missing.
    constexpr std::uint64_t kNoTime = ~std::uint64_t{0};
    struct Case {
        const char* name;
        std::optional<std::uint64_t> start, end, proposedStart, proposedEnd;
    };
    // The proposed times are checked as strictly as the appointment's own: a valid start and end
    // do not save an event whose proposal is out of range. The year 20000 is a real time but needs
    // five digits, while an iCalendar date has four for the year.
    const Case cases[] = {
        {"no end", UtcTicks(2024, 5, 10, 7), {}, {}, {}},
        {"no start", {}, UtcTicks(2024, 5, 10, 8), {}, {}},
        {"an end out of range", UtcTicks(2024, 5, 10, 7), kNoTime, {}, {}},
        {"an end in the year 20000, which has no text",
         UtcTicks(2024, 5, 10, 7),
         UtcTicks(20000, 1, 1),
         {},
         {}},
        {"a start out of range", kNoTime, UtcTicks(2024, 5, 10, 8), {}, {}},
        {"a proposed start out of range", UtcTicks(2024, 5, 10, 7), UtcTicks(2024, 5, 10, 8), kNoTime, {}},
        {"a proposed end out of range", UtcTicks(2024, 5, 10, 7), UtcTicks(2024, 5, 10, 8), {}, kNoTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        SetWesternEurope();
        // Pairs each property name with the row's optional value, so one loop can set those that
        // are given and leave the others absent.
        const std::pair<const NamedName*, std::optional<std::uint64_t>> times[] = {
            {&kApptStartDate, c.start},
            {&kApptEndDate, c.end},
            {&kApptProposedStartDate, c.proposedStart},
            {&kApptProposedEndDate, c.proposedEnd},
        };
        for (const auto& [name, ticks] : times) {
            if (ticks) {
                SetTime(*name, *ticks);
            }
        }
        EXPECT_EQ(Export(kExportEvent, E_INVALIDARG), "<no root>");
        StringStream stream;
        // Export() does not reach WriteTo after a failure, so it is called here: writing without a
        // root must report the error and not give an empty calendar.
        EXPECT_EQ(mapper_->WriteTo(&stream), E_INVALIDARG);
    }
}

TEST_F(ItemExportTest, AnUnreadableRecurrenceFailsTheEvent) {
    SetTimedAppointment();
    // The bytes 04 30 are 0x3004 in little-endian order, the version the series above is written
    // with, and the data ends one byte later. Such an item fails as a whole; exporting it without
    // its rule would turn a series into a single appointment.
    SetBinary(kApptRecurrenceData, {0x04, 0x30, 0x04});
    EXPECT_EQ(Export(kExportEvent, E_INVALIDARG), "<no root>");
}

// The UID: the clean identifier's, else the global one's, else a new one; a UID of any length is
// written whole (one cut to a fixed buffer would name another meeting).
TEST_F(ItemExportTest, TheUidOfTheIdentifiers) {
    const auto idBytes = [](const std::string& uid) {
        const std::unique_ptr<GlobalObjectId> id = UidToGlobalObjectId(uid.c_str());
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
        // has to return one.
        EXPECT_NE(id, nullptr);
        return Bytes(*WriteGlobalObjectId(*id));
    };
    // Too long for the data form: the identifier's hex, 3090 digits.
    const std::string longUid = "long-" + std::string(1500, 'u');
    // The text has 5 + 1500 = 1505 characters. With the 40 bytes that stand before the data in an
    // identifier that makes 1545 bytes, or 3090 hex digits.
    const std::vector<BYTE> longId = idBytes(longUid);
    // The expected UID comes from parsing the stored bytes again, since the exported text is the
    // hex form and differs from `longUid`.
    const std::string longText = GlobalObjectIdToUid(*ParseGlobalObjectId(longId.data(), longId.size()));
    // Guards the case itself: if the conversion ever gave a short text, the row for 1500
    // characters would pass without testing any length.
    ASSERT_GT(longText.size(), 3000u);
    struct Case {
        const char* name;
        std::optional<std::string> clean;
        std::optional<std::string> global;
        std::string uid;  // empty: a new one
    };
    const Case cases[] = {
        {"clean wins", std::string("clean@example.org"), std::string("global@example.org"),
         "clean@example.org"},
        {"global alone", {}, std::string("global@example.org"), "global@example.org"},
        {"neither", {}, {}, ""},
        {"1500 characters", longUid, {}, longText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        SetTimedAppointment();
        if (c.clean) {
            SetBinary(kMeetingCleanObjectUid, idBytes(*c.clean));
        }
        if (c.global) {
            SetBinary(kMeetingGlobalObjectUid, idBytes(*c.global));
        }
        Export(kExportEvent);
        // The UID is taken from the component tree and not from the text, so the folding of long
        // lines plays no part in the comparison.
        const Calendar::Component* event = mapper_->Root()->GetComponent(Calendar::kComponentVEvent);
        ASSERT_NE(event, nullptr);
        const std::string uid = event->GetPropertyText(Calendar::kPropertyUid, "");
        if (c.uid.empty()) {
            // A new UID cannot be known beforehand, so just its form is checked: 32 digits,
            // upper-case hex.
            EXPECT_EQ(uid.size(), 32u) << uid;
            EXPECT_EQ(uid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << uid;
        } else {
            EXPECT_EQ(uid, c.uid);
        }
    }
}

// An instance of a series (the global identifier names a day, the clean one does not) carries
// that day as its RECURRENCE-ID.
TEST_F(ItemExportTest, AnInstanceCarriesItsDayAsRecurrenceId) {
    struct Case {
        const char* name;
        bool allDay;
        int year, month, day;
        const char* line;
    };
    // An identifier holds a day but no time. Without a series a timed instance therefore gets
    // midnight; with one the time comes from the pattern's start offset, 570 minutes or 09:30. A
    // day that cannot be written costs the line and not the event: Export() still expects S_OK for
    // the last four rows.
    const Case cases[] = {
        {"timed", false, 2024, 5, 10, "RECURRENCE-ID;TZID=\"W. Europe\":20240510T000000\n"},
        {"all-day", true, 2024, 5, 10, "RECURRENCE-ID;VALUE=DATE:20240510\n"},
        {"timed, with the series", false, 2024, 1, 17, "RECURRENCE-ID;TZID=\"W. Europe\":20240117T093000\n"},
        {"all-day, with the series", true, 2024, 1, 17, "RECURRENCE-ID;VALUE=DATE:20240117\n"},
        {"no calendar day", false, 2024, 2, 30, ""},
        {"no year", false, 0, 5, 10, ""},
        {"the year 10000, which has no text", false, 10000, 1, 5, ""},
        {"with the series, the year 9800, which its minute counts do not reach", false, 9800, 1, 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        SetWesternEurope();
        SetTime(kApptStartDate, c.allDay ? UtcTicks(2024, 5, 9, 22) : UtcTicks(2024, 5, 10, 7));
        SetTime(kApptEndDate, c.allDay ? UtcTicks(2024, 5, 10, 22) : UtcTicks(2024, 5, 10, 8));
        // The row's name steers the setup: each name containing "series" gets the recurrence data.
        // Renaming a row can thus change what it tests.
        if (std::string(c.name).find("series") != std::string::npos) {
            AppointmentRecurrencePattern series = WeeklySeries(c.allDay);
            // The moved occurrence would bring a component with a RECURRENCE-ID line of its own
            // into the comparison. All three lists are cleared together, because they describe the
            // same occurrence and have to agree in length.
            series.exceptions.clear();
            series.extended.clear();
            series.pattern.modifiedInstanceDates.clear();
            SetBinary(kApptRecurrenceData, Bytes(*WriteAppointmentRecurrence(series)));
        }
        std::unique_ptr<GlobalObjectId> id = UidToGlobalObjectId("0123456789ABCDEF");
        ASSERT_NE(id, nullptr);
        // Both identifiers share this data and differ in the day alone. The clean one is written
        // before year, month and day are filled in, so the order of the next lines matters: after
        // them the clean identifier would name the day too.
        id->data = {'G', 's', 'e', 'r', 'i', 'e', 's'};
        SetBinary(kMeetingCleanObjectUid, Bytes(*WriteGlobalObjectId(*id)));
        id->year = static_cast<std::uint16_t>(c.year);
        id->month = static_cast<std::uint8_t>(c.month);
        id->day = static_cast<std::uint8_t>(c.day);
        SetBinary(kMeetingGlobalObjectUid, Bytes(*WriteGlobalObjectId(*id)));
        EXPECT_EQ(LinesNamed(Export(kExportEvent), {"RECURRENCE-ID"}), c.line);
    }
}

// A series: its rule and deleted dates on the master, and a component for the moved occurrence.
TEST_F(ItemExportTest, ASeriesWithItsChangedOccurrence) {
    SetWesternEurope();
    // 08:30 UTC in January is 09:30 local, the same time as the pattern's start offset of 570
    // minutes.
    SetTime(kApptStartDate, UtcTicks(2024, 1, 3, 8, 30));
    SetTime(kApptEndDate, UtcTicks(2024, 1, 3, 9, 30));
    SetBinary(kApptRecurrenceData, Bytes(*WriteAppointmentRecurrence(WeeklySeries(false))));
    const std::string text = Export(kExportEvent);
    EXPECT_EQ(mapper_->Root()->CountComponents(Calendar::kComponentVEvent), 2) << text;
    // The lines of the master come first, those of the changed occurrence after them. The first
    // SUMMARY is empty because the item has no subject, the second is the overridden one. 17
    // January appears in EXDATE and again as RECURRENCE-ID: the rule's occurrence is taken out and
    // the changed component stands in for it.
    EXPECT_EQ(LinesNamed(text, {"RRULE", "EXDATE", "RECURRENCE-ID", "SUMMARY"}),
              "SUMMARY:\n"
              "EXDATE;TZID=\"W. Europe\":20240110T093000,20240117T093000\n"
              "RRULE:FREQ=WEEKLY;COUNT=10;INTERVAL=1;BYDAY=WE;WKST=SU\n"
              "SUMMARY:Moved\n"
              "RECURRENCE-ID;TZID=\"W. Europe\":20240117T093000\n")
        << text;
}

TEST_F(ItemExportTest, TaskLinesByTable) {
    struct Case {
        const char* name;
        void (*set)(ItemExportTest*);
        std::vector<std::string> names;
        const char* lines;
    };
    // The completion is a fraction that becomes a whole percentage. 0.755 gives 75.5 and rounds to
    // 76; 0.29 * 100 is slightly below 29 in binary floating point, so cutting off the decimals
    // would give 28. Values outside 0 to 1 are held to 0 and 100.
    const Case cases[] = {
        {"0.755 rounds up",
         [](ItemExportTest* t) {
             t->SetNamed(kTaskPercentComplete, std::move(RowValues().Double(0, 0.755)));
         },
         {"PERCENT-COMPLETE"},
         "PERCENT-COMPLETE:76\n"},
        {"0.29 stays 29",
         [](ItemExportTest* t) { t->SetNamed(kTaskPercentComplete, std::move(RowValues().Double(0, 0.29))); },
         {"PERCENT-COMPLETE"},
         "PERCENT-COMPLETE:29\n"},
        {"done",
         [](ItemExportTest* t) { t->SetNamed(kTaskPercentComplete, std::move(RowValues().Double(0, 1.0))); },
         {"PERCENT-COMPLETE"},
         "PERCENT-COMPLETE:100\n"},
        {"above done",
         [](ItemExportTest* t) { t->SetNamed(kTaskPercentComplete, std::move(RowValues().Double(0, 1e12))); },
         {"PERCENT-COMPLETE"},
         "PERCENT-COMPLETE:100\n"},
        {"below nothing",
         [](ItemExportTest* t) { t->SetNamed(kTaskPercentComplete, std::move(RowValues().Double(0, -0.5))); },
         {"PERCENT-COMPLETE"},
         "PERCENT-COMPLETE:0\n"},
        {"not a number",
         [](ItemExportTest* t) {
             // A NaN compares false with both limits, so a clamp alone lets it through, and
             // turning it into an integer is undefined. The export is expected to leave the
             // property out.
             t->SetNamed(kTaskPercentComplete, std::move(RowValues().Double(0, std::nan(""))));
         },
         {"PERCENT-COMPLETE"},
         ""},
        {"due on a date",
         [](ItemExportTest* t) { t->SetTime(kTaskDueDate, UtcTicks(2024, 5, 9, 22)); },
         {"DUE"},
         "DUE;VALUE=DATE:20240510\n"},
        {"start and completion",
         [](ItemExportTest* t) {
             t->SetTime(kTaskStartDate, UtcTicks(2024, 5, 6, 7));
             t->SetTime(kTaskDateCompleted, UtcTicks(2024, 5, 8, 16, 15));
         },
         {"DTSTART", "COMPLETED"},
         "COMPLETED;TZID=\"W. Europe\":20240508T181500\nDTSTART;TZID=\"W. Europe\":20240506T090000\n"},
        {"uid of four bytes",
         [](ItemExportTest* t) {
             // The zero byte in the middle shows that the identifier is taken by its length and
             // not as a text that ends at the first zero.
             t->SetBinary(kCommonUid, {0x01, 0xAB, 0x00, 0xFF});
         },
         {"UID"},
         "UID:01AB00FF\n"},
        {"history, sender, sequence",
         [](ItemExportTest* t) {
             t->SetLong(kTaskHistory, 4);
             t->SetNamed(kTaskSenderName, std::move(RowValues().Text(0, u"Bob Sender")));
             t->SetLong(kTaskSequence, 2);
         },
         {"X-SORVAN-TASK-STATE", "X-SENDERNAME", "SEQUENCE"},
         "SEQUENCE:2\nX-SORVAN-TASK-STATE:4\nX-SENDERNAME:Bob Sender\n"},
        {"a daily rule",
         [](ItemExportTest* t) {
             AppointmentRecurrencePattern value;
             // A task stores the bare pattern, without the time offsets and exceptions an
             // appointment adds. The period of a daily rule is in minutes, so 2 * 1440 comes out
             // as INTERVAL=2, and a series that never ends has neither COUNT nor UNTIL.
             value.patternOnly = true;
             value.pattern.readerVersion = value.pattern.writerVersion = 0x3004;
             value.pattern.recurFrequency = kRecurDaily;
             value.pattern.period = 2 * 1440;
             value.pattern.endType = kEndNever;
             value.pattern.endDate = kNoEndDate;
             value.pattern.startDate = Minutes(2024, 5, 6);
             t->SetBinary(kTaskRecurrenceData, Bytes(*WriteAppointmentRecurrence(value)));
         },
         {"RRULE"},
         "RRULE:FREQ=DAILY;INTERVAL=2;WKST=SU\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // Only the zone is set beforehand: unlike an event, a task is exported without any start
        // or end.
        SetWesternEurope();
        c.set(this);
        const std::string text = Export(kExportTask);
        EXPECT_EQ(LinesNamed(text, c.names), c.lines) << text;
    }
}

// A task's identifier in hex up to the 16 KiB a reader keeps of a property (a task without a UID
// could never be matched), a new UID without one or beyond that.
TEST_F(ItemExportTest, TheTaskUid) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t digits;  // 32: a new UID
    };
    // Each byte gives two digits, so 8192 bytes are exactly 16384 digits, the last size that is
    // kept. One byte more would need 16386 and gets a new UID. The rows with 511 and 512 bytes lie
    // on either side of 1024 digits.
    const Case cases[] = {
        {"none", 0, 32},          {"511 bytes", 511, 1022},
        {"512 bytes", 512, 1024}, {"8192 bytes", 8192, 16384},
        {"8193 bytes", 8193, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        std::vector<BYTE> bytes(c.bytes);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The pattern wraps modulo 256 and begins with 0x00 and 0x07, so the kept identifier
            // starts with "0007", which is checked below.
            bytes[i] = static_cast<BYTE>(i * 7);
        }
        // For 0 bytes the property is left out altogether, so the first row tests an absent
        // identifier and not an empty one.
        if (!bytes.empty()) {
            SetBinary(kCommonUid, bytes);
        }
        Export(kExportTask);
        const Calendar::Component* task = mapper_->Root()->GetComponent(Calendar::kComponentVTodo);
        ASSERT_NE(task, nullptr);
        const std::string uid = task->GetPropertyText(Calendar::kPropertyUid, "");
        EXPECT_EQ(uid.size(), c.digits);
        // True just for the rows whose identifier is kept; a new UID has 32 digits, which is twice
        // the size of no row here.
        if (c.digits == 2 * c.bytes) {
            EXPECT_EQ(uid.substr(0, 4), "0007");
        }
    }
}

// An assigned task's copy (state 3) shows the assignee as organizer: the first ORGANIZER and
// ATTENDEE exchange addresses and names and keep their other parameters.
TEST_F(ItemExportTest, TaskStateThreeExchangesOrganizerAndAttendee) {
    // State 1 is the counterpart: the same item without the exchange. Comparing the two shows what
    // moves, the CN and the mailto address, and what stays on the ATTENDEE line, namely PARTSTAT,
    // ROLE and RSVP.
    for (const LONG state : {3, 1}) {
        SCOPED_TRACE(state);
        Fresh();
        SetClass("IPM.TaskRequest");
        AddRecipient(u"Bob", u"bob@example.org", MAPI_TO, 3);
        SetLong(kTaskState, state);
        const std::string text = Export(kExportTask);
        const std::string lines = LinesNamed(text, {"ORGANIZER", "ATTENDEE"});
        if (state == 3) {
            EXPECT_EQ(
                lines,
                "ATTENDEE;CN=\"Ann Organizer\";PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:ann@"
                "example.org\n"
                "ORGANIZER;CN=\"Bob\":mailto:bob@example.org\n");
        } else {
            EXPECT_EQ(lines,
                      "ATTENDEE;CN=\"Bob\";PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:bob@"
                      "example.org\n"
                      "ORGANIZER;CN=\"Ann Organizer\":mailto:ann@example.org\n");
        }
    }
}

// ---- Whole items read by two independent readers -------------------------------------------

struct PeerComponentFree {
    // Freeing the calendar frees its whole tree, so pointers to events or properties inside it are
    // valid only as long as the owning unique_ptr lives.
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};

std::string Unquoted(std::string text) {
    // Takes off one pair of quotes, since a reader may give a parameter with or without them. The
    // length check keeps a lone quote character, which is both first and last, as it is.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

// The tree as "BEGIN NAME", "PROP NAME;PARAM=value;...:value" (parameters sorted) and "END NAME"
// lines; RRULE parts sorted, since readers order them differently.
std::string SortedRule(const std::string& rule) {
    // Applied here to libical's value only. The Python peer receives the raw text, so its answer
    // has to come in this same normal form: parts sorted, weekdays sorted, defaults left out. For
    // example "FREQ=WEEKLY;INTERVAL=1;BYDAY=WE,MO" becomes "BYDAY=MO,WE;FREQ=WEEKLY".
    std::vector<std::string> parts;
    std::istringstream in(rule);
    for (std::string part; std::getline(in, part, ';');) {
        if (part.rfind("BYDAY=", 0) == 0) {
            // The weekdays sorted: libical lists them from the week's start.
            std::vector<std::string> days;
            std::istringstream list(part.substr(6));
            for (std::string day; std::getline(list, day, ',');) {
                days.push_back(day);
            }
            // Alphabetical order, not that of the week; it serves comparison alone.
            std::sort(days.begin(), days.end());
            part = "BYDAY=";
            for (const std::string& day : days) {
                // "BYDAY=" has 6 characters, so a longer text already holds a day and needs a
                // comma before the next.
                part += (part.size() > 6 ? "," : "") + day;
            }
        }
        parts.push_back(part);
    }
    // libical leaves out the defaults.
    parts.erase(
        std::remove_if(parts.begin(), parts.end(),
                       [](const std::string& part) { return part == "INTERVAL=1" || part == "WKST=MO"; }),
        parts.end());
    // WKST=SU survives the removal above, because only Monday is the default week start.
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const std::string& part : parts) {
        out += (out.empty() ? "" : ";") + part;
    }
    return out;
}

void LibicalTree(icalcomponent* component, std::string* out) {
    // Writes the component's properties first and its children after them, each child by recursion
    // into the same `out`. libical keeps the position of a first/next walk inside the component,
    // so the recursion, which walks the child, does not disturb the loop over its parent.
    const std::string name = icalcomponent_kind_to_string(icalcomponent_isa(component));
    *out += "BEGIN " + name + "\n";
    for (icalproperty* property = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY);
         property != nullptr; property = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY)) {
        const char* propertyName = icalproperty_get_property_name(property);
        std::vector<std::string> parameters;
        for (icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_ANY_PARAMETER);
             parameter != nullptr;
             parameter = icalproperty_get_next_parameter(property, ICAL_ANY_PARAMETER)) {
            const std::string text = icalparameter_as_ical_string(parameter);
            const std::size_t equals = text.find('=');
            parameters.push_back(text.substr(0, equals) + "=" + Unquoted(text.substr(equals + 1)));
        }
        // The order of parameters has no meaning in iCalendar and may differ between readers.
        // Properties are left in the order of the text, so a difference there does count.
        std::sort(parameters.begin(), parameters.end());
        std::string line = std::string("PROP ") + (propertyName != nullptr ? propertyName : "?");
        for (const std::string& parameter : parameters) {
            line += ";" + parameter;
        }
        // libical can return null for a value it cannot show; building a string from that would be
        // undefined, so it becomes an empty text.
        const char* value = icalproperty_get_value_as_string(property);
        std::string valueText = value != nullptr ? value : "";
        if (icalproperty_isa(property) == ICAL_RRULE_PROPERTY) {
            valueText = SortedRule(valueText);
        }
        *out += line + ":" + valueText + "\n";
    }
    for (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT);
         child != nullptr; child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
        LibicalTree(child, out);
    }
    *out += "END " + name + "\n";
}

struct PeerItem {
    std::string name;
    std::string text;
};

TEST_F(ItemExportTest, ItemsReadAlikeByLibicalAndPythonIcalendar) {
    std::vector<PeerItem> items;
    const auto add = [&](const char* name, std::uint8_t kind, void (*set)(ItemExportTest*)) {
        // Starts from a new message for every item and keeps just the exported text, since the
        // mapper and its tree are replaced by the next call.
        Fresh();
        // An empty SUMMARY is valid text, but libical drops it with an error property.
        Set(std::move(RowValues().Text(PR_SUBJECT_W, u"Planning")));
        set(this);
        items.push_back({name, Export(kind)});
    };
    add("timed meeting request", kExportEvent, [](ItemExportTest* t) {
        t->SetClass("IPM.Schedule.Meeting.Request");
        t->SetTimedAppointment();
        t->SetNamed(kApptLocation, std::move(RowValues().Text(0, u"Room 4")));
        t->SetLong(kApptShowTimeAs, 2);
        t->SetBool(kCommonReminderSet, true);
        t->SetLong(kCommonReminderMinutesBefore, 15);
        t->Set(std::move(RowValues().Bool(kTagHasEmailReminders, true)));
        t->Set(std::move(RowValues().Long(kTagEmailReminderMinutes, 1440)));
        t->AddRecipient(u"Bob Builder", u"bob@example.org", MAPI_TO, 3);
        t->AddRecipient(u"Carol", u"carol@example.org", MAPI_CC, 2);
    });
    add("all-day appointment", kExportEvent, [](ItemExportTest* t) {
        t->SetWesternEurope();
        t->SetTime(kApptStartDate, UtcTicks(2024, 4, 30, 22));
        t->SetTime(kApptEndDate, UtcTicks(2024, 5, 31, 22));
        t->SetBool(kCommonReminderSet, true);
        t->SetTime(kCommonReminderDate, UtcTicks(2024, 4, 30, 7));
    });
    add("timed series with a moved occurrence", kExportEvent, [](ItemExportTest* t) {
        t->SetWesternEurope();
        t->SetTime(kApptStartDate, UtcTicks(2024, 1, 3, 8, 30));
        t->SetTime(kApptEndDate, UtcTicks(2024, 1, 3, 9, 30));
        t->SetBinary(kApptRecurrenceData, Bytes(*WriteAppointmentRecurrence(WeeklySeries(false))));
    });
    add("all-day series", kExportEvent, [](ItemExportTest* t) {
        t->SetWesternEurope();
        t->SetTime(kApptStartDate, UtcTicks(2024, 1, 2, 23));
        t->SetTime(kApptEndDate, UtcTicks(2024, 1, 3, 23));
        t->SetBinary(kApptRecurrenceData, Bytes(*WriteAppointmentRecurrence(WeeklySeries(true))));
    });
    add("counter proposal", kExportEvent, [](ItemExportTest* t) {
        t->SetClass("IPM.Schedule.Meeting.Resp.Tent");
        t->SetTimedAppointment();
        t->SetTime(kApptProposedStartDate, UtcTicks(2024, 5, 10, 12));
        t->SetTime(kApptProposedEndDate, UtcTicks(2024, 5, 10, 13));
        t->AddRecipient(u"Ann Organizer", u"ann@example.org", MAPI_TO, 0, kRecipientOrganizer);
    });
    add("assigned task in state 3", kExportTask, [](ItemExportTest* t) {
        t->SetClass("IPM.TaskRequest");
        t->SetWesternEurope();
        t->SetTime(kTaskStartDate, UtcTicks(2024, 5, 6, 7));
        t->SetTime(kTaskDueDate, UtcTicks(2024, 5, 9, 22));
        t->SetNamed(kTaskPercentComplete, std::move(RowValues().Double(0, 0.755)));
        t->SetLong(kTaskState, 3);
        t->SetLong(kTaskHistory, 1);
        t->SetBinary(kCommonUid, {0x01, 0xAB, 0x00, 0xFF});
        t->AddRecipient(u"Bob", u"bob@example.org", MAPI_TO, 3);
    });

    // The peer is asked by lines, one "tree" request per item. Hex keeps the line breaks inside a
    // calendar text from ending the request early.
    std::string requests;
    for (const PeerItem& item : items) {
        requests += "tree " + sorvan::testing::PeerHex(item.text) + "\n";
    }
    const std::vector<std::string> answer =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_EVENT_PEER, requests);
    // One position runs through the whole answer: the peer replies in the order of the requests,
    // and each block ends with "end". The loop below must therefore visit the items in the order
    // in which they were sent.
    std::size_t line = 0;
    for (const PeerItem& item : items) {
        SCOPED_TRACE(item.name);
        std::unique_ptr<icalcomponent, PeerComponentFree> calendar(
            icalparser_parse_string(item.text.c_str()));
        ASSERT_NE(calendar, nullptr) << item.text;
        std::string libical;
        LibicalTree(calendar.get(), &libical);
        std::string python;
        // The size check makes a short answer give an empty or partial text, so the comparison
        // fails for that item and nothing is read past the end.
        for (; line < answer.size() && answer[line] != "end"; ++line) {
            python += sorvan::testing::PeerUnhex(answer[line]) + "\n";
        }
        // Steps over the "end" line to the first line of the next item.
        ++line;
        EXPECT_EQ(python, libical) << item.text;
        // Each item above sets a zone, so its calendar must contain one. This also keeps two empty
        // trees from counting as a match.
        EXPECT_NE(libical.find("BEGIN VTIMEZONE"), std::string::npos);
    }
}

// ---- Items of the corpus generator (tests/corpus/mapi_items.py, "calendar") ------------------

// The occurrences of the text's series by libical: the master's through its iterator (EXDATEs
// applied), each changed occurrence at its own start in place of the one its RECURRENCE-ID names,
// which must be one of the rule's; "START SUMMARY-HEX" lines, ascending, starts in the window.
std::vector<std::string> LibicalSeries(const std::string& text, int fromYear, int toYear,
                                       std::string* problem) {
    std::unique_ptr<icalcomponent, PeerComponentFree> calendar(icalparser_parse_string(text.c_str()));
    std::vector<std::string> out;
    if (calendar == nullptr) {
        *problem = "libical read no calendar";
        return out;
    }
    // `master` and `changed` point into `calendar` and own nothing. The master is the first event
    // without a RECURRENCE-ID, wherever it stands; events that have one are changed occurrences.
    icalcomponent* master = nullptr;
    std::vector<icalcomponent*> changed;
    for (icalcomponent* event = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
         event != nullptr; event = icalcomponent_get_next_component(calendar.get(), ICAL_VEVENT_COMPONENT)) {
        if (icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr) {
            changed.push_back(event);
        } else if (master == nullptr) {
            master = event;
        }
    }
    if (master == nullptr) {
        *problem = "no master";
        return out;
    }
    // A date stays a date of eight digits; a time is converted to UTC, so starts given in
    // different zones compare by the moment they name. Both forms have a fixed width, which lets
    // them be sorted as text.
    const auto shown = [](icaltimetype time) {
        char buffer[96];
        if (time.is_date) {
            std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", time.year, time.month, time.day);
        } else {
            const icaltimetype utc = icaltime_convert_to_zone(time, icaltimezone_get_utc_timezone());
            std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02dZ", utc.year, utc.month, utc.day,
                          utc.hour, utc.minute, utc.second);
        }
        return std::string(buffer);
    };
    const auto summaryOf = [](icalcomponent* event) {
        const char* summary = icalcomponent_get_summary(event);
        const std::string hex = sorvan::testing::PeerHex(summary != nullptr ? summary : "");
        // The dash keeps a second field on the line when the summary is empty.
        return hex.empty() ? std::string("-") : hex;
    };
    // The libical callback is a plain function with a void pointer, so the lambda passed to it
    // cannot capture; this struct carries the list and the all-day choice to it.
    struct Walk {
        std::vector<std::string> starts;
        bool allDay;
    };
    const auto expand = [&](icalcomponent* event) {
        Walk walk{{}, icalcomponent_get_dtstart(event).is_date != 0};
        char from[96];
        char to[96];
        // The walk covers one year more on each side than was asked for. An occurrence near the
        // edge may be moved into or out of the window, and its RECURRENCE-ID must still be found
        // among the rule's starts; the exact window is applied at the end.
        std::snprintf(from, sizeof from, "%04d0101T000000Z", fromYear - 1);
        std::snprintf(to, sizeof to, "%04d0101T000000Z", toYear + 1);
        icalcomponent_foreach_recurrence(
            event, icaltime_from_string(from), icaltime_from_string(to),
            [](icalcomponent*, struct icaltime_span* span, void* data) {
                auto* into = static_cast<Walk*>(data);
                // libical hands over the start as seconds in UTC. The second argument makes it a
                // date again for all-day series, so that the text has the same form as that of
                // `shown`.
                const icaltimetype start = icaltime_from_timet_with_zone(span->start, into->allDay ? 1 : 0,
                                                                         icaltimezone_get_utc_timezone());
                char buffer[96];
                if (into->allDay) {
                    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", start.year, start.month, start.day);
                } else {
                    std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02dZ", start.year,
                                  start.month, start.day, start.hour, start.minute, start.second);
                }
                into->starts.emplace_back(buffer);
            },
            &walk);
        return walk.starts;
    };
    std::vector<std::string> starts = expand(master);
    // The rule's occurrences without the EXDATEs, which RECURRENCE-IDs must name: the master of
    // a second reading, where its TZIDs still find the calendar's zones.
    std::unique_ptr<icalcomponent, PeerComponentFree> second(icalparser_parse_string(text.c_str()));
    // The second reading has the same text, in which a master was found above, so this search ends
    // at one too.
    icalcomponent* bare = icalcomponent_get_first_component(second.get(), ICAL_VEVENT_COMPONENT);
    while (bare != nullptr && icalcomponent_get_first_property(bare, ICAL_RECURRENCEID_PROPERTY) != nullptr) {
        bare = icalcomponent_get_next_component(second.get(), ICAL_VEVENT_COMPONENT);
    }
    // Starts again from the first EXDATE after each removal, since the walk's position may rest on
    // the property just taken out. Removing only detaches the property from the component, so it
    // has to be freed separately.
    while (icalproperty* exdate = icalcomponent_get_first_property(bare, ICAL_EXDATE_PROPERTY)) {
        icalcomponent_remove_property(bare, exdate);
        icalproperty_free(exdate);
    }
    // `second` must still be alive here, because the expansion looks up the zones in that
    // calendar.
    const std::vector<std::string> all = expand(bare);
    const std::string masterSummary = summaryOf(master);
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& start : starts) {
        found.emplace_back(start, masterSummary);
    }
    for (icalcomponent* event : changed) {
        // With its TZID's zone, which icalcomponent_get_recurrenceid leaves out.
        const std::string named = shown(icalproperty_get_datetime_with_component(
            icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY), event));
        if (std::find(all.begin(), all.end(), named) == all.end()) {
            *problem = "RECURRENCE-ID " + named + " names no occurrence of the rule";
        }
        // For the weekly series above, the change names 20240117T083000Z. That start is already
        // gone through its EXDATE, so nothing is erased, and 20240118T100000Z with the new summary
        // is added. When the text has no EXDATE for the day, this erase keeps the occurrence from
        // being counted twice.
        found.erase(
            std::remove_if(found.begin(), found.end(), [&](const auto& f) { return f.first == named; }),
            found.end());
        found.emplace_back(shown(icalcomponent_get_dtstart(event)), summaryOf(event));
    }
    for (const auto& [start, summary] : found) {
        // The year is that of the text, so for timed series the year in UTC. `toYear` itself is
        // outside the window.
        const int year = std::atoi(start.substr(0, 4).c_str());
        if (year >= fromYear && year < toYear) {
            out.push_back(start + " " + summary);
        }
    }
    // Changed occurrences were appended at the end, so the list is put in order of time here.
    std::sort(out.begin(), out.end());
    return out;
}

// "" when alike, else the first occurrence where they part.
std::string FirstDifference(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
    // Runs to the longer of the two lists, so a missing or an extra occurrence at the end is also
    // a difference; the shorter list shows as "(none)".
    for (std::size_t k = 0; k < std::max(expected.size(), got.size()); ++k) {
        const std::string want = k < expected.size() ? expected[k] : "(none)";
        const std::string have = k < got.size() ? got[k] : "(none)";
        if (want != have) {
            return "occurrence " + std::to_string(k) + ": expected " + want + ", got " + have + " (" +
                   std::to_string(expected.size()) + " expected, " + std::to_string(got.size()) + " got)";
        }
    }
    return "";
}

// Appointments timed and all-day in several zones, series of every pattern the blob has with
// deleted and changed occurrences, meeting requests, replies, cancellations, counter proposals
// and tasks (in state 3 too), from the corpus generator, exported and read by libical and
// python3-icalendar alike; each series' occurrences by libical's iterator, dateutil's rrulestr
// and python3-recurring-ical-events are those the pattern's fields give.
TEST_F(ItemExportTest, GeneratedItemsReadAlikeAndExpandToTheirOccurrences) {
    // The seed is fixed and sent with the request, and the number of items that come back must
    // equal `count`.
    const unsigned seed = 73;
    const int count = 100;
    const std::vector<GeneratedItem> items = ReadGenerated(sorvan::testing::RunPythonPeer(
        SORVAN_PYTHON3, SORVAN_MAPI_ITEMS,
        "calendar " + std::to_string(seed) + " " + std::to_string(count) + "\n"));
    ASSERT_EQ(items.size(), static_cast<std::size_t>(count));
    std::vector<std::string> texts;
    std::string requests;
    for (const GeneratedItem& item : items) {
        SCOPED_TRACE(item.name);
        Fresh();
        // The tags are looked up through the current store, which Fresh() has just replaced, and
        // so cannot be prepared once for all items.
        BuildGeneratedItem([this](const NamedName& name) { return NamedTag(store_, name); }, inner_, item);
        texts.push_back(Export(item.kind == "task" ? kExportTask : kExportEvent));
        requests += "tree " + sorvan::testing::PeerHex(texts.back()) + "\n";
        // A series sends a second request right after its tree. The condition must stay the same
        // as the one that skips non-series in the loop below, or the answers are read for the
        // wrong items. The dates are the window LibicalSeries gets as 2020 and 2030.
        if (!item.pattern.empty() && item.kind == "event") {
            requests += "occurrences " + sorvan::testing::PeerHex(texts.back()) + " 20200101 20300101\n";
        }
    }

    // One peer run for every item.
    const std::vector<std::string> answer =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_EVENT_PEER, requests);
    std::size_t line = 0;
    // Returns the lines up to the next "end" and moves past it. Every call uses up one answer, so
    // it has to be called once for each request, in the order they were sent.
    const auto block = [&]() {
        std::vector<std::string> lines;
        for (; line < answer.size() && answer[line] != "end"; ++line) {
            lines.push_back(answer[line]);
        }
        ++line;
        return lines;
    };
    int series = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const GeneratedItem& item = items[k];
        const std::string& text = texts[k];
        SCOPED_TRACE(item.name + " (" + item.texts.at("class") + ")");
        std::string python;
        for (const std::string& each : block()) {
            python += sorvan::testing::PeerUnhex(each) + "\n";
        }
        std::unique_ptr<icalcomponent, PeerComponentFree> calendar(icalparser_parse_string(text.c_str()));
        ASSERT_NE(calendar, nullptr) << text;
        std::string libical;
        LibicalTree(calendar.get(), &libical);
        EXPECT_EQ(python, libical) << text;
        if (item.pattern.empty() || item.kind != "event") {
            continue;
        }
        ++series;
        std::map<std::string, std::vector<std::string>> readers;
        std::string reader;
        for (const std::string& each : block()) {
            // The answer holds two lists in one block, each opened by a line with its reader's
            // name. Naming the reader creates its entry, so a reader that found no occurrence is
            // present with an empty list.
            if (each == "dateutil" || each == "recurring") {
                reader = each;
                readers[reader];
            } else {
                readers[reader].push_back(each);
            }
        }
        std::string problem;
        // The same window as in the request to the peer. The result joins the two Python lists
        // under its own name, so all three are compared with the pattern's expected occurrences
        // and a difference tells which reader disagrees.
        readers["libical"] = LibicalSeries(text, 2020, 2030, &problem);
        EXPECT_EQ(problem, "") << item.name << "\n" << text;
        for (const char* name : {"libical", "dateutil", "recurring"}) {
            EXPECT_EQ(FirstDifference(item.expected, readers[name]), "")
                << item.name << " by " << name << "\n"
                << text;
        }
    }
    // All blocks must be used up; lines left over mean that requests and answers did not match.
    EXPECT_EQ(line, answer.size());
    // Makes sure the generated set has enough series, since with few or none the comparison of
    // occurrences would pass without testing much.
    EXPECT_GT(series, 30);
}

}  // namespace
}  // namespace sorvan::CalendarMapping
