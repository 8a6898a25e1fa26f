// The calendar reader: what it accepts and refuses, the values it builds, its limits and positions.
#include "lib/calendar/cal_lexer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/core/errors.h"
#include "lib/base/stream/folded_line_tokenizer.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/testing/log_capture.h"
#include "lib/calendar/cal_address_value.h"
#include "lib/calendar/calendar_reader_support.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/duration_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/property.h"
#include "lib/calendar/recur_value.h"
#include "lib/calendar/str_value.h"
#include "lib/calendar/utc_offset_value.h"

namespace sorvan::Calendar {
namespace {

using testing::Calendar;
using testing::CrLf;
using testing::Event;
using testing::LogCapture;
using testing::Read;
using testing::WriteText;
using testing::Written;

// A null calendar, which is what a refused text gives, comes back as null instead of being
// dereferenced. The event still belongs to the calendar, so the pointer must not outlive it.
Component* FirstEvent(const std::unique_ptr<Component>& calendar) {
    return calendar != nullptr ? calendar->GetComponent(kComponentVEvent) : nullptr;
}

// A count of zero or less gives an empty string. No separator is added, so a repeated line has to
// carry its own CR LF.
std::string Repeat(const std::string& line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += line;
    }
    return text;
}

// One row of the table below: `text` is a complete input, `accepted` says whether a tree must come
// out of it, and `what` is printed when the result differs.
struct Case {
    const char* what;
    std::string text;
    bool accepted;
};

// An EXDATE of dates without VALUE=DATE holds those dates, and is written with VALUE=DATE.
TEST(CalendarReader, AnExdateOfDatesWithoutValueIsReadAsDates) {
    // The property has no VALUE parameter, and the table further down shows that EXDATE alone is
    // let off here: the same bare dates are refused in RDATE and DTSTART.
    const std::unique_ptr<Component> calendar = Read(Event({"EXDATE:20240702,20240706"}));
    ASSERT_NE(calendar, nullptr);
    const Property* exdate = FirstEvent(calendar)->GetProperty(kPropertyExDate);
    ASSERT_NE(exdate, nullptr);
    ASSERT_EQ(exdate->CountValues(), 2);
    // The values of a property form a chain through GetNext, so the whole list is walked. A second
    // date read as another kind would fail here even if the first were right.
    for (const Value* value = exdate->GetValue(); value != nullptr; value = value->GetNext()) {
        EXPECT_EQ(value->GetType(), kValueDate);
    }
    // The writer has to add VALUE=DATE although the text that was read had none. The search
    // includes the CR LF, so nothing may follow the second date on the line.
    const std::string written = WriteText(*calendar);
    EXPECT_NE(written.find("EXDATE;VALUE=DATE:20240702,20240706\r\n"), std::string::npos) << written;
}

// Each row is parsed on its own and a failed expectation does not end the loop, so one run reports
// every row that differs.
TEST(CalendarReader, AcceptsAndRefuses) {
    // Many rows sit just past a bound: BYHOUR 24, BYMINUTE 60, BYWEEKNO 54, and COUNT 4294967296,
    // which is 2 to the 32nd and so one more than 32 bits hold. Others come in pairs that differ
    // in one respect, such as 29 February in 2023 and 2024, or second 60 and second 61. When a
    // rule changes, both sides of its bound should stay in the table.
    const Case cases[] = {
        {"minimal", Event({}), true},
        {"outermost VEVENT", CrLf({"BEGIN:VEVENT", "UID:1", "END:VEVENT"}), false},
        {"END names are not compared",
         CrLf({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:1", "END:VTODO", "END:VCALENDAR"}), true},
        {"VALARM in VJOURNAL", Calendar({"BEGIN:VJOURNAL", "BEGIN:VALARM", "END:VALARM", "END:VJOURNAL"}),
         false},
        {"VEVENT in VEVENT", Event({"BEGIN:VEVENT", "END:VEVENT"}), false},
        {"VALARM in VEVENT", Event({"BEGIN:VALARM", "ACTION:DISPLAY", "END:VALARM"}), true},
        {"STANDARD in VTIMEZONE",
         Calendar({"BEGIN:VTIMEZONE", "TZID:A", "BEGIN:STANDARD", "END:STANDARD", "END:VTIMEZONE"}), true},
        {"BEGIN as a property name", Calendar({"BEGIN\n:\nDAR"}), false},
        {"END as a property name", Event({"END;X-A=1:VEVENT"}), false},
        {"empty DTSTART", Event({"DTSTART:"}), false},
        {"empty DESCRIPTION", Event({"DESCRIPTION:"}), true},
        {"DTSTART date under VALUE=DATE", Event({"DTSTART;VALUE=DATE:20240101"}), true},
        {"DTSTART date without VALUE", Event({"DTSTART:20240101"}), false},
        {"DTSTART nine digits", Event({"DTSTART:202401011"}), false},
        {"RRULE COUNT and UNTIL", Event({"RRULE:FREQ=DAILY;COUNT=2;UNTIL=20240101"}), false},
        {"RRULE UNTIL twice", Event({"RRULE:FREQ=DAILY;UNTIL=20240101;UNTIL=20240102"}), false},
        {"RRULE BYMONTH twice", Event({"RRULE:FREQ=YEARLY;BYMONTH=1;BYMONTH=2"}), false},
        {"RRULE INTERVAL twice", Event({"RRULE:FREQ=YEARLY;INTERVAL=1;INTERVAL=2"}), false},
        {"RRULE WKST twice", Event({"RRULE:FREQ=YEARLY;WKST=MO;WKST=SU"}), false},
        {"RRULE BYSETPOS alone", Event({"RRULE:FREQ=MONTHLY;BYSETPOS=1"}), false},
        {"RRULE BYSETPOS with BYDAY", Event({"RRULE:FREQ=MONTHLY;BYSETPOS=-1;BYDAY=MO,TU"}), true},
        {"RRULE not starting with FREQ", Event({"RRULE:COUNT=2;FREQ=DAILY"}), false},
        {"RRULE unknown part", Event({"RRULE:FREQ=DAILY;FOO=2"}), false},
        {"RRULE BYHOUR 24", Event({"RRULE:FREQ=DAILY;BYHOUR=24"}), false},
        {"RRULE BYMINUTE 60", Event({"RRULE:FREQ=DAILY;BYMINUTE=60"}), false},
        {"RRULE BYMONTHDAY 0", Event({"RRULE:FREQ=MONTHLY;BYMONTHDAY=0"}), false},
        {"RRULE BYMONTHDAY -32", Event({"RRULE:FREQ=MONTHLY;BYMONTHDAY=-32"}), false},
        {"RRULE BYYEARDAY 367", Event({"RRULE:FREQ=YEARLY;BYYEARDAY=367"}), false},
        {"RRULE BYWEEKNO 54", Event({"RRULE:FREQ=YEARLY;BYWEEKNO=54"}), false},
        {"RRULE BYMONTH 13", Event({"RRULE:FREQ=YEARLY;BYMONTH=13"}), false},
        {"RRULE BYDAY 54MO", Event({"RRULE:FREQ=YEARLY;BYDAY=54MO"}), false},
        {"RRULE BYDAY 0MO", Event({"RRULE:FREQ=YEARLY;BYDAY=0MO"}), false},
        {"RRULE negative COUNT", Event({"RRULE:FREQ=DAILY;COUNT=-1"}), false},
        {"RRULE COUNT past 32 bits", Event({"RRULE:FREQ=DAILY;COUNT=4294967296"}), false},
        {"RRULE INTERVAL past 32 bits", Event({"RRULE:FREQ=DAILY;INTERVAL=99999999999999999999"}), false},
        {"duration lower case", Event({"DURATION:pt1h"}), false},
        {"duration lower-case designator", Event({"DURATION:PT1h"}), false},
        {"duration P1DT2H", Event({"DURATION:P1DT2H"}), true},
        {"duration -PT15M", Event({"DURATION:-PT15M"}), true},
        {"duration PT1H5S (seconds after hours need minutes)", Event({"DURATION:PT1H5S"}), false},
        {"duration P2W", Event({"DURATION:P2W"}), true},
        {"text after END:VCALENDAR", Event({}) + "this is not iCalendar\r\n:::\r\n", true},
        {"LF line ends", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:1\nEND:VEVENT\nEND:VCALENDAR\n", false},
        {"no line end after END:VCALENDAR", Event({}).substr(0, Event({}).size() - 2), true},
        {"missing END:VCALENDAR", CrLf({"BEGIN:VCALENDAR", "VERSION:2.0"}), false},
        {"20240101t120000", Event({"DTSTART:20240101t120000"}), false},
        {"STATUS:X-UNKNOWN", Event({"STATUS:X-UNKNOWN"}), true},
        {"METHOD:X-UNKNOWN", Calendar({"METHOD:X-UNKNOWN"}), false},
        {"TZOFFSETFROM +2500",
         Calendar({"BEGIN:VTIMEZONE", "TZID:A", "BEGIN:STANDARD", "TZOFFSETFROM:+2500", "END:STANDARD",
                   "END:VTIMEZONE"}),
         false},
        {"TZOFFSETFROM without sign",
         Calendar({"BEGIN:VTIMEZONE", "TZID:A", "BEGIN:STANDARD", "TZOFFSETFROM:0130", "END:STANDARD",
                   "END:VTIMEZONE"}),
         false},
        {"CATEGORIES with semicolon", Event({"CATEGORIES:a;b"}), false},
        {"CATEGORIES with empty items", Event({"CATEGORIES:,a,,b,"}), true},
        {"GEO with empty parts", Event({"GEO:;"}), true},
        {"empty TZID", Calendar({"BEGIN:VTIMEZONE", "TZID:", "END:VTIMEZONE"}), true},
        {"empty TZID parameter", Event({"DTSTART;TZID=:20240101T000000"}), true},
        {"empty parameter list items", Event({"ATTENDEE;SCHEDULE-STATUS=,1.0,,2.0,;X-A=,:mailto:a@b.c"}),
         true},
        {"empty parameter list", Event({"ATTENDEE;SCHEDULE-STATUS=:mailto:a@b.c"}), true},
        {"DELEGATED-TO unquoted mailto", Event({"ATTENDEE;DELEGATED-TO=mailto:a@b.c:mailto:d@e.f"}), false},
        {"RSVP with an unknown word", Event({"ATTENDEE;RSVP=MAYBE:mailto:d@e.f"}), false},
        {"a CR inside a TEXT value", Event({"UID:a\rb"}), false},
        // Mended: one unknown name no longer costs the whole calendar.
        {"unknown property", Event({"FOO:bar"}), true},
        {"RFC 7986 COLOR", Event({"COLOR:turquoise"}), true},
        {"unknown parameter", Event({"SUMMARY;DISPLAY=BADGE:x"}), true},
        {"unknown component",
         Calendar({"BEGIN:X-CUSTOM", "FOO:1", "BEGIN:VALARM", "END:VALARM", "END:X-CUSTOM", "BEGIN:VEVENT",
                   "UID:1", "END:VEVENT"}),
         true},
        {"unknown component in a VEVENT", Event({"BEGIN:VLOCATION", "NAME:x", "END:VLOCATION"}), true},
        {"unknown component never ended", Calendar({"BEGIN:X-CUSTOM", "BEGIN:VEVENT", "END:VEVENT"}), false},
        {"RRULE X- part", Event({"RRULE:FREQ=DAILY;X-NAME=a,b c;COUNT=2"}), true},
        {"RRULE empty X- part", Event({"RRULE:FREQ=DAILY;X-NAME=;COUNT=2"}), true},
        // Mended: fields out of range are refused in dates and date-times, as in times.
        {"month 13", Event({"DTSTART;VALUE=DATE:20241301"}), false},
        {"day 0", Event({"DTSTART;VALUE=DATE:20240100"}), false},
        {"31 April", Event({"DTSTART:20240431T000000"}), false},
        {"29 February 2023", Event({"DTSTART:20230229T000000"}), false},
        {"29 February 2024", Event({"DTSTART:20240229T000000"}), true},
        {"hour 25", Event({"DTSTART:20240101T250000"}), false},
        {"minute 60", Event({"DTSTART:20240101T006000"}), false},
        {"leap second", Event({"DTSTART:20241231T235960Z"}), true},
        {"second 61", Event({"DTSTART:20241231T235961Z"}), false},
        {"year 1601",
         Calendar({"BEGIN:VTIMEZONE", "TZID:A", "BEGIN:STANDARD", "DTSTART:16010101T020000",
                   "TZOFFSETFROM:+0130", "TZOFFSETTO:-013045", "END:STANDARD", "END:VTIMEZONE"}),
         true},
        {"UNTIL month 13", Event({"RRULE:FREQ=DAILY;UNTIL=20241301"}), false},
        {"EXDATE day 32", Event({"EXDATE:20240101T000000,20240132T000000"}), false},
        // Dates without VALUE=DATE, as some writers put a list of dates: read as dates.
        {"EXDATE dates without VALUE", Event({"EXDATE:20240702,20240706"}), true},
        {"EXDATE dates and times without VALUE", Event({"EXDATE:20240702,20240706T090000"}), false},
        {"RDATE dates without VALUE", Event({"RDATE:20240702"}), false},
        {"TIME hour 24", Event({"X-T;VALUE=TIME:240000"}), true},  // custom properties read relaxed text
    };
    LogCapture log;
    for (const Case& c : cases) {
        // The tree is needed only for the null check and is freed at the end of the statement. The
        // row's name is the only clue to which text failed.
        EXPECT_EQ(Read(c.text) != nullptr, c.accepted) << c.what;
    }
}

// Each limit is tried at the last count that passes and at the next one. The counts are written as
// plain numbers, so changing a limit constant in CalLexer means changing them here too.
TEST(CalendarReader, Limits) {
    // Event puts two properties of its own into the VEVENT, and the last X-P is added without a
    // line end because Event supplies it. For 256 that is 253 repeated lines, one more and the two
    // of Event.
    const auto properties = [](int count) { return Event({Repeat("X-P:1\r\n", count - 3) + "X-P:1"}); };
    EXPECT_NE(Read(properties(256)), nullptr);
    EXPECT_EQ(Read(properties(257)), nullptr);

    // The limit counts parameters, not distinct names: the same X-A given 33 times passes and the
    // 34th fails the parse.
    const auto parameters = [](int count) { return Event({"SUMMARY" + Repeat(";X-A=1", count) + ":x"}); };
    EXPECT_NE(Read(parameters(33)), nullptr);
    EXPECT_EQ(Read(parameters(34)), nullptr);

    // The first item has no comma before it, so `count` items need `count - 1` repeats: 258 is one
    // "a" and 257 times ",a".
    const auto values = [](int count) { return Event({"CATEGORIES:a" + Repeat(",a", count - 1)}); };
    std::unique_ptr<Component> most = Read(values(258));
    ASSERT_NE(most, nullptr);
    // Counting the chain shows that the last permitted value is really kept, not quietly dropped
    // while the parse succeeds.
    EXPECT_EQ(FirstEvent(most)->GetProperty(kPropertyCategories)->CountValues(), 258);
    EXPECT_EQ(Read(values(259)), nullptr);

    // Without a callback every sub-component counts; with the in-memory one the VCALENDAR's
    // children do not, their alarms do.
    const std::string alarm = "BEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM";
    // 256 events and one VTODO make 257 sub-components, exactly kMostInMemoryComponents.
    EXPECT_NE(
        Read(Calendar({Repeat("BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n", 256) + "BEGIN:VTODO\r\nEND:VTODO"})),
        nullptr);
    // One more event makes 258, and the whole parse fails; no shortened tree is returned.
    EXPECT_EQ(
        Read(Calendar({Repeat("BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n", 257) + "BEGIN:VTODO\r\nEND:VTODO"})),
        nullptr);
    // The last event has no alarm, so `events` events hold `events - 1` alarms. 258 events thus
    // carry 257 alarms, the most allowed, and 259 carry 258. The alarms add up over the whole
    // calendar, since no event here has more than one.
    const auto withAlarms = [&](int events) {
        return Calendar({Repeat("BEGIN:VEVENT\r\nUID:1\r\n" + alarm + "\r\nEND:VEVENT\r\n", events - 1) +
                         "BEGIN:VEVENT\r\nEND:VEVENT"});
    };
    for (const auto& [events, accepted] : {std::pair{258, true}, std::pair{259, false}}) {
        const std::string text = withAlarms(events);
        // The stream is given only a pointer and a length, so `text` is declared before it and
        // lives as long as the parse.
        ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
        // The reader does not own its callback. Declared first, the callback is destroyed after
        // the reader that points to it.
        ParseInMemoryCallback callback;
        CalLexer lexer(&callback);
        // The root stays the property of the callback, so it is held as a plain pointer here; a
        // unique_ptr would delete it a second time.
        Component* root = lexer.Parse(&stream, false);
        EXPECT_EQ(root != nullptr, accepted) << events;
        if (root != nullptr) {
            // Parse returns the very object the callback holds, not a copy. All the events must be
            // in it although they are more than 257, because direct children of the VCALENDAR are
            // not counted.
            EXPECT_EQ(root, callback.GetRoot());
            EXPECT_EQ(root->CountComponents(kComponentVEvent), events);
        }
    }

    // The parser's stack holds 200 entries.
    LogCapture log;
    // Sixty components are begun and none is ended, so the entries of each stay on the parser's
    // stack until it is full. The message checked below also shows that a VEVENT inside a VEVENT
    // is not refused as soon as it begins: the parse gets as far as the stack's limit.
    EXPECT_EQ(Read(Calendar({Repeat("BEGIN:VEVENT\r\n", 60)})), nullptr);
    // Calling back() on an empty list is undefined, so the test has to stop here if nothing was
    // logged.
    ASSERT_FALSE(LogCapture::Lines().empty());
    EXPECT_EQ(LogCapture::Lines().back(), "CALENDAR: Parsing error: memory exhausted");
}

TEST(CalendarReader, LogsBisonMessagesAndLeaks) {
    LogCapture log;
    EXPECT_EQ(Read(CrLf({"BEGIN:VEVENT", "END:VEVENT"})), nullptr);
    ASSERT_EQ(LogCapture::Lines().size(), 0u);  // a refused outermost kind is silent

    // After the hours the grammar takes only minutes. The 5 is read as a number, and the S after
    // it comes where an M has to stand, which is what the message names.
    EXPECT_EQ(Read(Event({"DURATION:PT1H5S"})), nullptr);
    // Captured lines add up over several parses. A count of one holds here only because the
    // refused VEVENT before it logged nothing.
    ASSERT_EQ(LogCapture::Lines().size(), 1u);
    EXPECT_EQ(LogCapture::Lines()[0], "CALENDAR: Parsing error: syntax error, unexpected 'S', expecting 'M'");

    // Without the clearing, the first line would still be the DURATION message and the check below
    // would look at the wrong parse.
    LogCapture::Lines().clear();
    EXPECT_EQ(Read(Event({"CATEGORIES:a;b"})), nullptr);
    // Only the first line is fixed. The parse also fails after the leaked character, so further
    // lines may follow it.
    ASSERT_GE(LogCapture::Lines().size(), 1u);
    // The semicolon is reported as decimal 59 and hexadecimal 3b. The state is the number of the
    // scanner's mode and the line counts from the start of the text, so a change to the scanner's
    // modes or to the lines Event puts first alters this string.
    EXPECT_EQ(LogCapture::Lines()[0],
              "CALENDAR: Lexer leaked unrecognized character 59 (0x3b ';'), state: 3, line: 6");
}

TEST(CalendarReader, Values) {
    LogCapture log;
    // One event holds all the inputs, so a single one that is refused fails the whole test at the
    // null check. Several are odd on purpose: a lower-case z, an unknown STATUS word, an ATTENDEE
    // that is no address, an INTERVAL of 0.
    std::unique_ptr<Component> calendar = Read(Event({
        "summary:lower-case name",
        "ATTENDEE;CN=\"Doe, Jane\";PARTSTAT=ACCEPTED;ROLE=CHAIR:mailto:jane@example.com",
        "ATTENDEE;PARTSTAT=IN-PROCESS;DELEGATED-TO=\"mailto:a@example.com\",\"b@example.com\":Jane Doe",
        "ATTENDEE:mailto:a@example.com,mailto:b@example.com",
        "ORGANIZER;CN=\"a^'b^nc^^d^x\";EMAIL=boss@example.com:MAILTO:boss@example.com",
        "DESCRIPTION:one\\, two; three\\nfour",
        "CATEGORIES:a\\,b,c",
        "DTSTART:20240101T120000z",
        "DTEND:20240101T120000Z",
        "DURATION:-P1DT2H3M4S",
        "STATUS:X-UNKNOWN",
        "GEO:37.386013;-122.082932",
        "REQUEST-STATUS:2.0;Success",
        "X-Custom;X-Param=\"q\":raw, text; kept",
        "ENCODING-TEST;ENCODING=8BIT;FMTTYPE=text/plain:x",
        "RRULE:FREQ=WEEKLY;INTERVAL=365;COUNT=1000;BYDAY=-1SU,MO,+2TU;X-ZONE=a=b,c",
        "EXRULE:FREQ=YEARLY;INTERVAL=0;BYMONTH=2;WKST=SU",
    }));
    ASSERT_NE(calendar, nullptr);
    Component* event = FirstEvent(calendar);
    EXPECT_EQ(event->GetPropertyText(kPropertySummary, ""), std::string("lower-case name"));

    // FirstProperty sets the cursor up, NextProperty moves it on and FreeIterator releases it. The
    // checks rely on the three ATTENDEE lines coming back in the order of the text.
    Iterator* cursor = nullptr;
    Property* attendee = event->FirstProperty(&cursor, kPropertyAttendee);
    ASSERT_NE(attendee, nullptr);
    // The quotes leave their mark in the value's kind, not in its string, and the comma between
    // them does not split the name into two values.
    EXPECT_EQ(attendee->GetParameterValue(kParameterCn)->GetType(), kValueQuotedText);
    EXPECT_EQ(AsStrValue(attendee->GetParameterValue(kParameterCn))->GetString(), "Doe, Jane");
    // The words are stored as numbers: ACCEPTED is 1 and, further down, IN-PROCESS is 6. CHAIR is
    // 0, so a zero is a real answer and does not mean that the parameter is absent.
    EXPECT_EQ(attendee->GetParameterEnum(kParameterPartStat), 1);
    EXPECT_EQ(attendee->GetParameterEnum(kParameterRole), 0);
    // The scheme is dropped and only the address is kept; the ORGANIZER below shows the same for
    // MAILTO in capitals.
    EXPECT_EQ(AsStrValue(attendee->GetValue())->GetString(), "jane@example.com");
    attendee = event->NextProperty(&cursor);
    EXPECT_EQ(attendee->GetParameterEnum(kParameterPartStat), 6);
    Value* delegates = attendee->GetParameterValue(kParameterDelegatedTo);
    ASSERT_NE(delegates, nullptr);
    // Both quoted addresses are accepted, with the scheme and without it, and are chained in the
    // order of the text.
    EXPECT_EQ(AsStrValue(delegates)->GetString(), "a@example.com");
    ASSERT_NE(delegates->GetNext(), nullptr);
    EXPECT_EQ(AsStrValue(delegates->GetNext())->GetString(), "b@example.com");
    // "Jane Doe" is not an address. The line is not refused; its value becomes a fixed
    // placeholder, so the attendee and its parameters survive.
    EXPECT_EQ(AsStrValue(attendee->GetValue())->GetString(), "unknown@address.invalid");
    attendee = event->NextProperty(&cursor);
    // Two addresses joined by a comma are not split, and the first is not picked out either: the
    // value is the placeholder again.
    EXPECT_EQ(AsStrValue(attendee->GetValue())->GetString(), "unknown@address.invalid");
    Component::FreeIterator(&cursor);

    Property* organizer = event->GetProperty(kPropertyOrganizer);
    // The caret pairs decode to a quote, a line break stored as CR LF, and a single caret. The
    // pair ^x has no meaning and stays as it is, so both of its characters are in the result.
    EXPECT_EQ(AsStrValue(organizer->GetParameterValue(kParameterCn))->GetString(), "a\"b\r\nc^d^x");
    EXPECT_EQ(organizer->GetParameterValue(kParameterEmail)->GetType(), kValueCalAddress);
    EXPECT_EQ(AsStrValue(organizer->GetValue())->GetString(), "boss@example.com");

    // An escaped comma loses its backslash, a bare semicolon is plain text in a DESCRIPTION, and
    // the escaped n becomes CR LF, not a lone LF.
    EXPECT_EQ(event->GetPropertyText(kPropertyDescription, ""), std::string("one, two; three\r\nfour"));
    Property* categories = event->GetProperty(kPropertyCategories);
    // Only an unescaped comma separates items, so the text gives "a,b" and "c" and not three
    // values.
    EXPECT_EQ(categories->CountValues(), 2);
    EXPECT_EQ(AsStrValue(categories->GetValue())->GetString(), "a,b");

    // A lower-case z does not fail the line, but it does not make the time UTC either. Only the
    // capital Z of DTEND does.
    EXPECT_FALSE(AsDateTimeValue(event->GetPropertyValue(kPropertyDtStart))->IsUtc());
    EXPECT_TRUE(AsDateTimeValue(event->GetPropertyValue(kPropertyDtEnd))->IsUtc());
    EXPECT_EQ(Written(*event->GetPropertyValue(kPropertyDuration)), "-P1DT2H3M4S");
    // An unknown word is accepted but not kept: writing the value gives NEEDS-ACTION, not the word
    // that was read.
    EXPECT_EQ(Written(*event->GetPropertyValue(kPropertyStatus)), "NEEDS-ACTION");
    EXPECT_EQ(event->GetPropertyValue(kPropertyGeo)->GetType(), kValueGeo);
    // Both coordinates live in one value and come back digit for digit, which a pass through a
    // rounded number might not give.
    EXPECT_EQ(Written(*event->GetPropertyValue(kPropertyGeo)), "37.386013;-122.082932");
    EXPECT_EQ(event->GetPropertyValue(kPropertyRequestStatus)->GetType(), kValueRequestStatus);

    Property* custom = event->FindCustomProperty("X-Custom");
    ASSERT_NE(custom, nullptr);
    // A custom property's text is taken raw: neither the comma nor the semicolon splits it or ends
    // it.
    EXPECT_EQ(AsStrValue(custom->GetValue())->GetString(), "raw, text; kept");
    // A name that is neither known nor begins with X- is kept as a custom property under its full
    // name, although the name itself starts with that of the ENCODING parameter.
    Property* unknown = event->FindCustomProperty("ENCODING-TEST");
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(AsStrValue(unknown->GetParameterValue(kParameterEncoding))->GetString(), "8BIT");

    RecurValue* rule = AsRecurValue(event->GetPropertyValue(kPropertyRRule));
    ASSERT_NE(rule, nullptr);
    // The parts are written in a fixed order, not that of the text: COUNT now precedes INTERVAL.
    // The plus of +2TU is gone, the missing WKST has become Monday, and the extension comes last
    // with its equals sign and comma untouched.
    EXPECT_EQ(Written(*rule), "FREQ=WEEKLY;COUNT=1000;INTERVAL=365;BYDAY=-1SU,MO,2TU;WKST=MO;X-ZONE=a=b,c");
    RecurValue* exrule = AsRecurValue(event->GetPropertyValue(kPropertyExRule));
    ASSERT_NE(exrule, nullptr);
    // An INTERVAL of 0 is accepted and becomes 1. The WKST that was given is kept, not replaced by
    // the default.
    EXPECT_EQ(Written(*exrule), "FREQ=YEARLY;INTERVAL=1;BYMONTH=2;WKST=SU");
}

TEST(CalendarReader, WrittenTreesReadBackTheSame) {
    // The text mixes the kinds of line that are hard to write back: a SUMMARY long enough to be
    // folded, quoted and caret-encoded parameters, empty parameters, periods, and nested
    // components.
    const std::string text = Calendar({
        "METHOD:REQUEST",
        "BEGIN:VTIMEZONE",
        "TZID:Europe/Berlin",
        "BEGIN:DAYLIGHT",
        "DTSTART:19810329T020000",
        "TZOFFSETFROM:+0100",
        "TZOFFSETTO:+0200",
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
        "TZNAME:CEST",
        "END:DAYLIGHT",
        "END:VTIMEZONE",
        "BEGIN:VEVENT",
        "UID:abc",
        "DTSTAMP:20240101T000000Z",
        "DTSTART;TZID=Europe/Berlin:20240301T090000",
        "SUMMARY:Plan\\, review\\; and " + std::string(100, 'x'),
        "ATTENDEE;CN=\"Doe, Jane ^'JD^'\";PARTSTAT=NEEDS-ACTION;RSVP=TRUE;X-TITLE=\"Dr.\\, "
        "PhD\\n\";X-B=a^'b^^"
        ";SENT-BY=\"mailto:\";EMAIL=;X-NUM-GUESTS=;ROLE=:mailto:jane@example.com",
        "RDATE;VALUE=PERIOD:20240301T090000Z/PT1H,20240302T090000Z/20240302T100000Z",
        "EXDATE;VALUE=DATE:20240315",
        "SEQUENCE:3",
        "X-CUSTOM;X-P=a:b",
        "COLOR:red",
        "BEGIN:VALARM",
        "ACTION:DISPLAY",
        "TRIGGER;RELATED=END:-PT15M",
        "DESCRIPTION:R\\nx",
        "END:VALARM",
        "END:VEVENT",
        "BEGIN:VTODO",
        "UID:t",
        "DUE;VALUE=DATE:20240401",
        "PERCENT-COMPLETE:50",
        "STATUS:IN-PROCESS",
        "END:VTODO",
        "BEGIN:VFREEBUSY",
        "FREEBUSY;FBTYPE=BUSY:20240301T090000Z/PT1H",
        "END:VFREEBUSY",
    });
    std::unique_ptr<Component> first = Read(text);
    ASSERT_NE(first, nullptr);
    const std::string written = WriteText(*first);
    std::unique_ptr<Component> second = Read(written);
    ASSERT_NE(second, nullptr) << written;
    // The two written forms are compared, not the first form with the input, because the first
    // writing already changes the text, for instance by adding INTERVAL and WKST to the RRULE.
    // From then on nothing may change.
    EXPECT_EQ(WriteText(*second), written);
    EXPECT_NE(written.find("COLOR:red\r\n"), std::string::npos);
    const Property* attendee = second->GetComponent(kComponentVEvent)->GetProperty(kPropertyAttendee);
    // All custom parameters share one list in the order of the text, so X-TITLE is at the front
    // and X-B at the back. X-NUM-GUESTS comes later in the line but is a known kind and has its
    // own entry.
    const Parameter* title = attendee->GetParameters().at(kParameterCustom).front().get();
    EXPECT_STREQ(title->GetName(), "X-TITLE");
    // In a quoted custom parameter the backslash escapes are decoded as in a TEXT value, and the
    // result has survived one writing and a second reading.
    EXPECT_EQ(AsStrValue(title->GetValue())->GetString(), "Dr., PhD\r\n");
    const Parameter* bare = attendee->GetParameters().at(kParameterCustom).back().get();
    EXPECT_EQ(AsStrValue(bare->GetValue())->GetString(), "a\"b^");
    // The parameter was given with nothing after its equals sign. It is read as the number 0 and
    // is still present in the second tree.
    EXPECT_EQ(Written(*attendee->GetParameterValue(kParameterNumGuests)), "0");
    EXPECT_NE(written.find("RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3;WKST=MO\r\n"),
              std::string::npos);
}

TEST(CalendarReader, PositionsAreThoseOfTheFoldedText) {
    // Each fold takes three bytes out of the text: CR, LF and one blank or tab. The SUMMARY has
    // two folds and the DESCRIPTION one, so positions are 6 bytes off after the first and 9 after
    // the second unless they are mapped back.
    const std::string text =
        CrLf({"BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", "SUMMARY:a", " b", "\tc", "END:VEVENT",
              "BEGIN:VTODO", "DESCRIPTION:x", "  y", "END:VTODO", "END:VCALENDAR"});
    std::unique_ptr<Component> calendar = Read(text);
    ASSERT_NE(calendar, nullptr);
    Component* event = calendar->GetComponent(kComponentVEvent);
    Component* todo = calendar->GetComponent(kComponentVTodo);
    EXPECT_EQ(event->GetPropertyText(kPropertySummary, ""), std::string("abc"));
    // Only the first blank of a continuation line belongs to the fold. The second is text, which
    // gives "x y" and not "xy".
    EXPECT_EQ(todo->GetPropertyText(kPropertyDescription, ""), std::string("x y"));
    EXPECT_EQ(calendar->GetTextBegin(), 0);
    EXPECT_EQ(calendar->GetTextEnd(), static_cast<std::int32_t>(text.size()));
    EXPECT_EQ(event->GetTextBegin(), static_cast<std::int32_t>(text.find("BEGIN:VEVENT")));
    // The ranges are half open and include the line end: the event ends exactly where the line of
    // the VTODO begins.
    EXPECT_EQ(event->GetTextEnd(), static_cast<std::int32_t>(text.find("BEGIN:VTODO")));
    EXPECT_EQ(todo->GetTextBegin(), static_cast<std::int32_t>(text.find("BEGIN:VTODO")));
    // All three folds lie before this point, so an unmapped position would be 9 bytes too small.
    EXPECT_EQ(todo->GetTextEnd(), static_cast<std::int32_t>(text.find("END:VCALENDAR")));
}

TEST(CalendarReader, SingleComponentsCallbacksAndStreams) {
    // The second argument asks for the single-component form, in which a VEVENT may stand alone.
    // The same kind of text without it is refused a few lines below.
    std::unique_ptr<Component> event =
        Read(CrLf({"BEGIN:VEVENT", "UID:1", "BEGIN:VALARM", "END:VALARM", "END:VEVENT"}), true);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetType(), kComponentVEvent);
    EXPECT_EQ(event->CountComponents(kComponentVAlarm), 1);
    EXPECT_EQ(Read(CrLf({"BEGIN:VEVENT", "END:VEVENT"}), false), nullptr);

    // A callback that refuses a component stops the parse; the VCALENDAR it was given is its own.
    struct Refusing : LexerCallback {
        std::int32_t OnComponentBegin(Component* component) override {
            // The count goes up before the answer is given, so the refused VTODO is included:
            // VCALENDAR, VEVENT and VTODO make 3.
            ++begun;
            return component->GetType() == kComponentVTodo ? 1 : 0;
        }
        std::int32_t OnComponentEnd(Component* /*parent*/, Component* component) override {
            // Ownership passes to the callback with this call, so the component goes straight into
            // a unique_ptr. It is not added to the parent as well, which would give it two owners.
            kept.emplace_back(component);
            return 0;
        }
        int begun = 0;
        std::vector<std::unique_ptr<Component>> kept;
    };
    const std::string text = Calendar({"BEGIN:VEVENT", "END:VEVENT", "BEGIN:VTODO", "END:VTODO"});
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    Refusing refusing;
    CalLexer lexer(&refusing);
    EXPECT_EQ(lexer.Parse(&stream, false), nullptr);
    EXPECT_EQ(refusing.begun, 3);
    // Only the VEVENT was finished. The VTODO was stopped at its beginning, and the end of the
    // VCALENDAR was never reached.
    EXPECT_EQ(refusing.kept.size(), 1u);

    // A tokenizer already in the calendar mode is read as it is; the same reader parses again.
    ReadOnlyMemoryStream source(text.data(), static_cast<std::int64_t>(text.size()));
    // A tokenizer is itself a stream and is counted by references. A count of 1 after the parse
    // shows that the reader has given back any reference it took, leaving only the one made here.
    auto* lines = new FoldedLineTokenizer(&source, 0x604, false);
    CalLexer plain;
    // This reader has no callback, so the result belongs to the caller. The single-component form
    // takes a whole VCALENDAR as well.
    std::unique_ptr<Component> again(plain.Parse(lines, true));
    EXPECT_EQ(lines->RefCount(), 1);
    EXPECT_NE(again, nullptr);
    ReleaseStream(lines);
    EXPECT_EQ(plain.Parse(nullptr, false), nullptr);
    // The refused parse above stopped at the VTODO, but its input had already been taken from the
    // stream, so no calendar is left to read. The null comes from that, not from the reader being
    // used again.
    std::unique_ptr<Component> twice(plain.Parse(&stream, false));
    EXPECT_EQ(twice, nullptr);  // the stream was read to its end
}

// A long DESCRIPTION folded at every 73 octets, as the writer folds it, reads back whole: the
// scanner's buffer takes pieces of a line that a fold's CR LF may end, and such a CR LF must be
// read with the blank after it.
TEST(CalendarReader, ALongFoldedDescriptionReadsBackWhole) {
    for (const std::size_t size : {std::size_t{5000}, std::size_t{40000}, std::size_t{300000}}) {
        SCOPED_TRACE(size);
        std::string body;
        // The loop ends with the first whole line that reaches the size. A line is 23 bytes, so
        // for 5000 it stops after 218 lines, at 5014 bytes; `i` serves only to vary the digit.
        for (int i = 0; body.size() < size; ++i) {
            body += "Zeile " + std::to_string(i % 10) + ", mit; Text \xC3\xA4\r\n";
        }
        auto event = std::make_unique<Component>(kComponentVEvent);
        event->AddTextProperty(kPropertyUid, "long");
        event->AddTextProperty(kPropertyDescription, body.c_str());
        auto calendar = std::make_unique<Component>(kComponentVCalendar);
        calendar->AddTextProperty(kPropertyVersion, "2.0");
        // AddComponent takes the event over, hence the release.
        calendar->AddComponent(event.release());
        StringStream stream;
        ASSERT_EQ(calendar->Write(&stream, nullptr), 0);
        (void)stream.Seek(0, 0);
        CalLexer lexer;
        std::unique_ptr<Component> read(lexer.Parse(&stream, false));
        ASSERT_NE(read, nullptr);
        const Component* readEvent = read->GetComponent(kComponentVEvent);
        ASSERT_NE(readEvent, nullptr);
        const char* text = readEvent->GetPropertyText(kPropertyDescription, "");
        // On a mismatch only the two lengths are printed, not up to 300000 bytes of text. A
        // shorter first number points to a lost piece, equal ones to changed characters.
        EXPECT_TRUE(text == body) << std::strlen(text) << " of " << body.size();
    }
}

// The reader, counting the scanner's reads and the bytes it was handed.
class CountingLexer final : public CalLexer {
public:
    // Counts every call, including one that finds the input at its end and hands over nothing.
    int reads = 0;
    std::int64_t handed = 0;

protected:
    int LexerInput(char* buffer, int size) override {
        ++reads;
        // The base class does the work and its answer is passed on unchanged, so the scan behaves
        // as it would without the counting.
        const int count = CalLexer::LexerInput(buffer, size);
        handed += count;
        return count;
    }
};

// A VJOURNAL with `line` folded every 74 octets, inside characters too, and a SUMMARY after it.
std::string JournalWithLine(const std::string& line) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VJOURNAL\r\n";
    // Each pass puts out one physical line. All but the first start with the blank that marks a
    // continuation, which unfolding removes again. The last piece may be shorter than 74, as
    // append stops at the end of `line`.
    for (std::size_t at = 0; at < line.size(); at += 74) {
        text.append(at == 0 ? "" : " ").append(line, at, 74).append("\r\n");
    }
    return text + "SUMMARY:after\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n";
}

// A DESCRIPTION line of 2 MiB, twice what is kept, is cut at a code point below 1 MiB; the
// scanner takes it in reads that grow with its buffer. It rescans the token it is in after every
// read, so reads of one piece of a line each (more than a hundred here) made the scan of a long
// line quadratic in its length.
TEST(CalendarReader, ALineOfMegabytesIsReadInAFewGrowingReads) {
    // The three-byte character starts one byte below the limit, so the limit falls inside it. It
    // has to go as a whole, which leaves kMaxDescriptionText - 1 bytes. The line stays below
    // kMostLineBytes, so this cut is the one made to the description's text, not the one made to
    // an overlong line.
    const std::string description =
        std::string(kMaxDescriptionText - 1, 'a') + "\xE2\x82\xAC" + std::string(kMaxDescriptionText, 'b');
    const std::string text = JournalWithLine("DESCRIPTION:" + description);
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    CountingLexer lexer;
    std::unique_ptr<Component> read(lexer.Parse(&stream, false));
    ASSERT_NE(read, nullptr);
    const Component* journal = read->GetComponent(kComponentVJournal);
    ASSERT_NE(journal, nullptr);
    const std::string kept = journal->GetPropertyText(kPropertyDescription, "");
    EXPECT_EQ(kept.size(), kMaxDescriptionText - 1);
    EXPECT_TRUE(kept == description.substr(0, kMaxDescriptionText - 1));
    // The SUMMARY shows that the scanner found the end of the long line and went on normally after
    // it.
    EXPECT_STREQ(journal->GetPropertyText(kPropertySummary, ""), "after");
    // At most 23 reads for some 2 MiB means more than 90000 bytes a read on average, which is
    // reached only if the reads grow with the buffer.
    EXPECT_LT(lexer.reads, 24) << lexer.reads;
}

// A line longer than the scanner is handed is cut there, logged, and the rest of it dropped up to
// its line end: the DESCRIPTION keeps its 1 MiB and the line after it reads as ever.
TEST(CalendarReader, ALineIsHandedToTheScannerUpToItsLimit) {
    // Two limits apply in turn: of the 5 MiB line the scanner gets 3 MiB, and of those the
    // DESCRIPTION keeps 1 MiB.
    const std::string text = JournalWithLine("DESCRIPTION:" + std::string(5u << 20, 'd'));
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    sorvan::testing::ScopedLogCapture log;
    CountingLexer lexer;
    std::unique_ptr<Component> read(lexer.Parse(&stream, false));
    ASSERT_NE(read, nullptr);
    const Component* journal = read->GetComponent(kComponentVJournal);
    ASSERT_NE(journal, nullptr);
    EXPECT_EQ(std::string(journal->GetPropertyText(kPropertyDescription, "")),
              std::string(kMaxDescriptionText, 'd'));
    // The line end must survive although the rest of the line is dropped; otherwise the SUMMARY
    // would be taken for more of the DESCRIPTION.
    EXPECT_STREQ(journal->GetPropertyText(kPropertySummary, ""), "after");
    // The other six lines come to 90 bytes with their line ends, so 200 is ample room for them,
    // while the 2 MiB that must be dropped would far exceed it.
    EXPECT_LT(lexer.handed, CalLexer::kMostLineBytes + 200);
    int cuts = 0;
    for (const sorvan::testing::CapturedLine& line : log.Lines()) {
        cuts += line.text.find("CALENDAR: a line longer than") != std::string::npos ? 1 : 0;
    }
    // The dropped rest arrives in many pieces, but the message has to appear once for the line and
    // not once for each piece.
    EXPECT_EQ(cuts, 1);
}

}  // namespace
}  // namespace sorvan::Calendar
