// The enumeration's own behaviour: the bounds that end every run, counting from the series start,
// windows and exclusions, and the places where it answers differently from dateutil and libical
// on purpose (recurrence_expansion_peer_test.cpp holds it against both elsewhere):
// - at most 999 values (candidates from the series start, returned, excluded or before the window);
// - a BYMONTHDAY past a month's end gives the month's last day when no listed day exists in it;
// - exclusions match whole days, whatever their time;
// - BYDAY ordinals never match below MONTHLY;
// - BYYEARDAY and BYWEEKNO act only in YEARLY rules, where the first fitting case (BYMONTH,
//   BYWEEKNO, BYYEARDAY, BYMONTHDAY, BYDAY) ignores the lists after it; BYWEEKNO without BYDAY
//   takes the start's weekday;
// - BYSETPOS needs a list that forms days;
// - UNTIL is applied only when the caller passes it as the window end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/calendar/calendar_reader_support.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/recur_value.h"

namespace sorvan::Calendar {
namespace {

// Writes a value as fixed-width digits, so results compare as plain strings and a failure prints
// readable dates. Neither the UTC flag nor the date-only flag shows in the text: a date-only value
// comes out with T000000. Tests that care about those flags must ask the value itself, as
// ValuesCarryTheStartsFlagsAndRestart does. The unnamed namespace keeps this function and Case
// apart from those of the same name in the peer test.
std::string Format(const DateTimeValue& value) {
    char text[80];  // room for six ints of any value
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", value.GetYear(), value.GetMonth(),
                  value.GetDay(), value.GetHour(), value.GetMinute(), value.GetSecond());
    return text;
}

// Parses test input. A parse error is reported with EXPECT, since gtest's ASSERT macros cannot be
// used in a function that returns a value. The caller therefore still gets a value and carries on
// after a bad text.
DateTimeValue At(const std::string& text) {
    DateTimeValue value;
    EXPECT_EQ(value.Parse(text.c_str()), 0) << text;
    return value;
}

struct Expanded {
    std::vector<std::string> values;
    // Tells an enumeration that finished by itself from one that Expand cut off at its limit.
    bool ended = false;  // a null came within the limit
};

// Runs one whole enumeration, beginning with FirstOccurrence, so the same rule can be expanded
// again with other bounds. An empty `windowStart` means the window opens at the series start.
// `limit` counts returned values only: it stops a rule that keeps giving values, but not a search
// that never comes back from FirstOccurrence or NextOccurrence.
Expanded Expand(RecurValue& rule, const std::string& start, const std::string& windowStart = "",
                const std::string& windowEnd = "", std::size_t limit = 20) {
    const DateTimeValue from = At(start);
    const DateTimeValue window = At(windowStart.empty() ? start : windowStart);
    const DateTimeValue end = windowEnd.empty() ? DateTimeValue() : At(windowEnd);
    Expanded out;
    // The caller owns each returned value, hence the unique_ptr. An empty `windowEnd` is passed on
    // as a null pointer, meaning no end, and not as a default-built date. A given end is
    // inclusive: the "window end" case ends at 20240103T090000 and still expects that value.
    std::unique_ptr<DateTimeValue> next(
        rule.FirstOccurrence(&from, &window, windowEnd.empty() ? nullptr : &end));
    while (next != nullptr && out.values.size() < limit) {
        out.values.push_back(Format(*next));
        // Fetches the following value before the limit is tested again. A rule with exactly
        // `limit` values thus still reaches its null and counts as ended, while a longer one has
        // one extra value fetched and dropped.
        next.reset(rule.NextOccurrence());
    }
    out.ended = next == nullptr;
    return out;
}

// Reads a rule through the calendar reader, as the single RRULE of an event, and keeps the
// calendar with it. `rule` points into `calendar`, so it must not be used after this object is
// gone.
struct ReadRule {
    explicit ReadRule(const std::string& text) : calendar(testing::Read(testing::Event({"RRULE:" + text}))) {
        EXPECT_NE(calendar, nullptr) << text;
        // The EXPECT above does not leave the constructor, so a failed read has to be caught here
        // before the calendar is dereferenced. `rule` then stays null.
        if (calendar != nullptr) {
            rule = AsRecurValue(calendar->GetComponent(kComponentVEvent)->GetPropertyValue(kPropertyRRule));
        }
    }
    std::unique_ptr<Component> calendar;
    RecurValue* rule = nullptr;
};

// One row of the table below. Empty window texts have the meaning that Expand gives them.
struct Case {
    const char* name;
    const char* rule;
    const char* start;
    const char* windowStart;
    const char* windowEnd;
    std::vector<std::string> expected;  // all of them: the enumeration ends after these
};

TEST(RecurrenceExpansion, Occurrences) {
    // Some results need arithmetic. MINUTELY with INTERVAL=7: Wednesday 3 January begins 2880
    // minutes after the start, and the next multiple of 7 is 2884, hence 00:04. The 29 February
    // rule has 19 values from 2024 to 2096, skips 2100, and reaches its COUNT of 21 in 2108. The
    // rule that counts past 2037 has its 20th value in 2030 + 19 * 5 = 2125. INTERVAL=12 from
    // January meets January again and again, so BYMONTH=3 can never match and the search has to
    // give up.
    const Case cases[] = {
        {"daily count",
         "FREQ=DAILY;COUNT=5",
         "20240130T100000",
         "",
         "",
         {"20240130T100000", "20240131T100000", "20240201T100000", "20240202T100000", "20240203T100000"}},
        // The week's Monday lies before the start: neither returned nor counted.
        {"weekly count from mid-week",
         "FREQ=WEEKLY;BYDAY=MO,FR;INTERVAL=2;WKST=MO;COUNT=3",
         "20240103T090000",
         "",
         "",
         {"20240105T090000", "20240115T090000", "20240119T090000"}},
        {"daily hours before the start",
         "FREQ=DAILY;BYHOUR=8,12;COUNT=3",
         "20240101T100000",
         "",
         "",
         {"20240101T120000", "20240102T080000", "20240102T120000"}},
        {"monthly weekdays before the start",
         "FREQ=MONTHLY;BYDAY=MO;COUNT=3",
         "20240117T090000",
         "",
         "",
         {"20240122T090000", "20240129T090000", "20240205T090000"}},
        {"monthly skips months without the day",
         "FREQ=MONTHLY;COUNT=4",
         "20240131T090000",
         "",
         "",
         {"20240131T090000", "20240331T090000", "20240531T090000", "20240731T090000"}},
        {"month day past the end is the last day",
         "FREQ=MONTHLY;BYMONTHDAY=31;COUNT=4",
         "20240131T090000",
         "",
         "",
         {"20240131T090000", "20240229T090000", "20240331T090000", "20240430T090000"}},
        {"last day of the month",
         "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=3",
         "20240110T090000",
         "",
         "",
         {"20240131T090000", "20240229T090000", "20240331T090000"}},
        {"last Friday",
         "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1;COUNT=3",
         "20240101T090000",
         "",
         "",
         {"20240126T090000", "20240223T090000", "20240329T090000"}},
        {"first and last day of the year",
         "FREQ=YEARLY;BYYEARDAY=1,-1;COUNT=4",
         "20240101T000000",
         "",
         "",
         {"20240101T000000", "20241231T000000", "20250101T000000", "20251231T000000"}},
        // Past 2037, and 2100 is no leap year.
        {"29 February past 2037",
         "FREQ=YEARLY;INTERVAL=4;COUNT=21",
         "20240229T090000",
         "20900101T000000",
         "",
         {"20920229T090000", "20960229T090000", "21040229T090000", "21080229T090000"}},
        {"count end past 2037",
         "FREQ=YEARLY;INTERVAL=5;COUNT=20",
         "20300601T090000",
         "21220101T000000",
         "",
         {"21250601T090000"}},
        {"start outside the rule",
         "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=2",
         "20240110T090000",
         "",
         "",
         {"20240115T090000", "20240215T090000"}},
        {"month outside BYMONTH at the start",
         "FREQ=MONTHLY;BYMONTH=3;BYMONTHDAY=1;COUNT=2",
         "20240110T090000",
         "",
         "",
         {"20240301T090000", "20250301T090000"}},
        {"window start later: earlier ones count",
         "FREQ=DAILY;COUNT=5",
         "20240101T090000",
         "20240104T000000",
         "",
         {"20240104T090000", "20240105T090000"}},
        {"window end",
         "FREQ=DAILY",
         "20240101T090000",
         "",
         "20240103T090000",
         {"20240101T090000", "20240102T090000", "20240103T090000"}},
        {"start after the window end",
         "FREQ=DAILY",
         "20240105T090000",
         "20240101T000000",
         "20240103T000000",
         {}},
        {"ordinals never match below MONTHLY",
         "FREQ=WEEKLY;BYDAY=1MO,TU;COUNT=2",
         "20240101T090000",
         "",
         "",
         {"20240102T090000", "20240109T090000"}},
        {"ordinals alone below MONTHLY", "FREQ=SECONDLY;BYDAY=1MO", "20240101T090000", "", "", {}},
        {"BYYEARDAY outside YEARLY",
         "FREQ=MONTHLY;BYYEARDAY=100;COUNT=2",
         "20240105T090000",
         "",
         "",
         {"20240105T090000", "20240205T090000"}},
        {"YEARLY takes BYMONTH first",
         "FREQ=YEARLY;BYMONTH=3;BYYEARDAY=1;COUNT=2",
         "20240101T090000",
         "",
         "",
         {"20240301T090000", "20250301T090000"}},
        {"BYWEEKNO without BYDAY takes the start's weekday",
         "FREQ=YEARLY;BYWEEKNO=20;COUNT=2",
         "20240101T090000",
         "",
         "",
         {"20240513T090000", "20250512T090000"}},
        // Week 1 of 2025 begins on Monday 2024-12-30.
        {"week 1 beginning the year before",
         "FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO;COUNT=3",
         "20240601T090000",
         "",
         "",
         {"20241230T090000", "20251229T090000", "20270104T090000"}},
        {"BYMONTH never reached", "FREQ=MONTHLY;INTERVAL=12;BYMONTH=3", "20240110T090000", "", "", {}},
        // The days of the other months are jumped over, not walked second by second.
        {"SECONDLY jumps to BYMONTH",
         "FREQ=SECONDLY;BYMONTH=2;COUNT=3",
         "20240301T000000",
         "",
         "",
         {"20250201T000000", "20250201T000001", "20250201T000002"}},
        {"MINUTELY keeps its grid over skipped days",
         "FREQ=MINUTELY;INTERVAL=7;BYDAY=WE;COUNT=2",
         "20240101T000000",
         "",
         "",
         {"20240103T000400", "20240103T001100"}},
        {"never a candidate", "FREQ=SECONDLY;INTERVAL=2;BYSECOND=1", "20240101T000000", "", "", {}},
        {"UNTIL only as the window end",
         "FREQ=YEARLY;UNTIL=20250101T000000Z",
         "20240101T090000",
         "",
         "20300101T000000",
         {"20240101T090000", "20250101T090000", "20260101T090000", "20270101T090000", "20280101T090000",
          "20290101T090000"}},
    };
    for (const Case& c : cases) {
        ReadRule read(c.rule);
        // Fatal, because Expand takes the rule by reference. One unreadable rule therefore also
        // ends the test for the rows after it.
        ASSERT_NE(read.rule, nullptr) << c.name << ": " << c.rule;
        const Expanded got = Expand(*read.rule, c.start, c.windowStart, c.windowEnd);
        EXPECT_EQ(got.values, c.expected) << c.name;
        // The expected lists stay well below Expand's default limit of 20, so a rule that fails to
        // stop shows up as surplus values and a false `ended`.
        EXPECT_TRUE(got.ended) << c.name;
    }
}

TEST(RecurrenceExpansion, EndsAfter999Values) {
    ReadRule read("FREQ=DAILY");
    // The limit of 2000 lies above the library's own bound, so the bound is what ends the run. The
    // 999th day is 998 days after 1 January 2024, which is 25 September 2026. With the window
    // opening on 20 September, only the 20th to the 25th remain, which makes six.
    const Expanded got = Expand(*read.rule, "20240101T090000", "", "", 2000);
    ASSERT_EQ(got.values.size(), 999u);
    EXPECT_EQ(got.values.back(), "20260925T090000");
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(read.rule->NextOccurrence(), nullptr);
    // Values before the window count towards the 999 too.
    EXPECT_EQ(Expand(*read.rule, "20240101T090000", "20260920T000000", "", 2000).values.size(), 6u);
}

TEST(RecurrenceExpansion, EndsAtTheLastYear) {
    ReadRule read("FREQ=YEARLY;INTERVAL=100");
    // With neither COUNT nor a window end, and far fewer than 999 values, only the limit on years
    // can end this run: 2824 is still given, 2924 is not.
    EXPECT_EQ(Expand(*read.rule, "20240101T090000").values,
              (std::vector<std::string>{"20240101T090000", "21240101T090000", "22240101T090000",
                                        "23240101T090000", "24240101T090000", "25240101T090000",
                                        "26240101T090000", "27240101T090000", "28240101T090000"}));
    // The largest 32-bit int as interval. Counted in days, the step no longer fits 32 bits, so a
    // wrapped sum could land on a plausible date. The expected result is the start alone.
    ReadRule weekly("FREQ=WEEKLY;INTERVAL=2147483647");
    EXPECT_EQ(Expand(*weekly.rule, "20240101T090000").values, std::vector<std::string>{"20240101T090000"});
}

TEST(RecurrenceExpansion, RulesThatFormNoDaysGiveNothing) {
    // These frequencies are set directly on a built rule, without the reader. An empty list
    // together with `ended` shows that the first call already gave null.
    for (const int freq : {0, 8, -1, 1000}) {
        RecurValue rule;
        rule.SetFreq(freq);
        const Expanded got = Expand(rule, "20240101T090000");
        EXPECT_TRUE(got.values.empty()) << freq;
        EXPECT_TRUE(got.ended) << freq;
    }
    RecurValue hours;
    hours.SetFreq(kFreqHourly);
    // No day has an hour 25, so no candidate can ever match. The search must end inside
    // FirstOccurrence, where Expand's limit has no effect.
    hours.AddByHour(25);
    EXPECT_TRUE(Expand(hours, "20240101T090000").values.empty());
    // BYSETPOS without a list that forms days (the reader refuses such a rule; a built one gives
    // nothing).
    RecurValue positions;
    // Two hours give two times within a day but no list of days, so position 1 has nothing to
    // select from.
    positions.AddByHour(9);
    positions.AddByHour(10);
    positions.AddBySetPos(1);
    EXPECT_TRUE(Expand(positions, "20240101T090000").values.empty());
}

// COUNT=6 at two times a day covers 1 to 3 January. The exclusions lie at midnight yet remove both
// the 09:00 and the 17:00 values of their days. The four removed values use up the count, so two
// are left; if they did not count, values from 4 January on would follow.
TEST(RecurrenceExpansion, ExclusionsMatchWholeDaysAndStillCount) {
    ReadRule read("FREQ=DAILY;BYHOUR=9,17;COUNT=6");
    read.rule->AddExclusions(new DateTimeValue(2024, 1, 2, 0, 0, 0, false));
    DateTimeValue third(2024, 1, 3);
    read.rule->AddExclusionCopies(&third);
    // A null exclusion is accepted and adds no entry: the size of 2 checked below covers just the
    // two real dates.
    read.rule->AddExclusions(nullptr);
    EXPECT_EQ(Expand(*read.rule, "20240101T090000").values,
              (std::vector<std::string>{"20240101T090000", "20240101T170000"}));
    // A copy keeps the exclusions; the enumeration in progress is not copied.
    RecurValue copy(*read.rule);
    EXPECT_EQ(copy.GetExclusions().size(), 2u);
    EXPECT_EQ(copy.NextOccurrence(), nullptr);
}

TEST(RecurrenceExpansion, WeeklyWithoutByDayGainsTheStartsWeekday) {
    ReadRule read("FREQ=WEEKLY;INTERVAL=2;COUNT=3");
    EXPECT_EQ(Expand(*read.rule, "20240102T090000").values,
              (std::vector<std::string>{"20240102T090000", "20240116T090000", "20240130T090000"}));
    // Expanding changes the rule itself: 2 January 2024 is a Tuesday, and that weekday is now part
    // of the rule and of its written form. The check has to come after Expand for that reason.
    EXPECT_NE(testing::Written(*read.rule).find("BYDAY=TU"), std::string::npos);
}

TEST(RecurrenceExpansion, ValuesCarryTheStartsFlagsAndRestart) {
    ReadRule read("FREQ=MONTHLY;COUNT=2");
    DateTimeValue date(2024, 1, 15);
    std::unique_ptr<DateTimeValue> first(read.rule->FirstOccurrence(&date, &date, nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsDateOnly());
    EXPECT_FALSE(first->IsUtc());
    std::unique_ptr<DateTimeValue> second(read.rule->NextOccurrence());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Format(*second), "20240215T000000");
    EXPECT_EQ(read.rule->NextOccurrence(), nullptr);
    // Asked twice on purpose: an exhausted enumeration must keep giving null and not start over.
    EXPECT_EQ(read.rule->NextOccurrence(), nullptr);
    DateTimeValue utc(2024, 1, 15, 8, 0, 0, true);
    // A new FirstOccurrence restarts the exhausted rule, and the flags now follow the new start,
    // not the date-only one used before.
    first.reset(read.rule->FirstOccurrence(&utc, &utc, nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsUtc());
    EXPECT_FALSE(first->IsDateOnly());
    EXPECT_EQ(read.rule->FirstOccurrence(nullptr, &utc, nullptr), nullptr);
    EXPECT_EQ(read.rule->FirstOccurrence(&utc, nullptr, nullptr), nullptr);
    // The UTC run above had given one of its two values, so 15 February was still to come. Null
    // here shows that a FirstOccurrence call with a missing start or window also drops the run in
    // progress.
    EXPECT_EQ(read.rule->NextOccurrence(), nullptr);
}

}  // namespace
}  // namespace sorvan::Calendar
