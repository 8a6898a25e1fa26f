/*
 * Feeds iCalendar texts built in memory to the calendar import and checks the MAPI properties that
 * come out. The fixture wraps journal lines in a calendar, passes them through a stream to a fresh
 * mapper and leaves the results in a property list that small readers query by name or tag. That
 * list keeps its content from one import to the next, so the table-driven tests replace it before
 * each case. The later tests add VTIMEZONE parts and check both the stored zone structure and the
 * UTC times computed with it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/kinds.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/calendar_test_support.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::CalendarMapping {
namespace {

using namespace testing;

// The high 16 bits of a tag are the identifier and the low 16 the type: 0x0C17 with 0x000B,
// PT_BOOLEAN, so BoolOf can read it.
constexpr ULONG kReplyRequested = 0x0C17000B;
constexpr ULONG kAlternateRecipientAllowed = 0x0002000B;

// Results gather in list_ across imports within a test; a value found there may come from an
// earlier import unless Reset ran in between.
class ImportTest : public ::testing::Test {
protected:
    // The mapper lives for one call, so no zone or state carries over to the next import. The list
    // is lent as a raw pointer and stays owned by the fixture.
    HRESULT Import(const std::string& text, bool bodyOnly = false) {
        CalendarMapper mapper;
        CalendarMapper::ImportTarget target;
        target.list = list_.get();
        target.names = names_.Lookup();
        mapper.SetImportTarget(std::move(target));
        StringStream stream;
        // Writing leaves the position behind the text, so the Seek back to 0 is needed for the
        // import to read from the first byte. An empty text must report 0 bytes written.
        EXPECT_EQ(stream.Write(text.data(), static_cast<std::int32_t>(text.size())),
                  static_cast<std::int32_t>(text.size()));
        (void)stream.Seek(0, 0);
        const HRESULT result = bodyOnly ? mapper.ImportBody(&stream) : mapper.ImportCalendar(&stream);
        zone_ = mapper.Zone();
        return result;
    }
    // A calendar of one journal entry with these lines.
    HRESULT ImportJournal(const std::string& lines, const std::string& before = "", bool bodyOnly = false) {
        // What stands in before lands between the calendar header and the journal, the place for
        // METHOD and VTIMEZONE. Both arguments must end in a newline, or the BEGIN or END line
        // that follows would join their last line.
        return Import(Lines("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\n" + before +
                            "BEGIN:VJOURNAL\n" + lines + "END:VJOURNAL\nEND:VCALENDAR\n"),
                      bodyOnly);
    }
    // Gives FILETIME ticks of 100 ns, and 0 when the property is missing, so a missing time fails
    // against any real date.
    std::uint64_t TimeOf(const NamedName& name) {
        const SPropValue* value = Held(*list_, names_.Tag(name));
        return value != nullptr ? FileTimeTicks(value->Value.ft) : 0;
    }
    // The default -999 lies outside the values expected here, so the tables can use it to say that
    // nothing was written.
    LONG LongOf(ULONG tag, LONG absent = -999) {
        const SPropValue* value = Held(*list_, tag);
        return value != nullptr ? value->Value.l : absent;
    }
    // Three results: 1 for true, 0 for a stored false and -1 for no property, so a test can tell a
    // written false from an absent one.
    int BoolOf(ULONG tag) {
        const SPropValue* value = Held(*list_, tag);
        return value != nullptr ? (value->Value.b != 0 ? 1 : 0) : -1;
    }
    // A missing property and one with no texts both give an empty vector.
    std::vector<std::string> TextsOf(const NamedName& name) {
        std::vector<std::string> texts;
        const SPropValue* value = Held(*list_, names_.Tag(name));
        if (value != nullptr) {
            for (ULONG i = 0; i < value->Value.MVszW.cValues; ++i) {
                texts.push_back(win32::Utf16ToUtf8(win32::WideView(value->Value.MVszW.lppszW[i])));
            }
        }
        return texts;
    }
    // ZoneFromStructure gets a pointer without a length, so the size is checked first. A missing
    // or differently sized value gives an all-zero zone; a test therefore needs at least one
    // non-zero field to prove that a structure was stored.
    TIME_ZONE_INFORMATION StoredZone() {
        TIME_ZONE_INFORMATION zone{};
        const SPropValue* value = Held(*list_, names_.Tag(kApptTimeZoneData));
        if (value != nullptr && value->Value.bin.cb == kZoneStructureSize) {
            ZoneFromStructure(value->Value.bin.lpb, &zone);
        }
        return zone;
    }

    // Drops what earlier imports wrote, so a stale value cannot satisfy the next check. The name
    // map is kept and the tags stay the same.
    void Reset() { list_ = std::make_unique<PropValueList>(); }

    std::unique_ptr<PropValueList> list_ = std::make_unique<PropValueList>();
    NameMap names_;
    TIME_ZONE_INFORMATION zone_{};
};

TEST_F(ImportTest, AJournalEntryWithItsLength) {
    ASSERT_EQ(ImportJournal("DTSTART:20240510T100000Z\nDTSTAMP:20240509T080000Z\nSUMMARY:Call Ann\n"
                            "DESCRIPTION:About\\, the plan\nX-SORVAN-JOURNAL-DURATION:90\n"
                            "X-SORVAN-JOURNAL-TYPE:Phone call\n"),
              S_OK);
    EXPECT_EQ(TimeOf(kJournalStartDate), UtcTicks(2024, 5, 10, 10));
    // The end is not in the text: it is the start plus the 90 minutes, 10:00 + 1:30 = 11:30.
    EXPECT_EQ(TimeOf(kJournalEndDate), UtcTicks(2024, 5, 10, 11, 30));
    EXPECT_EQ(LongOf(names_.Tag(kJournalDuration)), 90);
    EXPECT_EQ(HeldText(*list_, names_.Tag(kJournalType)), "Phone call");
    // One X- property fills both the type and its description.
    EXPECT_EQ(HeldText(*list_, names_.Tag(kJournalTypeDescription)), "Phone call");
    EXPECT_EQ(HeldText(*list_, PR_MESSAGE_CLASS_W), "IPM.Activity");
    EXPECT_EQ(LongOf(names_.Tag(kCommonContextMenuFlags)), 16);
    EXPECT_EQ(HeldText(*list_, PR_SUBJECT_W), "Call Ann");
    EXPECT_EQ(HeldText(*list_, PR_NORMALIZED_SUBJECT_W), "Call Ann");
    // The flags differ by property: the subject is stored with none, the body as changed.
    EXPECT_EQ(list_->GetFlags(PR_SUBJECT_W), 0u);
    EXPECT_EQ(list_->GetFlags(PR_BODY_W), kPropChanged);
    EXPECT_EQ(HeldText(*list_, PR_BODY_W), "About, the plan");
    // The submit time comes from DTSTAMP, 08:00 on 9 May, and not from DTSTART.
    const SPropValue* submitted = Held(*list_, PR_CLIENT_SUBMIT_TIME);
    ASSERT_NE(submitted, nullptr);
    EXPECT_EQ(FileTimeTicks(submitted->Value.ft), UtcTicks(2024, 5, 9, 8));
    EXPECT_EQ(TimeOf(kCommonStartDate), UtcTicks(2024, 5, 10, 10));
    // A start with a time of day writes an explicit false here; an absent property would read as
    // -1.
    EXPECT_EQ(BoolOf(names_.Tag(kApptAllDay)), 0);
    EXPECT_EQ(BoolOf(kAlternateRecipientAllowed), 1);
    EXPECT_EQ(BoolOf(PR_RECIPIENT_REASSIGNMENT_PROHIBITED), 0);
    // No METHOD: no response asked for.
    EXPECT_EQ(BoolOf(PR_RESPONSE_REQUESTED), -1);
    // Without a VTIMEZONE the structure of no zone at all.
    const SPropValue* zone = Held(*list_, names_.Tag(kApptTimeZoneData));
    ASSERT_NE(zone, nullptr);
    // Comparing whole vectors checks the length and the content together.
    EXPECT_EQ(std::vector<BYTE>(zone->Value.bin.lpb, zone->Value.bin.lpb + zone->Value.bin.cb),
              std::vector<BYTE>(kZoneStructureSize, 0));
}

TEST_F(ImportTest, JournalLengthTexts) {
    struct Case {
        const char* text;
        LONG minutes;
        std::uint64_t end;
    };
    // A leading number counts and the text after it is ignored; a negative one puts the end before
    // the start, 10:00 - 30 = 09:30. A text without digits gives 0, so the end equals the start. A
    // number too large stops at 2147483647, and the end is then the start plus that many minutes
    // of 600000000 ticks each. The ull suffix keeps this product in 64 bits.
    const Case cases[] = {
        {"90", 90, UtcTicks(2024, 5, 10, 11, 30)},
        {"-30", -30, UtcTicks(2024, 5, 10, 9, 30)},
        {"15 minutes", 15, UtcTicks(2024, 5, 10, 10, 15)},
        {"soon", 0, UtcTicks(2024, 5, 10, 10)},
        {"99999999999", 2147483647, UtcTicks(2024, 5, 10, 10) + 2147483647ull * 600000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Reset();
        ASSERT_EQ(ImportJournal(std::string("DTSTART:20240510T100000Z\nX-SORVAN-JOURNAL-DURATION:") + c.text +
                                "\n"),
                  S_OK);
        EXPECT_EQ(LongOf(names_.Tag(kJournalDuration)), c.minutes);
        EXPECT_EQ(TimeOf(kJournalEndDate), c.end);
    }
}

TEST_F(ImportTest, CommonPropertiesTable) {
    struct Case {
        const char* lines;
        LONG sensitivity;  // -999: none
        int isPrivate;
        LONG priority;  // -999: none
        LONG importance;
    };
    // CLASS is matched whatever its case; an unknown one gives sensitivity 0, a missing one writes
    // none. The private flag is written in every row and is true for the private class alone. For
    // PRIORITY, 1 to 4 count as high, 5 as normal and 6 to 9 as low, while 0 reads as normal.
    // Where a priority is written, importance is that priority plus one: 1 gives 2, 0 gives 1, -1
    // gives 0.
    const Case cases[] = {
        {"CLASS:Confidential\n", 3, 0, -999, -999},
        {"CLASS:private\n", 2, 1, -999, -999},
        {"CLASS:PERSONAL\n", 1, 0, -999, -999},
        {"CLASS:X-OTHER\n", 0, 0, -999, -999},
        {"", -999, 0, -999, -999},
        {"PRIORITY:1\n", -999, 0, 1, 2},
        {"PRIORITY:3\n", -999, 0, 1, 2},
        {"PRIORITY:4\n", -999, 0, 1, 2},
        {"PRIORITY:5\n", -999, 0, 0, 1},
        {"PRIORITY:6\n", -999, 0, -1, 0},
        {"PRIORITY:9\n", -999, 0, -1, 0},
        {"PRIORITY:0\n", -999, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Reset();
        // None of these journals has a DTSTART; the import must succeed without one.
        ASSERT_EQ(ImportJournal(c.lines), S_OK);
        EXPECT_EQ(LongOf(PR_SENSITIVITY), c.sensitivity);
        EXPECT_EQ(BoolOf(names_.Tag(kCommonPrivate)), c.isPrivate);
        EXPECT_EQ(LongOf(PR_PRIORITY), c.priority);
        EXPECT_EQ(LongOf(PR_IMPORTANCE), c.importance);
    }
}

TEST_F(ImportTest, EveryCategoriesPropertyInOrderAndTheXProperties) {
    ASSERT_EQ(ImportJournal("CATEGORIES:Blue,Green\nCATEGORIES:Red\nX-COMPANIES:Acme,Über AG\n"
                            "X-BILLING:B-1\nX-MILEAGE:12 km\n",
                            "METHOD:PUBLISH\n"),
              S_OK);
    // The commas inside one CATEGORIES line split it, and the second line's value is appended to
    // the same list instead of replacing it.
    EXPECT_EQ(TextsOf(kKeywords), (std::vector<std::string>{"Blue", "Green", "Red"}));
    // The reader keeps an X- property's line as one text.
    EXPECT_EQ(TextsOf(kCommonCompanies), (std::vector<std::string>{"Acme,Über AG"}));
    EXPECT_EQ(HeldText(*list_, names_.Tag(kCommonBilling)), "B-1");
    EXPECT_EQ(HeldText(*list_, names_.Tag(kCommonMileage)), "12 km");
    // METHOD:PUBLISH is enough to have both flags written as true; without a METHOD the response
    // flag is absent, as the journal test above checks.
    EXPECT_EQ(BoolOf(PR_RESPONSE_REQUESTED), 1);
    EXPECT_EQ(BoolOf(kReplyRequested), 1);
}

TEST_F(ImportTest, NamesTheStoreDoesNotKnowAreSkipped) {
    // This map knows the start date name and lacks the others the journal would use.
    names_ = NameMap({kJournalStartDate}, false);
    ASSERT_EQ(ImportJournal("DTSTART:20240510T100000Z\nX-SORVAN-JOURNAL-DURATION:90\nCATEGORIES:A\n"), S_OK);
    EXPECT_EQ(TimeOf(kJournalStartDate), UtcTicks(2024, 5, 10, 10));
    // Tag 0 means the map has no identifier for the name. The import passes over such a value and
    // still returns S_OK, and properties with fixed tags, like the message class, are written as
    // usual.
    EXPECT_EQ(names_.Tag(kJournalDuration), 0u);
    EXPECT_EQ(names_.Tag(kKeywords), 0u);
    EXPECT_EQ(HeldText(*list_, PR_MESSAGE_CLASS_W), "IPM.Activity");
}

TEST_F(ImportTest, RefusedAndEmptyCalendars) {
    EXPECT_EQ(Import("not a calendar"), MAPI_E_CORRUPT_DATA);
    EXPECT_EQ(Import(""), MAPI_E_CORRUPT_DATA);
    // The same method is refused with different codes: the full import answers MAPI_E_NO_SUPPORT,
    // the body import below MAPI_E_CORRUPT_DATA, even though its description has text.
    EXPECT_EQ(ImportJournal("SUMMARY:x\n", "METHOD:DECLINECOUNTER\n"), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(ImportJournal("DESCRIPTION:long enough\n", "METHOD:DECLINECOUNTER\n", true),
              MAPI_E_CORRUPT_DATA);
    // Checks all four refusals at once: as the list was not reset between them, a property left by
    // any of them would show up at index 0.
    EXPECT_EQ(list_->TagAt(0, nullptr), 0u);
    // Two VEVENTs both with a date RECURRENCE-ID: no master, and nothing else: only the zone.
    EXPECT_EQ(
        Import(Lines(
            "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:x\n"
            "BEGIN:VEVENT\nUID:a\nRECURRENCE-ID:20240101T100000Z\nDTSTART:20240101T100000Z\nEND:VEVENT\n"
            "BEGIN:VEVENT\nUID:a\nRECURRENCE-ID:20240102T100000Z\nDTSTART:20240102T100000Z\nEND:VEVENT\n"
            "END:VCALENDAR\n")),
        S_OK);
    // Finding no master is no error: the import succeeds and still stores a zone structure, but no
    // subject.
    EXPECT_NE(Held(*list_, names_.Tag(kApptTimeZoneData)), nullptr);
    EXPECT_EQ(Held(*list_, PR_SUBJECT_W), nullptr);
    // A single VEVENT is the item.
    EXPECT_EQ(Import(Lines("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:x\nBEGIN:VEVENT\nUID:a\n"
                           "DTSTART:20240101T100000Z\nEND:VEVENT\nEND:VCALENDAR\n")),
              S_OK);
    EXPECT_EQ(HeldText(*list_, PR_MESSAGE_CLASS_W), "IPM.Appointment");
}

// An entry without a RECURRENCE-ID wins over one that comes earlier with it. If a kind has a
// single entry, that one is taken even with a RECURRENCE-ID, as for the VTODO. A kind that does
// not occur gives null.
TEST_F(ImportTest, FindMasterTakesTheOneWithoutARecurrenceId) {
    StringStream stream;
    const std::string text = Lines(
        "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:x\n"
        "BEGIN:VEVENT\nUID:a\nRECURRENCE-ID:20240101T100000Z\nSUMMARY:one\nEND:VEVENT\n"
        "BEGIN:VEVENT\nUID:a\nSUMMARY:master\nEND:VEVENT\n"
        "BEGIN:VTODO\nUID:b\nRECURRENCE-ID:20240101T100000Z\nSUMMARY:only\nEND:VTODO\n"
        "END:VCALENDAR\n");
    ASSERT_EQ(stream.Write(text.data(), static_cast<std::int32_t>(text.size())),
              static_cast<std::int32_t>(text.size()));
    (void)stream.Seek(0, 0);
    Calendar::CalLexer lexer;
    // The test owns the parsed tree; the components found below point into it and are valid as
    // long as root is.
    std::unique_ptr<Calendar::Component> root(lexer.Parse(&stream, false));
    ASSERT_NE(root, nullptr);
    Calendar::Component* event = CalendarMapper::FindMaster(root.get(), Calendar::kComponentVEvent);
    ASSERT_NE(event, nullptr);
    EXPECT_STREQ(event->GetPropertyText(Calendar::kPropertySummary, ""), "master");
    Calendar::Component* task = CalendarMapper::FindMaster(root.get(), Calendar::kComponentVTodo);
    ASSERT_NE(task, nullptr);
    EXPECT_STREQ(task->GetPropertyText(Calendar::kPropertySummary, ""), "only");
    EXPECT_EQ(CalendarMapper::FindMaster(root.get(), Calendar::kComponentVJournal), nullptr);
}

TEST_F(ImportTest, BodyOnly) {
    struct Case {
        const char* lines;
        const char* body;  // "<none>": nothing written
    };
    // One character is enough for a body. A description of nothing but blanks and line breaks
    // counts as none, so no body is written and the import still succeeds. An escaped line break
    // becomes CR LF.
    const Case cases[] = {
        {"DESCRIPTION:OK\n", "OK"},
        {"DESCRIPTION:A\n", "A"},
        {"DESCRIPTION: \\n \n", "<none>"},
        {"", "<none>"},
        {"DESCRIPTION:Line\\nnext\n", "Line\r\nnext"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Reset();
        ASSERT_EQ(ImportJournal(c.lines, "", true), S_OK);
        EXPECT_EQ(HeldText(*list_, PR_BODY_W), c.body);
        EXPECT_EQ(Held(*list_, PR_SUBJECT_W), nullptr);
    }
    // Without DESCRIPTION the full import writes the empty body.
    Reset();
    // A full import of a journal without a description stores an empty body, where the body import
    // stores nothing.
    ASSERT_EQ(ImportJournal("SUMMARY:x\n"), S_OK);
    EXPECT_EQ(HeldText(*list_, PR_BODY_W), "");
}

TEST_F(ImportTest, ALongDescriptionIsKeptToOneMebibyte) {
    // 1 MiB and more of two-byte characters: cut at a character below the limit.
    std::string text;
    while (text.size() < kMostDescriptionBytes + 10) {
        text += "é";
    }
    // The one-byte x moves each two-byte character to an odd offset, so the even limit of 1048576
    // falls inside a character. The cut must step back to 1 + 2 * 524287 = 1048575 bytes; a cut at
    // the limit itself would leave half a character.
    text.insert(0, "x");
    const std::string description = "DESCRIPTION:" + text + "\n";
    ASSERT_EQ(ImportJournal(description), S_OK);
    const std::string body = HeldText(*list_, PR_BODY_W);
    EXPECT_EQ(body.size(), kMostDescriptionBytes - 1);
    // Compared as a bool so that a failure does not print two texts of a megabyte.
    EXPECT_TRUE(body == text.substr(0, kMostDescriptionBytes - 1));
}

// Zones ------------------------------------------------------------------------------------

TEST_F(ImportTest, AZoneWithRulesBecomesTheStructureAndConvertsTheTimes) {
    ASSERT_EQ(ImportJournal("DTSTART;TZID=Europe/Berlin:20240710T103000\n",
                            "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\n"
                            "BEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nDTSTART:19810329T020000\n"
                            "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\n"
                            "BEGIN:STANDARD\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nDTSTART:19961027T030000\n"
                            "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\nEND:VTIMEZONE\n"),
              S_OK);
    const TIME_ZONE_INFORMATION zone = StoredZone();
    // A Windows bias is the minutes to add to local time to reach UTC, so +0100 becomes -60. In
    // summer the daylight bias is added to it, -60 - 60 = -120, which turns 10:30 into 08:30 UTC.
    EXPECT_EQ(zone.Bias, -60);
    EXPECT_EQ(zone.StandardBias, 0);
    EXPECT_EQ(zone.DaylightBias, -60);
    EXPECT_EQ(zone.StandardDate.wMonth, 10);
    // With a year of 0 in the date, wDay is the week of the month and 5 means the last one, from
    // BYDAY=-1SU; wDayOfWeek 0 is Sunday. The hour is the local time of the switch, taken from the
    // part's DTSTART.
    EXPECT_EQ(zone.StandardDate.wDay, 5);
    EXPECT_EQ(zone.StandardDate.wDayOfWeek, 0);
    EXPECT_EQ(zone.StandardDate.wHour, 3);
    EXPECT_EQ(zone.DaylightDate.wMonth, 3);
    EXPECT_EQ(zone.DaylightDate.wDay, 5);
    EXPECT_EQ(zone.DaylightDate.wHour, 2);
    EXPECT_EQ(HeldText(*list_, names_.Tag(kApptTimeZoneDescription)), "Europe/Berlin");
    EXPECT_EQ(TimeOf(kJournalStartDate), UtcTicks(2024, 7, 10, 8, 30));
    EXPECT_EQ(TimeOf(kCommonStartDate), UtcTicks(2024, 7, 10, 8, 30));
}

TEST_F(ImportTest, ADaylightPartWithoutARuleIsAFixedDate) {
    ASSERT_EQ(ImportJournal("DTSTART;TZID=Fixed:20240710T103000\n",
                            "BEGIN:VTIMEZONE\nTZID:Fixed\n"
                            "BEGIN:STANDARD\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nDTSTART:19701025T030000\n"
                            "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\n"
                            "BEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nDTSTART:20240331T020000\n"
                            "END:DAYLIGHT\nEND:VTIMEZONE\n"),
              S_OK);
    const TIME_ZONE_INFORMATION zone = StoredZone();
    // A year other than 0 makes the date absolute, so wDay is then the day of the month, 31, and
    // not a week. The standard part has a rule and keeps the yearly form, with year 0 and week 5.
    EXPECT_EQ(zone.DaylightDate.wYear, 2024);
    EXPECT_EQ(zone.DaylightDate.wMonth, 3);
    EXPECT_EQ(zone.DaylightDate.wDay, 31);
    EXPECT_EQ(zone.DaylightDate.wHour, 2);
    EXPECT_EQ(zone.StandardDate.wYear, 0);
    EXPECT_EQ(zone.StandardDate.wMonth, 10);
    EXPECT_EQ(zone.StandardDate.wDay, 5);
}

TEST_F(ImportTest, AZoneWithoutDaylightSavingHasNoSwitches) {
    ASSERT_EQ(ImportJournal("DTSTART;TZID=Asia/Kolkata:20240710T103000\n",
                            "BEGIN:VTIMEZONE\nTZID:Asia/Kolkata\nBEGIN:STANDARD\nTZOFFSETFROM:+0530\n"
                            "TZOFFSETTO:+0530\nDTSTART:19700101T000000\nEND:STANDARD\nEND:VTIMEZONE\n"),
              S_OK);
    const TIME_ZONE_INFORMATION zone = StoredZone();
    // +0530 is 5 * 60 + 30 = 330 minutes ahead of UTC, stored as -330. Month 0 in both dates tells
    // Windows that the zone has no switches, and 10:30 becomes 05:00 UTC.
    EXPECT_EQ(zone.Bias, -330);
    EXPECT_EQ(zone.DaylightBias, 0);
    EXPECT_EQ(zone.StandardDate.wMonth, 0);
    EXPECT_EQ(zone.DaylightDate.wMonth, 0);
    EXPECT_EQ(TimeOf(kJournalStartDate), UtcTicks(2024, 7, 10, 5));
}

TEST_F(ImportTest, TheZoneTheStartNamesAmongSeveral) {
    const std::string zones =
        "BEGIN:VTIMEZONE\nTZID:Asia/Tokyo\nBEGIN:STANDARD\nTZOFFSETFROM:+0900\nTZOFFSETTO:+0900\n"
        "DTSTART:19700101T000000\nEND:STANDARD\nEND:VTIMEZONE\n"
        "BEGIN:VTIMEZONE\nTZID:America/St_Johns\n"
        "BEGIN:DAYLIGHT\nTZOFFSETFROM:-0330\nTZOFFSETTO:-0230\nDTSTART:20070311T020000\n"
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\n"
        "BEGIN:STANDARD\nTZOFFSETFROM:-0230\nTZOFFSETTO:-0330\nDTSTART:20071104T020000\n"
        "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\nEND:VTIMEZONE\n";
    ASSERT_EQ(ImportJournal("DTSTART;TZID=America/St_Johns:20240710T103000\n", zones), S_OK);
    // The named zone stands second, so taking the first would give Tokyo's -540 instead. -0330 is
    // stored as 210; in July -0230 applies, and 10:30 becomes 13:00 UTC.
    EXPECT_EQ(StoredZone().Bias, 210);
    EXPECT_EQ(TimeOf(kJournalStartDate), UtcTicks(2024, 7, 10, 13));
    EXPECT_EQ(HeldText(*list_, names_.Tag(kApptTimeZoneDescription)), "America/St_Johns");
    // A TZID that names no zone of the calendar: the first.
    Reset();
    ASSERT_EQ(ImportJournal("DTSTART;TZID=Nowhere:20240710T103000\n", zones), S_OK);
    EXPECT_EQ(StoredZone().Bias, -540);
}

TEST_F(ImportTest, TheRulesInForceAtTheStartOfAHistory) {
    // America/New_York's switches before 2007 and since, oldest first, as libical writes them.
    const std::string zone =
        "BEGIN:VTIMEZONE\nTZID:America/New_York\n"
        "BEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nDTSTART:19870405T020000\n"
        "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z\nEND:DAYLIGHT\n"
        "BEGIN:STANDARD\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nDTSTART:19671029T020000\n"
        "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20061029T060000Z\nEND:STANDARD\n"
        "BEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nDTSTART:20070311T020000\n"
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\n"
        "BEGIN:STANDARD\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nDTSTART:20071104T020000\n"
        "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\nEND:VTIMEZONE\n";
    struct Case {
        const char* start;
        std::uint64_t utc;
        int daylightMonth;
    };
    // Each date falls where the two sets of rules disagree. On 25 March 2005 the old rules still
    // have standard time, so noon is 17:00 UTC, where the newer ones would give 16:00. 30 October
    // 2005 is the old rules' last Sunday, past its switch at 02:00, so again 17:00. On 30 October
    // 2012 daylight time lasts until November, which gives 16:00.
    const Case cases[] = {
        // 25 March 2012: daylight time by the rules since 2007, standard time by the old ones.
        {"20120325T120000", UtcTicks(2012, 3, 25, 16), 3},
        {"20050325T120000", UtcTicks(2005, 3, 25, 17), 4},
        {"20051030T120000", UtcTicks(2005, 10, 30, 17), 4},
        {"20121030T120000", UtcTicks(2012, 10, 30, 16), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        Reset();
        ASSERT_EQ(ImportJournal(std::string("DTSTART;TZID=America/New_York:") + c.start + "\n", zone), S_OK);
        // The month of the daylight switch, 4 by the old rules and 3 by the new, shows which set
        // was stored.
        EXPECT_EQ(StoredZone().DaylightDate.wMonth, c.daylightMonth);
        EXPECT_EQ(TimeOf(kJournalStartDate), c.utc);
    }
}

TEST_F(ImportTest, ATimeZoneNameInAnyScript) {
    // The parameter carries the name in quotes and the VTIMEZONE without them; the stored
    // description has none.
    ASSERT_EQ(ImportJournal("DTSTART;TZID=\"東京 標準時\":20240710T103000\n",
                            "BEGIN:VTIMEZONE\nTZID:東京 標準時\nBEGIN:STANDARD\nTZOFFSETFROM:+0900\n"
                            "TZOFFSETTO:+0900\nDTSTART:19700101T000000\nEND:STANDARD\nEND:VTIMEZONE\n"),
              S_OK);
    EXPECT_EQ(HeldText(*list_, names_.Tag(kApptTimeZoneDescription)), "東京 標準時");
    EXPECT_EQ(TimeOf(kJournalStartDate), UtcTicks(2024, 7, 10, 1, 30));
}

TEST_F(ImportTest, ASubComponentWithoutAStartEndsTheZoneStep) {
    ASSERT_EQ(ImportJournal("DTSTART:20240710T103000Z\n",
                            "BEGIN:VTIMEZONE\nTZID:Broken\nBEGIN:STANDARD\nTZOFFSETFROM:+0900\n"
                            "TZOFFSETTO:+0900\nEND:STANDARD\nEND:VTIMEZONE\n"),
              S_OK);
    // No structure is written at all, unlike the all-zero one of a calendar without a VTIMEZONE.
    // The description is already there when the step ends.
    EXPECT_EQ(Held(*list_, names_.Tag(kApptTimeZoneData)), nullptr);
    EXPECT_EQ(HeldText(*list_, names_.Tag(kApptTimeZoneDescription)), "Broken");
    // The later steps still ran.
    EXPECT_EQ(TimeOf(kJournalStartDate), UtcTicks(2024, 7, 10, 10, 30));
}

}  // namespace
}  // namespace sorvan::CalendarMapping
