// Headless windows: the few window calls our dialogs make, without a screen.
//
// A window belongs to the thread that created it, and every thread that owns windows has one
// message queue. SendMessageW from the owning thread calls the window's procedure directly; from
// another thread it queues the message for the owner and blocks until the owner has processed
// it (inside its GetMessageW) and returns the procedure's result. PostMessageW queues and
// returns. A window stops taking messages from other threads as soon as its destruction starts:
// sends then waiting, and later ones, return 0 at once, before the window hears WM_DESTROY. So a
// window may, while it is being destroyed, wait for another thread that is itself blocked
// sending to it. When a thread ends, the windows it still owns go too (without WM_DESTROY: the
// objects behind their procedures may have gone already), and their waiting senders get 0.
//
// The platform's window classes and resources do not exist here. A window is created with a
// procedure (ui::CreateHeadlessWindow), controls with a built-in kind (controls.h), and dialogs
// from a registered template (controls.h, dialog.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/types.h"

struct HWND__;
using HWND = HWND__*;
struct HMENU__;
using HMENU = HMENU__*;

using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;


inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_GETICON = 0x007F;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_MBUTTONDBLCLK = 0x0209;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// WM_SYSCOMMAND commands (the low four bits of wParam are the system's own).
inline constexpr UINT SC_MOVE = 0xF010;
inline constexpr UINT SC_CLOSE = 0xF060;

// Menu item flags.
inline constexpr UINT MF_BYCOMMAND = 0x0000;
inline constexpr UINT MF_ENABLED = 0x0000;
inline constexpr UINT MF_GRAYED = 0x0001;
inline constexpr UINT MF_DISABLED = 0x0002;
inline constexpr UINT MF_BYPOSITION = 0x0400;

// Dialog command ids.
// WM_SETICON and WM_GETICON: which of the window's two icons.
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Button notifications (the high word of WM_COMMAND's wParam).
inline constexpr UINT BN_CLICKED = 0;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

constexpr WORD LOWORD(std::uintptr_t value) {
    return static_cast<WORD>(value & 0xFFFF);
}
constexpr WORD HIWORD(std::uintptr_t value) {
    return static_cast<WORD>((value >> 16) & 0xFFFF);
}
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
    return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
constexpr LPARAM MAKELPARAM(WORD low, WORD high) {
    return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

struct POINT {
    LONG x;
    LONG y;
};

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

// Sends to a window of the calling thread call its procedure; to another thread's window, wait
// until that thread has processed the message. 0 for a window that does not exist (last error
// ERROR_INVALID_WINDOW_HANDLE) or is being destroyed.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues the message for the window's thread. FALSE for a window that does not exist or is being
// destroyed (ERROR_INVALID_WINDOW_HANDLE).
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Processes the messages sent to the calling thread's windows, then takes the next posted one;
// waits while there is none. Only a null window filter and no message range are supported.
// Always TRUE (there is no WM_QUIT here).
BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax);
// PeekMessageW: what GetMessageW would take, without waiting; FALSE when there is nothing. With
// PM_NOREMOVE a posted message stays queued (a due timer stays due). Messages sent to the
// thread's windows are processed first, as GetMessageW does.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);

// Thread messages: queued for the thread's queue with no window (GetMessageW hands them out like
// any other; DispatchMessageW does nothing with them). FALSE with ERROR_INVALID_THREAD_ID for a
// thread that has no queue (it never made a window, hook or message call) or has ended.
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_INVALID_HOOK_HANDLE = 1404;
inline constexpr DWORD ERROR_INVALID_HOOK_FILTER = 1426;
BOOL PostThreadMessageW(DWORD thread, UINT message, WPARAM wParam, LPARAM lParam);

// Message hooks: only WH_GETMESSAGE of one thread (a thread id of 0, for every thread, is
// refused). The hooks of a thread are called, newest first, each time GetMessageW or PeekMessageW
// hands out a message: code HC_ACTION, wParam PM_REMOVE or PM_NOREMOVE, lParam the MSG. A hook
// passes on with CallNextHookEx, which calls the next older one (0 after the last). Hooks run
// outside the windows' lock; a thread's hooks go when it ends.
struct HHOOK__;
using HHOOK = HHOOK__*;
struct HMODULE__;
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);
inline constexpr int WH_GETMESSAGE = 3;
inline constexpr int HC_ACTION = 0;
HHOOK SetWindowsHookExW(int kind, HOOKPROC procedure, HMODULE__* module, DWORD thread);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

// Window timers. A timer belongs to its window's thread: SetTimer and KillTimer from another
// thread fail with ERROR_ACCESS_DENIED (so do they on a window that does not exist, with
// ERROR_INVALID_WINDOW_HANDLE). When the thread finds no sent or posted message, a due timer
// gives a WM_TIMER (wParam the timer id) and falls due again one interval after it was taken: a
// late timer gives one message, not one per interval missed. Intervals below 10 ms count as
// 10 ms. Setting a timer id again restarts it with the new interval. Timer procedures are not
// supported (ERROR_INVALID_PARAMETER). Destroying the window ends its timers. Time is the timer
// clock's (ui::SetTimerClock).
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT interval, void* timerProc);
BOOL KillTimer(HWND window, UINT_PTR id);

// Calls the procedure of the message's window (on the calling thread, which must own it); 0
// when the window has gone.
LRESULT DispatchMessageW(const MSG* message);
// What a procedure answers for a message it does not handle: 0 for every message here.
// The default handling: WM_SETTEXT keeps the window's text (lParam a UTF-16 text, null for none;
// TRUE), WM_GETTEXT copies at most wParam - 1 characters of it and a terminator to lParam and
// returns the characters copied, WM_GETTEXTLENGTH its length; WM_SETICON keeps the big (wParam
// ICON_BIG) or small icon lParam and returns the one it replaces, WM_GETICON returns it. Every
// other message: 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// WM_SETTEXT, WM_GETTEXT and WM_GETTEXTLENGTH sent to the window.
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR buffer, int bufferMax);
int GetWindowTextLengthW(HWND window);
// SetWindowTextW of the dialog's control `id`; FALSE when there is none.
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
// The whole window text of the dialog's control `id` (GetWindowTextW); empty when there is none.
std::u16string DialogItemText(HWND dialog, int id);
// SetDlgItemTextW of `text`.
BOOL SetDialogItemText(HWND dialog, int id, const std::u16string& text);

// Destroys the window and its children. Only the owning thread may (ERROR_ACCESS_DENIED
// otherwise). Messages from other threads are refused from the start; then the window and its
// children hear WM_DESTROY, parents first; then their handles are invalid.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
HWND GetParent(HWND window);
// The child with control id `id`; null with ERROR_INVALID_WINDOW_HANDLE when there is none.
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND window);

// The window's property list: values by name, kept until they are removed or the window is
// destroyed, readable from any thread. Names compare without regard to ASCII case; a name below
// 0x10000 is an atom, compared by its number. SetPropW: FALSE with ERROR_INVALID_WINDOW_HANDLE for
// an unknown window, ERROR_INVALID_PARAMETER for a null name. GetPropW: the value, null when there
// is none. RemovePropW: the value, which the list no longer holds; null when there was none.
BOOL SetPropW(HWND window, LPCWSTR name, HANDLE data);
HANDLE GetPropW(HWND window, LPCWSTR name);
HANDLE RemovePropW(HWND window, LPCWSTR name);

// Returns whether the window was disabled before the call.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
// Returns whether the window was visible before the call.
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);

// Window geometry: a window's rectangle in its parent's client coordinates, as the last MoveWindow
// set it (empty at first); its client rectangle is as large, from 0,0. Nothing is drawn, so
// RedrawWindow only checks the window.
inline constexpr UINT RDW_INVALIDATE = 0x0001;
inline constexpr UINT RDW_ERASE = 0x0004;
inline constexpr UINT RDW_UPDATENOW = 0x0100;
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
BOOL GetWindowRect(HWND window, RECT* rect);
BOOL GetClientRect(HWND window, RECT* rect);
BOOL RedrawWindow(HWND window, const RECT* update, void* region, UINT flags);

// The window's system menu (Move, Close). `revert` restores its items' states and returns null.
HMENU GetSystemMenu(HWND window, BOOL revert);
// The item's previous state (MF_ENABLED, MF_GRAYED, MF_DISABLED), or -1 when it does not exist.
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
// The item's state flags, or 0xFFFFFFFF when it does not exist.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);

// Stand-in helpers the platform does not have.
namespace ui {

using WindowProcedure = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Creates a window of the calling thread. A child (non-null parent, which the calling thread
// must own) carries the control id. The procedure is called on the owning thread only.
HWND CreateHeadlessWindow(HWND parent, int controlId, WindowProcedure procedure);

// Marks a top-level window as a dialog made from template `templateId` (-1: none), for the
// inspection calls below.
void SetDialogTemplate(HWND window, int templateId);
// A visible dialog made from `templateId`, or null.
HWND FindDialog(int templateId);
// How many dialogs exist (created and not yet destroyed, visible or not).
int DialogCount();
// Whether the calling thread owns the window.
bool IsOwnWindow(HWND window);
// Every window without a parent that is not being destroyed.
std::vector<HWND> TopLevelWindows();
// The window's children, in the order they were made.
std::vector<HWND> ChildWindows(HWND parent);

// The timers' clock for the whole process, in milliseconds: empty brings back the steady clock.
// Returns the one replaced. After moving an injected clock, TimerClockMoved wakes the threads
// that wait for a timer.
std::function<std::int64_t()> SetTimerClock(std::function<std::int64_t()> nowMillis);
void TimerClockMoved();
std::int64_t TimerNow();
// How many timers the window has.
int TimerCount(HWND window);

}  // namespace ui
