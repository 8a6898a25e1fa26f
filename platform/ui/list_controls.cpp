/*
 * Emulates combo boxes, list boxes, report list views with their headers, and date pickers as
 * window procedures over state held in memory. CreateListControl builds the state, captures it in
 * the window's handler and attaches it to the window as data, so that the ui helpers can find it
 * by handle. The three list kinds share ListState and the insert, delete and search helpers, and a
 * list view's header works on the same state. A list view reports clicks and state changes to its
 * parent by WM_NOTIFY, and the parent may change the list before that call returns.
 */
#include "platform/ui/list_controls.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/ui/window_data.h"
#include "platform/win32/string_compare.h"
#include "platform/win32/utf.h"

namespace {

// Window data keys. Readers cast the stored pointer without a check, so a key must hold one type:
// ListState under this one, PickerState under the next.
constexpr int kListData = 20;
constexpr int kPickerData = 21;

// One entry for all list kinds. A multiple-selection list box marks its choice in `selected`, a
// list view in the LVIS_ bits of `state`; a single selection is not kept here but in
// ListState::current.
struct ListItem {
    std::u16string text;
    // A report row's texts of columns 1 and on (LVM_SETITEMTEXTW with iSubItem > 0).
    std::vector<std::u16string> subItems;
    // The caller's own value, handed back as it was given; LVM_SORTITEMS passes it to the
    // comparison in place of the row.
    LPARAM data = 0;
    bool selected = false;
    UINT state = 0;  // a list view's LVIS_ bits
};

// The items of a combo box, list box or list view, on the control's thread.
struct Column {
    std::u16string text;
    // HitTest adds these up from the left to find a column, so a column of width 0 cannot be hit.
    int width = 0;
    // Format and data are set only through the header's HDM_SETITEMW; a column inserted by
    // LVM_INSERTCOLUMNW starts with zero in both.
    int format = 0;
    LPARAM data = 0;
};

// Posted by ClickColumn and ClickListItem: wParam the column or item, lParam the column.
constexpr UINT kColumnClick = WM_USER + 0x7F3;
constexpr UINT kItemClick = WM_USER + 0x7F4;

// State of a combo box, list box or list view, told apart by `kind`. Columns, header and mark
// serve list views, and `edit` serves combo boxes. It has no lock, unlike PickerState: items and
// columns are to be touched on the control's thread only.
struct ListState {
    int kind = 0;
    std::vector<Column> columns;
    // Null until CreateListControl has made the header, and for good in the other kinds.
    HWND header = nullptr;
    DWORD style = 0;
    std::vector<ListItem> items;
    // -1 means none. Insert and Delete shift it so that it goes on naming the same item. In a
    // multiple-selection list box it holds the item last named to LB_SETSEL, whether that was
    // selected or deselected.
    int current = -1;    // the selected item of a single-selection list (a combo box's too)
    // -1 means none. Only the list view's own insert and delete cases move it, since the shared
    // helpers adjust `current` alone.
    int mark = -1;       // a list view's selection mark
    std::u16string edit; // an editable combo box's text
};

bool IsListOnlyCombo(const ListState& list) {
    // The two low bits hold one number, not two flags: CBS_DROPDOWN is 2 and CBS_DROPDOWNLIST is
    // 3. A plain bit test would take the editable kind for the list-only one, so the whole value
    // is compared.
    return (list.style & 0x3) == CBS_DROPDOWNLIST;
}

bool IsMultiple(const ListState& list) {
    // Either style is enough. It decides whether the list box messages work on each item's
    // `selected` or on the single `current`.
    return (list.style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0;
}

bool StartsWithNoCase(const std::u16string& text, const std::u16string& prefix) {
    // The length is tested first so that a text shorter than the prefix never matches. An empty
    // prefix matches every item.
    return text.size() >= prefix.size() &&
           win32::FoldCaseW(text.substr(0, prefix.size()).c_str()) == win32::FoldCaseW(prefix.c_str());
}

// The platform's search: from the item after `start` (-1, or out of range: from the first),
// wrapping round once.
LRESULT Find(const ListState& list, WPARAM start, LPARAM text, bool exact) {
    const auto count = static_cast<int>(list.items.size());
    // CB_ERR and LB_ERR are both -1, which lets the list box procedure return this answer as its
    // own.
    if (count == 0 || text == 0) {
        return CB_ERR;
    }
    const std::u16string wanted(win32::WideView(reinterpret_cast<LPCWSTR>(text)));
    // A start of -1 arrives as a huge unsigned WPARAM; going through the signed type brings the -1
    // back.
    const int from = static_cast<int>(static_cast<std::intptr_t>(start));
    // With 4 items and start 1 the order is 2, 3, 0, 1, so the start item itself is tried last.
    // With start 3, `first` is 4 and the remainder below turns it into 0.
    const int first = from < 0 || from >= count ? 0 : from + 1;
    for (int step = 0; step < count; ++step) {
        const int index = (first + step) % count;
        const std::u16string& item = list.items[static_cast<std::size_t>(index)].text;
        if (exact ? win32::FoldCaseW(item.c_str()) == win32::FoldCaseW(wanted.c_str()) : StartsWithNoCase(item, wanted)) {
            return index;
        }
    }
    return CB_ERR;
}

// Serves CB_GETLBTEXT and LB_GETTEXT, whose messages carry no buffer size. The caller must have
// room for the text and its closing zero, and can ask for the length first; the returned length
// leaves the zero out.
LRESULT CopyText(const std::u16string& text, LPARAM out) {
    if (out == 0) {
        return CB_ERR;
    }
    auto* buffer = reinterpret_cast<char16_t*>(out);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    return static_cast<LRESULT>(text.size());
}

bool ValidIndex(const ListState& list, WPARAM index) {
    // With 3 items, 0 to 2 pass. A WPARAM holding -1 is caught by the signed test.
    return static_cast<std::intptr_t>(index) >= 0 && index < list.items.size();
}

// Shared by all three list kinds. A negative position or one past the end appends instead of
// failing, and a null text makes an item with an empty text. The answer is the index the item
// really got.
LRESULT Insert(ListState& list, WPARAM at, LPARAM text) {
    ListItem item;
    item.text = text != 0 ? std::u16string(win32::WideView(reinterpret_cast<LPCWSTR>(text))) : std::u16string();
    const auto where = static_cast<std::intptr_t>(at);
    const std::size_t index = where < 0 || static_cast<std::size_t>(where) > list.items.size()
                                  ? list.items.size()
                                  : static_cast<std::size_t>(where);
    list.items.insert(list.items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
    // With item 1 selected, an insert at 0 or 1 pushes it to 2, while an insert at 2 leaves it
    // alone. No selection (-1) is below every index and stays.
    if (list.current >= static_cast<int>(index)) {
        ++list.current;
    }
    return static_cast<LRESULT>(index);
}

// Answers the number of items left, not the index removed. Only `current` is adjusted here; a list
// view must correct its mark itself.
LRESULT Delete(ListState& list, WPARAM at) {
    if (!ValidIndex(list, at)) {
        return CB_ERR;
    }
    list.items.erase(list.items.begin() + static_cast<std::ptrdiff_t>(at));
    // With item 2 selected, deleting 2 ends the selection and deleting 0 makes it 1, so that it
    // still names the same item.
    if (list.current == static_cast<int>(at)) {
        list.current = -1;
    } else if (list.current > static_cast<int>(at)) {
        --list.current;
    }
    return static_cast<LRESULT>(list.items.size());
}

// The shown text lives in `edit`, apart from the items: selecting an item copies its text there,
// and WM_GETTEXT and WM_GETTEXTLENGTH read nothing else.
LRESULT ComboProcedure(ListState& list, HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case CB_ADDSTRING: return Insert(list, static_cast<WPARAM>(-1), lParam);
    case CB_INSERTSTRING: return Insert(list, wParam, lParam);
    case CB_DELETESTRING: return Delete(list, wParam);
    case CB_RESETCONTENT:
        list.items.clear();
        list.current = -1;
        list.edit.clear();
        return 0;
    case CB_GETCOUNT: return static_cast<LRESULT>(list.items.size());
    case CB_GETCURSEL: return list.current;
    case CB_SETCURSEL:
        // CB_ERR is the answer for -1 too, so a caller that clears the selection on purpose must
        // not take it for a failure.
        if (!ValidIndex(list, wParam)) {
            list.current = -1;
            if (wParam == static_cast<WPARAM>(-1)) {
                // No selection: the box shows no text either.
                list.edit.clear();
            }
            return CB_ERR;
        }
        list.current = static_cast<int>(wParam);
        list.edit = list.items[wParam].text;
        return list.current;
    case CB_GETLBTEXT: return ValidIndex(list, wParam) ? CopyText(list.items[wParam].text, lParam) : CB_ERR;
    case CB_GETLBTEXTLEN:
        return ValidIndex(list, wParam) ? static_cast<LRESULT>(list.items[wParam].text.size()) : CB_ERR;
    case CB_SETITEMDATA:
        if (!ValidIndex(list, wParam)) {
            return CB_ERR;
        }
        list.items[wParam].data = lParam;
        return TRUE;
    // A stored value of -1 cannot be told from CB_ERR by the answer alone.
    case CB_GETITEMDATA: return ValidIndex(list, wParam) ? list.items[wParam].data : CB_ERR;
    case CB_FINDSTRING: return Find(list, wParam, lParam, false);
    case CB_FINDSTRINGEXACT: return Find(list, wParam, lParam, true);
    case CB_SELECTSTRING: {
        // A prefix is enough here. Without a match the selection and the shown text stay as they
        // were.
        const LRESULT found = Find(list, wParam, lParam, false);
        if (found != CB_ERR) {
            list.current = static_cast<int>(found);
            list.edit = list.items[static_cast<std::size_t>(found)].text;
        }
        return found;
    }
    case WM_SETTEXT: {
        const std::u16string text =
            lParam != 0 ? std::u16string(win32::WideView(reinterpret_cast<LPCWSTR>(lParam))) : std::u16string();
        if (IsListOnlyCombo(list)) {
            // Only a text of the list can be shown, and showing it selects its item.
            const LRESULT found = Find(list, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()), true);
            // A text that is not in the list is refused, and the former selection and text stay.
            if (found == CB_ERR) {
                return CB_ERR;
            }
            list.current = static_cast<int>(found);
            // The item's own spelling is shown: setting "RED" when the list holds "Red" shows
            // "Red", because the search ignores case.
            list.edit = list.items[static_cast<std::size_t>(found)].text;
            return TRUE;
        }
        list.edit = text;
        // A text typed into an editable box selects nothing, even if an item has the same text.
        list.current = -1;
        return TRUE;
    }
    case WM_GETTEXT: {
        // wParam counts the closing zero as well. With 0 there is no room even for that, and
        // wParam - 1 below would wrap round to a huge count.
        if (lParam == 0 || wParam == 0) {
            return 0;
        }
        // With "Reviewer" and a wParam of 5, four characters and the zero are written and 4 is
        // returned.
        const std::size_t count = std::min<std::size_t>(list.edit.size(), wParam - 1);
        auto* out = reinterpret_cast<char16_t*>(lParam);
        std::copy_n(list.edit.data(), count, out);
        out[count] = u'\0';
        return static_cast<LRESULT>(count);
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(list.edit.size());
    default: return DefWindowProcW(self, message, wParam, lParam);
    }
}

// Two ways of selecting live side by side: single-selection boxes use `current`,
// multiple-selection boxes the `selected` flag of each item. Messages that belong to one way
// answer LB_ERR in the other.
LRESULT ListBoxProcedure(ListState& list, HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case LB_ADDSTRING: return Insert(list, static_cast<WPARAM>(-1), lParam);
    case LB_INSERTSTRING: return Insert(list, wParam, lParam);
    case LB_DELETESTRING: return Delete(list, wParam);
    case LB_RESETCONTENT:
        list.items.clear();
        list.current = -1;
        return 0;
    case LB_GETCOUNT: return static_cast<LRESULT>(list.items.size());
    case LB_GETTEXT: return ValidIndex(list, wParam) ? CopyText(list.items[wParam].text, lParam) : LB_ERR;
    case LB_GETTEXTLEN:
        return ValidIndex(list, wParam) ? static_cast<LRESULT>(list.items[wParam].text.size()) : LB_ERR;
    case LB_SETITEMDATA:
        if (!ValidIndex(list, wParam)) {
            return LB_ERR;
        }
        list.items[wParam].data = lParam;
        return TRUE;
    case LB_GETITEMDATA: return ValidIndex(list, wParam) ? list.items[wParam].data : LB_ERR;
    case LB_FINDSTRING: return Find(list, wParam, lParam, false);
    case LB_FINDSTRINGEXACT: return Find(list, wParam, lParam, true);
    case LB_SELECTSTRING: {
        if (IsMultiple(list)) {
            return LB_ERR;
        }
        const LRESULT found = Find(list, wParam, lParam, false);
        if (found != LB_ERR) {
            list.current = static_cast<int>(found);
        }
        return found;
    }
    case LB_SETCURSEL:
        if (IsMultiple(list)) {
            return LB_ERR;
        }
        // Any index outside the list clears the selection, be it -1 or a mistake. The answer is -1
        // in both cases, as LB_ERR has that same value.
        list.current = ValidIndex(list, wParam) ? static_cast<int>(wParam) : -1;
        return list.current == -1 && static_cast<std::intptr_t>(wParam) != -1 ? LB_ERR : list.current;
    case LB_GETCURSEL: return IsMultiple(list) ? list.current : list.current;
    case LB_SETSEL: {
        // wParam: select or not; lParam: the item, -1 for all.
        if (!IsMultiple(list)) {
            return LB_ERR;
        }
        const auto index = static_cast<std::intptr_t>(lParam);
        if (index == -1) {
            // Changing all items leaves `current` where it was, unlike the change of one item
            // below.
            for (ListItem& item : list.items) {
                item.selected = wParam != 0;
            }
            return 0;
        }
        if (!ValidIndex(list, static_cast<WPARAM>(index))) {
            return LB_ERR;
        }
        list.items[static_cast<std::size_t>(index)].selected = wParam != 0;
        list.current = static_cast<int>(index);
        return 0;
    }
    case LB_GETSEL:
        if (!ValidIndex(list, wParam)) {
            return LB_ERR;
        }
        // Both ways of selecting give 1 or 0, so a caller need not know the style of the box.
        return IsMultiple(list) ? (list.items[wParam].selected ? 1 : 0)
                                : (list.current == static_cast<int>(wParam) ? 1 : 0);
    case LB_GETSELCOUNT:
        if (!IsMultiple(list)) {
            return LB_ERR;
        }
        return std::count_if(list.items.begin(), list.items.end(), [](const ListItem& item) { return item.selected; });
    case LB_GETSELITEMS: {
        if (!IsMultiple(list) || lParam == 0) {
            return LB_ERR;
        }
        auto* out = reinterpret_cast<int*>(lParam);
        LRESULT written = 0;
        // wParam is the room in `out`, counted in ints. With items 1, 4 and 6 selected and room
        // for 2, it writes 1 and 4 and returns 2.
        for (std::size_t i = 0; i < list.items.size() && static_cast<WPARAM>(written) < wParam; ++i) {
            if (list.items[i].selected) {
                out[written++] = static_cast<int>(i);
            }
        }
        return written;
    }
    default: return DefWindowProcW(self, message, wParam, lParam);
    }
}

// Tells the list view's parent of an item's state change; the answer (1 refuses a change asked).
LRESULT NotifyItem(HWND self, UINT code, int index, UINT oldState, UINT newState, UINT changed, LPARAM data,
                   int column = 0) {
    // Without a parent nobody can object: 0 lets a change go ahead.
    HWND parent = GetParent(self);
    if (parent == nullptr) {
        return 0;
    }
    NMLISTVIEW notice{};
    // The sender's handle and control id let a parent with several lists tell them apart.
    notice.hdr = NMHDR{self, static_cast<UINT_PTR>(GetDlgCtrlID(self)), code};
    notice.iItem = index;
    notice.iSubItem = column;
    notice.uNewState = newState;
    notice.uOldState = oldState;
    notice.uChanged = changed;
    notice.lParam = data;
    // Must be sent, not posted: the notice lives on this stack frame, and the LVN_ITEMCHANGING
    // answer is needed before the change. The parent's handler runs inside this call and may
    // change the list, so callers must check their indexes again afterwards.
    return SendMessageW(parent, WM_NOTIFY, static_cast<WPARAM>(GetDlgCtrlID(self)), reinterpret_cast<LPARAM>(&notice));
}

// Changes the item's state bits in `mask` to `state`, asking the parent first. Whether it changed.
// (Declared above the list view's procedure.)
bool SetItemState(ListState& list, HWND self, std::size_t index, UINT state, UINT mask) {
    ListItem& item = list.items[index];
    const UINT oldState = item.state;
    // Bits outside `mask` are kept. With focused (1) and selected (2) both set, state 0 and mask 2
    // leave 1, so the row loses its selection but not the focus.
    const UINT newState = (oldState & ~mask) | (state & mask);
    // Nothing to change counts as success, and the parent hears nothing of it.
    if (newState == oldState) {
        return true;
    }
    // Only an answer of exactly 1 refuses; the row then keeps its old state and no LVN_ITEMCHANGED
    // follows.
    if (NotifyItem(self, LVN_ITEMCHANGING, static_cast<int>(index), oldState, newState, LVIF_STATE, item.data) == 1) {
        return false;
    }
    // The handler may have changed the list meanwhile.
    if (index >= list.items.size()) {
        return false;
    }
    // Looked up again by index, because `item` may dangle once a handler has inserted or removed
    // rows.
    list.items[index].state = newState;
    NotifyItem(self, LVN_ITEMCHANGED, static_cast<int>(index), oldState, newState, LVIF_STATE, list.items[index].data);
    return true;
}

// Runs in the header window but on the list view's state, so a width set here is at once what
// LVM_GETCOLUMNWIDTH and HitTest use.
LRESULT HeaderProcedure(ListState& list, HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto index = static_cast<std::intptr_t>(wParam);
    switch (message) {
    case HDM_GETITEMCOUNT: return static_cast<LRESULT>(list.columns.size());
    case HDM_GETITEMW:
    case HDM_SETITEMW: {
        auto* item = reinterpret_cast<HDITEMW*>(lParam);
        if (item == nullptr || index < 0 || static_cast<std::size_t>(index) >= list.columns.size()) {
            return FALSE;
        }
        Column& column = list.columns[static_cast<std::size_t>(index)];
        // Setting and getting share the index check above. In both directions only the fields
        // named in the mask are touched.
        if (message == HDM_SETITEMW) {
            if ((item->mask & HDI_WIDTH) != 0) {
                column.width = item->cxy;
            }
            if ((item->mask & HDI_TEXT) != 0) {
                column.text = item->pszText != nullptr ? std::u16string(win32::WideView(item->pszText)) : u"";
            }
            if ((item->mask & HDI_FORMAT) != 0) {
                column.format = item->fmt;
            }
            if ((item->mask & HDI_LPARAM) != 0) {
                column.data = item->lParam;
            }
            return TRUE;
        }
        if ((item->mask & HDI_WIDTH) != 0) {
            item->cxy = column.width;
        }
        if ((item->mask & HDI_FORMAT) != 0) {
            item->fmt = column.format;
        }
        if ((item->mask & HDI_LPARAM) != 0) {
            item->lParam = column.data;
        }
        // cchTextMax counts the closing zero, so a longer text is cut to one character less.
        // Without a usable buffer the text is skipped, and the other fields are still answered.
        if ((item->mask & HDI_TEXT) != 0 && item->pszText != nullptr && item->cchTextMax > 0) {
            const std::size_t count = std::min<std::size_t>(column.text.size(), static_cast<std::size_t>(item->cchTextMax) - 1);
            std::copy_n(column.text.data(), count, item->pszText);
            item->pszText[count] = u'\0';
        }
        return TRUE;
    }
    case kColumnClick: {
        // ClickColumn rejects only negative numbers; whether the column exists is decided here,
        // when the message is handled.
        if (index < 0 || static_cast<std::size_t>(index) >= list.columns.size()) {
            return 0;
        }
        NMHEADERW click{};
        click.hdr = NMHDR{self, 0, HDN_ITEMCLICKW};
        click.iItem = static_cast<int>(index);
        // The header's parent is the list view. Its WM_NOTIFY case turns this into LVN_COLUMNCLICK
        // for the list view's own parent, whose answer comes back through both calls.
        return SendMessageW(GetParent(self), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&click));
    }
    default: return DefWindowProcW(self, message, wParam, lParam);
    }
}

// The row and column under a point of the report's client area; -1 for none.
void HitTest(const ListState& list, POINT point, int* item, int* column) {
    *item = -1;
    *column = -1;
    // The header strip on top belongs to no row, and a point left of the client area to no column.
    if (point.y < kListHeaderHeight || point.x < 0) {
        return;
    }
    // A point exactly at kListHeaderHeight falls in row 0, and one kListRowHeight lower in row 1.
    const LONG row = (point.y - kListHeaderHeight) / kListRowHeight;
    if (row >= static_cast<LONG>(list.items.size())) {
        return;
    }
    LONG left = 0;
    for (std::size_t i = 0; i < list.columns.size(); ++i) {
        // With widths 50 and 30, x 49 is in column 0, x 50 in column 1 and x 80 in none. Beyond
        // the last column the row stays -1 as well, since both results are set together.
        if (point.x < left + list.columns[i].width) {
            *item = static_cast<int>(row);
            *column = static_cast<int>(i);
            return;
        }
        left += list.columns[i].width;
    }
}

bool SetItemState(ListState& list, HWND self, std::size_t index, UINT state, UINT mask);

// Selection and focus are bits in each row's `state`, and changes to existing rows go through
// SetItemState so that the parent can refuse them and learn of them.
LRESULT ListViewProcedure(ListState& list, HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case LVM_INSERTCOLUMNW: {
        const auto* column = reinterpret_cast<const LVCOLUMNW*>(lParam);
        if (column == nullptr) {
            return -1;
        }
        Column made;
        made.width = (column->mask & LVCF_WIDTH) != 0 ? column->cx : 0;
        if ((column->mask & LVCF_TEXT) != 0 && column->pszText != nullptr) {
            made.text = std::u16string(win32::WideView(column->pszText));
        }
        // A position past the end, and -1 as a huge unsigned value, both mean the end. The
        // column's real index is returned.
        const std::size_t at = std::min<std::size_t>(wParam, list.columns.size());
        list.columns.insert(list.columns.begin() + static_cast<std::ptrdiff_t>(at), std::move(made));
        return static_cast<LRESULT>(at);
    }
    case LVM_GETCOLUMNWIDTH:
        return wParam < list.columns.size() ? list.columns[wParam].width : 0;
    case LVM_GETHEADER: return reinterpret_cast<LRESULT>(list.header);
    case LVM_HITTEST:
    case LVM_SUBITEMHITTEST: {
        auto* info = reinterpret_cast<LVHITTESTINFO*>(lParam);
        if (info == nullptr) {
            return -1;
        }
        int item = -1;
        int column = -1;
        HitTest(list, info->pt, &item, &column);
        info->iItem = item;
        // LVM_HITTEST leaves the column at 0 whichever one was hit; only LVM_SUBITEMHITTEST tells
        // it. Both return the row, or -1.
        info->iSubItem = message == LVM_SUBITEMHITTEST ? column : 0;
        info->flags = item >= 0 ? LVHT_ONITEMLABEL : LVHT_NOWHERE;
        return item;
    }
    case WM_NOTIFY: {
        // The header's click, passed on to the list view's parent as a column's.
        const auto* notice = reinterpret_cast<const NMHEADERW*>(lParam);
        // Any notification starts with an NMHDR, so sender and code are checked first; only then
        // is it certain that the structure has an iItem.
        if (notice != nullptr && notice->hdr.hwndFrom == list.header && notice->hdr.code == HDN_ITEMCLICKW) {
            // The header's item number is a column here, so it goes out as iSubItem, with -1 for
            // the row.
            return NotifyItem(self, LVN_COLUMNCLICK, -1, 0, 0, 0, 0, notice->iItem);
        }
        return 0;
    }
    case kItemClick: {
        const auto index = static_cast<std::size_t>(wParam);
        if (index >= list.items.size()) {
            return 0;
        }
        // The other rows lose selection and focus before the clicked one gains them, and NM_CLICK
        // comes last, so its handler finds the new selection. The size is read afresh in each pass
        // because a handler may have removed rows.
        for (std::size_t i = 0; i < list.items.size(); ++i) {
            if (i != index) {
                SetItemState(list, self, i, 0, LVIS_SELECTED | LVIS_FOCUSED);
            }
        }
        // The handlers called by the loop may have shortened the list below the clicked row.
        if (index < list.items.size()) {
            SetItemState(list, self, index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
            list.mark = static_cast<int>(index);
        }
        // Sent even if the parent refused the selection or the row has gone meanwhile: the click
        // itself did happen.
        return NotifyItem(self, NM_CLICK, static_cast<int>(index), 0, 0, 0, 0, static_cast<int>(lParam));
    }
    case LVM_GETITEMCOUNT: return static_cast<LRESULT>(list.items.size());
    case LVM_INSERTITEMW: {
        const auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        if (item == nullptr) {
            return -1;
        }
        // A negative position is turned into 0 and goes to the front; passed on as it is, Insert
        // would take it for an append.
        const auto index = Insert(list, static_cast<WPARAM>(item->iItem < 0 ? 0 : item->iItem),
                                  (item->mask & LVIF_TEXT) != 0 ? reinterpret_cast<LPARAM>(item->pszText) : 0);
        ListItem& made = list.items[static_cast<std::size_t>(index)];
        made.data = (item->mask & LVIF_PARAM) != 0 ? item->lParam : 0;
        // The first state is stored directly, so an insert sends no LVN_ITEMCHANGING or
        // LVN_ITEMCHANGED. Bits outside stateMask are dropped.
        made.state = (item->mask & LVIF_STATE) != 0 ? (item->state & item->stateMask) : 0;
        // A mark at or after the new row moves down with its row; -1 stays, as it is below every
        // index.
        if (list.mark >= index) {
            ++list.mark;
        }
        return index;
    }
    case LVM_DELETEITEM:
        if (!ValidIndex(list, wParam)) {
            return FALSE;
        }
        Delete(list, wParam);
        // Compared with the index the row had before the delete: a mark on that row is cleared,
        // and one further down moves up by one.
        if (list.mark == static_cast<int>(wParam)) {
            list.mark = -1;
        } else if (list.mark > static_cast<int>(wParam)) {
            --list.mark;
        }
        return TRUE;
    case LVM_DELETEALLITEMS:
        // Must come before the clear, while the parent can still read the rows, for instance to
        // free what their data points to.
        NotifyItem(self, LVN_DELETEALLITEMS, -1, 0, 0, 0, 0);
        list.items.clear();
        list.mark = -1;
        return TRUE;
    case LVM_SETITEMW: {
        auto* item = reinterpret_cast<LVITEMW*>(lParam);
        if (item == nullptr || !ValidIndex(list, static_cast<WPARAM>(item->iItem))) {
            return FALSE;
        }
        ListItem& target = list.items[static_cast<std::size_t>(item->iItem)];
        if ((item->mask & LVIF_TEXT) != 0 && item->iSubItem == 0) {
            target.text = item->pszText != nullptr ? std::u16string(win32::WideView(item->pszText)) : u"";
        }
        if ((item->mask & LVIF_PARAM) != 0) {
            target.data = item->lParam;
        }
        // Handled last because it calls the parent, after which `target` may no longer be valid.
        // If the parent refuses, the answer is FALSE although text and data are already stored.
        if ((item->mask & LVIF_STATE) != 0) {
            return SetItemState(list, self, static_cast<std::size_t>(item->iItem), item->state, item->stateMask) ? TRUE
                                                                                                                 : FALSE;
        }
        return TRUE;
    }
    case LVM_GETITEMW: {
        auto* item = reinterpret_cast<LVITEMW*>(lParam);
        if (item == nullptr || !ValidIndex(list, static_cast<WPARAM>(item->iItem))) {
            return FALSE;
        }
        const ListItem& source = list.items[static_cast<std::size_t>(item->iItem)];
        if ((item->mask & LVIF_PARAM) != 0) {
            item->lParam = source.data;
        }
        if ((item->mask & LVIF_STATE) != 0) {
            // Only the bits asked for in stateMask are reported; the others come back as 0.
            item->state = source.state & item->stateMask;
        }
        if ((item->mask & LVIF_TEXT) != 0 && item->pszText != nullptr && item->cchTextMax > 0) {
            const std::size_t count = std::min<std::size_t>(source.text.size(), static_cast<std::size_t>(item->cchTextMax) - 1);
            std::copy_n(source.text.data(), count, item->pszText);
            item->pszText[count] = u'\0';
        }
        return TRUE;
    }
    case LVM_SETITEMSTATE: {
        const auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        if (item == nullptr) {
            return FALSE;
        }
        const auto index = static_cast<std::intptr_t>(wParam);
        // -1 addresses all rows, so it must be caught before ValidIndex would reject it.
        if (index == -1) {
            bool all = true;
            for (std::size_t i = 0; i < list.items.size(); ++i) {
                // The call stands before `&& all` on purpose: the other way round, one refused row
                // would keep all later rows from being changed.
                all = SetItemState(list, self, i, item->state, item->stateMask) && all;
            }
            return all ? TRUE : FALSE;
        }
        if (!ValidIndex(list, wParam)) {
            return FALSE;
        }
        return SetItemState(list, self, wParam, item->state, item->stateMask) ? TRUE : FALSE;
    }
    case LVM_GETITEMSTATE:
        return ValidIndex(list, wParam) ? static_cast<LRESULT>(list.items[wParam].state & static_cast<UINT>(lParam)) : 0;
    case LVM_GETNEXTITEM: {
        // From the item after `start` (-1: the first), downwards; LVNI_ABOVE and LVNI_BELOW look
        // at the neighbour only, in one column of a report.
        const auto start = static_cast<int>(static_cast<std::intptr_t>(wParam));
        const UINT flags = static_cast<UINT>(lParam);
        // Several flags must all be set on the same row. Without any of them `wanted` is 0 and
        // every existing row matches.
        const UINT wanted = flags & (LVNI_SELECTED | LVNI_FOCUSED);
        auto matches = [&](int index) {
            return index >= 0 && index < static_cast<int>(list.items.size()) &&
                   (list.items[static_cast<std::size_t>(index)].state & wanted) == wanted;
        };
        if ((flags & LVNI_ABOVE) != 0) {
            // Goes upwards from the row before `start`: from 3 it tries 2, 1 and 0.
            for (int index = start - 1; index >= 0; --index) {
                if (matches(index)) {
                    return index;
                }
            }
            return -1;
        }
        // The start row is left out and the search does not wrap, unlike Find. A caller can
        // therefore begin with -1 and pass each result back in to visit every selected row once,
        // until -1 ends the loop.
        for (int index = start < 0 ? 0 : start + 1; index < static_cast<int>(list.items.size()); ++index) {
            if (matches(index)) {
                return index;
            }
        }
        return -1;
    }
    case LVM_SETSELECTIONMARK: {
        const int previous = list.mark;
        list.mark = static_cast<int>(static_cast<std::intptr_t>(lParam));
        return previous;
    }
    case LVM_GETSELECTIONMARK: return list.mark;
    case LVM_SORTITEMS: {
        auto compare = reinterpret_cast<PFNLVCOMPARE>(lParam);
        if (compare == nullptr) {
            return FALSE;
        }
        const auto sortParameter = static_cast<LPARAM>(wParam);
        // The callback sees the two rows' data values, not their indexes or texts, and a negative
        // answer puts the first one ahead. Rows it calls equal keep their order, so sorting by one
        // column and then another keeps the first order within ties. Its answers must be
        // consistent, as std::stable_sort requires a strict ordering.
        std::stable_sort(list.items.begin(), list.items.end(), [&](const ListItem& a, const ListItem& b) {
            return compare(a.data, b.data, sortParameter) < 0;
        });
        return TRUE;
    }
    case LVM_SETITEMTEXTW: {
        const auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        // The row comes in wParam; the structure's iItem is not looked at.
        if (item == nullptr || !ValidIndex(list, wParam) || item->iSubItem < 0) {
            return FALSE;
        }
        std::u16string text = item->pszText != nullptr ? std::u16string(win32::WideView(item->pszText)) : u"";
        ListItem& target = list.items[wParam];
        if (item->iSubItem == 0) {
            target.text = std::move(text);
            return TRUE;
        }
        const auto column = static_cast<std::size_t>(item->iSubItem);
        // Column 0 is the item's own text, so column n sits at n - 1. Setting column 3 on a row
        // without further texts grows the list to 3 entries, writes the last and leaves columns 1
        // and 2 empty.
        if (target.subItems.size() < column) {
            target.subItems.resize(column);
        }
        target.subItems[column - 1] = std::move(text);
        return TRUE;
    }
    case LVM_GETITEMTEXTW: {
        auto* item = reinterpret_cast<LVITEMW*>(lParam);
        if (item == nullptr || !ValidIndex(list, wParam) || item->pszText == nullptr || item->cchTextMax <= 0) {
            return 0;
        }
        // A lasting empty string, so that `text` below can refer to it for a column that was never
        // set; such a column reads as empty and returns 0.
        static const std::u16string kNone;
        const ListItem& source = list.items[wParam];
        // A negative column is read as column 0.
        const auto column = static_cast<std::size_t>(std::max(item->iSubItem, 0));
        const std::u16string& text =
            column == 0 ? source.text : (column <= source.subItems.size() ? source.subItems[column - 1] : kNone);
        // One place of cchTextMax is kept for the zero; the check above made sure it is at least
        // 1, so the subtraction cannot wrap.
        const std::size_t count = std::min<std::size_t>(text.size(), static_cast<std::size_t>(item->cchTextMax) - 1);
        std::copy_n(text.data(), count, item->pszText);
        item->pszText[count] = u'\0';
        return static_cast<LRESULT>(count);
    }
    default: return DefWindowProcW(self, message, wParam, lParam);
    }
}

// State of a date picker. The lock guards `none`, `time` and `format`, since PickerFormat reads
// the state directly rather than by a message to the control's thread; `style` is set before the
// window exists.
struct PickerState {
    std::mutex lock;
    DWORD style = 0;
    // True while the picker holds no date. `time` then keeps its last value but is not reported.
    bool none = false;
    SYSTEMTIME time{};
    std::u16string format;
};

// The current local time; if the conversion to the machine's time zone fails, the universal time
// stands in for it.
SYSTEMTIME Today() {
    SYSTEMTIME universal{};
    GetSystemTime(&universal);
    SYSTEMTIME local{};
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
        local = universal;
    }
    return local;
}

LRESULT PickerProcedure(PickerState& picker, HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case DTM_GETSYSTEMTIME: {
        auto* out = reinterpret_cast<SYSTEMTIME*>(lParam);
        if (out == nullptr) {
            return GDT_ERROR;
        }
        std::lock_guard guard(picker.lock);
        // With no date set, the caller's structure is left untouched, so GDT_NONE must be checked
        // before it is read.
        if (picker.none) {
            return static_cast<LRESULT>(GDT_NONE);
        }
        *out = picker.time;
        return static_cast<LRESULT>(GDT_VALID);
    }
    case DTM_SETSYSTEMTIME: {
        std::lock_guard guard(picker.lock);
        if (wParam == GDT_NONE) {
            // Only a picker with its check box can hold no date.
            if ((picker.style & DTS_SHOWNONE) == 0) {
                return FALSE;
            }
            picker.none = true;
            return TRUE;
        }
        const auto* in = reinterpret_cast<const SYSTEMTIME*>(lParam);
        // Receives a result nobody reads: the conversion serves only to reject impossible dates
        // such as 30 February, before the old value is overwritten.
        FILETIME check{};
        if (wParam != GDT_VALID || in == nullptr || !SystemTimeToFileTime(in, &check)) {
            return FALSE;
        }
        picker.time = *in;
        // Setting a date ends the "no date" state, so both fields change under the same lock.
        picker.none = false;
        return TRUE;
    }
    case DTM_SETFORMATW: {
        std::lock_guard guard(picker.lock);
        // A null format goes back to the empty one that a new picker has.
        picker.format = lParam != 0 ? std::u16string(win32::WideView(reinterpret_cast<LPCWSTR>(lParam))) : u"";
        return TRUE;
    }
    default: return DefWindowProcW(self, message, wParam, lParam);
    }
}

}  // namespace

namespace ui {

// True means that the click was posted, not that the column exists or that the parent has handled
// it. The message goes to the header, so that the click takes the same path as a notification from
// a real header.
bool ClickColumn(HWND listView, int column) {
    auto list = std::static_pointer_cast<ListState>(detail::GetWindowData(listView, kListData));
    return list && list->kind == static_cast<int>(ControlKind::kListView) && column >= 0 && list->header != nullptr &&
           PostMessageW(list->header, kColumnClick, static_cast<WPARAM>(column), 0) != FALSE;
}

// Posted to the list view itself. A row past the end still gives true here, and is ignored when
// the message is handled.
bool ClickListItem(HWND listView, int item, int column) {
    auto list = std::static_pointer_cast<ListState>(detail::GetWindowData(listView, kListData));
    return list && list->kind == static_cast<int>(ControlKind::kListView) && item >= 0 &&
           PostMessageW(listView, kItemClick, static_cast<WPARAM>(item), column) != FALSE;
}

std::u16string PickerFormat(HWND picker) {
    auto state = std::static_pointer_cast<PickerState>(detail::GetWindowData(picker, kPickerData));
    if (!state) {
        return u"";
    }
    // The format is copied out while the lock is held, as a DTM_SETFORMATW on another thread could
    // replace it.
    std::lock_guard guard(state->lock);
    return state->format;
}

namespace detail {

// The handler and the window data share ownership of one state object. Kind, style and a picker's
// starting date are set before the window is created, so its first message already finds them.
HWND CreateListControl(HWND parent, int id, int kind, DWORD style) {
    if (kind == static_cast<int>(ControlKind::kDateTimePicker)) {
        auto picker = std::make_shared<PickerState>();
        picker->style = style;
        // A new picker holds the current date and time, even when its style would allow it to hold
        // none.
        picker->time = Today();
        HWND control = CreateHeadlessWindow(parent, id, [picker](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
            return PickerProcedure(*picker, self, message, wParam, lParam);
        });
        if (control != nullptr) {
            SetWindowData(control, kPickerData, picker);
        }
        return control;
    }
    auto list = std::make_shared<ListState>();
    list->kind = kind;
    list->style = style;
    HWND control = CreateHeadlessWindow(parent, id, [list](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
        // Any kind other than combo box and list box is treated as a list view.
        switch (static_cast<ControlKind>(list->kind)) {
        case ControlKind::kComboBox: return ComboProcedure(*list, self, message, wParam, lParam);
        case ControlKind::kListBox: return ListBoxProcedure(*list, self, message, wParam, lParam);
        default: return ListViewProcedure(*list, self, message, wParam, lParam);
        }
    });
    if (control != nullptr) {
        SetWindowData(control, kListData, list);
        if (kind == static_cast<int>(ControlKind::kListView)) {
            // The header holds the state weakly, so it cannot keep it alive once the list view has
            // let go of it; from then on its messages get the default handling. It is created
            // after the control because it needs it as its parent.
            std::weak_ptr<ListState> weak = list;
            list->header = CreateHeadlessWindow(control, 0, [weak](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
                auto state = weak.lock();
                return state ? HeaderProcedure(*state, self, message, wParam, lParam)
                             : DefWindowProcW(self, message, wParam, lParam);
            });
        }
    }
    return control;
}

}  // namespace detail

bool IsComboBox(HWND control, bool* editable) {
    // Kind and style are set before the control is published and never change.
    auto list = std::static_pointer_cast<ListState>(detail::GetWindowData(control, kListData));
    // A handle without list data, such as a date picker's, is no combo box, and `editable` is then
    // left unwritten.
    if (!list || list->kind != static_cast<int>(ControlKind::kComboBox)) {
        return false;
    }
    // A caller that only wants to know the kind may pass null.
    if (editable != nullptr) {
        *editable = !IsListOnlyCombo(*list);
    }
    return true;
}

}  // namespace ui
