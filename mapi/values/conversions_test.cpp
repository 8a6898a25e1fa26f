// The common conversions: dates against Python's email.utils, imaplib and datetime under
// injected machine zones, folder names against Dovecot's doveadm, header words against
// Python's email.header, and the small text and identifier functions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "mapi/values/common_text.h"
#include "mapi/values/folder_name_utf7.h"
#include "mapi/values/header_words.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/atl_exception.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mlang.h"
#include "platform/win32/temp_path.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/time.h"
#include "platform/win32/time_zone.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;
using testing::RunPythonPeer;

// FILETIME counts 100-nanosecond ticks from 1601. Dividing by 10000000 drops the fraction of a
// second, and 11644473600 is the number of seconds from 1601 to 1970.
std::int64_t Seconds(const FILETIME& time) {
    return static_cast<std::int64_t>(FileTimeTicks(time) / 10000000) - 11644473600LL;
}

// Builds expected values through the platform's calendar rather than the parsers under test. The
// weekday stays 0 because SystemTimeToFileTime ignores it; an impossible date fails the
// expectation.
std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(day);
    t.wHour = static_cast<WORD>(hour);
    t.wMinute = static_cast<WORD>(minute);
    t.wSecond = static_cast<WORD>(second);
    FILETIME f{};
    EXPECT_TRUE(SystemTimeToFileTime(&t, &f));
    return Seconds(f);
}

// The machine's zone and clock for one scope.
class ScopedMachine {
public:
    // Both settings are global to the process, so code called inside the scope sees this zone and
    // a clock that stands still at `now`, given in seconds since 1970.
    ScopedMachine(const char* zone, std::int64_t now) {
        EXPECT_TRUE(win32::SetMachineTimeZone(zone)) << zone;
        nowTicks = static_cast<ULONGLONG>(now + 11644473600LL) * 10000000ULL;
        win32::SetClock([] { return nowTicks; });
    }
    // Sets a null clock and an empty zone rather than what was in force before. An inner scope
    // would therefore take the outer one's settings away, so these scopes follow one another and
    // are not nested.
    ~ScopedMachine() {
        win32::SetClock(nullptr);
        win32::SetMachineTimeZone("");
    }
    ScopedMachine(const ScopedMachine&) = delete;
    ScopedMachine& operator=(const ScopedMachine&) = delete;

    // Static because the clock is a lambda without captures: it can reach the time only through
    // storage that outlives the constructor.
    static inline ULONGLONG nowTicks = 0;
};

// Sends all requests in one run of the Python script, one per line. Callers compare the number of
// answers with the number of requests before they pair them by index.
std::vector<std::string> TimePeer(const std::string& requests) {
    return RunPythonPeer(SORVAN_PYTHON3, SORVAN_TIME_PEER, requests);
}

// The zone is subtracted to reach UTC: 10:52:37 +0200 is 08:52:37, and EDT, four hours behind,
// gives 14:52:37. The internal date is also found behind a leading word, and its day may be padded
// with a blank. There 02:44:25 -0530 becomes 08:14:25.
TEST(TimeConversionsTest, DesignCases) {
    FILETIME t{};
    EXPECT_TRUE(ParseRfc822Date("Tue, 01 Jul 2003 10:52:37 +0200", &t));
    EXPECT_EQ(Seconds(t), UtcSeconds(2003, 7, 1, 8, 52, 37));
    EXPECT_TRUE(ParseRfc822Date("Tue, 01 Jul 2003 10:52:37 EDT", &t));
    EXPECT_EQ(Seconds(t), UtcSeconds(2003, 7, 1, 14, 52, 37));
    EXPECT_TRUE(ParseRfc822Date("Tue, 01 Jul 2003 10:52:37 Z", &t));
    EXPECT_EQ(Seconds(t), UtcSeconds(2003, 7, 1, 10, 52, 37));
    EXPECT_TRUE(ParseInternalDate("\"17-Jul-1996 02:44:25 -0700\"", &t));
    EXPECT_EQ(Seconds(t), UtcSeconds(1996, 7, 17, 9, 44, 25));
    EXPECT_TRUE(ParseInternalDate("INTERNALDATE \" 7-Jul-1996 02:44:25 -0530\"", &t));
    EXPECT_EQ(Seconds(t), UtcSeconds(1996, 7, 7, 8, 14, 25));
}

TEST(TimeConversionsTest, DatesWithoutWeekdayOrSecondsAreRead) {
    // The design's scan needed the weekday and seconds: these became the current time.
    FILETIME t{};
    EXPECT_TRUE(ParseRfc822Date("01 Jul 2003 10:52:37 +0200", &t));
    EXPECT_EQ(Seconds(t), UtcSeconds(2003, 7, 1, 8, 52, 37));
    // Missing seconds count as 0, so the expected time ends in :00.
    EXPECT_TRUE(ParseRfc822Date("Tue, 1 Jul 2003 10:52 +0200", &t));
    EXPECT_EQ(Seconds(t), UtcSeconds(2003, 7, 1, 8, 52, 0));
    // A two-digit year of 03 is read as 2003.
    EXPECT_TRUE(ParseRfc822Date("1 Jul 03 10:52:37 GMT", &t));
    EXPECT_EQ(Seconds(t), UtcSeconds(2003, 7, 1, 10, 52, 37));
}

// The two parsers fail differently. ParseRfc822Date returns false but still stores the current
// time, here the injected 1700000000, while ParseInternalDate returns false and stores zero.
TEST(TimeConversionsTest, UnreadableDatesGiveNow) {
    ScopedMachine machine("UTC", 1700000000);
    for (const char* text :
         {"", "yesterday", "Tue, 32 Jul 2003 10:52:37 +0200", "Tue, 01 Xyz 2003 10:52:37"}) {
        FILETIME t{};
        EXPECT_FALSE(ParseRfc822Date(text, &t)) << text;
        EXPECT_EQ(Seconds(t), 1700000000) << text;
    }
    // Starting from a non-zero value shows that the failing call really writes its output, even
    // for a null text.
    FILETIME t{1, 1};
    EXPECT_FALSE(ParseRfc822Date(nullptr, &t));
    EXPECT_EQ(Seconds(t), 1700000000);
    // In turn: no quotes, a month in capitals, no zone, a two-digit year, a lone quote and a null
    // pointer. Each must be refused, since the internal form is fixed and leaves no room for
    // guesses.
    for (const char* text : std::initializer_list<const char*>{
             "17-Jul-1996 02:44:25 -0700", "\"17-JUL-1996 02:44:25 -0700\"", "\"17-Jul-1996 02:44:25\"",
             "\"17-Jul-96 02:44:25 -0700\"", "\"", nullptr}) {
        t = FILETIME{1, 1};
        EXPECT_FALSE(ParseInternalDate(text, &t)) << (text ? text : "null");
        EXPECT_EQ(FileTimeTicks(t), 0u);
    }
}

// Months count from 0 and their names are matched with regard to case, so \"JAN\" gives -1. A
// number needs two digits: \"12\" gives 11, but \"1\" gives -1.
TEST(TimeConversionsTest, MonthsAndZones) {
    EXPECT_EQ(MonthFromName("Jan"), 0);
    EXPECT_EQ(MonthFromName("Dec"), 11);
    EXPECT_EQ(MonthFromName("JAN"), -1);
    EXPECT_EQ(MonthFromName("12"), 11);
    EXPECT_EQ(MonthFromName("1"), -1);
    EXPECT_EQ(MonthFromName("Jux"), -1);
    EXPECT_EQ(MonthFromName(nullptr), -1);
    const struct {
        const char* zone;
        int offset;
    } zones[] = {{"+0200", 200}, {"-0500", -500}, {"UT", 0},     {"GMT", 0},    {"Etc/GMT", 0}, {"EST", -500},
                 {"EDT", -400},  {"CST", -600},   {"CDT", -500}, {"MST", -700}, {"MDT", -600},  {"PST", -800},
                 {"PDT", -700},  {"A", 100},      {"i", 900},    {"K", 1000},   {"M", 1200},    {"N", -100},
                 {"Y", -1200},   {"Z", 0},        {"J", 0},      {"", 0}};
    for (const auto& z : zones) {
        EXPECT_EQ(ZoneOffset(z.zone), z.offset) << z.zone;
    }
}

TEST(TimeConversionsTest, UnixAndFileTimes) {
    FILETIME t{};
    std::int64_t s = -1;
    UnixTimeToFileTime(0, &t);
    EXPECT_EQ(FileTimeTicks(t), kUnixEpochAsFileTime);
    FileTimeToUnixTime(t, &s);
    EXPECT_EQ(s, 0);
    // FileTimeToUnixTime stops at 0 for times before 1970, unlike FileTimeToSignedUnixTime, which
    // gives -1 for this same tick.
    FileTimeToUnixTime(FileTimeOfTicks(kUnixEpochAsFileTime - 1), &s);
    EXPECT_EQ(s, 0);
    // 19999999 ticks are 1.9999999 seconds and are cut to 1, not rounded to 2.
    FileTimeToUnixTime(FileTimeOfTicks(kUnixEpochAsFileTime + 19999999), &s);
    EXPECT_EQ(s, 1);
    UnixTimeToFileTime(1700000000, &t);
    FileTimeToUnixTime(t, &s);
    EXPECT_EQ(s, 1700000000);
    // Before 1601 and beyond the 64-bit range the value stops at the ends instead of wrapping.
    UnixTimeToFileTime(-20000000000LL, &t);
    EXPECT_EQ(FileTimeTicks(t), 0u);
    UnixTimeToFileTime(INT64_MAX, &t);
    EXPECT_EQ(FileTimeTicks(t), UINT64_MAX);
    DATE date = 0;
    std::int64_t back = 0;
    // 25569 is the OLE day number of 1970-01-01, and half a day is 43200 seconds.
    VariantTimeToUnixTime(25569.5, &back);  // 1970-01-01 12:00
    EXPECT_EQ(back, 43200);
    // A date far outside the range gives 0 instead of an undefined conversion from double to
    // integer.
    VariantTimeToUnixTime(1e300, &back);
    EXPECT_EQ(back, 0);
    // UnixTimeToVariantTime answers in the machine's local time, so the zone must be UTC for the
    // result to be the plain 25569.5.
    ScopedMachine machine("UTC", 0);
    UnixTimeToVariantTime(43200, &date);
    EXPECT_DOUBLE_EQ(date, 25569.5);
}

// Minute counts since 1601 truncate and wrap at 32 bits; a day's minutes and its midnight.
TEST(TimeConversionsTest, MinuteCounts) {
    // One tick short of six minutes still counts as five.
    EXPECT_EQ(FileTimeToMinutes(6 * kFileTimeTicksPerMinute - 1), 5u);
    EXPECT_EQ(FileTimeToMinutes(0), 0u);
    // The sum is exactly 2^32 minutes, the first count that no longer fits in 32 bits, so it wraps
    // to 0.
    EXPECT_EQ(FileTimeToMinutes(0xFFFFFFFFull * kFileTimeTicksPerMinute + kFileTimeTicksPerMinute), 0u);
    EXPECT_EQ(MinutesToFileTime(5), 5 * kFileTimeTicksPerMinute);
    FILETIME afternoon{};
    FILETIME midnight{};
    UnixTimeToFileTime(UtcSeconds(2024, 5, 10, 15, 42, 10), &afternoon);
    UnixTimeToFileTime(UtcSeconds(2024, 5, 10, 0, 0, 0), &midnight);
    // 15:42:10 is minute 942 of its day; the 10 seconds are dropped.
    EXPECT_EQ(MinutesOfDay(FileTimeTicks(afternoon)), 15u * 60 + 42);
    // MidnightMinutes counts from 1601, not from the start of the day, so it must equal the minute
    // count of 00:00 on the same date.
    EXPECT_EQ(MidnightMinutes(FileTimeTicks(afternoon)), FileTimeToMinutes(FileTimeTicks(midnight)));
}

// Signed seconds round down on both sides of 1970, and every FILETIME has them.
TEST(TimeConversionsTest, SignedUnixSeconds) {
    // The rows sit on and around second boundaries. One tick before 1970 is already -1, exactly
    // one second before is still -1, and one tick more gives -2. Cutting towards zero would give
    // 0, -1 and -1. The last two rows are the ends of the FILETIME range.
    const struct {
        std::uint64_t ticks;
        std::int64_t seconds;
    } cases[] = {
        {kUnixEpochAsFileTime, 0},
        {kUnixEpochAsFileTime + 19999999, 1},
        {kUnixEpochAsFileTime - 1, -1},
        {kUnixEpochAsFileTime - 10000000, -1},
        {kUnixEpochAsFileTime - 10000001, -2},
        {kUnixEpochAsFileTime - 1525392000000000, -152539200},  // 1965-03-02 12:00
        {0, -11644473600},                                      // 1601-01-01
        {UINT64_MAX, 1833029933770},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        EXPECT_EQ(FileTimeToSignedUnixTime(FileTimeOfTicks(c.ticks)), c.seconds);
        // Only ticks on a whole second can come back unchanged, as the conversion drops the rest.
        // The other rows are checked in one direction only.
        if (c.ticks % 10000000 == kUnixEpochAsFileTime % 10000000) {
            FILETIME back{};
            UnixTimeToFileTime(c.seconds, &back);
            EXPECT_EQ(FileTimeTicks(back), c.ticks);
        }
    }
}

// OLE dates read as UTC to the nearest second, before 1900 with the time of day counted away
// from 0; dates no FILETIME holds, or that round past 9999, leave the output alone.
TEST(TimeConversionsTest, VariantTimesAsFileTimes) {
    // Before day 0 the fraction still runs forward from midnight: -36522.5 is day -36522 at 12:00,
    // so (-36522 - 25569) * 86400 + 43200 = -5364619200. Treating it as an ordinary number would
    // land a day earlier. Day -109205 is 1601-01-01, the first that a FILETIME can hold, so
    // -109206 is refused.
    const struct {
        DATE date;
        std::int64_t seconds;  // since 1970; INT64_MIN for none
    } cases[] = {
        {25569.5, 43200},
        {46365.5, 1796817600},
        {23803.5, -152539200},
        {25568.999988425926, -1},
        {-36522.5, -5364619200},  // 1800-01-01 12:00
        {-109205.0, -11644473600},
        {-109206.0, INT64_MIN},
        {2958465.999976852, 253402300798},  // 9999-12-31 23:59:58
        {2958465.9999999, INT64_MIN},       // rounds to 10000-01-01
        {2958466.0, INT64_MIN},
        {std::numeric_limits<double>::quiet_NaN(), INT64_MIN},
        {std::numeric_limits<double>::infinity(), INT64_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        // An arbitrary mark that no row expects as a result, so a refused date can be seen to
        // leave the output unchanged.
        FILETIME time = FileTimeOfTicks(12345);
        const bool converted = VariantTimeToFileTime(c.date, &time);
        if (c.seconds == INT64_MIN) {
            EXPECT_FALSE(converted);
            EXPECT_EQ(FileTimeTicks(time), 12345u);
        } else {
            ASSERT_TRUE(converted);
            EXPECT_EQ(FileTimeToSignedUnixTime(time), c.seconds);
            // Shows that the result lies on a whole second. A double cannot hold most times of day
            // exactly, so without rounding stray ticks would remain.
            EXPECT_EQ(FileTimeTicks(time) % 10000000, kUnixEpochAsFileTime % 10000000);
        }
    }
}

// The instant lies in July, yet Berlin is written with +0100 and 02:16:18, not with its summer
// offset +0200. The offset and the clock time move together, so the text still names the right
// instant.
TEST(TimeConversionsTest, FormattedDatesShowStandardTime) {
    const std::int64_t summer = UtcSeconds(2026, 7, 10, 1, 16, 18);
    FILETIME t{};
    UnixTimeToFileTime(summer, &t);
    char text[64];
    {
        ScopedMachine machine("Asia/Kolkata", summer);
        ASSERT_TRUE(FormatInternalDate(t, text, sizeof text));
        EXPECT_STREQ(text, "10-Jul-2026 06:46:18 +0530");
        ASSERT_TRUE(FormatRfc822Date(t, text, sizeof text));
        EXPECT_STREQ(text, "Fri, 10 Jul 2026 06:46:18 +0530");
    }
    {
        ScopedMachine machine("Europe/Berlin", summer);
        ASSERT_TRUE(FormatInternalDate(t, text, sizeof text));
        EXPECT_STREQ(text, "10-Jul-2026 02:16:18 +0100");
        // The text does not fit: nothing but an empty text.
        EXPECT_FALSE(FormatRfc822Date(t, text, 31));
        EXPECT_STREQ(text, "");
    }
    {
        ScopedMachine machine("America/St_Johns", summer);
        // Half past three hours behind UTC takes 01:16:18 back to 21:46:18 on the day before, so
        // weekday and day of the month must change too.
        ASSERT_TRUE(FormatRfc822Date(t, text, sizeof text));
        EXPECT_STREQ(text, "Thu, 09 Jul 2026 21:46:18 -0330");
    }
}

// The machine's local time, through the zone record with its annual rules and through the
// machine zone itself, against Python's zoneinfo.
TEST(TimeConversionsTest, LocalTimesAsPython) {
    // The fixed seed repeats the same instants on every run, so a failure can be reproduced.
    std::mt19937 random(144);
    for (const char* zone : {"Europe/Berlin", "Asia/Kolkata", "America/New_York", "Australia/Sydney"}) {
        ScopedMachine machine(zone, UtcSeconds(2026, 6, 1, 0, 0, 0));
        TIME_ZONE_INFORMATION info{};
        // Read inside the scope, so that the record describes the zone of this turn of the loop.
        ASSERT_NE(GetTimeZoneInformation(&info), TIME_ZONE_ID_INVALID);
        std::vector<std::int64_t> instants;
        std::string requests;
        for (int i = 0; i < 200; ++i) {
            instants.push_back(UtcSeconds(2026, 1, 1, 0, 0, 0) +
                               std::uniform_int_distribution<std::int64_t>(0, 365LL * 86400 - 1)(random));
        }
        // The hours around the switches.
        for (const std::int64_t edge :
             {UtcSeconds(2026, 3, 29, 0, 59, 59), UtcSeconds(2026, 3, 29, 1, 0, 0),
              UtcSeconds(2026, 10, 25, 0, 59, 59), UtcSeconds(2026, 10, 25, 1, 0, 0),
              UtcSeconds(2026, 3, 8, 6, 59, 59), UtcSeconds(2026, 3, 8, 7, 0, 0),
              UtcSeconds(2026, 11, 1, 5, 59, 59), UtcSeconds(2026, 11, 1, 6, 0, 0),
              UtcSeconds(2026, 4, 4, 15, 59, 59), UtcSeconds(2026, 4, 4, 16, 0, 0),
              UtcSeconds(2026, 10, 3, 15, 59, 59), UtcSeconds(2026, 10, 3, 16, 0, 0)}) {
            // The instants come in pairs, the last second before a switch and the first one after
            // it: Berlin at 01:00 UTC, New York at 07:00 and 06:00 UTC, Sydney at 16:00 UTC. Each
            // zone is asked about all twelve, so the switches of one zone also serve as ordinary
            // times for the others.
            instants.push_back(edge);
        }
        for (const std::int64_t s : instants) {
            requests += "local " + std::to_string(s) + " " + zone + "\n";
        }
        const std::vector<std::string> answers = TimePeer(requests);
        // The answers carry no key and are matched by position, so a missing line must stop the
        // test here.
        ASSERT_EQ(answers.size(), instants.size());
        for (std::size_t i = 0; i < instants.size(); ++i) {
            SCOPED_TRACE(std::string(zone) + " at " + std::to_string(instants[i]) + ": " + answers[i]);
            std::istringstream fields(answers[i]);
            int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, offset = 0;
            fields >> y >> mo >> d >> h >> mi >> se >> offset;
            FILETIME f{};
            UnixTimeToFileTime(instants[i], &f);
            SYSTEMTIME universal{};
            ASSERT_TRUE(FileTimeToSystemTime(&f, &universal));
            // A null record means the machine's current zone. Running both shows that the annual
            // rules in the record and the zone itself agree for this year.
            for (const TIME_ZONE_INFORMATION* rules : {static_cast<const TIME_ZONE_INFORMATION*>(&info),
                                                       static_cast<const TIME_ZONE_INFORMATION*>(nullptr)}) {
                SYSTEMTIME local{};
                ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(rules, &universal, &local));
                EXPECT_EQ(local.wYear, y);
                EXPECT_EQ(local.wMonth, mo);
                EXPECT_EQ(local.wDay, d);
                EXPECT_EQ(local.wHour, h);
                EXPECT_EQ(local.wMinute, mi);
                EXPECT_EQ(local.wSecond, se);
                // The way back must reach the same instant, apart from the hour that the clock
                // shows twice.
                SYSTEMTIME again{};
                ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(rules, &local, &again));
                FILETIME back{};
                ASSERT_TRUE(SystemTimeToFileTime(&again, &back));
                // A wall time of the repeated autumn hour may be read as either instant.
                const std::int64_t diff = Seconds(back) - instants[i];
                EXPECT_TRUE(diff == 0 || diff == 3600 || diff == -3600) << diff;
            }
            // The OLE date must show the same local clock time as Python. The seconds are compared
            // as well, which would reveal an error in the rounding of the day fraction.
            DATE date = 0;
            UnixTimeToVariantTime(instants[i], &date);
            SYSTEMTIME fromDate{};
            ASSERT_TRUE(VariantTimeToSystemTime(date, &fromDate));
            EXPECT_EQ(fromDate.wDay, d);
            EXPECT_EQ(fromDate.wHour, h);
            EXPECT_EQ(fromDate.wMinute, mi);
            EXPECT_EQ(fromDate.wSecond, se);
        }
    }
}

// Writes a date in one of the forms the parser must accept: with or without weekday and seconds,
// with a two- or four-digit year, and with a numeric or named zone. The caller's flag tells which
// kind of year was written.
std::string RandomDate(std::mt19937& random, bool* twoDigitYear) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char* const kZones[] = {"GMT", "UT",  "EST", "EDT", "CST", "CDT", "MST", "MDT",
                                         "PST", "PDT", "A",   "M",   "N",   "Y",   "Z"};
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    std::string text;
    if (pick(0, 1) == 1) {
        // The weekday is drawn without regard to the date and is usually wrong, so a parser that
        // relied on it would fail against Python.
        text += std::string(kDays[pick(0, 6)]) + ", ";
    }
    // Days stop at 28 so that every month has them, February included.
    text += std::to_string(pick(1, 28)) + " " + kMonths[pick(0, 11)] + " ";
    *twoDigitYear = pick(0, 3) == 0;
    if (*twoDigitYear) {
        // Python reads 50-68 as 20xx, RFC 5322 (and we) as 19xx: those are left out here.
        int year = pick(0, 80);
        // Maps the 81 draws onto 00 to 49 and 69 to 99: a draw of 49 stays 49, 50 becomes 69 and
        // 80 becomes 99.
        year = year < 50 ? year : year + 19;
        char two[4];
        std::snprintf(two, sizeof two, "%02d", year);
        text += two;
    } else {
        text += std::to_string(pick(1970, 2099));
    }
    char clock[16];
    std::snprintf(clock, sizeof clock, " %02d:%02d", pick(0, 23), pick(0, 59));
    text += clock;
    // One date in four leaves out the seconds.
    if (pick(0, 3) != 0) {
        std::snprintf(clock, sizeof clock, ":%02d", pick(0, 59));
        text += clock;
    }
    if (pick(0, 1) == 0) {
        char zone[8];
        // Minutes take any value from 0 to 59, not just the half hours in use, so hours and
        // minutes of the offset are both put to the test.
        std::snprintf(zone, sizeof zone, " %c%02d%02d", pick(0, 1) ? '+' : '-', pick(0, 14), pick(0, 59));
        text += zone;
    } else {
        text += std::string(" ") + kZones[pick(0, 14)];
    }
    return text;
}

// The fixed examples run first, then 400 drawn dates. Both sides are compared as decimal text of
// the seconds since 1970, the form in which Python answers.
TEST(TimeConversionsTest, Rfc822DatesAsPython) {
    std::vector<std::string> texts = {// RFC 5322 Appendix A.
                                      "Fri, 21 Nov 1997 09:55:06 -0600", "Tue, 1 Jul 2003 10:52:37 +0200",
                                      "Thu, 13 Feb 1969 23:32:54 -0330", "Mon, 24 Nov 1997 14:22:01 -0800",
                                      "Fri, 21 Nov 1997 10:01:10 -0600", "21 Nov 97 09:55:06 GMT",
                                      "Fri, 21 Nov 1997 11:00:00 -0600"};
    std::mt19937 random(5322);
    for (int i = 0; i < 400; ++i) {
        bool twoDigits = false;
        texts.push_back(RandomDate(random, &twoDigits));
    }
    std::string requests;
    for (const std::string& text : texts) {
        // Hexadecimal hides the blanks inside the date, since a request uses a blank to end its
        // first word and a line break to end itself.
        requests += "rfc822 " + PeerHex(text) + "\n";
    }
    const std::vector<std::string> answers = TimePeer(requests);
    ASSERT_EQ(answers.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i] + " -> " + answers[i]);
        FILETIME t{};
        ASSERT_TRUE(ParseRfc822Date(texts[i].c_str(), &t));
        EXPECT_EQ(std::to_string(Seconds(t)), answers[i]);
    }
    // RFC 5322 A.6.3: folded white space and a comment.
    FILETIME t{};
    EXPECT_TRUE(
        ParseRfc822Date("Thu,\r\n      13\r\n        Feb\r\n          1969\r\n      23:32\r\n"
                        "               -0330 (Newfoundland Time)",
                        &t));
    // Without seconds, 23:32 -0330 is 03:02:00 UTC on the following day. The comment in
    // parentheses after the zone must not disturb the reading.
    EXPECT_EQ(Seconds(t), UtcSeconds(1969, 2, 14, 3, 2, 0));
}

// Compares the quoted internal form with Python's reading over 300 drawn dates. It uses numeric
// zones only, as the form has no zone names.
TEST(TimeConversionsTest, InternalDatesAsImaplib) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::mt19937 random(3501);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        char text[64];
        // Drawn ahead of the format call because it is used twice there, for the padding and for
        // the number. The other draws are arguments, whose order of evaluation is unspecified, so
        // compilers may produce different texts from the same seed.
        const int day = pick(1, 28);
        // RFC 3501's day is two characters: a space or a zero before one digit.
        std::snprintf(text, sizeof text, "\"%s%d-%s-%d %02d:%02d:%02d %c%02d%02d\"",
                      day >= 10    ? ""
                      : pick(0, 1) ? " "
                                   : "0",
                      day, kMonths[pick(0, 11)], pick(1970, 2099), pick(0, 23), pick(0, 59), pick(0, 59),
                      pick(0, 1) ? '+' : '-', pick(0, 14), pick(0, 59));
        texts.push_back(text);
    }
    std::string requests;
    for (const std::string& text : texts) {
        requests += "internal " + PeerHex(text) + "\n";
    }
    const std::vector<std::string> answers = TimePeer(requests);
    ASSERT_EQ(answers.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i] + " -> " + answers[i]);
        FILETIME t{};
        ASSERT_TRUE(ParseInternalDate(texts[i].c_str(), &t));
        EXPECT_EQ(std::to_string(Seconds(t)), answers[i]);
    }
}

// Takes a real zone through the narrow record and back. The record is needed in one exact size for
// reading, while a larger buffer is accepted for writing.
TEST(TimeConversionsTest, NarrowZoneRecord) {
    ScopedMachine machine("Europe/Berlin", UtcSeconds(2026, 1, 1, 0, 0, 0));
    TIME_ZONE_INFORMATION zone{};
    ASSERT_NE(GetTimeZoneInformation(&zone), TIME_ZONE_ID_INVALID);
    // A bias is what must be added to local time to get UTC, so a zone one hour ahead has -60. The
    // daylight bias of another -60 comes on top in summer.
    EXPECT_EQ(zone.Bias, -60);
    EXPECT_EQ(zone.DaylightBias, -60);
    EXPECT_EQ(zone.DaylightDate.wMonth, 3);
    // Day 5 stands for the last such weekday of the month, not for the fifth day. The hours are on
    // the clock in force before each switch: 2 in March and 3 in October.
    EXPECT_EQ(zone.DaylightDate.wDay, 5);
    EXPECT_EQ(zone.DaylightDate.wHour, 2);
    EXPECT_EQ(zone.StandardDate.wMonth, 10);
    EXPECT_EQ(zone.StandardDate.wHour, 3);
    // One byte more than the record needs, so that the size checks below can go one under and one
    // over without leaving the array.
    unsigned char record[kAnsiTimeZoneSize + 1];
    EXPECT_EQ(TimeZoneToAnsi(&zone, record, kAnsiTimeZoneSize - 1), 0);
    EXPECT_EQ(TimeZoneToAnsi(nullptr, record, sizeof record), 0);
    ASSERT_EQ(TimeZoneToAnsi(&zone, record, sizeof record), 1);
    TIME_ZONE_INFORMATION back{};
    EXPECT_EQ(TimeZoneFromAnsi(record, kAnsiTimeZoneSize + 1, &back), 0);
    ASSERT_EQ(TimeZoneFromAnsi(record, kAnsiTimeZoneSize, &back), 1);
    // Comparing whole structures covers the unused tail of both name fields too. This works
    // because both were cleared first and the way back leaves no rubbish behind the names.
    EXPECT_EQ(std::memcmp(&back, &zone, sizeof zone), 0);
    // Names that fill their field without a terminator are read up to 31 bytes.
    std::memset(record + 4, 'S', 64);
    // 4 and 88 are also the offsets of the two names in the wide TIME_ZONE_INFORMATION, where each
    // takes 64 bytes.
    std::memset(record + 88, 'D', 64);
    ASSERT_EQ(TimeZoneFromAnsi(record, kAnsiTimeZoneSize, &back), 1);
    EXPECT_EQ(std::u16string(back.StandardName), std::u16string(31, u'S'));
    EXPECT_EQ(std::u16string(back.DaylightName), std::u16string(31, u'D'));
}

// ---- Folder names

std::string Utf8Of(const std::u16string& text) {
    // A UTF-16 unit needs at most 3 bytes in UTF-8, as a surrogate pair takes 4 for its two units.
    // The extra byte keeps the buffer from being empty for an empty text.
    std::string out(text.size() * 3 + 1, '\0');
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                      static_cast<int>(out.size()), nullptr, nullptr);
    // The length is passed explicitly, so no terminator is counted in n. A result of 0, for an
    // empty text or a failure, gives an empty string.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string Encode(const std::u16string& name) {
    // The filling is not zero, so a missing terminator would show as extra letters at the end. A
    // single unit can take five characters, as in \"&APw-\"; the added 8 covers short names.
    std::string out(name.size() * 4 + 8, '\x55');
    EXPECT_EQ(EncodeModifiedUtf7(name.c_str(), out.data(), static_cast<int>(out.size())), S_OK);
    return out.c_str();
}

std::u16string Decode(const std::string& name) {
    // Decoding never yields more units than the text has bytes, so the size of the name plus the
    // terminator is enough.
    std::u16string out(name.size() + 2, u'\x5555');
    EXPECT_EQ(DecodeModifiedUtf7(name.c_str(), out.data(), static_cast<int>(out.size())), S_OK);
    return out.c_str();
}

// U+00FC is 0000000011111100 in binary. Cut into sixes and filled with zeros this is 0, 15 and 48,
// which Base64 writes as A, P and w; hence \"&APw-\". The ampersand opens such a run, so a real
// one is written \"&-\".
TEST(FolderNameUtf7Test, DesignCasesAndLimits) {
    EXPECT_EQ(Encode(u"Entw\u00fcrfe"), "Entw&APw-rfe");
    EXPECT_EQ(Encode(u"A&B"), "A&-B");
    EXPECT_EQ(Decode("Entw&APw-rfe"), u"Entw\u00fcrfe");
    EXPECT_EQ(Decode("A&-B"), u"A&B");
    EXPECT_EQ(Decode("&AGQAbw"), u"do");  // a run the text ends
    char narrow[8];
    // With no capacity there is not even room for a terminator, so the call can only fail.
    EXPECT_EQ(EncodeModifiedUtf7(u"abc", narrow, 0), MAPI_E_STRING_TOO_LONG);
    // A run never goes out cut: what fitted before it stays, terminated.
    EXPECT_EQ(EncodeModifiedUtf7(u"ab\u00fc", narrow, 7), MAPI_E_STRING_TOO_LONG);
    EXPECT_STREQ(narrow, "ab");
    // \"ab&APw-\" has 7 characters and needs 8 bytes with its NUL, which is why 7 failed above and
    // 8 succeeds.
    EXPECT_EQ(EncodeModifiedUtf7(u"ab\u00fc", narrow, 8), S_OK);
    EXPECT_STREQ(narrow, "ab&APw-");
    WCHAR wide[4];
    EXPECT_EQ(DecodeModifiedUtf7("abcd", wide, 4), MAPI_E_STRING_TOO_LONG);
    // Four units hold three characters and the terminator; the decoder keeps what fits and reports
    // the rest as too long.
    EXPECT_EQ(std::u16string(wide), u"abc");
    // Outside a run only printable ASCII is accepted. A tab, DEL and raw UTF-8 bytes are refused,
    // and the text read before the bad byte stays in the buffer, terminated.
    EXPECT_EQ(DecodeModifiedUtf7("a\tb", wide, 4), MAPI_E_BAD_CHARWIDTH);
    EXPECT_EQ(std::u16string(wide), u"a");
    EXPECT_EQ(DecodeModifiedUtf7("a\x7f", wide, 4), MAPI_E_BAD_CHARWIDTH);
    EXPECT_EQ(DecodeModifiedUtf7("\xc3\xbc", wide, 4), MAPI_E_BAD_CHARWIDTH);
}

std::u16string RandomName(std::mt19937& random, bool printable) {
    static const std::pair<char16_t, char16_t> kRanges[] = {
        {0x20, 0x7E}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFD}, {'&', '&'}, {'-', '-'}, {0x01, 0x1F}};
    std::u16string name;
    const int length = std::uniform_int_distribution<int>(1, 14)(random);
    for (int i = 0; i < length; ++i) {
        // The control characters stand last in the table, so a printable name simply leaves out
        // the last index. The ampersand and the hyphen have ranges of their own because drawing
        // them from all of ASCII would make them too rare to test the run marks.
        const auto& range = kRanges[std::uniform_int_distribution<std::size_t>(
            0, std::size(kRanges) - (printable ? 2 : 1))(random)];
        name += std::uniform_int_distribution<char16_t>(range.first, range.second)(random);
        // About one character in ten is followed by a valid pair, so a name can be longer than the
        // drawn length. Pairs must survive Base64, where the groups of six bits cut across the
        // units.
        if (std::uniform_int_distribution<int>(0, 9)(random) == 0) {
            // A pair of surrogates.
            name += std::uniform_int_distribution<char16_t>(0xD800, 0xDBFF)(random);
            name += std::uniform_int_distribution<char16_t>(0xDC00, 0xDFFF)(random);
        }
    }
    return name;
}

TEST(FolderNameUtf7Test, RoundTripsRandomUtf16) {
    std::mt19937 random(3501);
    for (int i = 0; i < 2000; ++i) {
        std::u16string name = RandomName(random, false);
        if (i % 3 == 0) {
            // Any unit at all, lone surrogates included.
            for (char16_t& unit : name) {
                // Starts at 1 because a zero unit would end the name early, as the encoder takes a
                // NUL-terminated string.
                unit = std::uniform_int_distribution<char16_t>(1, 0xFFFF)(random);
            }
        }
        SCOPED_TRACE(i);
        EXPECT_EQ(Decode(Encode(name)), name);
    }
}

TEST(FolderNameUtf7Test, AgreesWithDoveadm) {
    std::mt19937 random(5161);
    // U+FC00 begins with six one bits, the value 63, which this form of Base64 writes as a comma
    // instead of a slash. The comma, slash and plus after it are plain characters and must stay as
    // they are.
    std::vector<std::u16string> names = {u"Entw\u00fcrfe",
                                         u"A&B",
                                         u"&",
                                         u"\u65e5\u672c\u8a9e",
                                         u"~peter/mail/\u53f0\u5317/\u65e5\u672c\u8a9e",
                                         u"\U0001F600 x",
                                         u"Gel\u00f6schte Elemente",
                                         u"\uFC00,/+"};
    for (int i = 0; i < 300; ++i) {
        // Control characters are left out for this comparison; the round trip above covers them.
        names.push_back(RandomName(random, true));
    }
    // The first line only names the program to run and gets no answer, so the answers still match
    // the names one to one.
    std::string requests = std::string("doveadm ") + SORVAN_DOVEADM + "\n";
    for (const std::u16string& name : names) {
        requests += "encode " + PeerHex(Utf8Of(name)) + "\n";
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_MUTF7_PEER, requests);
    ASSERT_EQ(answers.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(Utf8Of(names[i]));
        // An answer of \"!\" stops the test, while \"-\" stands for an empty text, which
        // hexadecimal would show as nothing at all.
        ASSERT_NE(answers[i], "!");
        const std::string dovecot = answers[i] == "-" ? "" : PeerUnhex(answers[i]);
        EXPECT_EQ(Encode(names[i]), dovecot);
        // Decoding Dovecot's own text, not ours, checks the two directions separately: an error
        // made alike in both could not hide here.
        EXPECT_EQ(Decode(dovecot), names[i]);
    }
}

// ---- Header words

std::u16string DecodeWords(const std::string& text, UINT* codePage, std::size_t capacity = 8192) {
    // The capacity is given in bytes, two for each unit, so the vector holds half as many units
    // and one to spare. The filling makes a missing terminator visible.
    std::vector<WCHAR> out(capacity / 2 + 1, u'\x5555');
    EXPECT_EQ(DecodeHeaderWords(text.c_str(), out.data(), capacity, codePage), 1) << text;
    return out.data();
}

// White space between two encoded words is dropped, so the blank in the first result comes from
// the underscore and not from the gap. The code page reported is that of the charset, 28591 for
// ISO-8859-1, and 65001 for plain text in UTF-8.
TEST(HeaderWordsTest, DesignCasesAndMends) {
    UINT codePage = 0;
    EXPECT_EQ(DecodeWords("=?ISO-8859-1?Q?caf=E9?= =?ISO-8859-1?Q?_bar?=", &codePage), u"caf\u00e9 bar");
    EXPECT_EQ(codePage, 28591u);
    EXPECT_EQ(DecodeWords("plain caf\xc3\xa9", &codePage), u"plain caf\u00e9");
    EXPECT_EQ(codePage, 65001u);
    // A plain run of one character stays; a malformed word stays as text.
    EXPECT_EQ(DecodeWords("(=?ISO-8859-1?Q?a?= b)", &codePage), u"(a b)");
    EXPECT_EQ(DecodeWords("x =?utf-8?B?####?= y", &codePage), u"x =?utf-8?B?####?= y");
    EXPECT_EQ(DecodeWords("=?shift_jis?B?k/qWe4zq?=", &codePage), u"\u65e5\u672c\u8a9e");
    EXPECT_EQ(codePage, 932u);
    // A word in an unknown charset stays as text, and so does the blank after it, because the gap
    // no longer lies between two decoded words. The code page comes from the word that was
    // decoded.
    EXPECT_EQ(DecodeWords("=?x-unknown?Q?abc?= =?utf-8?Q?d?=", &codePage), u"=?x-unknown?Q?abc?= d");
    EXPECT_EQ(codePage, 65001u);
}

TEST(HeaderWordsTest, CapacityAndInPlace) {
    const std::string text = "=?utf-8?Q?caf=C3=A9?=";  // 4 characters: 10 bytes with the terminator
    std::vector<WCHAR> out(16, u'\x5555');
    UINT codePage = 0;
    // Nine bytes are one too few for four characters and the terminator. The call refuses before
    // it writes anything, which the next line checks.
    EXPECT_EQ(DecodeHeaderWords(text.c_str(), out.data(), 9, &codePage), 0);
    EXPECT_EQ(out[0], u'\x5555');  // untouched
    EXPECT_EQ(DecodeHeaderWords(text.c_str(), out.data(), 10, &codePage), 1);
    EXPECT_EQ(std::u16string(out.data()), u"caf\u00e9");
    EXPECT_EQ(DecodeHeaderWords(nullptr, out.data(), 10, &codePage), 0);
    // The text in the very buffer it is decoded into.
    std::vector<WCHAR> shared(64, 0);
    // The output is wider than the input: the four bytes of \"Re: \" grow to eight and would run
    // over text not yet read. Decoding in place therefore works only if the source is no longer
    // needed once writing starts.
    char* bytes = reinterpret_cast<char*>(shared.data());
    std::strcpy(bytes, "Re: =?ISO-8859-1?Q?Gr=FC=DFe?= aus Wien");
    EXPECT_EQ(DecodeHeaderWords(bytes, shared.data(), shared.size() * 2, &codePage), 1);
    EXPECT_EQ(std::u16string(shared.data()), u"Re: Gr\u00fc\u00dfe aus Wien");

    WCHAR word[8];
    // Here the capacity counts characters, not bytes as in DecodeHeaderWords, and comes back as
    // the length without the terminator.
    std::size_t capacity = std::size(word);
    EXPECT_EQ(DecodeEncodedWord("before =?iso-8859-1?q?=E9t=E9?= after", word, &capacity, &codePage), 1);
    EXPECT_EQ(std::u16string(word), u"\u00e9t\u00e9");
    EXPECT_EQ(capacity, 3u);
    EXPECT_EQ(codePage, 28591u);
    // Three characters need room for four with the terminator, so a capacity equal to the text's
    // length is refused.
    capacity = 3;
    EXPECT_EQ(DecodeEncodedWord("=?iso-8859-1?q?=E9t=E9?=", word, &capacity, &codePage), 0);
    capacity = std::size(word);
    // In turn: no word at all, an unknown encoding letter, no closing mark, an end right after the
    // charset, and an unknown charset.
    for (const char* bad : {"no word", "=?utf-8?X?abc?=", "=?utf-8?Q?abc", "=?utf-8", "=?nope?Q?a?="}) {
        EXPECT_EQ(DecodeEncodedWord(bad, word, &capacity, &codePage), 0) << bad;
    }
}

TEST(HeaderWordsTest, CorpusDecodesAsPython) {
    const std::vector<std::string> lines =
        RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAIL_PEER, "corpus 2047 800 shift_jis\n");
    ASSERT_EQ(lines.size(), 800u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream words(lines[i]);
        std::string header;
        std::string expected;
        // Each line holds the header and the expected text, both in hexadecimal. An empty expected
        // text is sent as \"-\" because reading by words would otherwise find no second field.
        words >> header >> expected;
        header = PeerUnhex(header);
        expected = expected == "-" ? "" : PeerUnhex(expected);
        SCOPED_TRACE("case " + std::to_string(i) + ": " + header);
        UINT codePage = 0;
        EXPECT_EQ(Utf8Of(DecodeWords(header, &codePage)), expected);
    }
}

// Unlike SplitString this keeps empty pieces, and a text without the separator comes back as one
// piece. The separator must not be empty: the search would then find it at the same place for
// ever.
std::vector<std::string> SplitAt(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos;
         start = at + separator.size()) {
        pieces.push_back(text.substr(start, at - start));
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Allows four bytes for each unit. Characters missing from the code page would be replaced and
// could not come back, so callers keep them out of the text.
std::string InCharset(const std::u16string& text, UINT codePage) {
    std::string out(text.size() * 4 + 8, '\0');
    const int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                      static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

TEST(HeaderWordsTest, WrittenWordsDecodeInPython) {
    // 57 bytes make 76 Base64 characters, and a full line adds 2 for its end. Two bytes make one
    // padded group of 4 and no line end. Each size also contains a fixed 9 and the second
    // argument.
    EXPECT_EQ(Base64LineTextSize(57, 0), 76u + 2u + 9u);
    EXPECT_EQ(Base64LineTextSize(0, 50), 59u);
    EXPECT_EQ(Base64LineTextSize(2, 0), 4u + 9u);
    EXPECT_THROW(Base64LineTextSize(0x20000000, 0), CAtlException);
    // 60 bytes: two words, the second of 3 bytes, joined by CR LF TAB.
    const std::string sixty(60, 'x');
    const auto b = EncodeHeaderWordsB(sixty.data(), sixty.size(), "us-ascii");
    ASSERT_TRUE(b);
    const std::vector<std::string> words = SplitAt(b.get(), "\r\n\t");
    ASSERT_EQ(words.size(), 2u);
    // The first word takes 57 bytes and leaves 3; \"xxx\" encodes to \"eHh4\" without padding.
    EXPECT_EQ(words[1], "=?us-ascii?B?eHh4?=");
    EXPECT_FALSE(EncodeHeaderWordsB(nullptr, 0, "utf-8"));
    // The charset goes into the word as it stands. A question mark would end that field too soon,
    // and a line break would begin another header line, so both are refused.
    EXPECT_FALSE(EncodeHeaderWordsQ("a", 1, "bad?charset"));
    EXPECT_FALSE(EncodeHeaderWordsQ("a", 1, "utf-8\r\nBcc: x"));

    char word[128];
    // The function asks for the full calculated room, not the room actually used: one byte less is
    // refused although the finished word has only 16 characters.
    std::size_t capacity = Base64LineTextSize(3, 50) - 1;
    EXPECT_EQ(EncodedWordB("abc", 3, word, &capacity, "utf-8"), 0);
    capacity = sizeof word;
    EXPECT_EQ(EncodedWordB("abc", 3, word, &capacity, "utf-8"), 1);
    EXPECT_STREQ(word, "=?utf-8?B?YWJj?=");
    EXPECT_EQ(capacity, 16u);

    // Texts with characters of every length, and characters a Q word must escape, in three charsets.
    std::mt19937 random(2047);
    // Mixes letters, characters with a meaning in headers, Latin letters that take two bytes in
    // UTF-8 and characters that take three, so words must break at uneven places.
    const std::u16string pool =
        u"abcXYZ 019 \"()<>,;:_=?.@\\\u00e4\u00f6\u00fc\u00df\u00e9\u65e5\u672c\u8a9e\u3042\u30a2\u20ac";
    struct Sample {
        std::u16string text;
        const char* charset;
        UINT codePage;
        bool q;
        std::string words;
    };
    std::vector<Sample> samples;
    for (int i = 0; i < 240; ++i) {
        // The charset turns with i % 3 and the encoding with i % 2, so the 240 samples cover each
        // of the six combinations 40 times.
        Sample sample{};
        const int kind = i % 3;
        sample.charset = kind == 0 ? "utf-8" : kind == 1 ? "ISO-8859-1" : "Shift_JIS";
        sample.codePage = kind == 0 ? 65001 : kind == 1 ? 28591 : 932;
        sample.q = i % 2 == 0;
        const int length = std::uniform_int_distribution<int>(0, 120)(random);
        for (int k = 0; k < length; ++k) {
            char16_t c = pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
            // ISO-8859-1 ends at 0xFF, so the Japanese characters and the euro sign are exchanged
            // for a letter it has.
            if (kind == 1 && c > 0xFF) {
                c = u'x';
            }
            // Code page 932 lacks the accented Latin letters and the euro sign; left in, they
            // would be replaced on conversion and the comparison with the original would fail.
            if (kind == 2 && ((c >= 0x80 && c <= 0xFF) || c == 0x20AC)) {
                c = u'y';
            }
            sample.text += c;
        }
        const std::string bytes = InCharset(sample.text, sample.codePage);
        const auto written = sample.q ? EncodeHeaderWordsQ(bytes.data(), bytes.size(), sample.charset)
                                      : EncodeHeaderWordsB(bytes.data(), bytes.size(), sample.charset);
        ASSERT_TRUE(written);
        sample.words = written.get();
        samples.push_back(sample);
    }
    std::string requests;
    for (const Sample& sample : samples) {
        requests += "decode " + PeerHex(sample.words) + "\n";
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAIL_PEER, requests);
    ASSERT_EQ(answers.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& sample = samples[i];
        SCOPED_TRACE(sample.words);
        // Python must read the same text from our words; the check two lines down then asks the
        // same of our own decoder, so both sides are held to the original.
        EXPECT_EQ(answers[i] == "-" ? std::string() : PeerUnhex(answers[i]), Utf8Of(sample.text));
        UINT codePage = 0;
        EXPECT_EQ(DecodeWords(sample.words, &codePage), sample.text);
        // Q words are joined by CR LF and a blank, B words by CR LF and a tab. Splitting there
        // gives the single words for the checks below.
        for (const std::string& one : SplitAt(sample.words, sample.q ? "\r\n " : "\r\n\t")) {
            if (sample.q) {
                // 75 characters is the limit that RFC 2047 sets for an encoded word. It is checked
                // for Q words only.
                EXPECT_LE(one.size(), 75u);
                EXPECT_EQ(one.find_first_of("\"(),; \r\n"), std::string::npos) << one;
            }
            // Every word holds whole characters: it decodes alone to text of its own.
            WCHAR alone[128];
            // Set anew for each word, because the call overwrites it with the length of the text.
            std::size_t room = std::size(alone);
            EXPECT_EQ(DecodeEncodedWord(one.c_str(), alone, &room, &codePage), 1) << one;
            // U+FFFD replaces bytes that form no character, so it would appear here if a word
            // ended in the middle of a multi-byte one.
            EXPECT_EQ(std::u16string(alone).find(u'\uFFFD'), std::u16string::npos) << one;
        }
    }
}

// ---- Text and identifiers

TEST(CommonTextTest, StartsWithNeedsTheWholePrefix) {
    EXPECT_EQ(StartsWith("abc", "ab"), 1);
    // The text ends before the prefix does, so a comparison over the text's length alone would
    // wrongly succeed.
    EXPECT_EQ(StartsWith("ab", "abc"), 0);
    EXPECT_EQ(StartsWith("abc", "abc"), 1);
    EXPECT_EQ(StartsWith("", "a"), 0);
    EXPECT_EQ(StartsWith("a", ""), 0);
    EXPECT_EQ(StartsWith(nullptr, "a"), 0);
}

TEST(CommonTextTest, HexTrimDigitsSplit) {
    char hex[8];
    std::size_t capacity = sizeof hex;
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(BytesToHex(bytes, 3, hex, &capacity), 0);
    EXPECT_STREQ(hex, "00AB7F");
    EXPECT_EQ(capacity, 6u);
    // Three bytes need seven characters with the NUL. The successful call above also left 6 in the
    // capacity, so it must be set again before the array can be reused at its full size.
    capacity = 6;
    EXPECT_EQ(BytesToHex(bytes, 3, hex, &capacity), -1);
    capacity = 0;
    // Even no bytes at all need room for the NUL, so a capacity of 0 fails.
    EXPECT_EQ(BytesToHex(bytes, 0, hex, &capacity), -1);
    EXPECT_EQ(BytesToHex(nullptr, 0, hex, &capacity), -1);

    // Only the ends are trimmed; the blank between the two letters stays.
    EXPECT_EQ(TrimSeparators(u" ,;a b;, "), u"a b");
    EXPECT_EQ(TrimSeparators(u",;, "), u"");
    EXPECT_EQ(IsAllDigits(u"0123"), 1);
    EXPECT_EQ(IsAllDigits(u"12a"), 0);
    EXPECT_EQ(IsAllDigits(u""), 0);
    std::vector<std::u16string> pieces;
    // Separators at the start, at the end and side by side produce no empty pieces.
    EXPECT_TRUE(SplitString(u";a;;b c;", u"; ", &pieces));
    EXPECT_EQ(pieces, (std::vector<std::u16string>{u"a", u"b", u"c"}));
    EXPECT_FALSE(SplitString(u"", u";", &pieces));
    EXPECT_FALSE(SplitString(u"a", nullptr, &pieces));

    char* copy = HeapStrDup("text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    // The copy comes from the private heap and must go back through HeapFreeBlock, which takes the
    // address of the pointer.
    HeapFreeBlock(&copy);
    EXPECT_EQ(HeapStrDup(nullptr), nullptr);
}

TEST(CommonTextTest, OneOffEntryId) {
    BYTE id[64];
    ULONG size = 45;
    // The size is 24 + 2 * (2 + 5 + 4) = 46 bytes, each text counted with its terminator. The 45
    // offered is one short, and the call replaces it with 46, so the second call passes the same
    // variable and succeeds.
    EXPECT_EQ(CreateOneOffEntryId(u"A", u"SMTP", u"a@b", &size, id), E_OUTOFMEMORY);
    EXPECT_EQ(size, 46u);
    EXPECT_EQ(CreateOneOffEntryId(u"A", u"SMTP", u"a@b", &size, id), S_OK);
    // The header of 24 bytes comes first, then the name, the type and the address as UTF-16 with
    // the low byte first, each closed by two zero bytes.
    const BYTE expected[] = {0,    0,    0,    0,    0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                             0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0,    0,    0x01, 0x80,
                             'A',  0,    0,    0,    'S',  0,    'M',  0,    'T',  0,    'P',  0,
                             0,    0,    'a',  0,    '@',  0,    'b',  0,    0,    0};
    EXPECT_EQ(std::memcmp(id, expected, sizeof expected), 0);
}

TEST(CommonTextTest, Environment) {
    EXPECT_FALSE(IsHostExplorer());
    // Copied into a string at once, because a later call on this thread rewrites the buffer behind
    // the pointer.
    const std::string folder = GetTempDirectory();
    ASSERT_FALSE(folder.empty());
    // The folder must end in a separator, as file names are appended to it directly.
    EXPECT_EQ(folder.back(), '/');
}

// The folder into a caller's buffer (the size needed when it is too small, nothing written), and
// new files of unique names made in it, each there until removed.
TEST(CommonTextTest, LongTemporaryPathsAndFileNames) {
    const std::string folder = GetTempDirectory();
    char buffer[MAX_PATH] = {};
    EXPECT_EQ(GetLongTempPath(MAX_PATH, buffer), folder.size());
    EXPECT_EQ(std::string(buffer), folder);
    char small[2] = {'x', 0};
    // The size needed includes the terminator, while a successful call returns the length without
    // it; the two results therefore differ by one.
    EXPECT_EQ(GetLongTempPath(sizeof small, small), folder.size() + 1);
    EXPECT_EQ(small[0], 'x');
    char first[MAX_PATH] = {};
    char second[MAX_PATH] = {};
    ASSERT_EQ(GetLongTempFileName(first), 1);
    ASSERT_EQ(GetLongTempFileName(second), 1);
    // The first file still exists when the second name is chosen, so the same name cannot be given
    // out twice.
    EXPECT_NE(std::string(first), std::string(second));
    for (const char* name : {first, second}) {
        const std::string path = name;
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the path begins with the folder and \"TMP\".
        EXPECT_EQ(path.rfind(folder + "TMP", 0), 0u) << path;
        EXPECT_EQ(::access(name, F_OK), 0) << path;
        // Cleans up, and fails if the file is not there.
        EXPECT_EQ(std::remove(name), 0);
    }
    EXPECT_EQ(GetLongTempFileName(nullptr), 0);
}

TEST(CharsetEngineTest, NamesAndConversions) {
    IMultiLanguage2* engine = mapi::MultiLanguage();
    MIMECSETINFO info{};
    ASSERT_EQ(engine->GetCharsetInfo(u"iso-8859-1", &info), S_OK);
    // The two numbers differ for a charset that Windows groups under a wider code page: 1252 is
    // the family, 28591 the encoding used on the wire. The header word tests report the second.
    EXPECT_EQ(info.uiCodePage, 1252u);
    EXPECT_EQ(info.uiInternetEncoding, 28591u);
    ASSERT_EQ(engine->GetCharsetInfo(u"Latin1", &info), S_OK);
    EXPECT_EQ(info.uiInternetEncoding, 28591u);
    ASSERT_EQ(engine->GetCharsetInfo(u"ISO-2022-JP", &info), S_OK);
    EXPECT_EQ(info.uiInternetEncoding, 50220u);
    ASSERT_EQ(engine->GetCharsetInfo(u"utf-8", &info), S_OK);
    EXPECT_EQ(info.uiCodePage, 65001u);
    EXPECT_EQ(engine->GetCharsetInfo(u"x-nothing", &info), E_FAIL);
    // A failed lookup clears the record, so nothing remains from the successful call before it.
    EXPECT_EQ(info.uiCodePage, 0u);
    const char bytes[] = "caf\xe9";
    // Four bytes, without the terminator of the literal. The same variable serves all three
    // conversions.
    UINT sourceSize = 4;
    UINT size = 0;
    // A null destination only asks for the size, counted in characters.
    ASSERT_EQ(engine->ConvertStringToUnicode(nullptr, 28591, bytes, &sourceSize, nullptr, &size), S_OK);
    EXPECT_EQ(size, 4u);
    WCHAR wide[4];
    size = 3;
    EXPECT_EQ(engine->ConvertStringToUnicode(nullptr, 28591, bytes, &sourceSize, wide, &size), E_OUTOFMEMORY);
    size = 4;
    ASSERT_EQ(engine->ConvertStringToUnicode(nullptr, 28591, bytes, &sourceSize, wide, &size), S_OK);
    // The length is given because the converter adds no terminator, and the array has no room for
    // one.
    EXPECT_EQ(std::u16string(wide, 4), u"caf\u00e9");
}

}  // namespace
}  // namespace sorvan
