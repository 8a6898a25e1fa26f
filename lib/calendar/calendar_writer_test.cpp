// The calendar writer: folding, escaping, parameters and the order of a written tree.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/calendar/cal_address_value.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/folded_line_writer.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/recur_value.h"
#include "lib/calendar/str_value.h"

namespace sorvan::Calendar {
namespace {

// Builds properties, parameters and trees in memory, writes them into a string stream and compares
// the result with the full expected text. Folding checks cut that text into physical lines with
// Physical, while one test drives the folding writer directly. Lines itself expects the write to
// succeed, so the cases that must fail call Write themselves and look at its result.
std::string Lines(Obj& object) {
    StringStream stream;
    EXPECT_EQ(object.Write(&stream, nullptr), 0);
    return std::string(stream.Text());
}

// Splits at CR LF and drops the pair, but keeps the blank that opens a continuation line, so the
// sizes of the pieces count that blank.
std::vector<std::string> Physical(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // For "A\r\nB\r\n" the pieces start at 0 and 3 and the loop leaves at 6, the size of the text;
    // a missing final CR LF would leave it short of the size.
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        lines.push_back(text.substr(at, end - at));
    }
    EXPECT_EQ(at, text.size()) << "text does not end with CR LF";
    return lines;
}

TEST(FoldedLineWriter, FoldsAt73Octets) {
    // The name and colon take 12 octets, so the unfolded line has 200. The first line holds 12 +
    // 61 = 73 of them, the second a blank and 72 more, and the third the remaining 55.
    Property description(kPropertyDescription, new StrValueRelaxed(std::string(200 - 12, 'a').c_str()));
    const auto lines = Physical(Lines(description));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "DESCRIPTION:" + std::string(61, 'a'));
    EXPECT_EQ(lines[1], " " + std::string(72, 'a'));
    EXPECT_EQ(lines[2], " " + std::string(55, 'a'));

    // Ending exactly at octet 73: no empty continuation line.
    Property exact(kPropertySummary, new StrValueRelaxed(std::string(73 - 8, 'b').c_str()));
    EXPECT_EQ(Lines(exact), "SUMMARY:" + std::string(65, 'b') + "\r\n");
}

TEST(FoldedLineWriter, NeverSplitsUtf8) {
    // A two-octet character at octets 73 and 74 moves to the next line.
    Property summary(kPropertySummary,
                     new StrValueRelaxed((std::string(64, 'x') + "\xC3\xA9" + "yz").c_str()));
    auto lines = Physical(Lines(summary));
    ASSERT_EQ(lines.size(), 2u);
    // "SUMMARY:" and 64 letters make 72 octets. One more would fit, but the character needs two,
    // so the line ends one octet early.
    EXPECT_EQ(lines[0].size(), 72u);
    EXPECT_EQ(lines[1], " \xC3\xA9yz");

    // Every position of 1- to 4-octet characters across many folds.
    const char* pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x93\x85"};
    // Each shift puts more hyphens in front and also starts the cycle of pieces elsewhere, so the
    // folds meet the characters at different offsets.
    for (int shift = 0; shift < 8; ++shift) {
        std::string text(shift, '-');
        for (int i = 0; i < 300; ++i) {
            // Since 7 leaves 3 when divided by 4, the index steps backwards through the pieces:
            // with shift 0 the lengths run 1, 4, 3, 2 and repeat. The 300 characters come to 750
            // octets, enough for at least ten folds.
            text += pieces[(i * 7 + shift) % 4];
        }
        Property property(kPropertyDescription, new StrValueRelaxed(text.c_str()));
        std::string unfolded;
        for (const std::string& line : Physical(Lines(property))) {
            EXPECT_LE(line.size(), 73u);
            // A line may end in a continuation octet but not in a lead octet (top bits 11), which
            // would mean a cut right after the start of a character.
            EXPECT_TRUE(line.empty() || (static_cast<unsigned char>(line.back()) & 0xC0) != 0xC0) << shift;
            // The first octet of content must not be a continuation octet (top bits 10), which
            // also catches cuts further inside a character. Only the first line has its content at
            // index 0; later ones have the fold's blank there.
            EXPECT_NE(static_cast<unsigned char>(line[unfolded.empty() ? 0 : 1]) & 0xC0, 0x80u) << shift;
            unfolded += unfolded.empty() ? line : line.substr(1);
        }
        EXPECT_EQ(unfolded, "DESCRIPTION:" + text);
    }
}

TEST(FoldedLineWriter, LineBreaksGoOutWhole) {
    struct Case {
        std::string written;
        std::string expected;
    };
    const std::string a72(72, 'a');
    const std::string a73(73, 'a');
    // A break in the text itself ends the line, so a full line followed by CR LF gets no fold of
    // its own. The last case is the contrast: a 74th octet with no break before it is moved behind
    // "\r\n ".
    const Case cases[] = {
        {a72 + "\r\n" + "b", a72 + "\r\n" + "b"},  // CR at octet 73, LF after it
        {a73 + "\r\nb", a73 + "\r\nb"},            // the break starts right after a full line
        {std::string(71, 'a') + "\r\nb", std::string(71, 'a') + "\r\nb"},
        {a73 + "b", a73 + "\r\n b"},
    };
    for (const Case& c : cases) {
        StringStream target;
        FoldedLineWriter writer(&target);
        // The result counts the caller's octets and not those added by folding: for 73 letters and
        // "b" it is 74, although 77 octets reach the target.
        EXPECT_EQ(writer.Write(c.written.data(), static_cast<std::int32_t>(c.written.size())),
                  static_cast<std::int32_t>(c.written.size()));
        EXPECT_EQ(std::string(target.Text()), c.expected);
    }
    StringStream target;
    FoldedLineWriter writer(&target);
    char buffer[4];
    EXPECT_EQ(writer.Read(buffer, 4), -1);
}

TEST(CalendarWriter, EscapingFollowsTheProperty) {
    const char* text = "a,b;c\\d\r\ne";
    Property summary(kPropertySummary, new StrValueRelaxed(text));
    // The CR LF pair becomes a single "\n" of two characters, and the lone backslash is doubled.
    EXPECT_EQ(Lines(summary), "SUMMARY:a\\,b\\;c\\\\d\\ne\r\n");
    Property attach(kPropertyAttach, new StrValueRelaxed("a,b;c\\d"));
    EXPECT_EQ(Lines(attach), "ATTACH:a,b;c\\d\r\n");
    // Without a value the line is still written, with nothing after the colon.
    Property empty(kPropertyDescription);
    EXPECT_EQ(Lines(empty), "DESCRIPTION:\r\n");
    // Mended: TEXT values are read unescaped, so they are written escaped in every property (a
    // "," in a UID made our own output unreadable); URIs and relaxed text stay as they are.
    Property uid(kPropertyUid, new StrValueRestricted("a,b;c\\d"));
    EXPECT_EQ(Lines(uid), "UID:a\\,b\\;c\\\\d\r\n");
    // The value is of the same class as the UID's above, so the different result comes from the
    // property kind alone.
    Property url(kPropertyUrl, new StrValueRestricted("http://x/?a=1,2"));
    EXPECT_EQ(Lines(url), "URL:http://x/?a=1,2\r\n");
    Property categories(kPropertyCategories, new StrValueRestricted("one"));
    // The comma between two values is a separator written by the property, so it is not escaped as
    // a comma inside a value would be.
    categories.AddValue(new StrValueRestricted("two"), 0);
    EXPECT_EQ(Lines(categories), "CATEGORIES:one,two\r\n");
}

TEST(CalendarWriter, Parameters) {
    struct Case {
        const char* what;
        // A bare pointer that the loop below takes over; each parameter is deleted after its one
        // check.
        Parameter* parameter;
        const char* expected;
    };
    auto* twoAddresses = new CalAddressValue("a@example.com");
    // A chain of two values in one parameter: each gets its own quotes, and the comma stands
    // between them.
    twoAddresses->SetNext(new CalAddressValue("b@example.com"), false);
    auto* title = new CustomParameter("X-TITLE");
    title->AddValue(new StrValueRestricted("Dr. \"No\", MD\r\n"), false);
    auto* otherTitle = new CustomParameter("X-TITLE");
    otherTitle->AddValue(new IntValue(5), false);
    auto* custom = new CustomParameter("X-Custom");
    custom->AddValue(new StrValueRestricted("a:b"), false);
    auto* plainCustom = new CustomParameter("X-PLAIN");
    // The literal caret has to be doubled, or "^n" would read back as a line break. The inner
    // quotes turn into "^'", and as no colon, semicolon or comma is left, no outer quotes are
    // added.
    plainCustom->AddValue(new StrValueRestricted("caret^n \"q\""), false);
    auto* emptyCustom = new CustomParameter("X-EMPTY");
    // For enumerated parameters the number picks the word, so 1 gives ACCEPTED and 6 gives
    // IN-PROCESS for PARTSTAT. The same address class is written with "mailto:" under DELEGATED-TO
    // and without it under EMAIL.
    const Case cases[] = {
        {"CN text", new Parameter(kParameterCn, new StrValueRestricted("Doe, Jane")), ";CN=\"Doe, Jane\""},
        {"CN quoted text", new Parameter(kParameterCn, new QuotedStrValue("\"Jane\"")), ";CN=\"Jane\""},
        {"CN inner quote", new Parameter(kParameterCn, new StrValueRestricted("Jane \"JD\" Doe")),
         ";CN=\"Jane ^'JD^' Doe\""},
        {"CN line break", new Parameter(kParameterCn, new StrValueRestricted("a\r\nb")), ";CN=\"a^nb\""},
        {"PARTSTAT word", new Parameter(kParameterPartStat, std::int32_t{1}), ";PARTSTAT=ACCEPTED"},
        {"PARTSTAT in process", new Parameter(kParameterPartStat, std::int32_t{6}), ";PARTSTAT=IN-PROCESS"},
        {"ENCODING 8BIT", new Parameter(kParameterEncoding, std::int32_t{0}), ";ENCODING=8BIT"},
        {"VALUE DATE", new Parameter(kParameterValue, std::int32_t{kValueDate}), ";VALUE=DATE"},
        {"delegates", new Parameter(kParameterDelegatedTo, twoAddresses),
         ";DELEGATED-TO=\"mailto:a@example.com\",\"mailto:b@example.com\""},
        {"EMAIL", new Parameter(kParameterEmail, new CalAddressValue("a@example.com")),
         ";EMAIL=a@example.com"},
        {"TZID bare", new Parameter(kParameterTzId, new StrValueRestricted("Europe/Berlin")),
         ";TZID=Europe/Berlin"},
        {"TZID with comma", new Parameter(kParameterTzId, new StrValueRestricted("GMT+01:00, Berlin")),
         ";TZID=\"GMT+01:00, Berlin\""},
        {"X-TITLE", title, ";X-TITLE=\"Dr. ^'No^'\\, MD\\n\""},
        {"X-TITLE number", otherTitle, ";X-TITLE=\"\""},
        {"custom colon", custom, ";X-Custom=\"a:b\""},
        {"custom carets", plainCustom, ";X-PLAIN=caret^^n ^'q^'"},
        {"custom empty", emptyCustom, ";X-EMPTY="},
        {"enum -1", new Parameter(kParameterRole, std::int32_t{-1}), ";ROLE="},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Parameter> owned(c.parameter);
        StringStream stream;
        EXPECT_EQ(c.parameter->Write(&stream, nullptr), 0) << c.what;
        EXPECT_EQ(std::string(stream.Text()), c.expected) << c.what;
    }
    // RSVP has no word for index 2, so the write fails; the property below has to pass that
    // failure on.
    Parameter rsvp(kParameterRsvp, std::int32_t{2});
    StringStream stream;
    EXPECT_EQ(rsvp.Write(&stream, nullptr), -1);
    Property attendee(kPropertyAttendee, new CalAddressValue("jane@example.com"));
    attendee.AddParameter(new Parameter(kParameterRsvp, std::int32_t{2}));
    StringStream failed;
    EXPECT_EQ(attendee.Write(&failed, nullptr), -1);

    Property organizer(kPropertyOrganizer, new CalAddressValue("boss@example.com"));
    // Added first but written last, since parameters go out by kind and not in the order of
    // adding. "Boss" is quoted although it holds no special character, because CN is.
    organizer.AddParameter(new CustomParameter("X-A"));
    organizer.AddParameter(new Parameter(kParameterCn, new StrValueRestricted("Boss")));
    EXPECT_EQ(Lines(organizer), "ORGANIZER;CN=\"Boss\";X-A=:mailto:boss@example.com\r\n");
}

TEST(CalendarWriter, ComponentsInKindOrderWithOffsets) {
    Component calendar(kComponentVCalendar);
    calendar.AddTextProperty(kPropertyVersion, "2.0");
    calendar.AddTextProperty(kPropertyProdId, "-//Sorvan//Test//EN");
    // Added last, yet written as the first property of the calendar, which shows the order by
    // kind.
    calendar.AddValueProperty(kPropertyMethod, new MethodValue(1));
    auto* event = new Component(kComponentVEvent);
    event->AddTextProperty(kPropertyUid, "1");
    auto* rule = new RecurValue();
    // Only the frequency is set; the INTERVAL=1 and WKST=SU expected below are what the rule
    // writes by default.
    rule->SetFreq(kFreqWeekly);
    event->AddValueProperty(kPropertyRRule, rule);
    event->AddValueProperty(kPropertyDtStart, new DateTimeValue(2024, 1, 2, 3, 4, 5, true));
    auto* alarm = new Component(kComponentVAlarm);
    alarm->AddTextProperty(kPropertyAction, "DISPLAY");
    event->AddComponent(alarm);
    // The event and alarm pointers are used again after being handed over, so the tree has to keep
    // these very objects: their offsets are read from them below.
    calendar.AddComponent(event);
    const std::string text = Lines(calendar);
    EXPECT_EQ(text,
              "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nPRODID:-//Sorvan//Test//EN\r\nVERSION:2.0\r\n"
              "BEGIN:VEVENT\r\nDTSTART:20240102T030405Z\r\nUID:1\r\nRRULE:FREQ=WEEKLY;INTERVAL=1;WKST=SU\r\n"
              "BEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(calendar.GetTextBegin(), 0);
    EXPECT_EQ(calendar.GetTextEnd(), static_cast<std::int32_t>(text.size()));
    EXPECT_EQ(event->GetTextBegin(), static_cast<std::int32_t>(text.find("BEGIN:VEVENT")));
    // The end offset lies just past the component's own last CR LF, here where "END:VCALENDAR"
    // begins. Offsets of nested components count from the start of the whole text, not from their
    // parent.
    EXPECT_EQ(event->GetTextEnd(), static_cast<std::int32_t>(text.find("END:VCALENDAR")));
    EXPECT_EQ(alarm->GetTextBegin(), static_cast<std::int32_t>(text.find("BEGIN:VALARM")));
}

TEST(CalendarWriter, FailingPropertyStillEndsTheComponent) {
    Component event(kComponentVEvent);
    event.AddTextProperty(kPropertyUid, "1");
    Property* attendee = event.AddValueProperty(kPropertyAttendee, new CalAddressValue("a@example.com"));
    attendee->AddParameter(new Parameter(kParameterRsvp, std::int32_t{9}));
    // The alarm must not show up in the output, as nested components are skipped once a property
    // has failed.
    event.AddComponent(new Component(kComponentVAlarm));
    StringStream stream;
    EXPECT_EQ(event.Write(&stream, nullptr), -1);
    // ATTENDEE comes before UID by kind, so the UID is missing as well. "RSVP=" is already out
    // when the lookup of word 9 fails, and the closing "END:" follows it directly, without a name
    // or line end.
    EXPECT_EQ(std::string(stream.Text()), "BEGIN:VEVENT\r\nATTENDEE;RSVP=END:");
}

}  // namespace
}  // namespace sorvan::Calendar
