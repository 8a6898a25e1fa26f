// Events and tasks imported by the calendar mapper: their properties by table, the edge cases of
// the mapping and the faults it mends.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/calendar_test_support.h"
#include "mapi/common/calendar/global_object_id.h"
#include "mapi/common/calendar/recurrence_pattern.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"
#include "platform/win32/time.h"

namespace sorvan::CalendarMapping {
namespace {

using namespace testing;

// A property the import is expected to hold (or, shown as "-", not to hold).
struct Expect {
    const NamedName* name;  // null for a plain tag
    // Read only when `name` is null.
    ULONG tag;
    // The text ShownValue() gives, such as "true", "90" or "2024-05-10 10:00:00".
    std::string shown;
};
// Keeps the address of `name` and no copy, so the name has to outlive the Expect; a temporary must
// not be passed.
Expect Named(const NamedName& name, std::string shown) {
    return {&name, 0, std::move(shown)};
}
// The null name makes Shown() use the tag as it stands, without asking the name map.
Expect Plain(ULONG tag, std::string shown) {
    return {nullptr, tag, std::move(shown)};
}

// Prints the stored time without moving it to a zone, which is why the Berlin tests expect 22:00
// of the day before. Fractions of a second are dropped.
std::string ShownTime(const FILETIME& time) {
    SYSTEMTIME fields{};
    if (!FileTimeToSystemTime(&time, &fields)) {
        return "<bad time>";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", fields.wYear, fields.wMonth,
                  fields.wDay, fields.wHour, fields.wMinute, fields.wSecond);
    return text;
}

// Turns a property of whatever type into text, so that a table of cases can compare plain strings.
// A null pointer gives "-", which no date, number or flag prints as, so a missing property cannot
// pass for one with a value of these types.
std::string ShownValue(const SPropValue* value) {
    if (value == nullptr) {
        return "-";
    }
    // The type sits in the low 16 bits of the tag, so named properties, whose ids come from the
    // name map, print by the same rules as plain ones.
    switch (PROP_TYPE(value->ulPropTag)) {
        case PT_BOOLEAN:
            return value->Value.b != 0 ? "true" : "false";
        case PT_LONG:
            // PT_LONG is signed, so a mask of 4294967295 is shown as -1.
            return std::to_string(value->Value.l);
        case PT_DOUBLE: {
            char text[64];
            // %g leaves out needless zeros: a share of 0.4 prints as 0.4 and a whole one as 1.
            std::snprintf(text, sizeof text, "%g", value->Value.dbl);
            return text;
        }
        case PT_SYSTIME:
            return ShownTime(value->Value.ft);
        case PT_UNICODE:
            return win32::Utf16ToUtf8(win32::WideView(value->Value.lpszW));
        case PT_BINARY: {
            std::string hex;
            char digits[8];
            for (ULONG i = 0; i < value->Value.bin.cb; ++i) {
                // Two upper-case digits for each byte: the three bytes of the text ABC print as
                // 414243. Expected values built in the tests have to use the same format.
                std::snprintf(digits, sizeof digits, "%02X", value->Value.bin.lpb[i]);
                hex += digits;
            }
            return hex;
        }
        case PT_MV_UNICODE: {
            std::string texts;
            for (ULONG i = 0; i < value->Value.MVszW.cValues; ++i) {
                // The parts are joined by a comma without a space, so the categories A and B print
                // as "A,B".
                texts +=
                    (i == 0 ? "" : ",") + win32::Utf16ToUtf8(win32::WideView(value->Value.MVszW.lppszW[i]));
            }
            return texts;
        }
        default:
            // A type not handled above prints its number, so a property of an unexpected type
            // shows up in the failure message and is not mistaken for a missing one.
            return "<type " + std::to_string(PROP_TYPE(value->ulPropTag)) + ">";
    }
}

// Runs calendar text through a CalendarMapper into a property list and a recipient table, then
// reads both back as text. Import() starts a new list and empties the table on each call, so one
// test can import many calendars in a row. The name map stays the same between calls unless a test
// replaces it, and the tags used for reading match those used for writing.
class ItemImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // PR_ROWID is listed as a column and also passed as the index column, the one by which the
        // table tells its rows apart.
        SizedSPropTagArray<3> columns = {3, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ROWID}};
        ASSERT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, 0, PR_ROWID, columns.AsTagArray(), &table_),
                  S_OK);
    }
    // CreateTable handed the fixture one reference, which is given back here.
    void TearDown() override { table_->Release(); }

    // Returns what ImportCalendar returns and leaves the outcome in list_ and table_. The mapper
    // is a new one for each call, so a method or zone read from one calendar cannot carry over to
    // the next case.
    HRESULT Import(const std::string& text) {
        list_ = std::make_unique<PropValueList>();
        ULONG deleted = 0;
        // The table outlives a single import; without this, Rows() would also count the recipients
        // of earlier cases.
        EXPECT_EQ(table_->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted), S_OK);
        CalendarMapper mapper;
        CalendarMapper::ImportTarget target;
        target.list = list_.get();
        target.names = names_.Lookup();
        target.recipients = table_;
        mapper.SetImportTarget(std::move(target));
        ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
        return mapper.ImportCalendar(&stream);
    }
    // A calendar of one component of `kind` ("VEVENT", "VTODO") with these lines.
    HRESULT ImportItem(const std::string& kind, const std::string& lines, const std::string& before = "") {
        // `before` lands ahead of BEGIN, at the level of the calendar, where METHOD belongs.
        // `lines` has to end with a newline, or the END line would run on from the last property.
        return Import(Lines("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\n" + before + "BEGIN:" + kind +
                            "\n" + lines + "END:" + kind + "\nEND:VCALENDAR\n"));
    }
    std::string Shown(const Expect& expect) {
        // The tag of a named property is looked up at this moment, in the same map whose lookup
        // the import was given.
        const ULONG tag = expect.name != nullptr ? names_.Tag(*expect.name) : expect.tag;
        return ShownValue(Held(*list_, tag));
    }
    std::string Shown(const NamedName& name) { return Shown(Named(name, "")); }
    // Uses EXPECT and not ASSERT, so that one import reports all its wrong properties in a single
    // run. The message names the property by its number in hex.
    void ExpectAll(const std::vector<Expect>& expected) {
        for (const Expect& each : expected) {
            EXPECT_EQ(Shown(each), each.shown) << (each.name != nullptr ? "named 0x" : "tag 0x") << std::hex
                                               << (each.name != nullptr ? each.name->number : each.tag);
        }
    }
    // Asks for row 0, 1, 2 and so on until none comes back, because ITableData offers no count of
    // its own. With two rows the call for index 2 fails and 2 is returned.
    ULONG Rows() {
        ULONG count = 0;
        for (;; ++count) {
            LPSRow row = nullptr;
            if (table_->HrEnumRow(count, &row) != S_OK || row == nullptr) {
                return count;
            }
            // The row is a copy that belongs to the caller, so each one has to be freed.
            MAPIFreeBuffer(row);
        }
    }

    ITableData* table_ = nullptr;
    std::unique_ptr<PropValueList> list_ = std::make_unique<PropValueList>();
    NameMap names_;
};

// One import and what it must leave behind. Only the properties listed in `expected` are checked;
// others may be present without failing the case, so a property that must be absent has to be
// listed with "-".
struct Case {
    const char* title;
    const char* before;  // root lines before the component (METHOD)
    const char* lines;
    std::vector<Expect> expected;
    // Run() compares this count exactly, so a case with recipients has to give its number.
    ULONG rows = 0;
};

class EventImportTest : public ItemImportTest {
protected:
    // Imports and checks each case by itself. Since each import starts from an empty list and
    // table, the order of the cases has no effect.
    void Run(const char* kind, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.title);
            // Accepts a success code other than S_OK too, and goes on after a failure so that the
            // remaining cases still run.
            EXPECT_TRUE(SUCCEEDED(ImportItem(kind, c.lines, c.before)));
            ExpectAll(c.expected);
            EXPECT_EQ(Rows(), c.rows);
        }
    }
};

// One accepted attendee, for a test that only needs some attendee to be there.
constexpr const char* kBob = "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.org\n";

// Checks a plain appointment as a whole, with the properties that must stay away because there is
// no series, no counter-proposal and no request. The times are given in UTC, so the expected
// values do not depend on the machine's zone.
TEST_F(EventImportTest, AnAppointmentPropertyByProperty) {
    ASSERT_EQ(ImportItem("VEVENT",
                         "UID:meeting-1\nDTSTAMP:20240501T080000Z\nDTSTART:20240510T100000Z\n"
                         "DTEND:20240510T113000Z\nSUMMARY:Plan\nLOCATION:Room 1\nSEQUENCE:3\n"
                         "X-MICROSOFT-CDO-BUSYSTATUS:OOF\nCATEGORIES:A,B\n"),
              S_OK);
    // 10:00 to 11:30 makes a duration of 90. Without a series, the recurrence start and end repeat
    // the appointment's own. The owner id is the start in minutes: its ticks divided by the
    // 600,000,000 ticks of a minute.
    ExpectAll({
        Named(kApptStartDate, "2024-05-10 10:00:00"),
        Named(kApptEndDate, "2024-05-10 11:30:00"),
        Named(kApptRecurrenceStart, "2024-05-10 10:00:00"),
        Named(kApptRecurrenceEnd, "2024-05-10 11:30:00"),
        Plain(PR_START_DATE, "2024-05-10 10:00:00"),
        Plain(PR_END_DATE, "2024-05-10 11:30:00"),
        Plain(PR_OWNER_APPT_ID, std::to_string(UtcTicks(2024, 5, 10, 10) / 600000000 & 0xFFFFFFFF)),
        Named(kApptDuration, "90"),
        Named(kApptLocation, "Room 1"),
        Named(kMeetingLidLocation, "Room 1"),
        Named(kApptSequence, "3"),
        Named(kApptShowTimeAs, "3"),
        Named(kApptFInvited, "true"),
        Named(kCommonContextMenuFlags, "369"),
        Named(kMeetingStampTime, "2024-05-01 08:00:00"),
        Named(kApptIsRecurring, "false"),
        Named(kApptRecurrenceData, "-"),
        Named(kApptProposedStartDate, "-"),
        Named(kApptCounterProposal, "-"),
        Named(kApptChangeHighlight, "-"),
        Named(kKeywords, "A,B"),
        Plain(PR_MESSAGE_CLASS_W, "IPM.Appointment"),
    });
    // The identifiers of the UID: no RECURRENCE-ID, so both are the same clean bytes.
    const std::unique_ptr<GlobalObjectId> id = UidToGlobalObjectId("meeting-1");
    ASSERT_NE(id, nullptr);
    // The expected bytes come from the same functions the mapper uses. This proves which
    // identifier is stored under which name, not how its bytes are laid out.
    const std::optional<std::vector<std::uint8_t>> bytes = WriteGlobalObjectId(*id);
    ASSERT_TRUE(bytes);
    std::string hex;
    for (const std::uint8_t b : *bytes) {
        char digits[8];
        // The same format as in ShownValue(), or equal bytes would compare as different texts.
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    EXPECT_EQ(Shown(kMeetingCleanObjectUid), hex);
    EXPECT_EQ(Shown(kMeetingGlobalObjectUid), hex);
}

// The loop is written out here instead of calling Run(), because the lines of each case are joined
// to a common start and the recipient count plays no part.
TEST_F(EventImportTest, InvitedBusyAndTransparency) {
    const char* start = "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\n";
    // An expected "0" and an expected "-" are different outcomes: the first is a free status that
    // was written, the second a status the import left alone.
    const std::vector<Case> cases = {
        {"no invited flag: true", "", "", {Named(kApptFInvited, "true")}},
        {"invited false", "", "X-SORVAN-FINVITED:False\n", {Named(kApptFInvited, "false")}},
        {"invited true", "", "X-SORVAN-FINVITED:TRUE\n", {Named(kApptFInvited, "true")}},
        {"invited NONE: not written", "", "X-SORVAN-FINVITED:NONE\n", {Named(kApptFInvited, "-")}},
        {"busy", "", "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\n", {Named(kApptShowTimeAs, "2")}},
        {"tentative", "", "X-MICROSOFT-CDO-BUSYSTATUS:tentative\n", {Named(kApptShowTimeAs, "1")}},
        {"free", "", "X-MICROSOFT-CDO-BUSYSTATUS:FREE\n", {Named(kApptShowTimeAs, "0")}},
        {"another word is free",
         "",
         "X-MICROSOFT-CDO-BUSYSTATUS:WORKINGELSEWHERE\n",
         {Named(kApptShowTimeAs, "0")}},
        {"busy but transparent: free",
         "",
         "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\nTRANSP:TRANSPARENT\n",
         {Named(kApptShowTimeAs, "0")}},
        {"out of office and opaque",
         "",
         "X-MICROSOFT-CDO-BUSYSTATUS:OOF\nTRANSP:OPAQUE\n",
         {Named(kApptShowTimeAs, "3")}},
        // Another client's free time: without the X- property TRANSP decides.
        {"transparent without the busy status: free",
         "",
         "TRANSP:TRANSPARENT\n",
         {Named(kApptShowTimeAs, "0")}},
        {"opaque without the busy status: the default", "", "TRANSP:OPAQUE\n", {Named(kApptShowTimeAs, "-")}},
        {"neither: the default", "", "", {Named(kApptShowTimeAs, "-")}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].title);
        // ASSERT ends the test at the first import that fails, as the properties of a failed
        // import would only add misleading messages.
        ASSERT_EQ(ImportItem("VEVENT", std::string(start) + cases[i].lines), S_OK);
        ExpectAll(cases[i].expected);
    }
}

// Ties each METHOD to its message class, to the number of recipients and to PR_RESPONSE_REQUESTED.
// The participation status changes the class only for a REPLY.
TEST_F(EventImportTest, MessageClassesByMethod) {
    const std::string lines = std::string("UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\n") +
                              "ORGANIZER;CN=Ann:mailto:ann@example.org\n";
    struct MethodCase {
        const char* method;
        const char* partStat;
        const char* messageClass;
        // The least number of recipient rows; 0 means that there must be none at all.
        ULONG rows;
        // "-" where the property must not be written.
        const char* responseRequested;
    };
    // A COUNTER is filed as tentative even with PARTSTAT=ACCEPTED, and so is a REPLY that says
    // neither yes nor no. ADD and REFRESH have no message class of their own in ImportEvent and
    // stay appointments.
    const MethodCase cases[] = {
        {"", "ACCEPTED", "IPM.Appointment", 1, "-"},
        {"PUBLISH", "ACCEPTED", "IPM.Appointment", 1, "true"},
        {"REQUEST", "NEEDS-ACTION", "IPM.Schedule.Meeting.Request", 1, "true"},
        {"REPLY", "ACCEPTED", "IPM.Schedule.Meeting.Resp.Pos", 0, "true"},
        {"REPLY", "DECLINED", "IPM.Schedule.Meeting.Resp.Neg", 0, "true"},
        {"REPLY", "TENTATIVE", "IPM.Schedule.Meeting.Resp.Tent", 0, "true"},
        {"REPLY", "NEEDS-ACTION", "IPM.Schedule.Meeting.Resp.Tent", 0, "true"},
        {"CANCEL", "NEEDS-ACTION", "IPM.Schedule.Meeting.Canceled", 1, "-"},
        {"COUNTER", "ACCEPTED", "IPM.Schedule.Meeting.Resp.Tent", 0, "true"},
        {"ADD", "ACCEPTED", "IPM.Appointment", 1, "-"},
        {"REFRESH", "ACCEPTED", "IPM.Appointment", 1, "-"},
    };
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.partStat);
        // The empty method leaves the METHOD line out altogether, which is not the same as a
        // METHOD without a value.
        const std::string before = *c.method != 0 ? std::string("METHOD:") + c.method + "\n" : "";
        ASSERT_EQ(ImportItem("VEVENT",
                             lines + "ATTENDEE;CN=Bob;PARTSTAT=" + c.partStat + ":mailto:bob@example.org\n",
                             before),
                  S_OK);
        ExpectAll(
            {Plain(PR_MESSAGE_CLASS_W, c.messageClass), Plain(PR_RESPONSE_REQUESTED, c.responseRequested)});
        // A lower bound only, which leaves room for a row beside the attendee's own, such as one
        // for the organizer.
        EXPECT_GE(Rows(), c.rows);
        // For a reply and a counter-proposal the lower bound of 0 would prove nothing, so the
        // exact count is checked as well.
        if (c.rows == 0) {
            EXPECT_EQ(Rows(), 0u);
        }
    }
    // DECLINECOUNTER is no import at all.
    EXPECT_EQ(ImportItem("VEVENT", lines, "METHOD:DECLINECOUNTER\n"), MAPI_E_NO_SUPPORT);
    // The refusal has to come before the first write, so even the first place in the list holds no
    // tag.
    EXPECT_EQ(list_->TagAt(0, nullptr), 0u);
}

// The rules of ImportEvent for proposals, change masks and ends. In the first case only the start
// has an old value: 10:00 becomes the proposal, 09:00 the start, and the end stays at 11:00, which
// makes 120 minutes. In the second case both have one, so the item runs from 08:00 to 08:30 and
// 10:00 to 11:00 is proposed. "soon" does not parse, so ProposalBase() finds no base and DTSTART
// is an ordinary start.
TEST_F(EventImportTest, EdgeCases) {
    // The masks go up to the edge of 32 bits: 4294967295 is kept and shows as -1, and one more
    // reads as 0. Under PUBLISH the mask is not even read. ImportEvent looks at DTEND before
    // DURATION, so the event that has both ends at 11:00 and lasts 60 minutes, not the 90 of its
    // length.
    Run("VEVENT",
        {
            {"a counter-proposal: the old start stays the start, no recipient rows",
             "METHOD:COUNTER\n",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\nX-SORVAN-OLD-DTSTART:"
             "20240510T090000Z\n"
             "ORGANIZER:mailto:ann@example.org\n"
             "ATTENDEE;PARTSTAT=TENTATIVE:mailto:bob@example.org\n",
             {Named(kApptProposedStartDate, "2024-05-10 10:00:00"),
              Named(kApptStartDate, "2024-05-10 09:00:00"), Named(kApptCounterProposal, "true"),
              Named(kApptProposedEndDate, "-"), Named(kApptEndDate, "2024-05-10 11:00:00"),
              Named(kApptDuration, "120"), Plain(PR_MESSAGE_CLASS_W, "IPM.Schedule.Meeting.Resp.Tent")},
             0},
            {"Outlook's own original start and end",
             "",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\nX-MS-OLK-ORIGINALSTART:"
             "20240510T080000Z\n"
             "X-MS-OLK-ORIGINALEND:20240510T083000Z\n",
             {Named(kApptProposedStartDate, "2024-05-10 10:00:00"),
              Named(kApptStartDate, "2024-05-10 08:00:00"),
              Named(kApptProposedEndDate, "2024-05-10 11:00:00"), Named(kApptEndDate, "2024-05-10 08:30:00"),
              Named(kApptCounterProposal, "true"), Named(kApptDuration, "30")}},
            {"an original start that is no time is no proposal",
             "",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\nX-MS-OLK-ORIGINALSTART:soon\n",
             {Named(kApptProposedStartDate, "-"), Named(kApptStartDate, "2024-05-10 10:00:00"),
              Named(kApptCounterProposal, "-")}},
            {"a request without a changes mask: every field changed",
             "METHOD:REQUEST\n",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\n",
             {Named(kApptChangeHighlight, "31")}},
            {"a request with its mask",
             "METHOD:REQUEST\n",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\nX-SORVAN-CHANGES-MASK:5\n",
             {Named(kApptChangeHighlight, "5")}},
            {"the largest 32-bit mask",
             "METHOD:REQUEST\n",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\nX-SORVAN-CHANGES-MASK:4294967295\n",
             {Named(kApptChangeHighlight, "-1")}},
            // Past 32 bits the runtime's conversion would clamp or wrap unseen: no number.
            {"a mask past 32 bits reads 0",
             "METHOD:REQUEST\n",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\nX-SORVAN-CHANGES-MASK:4294967296\n",
             {Named(kApptChangeHighlight, "0")}},
            {"a mask only for requests",
             "METHOD:PUBLISH\n",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\nX-SORVAN-CHANGES-MASK:5\n",
             {Named(kApptChangeHighlight, "-")}},
            {"no DTSTART or DTEND: no times, no duration, the rest imported",
             "",
             "UID:a\nSUMMARY:Loose\n",
             {Named(kApptStartDate, "-"), Named(kApptEndDate, "-"), Named(kApptDuration, "-"),
              Plain(PR_SUBJECT_W, "Loose"), Plain(PR_MESSAGE_CLASS_W, "IPM.Appointment"),
              Named(kApptSequence, "0")}},
            // Without this the event would have no end.
            {"a length instead of an end",
             "",
             "UID:a\nDTSTART:20240510T100000Z\nDURATION:PT1H30M\n",
             {Named(kApptEndDate, "2024-05-10 11:30:00"), Plain(PR_END_DATE, "2024-05-10 11:30:00"),
              Named(kApptDuration, "90")}},
            {"an end wins over a length",
             "",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\nDURATION:PT1H30M\n",
             {Named(kApptEndDate, "2024-05-10 11:00:00"), Named(kApptDuration, "60")}},
            // A start in UTC and an end in a zone: the length of the instants, not of the clock
            // times (which would give 30 minutes here).
            {"the duration is the instants' difference",
             "",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T103000\n",
             {Named(kApptDuration, "30")}},
        });
}

// A date without a time is midnight in the machine's zone, so the test needs a known zone to have
// fixed expectations. The calendar itself brings no VTIMEZONE.
TEST_F(EventImportTest, AllDayEventsTakeTheMachineZone) {
    MachineZone berlin("Europe/Berlin");
    ASSERT_EQ(ImportItem("VEVENT",
                         "UID:a\nDTSTART;VALUE=DATE:20240510\nDTEND;VALUE=DATE:20240511\n"
                         "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT15M\nEND:VALARM\n"),
              S_OK);
    // Berlin is two hours ahead of UTC in May, so the day runs from 22:00 to 22:00, which is 1440
    // minutes. The lead of 15 minutes moves only the due-by time, to 21:45; the reminder date
    // stays at the start.
    ExpectAll({
        Named(kApptAllDay, "true"),
        Named(kApptDuration, "1440"),
        Named(kApptStartDate, "2024-05-09 22:00:00"),
        Named(kApptEndDate, "2024-05-10 22:00:00"),
        Named(kCommonReminderMinutesBefore, "15"),
        // The reminder is the start in the same zone (not the VTIMEZONE-less zero zone).
        Named(kCommonReminderDate, "2024-05-09 22:00:00"),
        Named(kCommonFlagDueBy, "2024-05-09 21:45:00"),
    });
    TIME_ZONE_INFORMATION machine{};
    // The expected zone is asked from Windows and not written out as bytes, so the test follows
    // the rules this machine holds for Berlin.
    ASSERT_NE(GetTimeZoneInformation(&machine), TIME_ZONE_ID_INVALID);
    BYTE expected[kZoneStructureSize];
    ZoneToStructure(machine, expected);
    std::string hex;
    for (const BYTE b : expected) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    // Compares the whole structure, so a difference in the bias or in either change date would
    // show.
    EXPECT_EQ(Shown(kApptTimeZoneData), hex);
}

// A DATE start without an end or a length lasts its day: without the mend the holiday would be a
// moment at midnight, and not all-day.
TEST_F(EventImportTest, ADayWithoutAnEndLastsTheDay) {
    // With neither DTEND nor DURATION, ImportEvent adds 24 hours to the start: 22:00 on the 9th to
    // 22:00 on the 10th, in UTC.
    MachineZone berlin("Europe/Berlin");
    ASSERT_EQ(ImportItem("VEVENT", "UID:a\nDTSTART;VALUE=DATE:20240510\n"), S_OK);
    // The all-day flag and kCommonEndDate are listed because the branch for a day without an end
    // writes them itself, beside the usual end properties.
    ExpectAll({
        Named(kApptAllDay, "true"),
        Named(kApptStartDate, "2024-05-09 22:00:00"),
        Named(kApptEndDate, "2024-05-10 22:00:00"),
        Named(kCommonEndDate, "2024-05-10 22:00:00"),
        Named(kApptDuration, "1440"),
    });
}

// Follows ImportAlarm for events. With a start at 10:00 and -PT15M, the minutes are 15, the
// reminder date is the start itself and only the due-by time is moved, to 09:45. -P1DT2H is 1440 +
// 120 = 1560 minutes, and 26 hours before 10:00 on the 10th is 08:00 on the 9th.
TEST_F(EventImportTest, Alarms) {
    // A trigger at a fixed time writes that time as the reminder date and no minutes; having no
    // lead, it leaves the due-by time at the start. The reminder flag is expected for the e-mail
    // alarm as well as for the display one, and is false without an alarm.
    Run("VEVENT",
        {
            {"an e-mail reminder only",
             "",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\n"
             "BEGIN:VALARM\nACTION:EMAIL\nTRIGGER:-PT30M\nEND:VALARM\n",
             {Plain(kTagHasEmailReminders, "true"), Plain(kTagEmailReminderMinutes, "30"),
              Named(kCommonReminderMinutesBefore, "-"), Named(kCommonReminderDate, "-"),
              Named(kCommonFlagDueBy, "-"), Named(kCommonReminderSet, "true")}},
            {"a display reminder: minutes, the start, the signal time",
             "",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\n"
             "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT15M\nEND:VALARM\n",
             {Named(kCommonReminderMinutesBefore, "15"), Named(kCommonReminderDate, "2024-05-10 10:00:00"),
              Named(kCommonFlagDueBy, "2024-05-10 09:45:00"), Plain(kTagHasEmailReminders, "-"),
              Named(kCommonReminderSet, "true")}},
            // Outlook has only minutes before the start: sign and RELATED are not kept.
            {"a trigger after the start keeps its length",
             "",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\n"
             "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:PT1H\nEND:VALARM\n",
             {Named(kCommonReminderMinutesBefore, "60"), Named(kCommonReminderDate, "2024-05-10 10:00:00")}},
            {"a trigger related to the end keeps its length",
             "",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\n"
             "BEGIN:VALARM\nACTION:AUDIO\nTRIGGER;RELATED=END:-P1DT2H\nEND:VALARM\n",
             {Named(kCommonReminderMinutesBefore, "1560"), Named(kCommonFlagDueBy, "2024-05-09 08:00:00")}},
            {"a trigger at a time",
             "",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\n"
             "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER;VALUE=DATE-TIME:20240510T073000Z\nEND:VALARM\n",
             {Named(kCommonReminderMinutesBefore, "-"), Named(kCommonReminderDate, "2024-05-10 07:30:00"),
              Named(kCommonFlagDueBy, "2024-05-10 10:00:00")}},
            {"no alarm: no reminder",
             "",
             "UID:a\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\n",
             {Named(kCommonReminderSet, "false"), Named(kCommonReminderMinutesBefore, "-")}},
        });
}

// Recurring only with a written pattern: a lone occurrence carrying RECURRENCE-ID (even with an
// RRULE) is no series Outlook could expand; its identifier's instance date names the occurrence.
TEST_F(EventImportTest, RecurringOnlyWithAWrittenPattern) {
    // The start differs from the RECURRENCE-ID in its hour, as for an occurrence that was moved
    // from 10:00 to 11:00 on the same day.
    ASSERT_EQ(ImportItem("VEVENT",
                         "UID:series-1\nRECURRENCE-ID:20240517T100000Z\nRRULE:FREQ=WEEKLY;COUNT=5\n"
                         "DTSTART:20240517T110000Z\nDTEND:20240517T120000Z\n"),
              S_OK);
    EXPECT_EQ(Shown(kApptIsRecurring), "false");
    EXPECT_EQ(Shown(kApptRecurrenceData), "-");
    EXPECT_EQ(Shown(kApptRecurrenceType), "-");
    const std::unique_ptr<GlobalObjectId> global =
        ParseGlobalObjectId(Held(*list_, names_.Tag(kMeetingGlobalObjectUid))->Value.bin.lpb,
                            Held(*list_, names_.Tag(kMeetingGlobalObjectUid))->Value.bin.cb);
    const std::unique_ptr<GlobalObjectId> clean =
        ParseGlobalObjectId(Held(*list_, names_.Tag(kMeetingCleanObjectUid))->Value.bin.lpb,
                            Held(*list_, names_.Tag(kMeetingCleanObjectUid))->Value.bin.cb);
    // The fields are read through these pointers below, so the test has to stop here if the bytes
    // did not parse.
    ASSERT_NE(global, nullptr);
    ASSERT_NE(clean, nullptr);
    EXPECT_EQ(global->year, 2024);
    EXPECT_EQ(global->month, 5);
    EXPECT_EQ(global->day, 17);
    // The clean identifier carries no instance date, which reads back as year 0.
    EXPECT_EQ(clean->year, 0);
    // Turning the clean identifier back has to give the UID of the calendar text unchanged.
    EXPECT_EQ(GlobalObjectIdToUid(*clean), "series-1");

    // A series: the pattern, its type and its end.
    struct SeriesCase {
        const char* rule;
        // 1 is daily, 2 weekly, 3 monthly and 4 yearly.
        const char* type;
        // The recurrence end as ShownTime() prints it, at midnight for a rule that ends.
        const char* end;
    };
    // The end is the day of the last occurrence. Three days from 10 May end on the 12th, and five
    // weeks end 28 days later, on 7 June. The monthly rule has its last occurrence on the very day
    // of UNTIL. The rule without an end gets the far date of NeverEndsTicks().
    const SeriesCase series[] = {
        {"FREQ=DAILY;COUNT=3", "1", "2024-05-12 00:00:00"},
        {"FREQ=WEEKLY;COUNT=5", "2", "2024-06-07 00:00:00"},
        {"FREQ=MONTHLY;UNTIL=20240910T100000Z", "3", "2024-09-10 00:00:00"},
        {"FREQ=YEARLY", "4", "4500-08-31 23:59:00"},
    };
    for (const SeriesCase& c : series) {
        SCOPED_TRACE(c.rule);
        ASSERT_EQ(ImportItem("VEVENT",
                             std::string("UID:s\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\nRRULE:") +
                                 c.rule + "\n"),
                  S_OK);
        EXPECT_EQ(Shown(kApptIsRecurring), "true");
        EXPECT_EQ(Shown(kApptRecurrenceType), c.type);
        // Each of these events ends at 11:00 on 10 May, so this also proves that the end of the
        // series replaced the item's own.
        EXPECT_EQ(Shown(kApptRecurrenceEnd), c.end);
        const SPropValue* blob = Held(*list_, names_.Tag(kApptRecurrenceData));
        ASSERT_NE(blob, nullptr);
        // Reading the bytes back shows that they form a whole pattern, without fixing each byte in
        // the test.
        EXPECT_NE(ParseAppointmentRecurrence(blob->Value.bin.cb, blob->Value.bin.lpb), nullptr);
    }
    // A rule the pattern cannot mean: not recurring, no error.
    ASSERT_EQ(ImportItem("VEVENT",
                         "UID:s\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\n"
                         "RRULE:FREQ=HOURLY;COUNT=3\n"),
              S_OK);
    // ImportEvent writes the flag as false here and does not leave it out, so a reader gets a
    // clear answer.
    EXPECT_EQ(Shown(kApptIsRecurring), "false");
    EXPECT_EQ(Shown(kApptRecurrenceData), "-");
    // A store that does not know the pattern's name: no pattern written, so not recurring.
    names_ = NameMap({kApptIsRecurring, kApptRecurrenceType, kApptRecurrenceEnd, kCommonFlagDueBy}, false);
    // The rule itself is fine, but the write of the pattern fails, and ImportEvent sets
    // `recurring` by the result of that write. The map still knows the type and the end, so the
    // checks below prove that the type was held back on purpose.
    ASSERT_EQ(
        ImportItem("VEVENT", "UID:s\nDTSTART:20240510T100000Z\nDTEND:20240510T110000Z\nRRULE:FREQ=DAILY\n"),
        S_OK);
    EXPECT_EQ(Shown(kApptIsRecurring), "false");
    EXPECT_EQ(Shown(kApptRecurrenceType), "-");
    // The recurrence end of an item without a series is its own end.
    EXPECT_EQ(Shown(kApptRecurrenceEnd), "2024-05-10 11:00:00");
}

// Adds nothing to its base; it only gives the task tests a suite name of their own, with Run() and
// the import helpers shared.
class TaskImportTest : public EventImportTest {};

// The completed part is stored as a fraction: 40 becomes 0.4, and 250 is held at 1. A given
// percentage outweighs STATUS:COMPLETED, while a status or a COMPLETED date without a percentage
// counts as 1. The completion status is 0 for not begun, 1 for begun and 2 for done. A UID of hex
// digits in pairs is stored as the bytes they spell; ABC has an odd digit and is stored as its
// characters.
TEST_F(TaskImportTest, EdgeCases) {
    // A request, an acceptance, a refusal and a refresh carry the flags 1, 2, 3 and 4, and a
    // tentative reply carries none. The alarm cases run ImportAlarm in its task mode, which writes
    // a date and no minutes. With RELATED=END, -PT30M counts from the due date at 10:00 and gives
    // 09:30, while the due-by time counts from the start at 08:00 and gives 07:30. Without RELATED
    // and a due date, the reminder date falls back to the start.
    Run("VTODO",
        {
            {"completed without a percentage",
             "",
             "UID:t\nCOMPLETED:20240510T100000Z\n",
             {Named(kTaskPercentComplete, "1"), Named(kTaskIsComplete, "true"),
              Named(kTaskCompletionStatus, "2"), Named(kTaskDateCompleted, "2024-05-10 10:00:00")}},
            {"forty percent",
             "",
             "UID:t\nPERCENT-COMPLETE:40\n",
             {Named(kTaskPercentComplete, "0.4"), Named(kTaskIsComplete, "false"),
              Named(kTaskCompletionStatus, "1"), Named(kTaskDateCompleted, "-")}},
            // Its client marked it done: without this it would come in as not begun.
            {"done by its status alone",
             "",
             "UID:t\nSTATUS:COMPLETED\n",
             {Named(kTaskPercentComplete, "1"), Named(kTaskIsComplete, "true"),
              Named(kTaskCompletionStatus, "2"), Named(kTaskDateCompleted, "-")}},
            {"a share wins over the status",
             "",
             "UID:t\nSTATUS:COMPLETED\nPERCENT-COMPLETE:50\n",
             {Named(kTaskPercentComplete, "0.5"), Named(kTaskIsComplete, "false")}},
            {"not begun",
             "",
             "UID:t\n",
             {Named(kTaskPercentComplete, "-"), Named(kTaskIsComplete, "false"),
              Named(kTaskCompletionStatus, "0")}},
            // A share past the whole would be a task done more than once.
            {"a percentage past 100 is the whole",
             "",
             "UID:t\nPERCENT-COMPLETE:250\n",
             {Named(kTaskPercentComplete, "1"), Named(kTaskIsComplete, "true"),
              Named(kTaskCompletionStatus, "2")}},
            {"a hex UID is its bytes", "", "UID:01AB00FF\n", {Named(kCommonUid, "01AB00FF")}},
            {"another UID is its own bytes", "", "UID:not-hex\n", {Named(kCommonUid, "6E6F742D686578")}},
            {"an odd count of digits is text", "", "UID:ABC\n", {Named(kCommonUid, "414243")}},
            {"dates, sequence, state and sender",
             "",
             "UID:t\nDTSTART:20240510T080000Z\nDUE;VALUE=DATE:20240520\nDTSTAMP:20240501T070000Z\nSEQUENCE:"
             "2\n"
             "X-SORVAN-TASK-STATE:7\nX-SENDERNAME:Ann\n",
             {Named(kTaskStartDate, "2024-05-10 08:00:00"), Named(kTaskDueDate, "2024-05-20 00:00:00"),
              Named(kTaskAssignedDate, "2024-05-01 07:00:00"), Named(kTaskSequence, "2"),
              Named(kTaskHistory, "7"), Named(kTaskSenderName, "Ann"), Plain(PR_MESSAGE_CLASS_W, "IPM.Task"),
              Named(kCommonContextMenuFlags, "272"), Named(kCommonFlags, "-"),
              Named(kTaskDelegationState, "-"), Named(kCommonHideAttachments, "-")}},
            {"a state past 32 bits reads 0",
             "",
             "UID:t\nX-SORVAN-TASK-STATE:99999999999\n",
             {Named(kTaskHistory, "0")}},
            {"a request",
             "METHOD:REQUEST\n",
             "UID:t\nORGANIZER:mailto:ann@example.org\n",
             {Plain(PR_MESSAGE_CLASS_W, "IPM.TaskRequest"), Named(kCommonFlags, "1"),
              Named(kTaskDelegationState, "1"), Named(kCommonHideAttachments, "true"),
              Named(kCommonContextMenuFlags, "1025")}},
            {"a reply that accepts",
             "METHOD:REPLY\n",
             "UID:t\nATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\n",
             {Plain(PR_MESSAGE_CLASS_W, "IPM.TaskRequest.Accept"), Named(kCommonFlags, "2"),
              Named(kTaskDelegationState, "2"), Named(kCommonHideAttachments, "true")},
             0},
            {"a reply that declines: no recipient rows",
             "METHOD:REPLY\n",
             "UID:t\nATTENDEE;PARTSTAT=DECLINED:mailto:bob@example.org\n",
             {Plain(PR_MESSAGE_CLASS_W, "IPM.TaskRequest.Decline"), Named(kCommonFlags, "3"),
              Named(kTaskDelegationState, "3")},
             0},
            {"a reply of another status",
             "METHOD:REPLY\n",
             "UID:t\nATTENDEE;PARTSTAT=TENTATIVE:mailto:bob@example.org\n",
             {Plain(PR_MESSAGE_CLASS_W, "IPM.Task"), Named(kCommonFlags, "-"),
              Named(kTaskDelegationState, "-")},
             0},
            {"a refresh",
             "METHOD:REFRESH\n",
             "UID:t\n",
             {Plain(PR_MESSAGE_CLASS_W, "IPM.TaskRequest.Update"), Named(kCommonFlags, "4"),
              Named(kTaskDelegationState, "-"), Named(kCommonHideAttachments, "true"),
              Named(kCommonContextMenuFlags, "1025")}},
            {"a counter",
             "METHOD:COUNTER\n",
             "UID:t\n",
             {Plain(PR_MESSAGE_CLASS_W, "IPM.Task"), Named(kCommonContextMenuFlags, "1025"),
              Named(kCommonHideAttachments, "-")}},
            {"published without attendees",
             "METHOD:PUBLISH\n",
             "UID:t\n",
             {Named(kCommonContextMenuFlags, "272")}},
            {"a recurring task: 3441 whatever the method",
             "METHOD:REQUEST\n",
             "UID:t\nDUE:20240510T100000Z\nRRULE:FREQ=WEEKLY;COUNT=4\n",
             {Named(kCommonContextMenuFlags, "3441"), Named(kTaskIsRecurring, "true")}},
            {"a rule the pattern cannot mean: neither property",
             "",
             "UID:t\nDUE:20240510T100000Z\nRRULE:FREQ=MINUTELY\n",
             {Named(kTaskIsRecurring, "-"), Named(kTaskRecurrenceData, "-"),
              Named(kCommonContextMenuFlags, "272")}},
            {"a lead reminder of a task: its date from the due date",
             "",
             "UID:t\nDTSTART:20240510T080000Z\nDUE:20240510T100000Z\n"
             "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER;RELATED=END:-PT30M\nEND:VALARM\n",
             {Named(kCommonReminderDate, "2024-05-10 09:30:00"), Named(kCommonReminderMinutesBefore, "-"),
              Named(kCommonFlagDueBy, "2024-05-10 07:30:00")}},
            {"related to the start",
             "",
             "UID:t\nDTSTART:20240510T080000Z\nDUE:20240510T100000Z\n"
             "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER;RELATED=START:-PT30M\nEND:VALARM\n",
             {Named(kCommonReminderDate, "2024-05-10 07:30:00")}},
            {"no RELATED and no due date: from the start",
             "",
             "UID:t\nDTSTART:20240510T080000Z\nBEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT30M\nEND:VALARM\n",
             {Named(kCommonReminderDate, "2024-05-10 07:30:00")}},
        });
}

TEST_F(TaskImportTest, PublishedWithAttendees) {
    // The same method without an attendee expects 272 in the table above, so the attendee alone
    // makes the difference.
    ASSERT_EQ(ImportItem("VTODO", std::string("UID:t\n") + kBob, "METHOD:PUBLISH\n"), S_OK);
    EXPECT_EQ(Shown(kCommonContextMenuFlags), "369");
}

}  // namespace
}  // namespace sorvan::CalendarMapping
