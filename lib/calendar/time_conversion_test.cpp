/*
 * Checks the conversions in three ways: against fixed values, against the answers of
 * RunCalendarPeer for random input, and against their own results under other process time zones.
 * Scoped zones set the local zone for the tests that need one. The random tests use fixed seeds,
 * so a failure can be repeated. The last test also covers date-time values, week ranges and
 * recurrence days, because they too must not depend on the zone.
 */
#include "lib/calendar/time_conversion.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/scoped_time_zone.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/date_arithmetic.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/recurrence_days.h"
#include "lib/calendar/week_ranges.h"

namespace sorvan::Calendar {
namespace {

using sorvan::testing::kTestTimeZones;
using sorvan::testing::ScopedTimeZone;
using testing::FormatTm;
using testing::RunCalendarPeer;

// 1900-01-01 and 2900-12-31 23:59:59 UTC.
constexpr std::int64_t kFirst1900 = -2208988800;
// Far beyond what 32 bits of seconds can hold, so narrowing along the way would show.
constexpr std::int64_t kLast2900 = 29379542399;

TEST(TimeConversion, OffsetsAndMarkers) {
    // In this POSIX notation the sign is reversed: -5:45 means 5 hours 45 minutes east of UTC,
    // which is 18000 + 2700 = 20700 seconds. The angle brackets allow a zone name with a sign and
    // digits.
    ScopedTimeZone zone("<+0545>-5:45");
    EXPECT_EQ(LocalOffset(), 20700);
    EXPECT_EQ(AddOffset(1000, kNoShift), 1000);
    EXPECT_EQ(SubtractOffset(1000, kNoShift), 1000);
    EXPECT_EQ(AddOffset(1000, 3600), 4600);
    EXPECT_EQ(SubtractOffset(1000, -3600), 4600);
    EXPECT_EQ(AddOffset(1000, kLocalZoneOffset), 1000 + 20700);
    EXPECT_EQ(SubtractOffset(1000, kLocalZoneOffset), 1000 - 20700);
    EXPECT_EQ(AddOffset(kLast2900, 0), kLast2900);

    std::int64_t local = 0;
    std::int32_t offset = 0;
    // The clock may tick during the call, so the reading is bracketed between one taken before and
    // one taken after instead of compared for equality.
    const std::int64_t before = CurrentTime();
    LocalTimeAndOffset(&local, &offset);
    EXPECT_EQ(offset, 20700);
    EXPECT_GE(local - offset, before);
    EXPECT_LE(local - offset, CurrentTime());
}

TEST(TimeConversion, LocalOffsetFollowsTheZone) {
    {
        ScopedTimeZone zone("UTC0");
        EXPECT_EQ(LocalOffset(), 0);
    }
    {
        ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
        const std::int32_t offset = LocalOffset();
        // The rule switches between five and four hours behind UTC in March and November, so the
        // right answer depends on the day the test runs.
        EXPECT_TRUE(offset == -18000 || offset == -14400) << offset;
    }
}

TEST(TimeConversion, FileTimesAndClearing) {
    EXPECT_EQ(FileTimeToSeconds(116444736000000000LL), 0);
    // Adds one day in 100-ns units: 86400 seconds times 10000000.
    EXPECT_EQ(FileTimeToSeconds(116444736000000000LL + 864000000000LL), 86400);
    EXPECT_EQ(FileTimeToSeconds(116444736000000000LL - 5), 0);  // truncated, not floored
    // Zero is the start of 1601, which lies 134774 days before 1970.
    EXPECT_EQ(FileTimeToSeconds(0), -11644473600);

    std::tm time{};
    time.tm_year = 5;
    time.tm_isdst = 1;
    ClearTm(&time);
    EXPECT_EQ(time.tm_year, 0);
    EXPECT_EQ(time.tm_mday, 0);
    EXPECT_EQ(time.tm_isdst, -1);
}

TEST(TimeConversion, ServedRange) {
    std::tm time{};
    EXPECT_NE(SecondsToTm(kEarliestServedTime, &time, 0), nullptr);
    // The fields are year, month from 0, day, hour, minute, second, weekday from Sunday as 0, and
    // day of the year from 0. This is Monday, 1 January of year 1.
    EXPECT_EQ(FormatTm(time), "1 0 1 0 0 0 1 0");
    EXPECT_NE(SecondsToTm(kLatestServedTime, &time, 0), nullptr);
    EXPECT_EQ(FormatTm(time), "9999 11 31 23 59 59 5 364");
    const std::string before = FormatTm(time);
    // One second of offset pushes the latest time out of range. The record must still hold the
    // previous result, which the comparison below confirms.
    EXPECT_EQ(SecondsToTm(kLatestServedTime, &time, 1), nullptr);
    EXPECT_EQ(SecondsToTm(kEarliestServedTime - 1, &time, kNoShift), nullptr);
    EXPECT_EQ(FormatTm(time), before);

    std::tm far{};
    // The first year past the served range; tm_year counts from 1900.
    far.tm_year = 10000 - 1900;
    far.tm_mday = 1;
    EXPECT_EQ(TmToSeconds(&far, 0), -1);
    EXPECT_EQ(far.tm_year, 10000 - 1900);  // untouched on failure
}

TEST(TimeConversion, UtcConversionsAgreeWithPython) {
    const unsigned seed = 1970;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    // Well inside the served range, so neither the shifts nor the out-of-range fields below can
    // leave it.
    std::uniform_int_distribution<std::int64_t> instants(kFirst1900, kLast2900);
    std::uniform_int_distribution<std::int32_t> offsets(-86399, 86399);
    std::uniform_int_distribution<int> years(0, 1000);  // years since 1900
    std::uniform_int_distribution<int> fields(-100, 100);
    std::uniform_int_distribution<int> wide(-100000, 100000);

    struct Sample {
        std::int64_t seconds;
        std::int32_t offset;
        std::tm fields;
    };
    std::vector<Sample> samples;
    std::string requests;
    for (int i = 0; i < 3000; ++i) {
        // Every seventh sample uses the no-shift marker in place of a random offset.
        Sample s{instants(random), i % 7 == 0 ? kNoShift : offsets(random), {}};
        s.fields.tm_year = years(random);
        // Gives months from -25 to 25, so the carry crosses year boundaries both ways. The wide
        // minutes reach about 69 days and the wide seconds about 28 hours.
        s.fields.tm_mon = fields(random) / 4;
        s.fields.tm_mday = fields(random);
        s.fields.tm_hour = fields(random);
        s.fields.tm_min = wide(random);
        s.fields.tm_sec = wide(random);
        // The peer is sent plain offsets only, so the marker goes out as 0.
        const std::int32_t shift = s.offset == kNoShift ? 0 : s.offset;
        requests += "fromsec " + std::to_string(s.seconds) + " " + std::to_string(shift) + "\n";
        requests += "tosec " + std::to_string(s.fields.tm_year + 1900) + " " +
                    std::to_string(s.fields.tm_mon) + " " + std::to_string(s.fields.tm_mday) + " " +
                    std::to_string(s.fields.tm_hour) + " " + std::to_string(s.fields.tm_min) + " " +
                    std::to_string(s.fields.tm_sec) + " " + std::to_string(shift) + "\n";
        std::tm day{};
        ASSERT_TRUE(UtcBreakdown(s.seconds, &day));
        const std::string date = std::to_string(day.tm_year + 1900) + " " + std::to_string(day.tm_mon) + " " +
                                 std::to_string(day.tm_mday);
        // The third and fourth requests ask for the last second of the sample's UTC day and for
        // hour 24 of it, which is midnight of the next day.
        requests += "tosec " + date + " 23 59 59 0\n";
        requests += "tosec " + date + " 24 0 0 0\n";
        samples.push_back(s);
    }
    const std::vector<std::string> answers = RunCalendarPeer(requests);
    // Each sample made four requests, and the answers are found by position. A missing line would
    // shift every later comparison, so a wrong count ends the test here.
    ASSERT_EQ(answers.size(), samples.size() * 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        SCOPED_TRACE("seconds " + std::to_string(s.seconds) + ", offset " + std::to_string(s.offset));
        std::tm broken{};
        EXPECT_EQ(SecondsToTm(s.seconds, &broken, s.offset) != nullptr ? FormatTm(broken) : "!",
                  answers[4 * i]);

        // Converted in a copy, because TmToSeconds normalises the record in place. The comparison
        // covers the rewritten fields as well as the seconds.
        std::tm fields = s.fields;
        const std::int64_t seconds = TmToSeconds(&fields, s.offset);
        EXPECT_EQ(std::to_string(seconds) + " " + FormatTm(fields), answers[4 * i + 1]);

        // An answer starts with the seconds, followed by the fields. EndOfDayOf returns only
        // seconds, so the text is cut at the first space.
        const std::string endOfDay = answers[4 * i + 2].substr(0, answers[4 * i + 2].find(' '));
        EXPECT_EQ(std::to_string(EndOfDayOf(s.seconds)), endOfDay);
        std::tm day{};
        ASSERT_TRUE(UtcBreakdown(s.seconds, &day));
        // The same instant through the version that also rewrites its record, compared with the
        // full answer.
        const std::int64_t end = EndOfDay(&day);
        EXPECT_EQ(std::to_string(end) + " " + FormatTm(day), answers[4 * i + 2]);
        const std::string nextDay = answers[4 * i + 3].substr(0, answers[4 * i + 3].find(' '));
        EXPECT_EQ(std::to_string(StartOfNextDay(s.seconds)), nextDay);
    }
}

// Everything the library computes in UTC, rendered as one text.
std::string UtcComputations() {
    std::string text;
    // Seeded anew on each call, so every run works on the same inputs and a difference can come
    // only from the zone.
    std::mt19937_64 random(4242);
    std::uniform_int_distribution<std::int64_t> instants(kFirst1900, kLast2900);
    std::uniform_int_distribution<int> years(kEarliestYear, kLatestYear);
    std::uniform_int_distribution<int> small(-30, 90);
    for (int i = 0; i < 300; ++i) {
        const std::int64_t seconds = instants(random);
        std::tm time{};
        text += SecondsToTm(seconds, &time, 3600) != nullptr ? FormatTm(time) : "!";
        // The fields of a daylight-saving gap in the zones under test, and out-of-range fields.
        std::tm gap{};
        gap.tm_year = 2024 - 1900;
        gap.tm_mon = 2;
        // Days 10 to 34, the last ones carrying into April, with minutes from 0 to 120 after
        // 02:00. On 10 March 2024 the US rule skips 02:00 to 03:00, so a conversion that went
        // through local time would move such a time.
        gap.tm_mday = 10 + i % 25;
        gap.tm_hour = 2;
        gap.tm_min = 30 + small(random);
        text += " " + std::to_string(TmToSeconds(&gap, 0)) + " " + FormatTm(gap);

        DateTimeValue value(seconds, 0);
        // Numbers are joined without separators here, since the text is only compared with another
        // run and never parsed.
        text += " " + std::to_string(value.GetYear()) + std::to_string(value.GetMonth()) +
                std::to_string(value.GetDay()) + std::to_string(value.GetHour());
        DateTimeValue local;
        // The day argument runs from 1 to 121, so many of these dates need normalising.
        local.SetFields(years(random), 3, 31 + small(random), 2, 30, 0, false);
        text += " " + std::to_string(local.ToTime(-7200)) + " " + std::to_string(local.Normalise());
        local.SetTime(seconds, -12600);
        text += " " + std::to_string(local.GetDayNumber()) + std::to_string(local.GetHour());

        std::tm start{};
        std::tm end{};
        WeekOfMonthRange(years(random), 1 + i % 12, i % 6, i % 7, &start, &end);
        text += " " + FormatTm(start) + " " + FormatTm(end);
        // The index walks through the twelve months and seven weekdays, and the next call through
        // weeks 1 to 53.
        text += " " + testing::FormatDays(WeekdaysInMonth(years(random), 1 + i % 12, ByDaySet{{-1, i % 7}}));
        text += " " + testing::FormatDays(WeekInYear(years(random), 1 + i % 53, i % 7));
        text += "\n";
    }
    return text;
}

TEST(TimeConversion, UtcResultsDoNotDependOnTheProcessZone) {
    std::string reference;
    {
        // The block limits this zone to the reference run, before the loop sets its own zones.
        ScopedTimeZone zone("UTC0");
        reference = UtcComputations();
    }
    for (const char* name : kTestTimeZones) {
        ScopedTimeZone zone(name);
        // Compares the whole text at once; the zone's name in the message tells which run
        // differed.
        EXPECT_EQ(UtcComputations(), reference) << name;
    }
}

}  // namespace
}  // namespace sorvan::Calendar
