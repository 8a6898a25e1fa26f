// Our values' iCalendar texts read back by libical, an independent implementation.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "lib/calendar/cal_address_value.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/duration_value.h"
#include "lib/calendar/geo_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/period_value.h"
#include "lib/calendar/request_status_value.h"
#include "lib/calendar/str_value.h"
#include "lib/calendar/utc_offset_value.h"

namespace sorvan::Calendar {
namespace {

using testing::Written;

// The deleters let std::unique_ptr own libical's C objects. Each type has to go back to its own
// libical free function; plain delete would be wrong for them.
struct ValueFree {
    void operator()(icalvalue* value) const { icalvalue_free(value); }
};
struct PropertyFree {
    void operator()(icalproperty* property) const { icalproperty_free(property); }
};
// Freeing a component also frees the properties and components inside it. Pointers taken from a
// tree, such as the event and its UID text below, are therefore not wrapped, and must not be used
// after the root is gone.
struct ComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using IcalValue = std::unique_ptr<icalvalue, ValueFree>;
using IcalProperty = std::unique_ptr<icalproperty, PropertyFree>;
using IcalComponent = std::unique_ptr<icalcomponent, ComponentFree>;

// Takes the bare value text, without a property name. libical answers null for text it cannot read
// as the given kind, so the tests assert on the result before using it.
IcalValue ParseValue(icalvalue_kind kind, const std::string& text) {
    return IcalValue(icalvalue_new_from_string(kind, text.c_str()));
}

// Takes a whole content line, name and parameters included, without a line break at its end. The
// result is null if libical cannot read it.
IcalProperty ParseProperty(const std::string& line) {
    return IcalProperty(icalproperty_new_from_string(line.c_str()));
}

// What a reader gets back for a text with line breaks: CR LF and lone CRs read as LF.
std::string AsRead(const std::string& text) {
    std::string read;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CR becomes an LF, and an LF directly after it is skipped so that the pair counts once:
        // a CR LF b CR c reads as a LF b LF c. The length check keeps a CR at the very end from
        // looking past the text.
        if (text[i] == '\r') {
            read.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            read.push_back(text[i]);
        }
    }
    return read;
}

// Random texts from an alphabet rich in what iCalendar treats specially.
std::string RandomText(std::mt19937& random, const std::string& alphabet) {
    // The pieces are appended whole. Drawing their bytes one at a time would split the CR LF pair
    // and produce broken UTF-8; the last three are single characters of two, three and four bytes.
    static const char* const kPieces[] = {"\r\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x93\x85"};
    std::uniform_int_distribution<int> length(0, 40);
    // The bounds are inclusive, so + 3 makes room for the four pieces after the letters. With an
    // alphabet of 10 characters the picks run from 0 to 13, and 10 is the first piece. The number
    // must change along with kPieces.
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() + 3);
    std::string text;
    // Counts picks, not bytes, so a text can be longer than 40 bytes. It can also be empty.
    for (int n = length(random); n > 0; --n) {
        const std::size_t pick = letter(random);
        text += pick < alphabet.size() ? std::string(1, alphabet[pick]) : kPieces[pick - alphabet.size()];
    }
    return text;
}

TEST(LibicalPeer, DateTimesAndDates) {
    const unsigned seed = 5545;
    // The seed is fixed and named in each failure, so a failing run can be repeated. The engine's
    // numbers are set by the C++ standard but those of the distributions are not, so another
    // standard library may draw other values from the same seed.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::int64_t> instants(-2208988800, 29379542399);
    for (int i = 0; i < 500; ++i) {
        // The steps of 5 and 3 share no factor, so 15 rounds bring up each combination of the two
        // flags: round 0 has the first without UTC, round 5 has both, round 1 only UTC and round 3
        // neither.
        DateTimeValue value(instants(random), i % 5 == 0 ? 1 : 0);
        value.SetUtc(i % 3 != 0);
        const std::string text = Written(value);
        // A date and a date-time are different value types to libical, so the kind to parse must
        // follow what the value says of itself.
        IcalValue parsed = ParseValue(value.IsDateOnly() ? ICAL_DATE_VALUE : ICAL_DATETIME_VALUE, text);
        ASSERT_NE(parsed, nullptr) << text;
        const icaltimetype time =
            value.IsDateOnly() ? icalvalue_get_date(parsed.get()) : icalvalue_get_datetime(parsed.get());
        // The expected parts come from the value's own getters, not from the random instant, so
        // this holds the written text and the getters to each other.
        EXPECT_EQ(time.year, value.GetYear()) << text;
        EXPECT_EQ(time.month, value.GetMonth()) << text;
        EXPECT_EQ(time.day, value.GetDay()) << text;
        EXPECT_EQ(time.is_date != 0, value.IsDateOnly()) << text;
        // A date has neither a time of day nor a UTC mark to compare.
        if (!value.IsDateOnly()) {
            EXPECT_EQ(time.hour, value.GetHour()) << text;
            EXPECT_EQ(time.minute, value.GetMinute()) << text;
            EXPECT_EQ(time.second, value.GetSecond()) << text;
            EXPECT_EQ(icaltime_is_utc(time) != 0, value.IsUtc()) << text;
        }
    }
}

TEST(LibicalPeer, DurationsOffsetsAndPeriods) {
    const unsigned seed = 86400;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto part = [&](int maximum) {
        // Zero often, so that every combination of parts is written.
        return random() % 3 == 0 ? 0 : std::uniform_int_distribution<int>(1, maximum)(random);
    };
    for (int i = 0; i < 500; ++i) {
        DurationValue duration;
        // The sign comes first and the hours, minutes and seconds last. The parts go well beyond
        // clock ranges, such as up to 1000 minutes. C++ leaves the order in which the arguments
        // are evaluated open, so compilers may hand the same random numbers to different parts.
        duration.SetParts(random() % 2 == 0 ? 1 : -1, part(50), part(300), part(100), part(1000),
                          part(10000));
        const std::string text = Written(duration);
        IcalValue parsed = ParseValue(ICAL_DURATION_VALUE, text);
        ASSERT_NE(parsed, nullptr) << text;
        // libical folds its parts into one signed number of seconds, so the comparison is of total
        // lengths and does not depend on how the text splits them into weeks, days and smaller
        // parts.
        EXPECT_EQ(icaldurationtype_as_int(icalvalue_get_duration(parsed.get())),
                  duration.GetWeeks() == 0 && duration.GetDays() == 0 && duration.GetSeconds() == 0
                      ? 0
                      : duration.GetSeconds())
            << text;

        const std::int32_t seconds = std::uniform_int_distribution<std::int32_t>(-86399, 86399)(random);
        // Each fourth offset is cut to whole minutes, since a random one would rarely lack
        // seconds. The division rounds toward zero: -3725 / 60 is -62, which gives -3720.
        UtcOffsetValue offset(i % 4 == 0 ? seconds / 60 * 60 : seconds);
        const std::string offsetText = Written(offset);
        IcalValue parsedOffset = ParseValue(ICAL_UTCOFFSET_VALUE, offsetText);
        ASSERT_NE(parsedOffset, nullptr) << offsetText;
        EXPECT_EQ(icalvalue_get_utcoffset(parsedOffset.get()), i % 4 == 0 ? seconds / 60 * 60 : seconds)
            << offsetText;
    }

    // A period takes a start and either an end or a duration, with null for the other. The parts
    // made with new are handed to the period; nothing here deletes them.
    auto* hour = new DurationValue();
    hour->SetParts(1, 0, 0, 1, 30, 0);
    PeriodValue withDuration(new DateTimeValue(2024, 1, 5, 9, 0, 0, true), nullptr, hour);
    IcalValue parsed = ParseValue(ICAL_PERIOD_VALUE, Written(withDuration));
    ASSERT_NE(parsed, nullptr);
    const icalperiodtype period = icalvalue_get_period(parsed.get());
    EXPECT_EQ(period.start.hour, 9);
    // 1 hour and 30 minutes are 3600 + 1800 seconds.
    EXPECT_EQ(icaldurationtype_as_int(period.duration), 5400);
    PeriodValue withEnd(new DateTimeValue(2024, 1, 5, 9, 0, 0, true),
                        new DateTimeValue(2024, 1, 6, 8, 0, 0, true), nullptr);
    // The assignment frees the value parsed before. The period read from it above is a copy of the
    // struct, so it does not depend on that value.
    parsed = ParseValue(ICAL_PERIOD_VALUE, Written(withEnd));
    ASSERT_NE(parsed, nullptr);
    // The end falls on another day than the start, so an end mistaken for the start would show.
    EXPECT_EQ(icalvalue_get_period(parsed.get()).end.day, 6);
}

TEST(LibicalPeer, EscapedTexts) {
    const unsigned seed = 16384;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int i = 0; i < 1000; ++i) {
        // The alphabet holds both a backslash and an n, so texts arise in which the two stand side
        // by side. They must come back as two characters, not as a line break.
        const std::string original = RandomText(random, "ab ,;:\\\"^n'\r\n");
        StrValueRestricted value(original.c_str());
        StringStream stream;
        ASSERT_EQ(value.WriteEscaped(&stream), 0);
        const std::string text(stream.Text());
        IcalValue parsed = ParseValue(ICAL_TEXT_VALUE, text);
        ASSERT_NE(parsed, nullptr) << text;
        // An iCalendar text has one escape for a line break, whichever form the break had, so the
        // original is compared after AsRead. One side is a std::string, which makes this a
        // comparison of contents.
        EXPECT_EQ(icalvalue_get_text(parsed.get()), AsRead(original)) << text;
    }
}

// Each text ends in lines that would open and close a VTODO. If a line break reached the calendar
// as it is, libical would see that component, or stray lines, inside the event; the counts below
// would then differ.
TEST(LibicalPeer, PlainPropertyTextsStayOnTheirLine) {
    const unsigned seed = 35;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int i = 0; i < 500; ++i) {
        // No backslash: the plain write leaves the text as it is, so an escape would be read.
        // libical drops blanks that open a value, so the text starts with a letter.
        const std::string original =
            "x" + RandomText(random, "ab ,;:\"^\r\n") + "\r\nBEGIN:VTODO\r\nEND:VTODO";
        StrValueRestricted value(original.c_str());
        const std::string calendar =
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + Written(value) +
            "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        IcalComponent root(icalparser_parse_string(calendar.c_str()));
        ASSERT_NE(root, nullptr) << calendar;
        // The event must be the calendar's only component, and below it must have no component of
        // its own.
        EXPECT_EQ(icalcomponent_count_components(root.get(), ICAL_ANY_COMPONENT), 1) << calendar;
        icalcomponent* event = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(icalcomponent_count_components(event, ICAL_ANY_COMPONENT), 0) << calendar;
        // The UID must be the only property. This also notices lines libical could not read,
        // because it records those as X-LIC-ERROR properties.
        EXPECT_EQ(icalcomponent_count_properties(event, ICAL_ANY_PROPERTY), 1) << calendar;
        const char* uid = icalcomponent_get_uid(event);
        ASSERT_NE(uid, nullptr);
        // The breaks must survive as line feeds, so dropping them to keep the text on one line
        // would not pass.
        EXPECT_EQ(uid, AsRead(original)) << calendar;
    }
}

TEST(LibicalPeer, ParameterTextsUseRfc6868) {
    const unsigned seed = 6868;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int i = 0; i < 1000; ++i) {
        // RFC 6868 writes a line break as ^n, a caret as ^^ and a double quote as ^'. With ^, n
        // and ' in the alphabet, some originals already contain such pairs, and those must come
        // back unchanged.
        const std::string original = RandomText(random, "ab ,;:\"^n'N\r\n");
        StrValueRestricted text(original.c_str());
        // The writer puts a TEXT value of CN between quotes; a quoted text brings its own (and
        // drops one pair of quotes around the text it is built from).
        QuotedStrValue quoted(original.c_str());
        // Each case pairs the written parameter text with the string its value stores. The stored
        // string is used instead of the original because a quoted value may have dropped a pair of
        // quotes.
        const std::pair<std::string, std::string> cases[] = {
            {"\"" + Written(text, "CN") + "\"", text.GetString()},
            {Written(quoted, "CN"), quoted.GetString()},
        };
        for (const auto& [written, stored] : cases) {
            // The text stands between quotes, since a comma, semicolon or colon outside them would
            // end the parameter value early.
            IcalProperty property = ParseProperty("ATTENDEE;CN=" + written + ":mailto:a@example.org");
            ASSERT_NE(property, nullptr) << written;
            icalparameter* cn = icalproperty_get_first_parameter(property.get(), ICAL_CN_PARAMETER);
            ASSERT_NE(cn, nullptr) << written;
            EXPECT_EQ(icalparameter_get_cn(cn), AsRead(stored)) << written;
            // The address after the parameter must be intact, which shows that the quoted text
            // ended where it should.
            EXPECT_STREQ(icalproperty_get_attendee(property.get()), "mailto:a@example.org") << written;
        }
    }
    // The address itself contains double quotes, which must not close the quotes around the
    // parameter. Read back, it has them again, with mailto: in front.
    CalAddressValue address("\"Eve\"@example.org");
    address.SetQuoted(true);
    IcalProperty property =
        ParseProperty("ATTENDEE;DELEGATED-TO=" + Written(address, "DELEGATED-TO") + ":mailto:a@example.org");
    ASSERT_NE(property, nullptr);
    icalparameter* to = icalproperty_get_first_parameter(property.get(), ICAL_DELEGATEDTO_PARAMETER);
    ASSERT_NE(to, nullptr);
    EXPECT_STREQ(icalparameter_get_delegatedto(to), "mailto:\"Eve\"@example.org");
}

TEST(LibicalPeer, WordsNumbersAndStructuredValues) {
    // Both lists are in the order of this library's numbers, starting at 1, so number n is entry n
    // - 1. For statuses the list is needed because libical orders them differently: 3 is
    // IN-PROCESS here.
    const icalproperty_method methods[] = {
        ICAL_METHOD_PUBLISH, ICAL_METHOD_REQUEST, ICAL_METHOD_REPLY,   ICAL_METHOD_ADD,
        ICAL_METHOD_CANCEL,  ICAL_METHOD_REFRESH, ICAL_METHOD_COUNTER, ICAL_METHOD_DECLINECOUNTER};
    const icalproperty_status statuses[] = {
        ICAL_STATUS_NEEDSACTION, ICAL_STATUS_COMPLETED, ICAL_STATUS_INPROCESS, ICAL_STATUS_CANCELLED,
        ICAL_STATUS_DRAFT,       ICAL_STATUS_FINAL,     ICAL_STATUS_CONFIRMED, ICAL_STATUS_TENTATIVE};
    for (int n = 1; n <= 8; ++n) {
        MethodValue method(n);
        StatusValue status(n);
        IcalProperty methodLine = ParseProperty("METHOD:" + Written(method));
        IcalProperty statusLine = ParseProperty("STATUS:" + Written(status));
        ASSERT_NE(methodLine, nullptr);
        ASSERT_NE(statusLine, nullptr);
        EXPECT_EQ(icalproperty_get_method(methodLine.get()), methods[n - 1]) << n;
        EXPECT_EQ(icalproperty_get_status(statusLine.get()), statuses[n - 1]) << n;
    }

    // The smallest int is written as a subtraction because 2147483648 does not fit an int; with a
    // minus in front it would be of a wider type and the list would mix types.
    for (const int number : {0, 1, -7, 2147483647, -2147483647 - 1}) {
        IntValue value(number);
        IcalValue parsed = ParseValue(ICAL_INTEGER_VALUE, Written(value));
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(icalvalue_get_integer(parsed.get()), number);
    }

    // Latitude comes first. The value is built from strings while libical answers in floating
    // point, hence the tolerance.
    GeoValue geo("37.386013", "-122.082932");
    IcalProperty geoLine = ParseProperty("GEO:" + Written(geo));
    ASSERT_NE(geoLine, nullptr);
    EXPECT_NEAR(icalproperty_get_geo(geoLine.get()).lat, 37.386013, 1e-9);
    EXPECT_NEAR(icalproperty_get_geo(geoLine.get()).lon, -122.082932, 1e-9);

    // The third part contains a colon of its own, which must not cut the text short.
    RequestStatusValue status("3.1", "Invalid property value", "DTSTART:96-Apr-01");
    IcalProperty statusLine = ParseProperty("REQUEST-STATUS:" + Written(status));
    ASSERT_NE(statusLine, nullptr);
    const icalreqstattype request = icalproperty_get_requeststatus(statusLine.get());
    EXPECT_EQ(request.code, ICAL_3_1_INVPROPVAL_STATUS);
    // libical leaves this pointer null when the status has no third part, so it is checked before
    // the text is compared.
    ASSERT_NE(request.debug, nullptr);
    EXPECT_STREQ(request.debug, "DTSTART:96-Apr-01");

    // The blanks around the address must be gone, and mailto: added, in what libical reads.
    CalAddressValue attendee("  jane@example.org ");
    IcalProperty attendeeLine = ParseProperty("ATTENDEE:" + Written(attendee));
    ASSERT_NE(attendeeLine, nullptr);
    EXPECT_STREQ(icalproperty_get_attendee(attendeeLine.get()), "mailto:jane@example.org");
}

}  // namespace
}  // namespace sorvan::Calendar
