#include "mapi/common/format_message.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

TEST(FormatMessageString, IntegerInserts) {
    struct Case {
        const char16_t* format;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"size = 0x%1!08X!", u"size = 0x0000BEEF"},
        {u"%2 and %1!x!", u"7 and beef"},
        {u"%1!-6u!|", u"48879 |"},
        {u"100%% %1!d!", u"100% 48879"},
        {u"cut%0 here", u"cut"},
        {u"\r\nline\r\n", u"\r\nline\r\n"},
    };
    for (const Case& c : cases) {
        std::u16string out = u">";
        ASSERT_TRUE(FormatMessageString(&out, c.format, {0xBEEF, 7}));
        EXPECT_EQ(out, std::u16string(u">") + c.expected);
    }
    // A missing argument or a conversion that is not an integer's leaves the text as it was.
    for (const char16_t* bad : {u"%3", u"%1!s!", u"%1!08X", u"%1!n!", u"%1!1234d!"}) {
        std::u16string out = u"kept";
        EXPECT_FALSE(FormatMessageString(&out, bad, {1, 2}));
        EXPECT_EQ(out, u"kept");
    }
}

}  // namespace
}  // namespace sorvan
