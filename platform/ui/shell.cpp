/*
 * Plays the desktop shell in memory: tray icons, registered message numbers, the cursor point and
 * the foreground window live in one ShellState. Functions that touch it fetch it through Shell()
 * and hold its mutex while they do. That mutex is not recursive, so code that calls another of
 * these functions, or the host's predicate, lets the lock go first. The ui::test functions return
 * copies of the recorded calls and icons, and set up failures, restarts and cursor moves for later
 * calls.
 */
#include "platform/ui/shell.h"

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/win32/error.h"

namespace {

// The lock guards the other fields. Copies of this code in different libraries reach the same
// object through a void pointer, so they must agree on this layout.
struct ShellState {
    std::mutex lock;
    std::vector<ui::test::ShellCall> calls;
    std::vector<ui::test::ShellIcon> icons;
    // Calls of Shell_NotifyIconW still to fail; a call rejected for its record's size does not use
    // one up.
    int failures = 0;
    // Entries are not erased: the next number comes from the map's size, so a removal would hand
    // out a number already in use.
    std::map<std::u16string, UINT> messages;
    POINT cursor{100, 100};
    HWND foreground = nullptr;
    std::function<bool()> hostForeground;  // SetHostForegroundPredicate's; empty: the default
};

}  // namespace

// This copy's shell, exported (as the windows are) so that a loaded library's copy uses the
// program's.
extern "C" __attribute__((visibility("default"))) void* SorvanProcessShell() {
    // Created on the first call and not deleted, so it stays valid while static objects are
    // destroyed at exit.
    static auto* state = new ShellState;
    return state;
}

namespace {

ShellState& Shell() {
    // The lookup runs once for this copy of the code; later calls reuse the pointer.
    static ShellState* state = [] {
        using Get = void* (*)();
        const auto program = reinterpret_cast<Get>(::dlsym(RTLD_DEFAULT, "SorvanProcessShell"));
        // A failed lookup leaves a message pending for dlerror. It is consumed here, and this
        // copy's own state is used instead.
        if (program == nullptr) {
            (void)::dlerror();
            (void)::dlerror();
        }
        return static_cast<ShellState*>(program != nullptr ? program() : SorvanProcessShell());
    }();
    return *state;
}

// A text field read up to its terminator or its end.
template <std::size_t N>
std::u16string FieldText(const WCHAR (&field)[N]) {
    // Without a terminator the search stops at field + N, so a full 64-unit title yields 64
    // characters and nothing past the field is read.
    const auto* end = std::find(field, field + N, u'\0');
    return std::u16string(field, end);
}

}  // namespace

// Copies the record first, then under the lock decides the result, applies the flagged fields to
// the icon and logs the call. A null or short record returns before all that, so it is neither
// logged nor counted as a planned failure.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
    if (data == nullptr || data->cbSize < NOTIFYICONDATAW_V3_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ui::test::ShellCall call;
    call.message = message;
    call.window = data->hWnd;
    call.id = data->uID;
    call.flags = data->uFlags;
    call.callbackMessage = data->uCallbackMessage;
    call.icon = data->hIcon;
    // Named by this copy, which made the icon.
    call.iconName = win32::ImageName(data->hIcon);
    call.tip = FieldText(data->szTip);
    call.state = data->dwState;
    call.stateMask = data->dwStateMask;
    // The balloon is kept only in the call log; ShellIcon has no fields for it.
    if ((data->uFlags & NIF_INFO) != 0) {
        call.infoTitle = FieldText(data->szInfoTitle);
        call.info = FieldText(data->szInfo);
        call.infoFlags = data->dwInfoFlags;
        call.timeout = data->uTimeout;
    }
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    auto found = std::find_if(shell.icons.begin(), shell.icons.end(), [&](const ui::test::ShellIcon& icon) {
        return icon.window == data->hWnd && icon.id == data->uID;
    });
    bool ok = shell.failures == 0;
    // A planned failure is spent whatever the message is: with 2 pending, two calls fail and the
    // third is judged normally.
    if (shell.failures > 0) {
        --shell.failures;
    }
    if (ok) {
        switch (message) {
            case NIM_ADD:
                ok = found == shell.icons.end();
                if (ok) {
                    ui::test::ShellIcon added;
                    added.window = data->hWnd;
                    added.id = data->uID;
                    shell.icons.push_back(std::move(added));
                    // push_back may reallocate and invalidate the iterator, so it is pointed at
                    // the new icon for the field updates below.
                    found = shell.icons.end() - 1;
                }
                break;
            case NIM_MODIFY:
            case NIM_DELETE:
                ok = found != shell.icons.end();
                break;
            default:
                ok = false;
        }
    }
    if (ok && message == NIM_DELETE) {
        shell.icons.erase(found);
    } else if (ok) {
        // Here found refers to a real icon, since ok rules out end(). Fields whose flag is missing
        // keep their earlier values.
        if ((data->uFlags & NIF_MESSAGE) != 0) {
            found->callbackMessage = data->uCallbackMessage;
        }
        if ((data->uFlags & NIF_ICON) != 0) {
            found->icon = data->hIcon;
            found->iconName = call.iconName;
        }
        if ((data->uFlags & NIF_TIP) != 0) {
            found->tip = call.tip;
        }
        // The mask says which state bits count: NIS_HIDDEN in dwState without the same bit in the
        // mask changes nothing.
        if ((data->uFlags & NIF_STATE) != 0 && (data->dwStateMask & NIS_HIDDEN) != 0) {
            found->hidden = (data->dwState & NIS_HIDDEN) != 0;
        }
    }
    call.result = ok ? TRUE : FALSE;
    shell.calls.push_back(std::move(call));
    if (!ok) {
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    return ok ? TRUE : FALSE;
}

UINT RegisterWindowMessageW(LPCWSTR name) {
    if (name == nullptr || *name == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    // emplace leaves a known name's entry alone and the offered number is dropped. The first name
    // gets 0xC000, the second 0xC001.
    const auto [entry, added] =
        shell.messages.emplace(std::u16string(name), static_cast<UINT>(0xC000 + shell.messages.size()));
    return entry->second;
}

BOOL GetCursorPos(POINT* point) {
    if (point == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    *point = shell.cursor;
    return TRUE;
}

BOOL SetForegroundWindow(HWND window) {
    if (!IsWindow(window)) {
        return FALSE;
    }
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    shell.foreground = window;
    return TRUE;
}

HWND GetForegroundWindow() {
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    return shell.foreground;
}

namespace ui {

void SetHostForegroundPredicate(std::function<bool()> predicate) {
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    shell.hostForeground = std::move(predicate);
}

bool HostOwnsForeground() {
    std::function<bool()> predicate;
    {
        ShellState& shell = Shell();
        std::lock_guard guard(shell.lock);
        // Copied, so that another thread replacing the predicate cannot destroy the one about to
        // run.
        predicate = shell.hostForeground;
    }
    // Called outside the lock: the host's predicate may ask the windows in turn.
    return predicate ? predicate() : GetForegroundWindow() != nullptr;
}

}  // namespace ui

namespace ui::test {

std::vector<ShellCall> ShellCalls() {
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    return shell.calls;
}

void ClearShellCalls() {
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    shell.calls.clear();
}

std::vector<ShellIcon> ShellIcons() {
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    return shell.icons;
}

void FailShellCalls(int count) {
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    // Replaces what is left of an earlier count rather than adding to it; a negative count means
    // none.
    shell.failures = std::max(count, 0);
}

void RestartShell() {
    {
        ShellState& shell = Shell();
        std::lock_guard guard(shell.lock);
        // The lock ends with this block because RegisterWindowMessageW takes it again and would
        // deadlock.
        shell.icons.clear();
    }
    const UINT taskbarCreated = RegisterWindowMessageW(u"TaskbarCreated");
    // The icons are gone before the messages are posted, so a window that answers with NIM_ADD is
    // not refused as a duplicate.
    for (HWND window : ui::TopLevelWindows()) {
        PostMessageW(window, taskbarCreated, 0, 0);
    }
}

void SetCursorPoint(POINT point) {
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    shell.cursor = point;
}

}  // namespace ui::test
