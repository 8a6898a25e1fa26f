// CAHListCtrl: a report list view that sorts its rows when a column header is clicked, and its
// header CArrowHeaderCtrl, which draws a small three-dimensional triangle beside the sort column's
// text. The address picker lists (name, address) pairs in it.
//
// Rows carry a row block from the private heap (AllocAddressRow): a 32-bit value padded to 8
// bytes, a pointer to the name, a pointer to the address, then the two zero-terminated strings.
// The list owns the blocks of the rows inserted through InsertAddressRow and frees each of them
// exactly once: when its rows are all deleted (LVN_DELETEALLITEMS) or when the object goes.
//
// There is no window subclassing on this platform: the parent reflects its notifications by
// calling OnChildNotify from its window procedure (LVN_COLUMNCLICK and LVN_DELETEALLITEMS of this
// list are taken; anything else is left to the parent). Everything runs on the list's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/gdi.h"
#include "platform/ui/list_controls.h"

namespace sorvan {

// A header item whose drawing is left to its owner.
inline constexpr int kHeaderOwnerDraw = 0x8000;

// Sort kinds given to CompareAddressRows.
enum class AddressSortKind : LPARAM {
    kNameAsNumber = 0,
    kNameAsText = 1,
    kAddress = 2,
    kNameAsNumberDescending = 3,
    kNameAsTextDescending = 4,
    kAddressDescending = 5,
};

struct AddressRow {
    std::uint32_t value;
    const char16_t* name;
    const char16_t* address;
};

// A row block holding copies of `name` and `address` (value 0), or null when the private heap
// refuses. Freed with HeapFreeBlock.
AddressRow* AllocAddressRow(std::u16string_view name, std::u16string_view address);

// The LVM_SORTITEMS comparison of two row blocks: -1, 0 or 1 for kinds 0-2, negated for 3-5, 0 for
// any other kind and whenever a block or its key is missing. Text keys compare as unsigned 16-bit
// units; number keys read a decimal number as a 32-bit long (saturated, like a base-10 string to
// long conversion).
int CompareAddressRows(LPARAM first, LPARAM second, LPARAM kind);

// The leading decimal number of a text (blanks, an optional sign, digits), saturated to 32 bits;
// 0 without digits.
std::int32_t WideTextToLong(const char16_t* text);

class CArrowHeaderCtrl : public CWnd {
public:
    int SortColumn() const { return sortColumn_; }
    bool Ascending() const { return ascending_; }
    // How often the header asked to be drawn again (a real header would be invalidated).
    int Repaints() const { return repaints_; }

    // Marks the column's header item owner-drawn, records column and direction and asks for a
    // repaint; the previous sort column. The same column and direction change nothing.
    int SetSortArrow(int column, bool ascending);
    // Draws one header item into the item's context: its text and, for the sort column, the
    // triangle (light and dark pens of the button colours).
    void DrawItem(const DRAWITEMSTRUCT& item);

private:
    int sortColumn_ = 0;
    bool ascending_ = true;
    int repaints_ = 0;
};

class CAHListCtrl : public CWnd {
public:
    // `textColumn0`: column 0 compares as text; otherwise as a decimal number.
    explicit CAHListCtrl(bool textColumn0);
    // Frees the blocks of the rows still listed.
    ~CAHListCtrl() override;

    // Takes over a list view (a dialog's control): attaches it and its header (LVM_GETHEADER) and
    // puts the arrow where the header records it (for a new control: nowhere yet).
    BOOL AttachList(HWND list);
    CArrowHeaderCtrl& Header() { return header_; }

    // Inserts a row at `index` with `name` in column 0 and `address` in column 1 and a row block
    // owned by the list; the row's index, or -1 (nothing inserted) when either step fails.
    int InsertAddressRow(int index, std::u16string_view name, std::u16string_view address);
    // The number of row blocks the list owns now.
    std::size_t OwnedRows() const { return rows_.size(); }

    // Sorts the rows again by the header's sort column and direction (after rows were added).
    void Resort();

    // The parent's reflection of WM_NOTIFY: true when the notice was this list's and taken here,
    // with *result the notification's result.
    bool OnChildNotify(const NMHDR* notice, LRESULT* result);

private:
    void OnColumnClick(int column);
    void Sort(int column, bool ascending);
    void FreeRows();

    bool textColumn0_;
    CArrowHeaderCtrl header_;
    std::vector<AddressRow*> rows_;
};

}  // namespace sorvan
