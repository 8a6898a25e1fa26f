/*
 * Wraps window handles in objects and runs dialogs built from registered templates. CWnd routes
 * the messages of a window it created to the virtual WindowProc, and its created_ flag decides
 * whether the destructor destroys the window. CDialog makes its window and controls first, then
 * sends WM_INITDIALOG, and either loops until EndDialog (DoModal) or leaves the messages to
 * another loop (Create). A close request travels from WM_SYSCOMMAND through WM_CLOSE to a
 * WM_COMMAND with IDCANCEL, so OnCancel is the usual way out. CProgressCtrl turns its calls into
 * messages to the bar.
 */
#include "platform/ui/dialog.h"

#include <vector>

#include "platform/win32/error.h"

// An attached window is left alone, since created_ is false for it. Derived parts are already gone
// here, so messages sent during this destruction reach CWnd's own WindowProc and OnDestroy, not
// the overrides.
CWnd::~CWnd() {
    if (created_ && m_hWnd != nullptr && ui::IsOwnWindow(m_hWnd)) {
        ::DestroyWindow(m_hWnd);
    }
}

// Refuses to replace a window already held; Detach must come first, or the old handle would be
// lost.
BOOL CWnd::Attach(HWND window) {
    if (m_hWnd != nullptr || window == nullptr) {
        return FALSE;
    }
    m_hWnd = window;
    created_ = false;
    return TRUE;
}

// The window lives on, and the caller now has to see to its destruction, because the destructor no
// longer knows of it.
HWND CWnd::Detach() {
    HWND window = m_hWnd;
    m_hWnd = nullptr;
    created_ = false;
    return window;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
}

HWND CWnd::GetDlgItem(int id) const {
    return ::GetDlgItem(m_hWnd, id);
}

BOOL CWnd::EnableWindow(BOOL enable) {
    return ::EnableWindow(m_hWnd, enable);
}

BOOL CWnd::IsWindowEnabled() const {
    return ::IsWindowEnabled(m_hWnd);
}

HMENU CWnd::GetSystemMenu(BOOL revert) const {
    return ::GetSystemMenu(m_hWnd, revert);
}

// Unlike the destructor, this also destroys an attached window. The handle is cleared only after
// success, so OnDestroy can still use m_hWnd and a failed call leaves the object as it was.
BOOL CWnd::DestroyWindow() {
    if (m_hWnd == nullptr) {
        return FALSE;
    }
    const BOOL destroyed = ::DestroyWindow(m_hWnd);
    if (destroyed) {
        m_hWnd = nullptr;
        created_ = false;
    }
    return destroyed;
}

BOOL CWnd::CreateHeadless(HWND parent, int controlId) {
    if (m_hWnd != nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    m_hWnd =
        ui::CreateHeadlessWindow(parent, controlId, [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
            // A virtual call, so a derived class's override sees the window's messages. The
            // captured pointer stays good because CWnd cannot be copied.
            return WindowProc(message, wParam, lParam);
        });
    created_ = m_hWnd != nullptr;
    return created_ ? TRUE : FALSE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        OnDestroy();
    }
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

CDialog::CDialog(UINT templateId, CWnd* parent) : templateId_(templateId), parent_(parent) {}

INT_PTR CDialog::DoModal() {
    if (m_hWnd != nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    std::vector<ui::ControlTemplate> controls;
    if (!ui::FindDialogTemplate(static_cast<int>(templateId_), &controls)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    if (!CreateFromTemplate(parent_ != nullptr ? parent_->m_hWnd : nullptr, controls)) {
        return -1;
    }
    // Both are reset before WM_INITDIALOG, so an EndDialog call from OnInitDialog counts: the
    // dialog is then never shown, the loop is skipped and its result is returned.
    ended_ = false;
    result_ = IDCANCEL;
    SendMessage(WM_INITDIALOG);
    if (!ended_ && ShowAtStart()) {
        ShowWindow(m_hWnd, SW_SHOW);
    }
    MSG message;
    // Takes every message of the thread, not just the dialog's, which is how pages made with
    // Create are served. If WM_QUIT ends the loop without EndDialog, the result stays IDCANCEL.
    while (!ended_ && GetMessageW(&message, nullptr, 0, 0)) {
        DispatchMessageW(&message);
    }
    // Also clears m_hWnd, which lets the same object run DoModal again.
    DestroyWindow();
    return result_;
}

// Uses the parent passed here, not the one given to the constructor. The page stays hidden until
// someone shows it.
BOOL CDialog::Create(CWnd* parent) {
    if (m_hWnd != nullptr || parent == nullptr || parent->m_hWnd == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    std::vector<ui::ControlTemplate> controls;
    if (!ui::FindDialogTemplate(static_cast<int>(templateId_), &controls)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return FALSE;
    }
    if (!CreateFromTemplate(parent->m_hWnd, controls)) {
        return FALSE;
    }
    SendMessage(WM_INITDIALOG);
    return TRUE;
}

bool CDialog::CreateFromTemplate(HWND parent, const std::vector<ui::ControlTemplate>& controls) {
    if (!CreateHeadless(parent, 0)) {
        return false;
    }
    ui::SetDialogTemplate(m_hWnd, static_cast<int>(templateId_));
    int width = 0;
    int height = 0;
    if (ui::FindDialogTemplateSize(static_cast<int>(templateId_), &width, &height)) {
        MoveWindow(m_hWnd, 0, 0, width, height, FALSE);
    }
    for (const ui::ControlTemplate& control : controls) {
        // A control that cannot be made is skipped and the dialog still opens, so GetDlgItem may
        // find nothing for its id.
        HWND made = ui::CreateControl(m_hWnd, control.id, control.kind, control.style);
        if (made != nullptr) {
            // A template's controls are visible from the start; a dialog may hide some.
            ShowWindow(made, SW_SHOW);
        }
        // Sent through an edit field's own procedure, the text would raise EN_CHANGE in WindowProc
        // before OnInitDialog had run.
        if (made != nullptr && !control.text.empty()) {
            // The template's text is the control's from the start: no change to tell anyone of.
            DefWindowProcW(made, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(control.text.c_str()));
        }
    }
    return true;
}

// Only marks the end; DoModal destroys the window after the current handler returns. When called
// more than once before that, the last result wins. A page made with Create has no loop that reads
// these fields, so its window stays.
void CDialog::EndDialog(int result) {
    ended_ = true;
    result_ = result;
    // Wakes the modal loop when this runs inside a message sent from another thread, which the
    // loop does not see.
    PostMessage(WM_NULL);
}

BOOL CDialog::OnInitDialog() {
    return TRUE;
}

void CDialog::OnOK() {
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            return OnInitDialog();
        case WM_COMMAND:
            // The high word is tested as well, so another notification from a control with one of
            // these ids does not end the dialog.
            if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDOK) {
                OnOK();
                return 0;
            }
            if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDCANCEL) {
                OnCancel();
                return 0;
            }
            break;
        case WM_SYSCOMMAND:
            // The system uses the low four bits of wParam itself, so they are masked off: 0xF063
            // still counts as SC_CLOSE (0xF060).
            if ((wParam & 0xFFF0) == SC_CLOSE) {
                const UINT state = GetMenuState(GetSystemMenu(FALSE), SC_CLOSE, MF_BYCOMMAND);
                // 0xFFFFFFFF means the menu has no Close item. It must be tested first, because
                // with all bits set it would otherwise look grayed.
                if (state == 0xFFFFFFFFu || (state & (MF_GRAYED | MF_DISABLED)) == 0) {
                    SendMessage(WM_CLOSE);
                }
                return 0;
            }
            break;
        case WM_CLOSE: {
            HWND cancel = ::GetDlgItem(m_hWnd, IDCANCEL);
            if (cancel == nullptr || ::IsWindowEnabled(cancel)) {
                // Sent as a button click so that overrides of WindowProc and OnCancel see the same
                // path as a press of Cancel. A dialog without that button can still be closed.
                SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
            }
            // Returns without DefWindowProcW, whose answer to WM_CLOSE is to destroy the window
            // behind the modal loop's back.
            return 0;
        }
        default:
            break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

void CProgressCtrl::SetRange32(int lower, int upper) {
    SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(lower), static_cast<LPARAM>(upper));
}

void CProgressCtrl::GetRange(int& lower, int& upper) const {
    PBRANGE range{0, 0};
    // TRUE only picks which end the message returns, and that value is ignored; both ends come
    // from the structure, which stays 0, 0 if nothing fills it.
    SendMessage(PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    lower = range.iLow;
    upper = range.iHigh;
}

// Returns the position before the call, not the one set. With the range 0..100, SetPos(150) leaves
// the bar at 100, so use GetPos to learn where it ended up.
int CProgressCtrl::SetPos(int position) {
    return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(position)));
}

int CProgressCtrl::GetPos() const {
    return static_cast<int>(SendMessage(PBM_GETPOS));
}

int CProgressCtrl::OffsetPos(int delta) {
    return static_cast<int>(SendMessage(PBM_DELTAPOS, static_cast<WPARAM>(delta)));
}

int CProgressCtrl::SetStep(int step) {
    return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(step)));
}

// Also returns the old position: on a new bar with step 10 the first call returns 0 and leaves 10.
int CProgressCtrl::StepIt() {
    return static_cast<int>(SendMessage(PBM_STEPIT));
}
