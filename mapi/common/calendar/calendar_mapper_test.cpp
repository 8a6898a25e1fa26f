/*
 * Checks a mapper that turns a MAPI message into iCalendar text and reads such text back into MAPI
 * properties. The fixture holds an in-memory store with one message; a test sets plain and named
 * properties on it, exports, and looks for lines in the written text. A mapper keeps the root of
 * its first successful export, so tests that export from a table make a new mapper for each case.
 * The clock, machine zone, registry and add-in services are process-wide, and the expected dates
 * rest on them. The last two tests import exported text through a second mapper and compare
 * properties.
 */
#include "mapi/common/calendar/calendar_mapper.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/property.h"
#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/calendar_test_support.h"
#include "mapi/common/convertor/testing/calendar_named_message.h"
#include "mapi/common/convertor/testing/server_message_fixture.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/win32/random.h"
#include "platform/win32/testing/registry_values.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/time.h"

namespace sorvan::CalendarMapping {
namespace {

using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::RowValues;
using namespace testing;

// 2026-03-04 05:06:07 UTC, the clock of every test here.
constexpr ULONGLONG kNow = 134170743670000000ULL;
ULONGLONG FixedClock() {
    return kNow;
}

// Puts the fixed clock in place for as long as the object lives. The clock is shared by the whole
// process, so the destructor has to take it out again, or later tests would go on reading kNow.
class ClockScope {
public:
    ClockScope() { win32::SetClock(&FixedClock); }
    ~ClockScope() { win32::SetClock(nullptr); }
};

// The one stored message is reached two ways: inner_ takes the values and the injected read
// failures, while message_ wraps it together with the store and is what the mapper is given.
// clock_ is declared first, so the fixed time is in place before mapper_ is constructed and until
// after it is destroyed.
class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = MemoryStore::Create();
        MemoryMessage* inner = store_->AddMessage(store_->IpmSubtree());
        inner_ = inner;
        message_ = new NamedMessage(store_, inner);
    }
    // Two references are given back here, the wrapper first and then the store it was made with.
    // inner_ is a plain pointer into the store's message and gets no Release of its own.
    void TearDown() override {
        message_->Release();
        store_->Release();
    }

    // An ASSERT that fails in here ends this helper, not the test that called it; the failure is
    // still recorded. ASSERT macros need a function returning void, which is why this returns
    // nothing.
    void Set(RowValues values) {
        for (ULONG k = 0; k < values.Count(); ++k) {
            ASSERT_EQ(inner_->Props().Set(values.Values()[k]), S_OK);
        }
    }
    // `type`: the stored value's, when not the name's own (a narrow text).
    void SetNamed(const NamedName& name, RowValues values, ULONG type = 0) {
        // Callers build the value with tag 0, because a named property has an id only once the
        // store has given one. The real tag is put together here from that id and either the
        // name's own type or the one passed in, and it replaces the 0 before the value is stored.
        const ULONG tag = NamedTag(store_, name);
        values.Values()[0].ulPropTag = PROP_TAG(type != 0 ? type : PROP_TYPE(tag), PROP_ID(tag));
        Set(std::move(values));
    }
    // Stores the two properties that together give an item its zone: the binary structure with
    // offsets and rules, and the description that becomes the TZID. The description is stored as
    // narrow text, so its type is passed explicitly. An empty description is a case of its own,
    // see ZonesThatGiveNoTimeZone.
    void SetZone(const TIME_ZONE_INFORMATION& zone, const char* description) {
        BYTE structure[kZoneStructureSize];
        ZoneToStructure(zone, structure);
        SetNamed(kApptTimeZoneData, std::move(RowValues().Binary(
                                        0, std::vector<BYTE>(structure, structure + kZoneStructureSize))));
        SetNamed(kApptTimeZoneDescription, std::move(RowValues().Narrow(0, description)), PT_STRING8);
    }

    // The journal's text, or the failure.
    std::string ExportJournal(HRESULT expected = S_OK) {
        // Of the six source fields this helper fills only the message. It exports through the
        // fixture's own mapper, so a second call in the same test would return the text of the
        // first root; tests that export again after changing the message use a mapper of their
        // own.
        mapper_.SetExportSource({message_, nullptr, nullptr, nullptr, nullptr, nullptr});
        EXPECT_EQ(mapper_.Export(kExportJournal), expected);
        // A failed export has no root to write, so the marker text is returned instead. Tests of
        // failures compare with it and so check the result code and the missing root in one line.
        if (mapper_.Root() == nullptr) {
            return "<no root>";
        }
        StringStream stream;
        EXPECT_EQ(mapper_.WriteTo(&stream), S_OK);
        return std::string(stream.Text());
    }

    ClockScope clock_;
    MemoryStore* store_ = nullptr;
    MemoryMessage* inner_ = nullptr;
    IMessage* message_ = nullptr;
    CalendarMapper mapper_;
};

TEST_F(ExportTest, AMessageWithNothingGivesTheFrameAndAnEmptyJournal) {
    // With no properties at all, SUMMARY is still written, empty, and DTSTAMP takes the clock:
    // kNow gives 20260304T050607Z. PRODID is read from the root itself, so the comparison covers
    // the order and completeness of the lines without fixing the product text. No message class
    // means no METHOD line.
    const std::string text = ExportJournal();
    EXPECT_EQ(text, Lines(std::string("BEGIN:VCALENDAR\n"
                                      "CALSCALE:GREGORIAN\n"
                                      "PRODID:") +
                          mapper_.Root()->GetPropertyText(Calendar::kPropertyProdId, "") +
                          "\n"
                          "VERSION:2.0\n"
                          "BEGIN:VJOURNAL\n"
                          "SUMMARY:\n"
                          "DTSTAMP:20260304T050607Z\n"
                          "END:VJOURNAL\n"
                          "END:VCALENDAR\n"));
    EXPECT_EQ(mapper_.Root()->GetProperty(Calendar::kPropertyMethod), nullptr);
    EXPECT_NE(std::string(mapper_.Root()->GetPropertyText(Calendar::kPropertyProdId, "")).find("Sorvan"),
              std::string::npos);
}

// Other kinds are refused; an event without times and a task without anyone to organize it fail
// whole, leaving no root.
TEST_F(ExportTest, OtherKindsAndIncompleteItemsLeaveNoRoot) {
    mapper_.SetExportSource({message_, nullptr, nullptr, nullptr, nullptr, nullptr});
    // One mapper can be used for all these attempts because a failed export leaves no root behind;
    // after a success the later calls would return S_OK without exporting. An event without times
    // gives the same code as an unknown kind, E_INVALIDARG, while the task gives MAPI_E_BAD_VALUE.
    EXPECT_EQ(mapper_.Export(6), E_INVALIDARG);
    EXPECT_EQ(mapper_.Root(), nullptr);
    EXPECT_EQ(mapper_.Export(0), E_INVALIDARG);
    EXPECT_EQ(mapper_.Export(kExportEvent), E_INVALIDARG);
    EXPECT_EQ(mapper_.Export(kExportTask), MAPI_E_BAD_VALUE);
    EXPECT_EQ(mapper_.Root(), nullptr);
    StringStream stream;
    // Writing needs a root, so after nothing but failures it is refused with E_INVALIDARG rather
    // than giving an empty text.
    EXPECT_EQ(mapper_.WriteTo(&stream), E_INVALIDARG);
}

TEST_F(ExportTest, ASecondExportKeepsTheFirstRoot) {
    ExportJournal();
    Calendar::Component* first = mapper_.Root();
    Set(std::move(RowValues().Text(PR_SUBJECT_W, u"later")));
    // The second call reports success but does no work: the root pointer is the same, and the
    // subject set in between does not appear in the text. A caller that wants the new state of a
    // message needs a new mapper.
    EXPECT_EQ(mapper_.Export(kExportJournal), S_OK);
    EXPECT_EQ(mapper_.Root(), first);
    EXPECT_EQ(Written(*mapper_.Root()).find("later"), std::string::npos);
}

// The class decides METHOD and the message kind even though each case exports a journal, so
// neither depends on the component asked for. The whole class name has to match: a meeting request
// gives REQUEST and kind 8, but with a further .X it falls back to PUBLISH and kind 0.
TEST_F(ExportTest, TheMessageClassGivesTheMethod) {
    struct Case {
        const char* messageClass;
        const char* method;
        int kind;
    };
    const Case cases[] = {
        {"IPM.Schedule.Meeting.Resp.Tent", "REPLY", 11},
        {"IPM.Schedule.Meeting.Resp.Pos", "REPLY", 10},
        {"IPM.Schedule.Meeting.Resp.Neg", "REPLY", 12},
        {"IPM.TaskRequest.Accept", "REPLY", 13},
        {"IPM.TaskRequest.Decline", "REPLY", 14},
        {"IPM.TaskRequest.Update", "REFRESH", 15},
        {"IPM.TaskRequest", "REQUEST", 16},
        {"IPM.Schedule.Meeting.Request", "REQUEST", 8},
        {"IPM.Schedule.Meeting.Canceled", "CANCEL", 9},
        {"IPM.Note", "PUBLISH", 1},
        {"IPM.Activity", "PUBLISH", 3},
        {"ipm.appointment", "PUBLISH", 0},
        {"IPM.Schedule.Meeting.Request.X", "PUBLISH", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messageClass);
        CalendarMapper mapper;
        // The class is stored as narrow text under id 0x001A. Setting it again replaces the value
        // of the case before, so the one message serves the whole table.
        Set(std::move(RowValues().Narrow(PROP_TAG(PT_STRING8, 0x001A), c.messageClass)));
        mapper.SetExportSource({message_, nullptr, nullptr, nullptr, nullptr, nullptr});
        ASSERT_EQ(mapper.Export(kExportJournal), S_OK);
        EXPECT_EQ(
            Written(*mapper.Root()).find(std::string("METHOD:") + c.method + "\r\n") != std::string::npos,
            true)
            << Written(*mapper.Root());
        EXPECT_EQ(mapper.MessageKind(), c.kind);
    }
}

TEST_F(ExportTest, PriorityIsUrgentNormalOrNonUrgent) {
    // Only 1 and -1 have a number of their own, 1 and 9. Whatever else the property holds, such as
    // 2 or -2, is written as 5, the same as normal, and so cannot be told from 0 after an export.
    const std::pair<LONG, const char*> cases[] = {{1, "1"}, {-1, "9"}, {2, "5"}, {0, "5"}, {-2, "5"}};
    for (const auto& [priority, written] : cases) {
        SCOPED_TRACE(priority);
        CalendarMapper mapper;
        Set(std::move(RowValues().Long(PR_PRIORITY, priority)));
        mapper.SetExportSource({message_, nullptr, nullptr, nullptr, nullptr, nullptr});
        ASSERT_EQ(mapper.Export(kExportJournal), S_OK);
        EXPECT_NE(Written(*mapper.Root()).find(std::string("PRIORITY:") + written + "\r\n"),
                  std::string::npos);
    }
}

// Commas and semicolons inside a value are escaped, while the comma between two list values is
// not: the keywords "Blue, Green" and "Red;Dark" become Blue\, Green,Red\;Dark. The CRLF in the
// body becomes the two characters \n. DTSTAMP comes from the meeting stamp here, not from the
// clock as it does when that property is missing.
TEST_F(ExportTest, TheCommonPropertiesInTheirOrder) {
    SetNamed(kCommonPrivate, std::move(RowValues().Bool(0, true)));
    SetNamed(kKeywords, std::move(RowValues().MultiText(0, {u"Blue, Green", u"Red;Dark"})));
    SetNamed(kCommonCompanies, std::move(RowValues().MultiText(0, {u"Acme", u"Über AG"})));
    SetNamed(kCommonBilling, std::move(RowValues().Text(0, u"B-1")));
    SetNamed(kCommonMileage, std::move(RowValues().Text(0, u"12 km")));
    SetNamed(kMeetingStampTime, std::move(RowValues().Time(0, UtcTicks(2024, 1, 2, 3, 4, 5))));
    Set(std::move(RowValues().Text(PR_BODY_W, u"Line one\r\nline, two; \\ three")));
    Set(std::move(RowValues().Text(PR_SUBJECT_W, u"Déjà vu")));
    const std::string text = ExportJournal();
    EXPECT_NE(text.find(Lines("BEGIN:VJOURNAL\n"
                              "CATEGORIES:Blue\\, Green,Red\\;Dark\n"
                              "CLASS:PRIVATE\n"
                              "DESCRIPTION:Line one\\nline\\, two\\; \\\\ three\n"
                              "SUMMARY:Déjà vu\n"
                              "DTSTAMP:20240102T030405Z\n"
                              "X-COMPANIES:Acme,Über AG\n")),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("X-COMPANIES:Acme,Über AG\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-BILLING:B-1\r\n"), std::string::npos);
    EXPECT_NE(text.find("X-MILEAGE:12 km\r\n"), std::string::npos);

    // mapper_ already holds the private item's root, so the changed flag can show only in a new
    // mapper. A stored false gives CLASS:PUBLIC; the bare message of the first test, which lacks
    // the property, has no CLASS line at all.
    CalendarMapper publicOne;
    SetNamed(kCommonPrivate, std::move(RowValues().Bool(0, false)));
    publicOne.SetExportSource({message_, nullptr, nullptr, nullptr, nullptr, nullptr});
    ASSERT_EQ(publicOne.Export(kExportJournal), S_OK);
    EXPECT_NE(Written(*publicOne.Root()).find("CLASS:PUBLIC\r\n"), std::string::npos);
}

TEST_F(ExportTest, ReadFailuresFailTheWholeExport) {
    // The failure is injected on the stored message, below the wrapper the mapper reads through.
    // The code comes back from Export unchanged, and no partly built calendar is left.
    inner_->FailGetProps(MAPI_E_CALL_FAILED);
    EXPECT_EQ(ExportJournal(MAPI_E_CALL_FAILED), "<no root>");
    inner_->FailGetProps(S_OK);
}

// A body the store reports too large for GetProps is read through its stream: it is the
// DESCRIPTION, and the export goes on.
TEST_F(ExportTest, ABodyTooLargeForTheListIsReadFromItsStream) {
    inner_->ReportTooLarge(PR_BODY_W);
    Set(std::move(RowValues().Text(PR_BODY_W, u"big \u00e4")));
    const std::string text = ExportJournal();
    EXPECT_NE(text.find("\r\nDESCRIPTION:big \u00e4\r\n"), std::string::npos) << text;
}

TEST_F(ExportTest, NameLookupFailureFailsTheExport) {
    // Here the reading of values would work, but the store cannot turn names into ids. That also
    // ends the export with the store's own code, rather than giving an item without its named
    // properties.
    store_->FailNamedProps(MAPI_E_NO_SUPPORT);
    EXPECT_EQ(ExportJournal(MAPI_E_NO_SUPPORT), "<no root>");
    store_->FailNamedProps(S_OK);
}

TEST_F(ExportTest, AJournalEntryInItsZone) {
    // Rule takes month, weekday, week and hour, so this standard time begins on the last Sunday of
    // October at 3. A bias is what is added to local time to get UTC, hence the turned signs: -60
    // gives +0100, and -60 with the daylight -60 gives +0200. Week 5 means the last one and
    // becomes BYDAY=-1SU, with DTSTART on the matching Sunday of 1970, 25 October.
    SetZone(Zone(-60, -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2)), "Central Europe, Standard; Time");
    SetNamed(kJournalStartDate, std::move(RowValues().Time(0, UtcTicks(2024, 7, 1, 8, 30))));
    SetNamed(kJournalDuration, std::move(RowValues().Long(0, 90)));
    SetNamed(kJournalTypeDescription, std::move(RowValues().Text(0, u"Phone call")));
    const std::string text = ExportJournal();
    EXPECT_NE(text.find(Lines("BEGIN:VTIMEZONE\n"
                              "TZID:Central Europe Standard Time\n"
                              "BEGIN:STANDARD\n"
                              "DTSTART:19701025T030000\n"
                              "TZOFFSETFROM:+0200\n"
                              "TZOFFSETTO:+0100\n"
                              "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10;WKST=MO\n"
                              "END:STANDARD\n"
                              "BEGIN:DAYLIGHT\n"
                              "DTSTART:19700329T020000\n"
                              "TZOFFSETFROM:+0100\n"
                              "TZOFFSETTO:+0200\n"
                              "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3;WKST=MO\n"
                              "END:DAYLIGHT\n"
                              "END:VTIMEZONE\n")),
              std::string::npos)
        << text;
    // 08:30 UTC on 1 July falls in daylight time, two hours ahead, so the local time is 10:30. The
    // TZID must be the same text as in the VTIMEZONE, with the comma and semicolon of the stored
    // description dropped in both places.
    EXPECT_NE(text.find("DTSTART;TZID=\"Central Europe Standard Time\":20240701T103000\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("X-SORVAN-JOURNAL-DURATION:90\r\n"), std::string::npos);
    EXPECT_NE(text.find("X-SORVAN-JOURNAL-TYPE:Phone call\r\n"), std::string::npos);
    EXPECT_EQ(text.find("UID"), std::string::npos);
    EXPECT_STREQ(mapper_.ZoneName(), "Central Europe Standard Time");
}

TEST_F(ExportTest, ZonesThatGiveNoTimeZone) {
    struct Case {
        const char* name;
        TIME_ZONE_INFORMATION zone;
        const char* description;
        bool vtimezone;
    };
    // A zone is left out when its offset is zero all year, when it has no description to serve as
    // TZID, or when a rule is out of range. London shows that a bias of 0 alone is not enough to
    // drop it, since its daylight bias is -60.
    const Case cases[] = {
        {"UTC without daylight saving", Zone(0, 0, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2)), "UTC", false},
        {"no description", Zone(-60, -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2)), "", false},
        {"London: bias 0, daylight -60", Zone(0, -60, Rule(10, 0, 5, 2), Rule(3, 0, 5, 1)), "GMT", true},
        // Rules no zone has (a damaged item's) would make a VTIMEZONE nothing can write.
        {"standard month 13", Zone(-60, -60, Rule(13, 0, 5, 3), Rule(3, 0, 5, 2)), "Broken", false},
        {"daylight week 9", Zone(-60, -60, Rule(10, 0, 5, 3), Rule(3, 0, 9, 2)), "Broken", false},
        {"standard at hour 24", Zone(-60, -60, Rule(10, 0, 5, 24), Rule(3, 0, 5, 2)), "Broken", false},
        {"daylight weekday 7", Zone(-60, -60, Rule(10, 0, 5, 3), Rule(3, 7, 5, 2)), "Broken", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalendarMapper mapper;
        SetZone(c.zone, c.description);
        SetNamed(kJournalStartDate, std::move(RowValues().Time(0, UtcTicks(2024, 7, 1, 8, 30))));
        mapper.SetExportSource({message_, nullptr, nullptr, nullptr, nullptr, nullptr});
        ASSERT_EQ(mapper.Export(kExportJournal), S_OK);
        const std::string text = Written(*mapper.Root());
        EXPECT_EQ(text.find("BEGIN:VTIMEZONE") != std::string::npos, c.vtimezone) << text;
        // Without a VTIMEZONE a TZID would refer to nothing, so the start has to fall back to UTC:
        // 08:30 is written with a Z instead of as a local time.
        if (!c.vtimezone) {
            EXPECT_NE(text.find("DTSTART:20240701T083000Z\r\n"), std::string::npos) << text;
        }
    }
}

TEST_F(ExportTest, AZoneWithoutDaylightSavingHasOnlyAStandardPart) {
    // Zeroed dates mean the zone has no changes. The one STANDARD part then starts at 1 January
    // 1970, has no RRULE, and gives the same offset twice: -330 minutes of bias are 5 hours 30
    // ahead, +0530.
    SetZone(Zone(-330, 0, SYSTEMTIME{}, SYSTEMTIME{}), "India Standard Time");
    const std::string text = ExportJournal();
    EXPECT_NE(text.find(Lines("BEGIN:STANDARD\n"
                              "DTSTART:19700101T000000\n"
                              "TZOFFSETFROM:+0530\n"
                              "TZOFFSETTO:+0530\n"
                              "END:STANDARD\n"
                              "END:VTIMEZONE\n")),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("DAYLIGHT"), std::string::npos);
}

TEST_F(ExportTest, OffsetsOfADayOrMoreAreWrittenAsZero) {
    // A bias of -1500 is 25 hours ahead, and 26 with the daylight part. Neither is below a day, so
    // both offsets are written as +0000; the VTIMEZONE itself stays.
    SetZone(Zone(-1500, -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2)), "Beyond");
    const std::string text = ExportJournal();
    EXPECT_NE(text.find("TZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\n"), std::string::npos) << text;
}

TEST_F(ExportTest, WithoutAStructureOrOptionsTheItemIsInUtc) {
    // No add-in: the calendar options cannot be read, so no zone is made up from the machine's.
    MachineZone berlin("Europe/Berlin");
    SetNamed(kApptTimeZoneDescription, std::move(RowValues().Narrow(0, "Somewhere")), PT_STRING8);
    SetNamed(kJournalStartDate, std::move(RowValues().Time(0, UtcTicks(2024, 7, 1, 8, 30))));
    const std::string text = ExportJournal();
    EXPECT_EQ(text.find("VTIMEZONE"), std::string::npos) << text;
    EXPECT_NE(text.find("DTSTART:20240701T083000Z\r\n"), std::string::npos) << text;
}

TEST_F(ExportTest, AStructureOfAnotherLengthCountsAsMissing) {
    // 47 bytes is not kZoneStructureSize. The structure is then not read at all, and as no
    // calendar options can be read either, a description on its own gives no zone.
    SetNamed(kApptTimeZoneData, std::move(RowValues().Binary(0, std::vector<BYTE>(47, 0x11))));
    SetNamed(kApptTimeZoneDescription, std::move(RowValues().Narrow(0, "Short")), PT_STRING8);
    EXPECT_EQ(ExportJournal().find("VTIMEZONE"), std::string::npos);
}

// The add-in's Outlook version level, the one thing the export asks of it.
class LevelServices final : public AddinServices {
public:
    explicit LevelServices(int level) : level_(level) {}
    // The interface has to be implemented in full, but these two answers are fixed; the level is
    // what the cases below vary.
    void ShowBalloon(const std::string&, const std::string&, int, int, bool, int) override {}
    std::uint32_t QuotaPercent(std::uint32_t, std::uint32_t, std::string*) override { return 0; }
    int OutlookVersionLevel() override { return level_; }

private:
    int level_;
};

// A REG_DWORD is stored as four bytes, least significant first: 480, which is 0x1E0, becomes E0 01
// 00 00.
std::vector<BYTE> Dword(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

// An item without a zone structure takes the machine's zone when Outlook's calendar options can be
// read for the add-in's version; otherwise it is written in UTC.
TEST_F(ExportTest, WithoutAStructureTheMachineZoneWhenOutlooksOptionsAreThere) {
    win32::test::TemporaryDirectory directory;
    win32::SetRegistryFile(directory.Path() + "/registry.reg");
    const std::string key = "Software\\Microsoft\\Office\\16.0\\Outlook\\Options\\Calendar";
    ASSERT_EQ(win32::test::SetRegistryValue(HKEY_CURRENT_USER, key, "WorkDay", REG_DWORD, Dword(0x7C)),
              ERROR_SUCCESS);
    ASSERT_EQ(win32::test::SetRegistryValue(HKEY_CURRENT_USER, key, "CalDefStart", REG_DWORD, Dword(480)),
              ERROR_SUCCESS);
    MachineZone berlin("Europe/Berlin");
    SetNamed(kApptTimeZoneDescription, std::move(RowValues().Narrow(0, "Berlin")), PT_STRING8);
    SetNamed(kJournalStartDate, std::move(RowValues().Time(0, UtcTicks(2024, 7, 1, 8, 30))));
    struct Case {
        const char* name;
        int level;
        bool complete;
        bool zoned;
    };
    // The order of the cases matters. CalDefEnd, once written by the second case, stays in the
    // registry for the rest, so the case that lacks it has to come first. The options sit under
    // the 16.0 key, which of these levels only 4 reads; the others find nothing there and are
    // written in UTC.
    const Case cases[] = {
        {"no CalDefEnd", 4, false, false},
        {"Outlook 2016 with its options", 4, true, true},
        {"Outlook 2003: no options", 0, true, false},
        {"an unknown version", 5, true, false},
        {"Outlook 2013: another key", 3, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.complete) {
            ASSERT_EQ(
                win32::test::SetRegistryValue(HKEY_CURRENT_USER, key, "CalDefEnd", REG_DWORD, Dword(1020)),
                ERROR_SUCCESS);
        }
        LevelServices services(c.level);
        // The services object lives only for this pass of the loop. The earlier one is put back
        // before the result is asserted, because an ASSERT leaves the test at once and would
        // otherwise leave the process pointing at a destroyed object.
        AddinServices* previous = SetAddinServices(&services);
        CalendarMapper mapper;
        mapper.SetExportSource({message_, nullptr, nullptr, nullptr, nullptr, nullptr});
        const HRESULT result = mapper.Export(kExportJournal);
        SetAddinServices(previous);
        ASSERT_EQ(result, S_OK);
        const std::string text = Written(*mapper.Root());
        if (c.zoned) {
            EXPECT_NE(text.find("DTSTART;TZID=\"Berlin\":20240701T103000\r\n"), std::string::npos) << text;
            EXPECT_NE(text.find("RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10;WKST=MO"),
                      std::string::npos);
        } else {
            EXPECT_NE(text.find("DTSTART:20240701T083000Z\r\n"), std::string::npos) << text;
        }
    }
    win32::SetRegistryFile("");
}

// A message of our server store takes the store's resolved well-known names, never asking the
// message for identifiers; a name the store could not resolve counts as absent.
TEST_F(ExportTest, AServerMessageUsesTheStoresKnownNames) {
    SetNamed(kJournalDuration, std::move(RowValues().Long(0, 30)));
    SetNamed(kJournalTypeDescription, std::move(RowValues().Text(0, u"Note")));
    // Has the layout of an SPropTagArray, a count followed by the tags, but with room for all the
    // well-known names; that is what lets it be passed through the cast below. Each name has its
    // place at WellKnownIndex.
    struct {
        ULONG cValues;
        ULONG aulPropTag[kWellKnownNameCount];
    } known{kWellKnownNameCount, {}};
    // Every name starts out as unresolved, a tag of type PT_ERROR, and then the duration alone
    // gets its real id. The journal type is present on the message but stays unresolved in the
    // array, so it must be missing from the text.
    for (ULONG i = 0; i < kWellKnownNameCount; ++i) {
        known.aulPropTag[i] = PROP_TAG(PT_ERROR, 0);
    }
    known.aulPropTag[WellKnownIndex(kJournalDuration)] =
        PROP_TAG(PT_UNSPECIFIED, PROP_ID(NamedTag(store_, kJournalDuration)));
    auto* server = new sorvan::test::ServerMessageFixture(inner_);
    // Taken after the last NamedTag call, so that from here on only the export could raise the
    // count. Equal counts at the end show that the ids came from the array alone.
    const int calls = store_->IdsFromNamesCalls();
    CalendarMapper mapper;
    mapper.SetExportSource(
        {server, nullptr, nullptr, nullptr, nullptr, reinterpret_cast<const SPropTagArray*>(&known)});
    ASSERT_EQ(mapper.Export(kExportJournal), S_OK);
    server->Release();
    EXPECT_EQ(store_->IdsFromNamesCalls(), calls);
    const std::string text = Written(*mapper.Root());
    EXPECT_NE(text.find("X-SORVAN-JOURNAL-DURATION:30\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-SORVAN-JOURNAL-TYPE"), std::string::npos) << text;
    EXPECT_EQ(WellKnownIndex(kKeywords), static_cast<int>(kWellKnownKeywords));
}

// A UID is 16 bytes written as upper-case hex: four from the clock and twelve random. With the
// terminating zero the buffer needs 33 characters.
TEST(NewUid, ThirtyTwoHexDigitsBeginningWithTheClock) {
    ClockScope clock;
    char first[1024];
    char second[1024];
    CalendarMapper::NewUid(first);
    CalendarMapper::NewUid(second);
    ASSERT_EQ(std::strlen(first), 32u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(first[i])) && !std::islower(first[i])) << first;
    }
    // The low 32 bits of the clock, least significant byte first.
    char clockHex[9];
    // For kNow the low 32 bits are 0x9BB34980, so the UID begins with 8049B39B.
    const auto low = static_cast<std::uint32_t>(kNow);
    std::snprintf(clockHex, sizeof clockHex, "%02X%02X%02X%02X", low & 0xFF, (low >> 8) & 0xFF,
                  (low >> 16) & 0xFF, low >> 24);
    EXPECT_EQ(std::string(first, 8), clockHex);
    // The secure generator differs between calls at one instant.
    EXPECT_NE(std::string(first), std::string(second));
}

TEST(NewUid, FallsBackToTheRuntimeGeneratorWhenTheSecureOneFails) {
    ClockScope clock;
    char first[64];
    char second[64];
    // The twelve random bytes take one draw each, so twelve failures reach all of them. The first
    // call uses the failures up, and they have to be set again for the second UID to go the same
    // way.
    win32::test::FailNextRandS(12);
    CalendarMapper::NewUid(first);
    win32::test::FailNextRandS(12);
    CalendarMapper::NewUid(second);
    ASSERT_EQ(std::strlen(first), 32u);
    // Seeded from the clock: one instant gives one UID, and its random part is not all zero.
    EXPECT_STREQ(first, second);
    EXPECT_NE(std::string(first + 8), std::string(24, '0'));
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(first[i])));
    }
    // One failure among the twelve draws still gives a whole UID.
    win32::test::FailNextRandS(1);
    CalendarMapper::NewUid(first);
    EXPECT_EQ(std::strlen(first), 32u);
}

TEST(DateTimeValues, SmallConversions) {
    // The result is the first month that begins at or after the given minute, counted in a leap
    // year. 44640 minutes are 31 days, exactly the start of February, so 2; one minute more gives
    // 3. 86400 are 60 days, the start of March. From the end of the year, 527040 minutes or 366
    // days, the answer stays at 13 however large the input.
    const std::pair<std::uint32_t, int> months[] = {{0, 1},     {1, 2},       {44640, 2}, {44641, 3},
                                                    {86400, 3}, {527040, 13}, {~0u, 13}};
    for (const auto& [minutes, month] : months) {
        EXPECT_EQ(MonthFromYearMinutes(minutes), month) << minutes;
    }
    EXPECT_STREQ(ResponseToPartStat(3), "ACCEPTED");
    // Values without a meaning of their own get a neutral answer instead of an error, in both
    // directions: response 9 becomes NEEDS-ACTION, and the unlisted DELEGATED becomes 0.
    EXPECT_STREQ(ResponseToPartStat(9), "NEEDS-ACTION");
    EXPECT_EQ(PartStatToResponse("TENTATIVE"), 2);
    EXPECT_EQ(PartStatToResponse("DELEGATED"), 0);
    EXPECT_STREQ(RecipientTypeToRole(2), "OPT-PARTICIPANT");
    EXPECT_STREQ(RecipientTypeToRole(1), "REQ-PARTICIPANT");
    // -1 arrives as 65535 in the unsigned parameter and is held to 5, the value a zone rule uses
    // for the last week of a month.
    EXPECT_EQ(ClampWeekOrdinal(static_cast<std::uint16_t>(-1)), 5);
    EXPECT_EQ(ClampWeekOrdinal(3), 3);
    EXPECT_EQ(Base64DecodedSizeBound(0), 0u);
    // An upper bound for sizing a buffer, not the exact length: eight characters decode to at most
    // six bytes.
    EXPECT_EQ(Base64DecodedSizeBound(8), 7u);
    EXPECT_EQ(MessageClassIndex("IPM.Activity"), 3);
    EXPECT_EQ(MessageClassIndex(nullptr), 0);
}

TEST(DateTimeValues, SetDateTimeValueByZoneAndFlags) {
    struct Case {
        const char* name;
        bool zoned;
        bool dateOnly;
        bool alreadyLocal;
        std::uint64_t time;
        const char* expected;
    };
    // Berlin's structure as the item's zone; the machine zone is Tokyo.
    const Case cases[] = {
        {"UTC time without a zone", false, false, false, UtcTicks(2024, 5, 10, 22, 30), ":20240510T223000Z"},
        {"date without a zone: the machine's date", false, true, false, UtcTicks(2024, 5, 10, 22, 30),
         ";VALUE=DATE:20240511"},
        {"zoned time", true, false, false, UtcTicks(2024, 5, 10, 22, 30),
         ";TZID=\"W. Europe Standard Time\":20240511T003000"},
        {"zoned winter time", true, false, false, UtcTicks(2024, 1, 10, 22, 30),
         ";TZID=\"W. Europe Standard Time\":20240110T233000"},
        {"zoned date", true, true, false, UtcTicks(2024, 5, 10, 22, 30), ";VALUE=DATE:20240511"},
        {"already local date", true, true, true, UtcTicks(2024, 5, 10), ";VALUE=DATE:20240510"},
        {"already local date without a zone", false, true, true, UtcTicks(2024, 5, 10),
         ";VALUE=DATE:20240510"},
        {"already local time", true, false, true, UtcTicks(2024, 5, 10, 9), ":20240510T090000"},
    };
    MachineZone tokyo("Asia/Tokyo");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalendarMapper mapper;
        if (c.zoned) {
            mapper.SetZone(Zone(-60, -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2)), "W. Europe Standard Time");
        }
        Calendar::Property property(Calendar::kPropertyDtStart);
        ASSERT_TRUE(mapper.SetDateTimeValue(&property, FileTimeOfTicks(c.time), c.dateOnly, c.alreadyLocal));
        StringStream stream;
        ASSERT_EQ(property.Write(&stream, nullptr), 0);
        std::string text(stream.Text());
        EXPECT_EQ(text, std::string("DTSTART") + c.expected + "\r\n");
    }
}

TEST(DateTimeValues, DateTimeToFileTimeThroughAZone) {
    const TIME_ZONE_INFORMATION berlin = Zone(-60, -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2));
    struct Case {
        Calendar::DateTimeValue value;
        const TIME_ZONE_INFORMATION* zone;
        std::uint64_t expected;
    };
    // The zone applies only to a value not marked as UTC. 10:30 in Berlin is 08:30 UTC in July and
    // 09:30 in January; with the last argument true, or with no zone, it stays 10:30. A value with
    // a date alone counts as local midnight, so 1 July in Berlin is 22:00 UTC on 30 June.
    const Case cases[] = {
        {Calendar::DateTimeValue(2024, 7, 1, 10, 30, 0, false), &berlin, UtcTicks(2024, 7, 1, 8, 30)},
        {Calendar::DateTimeValue(2024, 1, 1, 10, 30, 0, false), &berlin, UtcTicks(2024, 1, 1, 9, 30)},
        {Calendar::DateTimeValue(2024, 7, 1, 10, 30, 0, true), &berlin, UtcTicks(2024, 7, 1, 10, 30)},
        {Calendar::DateTimeValue(2024, 7, 1, 10, 30, 0, false), nullptr, UtcTicks(2024, 7, 1, 10, 30)},
        {Calendar::DateTimeValue(2024, 7, 1), &berlin, UtcTicks(2024, 6, 30, 22)},
    };
    for (const Case& c : cases) {
        FILETIME out{};
        ASSERT_TRUE(CalendarMapper::DateTimeToFileTime(&c.value, c.zone, &out));
        EXPECT_EQ(FileTimeTicks(out), c.expected);
    }
    // The output must keep its old value when there is nothing to convert, be it a null value or a
    // month 13. The 77 put in beforehand is still there after both failures.
    FILETIME untouched = FileTimeOfTicks(77);
    EXPECT_FALSE(CalendarMapper::DateTimeToFileTime(nullptr, &berlin, &untouched));
    const Calendar::DateTimeValue noDay(2024, 13, 40, 10, 0, 0, true);
    EXPECT_FALSE(CalendarMapper::DateTimeToFileTime(&noDay, nullptr, &untouched));
    EXPECT_EQ(FileTimeTicks(untouched), 77u);
}

// The process's TZ plays no part: only the machine zone the test sets does.
TEST_F(ExportTest, ResultsDoNotDependOnTheProcessZone) {
    MachineZone tokyo("Asia/Tokyo");
    SetNamed(kJournalStartDate, std::move(RowValues().Time(0, UtcTicks(2024, 7, 1, 8, 30))));
    const char* saved = std::getenv("TZ");
    // Copied at once, because the setenv calls below may invalidate the pointer that getenv
    // returned.
    const std::string savedText = saved != nullptr ? saved : "";
    std::vector<std::string> texts;
    // tzset has to follow each setenv for the C library to take up the new zone. The whole texts
    // can be compared because the clock is fixed: without a stamp on the message, DTSTAMP comes
    // from it and would otherwise differ from pass to pass.
    for (const char* tz : {"America/Los_Angeles", "Pacific/Chatham", "UTC"}) {
        setenv("TZ", tz, 1);
        tzset();
        CalendarMapper mapper;
        mapper.SetExportSource({message_, nullptr, nullptr, nullptr, nullptr, nullptr});
        ASSERT_EQ(mapper.Export(kExportJournal), S_OK);
        texts.push_back(Written(*mapper.Root()));
        Calendar::Property date(Calendar::kPropertyDue);
        // This static function has no item zone to work with and goes by the machine's: 20:00 UTC
        // on 1 July is 05:00 on 2 July in Tokyo, so the date is the 2nd.
        ASSERT_TRUE(
            CalendarMapper::SetPlainDateTimeValue(&date, FileTimeOfTicks(UtcTicks(2024, 7, 1, 20)), true));
        StringStream stream;
        ASSERT_EQ(date.Write(&stream, nullptr), 0);
        texts.back() += stream.Text();
    }
    // The variable is put back before the comparisons, and removed if it was not set at the start,
    // so that a difference found below does not change the zone for later tests.
    if (saved != nullptr) {
        setenv("TZ", savedText.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0], texts[2]);
    // The date in Tokyo's zone.
    EXPECT_NE(texts[0].find("DUE;VALUE=DATE:20240702"), std::string::npos) << texts[0];
}

}  // namespace
}  // namespace sorvan::CalendarMapping

namespace sorvan::CalendarMapping {
namespace {

using mapi::test::RowValues;
using namespace testing;

// MAPI to iCalendar to MAPI, property by property. What does not come back as it went: the
// companies come back as one text (the calendar reader keeps an X- property's line as one
// unescaped text, so its values cannot be told apart again); PR_PRIORITY 2 (exported as 5,
// normal) comes back 0; PR_IMPORTANCE, PR_SENSITIVITY, the common start and end,
// the reminder flag and the recipient flags are made by the import; the zone's description loses
// its commas and semicolons.
TEST_F(ExportTest, AJournalEntryRoundTrips) {
    const TIME_ZONE_INFORMATION zone = Zone(-60, -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2));
    SetZone(zone, "W. Europe Standard Time");
    SetNamed(kJournalStartDate, std::move(RowValues().Time(0, UtcTicks(2024, 11, 20, 13, 15))));
    SetNamed(kJournalDuration, std::move(RowValues().Long(0, 45)));
    SetNamed(kJournalTypeDescription, std::move(RowValues().Text(0, u"Meeting, in person")));
    SetNamed(kCommonPrivate, std::move(RowValues().Bool(0, true)));
    SetNamed(kKeywords, std::move(RowValues().MultiText(0, {u"Blue, Green", u"Red;Dark", u"Ünïcode"})));
    SetNamed(kCommonCompanies, std::move(RowValues().MultiText(0, {u"Acme, Inc.", u"Über AG"})));
    SetNamed(kCommonBilling, std::move(RowValues().Text(0, u"B-1; net")));
    SetNamed(kCommonMileage, std::move(RowValues().Text(0, u"12 km\\h")));
    SetNamed(kMeetingStampTime, std::move(RowValues().Time(0, UtcTicks(2024, 11, 19, 7))));
    Set(std::move(RowValues().Text(PR_BODY_W, u"Line one\r\nline, two; \\ three\r\n")));
    Set(std::move(RowValues().Text(PR_SUBJECT_W, u"Déjà vu")));
    Set(std::move(RowValues().Long(PR_PRIORITY, -1)));
    const std::string text = ExportJournal();

    PropValueList list;
    NameMap names;
    // A separate mapper, so that nothing kept from the export can reach the import. It fills the
    // caller's list, and NameMap gives the tags under which the test then looks up the named
    // properties.
    CalendarMapper importer;
    CalendarMapper::ImportTarget target;
    target.list = &list;
    target.names = names.Lookup();
    importer.SetImportTarget(std::move(target));
    // The text is written and then read back through the same stream, so the position must go back
    // to the start before the import, which would otherwise begin at the end.
    StringStream stream;
    ASSERT_EQ(stream.Write(text.data(), static_cast<std::int32_t>(text.size())),
              static_cast<std::int32_t>(text.size()));
    (void)stream.Seek(0, 0);
    ASSERT_EQ(importer.ImportCalendar(&stream), S_OK) << text;

    // A missing property reads as 0, which is none of the expected times, so the comparison fails
    // instead of following a null pointer.
    auto time = [&](const NamedName& name) {
        const SPropValue* value = Held(list, names.Tag(name));
        return value != nullptr ? FileTimeTicks(value->Value.ft) : 0;
    };
    auto texts = [&](const NamedName& name) {
        std::vector<std::string> out;
        if (const SPropValue* value = Held(list, names.Tag(name))) {
            for (ULONG i = 0; i < value->Value.MVszW.cValues; ++i) {
                out.push_back(win32::Utf16ToUtf8(win32::WideView(value->Value.MVszW.lppszW[i])));
            }
        }
        return out;
    };
    EXPECT_EQ(time(kJournalStartDate), UtcTicks(2024, 11, 20, 13, 15)) << text;
    // The text has only a start and a duration; the import works out the end from them, 13:15 and
    // 45 minutes giving 14:00.
    EXPECT_EQ(time(kJournalEndDate), UtcTicks(2024, 11, 20, 14));
    EXPECT_EQ(Held(list, names.Tag(kJournalDuration))->Value.l, 45);
    EXPECT_EQ(HeldText(list, names.Tag(kJournalTypeDescription)), "Meeting, in person");
    // One line in the text fills two properties: the import puts the X-SORVAN-JOURNAL-TYPE text
    // into both the type and its description.
    EXPECT_EQ(HeldText(list, names.Tag(kJournalType)), "Meeting, in person");
    EXPECT_EQ(Held(list, names.Tag(kCommonPrivate))->Value.b, 1);
    EXPECT_EQ(texts(kKeywords), (std::vector<std::string>{"Blue, Green", "Red;Dark", "Ünïcode"}));
    // Two values went out and one comes back. The comma inside "Acme, Inc." and the one between
    // the companies are by now the same character.
    EXPECT_EQ(texts(kCommonCompanies), (std::vector<std::string>{"Acme, Inc.,Über AG"}));
    EXPECT_EQ(HeldText(list, names.Tag(kCommonBilling)), "B-1; net");
    EXPECT_EQ(HeldText(list, names.Tag(kCommonMileage)), "12 km\\h");
    EXPECT_EQ(HeldText(list, PR_BODY_W), "Line one\r\nline, two; \\ three\r\n");
    EXPECT_EQ(HeldText(list, PR_SUBJECT_W), "Déjà vu");
    EXPECT_EQ(Held(list, PR_PRIORITY)->Value.l, -1);
    EXPECT_EQ(FileTimeTicks(Held(list, PR_CLIENT_SUBMIT_TIME)->Value.ft), UtcTicks(2024, 11, 19, 7));
    EXPECT_EQ(HeldText(list, PR_MESSAGE_CLASS_W), "IPM.Activity");
    // The zone comes back as the same structure.
    const SPropValue* structure = Held(list, names.Tag(kApptTimeZoneData));
    ASSERT_NE(structure, nullptr);
    TIME_ZONE_INFORMATION back{};
    ZoneFromStructure(structure->Value.bin.lpb, &back);
    EXPECT_EQ(back.Bias, zone.Bias);
    EXPECT_EQ(back.DaylightBias, zone.DaylightBias);
    // Byte for byte, so that every field of the rule has to come back, also those that are zero in
    // a rule that recurs each year.
    EXPECT_EQ(std::memcmp(&back.StandardDate, &zone.StandardDate, sizeof(SYSTEMTIME)), 0);
    EXPECT_EQ(std::memcmp(&back.DaylightDate, &zone.DaylightDate, sizeof(SYSTEMTIME)), 0);
    EXPECT_EQ(HeldText(list, names.Tag(kApptTimeZoneDescription)), "W. Europe Standard Time");
}

TEST_F(ExportTest, ANineHundredKibibyteDescriptionComesBackWhole) {
    // Lines of 23 bytes in UTF-8, escaped and folded on the way.
    std::u16string body;
    // A line has 22 UTF-16 units but 23 bytes in UTF-8, where the ä takes two, so size * 23 / 22
    // is the UTF-8 length of the body so far. The loop ends after 40070 lines, at 921610 bytes,
    // just over 900 * 1024 = 921600. The digit changes from line to line, so lost or swapped lines
    // would show.
    for (int i = 0; body.size() * 23 / 22 < 900 * 1024; ++i) {
        body += u"Zeile " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + u", mit; Text ä\r\n";
    }
    Set(std::move(RowValues().Text(PR_BODY_W, body)));
    const std::string text = ExportJournal();
    PropValueList list;
    CalendarMapper importer;
    CalendarMapper::ImportTarget target;
    target.list = &list;
    importer.SetImportTarget(std::move(target));
    StringStream stream;
    ASSERT_EQ(stream.Write(text.data(), static_cast<std::int32_t>(text.size())),
              static_cast<std::int32_t>(text.size()));
    (void)stream.Seek(0, 0);
    // Only the start of the text is added to a failure message, as the whole would be close to a
    // megabyte. This import needs no name lookup in its target, since the body is a property with
    // a fixed tag.
    ASSERT_EQ(importer.ImportBody(&stream), S_OK) << text.substr(0, 3000);
    const SPropValue* back = Held(list, PR_BODY_W);
    ASSERT_NE(back, nullptr);
    // Compared inside EXPECT_TRUE, which prints neither text on failure; EXPECT_EQ would try to
    // print both.
    EXPECT_TRUE(std::u16string(win32::WideView(back->Value.lpszW)) == body);
    EXPECT_GT(win32::Utf16ToUtf8(body).size(), 900u * 1024);
}

}  // namespace
}  // namespace sorvan::CalendarMapping
