// Drawing without pixels: a device context that records its calls, with fixed text metrics (every
// character one advance wide and one height high), the system's colours and metrics as constants,
// and the owner-draw message a control sends its parent. Tests check what the code drew and
// where (rectangles, texts, states), which is what a dialog decides; pixels, themes and real
// fonts are left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/window.h"
#include "platform/win32/resource.h"

struct HDC__;
using HDC = HDC__*;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HPEN__;
using HPEN = HPEN__*;
struct HFONT__;
using HFONT = HFONT__*;
using COLORREF = DWORD;
using ULONG_PTR = std::uintptr_t;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}

struct SIZE {
    LONG cx;
    LONG cy;
};

struct TEXTMETRICW {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
};

// The fixed metrics of every font here.
inline constexpr LONG kCharAdvance = 7;
inline constexpr LONG kCharHeight = 16;

// System colours and metrics (GetSysColor, GetSystemMetrics): fixed values.
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int COLOR_WINDOWTEXT = 8;
inline constexpr int COLOR_HIGHLIGHT = 13;
inline constexpr int COLOR_HIGHLIGHTTEXT = 14;
inline constexpr int COLOR_BTNFACE = 15;
inline constexpr int COLOR_BTNSHADOW = 16;
inline constexpr int COLOR_GRAYTEXT = 17;
inline constexpr int COLOR_BTNTEXT = 18;
inline constexpr int COLOR_BTNHIGHLIGHT = 20;
inline constexpr int SM_CXVSCROLL = 2;
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
inline constexpr int SM_CXEDGE = 45;
inline constexpr int SM_CYEDGE = 46;
inline constexpr int SM_CXSMICON = 49;
inline constexpr int SM_CYSMICON = 50;

COLORREF GetSysColor(int index);
int GetSystemMetrics(int index);

// DrawTextW formats.
inline constexpr UINT DT_LEFT = 0x0000;
inline constexpr UINT DT_CENTER = 0x0001;
inline constexpr UINT DT_RIGHT = 0x0002;
inline constexpr UINT DT_VCENTER = 0x0004;
inline constexpr UINT DT_SINGLELINE = 0x0020;
inline constexpr UINT DT_NOCLIP = 0x0100;
inline constexpr UINT DT_CALCRECT = 0x0400;
inline constexpr UINT DT_NOPREFIX = 0x0800;
inline constexpr int PS_SOLID = 0;
inline constexpr UINT DT_END_ELLIPSIS = 0x8000;
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;
inline constexpr DWORD SRCCOPY = 0x00CC0020;
inline constexpr UINT DI_NORMAL = 0x0003;

// A recording context: GetDC of a window, or a memory context. Deleted with ReleaseDC / DeleteDC.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);

HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH GetSysColorBrush(int index);
HPEN CreatePen(int style, int width, COLORREF color);
// Brushes, pens and bitmaps (the last through the resource stand-in).
BOOL DeleteObject(HGDIOBJ object);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);

int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count);
// The height of the text drawn (kCharHeight a line); DT_CALCRECT sets the rectangle's width from
// the text and draws nothing.
int DrawTextW(HDC dc, LPCWSTR text, int count, RECT* rect, UINT format);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, SIZE* size);
BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics);
BOOL MoveToEx(HDC dc, int x, int y, POINT* previous);
BOOL LineTo(HDC dc, int x, int y);
BOOL RoundRect(HDC dc, int left, int top, int right, int bottom, int width, int height);
BOOL DrawFocusRect(HDC dc, const RECT* rect);
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flicker, UINT flags);
BOOL BitBlt(HDC dc, int x, int y, int cx, int cy, HDC source, int x1, int y1, DWORD rop);
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF SetBkColor(HDC dc, COLORREF color);
int SetBkMode(HDC dc, int mode);
// The level saved (from 1); RestoreDC(-1) the last one. The text colour, background and clip
// are what a level keeps.
int SaveDC(HDC dc);
BOOL RestoreDC(HDC dc, int saved);
// Narrows the clip to the rectangle; the calls above record the clip they drew under.
int IntersectClipRect(HDC dc, int left, int top, int right, int bottom);

// Owner-draw: the control asks its parent to draw an item.
inline constexpr UINT WM_DRAWITEM = 0x002B;
inline constexpr UINT WM_MEASUREITEM = 0x002C;
inline constexpr UINT WM_DELETEITEM = 0x002D;
inline constexpr UINT WM_COMPAREITEM = 0x0039;
inline constexpr UINT ODT_LISTBOX = 2;
inline constexpr UINT ODT_LISTVIEW = 102;
inline constexpr UINT ODT_BUTTON = 4;
inline constexpr UINT ODA_DRAWENTIRE = 0x0001;
inline constexpr UINT ODA_SELECT = 0x0002;
inline constexpr UINT ODA_FOCUS = 0x0004;
inline constexpr UINT ODS_SELECTED = 0x0001;
inline constexpr UINT ODS_DISABLED = 0x0004;
inline constexpr UINT ODS_FOCUS = 0x0010;
struct DRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
};

namespace ui {

// One recorded call: its name, its numbers (coordinates, colours, flags, in the call's order),
// its text, and the clip it was drawn under.
struct DrawCall {
    std::string name;
    std::vector<long long> numbers;
    std::u16string text;
    RECT clip{};
    bool clipped = false;
};
// The calls made on the context so far; empty for an unknown one.
std::vector<DrawCall> DrawCalls(HDC dc);

// Records a call that another drawing library (the imaging stand-in) made on the context, under
// its clip; false (ERROR_INVALID_HANDLE) for an unknown context.
bool RecordDrawCall(HDC dc, const char* name, std::vector<long long> numbers);

// Sends the control's parent WM_DRAWITEM for one item with a new recording context, and returns
// what was drawn.
std::vector<DrawCall> DrawItem(HWND control, UINT type, UINT item, UINT state, const RECT& rect,
                               ULONG_PTR data);

}  // namespace ui
