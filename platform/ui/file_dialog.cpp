#include "platform/ui/file_dialog.h"

#include <dlfcn.h>

#include <mutex>
#include <utility>

#include "platform/win32/path.h"
#include "platform/win32/temp_path.h"
#include "platform/win32/utf.h"

namespace ui {
namespace {

struct FileDialogPolicySlot {
    std::mutex mutex;
    FileDialogPolicy policy;
};

FileDialogPolicySlot& FileDialogSlot() {
    static auto* slot = new FileDialogPolicySlot;
    return *slot;
}

std::u16string Text(LPCWSTR text) {
    return text != nullptr ? std::u16string(win32::WideView(text)) : std::u16string();
}

}  // namespace

FileDialogPolicy SetFileDialogPolicy(FileDialogPolicy policy) {
    FileDialogPolicySlot& slot = FileDialogSlot();
    std::lock_guard lock(slot.mutex);
    FileDialogPolicy previous = std::move(slot.policy);
    slot.policy = std::move(policy);
    return previous;
}

}  // namespace ui

// This copy's policy. Exported by a program built with its symbols exported, so that a library it
// loads (which carries a copy of its own, hidden) asks the program's policy, as message boxes do: a
// provider's dialog would otherwise cancel every file dialog it opens. True with the chosen name in
// `chosen`, false for Cancel.
extern "C" __attribute__((visibility("default"))) bool SorvanProcessFileDialog(const ui::FileDialogRequest* request,
                                                                              std::u16string* chosen) {
    ui::FileDialogPolicy policy;
    {
        ui::FileDialogPolicySlot& slot = ui::FileDialogSlot();
        std::lock_guard lock(slot.mutex);
        policy = slot.policy;  // called without the lock: a policy may open another dialog
    }
    std::optional<std::u16string> answer = policy ? policy(*request) : std::nullopt;
    if (!answer.has_value()) {
        return false;
    }
    *chosen = std::move(*answer);
    return true;
}

namespace {

using AskFileDialog = bool (*)(const ui::FileDialogRequest*, std::u16string*);

AskFileDialog ProgramFileDialog() {
    static const AskFileDialog program = [] {
        const auto found = reinterpret_cast<AskFileDialog>(::dlsym(RTLD_DEFAULT, "SorvanProcessFileDialog"));
        if (found == nullptr) {
            // The failed look-up's message is kept for this thread until handed out and asked
            // for once more: both here, so none is left behind.
            (void)::dlerror();
            (void)::dlerror();
        }
        return found != nullptr ? found : &SorvanProcessFileDialog;
    }();
    return program;
}

}  // namespace

CFileDialog::CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension, LPCWSTR fileName, DWORD flags,
                         LPCWSTR filter, CWnd*, DWORD size, BOOL) {
    request_.open = openFileDialog != FALSE;
    request_.defaultExtension = ui::Text(defaultExtension);
    request_.fileName = ui::Text(fileName);
    request_.flags = flags;
    request_.filter = ui::Text(filter);
    request_.maxFile = size != 0 ? size : MAX_PATH;
}

INT_PTR CFileDialog::DoModal() {
    std::u16string chosen;
    if (!ProgramFileDialog()(&request_, &chosen) || chosen.empty()) {
        return IDCANCEL;
    }
    const size_t lastPart = chosen.rfind(static_cast<char16_t>(kPathSeparator));
    const size_t dot = chosen.rfind(u'.');
    if (!request_.defaultExtension.empty() && (dot == std::u16string::npos || (lastPart != std::u16string::npos && dot < lastPart))) {
        chosen += u'.';
        chosen += request_.defaultExtension;
    }
    if (chosen.size() + 1 > request_.maxFile) {
        return IDCANCEL;
    }
    pathName_ = std::move(chosen);
    return IDOK;
}
