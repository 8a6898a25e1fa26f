#include "mapi/common/backend/acl_rights.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan {
namespace {

TEST(AclRightsTest, ParseRightsTakesOnlyTheAlphabetsLetters) {
    const struct {
        std::u16string text;
        RightsMask expected;
    } cases[] = {
        {u"", 0},
        {u"\"\"", 0},
        {u"LR", 0},
        {u"lrl", 0x0003},
        {u"lrswipkxteabn", 0x1FFF},
        {u"nbaetxkpiwsrl", 0x1FFF},
        {u"l r-z?", 0x0003},
        {u"p", 0x0020},
        {std::u16string(u"l\0r", 3), 0x0001},  // the text ends at its NUL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(ParseRights(c.text), c.expected);
    }
}

TEST(AclRightsTest, SplitRightsPairReadsOneOrTwoTokensThroughASixteenCharacterWindow) {
    const RightsPair kOld{0xAAAA, 0x5555};
    const struct {
        const char* name;
        std::u16string text;
        std::int16_t length;
        bool grantedOnly;
        bool ok;
        RightsPair expected;
    } cases[] = {
        {"one token", u"lr", 2, false, false, kOld},
        {"one token, granted only", u"lr", 2, true, true, {0x0003, 0}},
        {"blanks around", u"  lr   x", 8, false, true, {0x0003, 0x0080}},
        {"third token ignored", u"lr x a", 6, false, true, {0x0003, 0x0080}},
        {"empty markers", u"\"\" \"\"", 5, false, true, {0, 0}},
        {"granted only ignores the denied set", u"lrs \"\"", 6, true, true, {0x0007, 0}},
        {"only blanks", u"   ", 3, true, false, kOld},
        {"empty", u"", 0, true, false, kOld},
        {"negative length", u"lr x", -1, false, false, kOld},
        {"length shorter than the text", u"lr x", 2, false, false, kOld},
        {"NUL ends the text", std::u16string(u"lr\0x", 4), 4, false, false, kOld},
        // Thirteen letters, a blank, then the denied set past the sixteenth character is cut.
        {"cut at sixteen", u"lrswipkxteabn lrx", 17, false, true, {0x1FFF, 0x0003}},
        {"the denied token wholly past the window", u"lrswipkxteabn   x", 17, false, false, kOld},
        {"full set and marker", u"lrswipkxteabn \"\"", 16, false, true, {0x1FFF, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RightsPair pair = kOld;
        EXPECT_EQ(SplitRightsPair(&pair, c.text.c_str(), c.length, c.grantedOnly), c.ok);
        EXPECT_EQ(pair, c.expected);
    }
    EXPECT_FALSE(SplitRightsPair(nullptr, u"lr x", 4, false));
    RightsPair pair = kOld;
    EXPECT_FALSE(SplitRightsPair(&pair, nullptr, 4, true));
    EXPECT_EQ(pair, kOld);
}

}  // namespace
}  // namespace sorvan
