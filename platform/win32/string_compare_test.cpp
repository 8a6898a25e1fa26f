#include "platform/win32/string_compare.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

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

// Two texts fold to the same text exactly when lstrcmpiW finds them equal: random texts of
// letters that fold in each way (one to one, one to two, beyond the BMP, lone surrogates).
TEST(StringCompareTest, FoldsAreEqualExactlyWhenTheComparisonIs) {
    constexpr unsigned kSeed = 1212;
    SCOPED_TRACE(kSeed);
    std::mt19937 random(kSeed);
    static const std::u16string kPieces[] = {u"a",
                                             u"A",
                                             u"s",
                                             u"S",
                                             u"\u00DF",
                                             u"ss",
                                             u"\u1E9E",
                                             u"\u03A3",
                                             u"\u03C3",
                                             u"\u03C2",
                                             u"\U00010400",
                                             u"\U00010428",
                                             std::u16string(1, char16_t{0xD800}),
                                             std::u16string(1, char16_t{0xDC00}),
                                             u"I",
                                             u"\u0130",
                                             u"i\u0307",
                                             u"\uFB00",
                                             u"ff",
                                             u"@"};
    const auto text = [&]() {
        std::u16string out;
        for (unsigned k = random() % 5; k > 0; --k) {
            out += kPieces[random() % std::size(kPieces)];
        }
        return out;
    };
    for (int round = 0; round < 4000; ++round) {
        const std::u16string a = text();
        const std::u16string b = text();
        EXPECT_EQ(win32::FoldCaseW(a.c_str()) == win32::FoldCaseW(b.c_str()),
                  lstrcmpiW(a.c_str(), b.c_str()) == 0)
            << round;
    }
    EXPECT_EQ(win32::FoldCaseW(nullptr), u"");
    EXPECT_EQ(win32::FoldCaseW(u"Stra\u00DFe"), u"strasse");
}

// In place and length-keeping: letters of any script upper-cased, the sharp s (whose upper case
// is two letters) and non-letters left, a surrogate pair mapped as one character.
TEST(StringCompareTest, CharUpperKeepsTheLength) {
    const struct {
        std::u16string text;
        std::u16string expected;
    } cases[] = {
        {u"john smith", u"JOHN SMITH"},
        {u"J\u00F6rg", u"J\u00D6RG"},
        {u"stra\u00DFe", u"STRA\u00DFE"},
        {u"\u0434\u0430", u"\u0414\u0410"},
        {u"\U00010428x", u"\U00010400X"},
        {u"@1 ", u"@1 "},
        {u"", u""},
    };
    for (const auto& c : cases) {
        std::u16string text = c.text;
        EXPECT_EQ(CharUpperW(text.data()), text.data());
        EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(CharUpperW(nullptr), nullptr);
    // Unpaired surrogates, one just before the terminator: left as they are, and nothing read
    // past the terminator (each text in a heap block of its exact size).
    constexpr char16_t kLead = 0xD801;
    constexpr char16_t kTrail = 0xDC28;
    const std::u16string unpaired[] = {
        {u'a', u'b', kLead}, {kLead}, {kTrail, u'a'}, {u'a', kLead, u'b'}, {kLead, kLead, u'x'},
    };
    for (const std::u16string& text : unpaired) {
        std::vector<char16_t> block(text.begin(), text.end());
        block.push_back(0);
        block.shrink_to_fit();
        CharUpperW(block.data());
        std::u16string expected = text;
        for (char16_t& unit : expected) {
            if (unit >= u'a' && unit <= u'z') {
                unit = static_cast<char16_t>(unit - u'a' + u'A');
            }
        }
        EXPECT_EQ(std::u16string(block.data()), expected);
    }
}

}  // namespace
