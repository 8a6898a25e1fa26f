#include "mapi/common/profile/service_dialogs.h"

#include <filesystem>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/accountinfo/account_info_launcher.h"
#include "mapi/common/profile/profile_internal.h"
#include "mapi/common/profile/service_paths.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/language_library.h"
#include "mapi/runtime/process_values.h"
#include "mapi/runtime/provider_startup.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/message_box.h"
#include "platform/win32/sync.h"
#include "platform/win32/temp_path.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr int kFieldLimit = 128;
constexpr DWORD kConfigMutexWaitMs = 1000;
// A silent host must not freeze the dialog for the connection's usual 15 minutes.
constexpr std::int32_t kDialogIoTimeoutMs = 30000;
// Posted to the autodiscovery dialog when there is nothing to discover with.
constexpr UINT kFinishAtOnce = WM_APP + 0x237;

// The text with each "%s" replaced by the next argument.
std::u16string Formatted(std::uint32_t id, std::initializer_list<std::u16string> arguments) {
    const std::u16string format = ServiceTextUtf16(id);
    std::u16string out;
    auto next = arguments.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u's') {
            if (next != arguments.end()) {
                out += *next++;
            }
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

std::u16string ProductTitleWide() {
    return win32::Utf8ToUtf16(ProductTitle());
}

std::u16string StoreTitle() {
    std::u16string title = BrandingTextWide(BrandingText::kStoreTitle);
    return title.empty() ? ProductTitleWide() : title;
}

int Box(HWND owner, const std::u16string& text, UINT type) {
    const std::u16string caption = ProductTitleWide();
    return MessageBoxW(owner, text.c_str(), caption.c_str(), type);
}

bool Checked(HWND dialog, int id) {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}

void Check(HWND dialog, int id, bool on) {
    CheckDlgButton(dialog, id, on ? BST_CHECKED : BST_UNCHECKED);
}

void Enable(HWND dialog, int id, bool on) {
    if (HWND control = GetDlgItem(dialog, id); control != nullptr) {
        EnableWindow(control, on ? TRUE : FALSE);
    }
}

void Limit(HWND dialog, int id, std::size_t characters) {
    if (HWND control = GetDlgItem(dialog, id); control != nullptr) {
        SendMessageW(control, EM_LIMITTEXT, characters, 0);
    }
}

// The nineteen values the property object holds (MAPI_UNICODE).
ServiceSettings ReadHeld(CUIMAPIProp* prop) {
    ServicePropTagArray tags;
    ULONG count = 0;
    LPSPropValue values = nullptr;
    ServiceSettings held;
    if (SUCCEEDED(prop->GetProps(tags.Get(), MAPI_UNICODE, &count, &values)) && values != nullptr &&
        count == static_cast<ULONG>(kServicePropCount)) {
        held = ReadServiceSettings(values);
    }
    MAPIFreeBuffer(values);
    return held;
}

// The nineteen values into the property object; a missing one stays missing (the object refuses
// a PT_ERROR value).
void WriteHeld(CUIMAPIProp* prop, const ServiceSettings& settings) {
    SPropValue values[kServicePropCount];
    WriteServiceSettings(settings, values);
    LPSPropProblemArray problems = nullptr;
    (void)prop->SetProps(kServicePropCount, values, &problems);
    MAPIFreeBuffer(problems);
}

std::u16string Cut(const std::u16string& text) {
    return text.substr(0, kFieldLimit);
}

bool FileExists(const std::u16string& path) {
    std::error_code failed;
    return std::filesystem::is_regular_file(win32::Utf16ToUtf8(path), failed);
}

}  // namespace

void RegisterServiceDialogTemplates() {
    using ui::ControlKind;
    ui::RegisterDialogTemplate(static_cast<int>(kConfigDialogTemplate),
                               {{kConfigServerField, ControlKind::kEdit},
                                {kConfigPortField, ControlKind::kEdit},
                                {kConfigTlsBox, ControlKind::kCheckBox},
                                {kConfigAccountField, ControlKind::kEdit},
                                {kConfigPasswordField, ControlKind::kEdit, ES_PASSWORD},
                                {kConfigRememberBox, ControlKind::kCheckBox},
                                {kConfigSecureAuthBox, ControlKind::kCheckBox},
                                {kConfigGssapiBox, ControlKind::kCheckBox},
                                {kConfigAutoConfigBox, ControlKind::kCheckBox},
                                {kConfigCachedBox, ControlKind::kCheckBox},
                                {kConfigPstField, ControlKind::kEdit},
                                {kConfigBrowseButton, ControlKind::kButton},
                                {kConfigIntervalField, ControlKind::kEdit},
                                {kConfigIntervalSpin, ControlKind::kUpDown},
                                {kConfigTestButton, ControlKind::kButton},
                                {kConfigAccountInfoButton, ControlKind::kButton},
                                {IDOK, ControlKind::kButton},
                                {IDCANCEL, ControlKind::kButton}});
    ui::RegisterDialogTemplate(static_cast<int>(kLogonDialogTemplate),
                               {{kLogonAccountField, ControlKind::kEdit},
                                {kLogonPasswordField, ControlKind::kEdit, ES_PASSWORD},
                                {kLogonRememberBox, ControlKind::kCheckBox},
                                {IDOK, ControlKind::kButton},
                                {IDCANCEL, ControlKind::kButton}});
    ui::RegisterDialogTemplate(static_cast<int>(kAutodiscoveryTemplate),
                               {{kDiscoveryAddressField, ControlKind::kEdit},
                                {kDiscoveryPasswordField, ControlKind::kEdit, ES_PASSWORD},
                                {kDiscoveryButton, ControlKind::kButton},
                                {kDiscoveryStatus, ControlKind::kStatic},
                                {IDOK, ControlKind::kButton},
                                {kDiscoveryFinishButton, ControlKind::kButton, 0, u"Set up manually"}});
}

// ---- The configuration dialog ----

CMsgServiceConfigDlg::CMsgServiceConfigDlg(ProfileContext* context, CUIMAPIProp* prop, const std::string& profileName,
                                           CWnd* parent)
    : CDialog(kConfigDialogTemplate, parent), context_(context), prop_(prop), held_(ReadHeld(prop)),
      profile_(SanitiseProfileName(win32::Utf8ToUtf16(profileName))) {}

BOOL CMsgServiceConfigDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const std::u16string caption = Formatted(kTextConfigCaption, {BrandingTextWide(BrandingText::kBrandName),
                                                                  BrandingTextWide(BrandingText::kProductWord)});
    SetWindowTextW(m_hWnd, caption.c_str());
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(BrandingIcon()));
    for (const int field : {kConfigServerField, kConfigPortField, kConfigAccountField, kConfigPasswordField}) {
        Limit(m_hWnd, field, kFieldLimit);
    }
    folders_ = UserPstFolders(BrandingTextWide(BrandingText::kOfflineFileStem));
    state_ = InitConfigDialog(held_, profile_, folders_);
    ShowState();
    return TRUE;
}

void CMsgServiceConfigDlg::ReadControls() {
    state_.server = DialogItemText(m_hWnd, kConfigServerField);
    state_.port = DialogItemText(m_hWnd, kConfigPortField);
    state_.account = DialogItemText(m_hWnd, kConfigAccountField);
    state_.password = DialogItemText(m_hWnd, kConfigPasswordField);
    state_.pstPath = DialogItemText(m_hWnd, kConfigPstField);
    state_.interval = DialogItemText(m_hWnd, kConfigIntervalField);
    state_.tls = Checked(m_hWnd, kConfigTlsBox);
    state_.remember = Checked(m_hWnd, kConfigRememberBox);
    state_.secureAuth = Checked(m_hWnd, kConfigSecureAuthBox);
    state_.gssapi = Checked(m_hWnd, kConfigGssapiBox);
    state_.autoConfig = Checked(m_hWnd, kConfigAutoConfigBox);
    state_.cached = Checked(m_hWnd, kConfigCachedBox);
}

void CMsgServiceConfigDlg::ShowState() {
    showing_ = true;
    const std::pair<int, const std::u16string*> texts[] = {
        {kConfigServerField, &state_.server},     {kConfigPortField, &state_.port},
        {kConfigAccountField, &state_.account},   {kConfigPasswordField, &state_.password},
        {kConfigPstField, &state_.pstPath},       {kConfigIntervalField, &state_.interval}};
    for (const auto& [id, text] : texts) {
        if (DialogItemText(m_hWnd, id) != *text) {
            SetDialogItemText(m_hWnd, id, *text);
        }
    }
    const std::pair<int, bool> boxes[] = {{kConfigTlsBox, state_.tls},         {kConfigRememberBox, state_.remember},
                                          {kConfigSecureAuthBox, state_.secureAuth}, {kConfigGssapiBox, state_.gssapi},
                                          {kConfigAutoConfigBox, state_.autoConfig}, {kConfigCachedBox, state_.cached}};
    for (const auto& [id, on] : boxes) {
        Check(m_hWnd, id, on);
    }
    for (const int id : {kConfigPasswordField, kConfigAccountField, kConfigRememberBox, kConfigSecureAuthBox}) {
        Enable(m_hWnd, id, state_.credentialsEnabled);
    }
    for (const int id : {kConfigIntervalField, kConfigIntervalSpin, kConfigBrowseButton}) {
        Enable(m_hWnd, id, state_.cachedControlsEnabled);
    }
    Enable(m_hWnd, kConfigPstField, state_.pstPathEnabled);
    showing_ = false;
}

LRESULT CMsgServiceConfigDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) != IDOK && LOWORD(wParam) != IDCANCEL) {
        if (!showing_) {
            OnCommand(LOWORD(wParam), HIWORD(wParam));
        }
        return 0;
    }
    if (message == WM_NOTIFY && lParam != 0) {
        const auto* change = reinterpret_cast<const NMUPDOWN*>(lParam);
        if (change->hdr.code == UDN_DELTAPOS && change->hdr.idFrom == static_cast<UINT_PTR>(kConfigIntervalSpin)) {
            ReadControls();
            OnIntervalSpin(state_, change->iDelta);
            ShowState();
            return 1;  // the field holds the value; the control keeps no position of its own
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

void CMsgServiceConfigDlg::OnCommand(int control, int notification) {
    if (notification == EN_CHANGE) {
        if (control == kConfigAccountField) {
            ReadControls();
            OnAccountChanged(state_, profile_, folders_);
            ShowState();
        }
        return;
    }
    if (notification != BN_CLICKED) {
        return;
    }
    switch (control) {
        case kConfigGssapiBox:
            ReadControls();
            OnGssapiClicked(state_);
            ShowState();
            break;
        case kConfigCachedBox:
            ReadControls();
            OnCachedClicked(state_);
            ShowState();
            break;
        case kConfigTlsBox:
            ReadControls();
            OnTlsClicked(state_);
            ShowState();
            break;
        case kConfigBrowseButton:
            Browse();
            break;
        case kConfigTestButton:
            ConnectAndLogon(false);
            break;
        case kConfigAccountInfoButton:
            ConnectAndLogon(true);
            break;
        default:
            break;
    }
}

void CMsgServiceConfigDlg::Browse() {
    ReadControls();
    CFileDialog dialog(FALSE, u"pst", state_.pstPath.c_str(), OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY,
                       u"PST Files (*.pst)|*.pst||", this, 4096);
    if (dialog.DoModal() != IDOK) {
        return;
    }
    const std::u16string chosen = dialog.GetPathName();
    // The existing file is not deleted here: a later cancel would lose it. The service entry
    // replaces it after it saved the values that name it.
    OnPstChosen(state_, chosen, FileExists(chosen));
    ShowState();
}

void CMsgServiceConfigDlg::ConnectAndLogon(bool editor) {
    if (context_ == nullptr) {
        return;
    }
    context_->SetConnectCancelled(false);
    ReadControls();
    const std::optional<ConnectionTestRequest> request = BuildConnectionTest(state_);
    if (!request.has_value()) {
        return;
    }
    ConnectionSettings settings;
    settings.context = context_;
    settings.host = Cut(request->server);
    settings.port = request->port;
    settings.tls = request->tls ? 1 : 0;
    settings.user = Cut(request->account);
    settings.password = Cut(request->password);
    settings.authenticationMethod = static_cast<std::int16_t>(request->authType);
    settings.trust = ProfileTrust(context_->ProfileName());
    // The stub takes the dialog's settings only when they name a server and an account.
    std::unique_ptr<CImapStub> stub = settings.IsComplete() ? std::make_unique<CImapStub>(context_, settings)
                                                            : std::make_unique<CImapStub>(context_);
    stub->SetIoTimeout(kDialogIoTimeoutMs);
    const HRESULT connected = stub->ConnectToServer(settings.host.c_str(), settings.port, settings.tls);
    HRESULT logon = connected;
    if (SUCCEEDED(connected)) {
        std::uint32_t validity = static_cast<std::uint32_t>(-1);
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        logon = stub->Logon(settings.user.c_str(), settings.password.c_str(), &validity, &first, &second);
    }
    LogInfo("settings dialog %s: connect %s, logon %s", editor ? "account information" : "connection test",
            FormatResult(connected).Text(), FormatResult(logon).Text());
    if (editor && SUCCEEDED(connected) && logon == S_OK) {
        AccountInfoLauncher launcher(stub.get());
        (void)launcher.EditAccountInformation();
        return;
    }
    const TestMessage message = ConnectionTestMessage(SUCCEEDED(connected), logon);
    if (editor && message.text == kTextTestWorked) {
        return;
    }
    const std::u16string text = message.text == kTextTestCannotConnect
                                    ? Formatted(message.text, {StoreTitle()})
                                    : ServiceTextUtf16(message.text);
    Box(m_hWnd, text, MB_OK | message.icon);
}

void CMsgServiceConfigDlg::OnOK() {
    ReadControls();
    const ConfigOutcome outcome = CollectConfigValues(state_, ReadHeld(prop_));
    if (outcome.failingControl != 0) {
        ::SetFocus(GetDlgItem(outcome.failingControl));
        Box(m_hWnd, ServiceTextUtf16(kTextFieldRequired), MB_OK | MB_ICONWARNING);
        return;
    }
    WriteHeld(prop_, outcome.values);
    replacedPstFile_ = state_.replacedPstFile == state_.pstPath ? state_.replacedPstFile : std::u16string();
    EndDialog(IDOK);
}

// ---- The logon dialog ----

CMsgServiceLogonDlg::CMsgServiceLogonDlg(ProfileContext* context, CUIMAPIProp* prop, CWnd* parent)
    : CDialog(kLogonDialogTemplate, parent), prop_(prop), held_(ReadHeld(prop)) {}

BOOL CMsgServiceLogonDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const std::u16string caption = ServiceTextUtf16(kTextLogonCaption);
    SetWindowTextW(m_hWnd, caption.c_str());
    SetBrandingIcons(m_hWnd);
    Limit(m_hWnd, kLogonAccountField, kFieldLimit);
    Limit(m_hWnd, kLogonPasswordField, kFieldLimit);
    const LogonDialogState state = InitLogonDialog(held_);
    SetDialogItemText(m_hWnd, kLogonAccountField, state.account);
    Check(m_hWnd, kLogonRememberBox, state.remember);
    return TRUE;
}

void CMsgServiceLogonDlg::OnOK() {
    LogonDialogState state;
    state.account = DialogItemText(m_hWnd, kLogonAccountField);
    state.password = DialogItemText(m_hWnd, kLogonPasswordField);
    state.remember = Checked(m_hWnd, kLogonRememberBox);
    const ConfigOutcome outcome = CollectLogonValues(state, held_);
    if (outcome.failingControl != 0) {
        ::SetFocus(GetDlgItem(outcome.failingControl));
        Box(m_hWnd, ServiceTextUtf16(kTextFieldRequired), MB_OK | MB_ICONWARNING);
        return;
    }
    WriteHeld(prop_, outcome.values);
    EndDialog(IDOK);
}

// ---- The autodiscovery dialog ----

CAutodiscoveryDlg::CAutodiscoveryDlg(ProfileContext* context, CUIMAPIProp* prop, const std::string& profileName,
                                     CWnd* parent)
    : CDialog(kAutodiscoveryTemplate, parent), context_(context), prop_(prop), profileName_(profileName),
      held_(ReadHeld(prop)), profile_(SanitiseProfileName(win32::Utf8ToUtf16(profileName))) {}

CAutodiscoveryDlg::~CAutodiscoveryDlg() {
    if (library_ != nullptr) {
        FreeLibrary(library_);
    }
}

BOOL CAutodiscoveryDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(BrandingIcon()));
    SetDialogItemText(m_hWnd, kDiscoveryStatus, u"");
    Limit(m_hWnd, kDiscoveryAddressField, kAutodiscoveryInputMax);
    Limit(m_hWnd, kDiscoveryPasswordField, kAutodiscoveryInputMax);
    const std::string path = AutodiscoveryLibraryPath(GetInstallPath());
    if (!path.empty()) {
        library_ = LoadLibraryA(path.c_str());
    }
    if (library_ != nullptr) {
        discover_ = win32::ProcAs<AutodiscoveryServerExFunction>(GetProcAddress(library_, "AutodiscoveryServerEx"));
    }
    if (discover_ == nullptr) {
        LogInfo("autodiscovery: no library at \"%s\"; the settings are entered by hand", path.c_str());
        PostMessage(kFinishAtOnce);
    }
    return TRUE;
}

LRESULT CAutodiscoveryDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kFinishAtOnce) {
        Finish();
        return 0;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == kDiscoveryButton && HIWORD(wParam) == BN_CLICKED) {
        Discover();
        return 0;
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

void CAutodiscoveryDlg::Discover() {
    SetDialogItemText(m_hWnd, kDiscoveryStatus, u"");
    const std::u16string address = DialogItemText(m_hWnd, kDiscoveryAddressField);
    const std::u16string password = DialogItemText(m_hWnd, kDiscoveryPasswordField);
    if (!WriteAutodiscoveryRequest(buffer_, address, password)) {
        Box(m_hWnd, ServiceTextUtf16(kTextDiscoveryNeedsBoth), MB_OK | MB_ICONERROR);
        return;
    }
    if (discover_ == nullptr) {
        return;
    }
    SetDialogItemText(m_hWnd, kDiscoveryStatus, ServiceTextUtf16(kTextDiscovering));
    const int returned = discover_(buffer_.data());
    AutodiscoveryResult result;
    if (!ReadAutodiscoveryResult(buffer_, returned, &result)) {
        LogInfo("autodiscovery: no usable settings (the library answered %d)", returned);
        SetDialogItemText(m_hWnd, kDiscoveryStatus, ServiceTextUtf16(kTextDiscoveryFailed));
        return;
    }
    SetDialogItemText(m_hWnd, kDiscoveryStatus, ServiceTextUtf16(kTextDiscovered));
    if (!result.displayName.empty()) {
        SetDialogItemText(m_hWnd, kDiscoveryAddressField, result.displayName);
    }
    for (const int id : {kDiscoveryAddressField, kDiscoveryPasswordField, kDiscoveryButton}) {
        Enable(m_hWnd, id, false);
    }
    SetDialogItemText(m_hWnd, kDiscoveryFinishButton, ServiceTextUtf16(kTextDiscoveredButton));
    discovered_ = true;
    result_ = std::move(result);
    address_ = address.substr(0, kAutodiscoveryInputMax);
    password_ = password.substr(0, kAutodiscoveryInputMax);
}

void CAutodiscoveryDlg::OnOK() {
    Finish();
}

void CAutodiscoveryDlg::OnCancel() {
    Finish();
}

void CAutodiscoveryDlg::Finish() {
    if (discovered_) {
        std::u16string host(result_.host.size() + 1, u'\0');
        const int converted = MultiByteToWideChar(CP_ACP, 0, result_.host.data(), static_cast<int>(result_.host.size()),
                                                  host.data(), static_cast<int>(host.size()));
        host.resize(converted > 0 ? static_cast<std::size_t>(converted) : 0);
        const PstFolders folders = UserPstFolders(BrandingTextWide(BrandingText::kOfflineFileStem));
        WriteHeld(prop_, ApplyDiscovery(result_, host, address_, password_, profile_, folders, ReadHeld(prop_)));
        EndDialog(IDOK);
        return;
    }
    ShowWindow(m_hWnd, SW_HIDE);
    CMsgServiceConfigDlg config(context_, prop_, profileName_, this);
    const INT_PTR result = config.DoModal();
    replacedPstFile_ = config.ReplacedPstFile();
    EndDialog(result == IDOK ? IDOK : IDCANCEL);
}

// ---- The runners ----

namespace {

enum class DialogKind { kConfiguration, kLogon };

HRESULT RunServiceDialog(ServiceUIContext& ui, DialogKind kind) {
    HANDLE mutex = ProfileContext::GetServiceConfigMutex();
    const DWORD waited = mutex != nullptr ? WaitForSingleObject(mutex, kConfigMutexWaitMs) : WAIT_TIMEOUT;
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        (void)ShowServiceMessage(ui.parentWindow, kTextServiceBusy, MB_OK | MB_ICONERROR);
        return MAPI_E_BUSY;
    }
    ProviderAllocationRoutines routines = StartedAllocationRoutines();
    if (routines.allocateBuffer == nullptr || routines.allocateMore == nullptr || routines.freeBuffer == nullptr) {
        routines = {MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer};
    }
    CUIMAPIProp* prop = nullptr;
    HRESULT hr = CUIMAPIProp::Create(ui.readOnly, routines.allocateBuffer, routines.allocateMore, routines.freeBuffer,
                                     &prop);
    if (SUCCEEDED(hr) && ui.values != nullptr && *ui.values != nullptr) {
        LPSPropProblemArray problems = nullptr;
        (void)prop->SetProps(kServicePropCount, *ui.values, &problems);
        MAPIFreeBuffer(problems);
    }
    if (SUCCEEDED(hr)) {
        RegisterServiceDialogTemplates();
        INT_PTR result = IDCANCEL;
        if (kind == DialogKind::kLogon) {
            CMsgServiceLogonDlg dialog(ui.context, prop);
            result = dialog.DoModal();
        } else if (ui.mapiContext == MSG_SERVICE_CREATE) {
            CAutodiscoveryDlg dialog(ui.context, prop, ui.profileName);
            result = dialog.DoModal();
            ui.replacedPstFile = dialog.ReplacedPstFile();
        } else {
            CMsgServiceConfigDlg dialog(ui.context, prop, ui.profileName);
            result = dialog.DoModal();
            ui.replacedPstFile = dialog.ReplacedPstFile();
        }
        if (result == IDOK) {
            ServicePropTagArray tags;
            ULONG count = 0;
            LPSPropValue edited = nullptr;
            hr = prop->GetProps(tags.Get(), MAPI_UNICODE, &count, &edited);
            if (SUCCEEDED(hr) && edited != nullptr && ui.values != nullptr) {
                MAPIFreeBuffer(*ui.values);
                *ui.values = edited;
                hr = S_OK;
            } else {
                MAPIFreeBuffer(edited);
                hr = FAILED(hr) ? hr : E_FAIL;
            }
        } else {
            hr = result == IDCANCEL || result == IDABORT ? MAPI_E_USER_CANCEL : E_FAIL;
            ui.replacedPstFile.clear();
        }
        prop->Release();
    }
    ReleaseMutex(mutex);
    return hr;
}

}  // namespace

HRESULT ServiceDialogRunner::ShowServiceConfigDialog(ServiceUIContext& ui) {
    return RunServiceDialog(ui, DialogKind::kConfiguration);
}

HRESULT ServiceDialogRunner::ShowServiceLogonDialog(ServiceUIContext& ui) {
    return RunServiceDialog(ui, DialogKind::kLogon);
}

void InstallServiceDialogRunner() {
    SetServiceDialogs(std::make_shared<ServiceDialogRunner>());
}

}  // namespace sorvan
