/*
 * Tests a recurrence rule from three sides: the text it is written as, the way its setters affect
 * one another, and its binary image. Most tests build a rule through the setters and compare its
 * whole text, so part order, list order and removed parts are checked together. The image tests
 * write a rule to bytes, patch those bytes at fixed offsets and read them back into a rule whose
 * prior content is known. That shows both the verdict and whether a refused image left the rule
 * alone.
 */
#include "lib/calendar/recur_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/core/errors.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

using testing::Written;

TEST(RecurValue, WrittenRules) {
    RecurValue fresh;
    EXPECT_EQ(Written(fresh), "FREQ=DAILY;INTERVAL=1;WKST=SU");
    EXPECT_EQ(fresh.GetType(), kValueRecur);

    RecurValue weekly;
    weekly.SetFreq(kFreqWeekly);
    weekly.SetInterval(2);
    weekly.SetCount(10);
    weekly.AddByDay(0, 1);
    weekly.AddByDay(0, 3);
    EXPECT_EQ(Written(weekly), "FREQ=WEEKLY;COUNT=10;INTERVAL=2;BYDAY=MO,WE;WKST=SU");

    // Elements are added out of order to show that the sets sort them. BYDAY sorts by ordinal * 7
    // + weekday, so -1FR (-7 + 5 = -2) precedes 2TU (14 + 2 = 16), and the repeated month day 15
    // is written once. The extension is added before UNTIL is set, yet is written last, after
    // WKST.
    RecurValue monthly;
    monthly.SetFreq(kFreqMonthly);
    monthly.AddByDay(2, 2);
    monthly.AddByDay(-1, 5);
    monthly.AddByMonthDay(15);
    monthly.AddByMonthDay(1);
    monthly.AddByMonthDay(15);
    monthly.AddBySecond(30);
    monthly.AddBySetPos(-1);
    monthly.SetWeekStart(1);
    monthly.AddExtension("X-NAME", "abc");
    monthly.SetUntil(2024, 12, 31, 23, 59, 59);
    EXPECT_EQ(Written(monthly),
              "FREQ=MONTHLY;UNTIL=20241231T235959Z;INTERVAL=1;BYSECOND=30;BYDAY=-1FR,2TU;BYMONTHDAY=1,15;"
              "BYSETPOS=-1;WKST=MO;X-NAME=abc");

    // The largest numbers of every part fit the text.
    RecurValue largest;
    largest.SetInterval(INT32_MAX);
    largest.SetCount(INT32_MAX);
    // AddByDay checks only the weekday, so an ordinal far outside -53..53 is accepted here; the
    // ordinal range is enforced when an image is read.
    largest.AddByDay(INT32_MIN, 6);
    largest.AddBySetPos(INT32_MIN);
    EXPECT_EQ(Written(largest),
              "FREQ=DAILY;COUNT=2147483647;INTERVAL=2147483647;BYDAY=-2147483648SA;"
              "BYSETPOS=-2147483648;WKST=SU");

    RecurValue broken;
    // SetFreq stores the number unchecked. The refusal comes from Write, which finds no word for 8
    // and returns -1 before writing anything.
    broken.SetFreq(8);
    EXPECT_EQ(Written(broken), "<refused>");
}

// Mended: INTERVAL and COUNT keep the values given (they were turned into 1 from 100 and 1000 on).
TEST(RecurValue, IntervalAndCountKeepTheirValues) {
    // One given number goes to both setters. The expected results part only at 0 and below, where
    // the interval becomes 1 but the count becomes 0, meaning no count.
    struct Case {
        std::int32_t given;
        std::int32_t interval;
        std::int32_t count;
    };
    const Case cases[] = {
        {0, 1, 0},       {1, 1, 1},          {99, 99, 99}, {100, 100, 100},
        {365, 365, 365}, {1000, 1000, 1000}, {-5, 1, 0},   {INT32_MAX, INT32_MAX, INT32_MAX}};
    for (const Case& c : cases) {
        RecurValue rule;
        rule.SetInterval(c.given);
        EXPECT_EQ(rule.GetInterval(), c.interval) << c.given;
        // UNTIL is set first so that the null check below proves SetCount removes it, even when
        // the count given is 0 or negative.
        rule.SetUntil(2030, 1, 1, 0, 0, 0);
        rule.SetCount(c.given);
        EXPECT_EQ(rule.GetCount(), c.count) << c.given;
        EXPECT_EQ(rule.GetUntil(), nullptr);
    }
    RecurValue rule;
    rule.SetCount(5);
    // The opposite direction: setting UNTIL clears the count of 5. The rule owns the new value
    // from here on, so the test must not delete it.
    rule.SetUntil(new DateTimeValue(2030, 1, 1));
    EXPECT_EQ(rule.GetCount(), 0);
    EXPECT_EQ(Written(rule), "FREQ=DAILY;UNTIL=20300101;INTERVAL=1;WKST=SU");
}

TEST(RecurValue, SettersAndMasks) {
    RecurValue rule;
    EXPECT_FALSE(rule.SetWeekStart(7));
    EXPECT_FALSE(rule.SetWeekStart(-1));
    EXPECT_EQ(rule.GetWeekStart(), 0);
    EXPECT_FALSE(rule.AddByDay(1, 7));
    EXPECT_EQ(rule.GetByDay(), nullptr);

    std::uint32_t mask = 0;
    // With no BYDAY the default comes back unchanged: 0x41 is bits 0 and 6, Sunday and Saturday.
    EXPECT_TRUE(rule.GetByDayMask(&mask, 0x41));
    EXPECT_EQ(mask, 0x41u);
    rule.SetByDayMask(0, 0x100);  // nothing in the low 8 bits: unchanged
    EXPECT_EQ(rule.GetByDay(), nullptr);
    rule.SetByDayMask(0, 0x2A);  // MO, WE, FR
    EXPECT_TRUE(rule.GetByDayMask(&mask, 0));
    EXPECT_EQ(mask, 0x2Au);
    rule.AddByDay(2, 0);  // 2SU sorts after the plain weekdays
    EXPECT_FALSE(rule.GetByDayMask(&mask, 0));
    // The walk collects MO, WE and FR (0x2A), then meets 2SU, whose key is 14. It adds Sunday's
    // bit 0 before stopping, hence 0x2B together with the false result.
    EXPECT_EQ(mask, 0x2Bu);
    // SetByDayMask replaces the whole BYDAY list, so the four earlier entries are gone and only
    // bit 4, Thursday, remains.
    rule.SetByDayMask(-1, 0x10);
    EXPECT_FALSE(rule.GetByDayMask(&mask, 0));
    EXPECT_EQ(mask, 0x10u);
    EXPECT_EQ(Written(rule), "FREQ=DAILY;INTERVAL=1;BYDAY=-1TH;WKST=SU");
}

TEST(RecurValue, EqualsAndCopies) {
    RecurValue a;
    a.SetFreq(kFreqYearly);
    a.AddByMonth(3);
    a.AddByDay(-1, 0);
    a.SetUntil(new DateTimeValue(2030, 1, 1));
    a.AddExtension("X-A", "1");
    a.SetWeekStart(1);

    // Clone hands over a new object, so the smart pointer owns it; the pointer from AsRecurValue
    // only borrows it.
    std::unique_ptr<Value> clone(a.Clone());
    auto* cloned = AsRecurValue(clone.get());
    ASSERT_NE(cloned, nullptr);
    EXPECT_EQ(a.Equals(*cloned), 0);
    EXPECT_EQ(cloned->GetExtensions(), ";X-A=1");
    RecurValue copy(a);
    EXPECT_EQ(copy.GetExtensions(), "");  // the copy constructor leaves the extensions out
    EXPECT_EQ(a.Equals(copy), 0);
    copy.SetWeekStart(3);  // WKST is not compared
    EXPECT_EQ(a.Equals(copy), 0);
    copy.AddByMonth(3);  // already there
    EXPECT_EQ(a.Equals(copy), 0);
    copy.AddByHour(1);
    EXPECT_EQ(a.Equals(copy), 1);
    RecurValue other(a);
    other.SetUntil(new DateTimeValue(2030, 1, 2));
    EXPECT_EQ(a.Equals(other), 1);
    RecurValue noUntil(a);
    noUntil.SetUntil(nullptr);
    EXPECT_EQ(a.Equals(noUntil), 1);
    EXPECT_EQ(testing::Printed(a), "This is a recurence object not implemented yet\n");
}

std::string ImageOf(const RecurValue& rule) {
    StringStream stream;
    // EXPECT, not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns a string.
    EXPECT_EQ(rule.WriteImage(&stream), 0);
    return std::string(stream.Text());
}

int ReadImageFrom(RecurValue* rule, const std::string& image) {
    ReadOnlyMemoryStream stream(image.data(), static_cast<std::int32_t>(image.size()));
    return rule->ReadImage(&stream);
}

TEST(RecurValue, ImagesRoundTrip) {
    RecurValue empty;
    const std::string emptyImage = ImageOf(empty);
    // 22 header bytes plus nine lists of 4 bytes each: an absent list still stores its length,
    // which counts itself and is therefore 4.
    EXPECT_EQ(emptyImage.size(), 58u);
    RecurValue readBack;
    // The hour is there to be lost: a good read must replace the lists, not merge into them.
    readBack.AddByHour(5);
    ASSERT_EQ(ReadImageFrom(&readBack, emptyImage), 0);
    EXPECT_EQ(readBack.Equals(empty), 0);
    EXPECT_EQ(readBack.GetByHour(), nullptr);

    // The vector is sized up front and its elements are changed in place, because copy assignment
    // of a rule is deleted.
    std::vector<RecurValue> rules(4);
    rules[0].SetFreq(kFreqWeekly);
    rules[0].SetInterval(365);
    rules[0].SetCount(1000);
    // The mask must come before the two AddByDay calls, since it would discard their pairs. 53SA
    // and -53SU are the outermost pairs the reader accepts.
    rules[0].SetByDayMask(0, 0x7F);
    rules[0].AddByDay(53, 6);
    rules[0].AddByDay(-53, 0);
    rules[1].SetFreq(kFreqYearly);
    rules[1].SetUntil(new DateTimeValue(2900, 12, 31));
    // Fills the longest valid number list: 366 days on each side, with 0 left out, is 732
    // elements.
    for (int day = -366; day <= 366; ++day) {
        if (day != 0) {
            rules[1].AddByYearDay(day);
        }
    }
    rules[1].AddByWeekNo(-53);
    rules[1].AddByMonth(12);
    rules[2].SetFreq(kFreqSecondly);
    rules[2].SetUntil(new DateTimeValue(1900, 1, 1, 0, 0, 0, false));
    rules[2].AddBySecond(59);
    rules[2].AddByMinute(0);
    rules[2].AddByHour(23);
    rules[2].AddByMonthDay(-31);
    rules[2].AddBySetPos(366);
    rules[2].SetWeekStart(6);
    rules[3].SetFreq(kFreqMonthly);
    rules[3].SetUntil(2024, 2, 29, 12, 30, 0);
    for (const RecurValue& rule : rules) {
        RecurValue read;
        ASSERT_EQ(ReadImageFrom(&read, ImageOf(rule)), 0) << Written(const_cast<RecurValue&>(rule));
        EXPECT_EQ(read.Equals(rule), 0) << Written(const_cast<RecurValue&>(rule));
        // Equals ignores WKST, so comparing the texts is what proves that the week start of
        // rules[2] survives. The casts are needed because Write is not const.
        EXPECT_EQ(Written(read), Written(const_cast<RecurValue&>(rule)));
    }
}

// Overwrites bytes in place, lowest byte first, so 8 in four bytes becomes 08 00 00 00. The string
// must already reach at + bytes; nothing here extends it.
void PutInt(std::string* image, std::size_t at, std::uint64_t value, int bytes = 4) {
    for (int i = 0; i < bytes; ++i) {
        (*image)[at + i] = static_cast<char>(value >> (8 * i));
    }
}

// Mended: images no rule writes are refused, each before anything of a list is read, and the rule
// keeps what it had.
TEST(RecurValue, BadImagesAreRefused) {
    RecurValue base;
    base.SetFreq(kFreqWeekly);
    const std::string good = ImageOf(base);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint64_t value;
        int bytes;
    };
    // Each row damages one field. The UNTIL numbers are seconds since 1970: one second before 1900
    // begins, and the first second of 2901. A BYSECOND length of 4 + 4 * 733 is one element more
    // than the longest valid list, and BYDAY length 8 leaves room for only half of an 8-byte pair.
    const Case cases[] = {
        {"FREQ 0", 0, 0, 4},
        {"FREQ 8", 0, 8, 4},
        {"negative COUNT", 8, 0xFFFFFFFF, 4},
        {"UNTIL before 1900", 12, static_cast<std::uint64_t>(std::int64_t{-2208988801}), 8},
        {"UNTIL after 2900", 12, 29379542400, 8},
        {"UNTIL form 3", 20, 3, 1},
        {"WKST 7", 21, 7, 1},
        {"BYSECOND length 5", 22, 5, 4},
        {"BYSECOND past the largest list", 22, 4 + 4 * 733, 4},
        {"BYSECOND negative length", 22, 0xFFFFFFF0, 4},
        {"BYDAY length 8", 54, 8, 4},
    };
    for (const Case& c : cases) {
        std::string image = good;
        PutInt(&image, c.at, c.value, c.bytes);
        RecurValue rule;
        // BYMONTH=4 marks the rule's earlier content. The image says WEEKLY, so a header taken
        // over before the refusal would show up as a changed FREQ.
        rule.AddByMonth(4);
        EXPECT_EQ(ReadImageFrom(&rule, image), -1) << c.what;
        EXPECT_EQ(Written(rule), "FREQ=DAILY;INTERVAL=1;BYMONTH=4;WKST=SU") << c.what;
    }

    // The Part's own refusal: a length below 4 with its error text.
    // A DATE goes into the image as its midnight; other seconds under the DATE form are refused.
    std::string dateNotAtMidnight = good;
    // 365 days and 51 seconds after the start of 1970 is 1971-01-01 at 00:00:51; the next line
    // sets form 1, a DATE. Dropping the 51 seconds below makes the same image readable.
    PutInt(&dateNotAtMidnight, 12, 86400 * 365 + 51, 8);
    PutInt(&dateNotAtMidnight, 20, 1, 1);
    RecurValue notMidnight;
    EXPECT_EQ(ReadImageFrom(&notMidnight, dateNotAtMidnight), -1);
    PutInt(&dateNotAtMidnight, 12, 86400 * 365, 8);
    EXPECT_EQ(ReadImageFrom(&notMidnight, dateNotAtMidnight), 0);
    EXPECT_EQ(Written(notMidnight), "FREQ=WEEKLY;UNTIL=19710101;INTERVAL=1;WKST=SU");

    std::string shortLength = good;
    PutInt(&shortLength, 22, 2);
    RecurValue rule;
    EXPECT_EQ(ReadImageFrom(&rule, shortLength), -1);
    EXPECT_STREQ(GetLastErrorText(), "Invalid storage image for recurence");

    // Elements outside their ranges, and truncation anywhere.
    const auto withList = [&](std::size_t listAt, std::int32_t element) {
        // Replaces one empty list by a list of one element: the length becomes 8, itself plus 4
        // bytes, and the rest of the image moves up by 4. The zero bytes make room for PutInt.
        std::string image = good.substr(0, listAt) + std::string(4, '\0') + std::string(4, '\0');
        PutInt(&image, listAt, 8);
        PutInt(&image, listAt + 4, static_cast<std::uint32_t>(element));
        return image + good.substr(listAt + 4);
    };
    // The offsets step by 4 from BYSECOND at 22 to BYSETPOS at 50, because the lists before the
    // patched one are empty. Zero is refused for BYMONTHDAY, BYMONTH and BYSETPOS.
    const std::pair<std::size_t, std::int32_t> outOfRange[] = {
        {22, 60}, {26, -1}, {30, 24}, {34, 0}, {34, 32}, {38, -367}, {42, 54}, {46, 13}, {46, 0}, {50, 0}};
    for (const auto& [at, element] : outOfRange) {
        RecurValue refused;
        EXPECT_EQ(ReadImageFrom(&refused, withList(at, element)), -1) << at << " " << element;
    }
    RecurValue accepted;
    EXPECT_EQ(ReadImageFrom(&accepted, withList(46, 12)), 0);
    // BYDAY starts at 54 and gets length 12: itself plus one pair, ordinal at 58 and weekday at
    // 62. First the ordinal 54 is out of range, then the weekday 7, and finally 1 and 6 give 1SA.
    std::string badDay = good.substr(0, 54) + std::string(12, '\0');
    PutInt(&badDay, 54, 12);
    PutInt(&badDay, 58, 54);
    EXPECT_EQ(ReadImageFrom(&accepted, badDay), -1);
    PutInt(&badDay, 58, 1);
    PutInt(&badDay, 62, 7);
    EXPECT_EQ(ReadImageFrom(&accepted, badDay), -1);
    PutInt(&badDay, 62, 6);
    EXPECT_EQ(ReadImageFrom(&accepted, badDay), 0);
    // BYMONTH=12 from the earlier good read has gone, as a successful read replaces the whole
    // rule.
    EXPECT_EQ(Written(accepted), "FREQ=WEEKLY;INTERVAL=1;BYDAY=1SA;WKST=SU");

    // Tries each proper prefix, from no bytes to 57 of the 58, so the cut falls inside header
    // fields and list lengths as well as between them.
    for (std::size_t length = 0; length < good.size(); ++length) {
        RecurValue truncated;
        EXPECT_EQ(ReadImageFrom(&truncated, good.substr(0, length)), -1) << length;
    }
}

}  // namespace
}  // namespace sorvan::Calendar
