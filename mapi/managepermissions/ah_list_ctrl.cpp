/*
 * Ties the rows of a list view to heap blocks, so that a sort compares the blocks through lParam
 * and does not ask the control for text. InsertAddressRow allocates a block, hands it to the
 * control and then records it in rows_, which FreeRows empties. A header click goes from
 * OnChildNotify to OnColumnClick, which updates the header's column and direction and sorts by
 * them; Resort repeats the sort from that same header state. AttachList must come first, since
 * notices are matched against the attached window.
 */
#include "mapi/managepermissions/ah_list_ctrl.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "mapi/values/provider_allocation.h"

namespace sorvan {

namespace {

constexpr std::size_t kRowHeader = sizeof(AddressRow);

// Case and locale play no part: "Z" (0x5A) sorts before "a" (0x61). A text that is the start of
// another comes first, as "Abe" before "Abel", because its terminator 0 is below any other unit.
int CompareText(const char16_t* first, const char16_t* second) {
    if (first == nullptr || second == nullptr) {
        return 0;
    }
    for (;; ++first, ++second) {
        const auto a = static_cast<std::uint16_t>(*first);
        const auto b = static_cast<std::uint16_t>(*second);
        if (a != b) {
            return a < b ? -1 : 1;
        }
        if (a == 0) {
            return 0;
        }
    }
}

int CompareNumber(const char16_t* first, const char16_t* second) {
    if (first == nullptr || second == nullptr) {
        return 0;
    }
    const std::int32_t a = WideTextToLong(first);
    const std::int32_t b = WideTextToLong(second);
    // Compared rather than subtracted, since the difference of two saturated values can overflow
    // 32 bits.
    return a < b ? -1 : (a > b ? 1 : 0);
}

bool IsBlank(char16_t unit) {
    return unit == u' ' || (unit >= u'\t' && unit <= u'\r');
}

}  // namespace

AddressRow* AllocAddressRow(std::u16string_view name, std::u16string_view address) {
    // Two texts of a row come from a server's contacts: their lengths are bounded by the sum
    // below in 64-bit arithmetic before the block is asked for.
    const std::uint64_t units = std::uint64_t{name.size()} + address.size() + 2;
    // Dividing the limit avoids overflow in the product and keeps header plus text within 32 bits.
    // "Ann" and "ann@x" need 3 + 5 + 2 = 10 units, 20 bytes behind the header.
    if (units > (std::numeric_limits<std::uint32_t>::max() - kRowHeader) / sizeof(char16_t)) {
        return nullptr;
    }
    void* block = nullptr;
    if (FAILED(HeapAllocBlock(kRowHeader + units * sizeof(char16_t), &block)) || block == nullptr) {
        return nullptr;
    }
    auto* row = static_cast<AddressRow*>(block);
    auto* text = reinterpret_cast<char16_t*>(static_cast<unsigned char*>(block) + kRowHeader);
    row->value = 0;
    row->name = text;
    std::copy(name.begin(), name.end(), text);
    text[name.size()] = u'\0';
    text += name.size() + 1;
    row->address = text;
    std::copy(address.begin(), address.end(), text);
    text[address.size()] = u'\0';
    return row;
}

std::int32_t WideTextToLong(const char16_t* text) {
    if (text == nullptr) {
        return 0;
    }
    while (IsBlank(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == u'+' || *text == u'-') {
        negative = *text == u'-';
        ++text;
    }
    // Accumulated as a magnitude in 64 bits, clamped once it passes the 32-bit range.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        // Clamping at each digit keeps the product below about 2.2e10, so a text of any length
        // cannot overflow the 64 bits.
        magnitude = std::min<std::int64_t>(magnitude * 10 + (*text - u'0'), kLimit);
    }
    // The clamp is 2^31, which fits only when negated: "-2147483648" is exact, while "2147483648"
    // comes out as 2147483647.
    if (negative) {
        return static_cast<std::int32_t>(-magnitude);
    }
    return static_cast<std::int32_t>(std::min<std::int64_t>(magnitude, kLimit - 1));
}

int CompareAddressRows(LPARAM first, LPARAM second, LPARAM kind) {
    if (kind < 0 || kind > 5) {
        return 0;
    }
    const auto* a = reinterpret_cast<const AddressRow*>(first);
    const auto* b = reinterpret_cast<const AddressRow*>(second);
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    int result = 0;
    // Kinds 3 to 5 repeat 0 to 2 in descending order: kind 4 gives 4 % 3 = 1, a text comparison of
    // the names, and is negated at the end.
    switch (static_cast<AddressSortKind>(kind % 3)) {
        case AddressSortKind::kNameAsNumber:
            result = CompareNumber(a->name, b->name);
            break;
        case AddressSortKind::kNameAsText:
            result = CompareText(a->name, b->name);
            break;
        default:
            result = CompareText(a->address, b->address);
            break;
    }
    return kind >= 3 ? -result : result;
}

// ---- CArrowHeaderCtrl

int CArrowHeaderCtrl::SetSortArrow(int column, bool ascending) {
    const int previous = sortColumn_;
    if (column == sortColumn_ && ascending == ascending_) {
        return previous;
    }
    HDITEMW item{};
    item.mask = HDI_FORMAT;
    // Reading the format first keeps its other bits. A column that cannot be read is still
    // recorded below. The earlier sort column keeps its owner-draw flag, and DrawItem then draws
    // it without a triangle.
    if (SendMessage(HDM_GETITEMW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&item)) != FALSE) {
        item.fmt |= kHeaderOwnerDraw;
        SendMessage(HDM_SETITEMW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&item));
    }
    sortColumn_ = column;
    ascending_ = ascending;
    ++repaints_;
    return previous;
}

void CArrowHeaderCtrl::DrawItem(const DRAWITEMSTRUCT& item) {
    HDC dc = item.hDC;
    const int saved = SaveDC(dc);
    RECT rect = item.rcItem;
    FillRect(dc, &rect, GetSysColorBrush(COLOR_BTNFACE));

    char16_t text[256] = {};
    HDITEMW header{};
    header.mask = HDI_TEXT;
    header.pszText = text;
    // One less than the array, so the last unit stays zero and the length below always finds an
    // end.
    header.cchTextMax = 255;
    SendMessage(HDM_GETITEMW, item.itemID, reinterpret_cast<LPARAM>(&header));
    const int length = static_cast<int>(std::char_traits<char16_t>::length(text));

    SIZE space{};
    GetTextExtentPoint32W(dc, u" ", 1, &space);
    const LONG s = space.cx;
    const bool sorted = static_cast<int>(item.itemID) == sortColumn_;

    RECT textRect = rect;
    if (item.itemState == ODS_SELECTED) {
        textRect.left += 1;
        textRect.right += 1;
        textRect.top += 2;
    }
    textRect.left += 2 * s;
    // Distances are multiples of a space's width. With s = 4 the right margin is 8 pixels, or 32
    // for the sort column, which leaves room for the triangle.
    textRect.right -= 2 * s + (sorted ? 6 * s : 0);
    DrawTextW(dc, text, length, &textRect, DT_NOPREFIX | DT_NOCLIP | DT_SINGLELINE | DT_VCENTER);

    if (sorted) {
        SIZE extent{};
        GetTextExtentPoint32W(dc, text, length, &extent);
        const LONG x = rect.left + extent.cx + 12 * s;
        const LONG bottom = rect.bottom;
        HPEN light = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNHIGHLIGHT));
        HPEN dark = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
        HGDIOBJ previous = SelectObject(dc, light);
        // Ascending puts the tip at the top, descending at the bottom; the light and dark edges
        // give the relief.
        if (ascending_) {
            MoveToEx(dc, x - 4 * s, 2 * s - 1, nullptr);
            LineTo(dc, x - 3 * s, bottom - 2 * s);
            LineTo(dc, x - 5 * s - 2, bottom - 2 * s);
            MoveToEx(dc, x - 5 * s - 1, bottom - 2 * s - 1, nullptr);
            SelectObject(dc, dark);
            LineTo(dc, x - 4 * s, 2 * s - 2);
        } else {
            MoveToEx(dc, x - 3 * s, 2 * s - 1, nullptr);
            LineTo(dc, x - 4 * s - 1, bottom - 2 * s + 1);
            MoveToEx(dc, x - 4 * s - 1, bottom - 2 * s, nullptr);
            SelectObject(dc, dark);
            LineTo(dc, x - 5 * s - 1, 2 * s - 1);
            LineTo(dc, x - 3 * s, 2 * s - 1);
        }
        // A pen must not be deleted while it is selected into a context.
        SelectObject(dc, previous);
        DeleteObject(light);
        DeleteObject(dark);
    }
    RestoreDC(dc, saved);
}

// ---- CAHListCtrl

CAHListCtrl::CAHListCtrl(bool textColumn0) : textColumn0_(textColumn0) {}

// The control's items may still point at the freed blocks, so nothing may sort the list
// afterwards. The windows are detached, not destroyed.
CAHListCtrl::~CAHListCtrl() {
    FreeRows();
    header_.Detach();
    Detach();
}

BOOL CAHListCtrl::AttachList(HWND list) {
    if (list == nullptr || !Attach(list)) {
        return FALSE;
    }
    auto header = reinterpret_cast<HWND>(SendMessage(LVM_GETHEADER));
    if (header != nullptr) {
        header_.Attach(header);
        // Passes the header its own state, so SetSortArrow returns at its equality check and sends
        // nothing.
        header_.SetSortArrow(header_.SortColumn(), header_.Ascending());
    }
    return TRUE;
}

int CAHListCtrl::InsertAddressRow(int index, std::u16string_view name, std::u16string_view address) {
    AddressRow* row = AllocAddressRow(name, address);
    if (row == nullptr) {
        return -1;
    }
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = index;
    item.pszText = const_cast<char16_t*>(row->name);
    item.lParam = reinterpret_cast<LPARAM>(row);
    const auto at = static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    // The block is not in rows_ yet, so it must be freed here or it would leak.
    if (at < 0) {
        HeapFreeBlock(&row);
        return -1;
    }
    rows_.push_back(row);
    LVITEMW second{};
    second.iSubItem = 1;
    second.pszText = const_cast<char16_t*>(row->address);
    SendMessage(LVM_SETITEMTEXTW, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&second));
    return at;
}

bool CAHListCtrl::OnChildNotify(const NMHDR* notice, LRESULT* result) {
    if (notice == nullptr || m_hWnd == nullptr || notice->hwndFrom != m_hWnd) {
        return false;
    }
    if (notice->code == LVN_COLUMNCLICK) {
        OnColumnClick(reinterpret_cast<const NMLISTVIEW*>(notice)->iSubItem);
        *result = 0;
        return true;
    }
    // Only clearing the whole list frees blocks early; the block of a row deleted singly stays in
    // rows_ until then or until destruction.
    if (notice->code == LVN_DELETEALLITEMS) {
        FreeRows();
        *result = 0;
        return true;
    }
    return false;
}

void CAHListCtrl::OnColumnClick(int column) {
    const int sortColumn = header_.SortColumn();
    bool ascending = header_.Ascending();
    // From the initial column 0 ascending, a click on 0 gives descending, a click on 1 then keeps
    // descending, and a second click on 1 gives ascending.
    if (column == sortColumn || sortColumn == -1) {
        ascending = !ascending;
    }
    header_.SetSortArrow(column, ascending);
    Sort(column, ascending);
}

void CAHListCtrl::Resort() {
    if (header_.SortColumn() >= 0) {
        Sort(header_.SortColumn(), header_.Ascending());
    }
}

void CAHListCtrl::Sort(int column, bool ascending) {
    AddressSortKind kind;
    if (column == 0) {
        if (textColumn0_) {
            kind = ascending ? AddressSortKind::kNameAsText : AddressSortKind::kNameAsTextDescending;
        } else {
            kind = ascending ? AddressSortKind::kNameAsNumber : AddressSortKind::kNameAsNumberDescending;
        }
    } else {
        kind = ascending ? AddressSortKind::kAddress : AddressSortKind::kAddressDescending;
    }
    SendMessage(LVM_SORTITEMS, static_cast<WPARAM>(kind), reinterpret_cast<LPARAM>(&CompareAddressRows));
}

void CAHListCtrl::FreeRows() {
    for (AddressRow*& row : rows_) {
        HeapFreeBlock(&row);
    }
    // Forgetting the pointers keeps the destructor from freeing them again after
    // LVN_DELETEALLITEMS.
    rows_.clear();
}

}  // namespace sorvan
