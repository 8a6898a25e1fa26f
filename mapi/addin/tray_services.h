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

class CMsgStoreWrapper;

class CSorvanTrayIcon;

class TrayAddinServices : public AddinServices {
public:
    // `tray` (not owned): null means the process's icon, made on the first balloon.
    explicit TrayAddinServices(CSorvanTrayIcon* tray = nullptr) : tray_(tray) {}

    void ShowBalloon(const std::string& title, const std::string& text, int icon, int category, bool force,
                     int phase) override;
    std::uint32_t QuotaPercent(std::uint32_t used, std::uint32_t limit, std::string* text) override;
    // The live add-in's version level; kOutlookVersionUnknown without an active add-in.
    int OutlookVersionLevel() override;
    // Through the live add-in (nothing without one).
    void RequestUIThreadAction(int action) override;

    // Records that the add-in's connection showed the icon; ForgetConnection (the runtime's stop)
    // deletes it again.
    void MarkConnected();
    void ForgetConnection();

private:
    CSorvanTrayIcon* tray_;
    std::mutex connectLock_;
    bool connected_ = false;
};

// The add-in's connection shows the process's icon for the store: the main icon with id 1 and the
// product title, shown, the store given to the tray, the category filter read from the store's
// profile. The runtime's stop takes the icon away again.
void ConnectTrayIcon(CSorvanTrayIcon* tray, CMsgStoreWrapper* store);

// The provider runtime's start-up step once the main cron's workers run: installs the process's
// TrayAddinServices and attaches the tray icon's channels to the main cron. The stop step
// detaches them (before the cron stops) and removes the services.
void InstallTrayServices();
void RemoveTrayServices();

}  // namespace sorvan
