// The add-in's side of AddinServices (mapi/protocol/runtime/addin_services.h): balloons go to the
// process's tray icon (CSorvanTrayIcon::ShowBalloon), the quota's warning text is QuotaPercent's
// warning form. The provider library installs it at start-up, so that the logon's, the connection
// checker's and the synchroniser's balloons reach the tray.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "mapi/protocol/runtime/addin_services.h"

namespace sorvan {

class CSorvanTrayIcon;

class TrayAddinServices : public AddinServices {
public:
    // `tray` (not owned): null means the process's icon, made on the first balloon.
    explicit TrayAddinServices(CSorvanTrayIcon* tray = nullptr) : tray_(tray) {}

    void ShowBalloon(const std::string& title, const std::string& text, int icon, int category, bool force,
                     int phase) override;
    std::uint32_t QuotaPercent(std::uint32_t used, std::uint32_t limit, std::string* text) override;
    int OutlookVersionLevel() override { return kOutlookVersionUnknown; }

    // Until the add-in connection is built, the process's icon is connected by the first balloon
    // that finds a store-side wrapper (CMsgStoreWrapper::FindInstance), as the connection will do
    // on Outlook's UI thread: the icon added (main icon, id 1, product title) and shown, and the
    // category filter read from the wrapper's profile. No reference to the store is kept here, so
    // that a logoff lets it go. ForgetConnection undoes it (the runtime's stop).
    void ForgetConnection();

private:
    void ConnectTray(CSorvanTrayIcon* tray);

    CSorvanTrayIcon* tray_;
    std::mutex connectLock_;
    bool connected_ = false;
};

// The provider runtime's start-up step once the main cron's workers run: installs the process's
// TrayAddinServices and attaches the tray icon's channels to the main cron. The stop step
// detaches them (before the cron stops) and removes the services.
void InstallTrayServices();
void RemoveTrayServices();

}  // namespace sorvan
