/*
 * Checks the text and the returned length that the date and time pattern formatters give. Tables
 * pair a pattern with its expected text, and each row is compared twice: the count against the
 * text's length, then the buffer against the text. The last test covers output cut to a small
 * buffer, a null pattern and a null buffer.
 */
#include "lib/base/time/date_time_pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace sorvan {
namespace {

TEST(DateTimePatternTest, Dates) {
    const Date date{7, 2, 2024};  // 7 March 2024
    struct Case {
        const char* pattern;
        const char* text;
    };
    // In an overlong run of d or m the surplus letters come out first, so "ddd" gives "d07". A run
    // of y is taken from the front: "yyy" is yy and then a plain y, "24y".
    const Case cases[] = {
        {"dd.mm.yyyy", "07.03.2024"},
        {"d/m/yy", "7/3/24"},
        {"YYYY-MM-DD", "2024-03-07"},
        {"ddd", "d07"},
        {"MMM", "M03"},
        {"dddd", "dd07"},
        {"yyy", "24y"},
        {"yyyyy", "2024y"},
        {"y", "y"},
        {"x d, y", "x 7, y"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char buffer[64];
        EXPECT_EQ(FormatDatePattern(date, c.pattern, buffer, sizeof buffer),
                  static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(buffer, c.text) << c.pattern;
    }
    char buffer[64];
    FormatDatePattern(Date{1, 0, 5}, "dd.mm.yyyy yy", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "01.01.0005 05");
}

TEST(DateTimePatternTest, Times) {
    struct Case {
        TimeOfDay time;
        const char* pattern;
        const char* text;
    };
    // An am/pm marker outside quotes puts the hour on the 12-hour clock, so hour 0 prints as 12
    // and hour 13 as 1. Quoted text is copied, and "am" in it leaves the hour at 13.
    const Case cases[] = {
        {{9, 5, 3}, "hh:mm:ss", "09:05:03"},
        {{9, 5, 3}, "h:m:s", "9:5:3"},
        {{21, 5, 3}, "HH:MM", "21:05"},
        {{21, 5, 3}, "h:mm am", "9:05 pm"},
        {{9, 5, 3}, "h:mm AM", "9:05 AM"},
        {{21, 5, 3}, "h:mm AM", "9:05 PM"},
        {{21, 5, 3}, "h:mm a.m.", "9:05 p.m."},
        {{21, 5, 3}, "h:mm A.M", "9:05 P.M"},
        {{0, 0, 0}, "hh:mm am", "12:00 am"},
        {{12, 0, 0}, "hh:mm am", "12:00 pm"},
        {{13, 0, 0}, "h am", "1 pm"},
        {{13, 0, 0}, "hhh", "h13"},
        {{13, 4, 0}, "h \"h:mm\" m", "13 h:mm 4"},
        {{13, 4, 0}, "h \"am\"", "13 am"},
        {{13, 4, 0}, "h \"open", "13 open"},
        {{7, 4, 0}, "a", "a"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        EXPECT_EQ(FormatTimePattern(c.time, c.pattern, buffer, sizeof buffer),
                  static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(buffer, c.text) << c.pattern;
    }
}

TEST(DateTimePatternTest, OutputIsBoundedAndTerminated) {
    char buffer[6] = "xxxxx";
    // Five characters and the terminator fill the six bytes; the count is of what was written, not
    // the ten of the full date.
    EXPECT_EQ(FormatDatePattern(Date{7, 2, 2024}, "dd.mm.yyyy", buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "07.03");
    EXPECT_EQ(FormatTimePattern(TimeOfDay{1, 2, 3}, "hh:mm:ss", buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(FormatTimePattern(TimeOfDay{1, 2, 3}, nullptr, buffer, sizeof buffer), 0);
    EXPECT_EQ(FormatDatePattern(Date{}, "dd", nullptr, 0), 0);
}

}  // namespace
}  // namespace sorvan
