/*
 * Tests for the date value: reading and writing its compact text, converting it to and from second
 * counts, comparing, copying, and exchanging it with std::tm. Many checks reduce a value to one
 * string through Render, so a single comparison covers the six fields and both flags. Two tests
 * take inputs from a seeded generator and compare the results with RunCalendarPeer, which gets its
 * requests as one batch of text lines and must answer them in the same order. Tests that depend on
 * the local zone keep a ScopedTimeZone alive while they run.
 */
#include "lib/calendar/date_time_value.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/scoped_time_zone.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/date_arithmetic.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/time_conversion.h"

namespace sorvan::Calendar {
namespace {

using sorvan::testing::kTestTimeZones;
using sorvan::testing::ScopedTimeZone;
using testing::Printed;
using testing::RunCalendarPeer;
using testing::Written;

// Fields are unpadded and separated by single spaces, then come the flags: a local DATE reads
// "2024 1 5 0 0 0 local date". The ToLocal test matches this text against the peer's answer
// character by character, so changing the order or spacing here breaks that test.
std::string Render(const DateTimeValue& value) {
    return std::to_string(value.GetYear()) + " " + std::to_string(value.GetMonth()) + " " +
           std::to_string(value.GetDay()) + " " + std::to_string(value.GetHour()) + " " +
           std::to_string(value.GetMinute()) + " " + std::to_string(value.GetSecond()) +
           (value.IsUtc() ? " utc" : " local") + (value.IsDateOnly() ? " date" : "");
}

TEST(DateTimeValue, Parse) {
    struct Case {
        const char* text;
        int dateOnly;
        const char* expected;  // null: refused
    };
    // An accepted text is eight digits, T, six digits and an optional Z, with nothing after it.
    // Month 13 and second 61 pass through unchanged, but year 9999 comes back as 2900. With the
    // date-only flag the time 235959 is dropped, while the Z still sets UTC.
    const Case cases[] = {
        {"20240131T120000Z", 0, "2024 1 31 12 0 0 utc"},
        {"20240131T120000", 0, "2024 1 31 12 0 0 local"},
        {"20241399T996061", 0, "2024 13 99 99 60 61 local"},  // no range is checked
        {"99990101T000000", 0, "2900 1 1 0 0 0 local"},
        {"20240131T235959Z", 1, "2024 1 31 0 0 0 utc date"},
        {"20240131", 0, nullptr},
        {"20240131T1200", 0, nullptr},
        {"20240131T120000ZZ", 0, nullptr},
        {"20240131T120000X", 0, nullptr},
        {"20240131X120000", 0, nullptr},
        {"2024013aT120000", 0, nullptr},
        {"20240131T12000a", 0, nullptr},
        {"-0240131T120000", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const Case& c : cases) {
        DateTimeValue value(c.dateOnly);
        // No case expects these fields, so a parse that stores nothing cannot pass for a
        // successful one.
        value.SetFields(1999, 9, 9, 9, 9, 9, false);
        value.SetDateOnly(c.dateOnly);
        const std::string before = Render(value);
        const int result = value.Parse(c.text);
        if (c.expected == nullptr) {
            EXPECT_EQ(result, -1) << c.text;
            // A refusal must not leave half-read fields behind: "20240131T12000a" fails only at
            // its last character, after a valid date.
            EXPECT_EQ(Render(value), before) << c.text;
        } else {
            EXPECT_EQ(result, 0) << c.text;
            EXPECT_EQ(Render(value), c.expected) << c.text;
        }
    }
    DateTimeValue value;
    EXPECT_EQ(value.Parse(nullptr), -1);
}

TEST(DateTimeValue, WriteAndPrint) {
    DateTimeValue time(2024, 1, 5, 9, 8, 7, true);
    EXPECT_EQ(Written(time), "20240105T090807Z");
    EXPECT_EQ(Printed(time), "2024/01/05 09/08/07 UTC");
    time.SetUtc(false);
    EXPECT_EQ(Written(time), "20240105T090807");
    EXPECT_EQ(Printed(time), "2024/01/05 09/08/07 LOCAL");
    // The same object becomes a DATE: its reported type changes and the time disappears from both
    // texts.
    time.SetDateOnly(1);
    EXPECT_EQ(time.GetType(), kValueDate);
    EXPECT_EQ(Written(time), "20240105");
    EXPECT_EQ(Printed(time), "2024/01/05");
    // The caller owns the clone. The temporary unique_ptr lives until the end of the full
    // expression, so the reference stays valid while Written uses it.
    EXPECT_EQ(Written(*std::unique_ptr<Value>(time.Clone())), "20240105");
}

TEST(DateTimeValue, WriteRefusesFieldsThatDoNotFitTheirDigits) {
    struct Case {
        int year, month, day, hour, minute, second;
        bool dateOnly;
        const char* written;
    };
    // Only the width counts: 0 to 9999 for the year and 0 to 99 for the other fields. So month 99
    // is written, while hour 100 and month -1 are refused.
    const Case cases[] = {
        {9999, 99, 99, 99, 99, 99, false, "99999999T999999"},
        {0, 0, 0, 0, 0, 0, false, "00000000T000000"},
        {10000, 1, 1, 0, 0, 0, false, "<refused>"},
        {-1, 1, 1, 0, 0, 0, true, "<refused>"},
        {2024, -1, 1, 0, 0, 0, false, "<refused>"},
        {2024, 1, 100, 0, 0, 0, true, "<refused>"},
        {2024, 1, 1, 100, 0, 0, false, "<refused>"},
        {2024, 1, 1, 0, -32768, 0, false, "<refused>"},
        {2024, 1, 1, 0, 0, 32767, false, "<refused>"},
        {-32768, -32768, -32768, -32768, -32768, -32768, false, "<refused>"},
        {2024, 1, 1, 100, -5, 999, true, "20240101"},  // a DATE has no time to check
    };
    for (const Case& c : cases) {
        DateTimeValue value;
        // SetFields keeps such numbers as given, whereas Parse would already have lowered year
        // 9999 to 2900.
        value.SetFields(c.year, c.month, c.day, c.hour, c.minute, c.second, false);
        if (c.dateOnly) {
            value.SetDateOnly(2);  // any non-zero flag makes a DATE; the time stays
        }
        EXPECT_EQ(Written(value), c.written) << Render(value);
    }
}

TEST(DateTimeValue, SetTimeAndToTime) {
    // 1704445687 is midnight of 2024-01-05, 1704412800, plus 32887 seconds, which is 09:08:07.
    // Offset 0 marks the value as UTC.
    DateTimeValue value(std::int64_t{1704445687}, 0);
    EXPECT_EQ(Render(value), "2024 1 5 9 8 7 utc");
    EXPECT_EQ(value.ToTime(3600), 1704445687);  // a UTC value ignores the offset

    // A non-zero offset is added to the fields and makes the value local, so hour 9 becomes 10.
    // ToTime subtracts the offset it is given, so the round trip needs the same one.
    ASSERT_EQ(value.SetTime(1704445687, 3600), 0);
    EXPECT_EQ(Render(value), "2024 1 5 10 8 7 local");
    EXPECT_EQ(value.ToTime(3600), 1704445687);
    // kNoShift gives the same fields as offset 0 but marks the value local instead of UTC.
    ASSERT_EQ(value.SetTime(1704445687, kNoShift), 0);
    EXPECT_EQ(Render(value), "2024 1 5 9 8 7 local");
    EXPECT_EQ(value.ToTime(kNoShift), 1704445687);

    // Counts below the offset's magnitude count as 1970-01-01 00:00:00 before the shift.
    ASSERT_EQ(value.SetTime(100, -3600), 0);
    EXPECT_EQ(Render(value), "1969 12 31 23 0 0 local");
    ASSERT_EQ(value.SetTime(100, kNoShift), 0);
    EXPECT_EQ(Render(value), "1970 1 1 0 1 40 local");

    // 64-bit times are carried to the end of 2900 and clamped there, whatever the offset.
    ASSERT_EQ(value.SetTime(4102444800, 0), 0);  // 2100-01-01
    EXPECT_EQ(Render(value), "2100 1 1 0 0 0 utc");
    ASSERT_EQ(value.SetTime(29379542399, 0), 0);
    EXPECT_EQ(Render(value), "2900 12 31 23 59 59 utc");
    // 50400 seconds are 14 hours, so midnight of 2901-01-01 moves back to 10:00 on the last day of
    // 2900. The limit therefore has to apply to the shifted time.
    ASSERT_EQ(value.SetTime(29379542400, -50400), 0);  // 2901 in UTC, still 2900 in that zone
    EXPECT_EQ(Render(value), "2900 12 31 10 0 0 local");
    for (const std::int32_t offset : {0, 50400, -50400, kNoShift}) {
        // One day past the end exceeds the largest offset used here: even after -50400 the time is
        // still 36000 seconds too late and must be clamped.
        for (const std::int64_t seconds : {std::int64_t{29379542399} + 86400, std::int64_t{INT64_MAX}}) {
            ASSERT_EQ(value.SetTime(seconds, offset), 0);
            // The first 20 characters are the six fields and a space. The rest is cut off because
            // offset 0 gives "utc" and the other offsets give "local".
            EXPECT_EQ(Render(value).substr(0, 20), "2900 12 31 23 59 59 ") << seconds << " " << offset;
        }
    }
    // The all-ones count is refused.
    const std::string before = Render(value);
    EXPECT_EQ(value.SetTime(-1, 0), -1);
    EXPECT_EQ(Render(value), before);

    // The date-only flag drops 09:08:07, so the count returned below is that of midnight, 32887
    // seconds less.
    DateTimeValue date(std::int64_t{1704445687}, 1);
    EXPECT_EQ(Render(date), "2024 1 5 0 0 0 utc date");
    EXPECT_EQ(date.ToTime(0), 1704412800);

    // Years up to 1900 are raised to 1900 in the value.
    DateTimeValue old(1850, 6, 1);
    // -2208988800 is 1900-01-01, and June 1 comes 31 + 28 + 31 + 30 + 31 = 151 days later, as 1900
    // is not a leap year.
    EXPECT_EQ(old.ToTime(0), -2208988800 + 151 * 86400);
    EXPECT_EQ(old.GetYear(), 1900);
}

TEST(DateTimeValue, ToTimeAgreesWithPython) {
    const unsigned seed = 2900;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // A year is left free at each end because the fields below spill over: month 0 means the
    // previous December, and month 15 with day 120 lands in the following year. The results thus
    // stay clear of the year limits.
    std::uniform_int_distribution<int> years(kEarliestYear + 1, kLatestYear - 1);
    std::uniform_int_distribution<int> fields(-5, 120);
    std::uniform_int_distribution<std::int32_t> offsets(-86399, 86399);
    std::vector<DateTimeValue> values;
    std::vector<std::int32_t> shifts;
    std::string requests;
    for (int i = 0; i < 3000; ++i) {
        DateTimeValue value;
        // The divisions narrow the draw: months run from 0 to 15, since -5 / 8 truncates to 0, and
        // hours from -1 to 30. Day, minute and second use the full -5 to 120.
        value.SetFields(years(random), fields(random) / 8, fields(random), fields(random) / 4, fields(random),
                        fields(random), i % 3 == 0);
        const std::int32_t offset = offsets(random);
        // The request carries no UTC flag, so a UTC value is sent with shift 0. ToTime still gets
        // the drawn offset and has to ignore it.
        const std::int32_t effective = value.IsUtc() ? 0 : offset;
        // The peer counts months from 0, hence the - 1.
        requests += "tosec " + std::to_string(value.GetYear()) + " " + std::to_string(value.GetMonth() - 1) +
                    " " + std::to_string(value.GetDay()) + " " + std::to_string(value.GetHour()) + " " +
                    std::to_string(value.GetMinute()) + " " + std::to_string(value.GetSecond()) + " " +
                    std::to_string(effective) + "\n";
        values.push_back(value);
        shifts.push_back(offset);
    }
    const std::vector<std::string> answers = RunCalendarPeer(requests);
    // Stops the test here on a short reply, before the loop could index past the end of the
    // answers.
    ASSERT_EQ(answers.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Only the text before the first space is the count. Without a space, find returns npos
        // and substr keeps the whole answer.
        const std::string expected = answers[i].substr(0, answers[i].find(' '));
        EXPECT_EQ(std::to_string(values[i].ToTime(shifts[i])), expected)
            << Render(values[i]) << " offset " << shifts[i];
    }
}

TEST(DateTimeValue, ToLocalUsesTheOffsetOfThatInstant) {
    const unsigned seed = 1204;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    // Up to 2037: the runtime's zone rules are what Python reads too.
    std::uniform_int_distribution<std::int64_t> instants(0, 2145916799);
    // Where a zone has daylight saving time, these two fall under different offsets, so one fixed
    // offset could not satisfy both.
    std::vector<std::int64_t> samples = {1719835200, 1704110400};  // 2024-07-01 and 2024-01-01, 12:00 UTC
    for (int i = 0; i < 200; ++i) {
        samples.push_back(instants(random));
    }
    std::string requests;
    for (const std::int64_t t : samples) {
        requests += "local " + std::to_string(t) + "\n";
    }
    for (const char* name : kTestTimeZones) {
        ScopedTimeZone zone(name);
        // The requests are the same for each zone but the answers are not, so the peer must run
        // after the zone is set.
        const std::vector<std::string> answers = RunCalendarPeer(requests);
        ASSERT_EQ(answers.size(), samples.size()) << name;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            DateTimeValue value(samples[i], 0);
            // ToLocal moves the fields to local time but leaves the UTC flag set, which is why "
            // utc" is added to the expected text.
            ASSERT_EQ(value.ToLocal(), 0);
            EXPECT_EQ(Render(value), answers[i] + " utc") << name << " at " << samples[i];
        }
    }
}

TEST(DateTimeValue, ComparisonsAndCopies) {
    DateTimeValue a(2024, 3, 1, 10, 0, 0, true);
    DateTimeValue b(2024, 3, 1, 9, 59, 59, false);
    DateTimeValue c(2024, 2, 29, 23, 0, 0, true);
    // One value is UTC and the other local, yet neither is converted: the order follows from the
    // fields alone.
    EXPECT_TRUE(a.IsAfter(b));
    EXPECT_TRUE(b.IsBefore(a));
    EXPECT_FALSE(a.IsBefore(a));
    EXPECT_TRUE(c.IsBefore(b));
    EXPECT_GT(a.Compare(b, false), 0);
    // With true only the dates are compared, so the one-second difference vanishes.
    EXPECT_EQ(a.Compare(b, true), 0);
    EXPECT_LT(c.Compare(a, true), 0);
    // On equal dates the result is the difference of hour * 65536 + minute * 256 + second, here
    // 655360 - 604987 = 50373. It is not a number of seconds.
    EXPECT_EQ(a.Compare(b, false), 65536 * 10 - (65536 * 9 + 256 * 59 + 59));

    DateTimeValue copy(2000, 1, 1);
    // The target starts as a local DATE. It takes over the time and stops being a DATE, and Equals
    // holds although the UTC flags differ.
    copy.AssignFields(a);
    EXPECT_TRUE(copy.Equals(a));
    EXPECT_FALSE(copy.IsUtc());  // AssignFields keeps its own UTC flag
    EXPECT_FALSE(copy.IsDateOnly());
    DateTimeValue::CopyDateTime(&copy, b);
    EXPECT_EQ(Render(copy), Render(b));
    // A null target is accepted and nothing is copied.
    DateTimeValue::CopyDateTime(nullptr, b);
    copy.SetDateOnly(1);
    EXPECT_EQ(Render(copy), "2024 3 1 0 0 0 local date");
    EXPECT_FALSE(copy.Equals(b));

    DateTimeValue extreme;
    extreme.SetFields(32767, 32767, 32767, 32767, 32767, 32767, false);
    DateTimeValue low;
    low.SetFields(-32768, -32768, -32768, 0, 0, 0, false);
    EXPECT_GT(extreme.Compare(low, false), 0);  // saturated, not overflowed
    EXPECT_LT(low.Compare(extreme, false), 0);

    DateTimeValue reference(std::int64_t{1000000}, 0);
    EXPECT_EQ(reference.SecondsSince(999000), 1000);
    EXPECT_EQ(reference.SecondsSince(1000001), -1);
}

TEST(DateTimeValue, BrokenDownTimes) {
    // POSIX zone strings count west of Greenwich as positive, so -5:45 lies east of UTC by 5 *
    // 3600 + 45 * 60 = 20700 seconds.
    ScopedTimeZone zone("<+0545>-5:45");
    DateTimeValue value(2024, 1, 5, 9, 8, 7, true);
    std::tm time{};
    EXPECT_EQ(value.ToTm(&time), 1704445687 - 20700);  // the fields read as local time
    EXPECT_EQ(time.tm_year, 124);
    EXPECT_EQ(time.tm_mon, 0);
    EXPECT_EQ(time.tm_hour, 9);

    std::tm future{};
    future.tm_year = 3500 - 1900;
    future.tm_mon = 6;
    future.tm_mday = 4;
    future.tm_hour = 13;
    DateTimeValue fromTm(2024, 1, 1, 0, 0, 0, true);
    // The year is lowered to 2900 in the value and also in the caller's struct, where tm_year goes
    // from 1600 to 1000. The value keeps its own UTC flag.
    fromTm.FromTm(&future);
    EXPECT_EQ(Render(fromTm), "2900 7 4 13 0 0 utc");
    EXPECT_EQ(future.tm_year, 1000);
    DateTimeValue date(2024, 1, 1);
    // Reuses the struct the call above changed. A DATE stays a DATE, so hour 13 is dropped.
    date.FromTm(&future);
    EXPECT_EQ(Render(date), "2900 7 4 0 0 0 local date");
}

TEST(DateTimeValue, SetNowIsCurrentUtc) {
    DateTimeValue value;
    // The clock moves during the test, so the result is bracketed between two readings instead of
    // compared with one.
    const std::int64_t before = CurrentTime();
    value.SetNow();
    EXPECT_TRUE(value.IsUtc());
    EXPECT_GE(value.ToTime(0), before);
    EXPECT_LE(value.ToTime(0), CurrentTime());
    EXPECT_EQ(AsDateTimeValue(&value), &value);
    DateTimeValue date(2024, 1, 1);
    // A DATE reports another type than a date with a time but uses the same class, so the cast has
    // to accept both.
    EXPECT_EQ(AsDateTimeValue(&date), &date);
}

}  // namespace
}  // namespace sorvan::Calendar
