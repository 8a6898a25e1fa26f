// The shell's notification area without a screen: Shell_NotifyIconW keeps the icons it was given
// and records every call, the "TaskbarCreated" broadcast can be played (ui::test::RestartShell),
// and registered window messages are numbered. Like the windows, the shell is one per process: a
// library with a copy of its own uses the program's when the program exports its symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/window.h"
#include "platform/win32/resource.h"

inline constexpr DWORD NIM_ADD = 0x00000000;
inline constexpr DWORD NIM_MODIFY = 0x00000001;
inline constexpr DWORD NIM_DELETE = 0x00000002;

inline constexpr UINT NIF_MESSAGE = 0x00000001;
inline constexpr UINT NIF_ICON = 0x00000002;
inline constexpr UINT NIF_TIP = 0x00000004;
inline constexpr UINT NIF_STATE = 0x00000008;
inline constexpr UINT NIF_INFO = 0x00000010;

inline constexpr DWORD NIS_HIDDEN = 0x00000001;

inline constexpr DWORD NIIF_NONE = 0x00000000;
inline constexpr DWORD NIIF_INFO = 0x00000001;
inline constexpr DWORD NIIF_WARNING = 0x00000002;
inline constexpr DWORD NIIF_ERROR = 0x00000003;

struct NOTIFYICONGUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    NOTIFYICONGUID guidItem;
    HICON hBalloonIcon;
};
// The size of the layout that ends with guidItem.
inline constexpr DWORD NOTIFYICONDATAW_V3_SIZE = offsetof(NOTIFYICONDATAW, hBalloonIcon);
static_assert(NOTIFYICONDATAW_V3_SIZE == 968);

// NIM_ADD of an icon (window and id) the shell shows already, and NIM_MODIFY or NIM_DELETE of one
// it does not, fail. Texts longer than their fields are read up to the field's end. A cbSize
// below NOTIFYICONDATAW_V3_SIZE fails with ERROR_INVALID_PARAMETER.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);

// The message number of `name` (0xC000 and up), the same for every caller of the process; 0 for
// an empty name.
UINT RegisterWindowMessageW(LPCWSTR name);

// Where the cursor is: a fixed point here, which tests may move (ui::test::SetCursorPoint).
BOOL GetCursorPos(POINT* point);
// Records the foreground window; FALSE for a window that does not exist.
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();

namespace ui {

// Whether the foreground window belongs to the host application's process. The host sets the
// predicate (empty: the default), one for the process like the rest of the shell's state; by
// default any foreground window counts, every window here being the process's own.
void SetHostForegroundPredicate(std::function<bool()> predicate);
bool HostOwnsForeground();

}  // namespace ui

namespace ui::test {

// One call of Shell_NotifyIconW, with the texts as given and the icon's resource name.
struct ShellCall {
    DWORD message = 0;
    HWND window = nullptr;
    UINT id = 0;
    UINT flags = 0;
    UINT callbackMessage = 0;
    HICON icon = nullptr;
    std::string iconName;
    std::u16string tip;
    DWORD state = 0;
    DWORD stateMask = 0;
    std::u16string infoTitle;
    std::u16string info;
    DWORD infoFlags = 0;
    UINT timeout = 0;
    BOOL result = FALSE;
};

// What the shell shows for one icon.
struct ShellIcon {
    HWND window = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    HICON icon = nullptr;
    std::string iconName;
    std::u16string tip;
    bool hidden = false;
};

// The calls so far, oldest first; ClearShellCalls forgets them.
std::vector<ShellCall> ShellCalls();
void ClearShellCalls();
// The icons the shell shows (hidden ones included, marked).
std::vector<ShellIcon> ShellIcons();
// The next `count` calls fail (recorded with result FALSE, nothing changed).
void FailShellCalls(int count);
// The shell starts again: it forgets its icons, then every top-level window gets the
// "TaskbarCreated" message, posted.
void RestartShell();
void SetCursorPoint(POINT point);

}  // namespace ui::test
