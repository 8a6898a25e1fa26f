/*
 * Checks the markup reader, the escaping and the row layout on plain strings and rectangles,
 * without a window. Parsing is tested first with fixed cases, then escaping with chosen and random
 * values, and last the geometry: link edges, segment gaps, underlined gaps and greyed rows.
 * Expected positions are computed from the fixed metrics, so they follow a change of character
 * size.
 */
#include "mapi/filters/UI/check_list_markup.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/ui/gdi.h"

namespace sorvan {
namespace {

TEST(CheckListMarkup, RunsAndSegments) {
    struct Case {
        std::u16string text;
        std::u16string visible;
        std::vector<std::u16string> links;  // "text|id"
        std::vector<std::u16string> segments;
    };
    // The cases cover a link without an identifier, a lone "<" or "{" that opens nothing, a mark
    // inside a link, an escaped "}" within link text and a backslash at the very end.
    const Case cases[] = {
        {u"plain", u"plain", {}, {u"plain"}},
        {u"ab <{T#I}>$ cd", u"ab T cd", {u"T|I"}, {u"ab T", u" cd"}},
        {u"<{T#I#ignored}>", u"T", {u"T|I"}, {u"T"}},
        {u"<{T}>", u"T", {u"T|"}, {u"T"}},
        {u"x<{unclosed", u"x", {}, {u"x"}},
        {u"a<b>c{d}", u"a<b>c{d}", {}, {u"a<b>c{d}"}},
        {u"<{A$B#1}>", u"AB", {u"AB|1"}, {u"A", u"B"}},
        {u"$", u"", {}, {u"", u""}},
        {u"\\<{not a link}>", u"<{not a link}>", {}, {u"<{not a link}>"}},
        {u"<{a\\}>b#3}>", u"a}>b", {u"a}>b|3"}, {u"a}>b"}},
        {u"end\\", u"end\\", {}, {u"end\\"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        const RowMarkup markup = ParseRowMarkup(c.text);
        EXPECT_EQ(markup.Visible(), c.visible);
        std::vector<std::u16string> links;
        for (const MarkupRun& run : markup.runs) {
            if (run.link) {
                links.push_back(run.text + u"|" + run.id);
            }
        }
        // Text and identifier are compared as one string, so "T|" stands for a link whose
        // identifier is empty.
        EXPECT_EQ(links, c.links);
        EXPECT_EQ(markup.segments, c.segments);
    }
}

// A value escaped into a link or into plain text reads back whole, whatever it holds.
TEST(CheckListMarkup, EscapedValuesShowAsTyped) {
    const std::u16string values[] = {u"", u"<{a#b}>", u"100$", u"#", u"}>", u"a\\", u"\\$\\", u"<<{{#}}>>$$"};
    for (const std::u16string& value : values) {
        SCOPED_TRACE(std::string(value.begin(), value.end()));
        // The text on both sides shows that a value neither swallows what follows it nor changes
        // what came before.
        EXPECT_EQ(PlainRowText(u"x " + EscapeMarkup(value) + u" y"), u"x " + value + u" y");
        const RowMarkup markup = ParseRowMarkup(u"is <{" + EscapeMarkup(value) + u"#3}>.");
        // The runs are "is ", the link and "."; an empty value still makes a link run, with empty
        // text.
        ASSERT_EQ(markup.runs.size(), 3u);
        EXPECT_TRUE(markup.runs[1].link);
        EXPECT_EQ(markup.runs[1].text, value);
        EXPECT_EQ(markup.runs[1].id, u"3");
        // One segment only, because a "$" within the value is escaped and divides nothing.
        EXPECT_EQ(markup.segments.size(), 1u);
    }
    // Random texts of markup characters: the escaped form is always plain text.
    std::mt19937 random(20261215);
    const char16_t alphabet[] = u"<>{}#$\\a ";
    for (int round = 0; round < 500; ++round) {
        std::u16string value;
        // Lengths run from 0 to 11. The index below stays under 9, the number of characters in the
        // alphabet, so the literal's closing null is not picked.
        for (int n = static_cast<int>(random() % 12); n > 0; --n) {
            value.push_back(alphabet[random() % 9]);
        }
        // The standard fixes the sequence mt19937 gives for a seed, so seed and round are enough
        // to find a failing value again.
        ASSERT_EQ(PlainRowText(EscapeMarkup(value)), value) << "seed 20261215, round " << round;
    }
}

TEST(CheckListMarkup, LinkRectanglesAndHits) {
    // x 10, y 2: "ab " is 3 characters, so the link starts at 10 + 3 * advance.
    const RowLayout layout = LayoutRow(u"ab <{T#I}>$ cd", 10, 2, kCharAdvance, kCharHeight, false);
    ASSERT_EQ(layout.links.size(), 1u);
    const RECT link = layout.links[0].rect;
    EXPECT_EQ(link.left, 10 + 3 * kCharAdvance);
    EXPECT_EQ(link.right, link.left + kCharAdvance);
    EXPECT_EQ(link.top, 2);
    EXPECT_EQ(link.bottom, 2 + kCharHeight);
    EXPECT_EQ(layout.links[0].id, u"I");
    // The visible text is "ab T cd", 7 characters; the extra pixel between segments does not count
    // towards the width.
    EXPECT_EQ(layout.width, 7 * kCharAdvance);
    struct Hit {
        POINT point;
        bool hits;
    };
    // Probes the corners just inside the rectangle and the points just outside each side: left and
    // top belong to the link, right and bottom do not.
    const Hit hits[] = {
        {{link.left, link.top}, true},      {{link.right - 1, link.bottom - 1}, true},
        {{link.left - 1, link.top}, false}, {{link.right, link.top}, false},
        {{link.left, link.bottom}, false},  {{link.left, link.top - 1}, false},
    };
    for (const Hit& h : hits) {
        SCOPED_TRACE(testing::Message() << h.point.x << "," << h.point.y);
        const std::optional<std::size_t> found = HitLink(layout, h.point);
        EXPECT_EQ(found.has_value(), h.hits);
        if (found) {
            EXPECT_EQ(*found, 0u);
        }
    }
    // Segments: "ab T" then " cd", the second one pixel after the first's end.
    ASSERT_EQ(layout.segments.size(), 2u);
    EXPECT_EQ(layout.segments[0].rect.left, 10);
    EXPECT_EQ(layout.segments[0].rect.right, 10 + 4 * kCharAdvance);
    EXPECT_EQ(layout.segments[1].rect.left, 10 + 4 * kCharAdvance + 1);
    EXPECT_EQ(layout.segments[1].text, u" cd");
    EXPECT_EQ(HitSegment(layout, {10 + 4 * kCharAdvance + 1, 3}), std::optional<std::size_t>(1));
    // The pixel between the two segments belongs to neither, as the first one's right edge is
    // exclusive and the second starts one further on.
    EXPECT_EQ(HitSegment(layout, {10 + 4 * kCharAdvance, 3}), std::nullopt);
}

// Links one character apart read as one underlined run; two characters apart the gap is plain.
TEST(CheckListMarkup, GapsBetweenLinks) {
    struct Case {
        std::u16string text;
        std::vector<bool> underlined;
    };
    // Only a gap with a link on both sides can be underlined, so a leading "x " and a trailing
    // space stay plain however short they are.
    const Case cases[] = {
        {u"<{A#1}> <{B#2}>", {true, true, true}},
        {u"<{A#1}>  <{B#2}>", {true, false, true}},
        {u"x <{A#1}>", {false, true}},
        {u"<{A#1}> ", {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        const RowLayout layout = LayoutRow(c.text, 0, 0, kCharAdvance, kCharHeight, false);
        std::vector<bool> underlined;
        for (const DrawnRun& run : layout.runs) {
            underlined.push_back(run.underlined);
        }
        EXPECT_EQ(underlined, c.underlined);
        // Two links are expected where the text holds a "B" link, otherwise one; the underlined
        // gap must not count as a link.
        EXPECT_EQ(layout.links.size(), 2u - (c.text.find(u"<{B") == std::u16string::npos ? 1u : 0u));
    }
}

TEST(CheckListMarkup, GreyedRowHasNoLinks) {
    const RowLayout layout = LayoutRow(u"a <{T#1}> <{U#2}>", 0, 0, kCharAdvance, kCharHeight, true);
    EXPECT_TRUE(layout.links.empty());
    // "a " takes two advances, so this point is the first pixel of "T" and would hit its link on a
    // row that is not greyed.
    EXPECT_EQ(HitLink(layout, {2 * kCharAdvance, 1}), std::nullopt);
    // The runs are "a ", "T", the space and "U".
    EXPECT_EQ(layout.runs.size(), 4u);  // still drawn
}

}  // namespace
}  // namespace sorvan
