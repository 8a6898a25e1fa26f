// The built-in controls (buttons, check boxes, static texts, edit fields, up-down controls, progress
// bars) and the dialog templates that
// stand in for dialog resources: a template names the controls a dialog gets, by control id and
// kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/window.h"
#include "platform/win32/resource.h"

// Progress bar messages.
inline constexpr UINT PBM_SETRANGE = WM_USER + 1;    // 0x0401
inline constexpr UINT PBM_SETPOS = WM_USER + 2;      // 0x0402
inline constexpr UINT PBM_DELTAPOS = WM_USER + 3;    // 0x0403
inline constexpr UINT PBM_SETSTEP = WM_USER + 4;     // 0x0404
inline constexpr UINT PBM_STEPIT = WM_USER + 5;      // 0x0405
inline constexpr UINT PBM_SETRANGE32 = WM_USER + 6;  // 0x0406
inline constexpr UINT PBM_GETRANGE = WM_USER + 7;    // 0x0407
inline constexpr UINT PBM_GETPOS = WM_USER + 8;      // 0x0408


// A static control's click (the high word of WM_COMMAND's wParam), sent to its parent.
inline constexpr UINT STN_CLICKED = 0;

// Edit control style: the field shows a mask in place of each character.
inline constexpr DWORD ES_PASSWORD = 0x0020;

// Edit field messages and the notifications of a changed text and of a field the user left (the
// high word of WM_COMMAND's wParam, sent to the field's parent; an edit field tells EN_KILLFOCUS
// when it gets WM_KILLFOCUS).
inline constexpr UINT EM_LIMITTEXT = 0x00C5;
inline constexpr UINT EM_GETLIMITTEXT = 0x00D5;
inline constexpr UINT EN_CHANGE = 0x0300;
inline constexpr UINT EN_KILLFOCUS = 0x0200;

// Check box messages and states.
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr UINT BST_UNCHECKED = 0;
inline constexpr UINT BST_CHECKED = 1;

// Notifications of common controls to their parent: lParam points to an NMHDR (or a larger record
// that begins with one), wParam is the control id.
inline constexpr UINT WM_NOTIFY = 0x004E;
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
// An up-down control is about to move: iDelta is the step the user asked for.
inline constexpr UINT UDN_DELTAPOS = static_cast<UINT>(-722);
struct NMUPDOWN {
    NMHDR hdr;
    int iPos;
    int iDelta;
};

struct PBRANGE {
    int iLow;
    int iHigh;
};

namespace ui {

// The list controls (combo box, list box, list view, date-time picker) are in list_controls.h,
// tabs and tooltips in tab_control.h.
enum class ControlKind {
    kButton,
    kStatic,
    kProgressBar,
    kEdit,
    kCheckBox,
    kUpDown,
    kComboBox,
    kListBox,
    kListView,
    kDateTimePicker,
    kRadioButton,  // its style is its group's number: a click unchecks the other radio buttons of the group
    kTab,
    kToolTip,
    kRichEdit,  // rich_edit.h
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    DWORD style = 0;  // ES_PASSWORD for an edit field
    std::u16string text = {};  // the control's first text (a button's or a static's)
};

// Creates a control of the calling thread's window `parent`.
//
// A progress bar starts with the range 0..100, the position 0 and the step 10 and answers the
// PBM_ messages: PBM_SETPOS (clamped to the range), PBM_DELTAPOS and PBM_STEPIT return the
// previous position; past the top of the range PBM_STEPIT starts over from the bottom;
// PBM_SETRANGE and PBM_SETRANGE32 return the previous range as MAKELPARAM(low, high) and clamp the
// position; PBM_GETRANGE returns the low end when wParam is nonzero, else the high end, and fills
// the PBRANGE that lParam points to, when given.
//
// Static texts and edit fields keep their text as every window does (DefWindowProcW); the owner
// of a password field reads its text like any other. `style` is kept for edit fields.
//
// An edit field tells its parent of every change of its text, whether set with WM_SETTEXT or
// typed (a WM_COMMAND with EN_CHANGE and the field's id, sent by the field's thread). Typing
// reaches the field through its thread's queue, in order with the user's other actions.
// EM_LIMITTEXT limits what the user may type (0: the largest limit), not what WM_SETTEXT sets;
// the limit starts at 32767. A check box answers BM_GETCHECK and BM_SETCHECK; a click of the
// user (BM_CLICK, through the box's thread) turns it over before the parent hears BN_CLICKED.
// An up-down control tells its parent of a click of the user with WM_NOTIFY UDN_DELTAPOS
// (NMUPDOWN, iPos 0).
HWND CreateControl(HWND parent, int id, ControlKind kind, DWORD style = 0);
// The style an edit field was created with; 0 for other windows.
DWORD ControlStyle(HWND control);

// Dialog templates, process-wide. Registering a template id again replaces its controls.
void RegisterDialogTemplate(int templateId, std::vector<ControlTemplate> controls);
// False when no template has the id.
bool FindDialogTemplate(int templateId, std::vector<ControlTemplate>* controls);
// A template's size: the dialog window gets it when it is made (MoveWindow to 0,0); none: empty.
void SetDialogTemplateSize(int templateId, int width, int height);
bool FindDialogTemplateSize(int templateId, int* width, int* height);

// What the scripted user does to controls of another thread (platform/ui/testing): a text typed
// into an edit field (cut at its limit; the field's thread takes it in, then its parent hears
// EN_CHANGE); a check box turned over at once; a click on an up-down control, which the
// control's thread turns into UDN_DELTAPOS. False for a control of another kind.
bool TypeIntoEdit(HWND field, std::u16string_view text);
// Whether typed text still waits for the field's thread.
bool IsTypingPending(HWND field);
std::uint32_t EditLimit(HWND field);
bool IsCheckBox(HWND control);
bool IsCheckBoxChecked(HWND control);
bool IsUpDown(HWND control);
bool ClickUpDown(HWND control, int delta);

// A progress bar's state, read from any thread without going through its owner.
struct ProgressState {
    int low = 0;
    int high = 0;
    int position = 0;
    int step = 0;
};
// False when the window is not a progress bar.
bool ReadProgressState(HWND control, ProgressState* state);


}  // namespace ui

// The check state of the dialog's check box `id` (BST_UNCHECKED when there is none).
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);

// The control that has the keyboard focus (one for the process in this stand-in); SetFocus
// returns the one that had it, null for none or when `window` does not exist.
HWND SetFocus(HWND window);
HWND GetFocus();

