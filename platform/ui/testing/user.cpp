#include "platform/ui/testing/user.h"

#include <algorithm>
#include <thread>

#include "platform/ui/list_controls.h"

namespace ui::test {

namespace {

template <class Condition>
bool PollUntil(Condition condition, std::chrono::milliseconds limit) {
    // The first looks follow each other closely (a dialog usually shows within milliseconds);
    // a long wait looks every 16 ms, so a watcher left running through a whole command costs
    // next to nothing.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    return true;
}

}  // namespace

HWND WaitForDialog(int templateId, std::chrono::milliseconds limit) {
    HWND found = nullptr;
    PollUntil([&] { return (found = FindDialog(templateId)) != nullptr; }, limit);
    return found;
}

HWND WaitForDialogUntil(int templateId, const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
    HWND found = nullptr;
    PollUntil([&] { return stop || (found = FindDialog(templateId)) != nullptr; }, limit);
    return found;
}

bool WaitForWindowGone(HWND window, std::chrono::milliseconds limit) {
    return PollUntil([&] { return !IsWindow(window); }, limit);
}

int OpenDialogCount() {
    return DialogCount();
}

bool ReadProgress(HWND dialog, int controlId, ProgressState* state) {
    HWND control = GetDlgItem(dialog, controlId);
    return control != nullptr && ReadProgressState(control, state);
}

bool IsControlEnabled(HWND dialog, int controlId) {
    HWND control = GetDlgItem(dialog, controlId);
    return control != nullptr && IsWindowEnabled(control);
}

bool IsCloseGrayed(HWND dialog) {
    const UINT state = GetMenuState(GetSystemMenu(dialog, FALSE), SC_CLOSE, MF_BYCOMMAND);
    return state != 0xFFFFFFFFu && (state & (MF_GRAYED | MF_DISABLED)) != 0;
}

bool PressButton(HWND dialog, int controlId) {
    HWND button = GetDlgItem(dialog, controlId);
    if (button == nullptr || !IsWindowEnabled(button) || !IsWindowEnabled(dialog)) {
        return false;
    }
    // A check box turns over on its own thread, in order with what the dialog does before (a
    // dialog that sets its boxes itself does not undo the click).
    if (IsCheckBox(button)) {
        return PostMessageW(button, BM_CLICK, 0, 0) != FALSE;
    }
    return PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(controlId), BN_CLICKED),
                        reinterpret_cast<LPARAM>(button)) != FALSE;
}

bool IsChecked(HWND dialog, int controlId) {
    HWND box = GetDlgItem(dialog, controlId);
    return box != nullptr && IsCheckBoxChecked(box);
}

bool ClickSpin(HWND dialog, int controlId, int delta) {
    HWND control = GetDlgItem(dialog, controlId);
    if (control == nullptr || !IsWindowEnabled(control) || !IsWindowEnabled(dialog)) {
        return false;
    }
    return ClickUpDown(control, delta);
}

bool CloseFromWindowMenu(HWND dialog) {
    HMENU menu = GetSystemMenu(dialog, FALSE);
    if (menu == nullptr || IsCloseGrayed(dialog)) {
        return false;
    }
    return PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0) != FALSE;
}

bool TypeText(HWND dialog, int controlId, std::u16string_view text) {
    HWND field = GetDlgItem(dialog, controlId);
    if (field == nullptr || !IsWindowEnabled(field) || !IsWindowEnabled(dialog)) {
        return false;
    }
    // As a person types: through the field's thread, in order with the other actions.
    if (TypeIntoEdit(field, text)) {
        // A person sees the text before acting again; the owning thread itself cannot wait.
        if (!IsOwnWindow(field)) {
            PollUntil([&] { return !IsTypingPending(field) || !IsWindow(field); }, std::chrono::seconds(10));
        }
        return true;
    }
    const std::u16string value(text);
    bool editable = false;
    if (IsComboBox(field, &editable)) {
        // A combo box's edit field keeps its text on the box's thread, which takes it in turn.
        return editable && SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value.c_str())) != 0;
    }
    return DefWindowProcW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value.c_str())) != 0;
}

bool ChooseComboItem(HWND dialog, int controlId, std::u16string_view text) {
    HWND box = GetDlgItem(dialog, controlId);
    if (box == nullptr || !IsComboBox(box, nullptr) || !IsWindowEnabled(box) || !IsWindowEnabled(dialog)) {
        return false;
    }
    const std::u16string wanted(text);
    const LRESULT item = SendMessageW(box, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                      reinterpret_cast<LPARAM>(wanted.c_str()));
    if (item == CB_ERR || SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(item), 0) != item) {
        return false;
    }
    return PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(controlId), CBN_SELCHANGE),
                        reinterpret_cast<LPARAM>(box)) != FALSE;
}

bool LeaveField(HWND dialog, int controlId) {
    HWND field = GetDlgItem(dialog, controlId);
    if (field == nullptr || !IsWindowEnabled(field) || !IsWindowEnabled(dialog)) {
        return false;
    }
    return PostMessageW(field, WM_KILLFOCUS, 0, 0) != FALSE;
}

bool ReadText(HWND dialog, int controlId, std::u16string* text) {
    HWND control = GetDlgItem(dialog, controlId);
    if (control == nullptr) {
        return false;
    }
    if (IsComboBox(control, nullptr)) {
        // What the box shows (its edit field or its selected item), asked of its thread.
        const auto length = static_cast<std::size_t>(SendMessageW(control, WM_GETTEXTLENGTH, 0, 0));
        text->assign(length + 1, u'\0');
        const auto copied = static_cast<std::size_t>(
            SendMessageW(control, WM_GETTEXT, static_cast<WPARAM>(text->size()), reinterpret_cast<LPARAM>(text->data())));
        text->resize(std::min(copied, length));
        return true;
    }
    const auto length = static_cast<std::size_t>(DefWindowProcW(control, WM_GETTEXTLENGTH, 0, 0));
    text->assign(length + 1, u'\0');
    const auto copied = static_cast<std::size_t>(
        DefWindowProcW(control, WM_GETTEXT, static_cast<WPARAM>(text->size()), reinterpret_cast<LPARAM>(text->data())));
    text->resize(std::min(copied, length));
    if ((ControlStyle(control) & ES_PASSWORD) != 0) {
        text->assign(text->size(), u'*');
    }
    return true;
}

int FocusedControl(HWND dialog) {
    HWND focus = ::GetFocus();
    return focus != nullptr && GetParent(focus) == dialog ? GetDlgCtrlID(focus) : 0;
}

}  // namespace ui::test
