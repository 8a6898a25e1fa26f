#include "mapi/addin/tray_services.h"

#include "mapi/addin/addin_connect.h"
#include "mapi/addin/quota_dialog.h"
#include "mapi/addin/sorvan_tray_icon.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/runtime/branding.h"
#include "platform/win32/utf.h"

namespace sorvan {

void TrayAddinServices::MarkConnected() {
    std::lock_guard guard(connectLock_);
    connected_ = true;
}

int TrayAddinServices::OutlookVersionLevel() {
    CConnect* instance = CConnect::Instance();
    if (instance == nullptr) {
        return kOutlookVersionUnknown;
    }
    const int level = instance->Hook() != nullptr ? instance->Hook()->Level() : kOutlookVersionUnknown;
    instance->Release();
    return level;
}

void TrayAddinServices::RequestUIThreadAction(int action) {
    (void)CConnect::RequestUIThreadAction(action);
}

void TrayAddinServices::ForgetConnection() {
    std::lock_guard guard(connectLock_);
    if (connected_) {
        CSorvanTrayIcon* tray = tray_ != nullptr ? tray_ : CSorvanTrayIcon::GetInstance();
        tray->DeleteIcon(1);
        tray->SetMessageFilter(0);
        connected_ = false;
    }
}

void TrayAddinServices::ShowBalloon(const std::string& title, const std::string& text, int icon, int category,
                                    bool force, int phase) {
    CSorvanTrayIcon* tray = tray_ != nullptr ? tray_ : CSorvanTrayIcon::GetInstance();
    (void)tray->ShowBalloon(win32::Utf8ToUtf16(title), win32::Utf8ToUtf16(text), static_cast<DWORD>(icon), category,
                            force, phase);
}

std::uint32_t TrayAddinServices::QuotaPercent(std::uint32_t used, std::uint32_t limit, std::string* text) {
    std::u16string wide;
    const std::uint32_t percent = sorvan::QuotaPercent(used, limit, QuotaForm::kWarning, text != nullptr ? &wide : nullptr);
    if (text != nullptr && !wide.empty()) {
        *text = win32::Utf16ToUtf8(wide);
    }
    return percent;
}

namespace {

TrayAddinServices* ProcessServices() {
    static auto* services = new TrayAddinServices();
    return services;
}

}  // namespace

void ConnectTrayIcon(CSorvanTrayIcon* tray, CMsgStoreWrapper* store) {
    (void)tray->AddIcon(BrandingIcon(), 1, BrandingTextWide(BrandingText::kProductTitle));
    (void)tray->ShowIcon(1);
    tray->SetStore(store);
    DWORD filter = 0;
    if (ReadMessageFilter(store, &filter)) {
        tray->SetMessageFilter(filter);
    }
    ProcessServices()->MarkConnected();
}

void InstallTrayServices() {
    CSorvanTrayIcon::GetInstance()->AttachCron(Cron::Main());
    SetAddinServices(ProcessServices());
}

void RemoveTrayServices() {
    SetAddinServices(nullptr);
    ProcessServices()->ForgetConnection();
    CSorvanTrayIcon::GetInstance()->DetachCron();
}

}  // namespace sorvan
