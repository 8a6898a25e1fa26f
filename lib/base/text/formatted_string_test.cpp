/*
 * Checks where a formatted text is stored, what it contains and who owns it after formatting,
 * copying and moving. IsInline reveals the storage, so the tests pick lengths on both sides of the
 * buffer size and then drive objects from inline to heap text and back. Several steps reuse the
 * object left by the step before, so their order matters.
 */
#include "lib/base/text/formatted_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace sorvan {
namespace {

TEST(FormattedStringTest, ShortTextsStayInlineLongerOnesGoToTheHeap) {
    struct Case {
        std::size_t length;
        bool inlined;
    };
    // 63 characters and the terminator just fill the 64 bytes; 64 characters are the first length
    // to need the heap.
    for (const Case& c :
         {Case{0, true}, Case{63, true}, Case{64, false}, Case{65, false}, Case{5000, false}}) {
        SCOPED_TRACE(c.length);
        const std::string text(c.length, 'x');
        const FormattedString64 formatted("%s", text.c_str());
        EXPECT_EQ(formatted.IsInline(), c.inlined);
        EXPECT_EQ(std::string(formatted.Text()), text);
    }
    // The same boundary for the larger buffer: 4095 characters fit in 4096 bytes with the
    // terminator.
    for (const Case& c : {Case{4095, true}, Case{4096, false}, Case{100000, false}}) {
        SCOPED_TRACE(c.length);
        const std::string text(c.length, 'y');
        const FormattedString4096 formatted("%s", text.c_str());
        EXPECT_EQ(formatted.IsInline(), c.inlined);
        EXPECT_EQ(std::string(formatted.Text()), text);
    }
}

TEST(FormattedStringTest, RendersInThePlatformDialect) {
    EXPECT_STREQ(FormattedString64("%08X (%s)", 0x8004011Cu, "MAPI_E_UNCONFIGURED").Text(),
                 "8004011C (MAPI_E_UNCONFIGURED)");
    EXPECT_STREQ(FormattedString64("%I64u", std::uint64_t{18446744073709551615ULL}).Text(),
                 "18446744073709551615");
    EXPECT_STREQ(FormattedString64().Text(), "");
    EXPECT_STREQ(FormattedString64(nullptr).Text(), "");
}

TEST(FormattedStringTest, AMalformedFormatKeepsTheCutInlineText) {
    const std::string head(100, 'h');
    // The 100 characters overflow the buffer before %k fails. A failed format gets no second pass
    // into the heap, so the first 63 characters remain inline.
    const FormattedString64 formatted(RuntimeFormat("%s%k"), head.c_str());
    EXPECT_TRUE(formatted.IsInline());
    EXPECT_EQ(std::string(formatted.Text()), head.substr(0, 63));
    EXPECT_STREQ(FormattedString64(RuntimeFormat("ok %")).Text(), "ok ");
}

TEST(FormattedStringTest, FormatReplacesTheTextAndMayReadTheOldOne) {
    FormattedString4096 text("start");
    // The argument is the inline text being replaced, which must stay intact until "start-1" is
    // complete.
    text.Format("%s-%d", text.Text(), 1);
    EXPECT_STREQ(text.Text(), "start-1");
    EXPECT_TRUE(text.IsInline());

    const std::string big(5000, 'b');
    text.Format("%s", big.c_str());
    EXPECT_FALSE(text.IsInline());
    // The old heap text is the argument: it must outlive the formatting.
    text.Format("[%s]", text.Text());
    EXPECT_EQ(std::string(text.Text()), "[" + big + "]");
    // Goes from heap to inline while reading the heap text: the first three characters of
    // "[bbb..." are "[bb".
    text.Format("%.3s", text.Text());
    EXPECT_TRUE(text.IsInline());
    EXPECT_STREQ(text.Text(), "[bb");
    text.Format(nullptr);
    EXPECT_STREQ(text.Text(), "");

    FormattedString64 small("x");
    // The result has 5001 characters and is formatted twice, so the inline "x" it reads must
    // survive both passes.
    small.Format("%s%s", big.c_str(), small.Text());
    EXPECT_EQ(std::string(small.Text()), big + "x");
}

TEST(FormattedStringTest, CopiesAndMovesOwnTheirText) {
    const std::string big(300, 'z');
    const FormattedString64 shortText("short");
    const FormattedString64 longText("%s", big.c_str());

    FormattedString64 copy(shortText);
    EXPECT_TRUE(copy.IsInline());
    EXPECT_STREQ(copy.Text(), "short");
    FormattedString64 longCopy(longText);
    EXPECT_FALSE(longCopy.IsInline());
    // Different addresses show that the copy has its own array; a shared one would be freed twice.
    EXPECT_NE(longCopy.Text(), longText.Text());
    EXPECT_EQ(std::string(longCopy.Text()), big);

    copy = longCopy;
    EXPECT_EQ(std::string(copy.Text()), big);
    // The target owns a heap text here, so the assignment has to free it and return to the inline
    // buffer.
    copy = shortText;
    EXPECT_TRUE(copy.IsInline());
    EXPECT_STREQ(copy.Text(), "short");

    FormattedString64 moved(std::move(longCopy));
    EXPECT_EQ(std::string(moved.Text()), big);
    // A heap text is handed over by pointer, and the source must be left empty so that its
    // destructor does not free the same array.
    EXPECT_STREQ(longCopy.Text(), "");
    FormattedString64 target("old");
    target = std::move(moved);
    EXPECT_EQ(std::string(target.Text()), big);
    // Moves an inline text over a heap one: the old array is freed, and the characters are copied
    // because the temporary's buffer ends with it.
    target = FormattedString64("again");
    EXPECT_TRUE(target.IsInline());
    EXPECT_STREQ(target.Text(), "again");
}

}  // namespace
}  // namespace sorvan
