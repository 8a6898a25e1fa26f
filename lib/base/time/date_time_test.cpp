/*
 * Checks how DateTime is built, formatted, parsed, compared and turned into seconds, and how
 * CTimeText prints an instant. Expected results come from tables, from the C library's own time
 * functions, and from a Python process that gets its requests as lines of text. The Python tests
 * first gather their requests, run the process once, and then match answers to requests by index,
 * so the order of both must stay the same. Random samples come from fixed seeds, which lets a
 * failure be repeated. Tests of local time set the process zone through ScopedTimeZone first.
 */
#include "lib/base/time/date_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/scoped_time_zone.h"
#include "lib/base/time/clock.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;
using testing::ScopedTimeZone;

// The plain form takes 31 characters and the quoted one 33, so 64 bytes are enough. A failed
// format is reported here but doesn't stop the test; the caller then gets the empty string that
// FormatRfc822 leaves.
std::string Rfc822(const DateTime& value, bool quoted = false) {
    char buffer[64];
    EXPECT_GE(value.FormatRfc822(buffer, sizeof buffer, quoted), 0);
    return buffer;
}

std::vector<std::string> AskPython(const std::string& requests) {
    return testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_DATE_PEER, requests);
}

// Python's reading of a date text: y m d H M S offset ("none" or seconds) and the instant.
struct PythonDate {
    // Stays false when Python refused the text, and for entries that PythonReadings adds to fill
    // up its result.
    bool valid = false;
    int fields[6] = {};
    std::string offset;
    // Seconds since 1970. It is negative for earlier dates, which the tests don't compare with
    // ToTime because that stops at 0.
    std::int64_t utc = 0;
};

PythonDate ReadPythonDate(const std::string& answer) {
    PythonDate date;
    // The answer "!" stands for a text Python could not read.
    if (answer == "!") {
        return date;
    }
    std::istringstream in(answer);
    date.valid = true;
    // The answer's parts are separated by blanks and read in a fixed order. For 10:00 on 1 January
    // 2024 at -0500 it is "2024 1 1 10 0 0 -18000 1704121200".
    for (int& field : date.fields) {
        in >> field;
    }
    in >> date.offset >> date.utc;
    return date;
}

// Python's readings of the cases' texts, in order.
template <class Case, std::size_t N>
std::vector<PythonDate> PythonReadings(const Case (&cases)[N]) {
    std::string requests;
    for (const Case& c : cases) {
        // The text goes over as hex because some cases contain line breaks, which would otherwise
        // split one request into several.
        requests += "parse " + PeerHex(c.text) + "\n";
    }
    const std::vector<std::string> answers = AskPython(requests);
    EXPECT_EQ(answers.size(), N);
    std::vector<PythonDate> dates;
    for (const std::string& answer : answers) {
        dates.push_back(ReadPythonDate(answer));
    }
    // Callers index the result by case number. With too few answers the gap is filled with invalid
    // entries, so the index stays in bounds after the count check above has reported the failure.
    dates.resize(N);
    return dates;
}

// Our reading has Python's fields, zone (unknown: "none") and instant.
void ExpectPythonsReading(const DateTime& value, const PythonDate& python) {
    // A failed ASSERT leaves just this helper; the calling test goes on with its next case.
    ASSERT_TRUE(python.valid);
    // DateTime counts years from 1900 and months from 0, while Python uses calendar numbers.
    // January 2024 is held as 124 and 0 and compared as 2024 and 1.
    const int ours[6] = {value.year + 1900, value.month + 1, value.day,
                         value.hour,        value.minute,    value.second};
    for (int f = 0; f < 6; ++f) {
        EXPECT_EQ(ours[f], python.fields[f]) << "field " << f;
    }
    // An unknown zone has to be told by its flag, since its zoneMinutes is 0 just like that of
    // real UTC. A known zone goes from minutes to seconds: -300 becomes "-18000".
    EXPECT_EQ(python.offset, (value.missing & DateTime::kMissingZone) != 0
                                 ? "none"
                                 : std::to_string(value.zoneMinutes * 60));
    // For a date before 1970, such as 13 Feb 1969, ToTime gives 0, so the fields and the zone are
    // the whole comparison.
    if (python.utc >= 0) {
        EXPECT_EQ(value.ToTime(), python.utc);
    }
}

TEST(DateTimeTest, ConstructionChecksTheFields) {
    struct Case {
        int year, month, day, hour, minute, second, zone;
        const char* text;  // null: refused, the value is the current time
    };
    // The rows sit on both sides of the limits. Second 61 is taken and 62 refused, and a zone may
    // be up to 1439 minutes, one less than a day. Month 0 and month 1 both give January. 29
    // February passes in 2000 but not in 1900, which was no leap year.
    const Case cases[] = {
        {2000, 2, 29, 0, 0, 0, 0, "Tue, 29 Feb 2000 00:00:00 +0000"},
        {1900, 2, 29, 0, 0, 0, 0, nullptr},
        {2004, 3, 1, 10, 5, 9, -90, "Mon, 01 Mar 2004 10:05:09 -0130"},
        {2021, 0, 5, 1, 2, 3, 60, "Tue, 05 Jan 2021 01:02:03 +0100"},
        {2021, 1, 5, 1, 2, 3, 60, "Tue, 05 Jan 2021 01:02:03 +0100"},
        {2038, 1, 19, 3, 14, 8, 0, "Tue, 19 Jan 2038 03:14:08 +0000"},
        {2100, 12, 31, 23, 59, 61, 1439, "Fri, 31 Dec 2100 23:59:61 +2359"},
        {2021, 4, 31, 0, 0, 0, 0, nullptr},
        {2021, 13, 1, 0, 0, 0, 0, nullptr},
        {2021, 1, 1, 24, 0, 0, 0, nullptr},
        {2021, 1, 1, 0, 60, 0, 0, nullptr},
        {2021, 1, 1, 0, 0, 62, 0, nullptr},
        {2021, 1, 1, 0, 0, 0, 1440, nullptr},
        {2021, 1, 1, 0, 0, 0, -1440, nullptr},
        {2021, 1, -1, 0, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        const DateTime value(c.year, c.month, c.day, c.hour, c.minute, c.second, c.zone);
        // A refused date still gives a complete value, the current time, so no field is flagged as
        // missing in either branch.
        EXPECT_EQ(value.missing, 0);
        if (c.text != nullptr) {
            EXPECT_EQ(Rfc822(value), c.text);
        } else {
            const std::int64_t now = CurrentTimeMillis() / 1000;
            // The clock runs on between the constructor and this check, hence the allowance of
            // five seconds.
            EXPECT_NEAR(static_cast<double>(value.ToTime()), static_cast<double>(now), 5.0)
                << c.year << "-" << c.month << "-" << c.day;
        }
    }
    // Day 0 gets through where day -1 is refused. The weekday is worked out as for the day before
    // 1 March, although the day field itself stays 0.
    const DateTime dayZero(2021, 3, 0, 0, 0, 0, 0);
    EXPECT_EQ(dayZero.day, 0) << "day 0 is kept";
    EXPECT_EQ(dayZero.weekday, 0) << "the last day of February 2021 was a Sunday";
}

TEST(DateTimeTest, FormatsTheMailHeaderForm) {
    DateTime value(2004, 3, 1, 10, 5, 9, -90);
    EXPECT_EQ(Rfc822(value, true), "\"Mon, 01 Mar 2004 10:05:09 -0130\"");
    char small[10];
    // The result is the length the full text needs, as with snprintf, while the buffer gets nine
    // characters and the terminator. A caller sees the cut by comparing the result with the
    // buffer's size.
    EXPECT_EQ(value.FormatRfc822(small, sizeof small, false), 31) << "the whole text's length";
    EXPECT_STREQ(small, "Mon, 01 M");
    // With the fields at 0 the month and weekday are still valid names, January and Sunday, so an
    // unset value prints instead of failing.
    EXPECT_EQ(Rfc822(DateTime()), "Sun, 00 Jan 1900 00:00:00 +0000");

    // The fields are public and can be put out of range after the constructor's check. Months
    // count from 0, so 12 is the first bad one, as 7 is for the weekday. The junk in the buffer
    // shows that a failure empties it.
    value.month = 12;
    char buffer[64] = "junk";
    EXPECT_EQ(value.FormatRfc822(buffer, sizeof buffer, false), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_STREQ(buffer, "");
    value.month = 2;
    value.weekday = 7;
    EXPECT_EQ(value.FormatRfc822(buffer, sizeof buffer, false), -1);
}

TEST(DateTimeTest, SecondsRoundTripInEveryZone) {
    const unsigned seed = 99;
    std::mt19937_64 random(seed);
    // Besides the ends of the range, these are 29 February 2000, both sides of the signed 32-bit
    // limit, and the start of 2100, which is no leap year. Second 1 is left out because FromTime
    // turns it into the all-zero value.
    std::vector<std::int64_t> times = {0,          2,          3600,       86399,      951782400,
                                       2147483647, 2147483648, 4102444800, kLatestTime};
    for (int i = 0; i < 2000; ++i) {
        times.push_back(std::uniform_int_distribution<std::int64_t>(0, kLatestTime)(random));
    }
    for (const char* zone : testing::kTestTimeZones) {
        ScopedTimeZone scoped(zone);
        for (const std::int64_t t : times) {
            SCOPED_TRACE(std::string(zone) + ", seed " + std::to_string(seed) + ", t " + std::to_string(t));
            const DateTime value = DateTime::FromTime(t);
            std::tm local{};
            const std::time_t time = static_cast<std::time_t>(t);
            ASSERT_NE(localtime_r(&time, &local), nullptr);
            EXPECT_EQ(value.year, local.tm_year);
            EXPECT_EQ(value.month, local.tm_mon);
            EXPECT_EQ(value.day, local.tm_mday);
            EXPECT_EQ(value.hour, local.tm_hour);
            EXPECT_EQ(value.minute, local.tm_min);
            EXPECT_EQ(value.second, local.tm_sec);
            EXPECT_EQ(value.weekday, local.tm_wday);
            // tm_gmtoff is in seconds east of UTC, zoneMinutes in minutes with the same sign.
            EXPECT_EQ(value.zoneMinutes, local.tm_gmtoff / 60);
            // When clocks are set back, two instants share the same date and time fields. The
            // stored zoneMinutes tells them apart, so this holds in the repeated hour too.
            EXPECT_EQ(value.ToTime(), t);
        }
    }
}

TEST(DateTimeTest, UtcAndSpecialValues) {
    // Second 1 does not become 00:00:01 on 1 January 1970: FromTime and FromUtc both give the
    // all-zero value for it. That value converts to 0, so 1 is an input that does not round trip.
    const DateTime zero = DateTime::FromTime(1);
    EXPECT_EQ(Rfc822(zero), "Sun, 00 Jan 1900 00:00:00 +0000");
    EXPECT_EQ(zero.ToTime(), 0);
    EXPECT_EQ(Rfc822(DateTime::FromUtc(1)), Rfc822(zero));

    const unsigned seed = 7;
    std::mt19937_64 random(seed);
    for (int i = 0; i < 2000; ++i) {
        const std::int64_t t = std::uniform_int_distribution<std::int64_t>(0, kLatestTime)(random);
        const DateTime value = DateTime::FromUtc(t);
        std::tm utc{};
        const std::time_t time = static_cast<std::time_t>(t);
        ASSERT_NE(gmtime_r(&time, &utc), nullptr);
        char expected[64];
        // %a and %b follow the process locale. They give the English names expected here because a
        // C program starts in the "C" locale.
        std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S +0000", &utc);
        ASSERT_EQ(Rfc822(value), expected) << "seed " << seed << ", t " << t;
        ASSERT_EQ(value.ToTime(), t);
    }
    // kLatestTime itself is still served, as the zone test above shows. One second more, like a
    // negative number, gives second 0.
    EXPECT_EQ(Rfc822(DateTime::FromUtc(-5)), "Thu, 01 Jan 1970 00:00:00 +0000") << "outside the served range";
    EXPECT_EQ(Rfc822(DateTime::FromUtc(kLatestTime + 1)), "Thu, 01 Jan 1970 00:00:00 +0000");

    // Before 1970 the fields are kept; only the seconds stop at 0.
    EXPECT_EQ(DateTime(1969, 12, 31, 23, 0, 0, 0).ToTime(), 0);
    // The zone is subtracted to reach UTC: 00:30 at -0100 is 01:30 UTC, which is 5400 seconds.
    EXPECT_EQ(DateTime(1970, 1, 1, 0, 30, 0, -60).ToTime(), 5400);
}

TEST(DateTimeTest, CompareReadsEachValueInItsOwnZone) {
    // A local conversion would shift one side by the process zone's daylight saving.
    ScopedTimeZone scoped("EST5EDT,M3.2.0,M11.1.0");
    // Works on its own copy, so a flagged value can be written straight into the table. The
    // flagged fields keep their numbers, and Compare has to pass over them.
    auto missing = [](DateTime value, std::uint8_t flags) {
        value.missing = flags;
        return value;
    };
    struct Case {
        DateTime left;
        DateTime right;
        int expected;
    };
    // The first row is 06:30 against 07:10 UTC. In the second, 01:30 at -0400 is 05:30 UTC and so
    // comes before 01:10 at -0500, which is 06:10, though its clock reads later. If one side has
    // no zone, the clock readings are compared as they stand. A field missing on one side is left
    // out for both, so 00:00 without hour and minute equals 23:59 on that day. The last row has
    // two dates whose ToTime is 0, yet they must still be ordered.
    const Case cases[] = {
        {DateTime(2020, 3, 8, 1, 30, 0, -300), DateTime(2020, 3, 8, 3, 10, 0, -240), -1},
        {DateTime(2020, 11, 1, 1, 30, 0, -240), DateTime(2020, 11, 1, 1, 10, 0, -300), -1},
        {DateTime(2020, 1, 1, 10, 0, 0, 60), DateTime(2020, 1, 1, 9, 0, 0, 0), 0},
        {DateTime(2020, 1, 1, 10, 0, 1, 60), DateTime(2020, 1, 1, 9, 0, 0, 0), 1},
        {DateTime(2020, 1, 1, 10, 0, 0, 60),
         missing(DateTime(2020, 1, 1, 10, 0, 0, 0), DateTime::kMissingZone), 0},
        {DateTime(2020, 1, 1, 10, 0, 30, 0),
         missing(DateTime(2020, 1, 1, 10, 0, 0, 0), DateTime::kMissingSecond), 0},
        {missing(DateTime(2020, 1, 1, 0, 0, 0, 0), DateTime::kMissingHour | DateTime::kMissingMinute),
         DateTime(2020, 1, 1, 23, 59, 0, 0), 0},
        {DateTime(2039, 1, 1, 0, 0, 0, 0), DateTime(2038, 12, 31, 23, 59, 59, 0), 1},
        {DateTime(1950, 6, 1, 0, 0, 0, 0), DateTime(1960, 6, 1, 0, 0, 0, 0), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.left.Compare(c.right), c.expected) << Rfc822(c.left) << " vs " << Rfc822(c.right);
        // Swapping the sides must flip the sign, which also puts the flagged value on the other
        // side.
        EXPECT_EQ(c.right.Compare(c.left), -c.expected) << Rfc822(c.right) << " vs " << Rfc822(c.left);
    }
}

TEST(DateTimeTest, ParsesTheDescribedForms) {
    struct Case {
        const char* text;
        const char* value;  // FormatRfc822 of the result; null: refused
        // The bits of the fields the text left out: 15 for a bare date, with hour, minute, second
        // and zone missing, and 12 for hour and minute without second and zone.
        std::uint8_t missing;
    };
    // A weekday in the text is read but not believed: "Mon, 1 Jan 2020" comes out as Wed.
    // Two-digit years up to 49 fall in the 2000s and from 50 in the 1900s. Three digits are added
    // to 1900, so 120 is 2020, while the four digits 0099 are year 99. Second 60 is stored as 59,
    // and 61 is refused.
    const Case cases[] = {
        {"Mon, 1 Jan 2020 10:20:30 +0100", "Wed, 01 Jan 2020 10:20:30 +0100", 0},
        {"  tue ,01 feb 99", "Mon, 01 Feb 1999 00:00:00 +0000", 15},
        {"1 Jan 2020 10:20", "Wed, 01 Jan 2020 10:20:00 +0000",
         DateTime::kMissingSecond | DateTime::kMissingZone},
        {"1 Jan 2020 10:20:30 -0530 (EST) ", "Wed, 01 Jan 2020 10:20:30 -0530", 0},
        {"1 Jan 2020 10:20:30 GMT", "Wed, 01 Jan 2020 10:20:30 +0000", 0},
        {"1 Jan 2020 10:20:30 -0000", "Wed, 01 Jan 2020 10:20:30 +0000", DateTime::kMissingZone},
        {"1 Jan 2020 10:20:30 +0000", "Wed, 01 Jan 2020 10:20:30 +0000", 0},
        {"1 Jan 2020 23:59:60", "Wed, 01 Jan 2020 23:59:59 +0000", DateTime::kMissingZone},
        {"1 Jan 2020 10:00 EST", "Wed, 01 Jan 2020 10:00:00 -0500", DateTime::kMissingSecond},
        {"29 Feb 2020", "Sat, 29 Feb 2020 00:00:00 +0000", 15},
        {"1 Jan 2039 00:00", "Sat, 01 Jan 2039 00:00:00 +0000", 12},
        {"31 Dec 3000 23:59:59 +2359", "Wed, 31 Dec 3000 23:59:59 +2359", 0},
        {"1 Jan 1969", "Wed, 01 Jan 1969 00:00:00 +0000", 15},
        {"1 Jan 49", "Fri, 01 Jan 2049 00:00:00 +0000", 15},
        {"1 Jan 50", "Sun, 01 Jan 1950 00:00:00 +0000", 15},
        {"1 Jan 120", "Wed, 01 Jan 2020 00:00:00 +0000", 15},
        {"1 Jan 0099", "Thu, 01 Jan 0099 00:00:00 +0000", 15},
        {"31 Feb 2020", nullptr, 0},
        {"29 Feb 2019", nullptr, 0},
        {"31 Apr 2020", nullptr, 0},
        {"32 Jan 2020", nullptr, 0},
        {"0 Jan 2020", nullptr, 0},
        {"1 Jan 3001", nullptr, 0},
        {"1 Jan 2020 24:00", nullptr, 0},
        {"1 Jan 2020 23:60", nullptr, 0},
        {"1 Jan 2020 23:59:61", nullptr, 0},
        {"1 Jan 2020 10:00 +2400", nullptr, 0},
        {"1 Jan 2020 10:00 +2360", nullptr, 0},
        {"1 Jan 2020 10:00 ESTX", nullptr, 0},
        {"Monday, 1 Jan 2020", nullptr, 0},
    };
    for (const Case& c : cases) {
        // The starting value differs from the expected results, so a refusal that had already
        // stored some fields would show. The flags start at 3 for the same reason: success has to
        // replace them and failure has to keep them.
        DateTime value(2010, 5, 5, 5, 5, 5, 5);
        value.missing = 3;
        const int result = value.Parse(c.text);
        if (c.value == nullptr) {
            EXPECT_EQ(result, -1) << c.text;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
            EXPECT_EQ(Rfc822(value), "Wed, 05 May 2010 05:05:05 +0005") << "unchanged: " << c.text;
            EXPECT_EQ(value.missing, 3);
        } else {
            EXPECT_EQ(result, 0) << c.text;
            EXPECT_EQ(Rfc822(value), c.value) << c.text;
            EXPECT_EQ(value.missing, c.missing) << c.text;
        }
    }

    ScopedTimeZone scoped("CET-1CEST,M3.5.0,M10.5.0/3");
    DateTime value;
    // Null and empty texts succeed and stand for second 0. For null the fields are those of the
    // process zone, here one hour ahead of UTC.
    EXPECT_EQ(value.Parse(nullptr), 0);
    EXPECT_EQ(Rfc822(value), "Thu, 01 Jan 1970 01:00:00 +0100") << "local time of second 0";
    EXPECT_EQ(value.Parse(""), 0);
    EXPECT_EQ(value.ToTime(), 0);
}

// Dates in the form of RFC 822 and its successors: where our form allows them, we read them as
// Python's email.utils does; the others are real mail dates outside the described form.
TEST(DateTimeTest, RfcExamplesAgainstPython) {
    struct Case {
        const char* text;
        // False when Parse has to refuse a text that Python reads, such as a zone written with a
        // colon.
        bool inOurForm;
    };
    const Case cases[] = {
        {"Fri, 21 Nov 1997 09:55:06 -0600", true},
        {"Tue, 1 Jul 2003 10:52:37 +0200", true},
        {"Thu, 13 Feb 1969 23:32:54 -0330", true},
        {"Mon, 24 Nov 1997 14:22:01 -0800", true},
        {"21 Nov 97 09:55:06 GMT", true},
        {"Fri, 21 Nov 1997 09:55:06 -0600 (MDT)", true},
        {"1 Jan 2049 00:00:00 +0000", true},
        {"26 Aug 76 14:29 EDT", true},
        {"26 Aug 76 14:30 EDT", true},
        {"Thu,\r\n 13\r\n Feb\r\n 1969\r\n 23:32\r\n -0330 (Newfoundland Time)", true},
        {"1 Jan 2020 10:20:30 UT", true},
        {"Fri, 21 Nov 1997 09:55:06 -06:00", false},
    };
    const std::vector<PythonDate> python = PythonReadings(cases);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // PrintToString shows line breaks as escapes, so a folded date stays on one line of the
        // trace.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        DateTime value;
        const int result = value.Parse(c.text);
        // Python has to read the text even where we refuse it; otherwise the row would not show a
        // difference between the two.
        EXPECT_TRUE(python[i].valid);
        if (!c.inOurForm) {
            EXPECT_EQ(result, -1);
            continue;
        }
        ASSERT_EQ(result, 0);
        ExpectPythonsReading(value, python[i]);
    }
}

// The forms RFC 5322 (section 4.3 and 3.3) has a receiver accept, read as Python's email.utils
// reads them, except where a note says why we read them otherwise.
TEST(DateTimeTest, ReadsTheObsoleteFormsAsPythonDoes) {
    struct Case {
        const char* text;
        const char* value;    // FormatRfc822 of our reading
        bool zoneUnknown;     // kMissingZone
        const char* differs;  // null: Python reads the same fields, zone and instant
    };
    // The zone names stand for fixed offsets in either letter case, without a look at the date:
    // EDT is -0400 even in January. A single letter gives offset 0 with the zone flagged unknown,
    // the same result as -0000 but not as +0000.
    const Case cases[] = {
        {"Mon, 1 Jan 2024 10:00:00 EST", "Mon, 01 Jan 2024 10:00:00 -0500", false, nullptr},
        {"Mon, 1 Jan 2024 10:00:00 edt", "Mon, 01 Jan 2024 10:00:00 -0400", false, nullptr},
        {"1 Jan 2024 10:00:00 CST", "Mon, 01 Jan 2024 10:00:00 -0600", false, nullptr},
        {"1 Jan 2024 10:00:00 CDT", "Mon, 01 Jan 2024 10:00:00 -0500", false, nullptr},
        {"1 Jan 2024 10:00:00 MST", "Mon, 01 Jan 2024 10:00:00 -0700", false, nullptr},
        {"1 Jan 2024 10:00:00 MDT", "Mon, 01 Jan 2024 10:00:00 -0600", false, nullptr},
        {"1 Jan 2024 10:00:00 PST", "Mon, 01 Jan 2024 10:00:00 -0800", false, nullptr},
        {"1 Jan 2024 10:00:00 PDT", "Mon, 01 Jan 2024 10:00:00 -0700", false, nullptr},
        {"1 Jan 2024 10:00:00 UT", "Mon, 01 Jan 2024 10:00:00 +0000", false, nullptr},
        {"1 Jan 2024 10:00:00 GMT", "Mon, 01 Jan 2024 10:00:00 +0000", false, nullptr},
        {"1 Jan 2024 10:00:00 UTC", "Mon, 01 Jan 2024 10:00:00 +0000", false, nullptr},
        {"1 Jan 2024 10:00:00 -0000", "Mon, 01 Jan 2024 10:00:00 +0000", true, nullptr},
        {"1 Jan 2024 10:00:00 +0000 (Pacific Standard Time)", "Mon, 01 Jan 2024 10:00:00 +0000", false,
         nullptr},
        {"1 Jan 2024 10:00:00 +0100 (a, b; c (nested) \\) d)", "Mon, 01 Jan 2024 10:00:00 +0100", false,
         nullptr},
        {"Mon,\r\n 1 Jan\r\n\t2024 10:00:00\r\n +0200", "Mon, 01 Jan 2024 10:00:00 +0200", false, nullptr},
        {"Mon 1 Jan 2024 10:00:00 +0000", "Mon, 01 Jan 2024 10:00:00 +0000", false, nullptr},
        {"1 Jan 2024 9:05:00 +0000", "Mon, 01 Jan 2024 09:05:00 +0000", false, nullptr},
        {"Mon 1 Jan 2024 9:05 EST", "Mon, 01 Jan 2024 09:05:00 -0500", false, nullptr},
        {"1 Jan 2024 10:00:00 A", "Mon, 01 Jan 2024 10:00:00 +0000", true, nullptr},
        {"1 Jan 2024 10:00:00 y", "Mon, 01 Jan 2024 10:00:00 +0000", true, nullptr},
        {"1 Jan 2024 10:00:00 Z", "Mon, 01 Jan 2024 10:00:00 +0000", true,
         "RFC 5322 has every military zone, Z too, read as -0000; Python knows Z as UTC"},
        {"31 Dec 2016 23:59:60 +0000", "Sat, 31 Dec 2016 23:59:59 +0000", false,
         "a leap second is read as :59; Python keeps 60, and its instant is the next minute's"},
    };
    const std::vector<PythonDate> python = PythonReadings(cases);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        DateTime value;
        ASSERT_EQ(value.Parse(c.text), 0);
        EXPECT_EQ(Rfc822(value), c.value);
        EXPECT_EQ((value.missing & DateTime::kMissingZone) != 0, c.zoneUnknown);
        ASSERT_TRUE(python[i].valid);
        // A row with a note is still checked against its own expected text and flag above; just
        // the comparison with Python is left out.
        if (c.differs == nullptr) {
            ExpectPythonsReading(value, python[i]);
        }
    }
}

// Random instants and zones: Python's text reads back as the same instant and prints the same,
// and our text reads in Python as the same fields, zone and instant.
TEST(DateTimeTest, RoundTripsWithPython) {
    const unsigned seed = 2038;
    std::mt19937_64 random(seed);
    struct Sample {
        std::int64_t seconds;
        int zone;
    };
    std::vector<Sample> samples;
    for (int i = 0; i < 400; ++i) {
        // The zone's offset, up to 86340 seconds, is added to the instant below. Ending a day
        // early keeps the sum within the range that FromUtc serves.
        samples.push_back({std::uniform_int_distribution<std::int64_t>(0, kLatestTime - 86400)(random),
                           std::uniform_int_distribution<int>(-1439, 1439)(random)});
    }
    std::string requests;
    for (const Sample& s : samples) {
        requests += "format " + std::to_string(s.seconds) + " " + std::to_string(s.zone) + "\n";
    }
    std::vector<DateTime> ours;
    for (const Sample& s : samples) {
        // Adding the offset and reading the sum as UTC gives the clock reading in that zone.
        // Second 0 with zone 60 becomes 01:00, which is then stored with +0100 and again means
        // second 0.
        DateTime utc = DateTime::FromUtc(s.seconds + s.zone * 60);
        // The constructor takes calendar numbers, so the stored year and month are shifted back by
        // 1900 and 1.
        ours.emplace_back(utc.year + 1900, utc.month + 1, utc.day, utc.hour, utc.minute, utc.second, s.zone);
        requests += "parse " + PeerHex(Rfc822(ours.back())) + "\n";
    }
    const std::vector<std::string> answers = AskPython(requests);
    ASSERT_EQ(answers.size(), samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", t " + std::to_string(samples[i].seconds) +
                     ", zone " + std::to_string(samples[i].zone));
        const std::string pythonText = PeerUnhex(answers[i]);
        DateTime parsed;
        ASSERT_EQ(parsed.Parse(pythonText.c_str()), 0) << pythonText;
        EXPECT_EQ(parsed.ToTime(), samples[i].seconds);
        EXPECT_EQ(parsed.zoneMinutes, samples[i].zone);
        EXPECT_EQ(parsed.missing, 0);
        EXPECT_EQ(Rfc822(parsed), pythonText);

        // The format requests were all written before the parse requests. With 400 samples, the
        // answers for sample 5 are therefore at 5 and at 405.
        const PythonDate python = ReadPythonDate(answers[samples.size() + i]);
        ASSERT_TRUE(python.valid) << Rfc822(ours[i]);
        EXPECT_EQ(python.utc, samples[i].seconds);
        EXPECT_EQ(python.offset, std::to_string(samples[i].zone * 60));
        // The instant and offset checked above already fix the clock reading, so a few of the
        // fields are enough here.
        EXPECT_EQ(python.fields[0], ours[i].year + 1900);
        EXPECT_EQ(python.fields[2], ours[i].day);
        EXPECT_EQ(python.fields[5], ours[i].second);
    }
}

TEST(DateTimeTest, TwoDigitYearsAsPythonReadsThem) {
    // Python reads 50-68 as 2050-2068; RFC 2822 (and we) as 1950-1968.
    std::vector<std::string> texts;
    std::string requests;
    for (int yy = 0; yy < 100; ++yy) {
        if (yy < 50 || yy > 68) {
            // The zero in front keeps years below 10 at two digits, as in "1 Mar 05".
            texts.push_back("1 Mar " + std::string(yy < 10 ? "0" : "") + std::to_string(yy) + " 12:00 +0000");
            requests += "parse " + PeerHex(texts.back()) + "\n";
        }
    }
    const std::vector<std::string> answers = AskPython(requests);
    ASSERT_EQ(answers.size(), texts.size());
    // The index counts texts, not years. With 50 to 68 left out there are 81 of them, and year 69
    // is at index 50.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const PythonDate python = ReadPythonDate(answers[i]);
        ASSERT_TRUE(python.valid) << texts[i];
        DateTime value;
        ASSERT_EQ(value.Parse(texts[i].c_str()), 0) << texts[i];
        EXPECT_EQ(value.year + 1900, python.fields[0]) << texts[i];
        // March 1969 is the one date here before 1970; its instant is negative, where ToTime would
        // give 0.
        if (python.utc >= 0) {
            EXPECT_EQ(value.ToTime(), python.utc) << texts[i];
        }
    }
}

TEST(DateTimeTest, CTimeTextAsTheCLibraryWritesIt) {
    const unsigned seed = 26;
    std::mt19937_64 random(seed);
    for (const char* zone : testing::kTestTimeZones) {
        ScopedTimeZone scoped(zone);
        for (int i = 0; i < 300; ++i) {
            // These limits lie in the years 1653 and 9892, so the year keeps the four digits that
            // the text has room for.
            const std::int64_t t =
                std::uniform_int_distribution<std::int64_t>(-10000000000LL, 250000000000LL)(random);
            const std::time_t time = static_cast<std::time_t>(t);
            char expected[64];
            ASSERT_NE(ctime_r(&time, expected), nullptr);
            // ctime_r ends its 24 characters with a newline, which CTimeText leaves out, so the
            // expected text is cut there.
            expected[24] = '\0';
            char buffer[26];
            ASSERT_EQ(CTimeText(t, buffer, sizeof buffer), buffer);
            EXPECT_STREQ(buffer, expected) << zone << ", seed " << seed << ", t " << t;
        }
    }
    char buffer[64] = "junk";
    // The text and its terminator would fit in 25 bytes, but CTimeText asks for 26, the size
    // ctime_r needs. A refusal empties the buffer.
    EXPECT_EQ(CTimeText(0, buffer, 25), nullptr);
    EXPECT_STREQ(buffer, "");
    // The next instant is the first second of year 10000 in UTC. In a zone west of it the local
    // year would still be 9999, so the zone has to be fixed.
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(CTimeText(253402300800LL, buffer, sizeof buffer), nullptr) << "year 10000 needs a fifth digit";
    EXPECT_STREQ(CTimeText(0, buffer, sizeof buffer), "Thu Jan  1 00:00:00 1970");
}

}  // namespace
}  // namespace sorvan
