/*
 * Checks parsing, range checks, conversion to and from seconds, and the order of TimeOfDay values.
 * Most results are compared as text through one small helper, so these tests rely on FormatTime as
 * well.
 */
#include "lib/base/time/time_of_day.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/error.h"

namespace sorvan {
namespace {

// The longest text, with quotes, takes ten characters and the terminator, so 16 bytes hold it
// uncut.
std::string Text(const TimeOfDay& time, bool quoted = false) {
    char buffer[16];
    time.FormatTime(buffer, sizeof buffer, quoted);
    return buffer;
}

TEST(TimeOfDayTest, Parse) {
    struct Case {
        const char* text;
        const char* time;  // null: refused
    };
    const Case cases[] = {
        {"23:59:60", "23:59:60"}, {"12:34", "12:34:00"},  {"00:00:00", "00:00:00"}, {"", "00:00:00"},
        {"24:00", nullptr},       {"1:00", nullptr},      {"12:60", nullptr},       {"12:34:61", nullptr},
        {"12:34:5", nullptr},     {"12:34:567", nullptr}, {"12:34x", nullptr},      {"12-34", nullptr},
        {"12:3", nullptr},        {"12", nullptr},        {"ab:cd", nullptr},       {" 12:34", nullptr},
    };
    for (const Case& c : cases) {
        // Starting from a time other than midnight shows both that a refusal changes nothing and
        // that an empty text really sets 00:00:00.
        TimeOfDay time{7, 8, 9};
        const int result = time.ParseTime(c.text);
        if (c.time == nullptr) {
            EXPECT_EQ(result, -1) << c.text;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
            EXPECT_EQ(Text(time), "07:08:09") << "unchanged: " << c.text;
        } else {
            EXPECT_EQ(result, 0) << c.text;
            EXPECT_EQ(Text(time), c.time) << c.text;
        }
    }
    TimeOfDay time{7, 8, 9};
    EXPECT_EQ(time.ParseTime(nullptr), 0);
    EXPECT_EQ(Text(time), "00:00:00");
}

TEST(TimeOfDayTest, MakeSecondsAndOrder) {
    EXPECT_EQ(Text(TimeOfDay::MakeTime(23, 59, 60)), "23:59:60");
    // Hour 24 is refused, so this is the local time of the moment, of which just the range can be
    // checked.
    const TimeOfDay now = TimeOfDay::MakeTime(24, 0, 0);
    EXPECT_TRUE(IsValidTime(now.hour, now.minute, now.second)) << "the current time of day";
    EXPECT_FALSE(IsValidTime(-1, 0, 0));
    EXPECT_FALSE(IsValidTime(0, 60, 0));
    EXPECT_FALSE(IsValidTime(0, 0, 61));

    EXPECT_EQ(Text(TimeOfDay{1, 2, 3}, true), "\"01:02:03\"");
    EXPECT_EQ((TimeOfDay{1, 1, 1}).Seconds(), 3661u);
    EXPECT_EQ(Text(TimeOfDay::FromSeconds(3661)), "01:01:01");
    EXPECT_EQ(Text(TimeOfDay::FromSeconds(86399)), "23:59:59");
    EXPECT_EQ(Text(TimeOfDay::FromSeconds(86400 + 3661)), "01:01:01") << "whole days are dropped";
    // 1000000 seconds are 11 whole days, 950400, and a rest of 49600: 13 hours, 46 minutes and 40
    // seconds.
    EXPECT_EQ(Text(TimeOfDay::FromSeconds(1000000)), "13:46:40");

    // The smaller time has the larger lower fields, so comparing seconds or minutes before hours
    // would fail here.
    EXPECT_LT((TimeOfDay{1, 59, 59}), (TimeOfDay{2, 0, 0}));
    EXPECT_LT((TimeOfDay{2, 0, 59}), (TimeOfDay{2, 1, 0}));
    EXPECT_EQ((TimeOfDay{2, 1, 0}), (TimeOfDay{2, 1, 0}));
}

}  // namespace
}  // namespace sorvan
