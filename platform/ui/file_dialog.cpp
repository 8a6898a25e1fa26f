#include "platform/ui/file_dialog.h"

#include <mutex>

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
    ui::FileDialogPolicy policy;
    {
        ui::FileDialogPolicySlot& slot = ui::FileDialogSlot();
        std::lock_guard lock(slot.mutex);
        policy = slot.policy;
    }
    std::optional<std::u16string> chosen = policy ? policy(request_) : std::nullopt;
    if (!chosen.has_value() || chosen->empty()) {
        return IDCANCEL;
    }
    const size_t lastPart = chosen->rfind(static_cast<char16_t>(kPathSeparator));
    const size_t dot = chosen->rfind(u'.');
    if (!request_.defaultExtension.empty() && (dot == std::u16string::npos || (lastPart != std::u16string::npos && dot < lastPart))) {
        *chosen += u'.';
        *chosen += request_.defaultExtension;
    }
    if (chosen->size() + 1 > request_.maxFile) {
        return IDCANCEL;
    }
    pathName_ = std::move(*chosen);
    return IDOK;
}
