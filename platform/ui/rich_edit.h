// The rich edit control: a text whose characters each carry effects (link, underline, bold,
// italic, protected) and a colour, answering the platform's EM_ messages by its rules, with link
// clicks told to the parent (EN_LINK). Created with ui::CreateControl and ControlKind::kRichEdit.
//
// Paragraphs end with one character, a carriage return: a line feed, or a CR LF pair, streamed or
// set in becomes one. Lines are paragraphs (no word wrap): line L is drawn at y = L * kCharHeight,
// character c of it at x = c * kCharAdvance (gdi.h), which is what EM_POSFROMCHAR and
// EM_CHARFROMPOS answer and where WM_LBUTTONDOWN finds the character clicked.
//
// Messages answered:
//   WM_SETTEXT, WM_GETTEXT, WM_GETTEXTLENGTH  the plain text (CR line ends)
//   EM_GETLINECOUNT, EM_LINEINDEX (-1: the caret's line; -1 past the last line), EM_LINELENGTH
//   (of the line holding the character; -1: the caret's), EM_EXLINEFROMCHAR, EM_LINEFROMCHAR
//   EM_EXSETSEL, EM_EXGETSEL, EM_SETSEL, EM_GETSEL  (cpMin 0 and cpMax -1 select everything;
//       positions are clamped to the text)
//   EM_REPLACESEL  the selection replaced by the text, in the default format; the caret after it
//   WM_CLEAR       the selection removed; refused (nothing happens) while read-only
//   EM_STREAMIN    SF_TEXT | SF_UNICODE: UTF-16 read through the callback replaces the selection
//       (SFF_SELECTION) or the whole text; answers the characters read. SF_RTF is refused: nothing
//       changes, dwError is set, the refusal is logged to the standard error.
//   EM_SETCHARFORMAT  SCF_SELECTION or SCF_ALL; the CFM_ mask says which effects and whether the
//       colour change. EM_GETCHARFORMAT (SCF_SELECTION): the format of the selection's first
//       character.
//   EM_FINDTEXTEX, EM_FINDTEXTEXW  FINDTEXTEXW (the text UTF-16 either way), inside chrg (cpMax -1:
//       to the end); FR_DOWN forward (else the last match), FR_MATCHCASE, FR_WHOLEWORD (the match
//       neither begins nor ends inside a word: letters, digits, "_"). The match's first character,
//       -1 when none; chrgText gets the match.
//   EM_SETEVENTMASK (answers the old mask), EM_GETEVENTMASK, EM_SETOPTIONS (ECOOP_SET, _OR, _AND,
//       _XOR; answers the new options), EM_GETOPTIONS, EM_SETREADONLY (ECO_READONLY)
//   EM_POSFROMCHAR (wParam a POINTL, lParam the character), EM_CHARFROMPOS (lParam a POINTL)
//   WM_LBUTTONDOWN  with ENM_LINK in the event mask, a click on a character with the link effect
//       sends the parent WM_NOTIFY EN_LINK (ENLINK: msg, wParam, lParam as clicked; chrg the run of
//       link characters around the one clicked)
//
// An embedded object (the platform's OLE objects) is one character, U+FFFC, with the image it
// shows recorded (ui::InsertRichEditPicture).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"

inline constexpr UINT EM_GETSEL = 0x00B0;
inline constexpr UINT EM_SETSEL = 0x00B1;
inline constexpr UINT EM_GETLINECOUNT = 0x00BA;
inline constexpr UINT EM_LINEINDEX = 0x00BB;
inline constexpr UINT EM_LINELENGTH = 0x00C1;
inline constexpr UINT EM_REPLACESEL = 0x00C2;
inline constexpr UINT EM_LINEFROMCHAR = 0x00C9;
inline constexpr UINT EM_SETREADONLY = 0x00CF;
inline constexpr UINT EM_POSFROMCHAR = 0x00D6;
inline constexpr UINT EM_CHARFROMPOS = 0x00D7;
inline constexpr UINT WM_CLEAR = 0x0303;

inline constexpr UINT EM_EXGETSEL = WM_USER + 52;
inline constexpr UINT EM_EXLINEFROMCHAR = WM_USER + 54;
inline constexpr UINT EM_EXSETSEL = WM_USER + 55;
inline constexpr UINT EM_GETCHARFORMAT = WM_USER + 58;
inline constexpr UINT EM_GETEVENTMASK = WM_USER + 59;
inline constexpr UINT EM_SETCHARFORMAT = WM_USER + 68;
inline constexpr UINT EM_SETEVENTMASK = WM_USER + 69;
inline constexpr UINT EM_STREAMIN = WM_USER + 73;
inline constexpr UINT EM_SETOPTIONS = WM_USER + 77;
inline constexpr UINT EM_GETOPTIONS = WM_USER + 78;
inline constexpr UINT EM_FINDTEXTEX = WM_USER + 79;
inline constexpr UINT EM_FINDTEXTEXW = WM_USER + 124;

inline constexpr UINT EN_LINK = 0x070B;
inline constexpr DWORD ENM_LINK = 0x04000000;

// EM_SETOPTIONS.
inline constexpr WPARAM ECOOP_SET = 1;
inline constexpr WPARAM ECOOP_OR = 2;
inline constexpr WPARAM ECOOP_AND = 3;
inline constexpr WPARAM ECOOP_XOR = 4;
inline constexpr DWORD ECO_AUTOVSCROLL = 0x00000040;
inline constexpr DWORD ECO_AUTOHSCROLL = 0x00000080;
inline constexpr DWORD ECO_READONLY = 0x00000800;

// Character formats.
inline constexpr DWORD CFM_BOLD = 0x00000001;
inline constexpr DWORD CFM_ITALIC = 0x00000002;
inline constexpr DWORD CFM_UNDERLINE = 0x00000004;
inline constexpr DWORD CFM_STRIKEOUT = 0x00000008;
inline constexpr DWORD CFM_PROTECTED = 0x00000010;
inline constexpr DWORD CFM_LINK = 0x00000020;
inline constexpr DWORD CFM_COLOR = 0x40000000;
inline constexpr DWORD CFE_BOLD = 0x00000001;
inline constexpr DWORD CFE_ITALIC = 0x00000002;
inline constexpr DWORD CFE_UNDERLINE = 0x00000004;
inline constexpr DWORD CFE_STRIKEOUT = 0x00000008;
inline constexpr DWORD CFE_PROTECTED = 0x00000010;
inline constexpr DWORD CFE_LINK = 0x00000020;
inline constexpr DWORD CFE_AUTOCOLOR = 0x40000000;
inline constexpr WPARAM SCF_SELECTION = 0x0001;
inline constexpr WPARAM SCF_ALL = 0x0004;

struct CHARFORMATW {
    UINT cbSize;
    DWORD dwMask;
    DWORD dwEffects;
    LONG yHeight;
    LONG yOffset;
    COLORREF crTextColor;
    BYTE bCharSet;
    BYTE bPitchAndFamily;
    WCHAR szFaceName[32];
};

struct CHARRANGE {
    LONG cpMin;
    LONG cpMax;
};

struct POINTL {
    LONG x;
    LONG y;
};

// EM_FINDTEXTEX.
inline constexpr WPARAM FR_DOWN = 0x00000001;
inline constexpr WPARAM FR_WHOLEWORD = 0x00000002;
inline constexpr WPARAM FR_MATCHCASE = 0x00000004;
struct FINDTEXTEXW {
    CHARRANGE chrg;
    LPCWSTR lpstrText;
    CHARRANGE chrgText;
};

// EM_STREAMIN.
inline constexpr WPARAM SF_TEXT = 0x0001;
inline constexpr WPARAM SF_RTF = 0x0002;
inline constexpr WPARAM SF_UNICODE = 0x0010;
inline constexpr WPARAM SFF_SELECTION = 0x8000;
using EDITSTREAMCALLBACK = DWORD (*)(std::uintptr_t cookie, BYTE* buffer, LONG size, LONG* read);
struct EDITSTREAM {
    std::uintptr_t dwCookie;
    DWORD dwError;
    EDITSTREAMCALLBACK pfnCallback;
};

struct ENLINK {
    NMHDR nmhdr;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    CHARRANGE chrg;
};

// The character an embedded object stands on.
inline constexpr char16_t WCH_EMBEDDING = 0xFFFC;

namespace ui {

// One character as the control holds it.
struct RichEditChar {
    char16_t character = 0;
    DWORD effects = 0;  // CFE_ bits
    COLORREF colour = 0;
    UINT picture = 0;  // the image an embedded object shows (its bitmap's resource number)
};

// What the control holds, read from any thread; false when the window is no rich edit control.
bool ReadRichEdit(HWND control, std::vector<RichEditChar>* characters);
// Inserts an embedded object showing bitmap `bitmapId` in place of the selection (the caret then
// after it), in the default format. False, and nothing changes, for a window that is no rich
// edit control. Called on the control's thread.
bool InsertRichEditPicture(HWND control, UINT bitmapId);

}  // namespace ui
