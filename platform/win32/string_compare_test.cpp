#include "platform/win32/string_compare.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int Sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(StringCompareTest, CaseFoldedOrder) {
    struct Case {
        std::u16string first;
        std::u16string second;
        int sign;
    };
    const Case cases[] = {
        {u"Bob@Example.ORG", u"bob@example.org", 0},
        {u"\u00C9RIC@x", u"\u00E9ric@X", 0},    // beyond ASCII
        {u"stra\u00DFe", u"STRASSE", 0},        // full folding: one letter to two
        {u"\u0391\u0392", u"\u03B1\u03B2", 0},  // Greek
        {u"a@x", u"b@x", -1},
        {u"B@x", u"a@x", 1},
        {u"ab", u"abc", -1},
        {u"", u"", 0},
        {u"\U0001F600", u"\uFFFF", 1},  // code-point order, not UTF-16 unit order
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first.begin(), c.first.end()));
        EXPECT_EQ(Sign(lstrcmpiW(c.first.c_str(), c.second.c_str())), c.sign);
        EXPECT_EQ(Sign(lstrcmpiW(c.second.c_str(), c.first.c_str())), -c.sign);
    }
    EXPECT_EQ(lstrcmpiW(nullptr, u""), 0);
    EXPECT_LT(lstrcmpiW(nullptr, u"a"), 0);
}

}  // namespace
