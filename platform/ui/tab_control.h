// Tab controls and tooltips (ui::CreateControl with kTab or kToolTip).
//
// A tab control keeps its items and the current one. TCM_SETCURSEL changes it without a word to
// the parent; a click of the user (ui::ClickTab, through the control's thread) first asks the
// parent (WM_NOTIFY TCN_SELCHANGING: an answer of TRUE keeps the current tab), then changes it and
// tells it (TCN_SELCHANGE). TCM_ADJUSTRECT turns a window rectangle into the display area below
// the tabs (wParam FALSE) or back (TRUE), with fixed metrics: tabs 24 units high, a border of 4.
//
// A tooltip control records the tools given to it (TTM_ADDTOOLW, TTM_DELTOOLW) with their texts;
// nothing is shown.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/controls.h"

inline constexpr UINT TCM_FIRST = 0x1300;
inline constexpr UINT TCM_GETITEMCOUNT = TCM_FIRST + 4;
inline constexpr UINT TCM_DELETEALLITEMS = TCM_FIRST + 9;
inline constexpr UINT TCM_GETCURSEL = TCM_FIRST + 11;
inline constexpr UINT TCM_SETCURSEL = TCM_FIRST + 12;
inline constexpr UINT TCM_ADJUSTRECT = TCM_FIRST + 40;
inline constexpr UINT TCM_GETITEMW = TCM_FIRST + 60;
inline constexpr UINT TCM_INSERTITEMW = TCM_FIRST + 62;
inline constexpr UINT TCIF_TEXT = 0x0001;
inline constexpr UINT TCIF_PARAM = 0x0008;
inline constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551);
inline constexpr UINT TCN_SELCHANGING = static_cast<UINT>(-552);

struct TCITEMW {
    UINT mask;
    DWORD dwState;
    DWORD dwStateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};

inline constexpr UINT TTM_ACTIVATE = WM_USER + 1;
inline constexpr UINT TTM_ADDTOOLW = WM_USER + 50;
inline constexpr UINT TTM_DELTOOLW = WM_USER + 51;

struct TTTOOLINFOW {
    UINT cbSize;
    UINT uFlags;
    HWND hwnd;
    UINT_PTR uId;
    RECT rect;
    HINSTANCE hinst;
    LPWSTR lpszText;
    LPARAM lParam;
    void* lpReserved;
};

namespace ui {

// The user clicks tab `index`: posted to the control's thread. False for no tab control.
bool ClickTab(HWND tab, int index);

struct ToolTipRecord {
    HWND window = nullptr;
    UINT_PTR id = 0;
    std::u16string text;
};
// The tools a tooltip control holds; false for no tooltip control.
bool ReadToolTips(HWND tooltip, std::vector<ToolTipRecord>* tools);

}  // namespace ui
