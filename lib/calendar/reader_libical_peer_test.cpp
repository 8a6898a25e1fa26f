// The reader and writer against libical, an independent implementation: calendars libical
// writes are read by us to the same structure, libical reads what we write back to the same
// structure, and RFC 5545's recurrence rules keep their occurrences through us in libical and in
// python3-dateutil.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/calendar/calendar_reader_support.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/recur_value.h"
#include "lib/calendar/rfc_recurrence_rules.h"
#include "lib/calendar/str_value.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan::Calendar {
namespace {

using testing::kRfcRules;
using testing::Read;
using testing::WriteText;

// Makes IcalComponent release a parsed tree with icalcomponent_free, which also frees its
// properties and sub-components. The child and property pointers taken from a tree are borrowed
// and must not be freed or used after it.
struct ComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using IcalComponent = std::unique_ptr<icalcomponent, ComponentFree>;

// Undoes iCalendar line folding: a CR LF followed by one space or tab vanishes, so "AB\r\n CD"
// becomes "ABCD". Line breaks at the very end are dropped too, so a text with a final CR LF equals
// one without.
std::string Unfold(std::string text) {
    std::string unfolded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The size test comes before text[i + 2] is read, so a CR LF that ends the text is copied
        // as it stands and left to the trimming below.
        if (text.compare(i, 2, "\r\n") == 0 && i + 2 < text.size() &&
            (text[i + 2] == ' ' || text[i + 2] == '\t')) {
            // Two here and one from the loop's own ++i skip CR, LF and the blank together.
            i += 2;
            continue;
        }
        unfolded.push_back(text[i]);
    }
    while (!unfolded.empty() && (unfolded.back() == '\n' || unfolded.back() == '\r')) {
        unfolded.pop_back();
    }
    return unfolded;
}

// A component as libical holds it, independent of the order of properties, parameters and
// sub-components: "NAME{property|property|...}{child}{child}" with everything sorted.
std::string Canon(icalcomponent* component) {
    std::vector<std::string> properties;
    for (icalproperty* property = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY);
         property != nullptr; property = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY)) {
        std::vector<std::string> parameters;
        for (icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_ANY_PARAMETER);
             parameter != nullptr;
             parameter = icalproperty_get_next_parameter(property, ICAL_ANY_PARAMETER)) {
            // libical owns the returned text and reuses such buffers, so it is copied into a
            // std::string at once.
            std::string text = icalparameter_as_ical_string(parameter);
            // Quotes are the writer's choice where none are needed.
            text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
            parameters.push_back(text);
        }
        std::sort(parameters.begin(), parameters.end());
        std::string line = icalproperty_get_property_name(property);
        for (const std::string& parameter : parameters) {
            line += ";" + parameter;
        }
        const icalvalue* value = icalproperty_get_value(property);
        // A property without a value keeps its colon and gets an empty text, since a null must not
        // reach std::string.
        line += ":" + std::string(value != nullptr ? icalvalue_as_ical_string(value) : "");
        properties.push_back(Unfold(line));
    }
    std::sort(properties.begin(), properties.end());
    std::vector<std::string> children;
    // libical keeps the position of such a walk inside the component itself. The recursion is
    // allowed in the loop because Canon walks the child's own lists and leaves this component's
    // position alone.
    for (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT);
         child != nullptr; child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
        children.push_back(Canon(child));
    }
    std::sort(children.begin(), children.end());
    // A calendar with one event comes out in the form
    // "VCALENDAR{METHOD:REQUEST|VERSION:2.0|}{VEVENT{...|}}". Children are sorted by their whole
    // canonical text, so equal trees give equal strings at every depth.
    std::string text = std::string(icalcomponent_kind_to_string(icalcomponent_isa(component))) + "{";
    for (const std::string& property : properties) {
        text += property + "|";
    }
    text += "}";
    for (const std::string& child : children) {
        text += "{" + child + "}";
    }
    return text;
}

// Makes random but well-formed calendars from one seeded engine. Each draw advances that engine,
// so the seed fixes the whole series of calendars, and adding, removing or reordering a draw
// changes everything generated after it.
class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    // Gives 0 to below - 1, both included. `below` must be at least 1, because the distribution
    // needs a range that is not reversed.
    int Pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
    // Pick(100) gives 0 to 99, so Chance(30) is true for the 30 values 0 to 29.
    bool Chance(int percent) { return Pick(100) < percent; }

    // Escaped TEXT of up to `most` pieces, rich in what iCalendar treats specially.
    std::string Text(int most, bool lineBreaks = true) {
        static const char* const kPieces[] = {"a",
                                              "Z",
                                              "7",
                                              " ",
                                              ",",
                                              ";",
                                              ":",
                                              "\\\\",
                                              "\\,",
                                              "\\;",
                                              "\xC3\xA9",
                                              "\xE2\x82\xAC",
                                              "\xF0\x9F\x93\x85",
                                              "\xD0\xB6",
                                              "\\n"};
        // The leading "t" keeps the text from being empty or starting with a blank. Text(30) then
        // adds 0 to 29 pieces, some of them UTF-8 characters of two to four bytes that a fold must
        // not split.
        std::string text = "t";
        for (int n = Pick(most); n > 0; --n) {
            // The escaped line break is the last of the 15 pieces, so drawing from 14 leaves out
            // just that one. It has to stay last in the table.
            const int piece = Pick(lineBreaks ? 15 : 14);
            // A bare "," or ";" is escaped in a TEXT value.
            text += piece == 4 ? "\\," : piece == 5 ? "\\;" : kPieces[piece];
        }
        return text;
    }

    // A parameter value that needs quotes (a comma, a colon) but holds no quote or caret.
    std::string Name() {
        static const char* const kNames[] = {"Doe, Jane", "M\xC3\xBCller; Karl", "Dr. Who: The Doctor",
                                             "\xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E", "Plain"};
        // The bound repeats the length of the table, so an entry added to the table is not drawn
        // until the bound grows with it. The same holds for the other tables of this class.
        return kNames[Pick(5)];
    }

    // A date-time without zone from 2010 to 2029, such as "20170305T091500"; callers append "Z"
    // for UTC. Days stop at 28 so that each month of each year has them.
    std::string Stamp() {
        char text[80];  // room for six ints of any value
        // The six draws are arguments of one call, and C++ leaves their order of evaluation open.
        // The same seed can therefore give other stamps with another compiler.
        std::snprintf(text, sizeof text, "20%02d%02d%02dT%02d%02d%02d", 10 + Pick(20), 1 + Pick(12),
                      1 + Pick(28), Pick(24), Pick(60), Pick(60));
        return text;
    }

    // Keeps the eight characters before the "T". All six draws of Stamp are still made.
    std::string Date() { return Stamp().substr(0, 8); }

    std::string Duration() {
        static const char* const kDurations[] = {"PT15M", "-PT15M",  "P1D", "PT1H30M",
                                                 "P2W",   "-P1DT2H", "PT0S"};
        return kDurations[Pick(7)];
    }

    // The elements of each list stand in ascending order here, and that matters: Canon compares
    // rule texts without sorting inside them, while our writer puts out its lists sorted. A rule
    // with "BYMONTHDAY=15,1" would come back as "1,15" and fail the comparison.
    std::string Rule() {
        static const char* const kRules[] = {
            "FREQ=DAILY;COUNT=10",
            "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR;WKST=SU",
            "FREQ=MONTHLY;BYDAY=-1FR;UNTIL=20301231T000000Z",
            "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
            "FREQ=MONTHLY;BYMONTHDAY=1,15;COUNT=365",
            "FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8",
            "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2",
            "FREQ=HOURLY;INTERVAL=3;BYMINUTE=0,30",
        };
        return kRules[Pick(8)];
    }

    // Builds a whole property line for either ORGANIZER or ATTENDEE; only the latter gets the
    // participation parameters. CN is quoted even for a name that needs no quotes, which is one
    // case where Canon's removal of quotes counts.
    std::string Attendee(const char* property) {
        static const char* const kPartStat[] = {"NEEDS-ACTION", "ACCEPTED", "DECLINED", "TENTATIVE",
                                                "DELEGATED"};
        static const char* const kRole[] = {"CHAIR", "REQ-PARTICIPANT", "OPT-PARTICIPANT", "NON-PARTICIPANT"};
        std::string line = std::string(property) + ";CN=\"" + Name() + "\"";
        if (std::string(property) == "ATTENDEE") {
            line += std::string(";PARTSTAT=") + kPartStat[Pick(5)] + ";ROLE=" + kRole[Pick(4)];
            line += Chance(50) ? ";RSVP=TRUE" : ";CUTYPE=INDIVIDUAL";
            if (Chance(30)) {
                // The value is a URI with a colon, which a parameter can hold only inside quotes.
                line += ";DELEGATED-TO=\"mailto:d" + std::to_string(Pick(9)) + "@example.org\"";
            }
        }
        return line + ":mailto:u" + std::to_string(Pick(1000)) + "@example.com";
    }

    // Appends the properties that events, to-dos and journals share. The caller has already pushed
    // the BEGIN line and pushes END afterwards. Lines go in without folds or line ends; Calendar
    // adds the CR LF.
    void Common(std::vector<std::string>* lines) {
        // The number is a full 32-bit draw, so two components of one calendar hardly ever share a
        // UID. The test relies on the UID to find our counterpart of libical's component.
        lines->push_back("UID:" + std::to_string(random_()) + "@example.com");
        lines->push_back("DTSTAMP:" + Stamp() + "Z");
        lines->push_back("SUMMARY:" + Text(30));
        if (Chance(70)) {
            // Up to 249 pieces, often far more than one physical line holds, so that the writer
            // has to fold, and often near a multi-byte character.
            lines->push_back("DESCRIPTION:" + Text(250));
        }
        if (Chance(40)) {
            lines->push_back("LOCATION:" + Text(20));
        }
        if (Chance(50)) {
            lines->push_back("CATEGORIES:work,home");
        }
        if (Chance(40)) {
            lines->push_back("CLASS:" + std::string(Chance(50) ? "PUBLIC" : "PRIVATE"));
        }
        if (Chance(40)) {
            lines->push_back("SEQUENCE:" + std::to_string(Pick(20)));
        }
        lines->push_back(Attendee("ORGANIZER"));
        for (int n = Pick(4); n > 0; --n) {
            lines->push_back(Attendee("ATTENDEE"));
        }
        if (Chance(30)) {
            lines->push_back("X-SORVAN-TEST;X-P=" + std::to_string(Pick(9)) + ":" + Text(10, false));
        }
    }

    // Must be called between the BEGIN and END lines of the enclosing component, because the alarm
    // becomes its sub-component simply by standing there.
    void Alarm(std::vector<std::string>* lines) {
        lines->push_back("BEGIN:VALARM");
        lines->push_back("ACTION:DISPLAY");
        lines->push_back(Chance(50) ? "TRIGGER:" + Duration() : "TRIGGER;RELATED=END:" + Duration());
        lines->push_back("DESCRIPTION:" + Text(20));
        lines->push_back("END:VALARM");
    }

    // Collects unfolded lines and joins them at the end with CR LF after each. A calendar holds
    // one to three components, so the test always finds a real component in it besides a possible
    // time zone.
    std::string Calendar() {
        std::vector<std::string> lines = {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Peer//Generated//EN"};
        if (Chance(50)) {
            lines.push_back("METHOD:REQUEST");
        }
        // Drawn independently of the events, which may name Europe/Berlin either way. Some
        // calendars therefore use a TZID that they do not define.
        if (Chance(60)) {
            lines.insert(
                lines.end(),
                {"BEGIN:VTIMEZONE", "TZID:Europe/Berlin", "BEGIN:DAYLIGHT", "DTSTART:19810329T020000",
                 "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
                 "TZNAME:CEST", "END:DAYLIGHT", "BEGIN:STANDARD", "DTSTART:19961027T030000",
                 "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100", "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU",
                 "TZNAME:CET", "END:STANDARD", "END:VTIMEZONE"});
        }
        for (int n = 1 + Pick(3); n > 0; --n) {
            switch (Pick(4)) {
                case 0:
                    lines.push_back("BEGIN:VEVENT");
                    Common(&lines);
                    lines.push_back(Chance(50) ? "DTSTART;TZID=Europe/Berlin:" + Stamp()
                                               : "DTSTART:" + Stamp() + "Z");
                    // The end is drawn without regard to the start and can lie before it. That
                    // does no harm here, because the test compares structure and text and computes
                    // no times from them.
                    lines.push_back(Chance(50) ? "DTEND:" + Stamp() + "Z" : "DURATION:" + Duration());
                    if (Chance(60)) {
                        lines.push_back("RRULE:" + Rule());
                        lines.push_back("EXDATE:" + Stamp() + "Z," + Stamp() + "Z");
                    }
                    if (Chance(30)) {
                        lines.push_back("TRANSP:OPAQUE");
                        lines.push_back("PRIORITY:" + std::to_string(Pick(10)));
                        lines.push_back("GEO:48.1;11.5");
                        lines.push_back("STATUS:CONFIRMED");
                    }
                    if (Chance(60)) {
                        Alarm(&lines);
                    }
                    lines.push_back("END:VEVENT");
                    break;
                case 1:
                    lines.push_back("BEGIN:VTODO");
                    Common(&lines);
                    lines.push_back("DUE;VALUE=DATE:" + Date());
                    lines.push_back("PERCENT-COMPLETE:" + std::to_string(Pick(101)));
                    lines.push_back("STATUS:IN-PROCESS");
                    if (Chance(50)) {
                        lines.push_back("COMPLETED:" + Stamp() + "Z");
                    }
                    if (Chance(50)) {
                        Alarm(&lines);
                    }
                    lines.push_back("END:VTODO");
                    break;
                case 2:
                    lines.push_back("BEGIN:VJOURNAL");
                    Common(&lines);
                    lines.push_back("DTSTART;VALUE=DATE:" + Date());
                    lines.push_back("END:VJOURNAL");
                    break;
                default:
                    // Does without Common, so it has no SUMMARY and the summary check of the test
                    // passes it by. Its UIDs come from just 100 values, so two in one calendar can
                    // agree; the test compares the first component on either side.
                    lines.push_back("BEGIN:VFREEBUSY");
                    lines.push_back("UID:fb" + std::to_string(Pick(100)));
                    lines.push_back("DTSTAMP:" + Stamp() + "Z");
                    lines.push_back(Attendee("ORGANIZER"));
                    // The two FREEBUSY lines cover both forms of a period: start with end, and
                    // start with duration.
                    lines.push_back("FREEBUSY;FBTYPE=BUSY:" + Stamp() + "Z/" + Stamp() + "Z");
                    lines.push_back("FREEBUSY;FBTYPE=BUSY-TENTATIVE:" + Stamp() + "Z/PT1H");
                    lines.push_back("END:VFREEBUSY");
                    break;
            }
        }
        lines.push_back("END:VCALENDAR");
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\r\n";
        }
        return text;
    }

private:
    std::mt19937 random_;
};

// Physical lines of at most 73 octets, folds never inside a UTF-8 sequence.
void ExpectFolded(const std::string& text) {
    // `at` is the start of the next line still to be checked. After the loop it equals the size of
    // the text only if nothing follows the last CR LF.
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string line = text.substr(at, end - at);
        // The line was cut before its CR LF, so the 73 octets do not include the line break but do
        // include the blank that opens a continuation line.
        EXPECT_LE(line.size(), 73u) << line;
        if (!line.empty() && line[0] == ' ') {
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so one right after the fold's
            // blank means that a character was cut. A line holding nothing but the blank is
            // checked with a harmless 'a' instead.
            EXPECT_NE(static_cast<unsigned char>(line.size() > 1 ? line[1] : 'a') & 0xC0, 0x80u) << line;
        }
        if (!line.empty()) {
            const auto last = static_cast<unsigned char>(line.back());
            // Catches a cut right after a lead byte: C3 A9 split in two leaves C3 at the end of
            // the line. A cut later in a longer character ends in a continuation byte and shows
            // only in the check above.
            EXPECT_FALSE(last >= 0xC0) << line;
        }
    }
    EXPECT_EQ(at, text.size());
}

// Each round goes from generated text through libical, our reader, our writer and back into
// libical, and compares the first and last libical trees by Canon. The ASSERT lines end the whole
// test, not just the round, so later rounds do not run after such a failure.
TEST(LibicalPeer, GeneratedCalendarsBothWays) {
    const unsigned seed = 7986;
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator generate(seed);
    for (int round = 0; round < 150; ++round) {
        const std::string generated = generate.Calendar();
        IcalComponent original(icalparser_parse_string(generated.c_str()));
        ASSERT_NE(original, nullptr) << generated;
        // Our reader gets libical's rendering and not the generated text, so it meets line folds
        // and quoting as another implementation writes them.
        const std::string theirs = icalcomponent_as_ical_string(original.get());

        std::unique_ptr<Component> ours = Read(theirs);
        ASSERT_NE(ours, nullptr) << theirs;
        const std::string written = WriteText(*ours);
        ExpectFolded(written);

        std::unique_ptr<Component> again = Read(written);
        ASSERT_NE(again, nullptr) << written;
        // Writing must be stable: what we read from our own output has to give the same bytes
        // again.
        EXPECT_EQ(WriteText(*again), written);

        IcalComponent back(icalparser_parse_string(written.c_str()));
        ASSERT_NE(back, nullptr) << written;
        const std::string backText = icalcomponent_as_ical_string(back.get());
        // libical does not fail on a property it cannot parse but records an X-LIC-ERROR property
        // in the tree, so a non-null result alone proves little.
        EXPECT_EQ(backText.find("X-LIC-ERROR"), std::string::npos) << backText;
        ASSERT_EQ(Canon(back.get()), Canon(original.get())) << theirs << "\n----\n" << written;

        // The texts we hold are libical's, line breaks read as CR LF.
        icalcomponent* theirEvent = icalcomponent_get_first_real_component(original.get());
        // The generator makes only these four kinds, which is why the last one needs no test.
        const int kind = icalcomponent_isa(theirEvent) == ICAL_VEVENT_COMPONENT     ? kComponentVEvent
                         : icalcomponent_isa(theirEvent) == ICAL_VTODO_COMPONENT    ? kComponentVTodo
                         : icalcomponent_isa(theirEvent) == ICAL_VJOURNAL_COMPONENT ? kComponentVJournal
                                                                                    : kComponentVFreeBusy;
        Component* ourEvent = nullptr;
        Iterator* cursor = nullptr;
        for (Component* each = ours->FirstComponent(&cursor, kind); each != nullptr && ourEvent == nullptr;
             each = ours->NextComponent(&cursor)) {
            if (each->GetPropertyText(kPropertyUid, "") == std::string(icalcomponent_get_uid(theirEvent))) {
                ourEvent = each;
            }
        }
        // Freed before the assertion below, since a failing ASSERT returns from the function and
        // would leave the cursor behind.
        Component::FreeIterator(&cursor);
        ASSERT_NE(ourEvent, nullptr);
        // Both sides give the text with its escapes resolved: a generated "\\," is compared as a
        // plain comma.
        const char* theirSummary = icalcomponent_get_summary(theirEvent);
        if (theirSummary != nullptr) {
            std::string expected;
            for (const char* c = theirSummary; *c != '\0'; ++c) {
                expected += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
            }
            EXPECT_EQ(ourEvent->GetPropertyText(kPropertySummary, ""), expected);
        }
        if (icalproperty* organizer = icalcomponent_get_first_property(theirEvent, ICAL_ORGANIZER_PROPERTY)) {
            const Property* ourOrganizer = ourEvent->GetProperty(kPropertyOrganizer);
            ASSERT_NE(ourOrganizer, nullptr);
            icalparameter* cn = icalproperty_get_first_parameter(organizer, ICAL_CN_PARAMETER);
            ASSERT_NE(cn, nullptr);
            // The quotes are syntax and not part of the value, so a name such as "Doe, Jane" is
            // compared without them.
            EXPECT_EQ(AsStrValue(ourOrganizer->GetParameterValue(kParameterCn))->GetString(),
                      std::string(icalparameter_get_cn(cn)));
        }
    }
}

// A rule text with the elements of each list in ascending order: ours keeps its lists sorted.
std::string SortedLists(const std::string& rule) {
    std::string sorted;
    std::size_t at = 0;
    // For the last part `end` is rule.size(), so `at` becomes one more than that and the loop
    // ends.
    while (at <= rule.size()) {
        std::size_t end = rule.find(';', at);
        if (end == std::string::npos) {
            end = rule.size();
        }
        const std::string part = rule.substr(at, end - at);
        // Without an "=" find gives npos, and npos + 1 wraps to 0. The whole part then counts as a
        // list without a name and is kept.
        const std::size_t equals = part.find('=');
        std::vector<std::string> items;
        for (std::size_t item = equals + 1; item <= part.size();) {
            std::size_t comma = part.find(',', item);
            if (comma == std::string::npos) {
                comma = part.size();
            }
            items.push_back(part.substr(item, comma - item));
            item = comma + 1;
        }
        // Sorts as text, not by number, so "2,10" becomes "10,2". That is enough, because both
        // rules of a comparison go through the same sorting.
        std::sort(items.begin(), items.end());
        sorted += (sorted.empty() ? "" : ";") + part.substr(0, equals + 1);
        for (std::size_t i = 0; i < items.size(); ++i) {
            sorted += (i == 0 ? "" : ",") + items[i];
        }
        at = end + 1;
    }
    return sorted;
}

constexpr const char* kRfcStart = testing::kRfcRuleStart;
// Bounds the expansion of rules that have no end; occurrences after the thirtieth are not
// compared.
constexpr int kOccurrences = 30;

// Joins the first occurrences that libical computes from kRfcStart into one string. A rule that
// ends early gives a shorter string, so the comparison covers the number of occurrences as well as
// their times.
std::string Expanded(const std::string& rule) {
    const icalrecurrencetype recurrence = icalrecurrencetype_from_string(rule.c_str());
    icalrecur_iterator* iterator = icalrecur_iterator_new(recurrence, icaltime_from_string(kRfcStart));
    if (iterator == nullptr) {
        return "<refused>";
    }
    std::string occurrences;
    for (int n = 0; n < kOccurrences; ++n) {
        const icaltimetype next = icalrecur_iterator_next(iterator);
        // A null time marks the end of the rule: with COUNT=10 the eleventh call gives one.
        if (icaltime_is_null_time(next)) {
            break;
        }
        occurrences += std::string(icaltime_as_ical_string(next)) + ",";
    }
    icalrecur_iterator_free(iterator);
    return occurrences;
}

// The rule as it reads back from our reader and writer.
std::string ThroughUs(const std::string& rule) {
    std::unique_ptr<Component> calendar = Read(testing::Event({"RRULE:" + rule}));
    // EXPECT with a return of its own, because gtest's ASSERT macros work only in functions that
    // return void.
    EXPECT_NE(calendar, nullptr) << rule;
    if (calendar == nullptr) {
        return "<refused>";
    }
    RecurValue* recur =
        AsRecurValue(calendar->GetComponent(kComponentVEvent)->GetPropertyValue(kPropertyRRule));
    // The stored image keeps the rule too.
    StringStream image;
    EXPECT_EQ(recur->WriteImage(&image), 0);
    RecurValue restored;
    ReadOnlyMemoryStream stored(image.Text().data(), static_cast<std::int64_t>(image.Text().size()));
    EXPECT_EQ(restored.ReadImage(&stored), 0) << rule;
    // Equals gives 0 for equal rules and does not look at the week start, so that is checked
    // separately below.
    EXPECT_EQ(restored.Equals(*recur), 0) << rule;
    EXPECT_EQ(restored.GetWeekStart(), recur->GetWeekStart()) << rule;
    return testing::Written(*recur);
}

// Checks each rule twice: by its first occurrences, and by libical's own text for it. The second
// check also notices a changed part that makes no difference within the occurrences expanded.
TEST(LibicalPeer, RfcRulesKeepTheirOccurrences) {
    for (const char* rule : kRfcRules) {
        const std::string ours = ThroughUs(rule);
        EXPECT_EQ(Expanded(ours), Expanded(rule)) << rule << " -> " << ours;
        icalrecurrencetype theirs = icalrecurrencetype_from_string(rule);
        const std::string theirText = SortedLists(icalrecurrencetype_as_string(&theirs));
        icalrecurrencetype back = icalrecurrencetype_from_string(ours.c_str());
        // Both texts are rendered by libical, so parts that we always write out, such as INTERVAL,
        // and our order of parts do not count as differences.
        EXPECT_EQ(SortedLists(icalrecurrencetype_as_string(&back)), theirText) << rule;
    }
}

#if defined(SORVAN_PYTHON3) && defined(SORVAN_RRULE_PEER)
// Sends all rules to the Python script in one run. Each rule takes two lines, first as given and
// then as we wrote it, so the answers for rule i are at 2 * i and 2 * i + 1.
TEST(DateutilPeer, RfcRulesKeepTheirOccurrences) {
    std::string requests;
    std::vector<std::string> ours;
    for (const char* rule : kRfcRules) {
        ours.push_back(ThroughUs(rule));
        requests += std::string(kRfcStart) + " " + rule + " " + std::to_string(kOccurrences) + "\n";
        requests += std::string(kRfcStart) + " " + ours.back() + " " + std::to_string(kOccurrences) + "\n";
    }
    const std::vector<std::string> answers =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_RRULE_PEER, requests);
    // Has to be an ASSERT, since the loop below indexes the answers by the number of rules.
    ASSERT_EQ(answers.size(), 2 * ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        // Without this check, two answers that both start with "!" and agree would pass as equal
        // occurrences.
        EXPECT_NE(answers[2 * i].substr(0, 1), "!") << kRfcRules[i] << ": " << answers[2 * i];
        EXPECT_EQ(answers[2 * i + 1], answers[2 * i]) << kRfcRules[i] << " -> " << ours[i];
    }
}
#endif

}  // namespace
}  // namespace sorvan::Calendar
