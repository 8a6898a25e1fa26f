#include "platform/ui/message_box.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/utf.h"

namespace ui {
namespace {

struct PolicySlot {
    std::mutex mutex;
    MessageBoxPolicy policy;
};

PolicySlot& Slot() {
    static auto* slot = new PolicySlot;
    return *slot;
}

// The buttons of a button set, left to right; empty for an unknown set.
std::vector<int> Buttons(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OK: return {IDOK};
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE: return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default: return {};
    }
}

}  // namespace

MessageBoxPolicy SetMessageBoxPolicy(MessageBoxPolicy policy) {
    PolicySlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    std::swap(slot.policy, policy);
    return policy;
}

int DefaultButton(UINT type) {
    const std::vector<int> buttons = Buttons(type);
    if (buttons.empty()) {
        return 0;
    }
    const size_t wanted = (type & MB_DEFMASK) >> 8;
    return wanted < buttons.size() ? buttons[wanted] : buttons.front();
}

}  // namespace ui

// This copy's policy. Exported by a program built with its symbols exported, so that a library it
// loads (which carries a copy of its own, hidden) asks the program's policy: as on the platform,
// a process has one user to ask, and a box of a provider would otherwise go unseen.
extern "C" __attribute__((visibility("default"))) int SorvanProcessMessageBox(HWND owner, LPCWSTR text,
                                                                             LPCWSTR caption, UINT type) {
    ui::MessageBoxPolicy policy;
    {
        ui::PolicySlot& slot = ui::Slot();
        std::lock_guard lock(slot.mutex);
        policy = slot.policy;  // called without the lock: a policy may show another box
    }
    const ui::MessageBoxRequest request{owner, std::u16string(win32::WideView(text)),
                                        std::u16string(win32::WideView(caption)), type};
    return policy ? policy(request) : ui::DefaultButton(type);
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    if (ui::DefaultButton(type) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    using Ask = int (*)(HWND, LPCWSTR, LPCWSTR, UINT);
    static const Ask program = [] {
        const auto found = reinterpret_cast<Ask>(::dlsym(RTLD_DEFAULT, "SorvanProcessMessageBox"));
        return found != nullptr ? found : &SorvanProcessMessageBox;
    }();
    return program(owner, text, caption, type);
}
