/*
 * Restarts the host in two stages that run in different processes. RestartHostThread shows the
 * countdown, starts the helper and only then asks the host's window to close; the helper runs
 * RestartHostProcesses, which waits for the host, ends what is left and starts it again. Inside
 * the countdown dialog two threads cooperate: the dialog's thread publishes its window in window_,
 * the countdown thread writes the remaining seconds into it, and closing_ with its condition
 * variable tells either side that the other is finished.
 */
#include "mapi/addin/outlook_restart.h"

#include <chrono>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_strings.h"
#include "platform/ui/controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/window_class.h"
#include "platform/win32/process_control.h"
#include "platform/win32/registry.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr int kCountdownSeconds = 9;
constexpr DWORD kOpenAccess = PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
// Stands in for a name that cannot be read; it never equals the host's image name, so such a
// process is neither counted nor ended.
constexpr char kPlaceholderName[] = "<unknown>";

void ErrorBox(std::uint32_t textId, HWND owner) {
    const std::u16string text = win32::Utf8ToUtf16(LanguageText(textId));
    (void)MessageBoxW(owner, text.c_str(), u"", MB_SYSTEMMODAL | MB_ICONERROR);
}

std::string ProcessName(HANDLE process) {
    char name[261] = {};
    return GetModuleBaseNameA(process, nullptr, name, sizeof name) > 0 ? std::string(name)
                                                                       : std::string(kPlaceholderName);
}

std::vector<DWORD> ProcessIds() {
    std::vector<DWORD> ids(1024);
    DWORD needed = 0;
    if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &needed)) {
        return {};
    }
    // EnumProcesses reports bytes, not ids: 40 bytes make 10 ids of four bytes each.
    ids.resize(needed / sizeof(DWORD));
    return ids;
}

// The host's folder: the native view first, then the 32-bit one.
bool ReadHostPath(std::string* folder) {
    for (const REGSAM view : {REGSAM{0}, REGSAM{KEY_WOW64_32KEY}}) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kHostAppPathKey, 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
            continue;
        }
        char path[261] = {};
        // One byte is held back because a registry string may be stored without its terminator;
        // the zeroed array then still ends it. A longer value fails the query and the next view is
        // tried.
        DWORD size = sizeof path - 1;
        DWORD type = 0;
        const LSTATUS status =
            RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
        RegCloseKey(key);
        if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && path[0] != '\0') {
            *folder = path;
            return true;
        }
    }
    return false;
}

}  // namespace

int TerminateProcessesByName(const char* name) {
    int ended = 0;
    for (const DWORD id : ProcessIds()) {
        // Id 0 is the system's idle process, which cannot be opened.
        if (id == 0) {
            continue;
        }
        HANDLE process = OpenProcess(kOpenAccess, FALSE, id);
        if (process == nullptr) {
            continue;
        }
        bool stop = false;
        if (ProcessName(process) == name) {
            if (TerminateProcess(process, 0)) {
                ++ended;
            } else {
                stop = true;
            }
        }
        (void)CloseHandle(process);
        if (stop) {
            break;
        }
    }
    return ended;
}

// Asks for no terminate right, so a process that may be read but not terminated counts here, while
// TerminateProcessesByName skips it.
int CountProcessesByName(const char* name) {
    int count = 0;
    for (const DWORD id : ProcessIds()) {
        HANDLE process =
            id != 0 ? OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id) : nullptr;
        if (process != nullptr) {
            count += ProcessName(process) == name ? 1 : 0;
            (void)CloseHandle(process);
        }
    }
    return count;
}

int RestartHostProcesses() {
    std::string folder;
    // The path is read before anything is ended: without it the host could not be started again,
    // so it is left running.
    if (!ReadHostPath(&folder)) {
        ErrorBox(kTextNoHostPath, nullptr);
        return 1;
    }
    const std::string host = folder + "\\" + kHostImageName;
    // The count is taken anew before each second, so the wait stops as soon as the last host is
    // gone and takes no time when none runs.
    for (int second = 0; second < kHostEndWaitSeconds && CountProcessesByName(kHostImageName) > 0; ++second) {
        Sleep(1000);
    }
    (void)TerminateProcessesByName(kHostImageName);
    Sleep(3000);
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = host.c_str();
    info.nShow = SW_SHOW;
    if (!ShellExecuteExA(&info)) {
        ErrorBox(kTextRestartFailed, nullptr);
        return 1;
    }
    if (info.hProcess != nullptr) {
        (void)CloseHandle(info.hProcess);
    }
    return 0;
}

// Destroying a joinable std::thread ends the program, so a countdown still running, as after an
// exception out of DoModal, is told to stop and joined.
CRestartDialog::~CRestartDialog() {
    if (countdown_.joinable()) {
        Close();
        countdown_.join();
    }
}

BOOL CRestartDialog::OnInitDialog() {
    (void)CDialog::OnInitDialog();
    SetBrandingIcons(m_hWnd);
    const std::u16string title = BrandingTextWide(BrandingText::kProductTitle);
    (void)SetWindowTextW(m_hWnd, title.c_str());
    // Stored last: from here on the countdown thread may write to the dialog's controls.
    window_.store(m_hWnd);
    return TRUE;
}

void CRestartDialog::RunCountdown() {
    countdown_ = std::thread([this] { Countdown(); });
    (void)DoModal();
    // Needed when the dialog could not be made, since no button handler has set the flag then;
    // otherwise it repeats harmlessly. Without it the join could wait forever.
    Close();
    countdown_.join();
}

void CRestartDialog::Countdown() {
    // The modal loop may not have made the window yet; a dialog that cannot be made ends the wait
    // through the closing flag that RunCountdown sets.
    while (window_.load() == nullptr && !closing_.load()) {
        std::this_thread::yield();
    }
    for (int left = kCountdownSeconds; left > 0 && !closing_.load(); --left) {
        const HWND text = ::GetDlgItem(window_.load(), kCountdownText);
        if (text != nullptr) {
            const std::u16string shown = win32::Utf8ToUtf16(LanguageText(kTextCountdown, left));
            (void)SendMessageW(text, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(shown.c_str()));
        }
        // A second as Sleep takes it, cut short when the dialog ends.
        std::unique_lock lock(closingLock_);
        (void)closingWake_.wait_for(lock, std::chrono::milliseconds(win32::SleepDuration(1000)),
                                    [this] { return closing_.load(); });
    }
    // The dialog ends on its own thread: the countdown only asks for it.
    if (!closing_.load()) {
        (void)PostMessageW(window_.load(), WM_COMMAND, IDOK, 0);
    }
}

void CRestartDialog::Close() {
    {
        // The flag changes under the lock so that the countdown cannot test it, miss the
        // notification and then sleep out its full second.
        std::lock_guard lock(closingLock_);
        closing_.store(true);
    }
    closingWake_.notify_all();
}

void CRestartDialog::OnOK() {
    // The countdown's posted IDOK and a user's click can both arrive; the second finds the flag
    // set and does nothing.
    if (!closing_.load()) {
        Close();
        CDialog::OnCancel();
    }
}

void CRestartDialog::OnCancel() {
    Close();
    CDialog::OnCancel();
}

void RestartHostThread(const std::string& modulePath, std::string* command) {
    RegisterRestartTemplate();
    // Looked up before the countdown. A null result does not stop the restart: the helper still
    // starts, and only the close request is left out.
    const HWND host = FindWindowA(kHostWindowClass, nullptr);
    {
        CRestartDialog dialog;
        dialog.RunCountdown();
    }
    // rundll32 takes the library's path and the entry's name joined by a comma.
    const std::string parameters = modulePath + ",RestartOutlook";
    if (command != nullptr) {
        *command = parameters;
    }
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NO_CONSOLE;
    info.lpFile = "rundll32";
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (ShellExecuteExA(&info)) {
        if (info.hProcess != nullptr) {
            (void)CloseHandle(info.hProcess);
        }
        // Asked only once the helper runs, so a failed start leaves the host open. SendMessageW
        // returns after the window has handled the request.
        if (host != nullptr) {
            (void)SendMessageW(host, WM_CLOSE, 0, 0);
        }
    } else {
        ErrorBox(kTextHelperFailed, host);
    }
}

void RegisterRestartTemplate() {
    // The static's initialiser runs once even when several threads call this, so the template is
    // registered a single time.
    static const bool registered = [] {
        ui::RegisterDialogTemplate(CRestartDialog::IDD,
                                   {{CRestartDialog::kCountdownText, ui::ControlKind::kStatic},
                                    {IDOK, ui::ControlKind::kButton, 0, u"OK"},
                                    {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}});
        return true;
    }();
    (void)registered;
}

}  // namespace sorvan
