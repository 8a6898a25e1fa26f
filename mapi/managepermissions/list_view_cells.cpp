/*
 * Wraps the list view messages for single text cells, and measures header texts so that a caller
 * can size its columns.
 */
#include "mapi/managepermissions/list_view_cells.h"

#include "platform/ui/gdi.h"
#include "platform/ui/list_controls.h"

namespace sorvan {

int ListTextWidth(HWND window, const std::u16string& text) {
    HDC dc = GetDC(window);
    SIZE size{};
    if (dc == nullptr || !GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(text.c_str()),
                                                static_cast<int>(text.size()), &size)) {
        // Without a device context or a measurement the width is estimated: 6 characters give 42.
        size.cx = static_cast<LONG>(text.size()) * 7;
    }
    if (dc != nullptr) {
        ReleaseDC(window, dc);
    }
    return static_cast<int>(size.cx);
}

// The text is taken by value because the structure wants a writable pointer; the copy lives until
// SendMessageW has returned.
void InsertListColumn(HWND list, int column, std::u16string text, int width) {
    LVCOLUMNW made{LVCF_TEXT | LVCF_WIDTH, 0, width, reinterpret_cast<LPWSTR>(text.data()), 0, column};
    ::SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&made));
}

void SetListCell(HWND list, int row, int column, std::u16string text) {
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.iSubItem = column;
    item.pszText = reinterpret_cast<LPWSTR>(text.data());
    // Column 0 must be set first for each row, since the other columns only change an item that
    // already exists.
    if (column == 0) {
        ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    } else {
        ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    }
}

std::u16string FirstCellText(HWND list, int row) {
    std::u16string text(256, u'\0');
    LVITEMW item{};
    item.iSubItem = 0;
    item.pszText = reinterpret_cast<LPWSTR>(text.data());
    item.cchTextMax = static_cast<int>(text.size());
    const auto length =
        ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    // The returned length cuts off the unused zeros; a length of 0 or less gives an empty string.
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return text;
}

}  // namespace sorvan
