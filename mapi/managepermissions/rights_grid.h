// The grid of the change-permissions dialog apart from its window: rows of allow and deny boxes
// over the letters of a RightsPair, the combined rows (l with r, t with e) that only show a state
// when both their letters agree, the whole-mailbox rows b and n, and the preset selector, whose
// items carry their preset as item data so that a pair selects its preset by that, not by a
// search of the items' texts.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "mapi/common/backend/acl_rights.h"
#include "platform/win32/types.h"

namespace sorvan {

// The grid's rows, in the dialog's order.
enum class GridRow {
    kLookupRead,
    kSeen,
    kWrite,
    kInsert,
    kCreate,
    kDeleteMessages,
    kDeleteFolder,
    kAdmin,
    kB,
    kN
};
inline constexpr std::size_t kGridRowCount = 10;

// The letters a row acts on (two for the combined rows).
RightsMask GridRowRights(GridRow row);

struct GridBox {
    bool ticked = false;
    bool enabled = true;
    friend bool operator==(const GridBox&, const GridBox&) = default;
};
struct GridRowBoxes {
    GridBox allow;
    GridBox deny;
    bool shown = true;  // b and n only in mailbox mode
    friend bool operator==(const GridRowBoxes&, const GridRowBoxes&) = default;
};

struct RightsGridView {
    std::array<GridRowBoxes, kGridRowCount> rows;
    // The selector's item to select, or nullopt for the empty pair (it then shows its own text).
    std::optional<std::size_t> presetItem;
};

// The language string that names a preset (its selector item and list column text).
UINT PresetNameId(RightsPreset preset);

// The selector's items in their order: the six presets, or for the domain contacts folder
// None, Read and Custom.
std::vector<RightsPreset> PresetItems(bool domainContactsFolder);

// The item of `items` for `pair`: the item of its preset; Custom's when the list lacks that
// preset; nullopt for the empty pair.
std::optional<std::size_t> PresetItemFor(const RightsPair& pair, const std::vector<RightsPreset>& items);

// Loads `pair` into the grid. In mailbox mode with `bForced`, b is granted and its boxes locked:
// *pair gains b (which counts as a change) and the returned flag says so.
RightsGridView LoadRightsGrid(RightsPair* pair, bool mailboxMode, bool bForced,
                              const std::vector<RightsPreset>& items, bool* changed);

// The user turns a box over (now `ticked`): allow moves the row's letters into granted, deny
// into denied; unticking clears them from that half.
void ClickGridBox(RightsPair* pair, GridRow row, bool allowBox, bool ticked);

// The pair of a chosen selector item (Custom: the empty pair).
RightsPair PairForPresetItem(RightsPreset preset, bool domainContactsFolder);

// Whether OK may save: always in mailbox mode; else something other than b and n is granted or
// denied.
bool GridAcceptsOk(const RightsPair& pair, bool mailboxMode);

}  // namespace sorvan
