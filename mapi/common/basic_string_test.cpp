/*
 * Pins down how the owning strings size, grow, borrow and format their buffers, and how text moves
 * between UTF-16 and a code page. Capacity is checked in bytes for both widths, so the wide
 * figures are twice the narrow ones. The growth cases also look at the bytes past the text, which
 * must be zero up to the capacity. Refused or failed operations are checked for leaving the old
 * content in place. The conversion failures use a process-side hook that has to be switched off
 * again before the next check.
 */
#include "mapi/common/basic_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mapi/values/text_conversion.h"

namespace sorvan {
namespace {

// The range is half open and counted in bytes, for wide text as well; an empty range gives true.
bool ZeroFrom(const void* data, std::size_t from, std::size_t to) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = from; i < to; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(BasicStringTest, Construction) {
    NarrowString empty(static_cast<const char*>(nullptr));
    EXPECT_EQ(empty.Text(), nullptr);
    EXPECT_EQ(empty.Length(), 0);
    EXPECT_EQ(empty.Capacity(), 0u);

    NarrowString text("abc");
    EXPECT_STREQ(text.Text(), "abc");
    EXPECT_EQ(text.Length(), 3);
    EXPECT_EQ(text.Capacity(), 5u);  // the text and two characters more
    EXPECT_TRUE(ZeroFrom(text.Text(), 3, 5));

    WideString wide(u"abc");
    EXPECT_EQ(std::u16string(wide.Text()), u"abc");
    // Three units and two more make five, at two bytes each.
    EXPECT_EQ(wide.Capacity(), 10u);
}

TEST(BasicStringTest, Growth) {
    struct Case {
        const char* text;
        std::uint32_t grow;
        std::uint32_t narrowCapacity;
    };
    // Growth adds to the present capacity, and 0 stands for a step of eight characters. "abc"
    // starts at 5, so it goes to 5 + 8 = 13 or 5 + 1 = 6; a null text starts at 0.
    const Case cases[] = {
        {nullptr, 0, 8},
        {nullptr, 3, 3},
        {"abc", 0, 13},
        {"abc", 1, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrowCapacity);
        NarrowString narrow(c.text);
        ASSERT_TRUE(narrow.Grow(c.grow));
        EXPECT_EQ(narrow.Capacity(), c.narrowCapacity);
        // After growth even a string made from null must have a buffer, since std::string cannot
        // be built from a null pointer.
        EXPECT_EQ(std::string(narrow.Text()), c.text != nullptr ? c.text : "");
        EXPECT_TRUE(ZeroFrom(narrow.Text(), narrow.Length(), narrow.Capacity()));
    }
    WideString wide(static_cast<const WCHAR*>(nullptr));
    ASSERT_TRUE(wide.Grow(0));
    // The default step of eight characters takes 16 bytes here.
    EXPECT_EQ(wide.Capacity(), 16u);
    EXPECT_TRUE(ZeroFrom(wide.Text(), 0, 16));
    // Past 2^31 - 1 bytes growth is refused and nothing changes.
    EXPECT_FALSE(wide.Grow(0x40000000u));
    EXPECT_EQ(wide.Capacity(), 16u);
}

TEST(BasicStringTest, Reserve) {
    NarrowString text("abcdef");
    ASSERT_TRUE(text.Reserve(4, true));  // never below the text and its terminator
    EXPECT_GE(text.Capacity(), 7u);
    EXPECT_STREQ(text.Text(), "abcdef");
    ASSERT_TRUE(text.Reserve(100, true));
    EXPECT_GE(text.Capacity(), 100u);
    EXPECT_STREQ(text.Text(), "abcdef");
    const std::uint32_t before = text.Capacity();
    // With false the count is added to the present capacity; with true, as above, it is the total
    // wanted.
    ASSERT_TRUE(text.Reserve(5, false));
    EXPECT_EQ(text.Capacity(), before + 5);
}

TEST(BasicStringTest, BorrowedBufferIsLeftAlone) {
    char buffer[16] = "borrowed";
    NarrowString borrowed = NarrowString::Borrow(buffer, sizeof buffer);
    EXPECT_TRUE(borrowed.IsBorrowed());
    EXPECT_EQ(borrowed.Length(), 8);
    // Growing, reserving and formatting could each need another buffer, which a borrowed string
    // may not take, so all three are refused.
    EXPECT_FALSE(borrowed.Grow(4));
    EXPECT_FALSE(borrowed.Reserve(64, true));
    EXPECT_FALSE(borrowed.Format("%d", 42));
    EXPECT_EQ(borrowed.Text(), buffer);
    EXPECT_EQ(borrowed.Capacity(), 16u);
    EXPECT_STREQ(buffer, "borrowed");
    {
        NarrowString scoped = NarrowString::Borrow(buffer, sizeof buffer);
    }
    EXPECT_STREQ(buffer, "borrowed");  // destroying it freed nothing (ASan would see it)
}

TEST(BasicStringTest, FormatMeasuresAndPrintsFromItsOwnArgumentList) {
    NarrowString text("old text");
    ASSERT_TRUE(text.Format("%s-%d-%s", "left", 42, "right"));
    EXPECT_STREQ(text.Text(), "left-42-right");
    EXPECT_EQ(text.Length(), 13);
    // The 13 characters printed and two more.
    EXPECT_EQ(text.Capacity(), 15u);
    const std::string longText(5000, 'x');
    ASSERT_TRUE(text.Format("[%s|%s]", longText.c_str(), "end"));
    EXPECT_EQ(std::string(text.Text()), "[" + longText + "|end]");
    // An empty result must shorten the long text and still leave a terminated buffer.
    ASSERT_TRUE(text.Format("%s", ""));
    EXPECT_STREQ(text.Text(), "");
    EXPECT_EQ(text.Length(), 0);
}

TEST(BasicStringTest, Conversions) {
    struct Case {
        std::u16string wide;
        UINT codePage;
        std::string narrow;
    };
    // The literal is split before the last "e" because a hex escape would take that letter as
    // another digit.
    const Case cases[] = {
        {u"", 1252, ""},
        {u"plain", 0, "plain"},
        {u"Gr\u00FC\u00DFe", 1252, "Gr\xFC\xDF" "e"},
        {u"\u20AC 5", 1252, "\x80 5"},
        {u"\u4E2D\u6587", 65001, "\xE4\xB8\xAD\xE6\x96\x87"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow);
        NarrowString narrow;
        ASSERT_EQ(ToNarrow(WideString(c.wide.c_str()), c.codePage, &narrow), S_OK);
        EXPECT_EQ(std::string(narrow.Text()), c.narrow);
        WideString wide;
        ASSERT_EQ(ToWide(narrow, c.codePage, &wide), S_OK);
        EXPECT_EQ(std::u16string(wide.Text()), c.wide);
    }
    // What the code page cannot hold becomes its replacement character, never an overrun.
    NarrowString replaced;
    // Each of the two ideographs gives one question mark, so the length stays four.
    ASSERT_EQ(ToNarrow(WideString(u"a\u4E2D\u6587b"), 1252, &replaced), S_OK);
    EXPECT_STREQ(replaced.Text(), "a??b");
}

TEST(BasicStringTest, FailedConversionFailsAndLeavesTheOutput) {
    for (int step = 1; step <= 2; ++step) {  // the size query, then the conversion
        SCOPED_TRACE(step);
        NarrowString out("kept");
        // Arms a failure of the given call; the 0 afterwards disarms it, so that the next
        // conversion starts clear.
        testing::FailNthConversion(step);
        EXPECT_TRUE(FAILED(ToNarrow(WideString(u"text"), 1252, &out)));
        testing::FailNthConversion(0);
        EXPECT_STREQ(out.Text(), "kept");

        WideString wide(u"kept");
        testing::FailNthConversion(step);
        EXPECT_TRUE(FAILED(ToWide(NarrowString("text"), 1252, &wide)));
        testing::FailNthConversion(0);
        EXPECT_EQ(std::u16string(wide.Text()), u"kept");
    }
}

}  // namespace
}  // namespace sorvan
