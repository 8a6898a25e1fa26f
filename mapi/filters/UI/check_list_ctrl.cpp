/*
 * Keeps and draws the rows of a check-box list, a list box with headings and a flat button, all
 * painted by the code itself. In the check list, row text, tick state and item data live in the
 * platform's list view. DrawItem turns a row's text into a layout, paints it and stores it in
 * drawn_ under the row number. The click and mouse handlers look for links and segments only in
 * that stored layout, so a row must be drawn before these react. Methods that change, move or
 * remove row texts drop the layouts they make stale.
 */
#include "mapi/filters/UI/check_list_ctrl.h"

#include <algorithm>

#include "platform/ui/list_controls.h"

namespace sorvan {

namespace {

// The width of one space in the fixed metrics.
constexpr LONG kSpace = kCharAdvance;
// Texts longer than this are cut when read back from the list view.
constexpr int kMostRowText = 4096;

// The Win32 structures want a mutable pointer to wide characters, so the string is taken by
// non-const reference. The pointer holds only while that string lives and is not resized, which is
// why callers keep a local copy until SendMessage returns.
LPWSTR Wide(std::u16string& text) {
    return reinterpret_cast<LPWSTR>(text.data());
}

}  // namespace

// Set the mode before adding rows and before FinishSetup: InsertRow picks the leading space and
// the initial box state by it, and FinishSetup picks the styles. Rows already present are not
// converted.
void CCheckListCtrl::SetCheckMode(int mode, bool firstRowBox) {
    checkMode_ = mode;
    firstRowBox_ = firstRowBox;
}

// Needs the window to exist, since both the client width and the columns go through m_hWnd. It
// also fills widths_, without which ColumnWidth answers 0 for both columns.
void CCheckListCtrl::SetupColumns(const std::u16string& heading) {
    RECT client{};
    GetClientRect(m_hWnd, &client);
    if (client.right - client.left <= 0) {
        // A list laid out without a size (the headless templates give their controls none) gets
        // the dialogs' usual list size, so that what it shows can be clicked.
        MoveWindow(m_hWnd, 0, 0, kUnsizedListWidth, kUnsizedListHeight, FALSE);
        GetClientRect(m_hWnd, &client);
    }
    // Column 1 takes what column 0 leaves: a client width of 480 gives 20 and 460. A client
    // narrower than 20 gives 0 rather than a negative width.
    widths_ = {kCheckColumnWidth,
               std::max<int>(0, static_cast<int>(client.right - client.left) - kCheckColumnWidth)};
    std::u16string empty;
    std::u16string title = heading;
    LVCOLUMNW first{LVCF_WIDTH | LVCF_TEXT, 0, widths_[0], Wide(empty), 0, 0};
    LVCOLUMNW second{LVCF_WIDTH | LVCF_TEXT, 0, widths_[1], Wide(title), 0, 1};
    SendMessage(LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&first));
    SendMessage(LVM_INSERTCOLUMNW, 1, reinterpret_cast<LPARAM>(&second));
}

// Only records the styles for ExtendedStyles() to report; no message goes to the list view here.
// Bits are added to those already held and none are removed.
void CCheckListCtrl::FinishSetup() {
    extendedStyles_ |= checkMode_ != 0 ? kCheckListStylesWithBoxes : kCheckListStylesWithoutBoxes;
}

int CCheckListCtrl::AddRow(const std::u16string& text, LPARAM itemData) {
    return InsertRow(-1, text, itemData);
}

// A negative row appends. The item is created with an empty column 0, and the visible text is then
// written to column 1 by SetText.
int CCheckListCtrl::InsertRow(int row, const std::u16string& text, LPARAM itemData) {
    if (text.empty()) {
        return -1;
    }
    std::u16string empty;
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_STATE;
    item.iItem = row < 0 ? RowCount() : row;
    item.pszText = Wide(empty);
    item.lParam = itemData;
    // State image 1 is the unticked box and 2 the ticked one, as Checked and SetChecked use them.
    // Without boxes the row gets no state image at all.
    item.state = checkMode_ != 0 ? INDEXTOSTATEIMAGEMASK(1) : 0;
    item.stateMask = LVIS_STATEIMAGEMASK;
    const int index = static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (index < 0) {
        return -1;
    }
    // The space becomes part of the stored text, so RowText returns it too. Passing that result to
    // SetRow or InsertRow while boxes are on would add a second space.
    SetText(index, checkMode_ != 0 ? u" " + text : text);
    drawn_.clear();  // rows below moved
    return index;
}

// A negative row adds a new one instead; a row past the end or an empty text changes nothing and
// gives false. The tick state of an existing row is kept, since only text and item data are
// written.
bool CCheckListCtrl::SetRow(int row, const std::u16string& text, LPARAM itemData) {
    if (row < 0) {
        return AddRow(text, itemData) >= 0;
    }
    if (text.empty() || row >= RowCount()) {
        return false;
    }
    SetText(row, checkMode_ != 0 ? u" " + text : text);
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    item.lParam = itemData;
    SendMessage(LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    drawn_.erase(row);
    return true;
}

// Writes column 1 exactly as given, with no leading space added and the stored layout left in
// place. Callers do both themselves.
void CCheckListCtrl::SetText(int row, const std::u16string& text) {
    std::u16string copy = text;
    LVITEMW item{};
    item.iSubItem = 1;
    item.pszText = Wide(copy);
    SendMessage(LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

void CCheckListCtrl::DeleteAllRows() {
    SendMessage(LVM_DELETEALLITEMS);
    drawn_.clear();
}

// Rows after the deleted one move up by one, so layouts stored under their old numbers would
// answer for the wrong row. All are dropped, and each row has to be drawn again.
bool CCheckListCtrl::DeleteRow(int row) {
    drawn_.clear();
    return SendMessage(LVM_DELETEITEM, static_cast<WPARAM>(row)) != 0;
}

int CCheckListCtrl::RowCount() const {
    return static_cast<int>(SendMessage(LVM_GETITEMCOUNT));
}

std::u16string CCheckListCtrl::RowText(int row) const {
    std::u16string buffer(kMostRowText, u'\0');
    LVITEMW item{};
    item.iSubItem = 1;
    item.pszText = Wide(buffer);
    item.cchTextMax = kMostRowText;
    const auto length =
        SendMessage(LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    // The size passed in cchTextMax includes the terminating null, so at most 4095 characters come
    // back. A negative result is treated as length 0 and gives an empty string.
    buffer.resize(static_cast<std::size_t>(std::clamp<LRESULT>(length, 0, kMostRowText - 1)));
    return buffer;
}

// A failed read gives 0, which a caller cannot tell from a row whose item data is 0.
LPARAM CCheckListCtrl::Param(int row) const {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    return SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) != 0 ? item.lParam : 0;
}

LPARAM CCheckListCtrl::RowData(int row) const {
    return Param(row);
}

// Masks out the state image and compares it with image 2, so a row without a state image, as in
// mode 0, reads as unticked.
bool CCheckListCtrl::Checked(int row) const {
    const auto state =
        static_cast<UINT>(SendMessage(LVM_GETITEMSTATE, static_cast<WPARAM>(row), LVIS_STATEIMAGEMASK));
    return (state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
}

void CCheckListCtrl::SetChecked(int row, bool checked) {
    LVITEMW item{};
    item.state = INDEXTOSTATEIMAGEMASK(checked ? 2 : 1);
    item.stateMask = LVIS_STATEIMAGEMASK;
    SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

bool CCheckListCtrl::Selected(int row) const {
    return (SendMessage(LVM_GETITEMSTATE, static_cast<WPARAM>(row), LVIS_SELECTED) & LVIS_SELECTED) != 0;
}

// Selects one row by visiting them all, clearing selection on the others. The focus bit is in the
// mask but not in the state, so it is cleared everywhere. A row of -1 matches none and leaves
// nothing selected.
void CCheckListCtrl::Select(int row) {
    for (int i = 0; i < RowCount(); ++i) {
        LVITEMW item{};
        item.state = i == row ? LVIS_SELECTED : 0;
        item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    }
    SendMessage(LVM_SETSELECTIONMARK, 0, row);
}

int CCheckListCtrl::SelectionMark() const {
    return static_cast<int>(SendMessage(LVM_GETSELECTIONMARK));
}

void CCheckListCtrl::AddMenuCommand(const std::u16string& text, WORD bitmap) {
    commands_.push_back({text, bitmap});
}

// Uses SetText rather than SetRow: the texts read back already carry their leading space, and
// SetRow would also overwrite the item data.
bool CCheckListCtrl::SwapRows(int a, int b) {
    if (a == -1 || b == -1 || a >= RowCount() || b >= RowCount()) {
        return false;
    }
    // Row a's text and tick are saved first because the next two calls overwrite them with those
    // of b.
    const std::u16string textA = RowText(a);
    const bool checkedA = Checked(a);
    SetText(a, RowText(b));
    SetChecked(a, Checked(b));
    SetText(b, textA);
    SetChecked(b, checkedA);
    drawn_.erase(a);
    drawn_.erase(b);
    Select(b);
    return true;
}

// The column is optional for the caller, and is -1 when the point lies on no row.
int CCheckListCtrl::HitTest(POINT point, int* column) const {
    LVHITTESTINFO info{};
    info.pt = point;
    const int row = static_cast<int>(SendMessage(LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&info)));
    if (column != nullptr) {
        *column = row >= 0 ? info.iSubItem : -1;
    }
    return row >= 0 ? row : -1;
}

int CCheckListCtrl::ColumnWidth(int column) const {
    return column >= 0 && static_cast<std::size_t>(column) < widths_.size()
               ? widths_[static_cast<std::size_t>(column)]
               : 0;
}

// Computed from fixed heights, counting from the header with no scroll offset: row 2 starts two
// row heights below the header. DrawRow and ClickRow both use it, so a simulated click lands where
// the row was drawn.
RECT CCheckListCtrl::RowRect(int row) const {
    const LONG top = kListHeaderHeight + static_cast<LONG>(row) * kListRowHeight;
    return RECT{0, top, ColumnWidth(0) + ColumnWidth(1), top + kListRowHeight};
}

// The pointer refers to an entry of drawn_ and dies when that row is erased or the map cleared.
// Anything that may run a callback should copy what it needs first.
const RowLayout* CCheckListCtrl::DrawnRow(int row) const {
    const auto found = drawn_.find(row);
    return found != drawn_.end() ? &found->second : nullptr;
}

// Layout positions are kept in the coordinates of the item's rectangle, so hit tests work when
// that rectangle is in client coordinates, as RowRect's is. The context is saved and restored
// because the clip region and text settings change on the way.
void CCheckListCtrl::DrawItem(const DRAWITEMSTRUCT& item) {
    const int row = static_cast<int>(item.itemID);
    HDC dc = item.hDC;
    const int saved = SaveDC(dc);
    const RECT rect = item.rcItem;
    const bool greyed = IsGreyed(row);
    if (fullRowBackground_) {
        const RECT background{rect.left - 2 * kSpace, rect.top, rect.right, rect.bottom};
        HBRUSH brush = (item.itemState & ODS_SELECTED) != 0 ? CreateSolidBrush(kSelectedRowColour)
                                                            : CreateSolidBrush(GetSysColor(COLOR_WINDOW));
        FillRect(dc, &background, brush);
        DeleteObject(brush);
    }
    const LONG cell0 = ColumnWidth(0);
    // The same conditions guard the box in OnClick: a row that shows no box must not react as if
    // it had one.
    if (checkMode_ != 0 && (row != 0 || firstRowBox_) && !greyed) {
        if (checkMode_ == 1) {
            ui::RecordDrawCall(dc, "CheckBox", {rect.left + 2, rect.top + 2, Checked(row) ? 1 : 0});
        } else {
            ui::RecordDrawCall(dc, "Bitmap",
                               {checkMode_ == 2 ? kCheckBitmapChecked : kCheckBitmapCleared, rect.left + 2,
                                rect.top + 2, cell0 - 6});
        }
    }
    IntersectClipRect(dc, rect.left, rect.top, rect.right, rect.bottom);
    // Dropped before the text is read, so a row whose text is now empty ends without a layout and
    // its former links can no longer be hit.
    drawn_.erase(row);
    const std::u16string text = RowText(row);
    if (!text.empty()) {
        const LONG cellLeft = rect.left + cell0;
        // With boxes, the text starts two spaces into column 1. Without them it moves back into
        // column 0: 20 - 15 puts it 5 pixels from the row's left edge.
        const LONG x = checkMode_ != 0 ? cellLeft + 2 * kSpace : cellLeft - 15;
        const LONG y = rect.top + 2;
        RowLayout layout = LayoutRow(text, x, y, kCharAdvance, kCharHeight, greyed);
        // The cached width only grows here: a text 500 wide in a 460 column sets it to 501. This
        // drawing is still clipped to the old rectangle; RowRect uses the new width from its next
        // call.
        if (layout.width > ColumnWidth(1) && widths_.size() > 1) {
            widths_[1] = static_cast<int>(layout.width) + 1;  // a text wider than the cell widens it
        }
        const COLORREF textColour = GetSysColor(greyed ? COLOR_GRAYTEXT : COLOR_WINDOWTEXT);
        const COLORREF linkColour = GetSysColor(greyed ? COLOR_GRAYTEXT : COLOR_HIGHLIGHT);
        SetBkMode(dc, TRANSPARENT);
        for (const DrawnRun& run : layout.runs) {
            SetTextColor(dc, run.underlined ? linkColour : textColour);
            std::u16string shown = run.text;
            TextOutW(dc, run.x, y, reinterpret_cast<LPCWSTR>(shown.c_str()), static_cast<int>(shown.size()));
            if (run.underlined && !run.text.empty()) {
                MoveToEx(dc, run.x, y + kCharHeight - 1, nullptr);
                LineTo(dc, run.x + static_cast<LONG>(run.text.size()) * kCharAdvance, y + kCharHeight - 1);
            }
        }
        // Moved only after the loop, which still reads the runs from it.
        drawn_[row] = std::move(layout);
    }
    RestoreDC(dc, saved);
}

// Handles the box first and the link second. In one click both cannot apply while boxes are shown,
// because the box needs column 0 and a link needs column 1.
void CCheckListCtrl::OnClick(POINT point) {
    int column = -1;
    const int row = HitTest(point, &column);
    if (row < 0) {
        return;
    }
    if (column == 0 && !IsGreyed(row) && (row != 0 || firstRowBox_)) {
        // Only mode 1 flips a stored state. Modes 2 and 3 act as plain buttons: the callback gets
        // 1 or 0 by mode, and the row itself stays as it was.
        if (checkMode_ == 1) {
            const bool checked = !Checked(row);
            SetChecked(row, checked);
            if (checkCallback_ != nullptr) {
                checkCallback_(row, checked ? 1 : 0);
            }
        } else if (checkMode_ == 2 || checkMode_ == 3) {
            if (checkCallback_ != nullptr) {
                checkCallback_(row, checkMode_ == 2 ? 1 : 0);
            }
        }
    }
    // Without boxes the text begins inside column 0, so links there must count as well.
    if (!linksOn_ || !(column == 1 || checkMode_ == 0)) {
        return;
    }
    // Looked up only now, because the check callback above may have rebuilt the rows and dropped
    // the layout.
    const RowLayout* layout = DrawnRow(row);
    if (layout == nullptr) {
        return;
    }
    if (const std::optional<std::size_t> link = HitLink(*layout, point)) {
        const LinkBox found = layout->links[*link];  // the callback may rebuild the rows
        if (linkCallback_ != nullptr) {
            (void)linkCallback_(row, static_cast<int>(*link), found);
        }
    }
}

// Applies the same column rule as OnClick, so the hand shows over links that a click would reach.
// A row not yet drawn gives false.
bool CCheckListCtrl::OnMouseMove(POINT point) const {
    if (!linksOn_ || noHandCursor_) {
        return false;
    }
    int column = -1;
    const int row = HitTest(point, &column);
    const RowLayout* layout = row >= 0 ? DrawnRow(row) : nullptr;
    return layout != nullptr && (checkMode_ == 0 || column != 0) && HitLink(*layout, point).has_value();
}

// Clearing the menu first means a refused click leaves MenuShown() empty instead of showing the
// previous menu. The row and segment kept here are what OnMenuCommand later passes on.
bool CCheckListCtrl::OnRightClick(POINT point) {
    menuShown_.clear();
    const int row = HitTest(point, nullptr);
    if (commands_.empty() || row < 0 || menuLess_.count(row) != 0) {
        return false;
    }
    const RowLayout* layout = DrawnRow(row);
    const std::optional<std::size_t> segment = layout != nullptr ? HitSegment(*layout, point) : std::nullopt;
    if (!segment) {
        return false;
    }
    menuRow_ = row;
    // The segment's own index is kept, not its position in the layout's list; ChooseRowCommand
    // matches on the same field.
    menuSegment_ = layout->segments[*segment].index;
    menuShown_.push_back(layout->segments[*segment].text);
    for (const MenuCommand& command : commands_) {
        menuShown_.push_back(command.text);
    }
    return true;
}

// Entry 0 of the shown menu is the segment's text, so commands count from 1: k = 1 runs
// commands_[0]. Other values out of range are ignored.
void CCheckListCtrl::OnMenuCommand(int k) {
    if (k < 1 || static_cast<std::size_t>(k) > commands_.size() || commandCallback_ == nullptr) {
        return;
    }
    commandCallback_(commands_[static_cast<std::size_t>(k - 1)].text, menuRow_, menuSegment_);
}

// Draws through the same DrawItem as the screen, so the layout is the one a user would click. The
// item state is 0, which paints the row unselected. A row with empty text also gives null.
const RowLayout* CCheckListCtrl::DrawRow(int row) {
    if (row < 0 || row >= RowCount()) {
        return nullptr;
    }
    HDC dc = CreateCompatibleDC(nullptr);
    const DRAWITEMSTRUCT item{ODT_LISTVIEW,
                              static_cast<UINT>(GetDlgCtrlID(m_hWnd)),
                              static_cast<UINT>(row),
                              ODA_DRAWENTIRE,
                              0,
                              m_hWnd,
                              dc,
                              RowRect(row),
                              0};
    DrawItem(item);
    DeleteDC(dc);
    return DrawnRow(row);
}

// True means the click was delivered, not that a callback ran: a click on a greyed row's box still
// returns true. kClickBox is tested before the link numbers, since it would otherwise fail as an
// index out of range.
bool CCheckListCtrl::ClickRow(int row, int part) {
    const RowLayout* layout = DrawRow(row);
    if (layout == nullptr) {
        return false;
    }
    const RECT rect = RowRect(row);
    if (part == kClickBox) {
        OnClick({kCheckColumnWidth / 2, (rect.top + rect.bottom) / 2});
        return true;
    }
    if (part < 0 || static_cast<std::size_t>(part) >= layout->links.size()) {
        return false;
    }
    // Copied out of the layout, so the rectangle does not depend on drawn_ once OnClick starts
    // running callbacks.
    const RECT link = layout->links[static_cast<std::size_t>(part)].rect;
    OnClick({(link.left + link.right) / 2, (link.top + link.bottom) / 2});
    return true;
}

// Goes through OnRightClick and OnMenuCommand, so menu-less rows and an empty command list refuse
// here too. A command number out of range still returns true once the menu has come up.
bool CCheckListCtrl::ChooseRowCommand(int row, int segment, int command) {
    const RowLayout* layout = DrawRow(row);
    if (layout == nullptr) {
        return false;
    }
    for (const SegmentBox& box : layout->segments) {
        if (box.index == segment) {
            if (!OnRightClick({(box.rect.left + box.rect.right) / 2, (box.rect.top + box.rect.bottom) / 2})) {
                return false;
            }
            OnMenuCommand(command);
            // Leaves the loop at once: the command callback may have rebuilt the rows, and the
            // layout being walked would then be gone.
            return true;
        }
    }
    return false;
}

// The list box gets an empty string; the real text lives in a record whose address is stored as
// the item data.
int CListBoxEx::AddRow(const std::u16string& text, bool heading) {
    std::u16string empty;
    const auto index =
        static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(empty.c_str())));
    if (index < 0) {
        return -1;
    }
    // Each record is allocated on its own, so its address stays the same when the vector grows.
    // The list box's item data relies on that.
    records_.push_back(std::make_unique<RowRecord>(RowRecord{text, heading}));
    SendMessage(LB_SETITEMDATA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(records_.back().get()));
    return index;
}

// LB_ERR has to be ruled out before the cast, or -1 would be followed as a pointer. A row without
// a record counts as no heading.
bool CListBoxEx::IsHeading(int row) const {
    const LRESULT data = row >= 0 ? SendMessage(LB_GETITEMDATA, static_cast<WPARAM>(row)) : LB_ERR;
    const auto* record = data != LB_ERR ? reinterpret_cast<const RowRecord*>(data) : nullptr;
    return record != nullptr && record->heading;
}

void CListBoxEx::OnSelChange() {
    const auto row = static_cast<int>(SendMessage(LB_GETCURSEL));
    if (row < 0 || !IsHeading(row)) {
        return;
    }
    const auto count = static_cast<int>(SendMessage(LB_GETCOUNT));
    // In a list of 5, a heading at row 3 passes the selection to row 4, while a heading at row 4
    // has nothing after it and -1 clears the selection.
    SendMessage(LB_SETCURSEL, row + 1 < count ? static_cast<WPARAM>(row + 1) : static_cast<WPARAM>(-1));
}

// Reads the text and kind from the record behind the item data, not from the list box's own
// string, which is empty. Headings are never given the selection fill.
void CListBoxEx::DrawItem(const DRAWITEMSTRUCT& item) {
    const auto* record = reinterpret_cast<const RowRecord*>(item.itemData);
    if (record == nullptr) {
        return;
    }
    HDC dc = item.hDC;
    const int saved = SaveDC(dc);
    const RECT narrowed{item.rcItem.left + 5, item.rcItem.top, item.rcItem.right - 5, item.rcItem.bottom};
    std::u16string text = record->text;
    if (record->heading) {
        ui::RecordDrawCall(dc, "Bold", {700});
        TextOutW(dc, narrowed.left + 5, narrowed.top, reinterpret_cast<LPCWSTR>(text.c_str()),
                 static_cast<int>(text.size()));
        MoveToEx(dc, 5, item.rcItem.bottom - 2, nullptr);
        LineTo(dc, narrowed.right - 5, item.rcItem.bottom - 2);
    } else {
        if ((item.itemState & ODS_SELECTED) != 0) {
            HBRUSH brush = CreateSolidBrush(kSelectedRowColour);
            FillRect(dc, &item.rcItem, brush);
            DeleteObject(brush);
        }
        TextOutW(dc, narrowed.left + 10, narrowed.top, reinterpret_cast<LPCWSTR>(text.c_str()),
                 static_cast<int>(text.size()));
    }
    RestoreDC(dc, saved);
}

// Only the first "&" is removed: "Save &as" gives "Save as" and 5. A caption ending in it, such as
// "OK&", gives position 2, one past the last letter, so users of the position must check it
// against the length.
Mnemonic StripMnemonic(const std::u16string& caption) {
    Mnemonic mnemonic{caption, -1};
    const std::size_t at = caption.find(u'&');
    if (at != std::u16string::npos) {
        mnemonic.text.erase(at, 1);
        mnemonic.position = static_cast<int>(at);
    }
    return mnemonic;
}

// Paints the face, then caption, icon and hover frame. While pressed, caption and icon move by one
// pixel right and down. The face brush belongs to the system and is not deleted.
void CButtonEx::DrawItem(const DRAWITEMSTRUCT& item) {
    HDC dc = item.hDC;
    const RECT rect = item.rcItem;
    HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
    FillRect(dc, &rect, face);
    const bool pressed = (item.itemState & ODS_SELECTED) != 0;
    const bool enabled = IsWindowEnabled() != FALSE;
    const LONG shift = pressed ? 1 : 0;
    const int length = GetWindowTextLengthW(m_hWnd);
    std::u16string caption(static_cast<std::size_t>(std::max(length, 0)) + 1, u'\0');
    // The buffer has room for the terminating null; resizing to the count actually copied drops
    // it, so the caption's size can be used to measure the text.
    caption.resize(static_cast<std::size_t>(std::max(GetWindowTextW(m_hWnd, Wide(caption), length + 1), 0)));
    const LONG height = rect.bottom - rect.top;
    const LONG width = rect.right - rect.left;
    if (!caption.empty()) {
        const Mnemonic mnemonic = StripMnemonic(caption);
        mnemonic_ = mnemonic.position;
        const auto textWidth = static_cast<LONG>(mnemonic.text.size()) * kCharAdvance;
        // With an icon the text starts 8 pixels after the icon's width, 19 from the left for the
        // default 11. Otherwise it is centred, measured without the "&".
        const LONG x =
            (icon_ != 0 ? iconWidth_ + rect.left + 8 : rect.left + (width - textWidth) / 2) + shift;
        const LONG y = rect.top + height / 2 - kCharHeight / 2 + shift;
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
        TextOutW(dc, x, y, reinterpret_cast<LPCWSTR>(mnemonic.text.c_str()),
                 static_cast<int>(mnemonic.text.size()));
        // The length check covers a caption whose "&" came last, where there is no letter to
        // underline.
        if (enabled && mnemonic.position >= 0 &&
            static_cast<std::size_t>(mnemonic.position) < mnemonic.text.size()) {
            const LONG underX = x + mnemonic.position * kCharAdvance;
            MoveToEx(dc, underX, y + kCharHeight, nullptr);
            LineTo(dc, underX + kCharAdvance, y + kCharHeight);
        }
    }
    if (icon_ != 0) {
        // Centred when it stands alone, otherwise at 3 to leave room for the caption. Adding 1
        // before halving rounds the vertical position up: height 24 with an 11 pixel icon gives 7.
        const LONG x = caption.empty() ? rect.left + (width - iconWidth_) / 2 : 3;
        const LONG y = (height - iconHeight_ + 1) / 2;
        ui::RecordDrawCall(dc, enabled ? "Icon" : "DisabledIcon",
                           {icon_, x + shift, y + shift, iconWidth_, iconHeight_});
    }
    if (hover_) {
        RoundRect(dc, rect.left, rect.top, rect.right, rect.bottom, 8, 8);
    }
}

}  // namespace sorvan
