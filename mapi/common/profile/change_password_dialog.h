// The change-password dialog: the current password typed again, the new one twice.
#pragma once

#include <string>

#include "platform/mapi/mapi_types.h"
#include "platform/ui/dialog.h"

namespace sorvan {

inline constexpr UINT kChangePasswordTemplate = 193;
inline constexpr int kCurrentPasswordField = 1149;
inline constexpr int kNewPasswordField = 1199;
inline constexpr int kConfirmPasswordField = 1218;
inline constexpr int kPasswordExplanation = 1219;

class CVynPassword : public CDialog {
public:
    // `current`: the password the profile holds; `newPassword` receives the new one on OK (null:
    // OK does nothing); `expired`: the password has expired (else the user changes it early,
    // which the explanation says).
    CVynPassword(std::u16string current, std::u16string* newPassword, bool expired, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;

protected:
    // Refuses a wrong current password (compared exactly), an empty field and two different new
    // passwords, each with its message, the dialog staying open; else stores the new password
    // and closes with IDOK.
    void OnOK() override;

private:
    std::u16string current_;
    std::u16string* newPassword_;
    bool expired_;
};

// Registers the dialog's template (its fields, the explanation and the two buttons).
void RegisterChangePasswordTemplate();

// The runner the logon test uses: the dialog on the calling thread.
bool RunChangePasswordDialog(ULONG_PTR parentWindow, const std::u16string& current, bool expired,
                             std::u16string* newPassword);

}  // namespace sorvan
