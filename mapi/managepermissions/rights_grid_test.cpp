/*
 * Checks the grid logic without a window, mostly through tables of cases that start from a pair
 * and compare the result whole. Loading is checked by four results at once: the boxes rendered as
 * text, the selected item, the pair afterwards and the change flag. Clicks are checked on the pair
 * alone, and the presets by a round trip from item to pair and back to the same item. Each case
 * works on its own copy of the pair, so the order of cases does not matter.
 */
#include "mapi/managepermissions/rights_grid.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan {
namespace {

// A row's boxes as text: allow then deny, each "x" ticked, "." unticked, "-" disabled and
// unticked, "X" disabled and ticked; "  " for a hidden row.
std::string Boxes(const RightsGridView& view) {
    std::string out;
    for (const GridRowBoxes& row : view.rows) {
        if (!out.empty()) {
            out += ' ';
        }
        if (!row.shown) {
            // A hidden row takes two characters like a shown one, so each row keeps its column in
            // the expected text.
            out += "__";
            continue;
        }
        for (const GridBox& box : {row.allow, row.deny}) {
            out += box.enabled ? (box.ticked ? 'x' : '.') : (box.ticked ? 'X' : '-');
        }
    }
    return out;
}

TEST(RightsGridTest, LoadingAPairSetsTheBoxesAndThePresetItem) {
    // Expected item numbers index this list: 0 is None, 3 is Modify and 5 is Custom.
    const std::vector<RightsPreset> six = PresetItems(false);
    // The masks are sums of row letters. Modify is 0x0003 + 0x0008 + 0x0010 + 0x0300 = 0x031B,
    // which ticks lr, w, i and te. None denies 0x07DF, the sum of the eight rows from lr to a;
    // 0x0020 is absent because no row has it.
    const struct {
        const char* name;
        RightsPair pair;
        bool mailboxMode, bForced;
        // rows: lr s w i k te x a b n
        std::string boxes;
        std::optional<std::size_t> item;
        RightsPair after;
        bool changed;
    } cases[] = {
        {"empty pair", {0, 0}, false, false, ".. .. .. .. .. .. .. .. __ __", std::nullopt, {0, 0}, false},
        {"read", {0x0003, 0}, false, false, "x. .. .. .. .. .. .. .. __ __", 1, {0x0003, 0}, false},
        {"only l: the combined row is locked",
         {0x0001, 0},
         false,
         false,
         "-- .. .. .. .. .. .. .. __ __",
         5,
         {0x0001, 0},
         false},
        {"none denies everything",
         {0, 0x07DF},
         false,
         false,
         ".x .x .x .x .x .x .x .x __ __",
         0,
         {0, 0x07DF},
         false},
        {"t granted, e denied",
         {0x0100, 0x0200},
         false,
         false,
         ".. .. .. .. .. -- .. .. __ __",
         5,
         {0x0100, 0x0200},
         false},
        {"modify", {0x031B, 0}, false, false, "x. .. x. x. .. x. .. .. __ __", 3, {0x031B, 0}, false},
        {"mailbox mode shows b and n",
         {0x1003, 0x0800},
         true,
         false,
         "x. .. .. .. .. .. .. .. .x x.",
         1,
         {0x1003, 0x0800},
         false},
        {"b forced grants and locks b",
         {0x0003, 0x0800},
         true,
         true,
         "x. .. .. .. .. .. .. .. X- ..",
         1,
         {0x0803, 0},
         true},
        {"b forced, b already granted",
         {0x0813, 0},
         true,
         true,
         "x. .. .. x. .. .. .. .. X- ..",
         2,
         {0x0813, 0},
         false},
        {"b forced outside mailbox mode: no effect",
         {0x0003, 0},
         false,
         true,
         "x. .. .. .. .. .. .. .. __ __",
         1,
         {0x0003, 0},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RightsPair pair = c.pair;
        // Starts true so that the cases expecting false prove that loading resets the flag.
        bool changed = true;
        const RightsGridView view = LoadRightsGrid(&pair, c.mailboxMode, c.bForced, six, &changed);
        EXPECT_EQ(Boxes(view), c.boxes);
        EXPECT_EQ(view.presetItem, c.item);
        EXPECT_EQ(pair, c.after);
        EXPECT_EQ(changed, c.changed);
    }
}

TEST(RightsGridTest, ClicksMoveLettersBetweenTheHalves) {
    // Each case starts from a state the click must partly undo or preserve. For the combined row,
    // granted 0x0001 | 0x0003 gives 0x0003, and denied 0x0002 & ~0x0003 gives 0.
    const struct {
        const char* name;
        RightsPair before;
        GridRow row;
        bool allowBox, ticked;
        RightsPair after;
    } cases[] = {
        {"allow s while deny s is ticked", {0, 0x0004}, GridRow::kSeen, true, true, {0x0004, 0}},
        {"deny s while allow s is ticked", {0x0004, 0}, GridRow::kSeen, false, true, {0, 0x0004}},
        {"untick allow s", {0x0007, 0}, GridRow::kSeen, true, false, {0x0003, 0}},
        {"untick deny leaves granted alone", {0x0003, 0x0004}, GridRow::kSeen, false, false, {0x0003, 0}},
        {"combined row sets both letters", {0x0001, 0x0002}, GridRow::kLookupRead, true, true, {0x0003, 0}},
        {"t and e denied together", {0x0300, 0}, GridRow::kDeleteMessages, false, true, {0, 0x0300}},
        {"p survives", {0x0020, 0}, GridRow::kAdmin, true, true, {0x0420, 0}},
        {"n row", {0, 0x1000}, GridRow::kN, true, true, {0x1000, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RightsPair pair = c.before;
        ClickGridBox(&pair, c.row, c.allowBox, c.ticked);
        EXPECT_EQ(pair, c.after);
    }
}

TEST(RightsGridTest, PresetItemsSelectByTheirPresetNotByText) {
    for (const bool domainContacts : {false, true}) {
        SCOPED_TRACE(domainContacts);
        const std::vector<RightsPreset> items = PresetItems(domainContacts);
        EXPECT_EQ(items.size(), domainContacts ? 3u : 6u);
        for (std::size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(i);
            // Choosing an item gives its preset's pair, and that pair selects the same item again
            // ("Read" is a prefix of "Read and insert": a search by text would pick Read).
            const RightsPair pair = PairForPresetItem(items[i], domainContacts);
            if (items[i] == RightsPreset::kCustom) {
                EXPECT_EQ(pair, RightsPair{});
                EXPECT_EQ(PresetItemFor(pair, items), std::nullopt);
                continue;
            }
            EXPECT_EQ(PresetItemFor(pair, items), i);
            // Adding b and n to the granted half must not change the preset: Read as 0x1803 still
            // selects Read.
            EXPECT_EQ(PresetItemFor({pair.granted | 0x1800, pair.denied}, items), i);
        }
    }
    // A preset the domain contacts list lacks selects its Custom item, never a position past it.
    EXPECT_EQ(PresetItemFor({0x031B, 0}, PresetItems(true)), 2u);
    // In the contacts folder None denies just l and r, not 0x07DF. ClassifyRights is not told the
    // folder kind, so it has to recognise this shorter denial as None too.
    EXPECT_EQ(PresetItemFor({0, 0x0003}, PresetItems(true)), 0u);
    EXPECT_EQ(PairForPresetItem(RightsPreset::kNone, true), (RightsPair{0, 0x0003}));
}

TEST(RightsGridTest, OkNeedsARightOutsideMailboxMode) {
    EXPECT_FALSE(GridAcceptsOk({0, 0}, false));
    // 0x1800 is b and n together; outside mailbox mode they do not count as a right worth saving.
    EXPECT_FALSE(GridAcceptsOk({0x1800, 0x0000}, false));
    EXPECT_TRUE(GridAcceptsOk({0x0001, 0}, false));
    EXPECT_TRUE(GridAcceptsOk({0, 0x0080}, false));
    EXPECT_TRUE(GridAcceptsOk({0, 0}, true));
}

}  // namespace
}  // namespace sorvan
