/*
 * Turns a pair of granted and denied masks into ticked boxes and a selector item, and applies
 * clicks back to the pair. One table gives each row its letters, and both drawing and clicking
 * read it through GridRowRights, so they agree on what a row means. LoadRightsGrid settles a
 * forced b grant first and derives the view afterwards, so the view shows the pair as it then
 * stands. Nothing is kept between calls: the caller owns the pair and the item list.
 */
#include "mapi/managepermissions/rights_grid.h"

namespace sorvan {

namespace {

constexpr RightsMask kB = 0x0800;

// Indexed by GridRow, so the order must follow the enum. No row holds 0x0020, so clicks leave that
// letter as it was.
constexpr std::array<RightsMask, kGridRowCount> kRowRights = {
    0x0003,  // l r
    0x0004,  // s
    0x0008,  // w
    0x0010,  // i
    0x0040,  // k
    0x0300,  // t e
    0x0080,  // x
    0x0400,  // a
    0x0800,  // b
    0x1000,  // n
};

bool IsCombined(GridRow row) {
    return row == GridRow::kLookupRead || row == GridRow::kDeleteMessages;
}

GridRowBoxes BoxesFor(GridRow row, const RightsPair& pair) {
    const RightsMask rights = GridRowRights(row);
    GridRowBoxes boxes;
    const bool granted = (pair.granted & rights) == rights;
    const bool denied = (pair.denied & rights) == rights;
    if (!IsCombined(row)) {
        boxes.allow.ticked = granted;
        boxes.deny.ticked = denied;
        return boxes;
    }
    // Granted is tested first, so a combined row never ticks both boxes, while a single row can.
    if (granted) {
        boxes.allow.ticked = true;
    } else if (denied) {
        boxes.deny.ticked = true;
    } else if (pair != RightsPair{} && ((pair.granted | pair.denied) & rights) != 0) {
        // One letter of the two set: only the details dialog can show and change it.
        boxes.allow.enabled = false;
        boxes.deny.enabled = false;
    }
    return boxes;
}

}  // namespace

UINT PresetNameId(RightsPreset preset) {
    constexpr UINT kNames[] = {15079, 15075, 15076, 15077, 15078, 15080};  // by RightsPreset
    return kNames[static_cast<std::size_t>(preset)];
}

RightsMask GridRowRights(GridRow row) {
    return kRowRights[static_cast<std::size_t>(row)];
}

std::vector<RightsPreset> PresetItems(bool domainContactsFolder) {
    if (domainContactsFolder) {
        return {RightsPreset::kNone, RightsPreset::kRead, RightsPreset::kCustom};
    }
    return {RightsPreset::kNone,   RightsPreset::kRead, RightsPreset::kReadInsert,
            RightsPreset::kModify, RightsPreset::kFull, RightsPreset::kCustom};
}

std::optional<std::size_t> PresetItemFor(const RightsPair& pair, const std::vector<RightsPreset>& items) {
    const RightsPreset preset = ClassifyRights(pair);
    // When nothing but ignored letters is set, not even Custom is selected.
    if (preset == RightsPreset::kCustom &&
        RightsPair{pair.granted & ~kRightsIgnoredByPresets, pair.denied & ~kRightsIgnoredByPresets} ==
            RightsPair{}) {
        return std::nullopt;
    }
    std::optional<std::size_t> custom;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i] == preset) {
            return i;
        }
        // Only remembered, since the preset itself may come later in the list. {0x031B, 0} is
        // Modify, which the contacts list lacks, so it falls back to Custom at 2.
        if (items[i] == RightsPreset::kCustom) {
            custom = i;
        }
    }
    return custom;
}

RightsGridView LoadRightsGrid(RightsPair* pair, bool mailboxMode, bool bForced,
                              const std::vector<RightsPreset>& items, bool* changed) {
    if (changed != nullptr) {
        *changed = false;
    }
    // Acts when b is missing or also denied: {0x0003, 0x0800} becomes {0x0803, 0}. With b granted
    // and not denied the pair stays as it is and no change is reported.
    if (mailboxMode && bForced && ((pair->granted & kB) == 0 || (pair->denied & kB) != 0)) {
        ClickGridBox(pair, GridRow::kB, true, true);
        if (changed != nullptr) {
            *changed = true;
        }
    }
    RightsGridView view;
    for (std::size_t i = 0; i < kGridRowCount; ++i) {
        const auto row = static_cast<GridRow>(i);
        view.rows[i] = BoxesFor(row, *pair);
        if (row == GridRow::kB || row == GridRow::kN) {
            view.rows[i].shown = mailboxMode;
        }
    }
    if (mailboxMode && bForced) {
        GridRowBoxes& b = view.rows[static_cast<std::size_t>(GridRow::kB)];
        b.allow = {true, false};
        b.deny = {false, false};
    }
    view.presetItem = PresetItemFor(*pair, items);
    return view;
}

void ClickGridBox(RightsPair* pair, GridRow row, bool allowBox, bool ticked) {
    const RightsMask rights = GridRowRights(row);
    // The references let one body serve both boxes. Ticking takes the letters out of the other
    // half; unticking leaves that half alone, so removing a grant does not deny.
    RightsMask& same = allowBox ? pair->granted : pair->denied;
    RightsMask& other = allowBox ? pair->denied : pair->granted;
    if (ticked) {
        same |= rights;
        other &= ~rights;
    } else {
        same &= ~rights;
    }
}

RightsPair PairForPresetItem(RightsPreset preset, bool domainContactsFolder) {
    return PresetRights(preset, domainContactsFolder);
}

bool GridAcceptsOk(const RightsPair& pair, bool mailboxMode) {
    if (mailboxMode) {
        return true;
    }
    return ((pair.granted | pair.denied) & ~kRightsIgnoredByPresets) != 0;
}

}  // namespace sorvan
