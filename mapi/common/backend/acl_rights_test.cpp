/*
 * Checks the rights functions against tables of hand-written cases and, for formatting followed by
 * splitting, against every granted set. Output arguments and buffers start with recognisable
 * values, so a refused call can be seen to leave them intact and a write beyond the allowed range
 * shows. The preset test ties PresetRights and ClassifyRights together by running each named pair
 * through both. The tests share only the Narrow helper and can run in any order.
 */
#include "mapi/common/backend/acl_rights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace sorvan {
namespace {

// The whole alphabet gives the same mask forwards and backwards, so a letter's bit depends on the
// alphabet and not on its place in the text. Capitals count for nothing, and in "l r-z?" the blank
// and the unknown characters are skipped without ending the scan.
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

TEST(AclRightsTest, SplitRightsPairReadsOneOrTwoTokensOfTheWholeText) {
    // Each half has at least one of the bits 13 to 15 set, which lie outside the alphabet, so no
    // parse can produce this value: finding it afterwards proves the pair was not written.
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
        // Letters both granted and denied make a text past sixteen characters: every one counts,
        // else a save from the grid would lose denied letters and widen the rights.
        {"longer than sixteen", u"lrswipkxteabn lrx", 17, false, true, {0x1FFF, 0x0083}},
        {"the denied token after a run of blanks", u"lrswipkxteabn   x", 17, false, true, {0x1FFF, 0x0080}},
        {"the longest pair", u"lrswipkxteabn lrswipkxteabn", 27, false, true, {0x1FFF, 0x1FFF}},
        {"length cuts a long text", u"lrswipkxteabn lrx", 15, false, true, {0x1FFF, 0x0001}},
        {"full set and marker", u"lrswipkxteabn \"\"", 16, false, true, {0x1FFF, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RightsPair pair = kOld;
        // The length is passed on its own, not taken from the string: 15 over a 17-character text
        // stops after the first denied letter and yields 0x0001, where 17 yields 0x0083.
        EXPECT_EQ(SplitRightsPair(&pair, c.text.c_str(), c.length, c.grantedOnly), c.ok);
        EXPECT_EQ(pair, c.expected);
    }
    EXPECT_FALSE(SplitRightsPair(nullptr, u"lr x", 4, false));
    RightsPair pair = kOld;
    EXPECT_FALSE(SplitRightsPair(&pair, nullptr, 4, true));
    EXPECT_EQ(pair, kOld);
}

// Makes texts printable in failure messages. Each unit is cut to one char, which loses nothing for
// the ASCII texts used here.
std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

TEST(AclRightsTest, FormatRightsPairWritesOnlyWhenTextAndTerminatorFit) {
    const struct {
        const char* name;
        RightsPair pair;
        std::int16_t capacity;
        bool ok;
        std::u16string expected;
    } cases[] = {
        {"empty pair", {0, 0}, 28, true, u"\"\" \"\""},
        {"granted l and r", {0x0003, 0}, 28, true, u"lr \"\""},
        {"all granted", {0x1FFF, 0}, 28, true, u"lrswipkxteabn \"\""},
        {"denied only", {0, 0x07DF}, 28, true, u"\"\" lrswikxtea"},
        {"bits above the alphabet ignored", {0xFFFFE003, 0xFFFF0000}, 28, true, u"lr \"\""},
        {"the longest pair in 28", {0x1FFF, 0x1FFF}, 28, true, u"lrswipkxteabn lrswipkxteabn"},
        // 27 would hold the letters but not the terminator.
        {"the longest pair in 27", {0x1FFF, 0x1FFF}, 27, false, u"untouched"},
        {"a short pair in 27", {0x0003, 0}, 27, true, u"lr \"\""},
        {"capacity 26", {0x0003, 0}, 26, false, u"untouched"},
        {"capacity 0", {0, 0}, 0, false, u"untouched"},
        {"negative capacity", {0, 0}, -5, false, u"untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forty characters: the word with its zero, read back when a call refuses, then 30 fence
        // characters. The largest capacity in the table is 28, so positions from 28 on must keep
        // theirs.
        std::u16string buffer = u"untouched" + std::u16string(1, u'\0') + std::u16string(30, u'#');
        EXPECT_EQ(FormatRightsPair(c.pair, buffer.data(), c.capacity), c.ok);
        EXPECT_EQ(Narrow(buffer.c_str()), Narrow(c.expected));
        const std::size_t written = std::u16string_view(buffer.c_str()).size() + 1;
        // Starting no earlier than 28 skips the remains of the first word: after a five-character
        // text and its zero, positions 6 to 8 still hold the end of "untouched".
        for (std::size_t i = std::max<std::size_t>(written, 28); i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], u'#') << "past the buffer at " << i;
        }
    }
    EXPECT_FALSE(FormatRightsPair({1, 0}, nullptr, 28));
}

TEST(AclRightsTest, FormatRightsPairNeverWritesPastItsCapacity) {
    // The longest pair against every capacity around the limit, in a buffer exactly that large.
    for (std::int16_t capacity = 0; capacity <= 30; ++capacity) {
        SCOPED_TRACE(capacity);
        // Four spare characters stay behind the stated capacity as a fence, so an overrun by one,
        // such as a terminator written at capacity 27, lands in memory the test owns and is seen.
        std::u16string buffer(static_cast<std::size_t>(capacity) + 4, u'#');
        const bool ok = FormatRightsPair({0x1FFF, 0x1FFF}, buffer.data(), capacity);
        EXPECT_EQ(ok, capacity >= 28);
        for (std::size_t i = static_cast<std::size_t>(capacity); i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], u'#');
        }
    }
}

TEST(AclRightsTest, EveryGrantedSetWithASampleOfDeniedSetsRoundTrips) {
    const std::uint32_t seed = 20261215;
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<RightsMask> anySet(0, kRightsAll);
    // 8192 granted sets with five denied sets each make 40960 pairs; the assertions stop at the
    // first bad one rather than report thousands.
    for (RightsMask granted = 0; granted <= kRightsAll; ++granted) {
        // The empty and the full denied set, the complement, and two drawn at random.
        const RightsMask denied[] = {0, kRightsAll, kRightsAll & ~granted, anySet(random), anySet(random)};
        for (const RightsMask d : denied) {
            char16_t text[kRightsPairBufferSize];
            const RightsPair pair{granted, d};
            ASSERT_TRUE(FormatRightsPair(pair, text, kRightsPairBufferSize)) << granted << " " << d;
            const auto length = static_cast<std::int16_t>(std::u16string_view(text).size());
            // All bits set is no possible result, so a split that returns true without writing
            // cannot pass.
            RightsPair back{~0u, ~0u};
            ASSERT_TRUE(SplitRightsPair(&back, text, length, false)) << Narrow(text);
            ASSERT_EQ(back, pair) << Narrow(text);
            RightsPair grantedOnly;
            ASSERT_TRUE(SplitRightsPair(&grantedOnly, text, length, true));
            ASSERT_EQ(grantedOnly, (RightsPair{granted, 0}));
        }
    }
}

TEST(AclRightsTest, ClassifyRightsIgnoresOnlyBAndN) {
    constexpr RightsMask b = 0x0800;
    constexpr RightsMask n = 0x1000;
    constexpr RightsMask p = 0x0020;
    const struct {
        RightsPreset preset;
        RightsPair pair;
    } presets[] = {
        {RightsPreset::kNone, {0, 0x07DF}},       {RightsPreset::kRead, {0x0003, 0}},
        {RightsPreset::kReadInsert, {0x0013, 0}}, {RightsPreset::kModify, {0x031B, 0}},
        {RightsPreset::kFull, {0x07DF, 0}},
    };
    for (const auto& c : presets) {
        SCOPED_TRACE(static_cast<int>(c.preset));
        EXPECT_EQ(PresetRights(c.preset, false), c.pair);
        EXPECT_EQ(ClassifyRights(c.pair), c.preset);
        EXPECT_EQ(ClassifyRights({c.pair.granted | b, c.pair.denied}), c.preset);
        EXPECT_EQ(ClassifyRights({c.pair.granted | n, c.pair.denied}), c.preset);
        EXPECT_EQ(ClassifyRights({c.pair.granted, c.pair.denied | b | n}), c.preset);
        EXPECT_EQ(ClassifyRights({c.pair.granted | b | n, c.pair.denied | b}), c.preset);
        // None of the presets holds p, so adding it to either half changes the pair each time and
        // must end in kCustom, while b and n must not matter.
        EXPECT_EQ(ClassifyRights({c.pair.granted | p, c.pair.denied}), RightsPreset::kCustom);
        EXPECT_EQ(ClassifyRights({c.pair.granted, c.pair.denied | p}), RightsPreset::kCustom);
    }
    const struct {
        const char* name;
        RightsPair pair;
        RightsPreset expected;
    } others[] = {
        {"empty", {0, 0}, RightsPreset::kCustom},
        {"b only", {b, 0}, RightsPreset::kCustom},
        {"domain contacts none", {0, 0x0003}, RightsPreset::kNone},
        {"lr and a denied letter", {0x0003, 0x0080}, RightsPreset::kCustom},
        {"l alone", {0x0001, 0}, RightsPreset::kCustom},
        {"granted and denied full", {0x07DF, 0x07DF}, RightsPreset::kCustom},
    };
    // With b removed nothing is granted or denied, so {b, 0} is treated like the empty pair, which
    // belongs to no named preset.
    for (const auto& c : others) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClassifyRights(c.pair), c.expected);
    }
    // Only kNone depends on the domain contacts flag; kRead gives the same pair with it set.
    EXPECT_EQ(PresetRights(RightsPreset::kNone, true), (RightsPair{0, 0x0003}));
    EXPECT_EQ(PresetRights(RightsPreset::kRead, true), (RightsPair{0x0003, 0}));
    EXPECT_EQ(PresetRights(RightsPreset::kCustom, false), RightsPair{});
}

}  // namespace
}  // namespace sorvan
