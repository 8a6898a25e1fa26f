/*
 * Runs a modal dialog that takes the current password and, twice, a new one, and returns the new
 * one once its checks pass. RunChangePasswordDialog registers the template, then builds and runs
 * the dialog. OnInitDialog prepares the window, and OnOK compares the fields and writes through
 * the pointer given to the constructor, so the string behind it must outlive the dialog.
 */
#include "mapi/common/profile/change_password_dialog.h"

#include "mapi/common/profile/logon_test.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/process_values.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

void ShowRefusal(HWND owner, std::uint32_t textId) {
    // Both converted strings are kept in locals because their c_str() pointers must stay valid
    // until the box closes.
    const std::u16string text = win32::Utf8ToUtf16(ServiceText(textId));
    const std::u16string caption = win32::Utf8ToUtf16(ProductTitle());
    MessageBoxW(owner, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR | MB_SYSTEMMODAL);
}

std::u16string FieldText(HWND field) {
    const int length = GetWindowTextLengthW(field);
    // The reported length leaves out the terminator, so one more character is allocated for it.
    // The later resize cuts the text to what was really copied; a length or count of 0 gives an
    // empty string.
    std::u16string text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, u'\0');
    const int copied = GetWindowTextW(field, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return text;
}

}  // namespace

void RegisterChangePasswordTemplate() {
    ui::RegisterDialogTemplate(static_cast<int>(kChangePasswordTemplate),
                               {{kCurrentPasswordField, ui::ControlKind::kEdit, ES_PASSWORD},
                                {kNewPasswordField, ui::ControlKind::kEdit, ES_PASSWORD},
                                {kConfirmPasswordField, ui::ControlKind::kEdit, ES_PASSWORD},
                                {kPasswordExplanation, ui::ControlKind::kStatic},
                                {IDOK, ui::ControlKind::kButton},
                                {IDCANCEL, ui::ControlKind::kButton}});
}

CVynPassword::CVynPassword(std::u16string current, std::u16string* newPassword, bool expired, CWnd* parent)
    : CDialog(kChangePasswordTemplate, parent), current_(std::move(current)), newPassword_(newPassword),
      expired_(expired) {}

BOOL CVynPassword::OnInitDialog() {
    CDialog::OnInitDialog();
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(BrandingIcon()));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(BrandingIcon()));
    // For an expired password the explanation is left as the template made it.
    if (!expired_) {
        const std::u16string text = win32::Utf8ToUtf16(ServiceText(kTextEarlyChange));
        SetDlgItemTextW(m_hWnd, kPasswordExplanation, text.c_str());
    }
    ::SetFocus(GetDlgItem(kCurrentPasswordField));
    return FALSE;  // the focus is set
}

void CVynPassword::OnOK() {
    if (newPassword_ == nullptr) {
        return;
    }
    const std::u16string typed = FieldText(GetDlgItem(kCurrentPasswordField));
    const std::u16string fresh = FieldText(GetDlgItem(kNewPasswordField));
    const std::u16string confirmed = FieldText(GetDlgItem(kConfirmPasswordField));
    // The order decides the message: an empty first field counts as a wrong password when one is
    // held. typed can be empty in the second test only if current_ is empty too.
    if (typed != current_) {
        ShowRefusal(m_hWnd, kTextWrongCurrentPassword);
    } else if (typed.empty() || fresh.empty() || confirmed.empty()) {
        ShowRefusal(m_hWnd, kTextPasswordFieldEmpty);
    } else if (fresh != confirmed) {
        ShowRefusal(m_hWnd, kTextNewPasswordsDiffer);
    } else {
        *newPassword_ = fresh;
        EndDialog(IDOK);
    }
}

bool RunChangePasswordDialog(ULONG_PTR parentWindow, const std::u16string& current, bool expired,
                             std::u16string* newPassword) {
    (void)parentWindow;  // the headless dialogs have no owner window
    RegisterChangePasswordTemplate();
    // The dialog writes here, so the caller's string stays as it was on cancel. Declared before
    // the dialog, it also outlives the pointer the dialog holds.
    std::u16string result;
    CVynPassword dialog(current, &result, expired);
    if (dialog.DoModal() != IDOK) {
        return false;
    }
    *newPassword = std::move(result);
    return true;
}

}  // namespace sorvan
