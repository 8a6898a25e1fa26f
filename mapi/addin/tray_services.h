// The add-in's side of AddinServices (mapi/protocol/runtime/addin_services.h): balloons go to the
// process's tray icon (CSorvanTrayIcon::ShowBalloon), the quota's warning text is QuotaPercent's
// warning form. The provider library installs it at start-up, so that the logon's, the connection
// checker's and the synchroniser's balloons reach the tray.
#pragma once

#include <cstdint>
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

private:
    CSorvanTrayIcon* tray_;
};

// The provider runtime's start-up step once the main cron's workers run: installs the process's
// TrayAddinServices and attaches the tray icon's channels to the main cron. The stop step
// detaches them (before the cron stops) and removes the services.
void InstallTrayServices();
void RemoveTrayServices();

}  // namespace sorvan
