// The service's configuration, logon and autodiscovery dialogs, and the runners that show them on
// the calling thread (ServiceDialogs). Each dialog reads the nineteen values from the runner's
// CUIMAPIProp when it is made, moves texts between its controls and the models of
// config_dialog_model.h and autodiscovery_model.h, and writes the values back on OK.
#pragma once

#include <memory>
#include <string>

#include "mapi/common/profile/autodiscovery_model.h"
#include "mapi/common/profile/config_dialog_model.h"
#include "mapi/common/profile/service_entry.h"
#include "mapi/common/profile/ui_mapi_prop.h"
#include "platform/ui/dialog.h"
#include "platform/win32/loader.h"

namespace sorvan {

inline constexpr UINT kConfigDialogTemplate = 25000;
inline constexpr UINT kLogonDialogTemplate = 163;
inline constexpr UINT kAutodiscoveryTemplate = 237;

// The three dialogs' templates; the runners register them.
void RegisterServiceDialogTemplates();

class CMsgServiceConfigDlg : public CDialog {
public:
    // `prop` and `context` are borrowed for the dialog's life.
    CMsgServiceConfigDlg(ProfileContext* context, CUIMAPIProp* prop, const std::string& profileName,
                         CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    // A file the user chose in the browse dialog that exists and is the path OK stored: to be
    // replaced once the values are saved; "" for none.
    const std::u16string& ReplacedPstFile() const { return replacedPstFile_; }

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void ReadControls();
    void ShowState();
    void OnCommand(int control, int notification);
    void Browse();
    // The connection test (1209), or with `editor` the account information editor (1224).
    void ConnectAndLogon(bool editor);

    ProfileContext* context_;
    CUIMAPIProp* prop_;
    ServiceSettings held_;
    std::u16string profile_;  // sanitised
    PstFolders folders_;
    ConfigDialogState state_;
    bool showing_ = false;  // the controls are being written: their notifications are ours
    std::u16string replacedPstFile_;
};

class CMsgServiceLogonDlg : public CDialog {
public:
    // The context is not needed here; the parameter keeps the service's dialogs one form.
    CMsgServiceLogonDlg(ProfileContext* context, CUIMAPIProp* prop, CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

protected:
    void OnOK() override;

private:
    CUIMAPIProp* prop_;
    ServiceSettings held_;
};

class CAutodiscoveryDlg : public CDialog {
public:
    CAutodiscoveryDlg(ProfileContext* context, CUIMAPIProp* prop, const std::string& profileName,
                      CWnd* parent = nullptr);
    ~CAutodiscoveryDlg() override;
    BOOL OnInitDialog() override;
    const std::u16string& ReplacedPstFile() const { return replacedPstFile_; }

protected:
    void OnOK() override;
    void OnCancel() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Discover();
    // OK, button 2 or Esc: the discovered values, or the configuration dialog in place of this one.
    void Finish();

    ProfileContext* context_;
    CUIMAPIProp* prop_;
    std::string profileName_;
    ServiceSettings held_;
    std::u16string profile_;  // sanitised
    HMODULE library_ = nullptr;
    AutodiscoveryServerExFunction* discover_ = nullptr;
    AutodiscoveryBuffer buffer_{};
    bool discovered_ = false;  // the outputs of the last call were read
    AutodiscoveryResult result_;
    std::u16string address_;
    std::u16string password_;
    std::u16string replacedPstFile_;
};

// The runners over the dialogs above, for a host with a (headless) screen.
class ServiceDialogRunner : public ServiceDialogs {
public:
    HRESULT ShowServiceConfigDialog(ServiceUIContext& ui) override;
    HRESULT ShowServiceLogonDialog(ServiceUIContext& ui) override;
};

// Installs ServiceDialogRunner as the process's runners.
void InstallServiceDialogRunner();

}  // namespace sorvan
