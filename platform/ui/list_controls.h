// The list controls of the dialogs: combo boxes (editable, CBS_DROPDOWN, or list-only,
// CBS_DROPDOWNLIST), list boxes (single or multiple selection), the report list view with its
// item data, states (selection, focus, check boxes) and sorting, and the date-time picker.
// Created with ui::CreateControl and their kinds (controls.h); they answer the platform's
// messages below, by its rules:
//   - CB_SELECTSTRING, CB_FINDSTRING, LB_SELECTSTRING and LB_FINDSTRING search from the item
//     after the start index (-1: from the first), wrapping round, for an item that begins with
//     the text without regard to case; the _EXACT forms want the whole text. A list-only combo
//     box cannot show a text outside its list: WM_SETTEXT of one is CB_ERR and changes nothing.
//   - A list view asks its parent before an item's state changes (WM_NOTIFY LVN_ITEMCHANGING,
//     NMLISTVIEW with the old and new states; an answer of 1 refuses the change), then tells it
//     (LVN_ITEMCHANGED). LVM_SORTITEMS orders the items by a comparison of their item data.
//     LVM_DELETEALLITEMS sends LVN_DELETEALLITEMS once. Rows are kListRowHeight high below a
//     header kListHeaderHeight high, columns as wide as they were made: LVM_HITTEST and
//     LVM_SUBITEMHITTEST answer by that layout. LVM_SETITEMTEXTW and LVM_GETITEMTEXTW take the
//     column as iSubItem (0 the item's own text; a column never set reads as empty).
//   - A date-time picker starts at today's date (the platform clock's, local time) with a valid
//     date; with DTS_SHOWNONE it can hold no date (DTM_SETSYSTEMTIME GDT_NONE; without the
//     style that is refused), and DTM_GETSYSTEMTIME answers GDT_NONE then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/win32/time_zone.h"

inline constexpr LRESULT CB_ERR = -1;
inline constexpr LRESULT LB_ERR = -1;

// Combo box styles and messages.
inline constexpr DWORD CBS_DROPDOWN = 0x0002;
inline constexpr DWORD CBS_DROPDOWNLIST = 0x0003;
inline constexpr UINT CB_GETEDITSEL = 0x0140;
inline constexpr UINT CB_ADDSTRING = 0x0143;
inline constexpr UINT CB_DELETESTRING = 0x0144;
inline constexpr UINT CB_GETCOUNT = 0x0146;
inline constexpr UINT CB_GETCURSEL = 0x0147;
inline constexpr UINT CB_GETLBTEXT = 0x0148;
inline constexpr UINT CB_GETLBTEXTLEN = 0x0149;
inline constexpr UINT CB_INSERTSTRING = 0x014A;
inline constexpr UINT CB_RESETCONTENT = 0x014B;
inline constexpr UINT CB_FINDSTRING = 0x014C;
inline constexpr UINT CB_SELECTSTRING = 0x014D;
inline constexpr UINT CB_SETCURSEL = 0x014E;
inline constexpr UINT CB_GETITEMDATA = 0x0150;
inline constexpr UINT CB_SETITEMDATA = 0x0151;
inline constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
inline constexpr UINT CBN_SELCHANGE = 1;
inline constexpr UINT LBN_SELCHANGE = 1;

// List box styles and messages.
inline constexpr DWORD LBS_MULTIPLESEL = 0x0008;
inline constexpr DWORD LBS_EXTENDEDSEL = 0x0800;
inline constexpr UINT LB_ADDSTRING = 0x0180;
inline constexpr UINT LB_INSERTSTRING = 0x0181;
inline constexpr UINT LB_DELETESTRING = 0x0182;
inline constexpr UINT LB_RESETCONTENT = 0x0184;
inline constexpr UINT LB_SETSEL = 0x0185;
inline constexpr UINT LB_SETCURSEL = 0x0186;
inline constexpr UINT LB_GETSEL = 0x0187;
inline constexpr UINT LB_GETCURSEL = 0x0188;
inline constexpr UINT LB_GETTEXT = 0x0189;
inline constexpr UINT LB_GETTEXTLEN = 0x018A;
inline constexpr UINT LB_GETCOUNT = 0x018B;
inline constexpr UINT LB_SELECTSTRING = 0x018C;
inline constexpr UINT LB_FINDSTRING = 0x018F;
inline constexpr UINT LB_GETSELCOUNT = 0x0190;
inline constexpr UINT LB_GETSELITEMS = 0x0191;
inline constexpr UINT LB_GETITEMDATA = 0x0199;
inline constexpr UINT LB_SETITEMDATA = 0x019A;
inline constexpr UINT LB_FINDSTRINGEXACT = 0x01A2;

// The report list view.
inline constexpr UINT LVM_FIRST = 0x1000;
inline constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
inline constexpr UINT LVM_DELETEITEM = LVM_FIRST + 8;
inline constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
inline constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;
inline constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;
inline constexpr UINT LVM_GETITEMSTATE = LVM_FIRST + 44;
inline constexpr UINT LVM_SORTITEMS = LVM_FIRST + 48;
inline constexpr UINT LVM_GETSELECTIONMARK = LVM_FIRST + 66;
inline constexpr UINT LVM_SETSELECTIONMARK = LVM_FIRST + 67;
inline constexpr UINT LVM_GETITEMW = LVM_FIRST + 75;
inline constexpr UINT LVM_SETITEMW = LVM_FIRST + 76;
inline constexpr UINT LVM_INSERTITEMW = LVM_FIRST + 77;
inline constexpr UINT LVM_GETITEMTEXTW = LVM_FIRST + 115;
inline constexpr UINT LVM_SETITEMTEXTW = LVM_FIRST + 116;

inline constexpr UINT LVM_HITTEST = LVM_FIRST + 18;
inline constexpr UINT LVM_GETCOLUMNWIDTH = LVM_FIRST + 29;
inline constexpr UINT LVM_GETHEADER = LVM_FIRST + 31;
inline constexpr UINT LVM_SUBITEMHITTEST = LVM_FIRST + 57;
inline constexpr UINT LVM_INSERTCOLUMNW = LVM_FIRST + 97;

inline constexpr UINT LVIF_TEXT = 0x0001;
inline constexpr UINT LVIF_PARAM = 0x0004;
inline constexpr UINT LVIF_STATE = 0x0008;
inline constexpr UINT LVIS_FOCUSED = 0x0001;
inline constexpr UINT LVIS_SELECTED = 0x0002;
inline constexpr UINT LVIS_STATEIMAGEMASK = 0xF000;
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT index) {
    return index << 12;
}
inline constexpr UINT LVNI_ALL = 0x0000;
inline constexpr UINT LVNI_FOCUSED = 0x0001;
inline constexpr UINT LVNI_SELECTED = 0x0002;
inline constexpr UINT LVNI_ABOVE = 0x0100;
inline constexpr UINT LVNI_BELOW = 0x0200;

inline constexpr UINT LVN_ITEMCHANGING = static_cast<UINT>(-100);
inline constexpr UINT LVN_ITEMCHANGED = static_cast<UINT>(-101);
inline constexpr UINT LVN_DELETEALLITEMS = static_cast<UINT>(-104);
inline constexpr UINT LVN_COLUMNCLICK = static_cast<UINT>(-108);
inline constexpr UINT NM_CLICK = static_cast<UINT>(-2);

inline constexpr UINT LVCF_WIDTH = 0x0002;
inline constexpr UINT LVCF_TEXT = 0x0004;
struct LVCOLUMNW {
    UINT mask;
    int fmt;
    int cx;
    LPWSTR pszText;
    int cchTextMax;
    int iSubItem;
};

inline constexpr UINT LVHT_NOWHERE = 0x0001;
inline constexpr UINT LVHT_ONITEMLABEL = 0x0004;
struct LVHITTESTINFO {
    POINT pt;
    UINT flags;
    int iItem;
    int iSubItem;
};
// The report's fixed layout: the header's height and each row's.
inline constexpr LONG kListHeaderHeight = 24;
inline constexpr LONG kListRowHeight = 18;

// The header of a report list view (LVM_GETHEADER).
inline constexpr UINT HDM_FIRST = 0x1200;
inline constexpr UINT HDM_GETITEMCOUNT = HDM_FIRST + 0;
inline constexpr UINT HDM_GETITEMW = HDM_FIRST + 11;
inline constexpr UINT HDM_SETITEMW = HDM_FIRST + 12;
inline constexpr UINT HDI_WIDTH = 0x0001;
inline constexpr UINT HDI_TEXT = 0x0002;
inline constexpr UINT HDI_FORMAT = 0x0004;
inline constexpr UINT HDI_LPARAM = 0x0008;
inline constexpr int HDF_SORTDOWN = 0x0200;
inline constexpr int HDF_SORTUP = 0x0400;
inline constexpr UINT HDN_ITEMCLICKW = static_cast<UINT>(-322);
struct HDITEMW {
    UINT mask;
    int cxy;
    LPWSTR pszText;
    void* hbm;
    int cchTextMax;
    int fmt;
    LPARAM lParam;
};
struct NMHEADERW {
    NMHDR hdr;
    int iItem;
    int iButton;
    HDITEMW* pitem;
};

struct LVITEMW {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
    int iIndent;
};

struct NMLISTVIEW {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
};

using PFNLVCOMPARE = int (*)(LPARAM first, LPARAM second, LPARAM sortParameter);

// The date-time picker.
inline constexpr DWORD DTS_SHOWNONE = 0x0002;
inline constexpr UINT DTM_GETSYSTEMTIME = 0x1001;
inline constexpr UINT DTM_SETSYSTEMTIME = 0x1002;
inline constexpr UINT DTM_SETFORMATW = 0x1032;
inline constexpr LRESULT GDT_ERROR = -1;
inline constexpr WPARAM GDT_VALID = 0;
inline constexpr WPARAM GDT_NONE = 1;

namespace ui {

// The user clicks a column's header: the header tells the list view (HDN_ITEMCLICKW), which
// tells its parent (LVN_COLUMNCLICK, iSubItem the column). Posted to the list view's thread.
bool ClickColumn(HWND listView, int column);
// The user clicks an item (report row `item`, column `column`): it becomes the only selected and
// the focused item (each change asked for and told as LVM_SETITEMSTATE does), then the parent
// hears NM_CLICK. Posted to the list view's thread.
bool ClickListItem(HWND listView, int item, int column);

// What the picker was given with DTM_SETFORMATW ("" when none).
std::u16string PickerFormat(HWND picker);

// Whether the control is a combo box; `editable` (may be null) tells whether it has an edit field
// (CBS_DROPDOWN).
bool IsComboBox(HWND control, bool* editable);

}  // namespace ui
