// The built-in controls (buttons, static texts, edit fields, progress bars) and the dialog templates that
// stand in for dialog resources: a template names the controls a dialog gets, by control id and
// kind.
#pragma once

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


// Edit control style: the field shows a mask in place of each character.
inline constexpr DWORD ES_PASSWORD = 0x0020;

struct PBRANGE {
    int iLow;
    int iHigh;
};

namespace ui {

enum class ControlKind { kButton, kStatic, kProgressBar, kEdit };

struct ControlTemplate {
    int id;
    ControlKind kind;
    DWORD style = 0;  // ES_PASSWORD for an edit field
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
HWND CreateControl(HWND parent, int id, ControlKind kind, DWORD style = 0);
// The style an edit field was created with; 0 for other windows.
DWORD ControlStyle(HWND control);

// Dialog templates, process-wide. Registering a template id again replaces its controls.
void RegisterDialogTemplate(int templateId, std::vector<ControlTemplate> controls);
// False when no template has the id.
bool FindDialogTemplate(int templateId, std::vector<ControlTemplate>* controls);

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

// The control that has the keyboard focus (one for the process in this stand-in); SetFocus
// returns the one that had it, null for none or when `window` does not exist.
HWND SetFocus(HWND window);
HWND GetFocus();

