// What the server protocol client needs of the Outlook add-in: the tray icon's balloons, the
// quota percentage with its warning text, and the Outlook version the add-in recorded when
// Outlook loaded it. The add-in installs its implementation at start-up; until then (and in
// programs without the add-in) balloons are dropped, the percentage is computed here and no
// Outlook version is known. Tests install recorders.
#pragma once

#include <cstdint>
#include <string>

namespace sorvan {

// Balloon icons.
inline constexpr int kBalloonIconInformation = 1;
inline constexpr int kBalloonIconWarning = 2;
inline constexpr int kBalloonIconError = 3;

// Balloon categories: the user enables each on its own.
inline constexpr int kBalloonSyncInformation = 1;
inline constexpr int kBalloonPassword = 2;
inline constexpr int kBalloonConnection = 4;
inline constexpr int kBalloonQuota = 8;

// Phases of the connection balloons (category kBalloonConnection); 0 for the others.
inline constexpr int kBalloonPhaseNone = 0;
inline constexpr int kBalloonPhaseReconnecting = 1;
inline constexpr int kBalloonPhaseLost = 2;
inline constexpr int kBalloonPhaseRestored = 3;

// The Outlook versions the add-in records (OutlookVersionLevel); kOutlookVersionUnknown when no
// add-in recorded one.
inline constexpr int kOutlookVersionUnknown = -1;

class AddinServices {
public:
    AddinServices() = default;
    AddinServices(const AddinServices&) = delete;
    AddinServices& operator=(const AddinServices&) = delete;
    virtual ~AddinServices() = default;

    // Shows a balloon (texts UTF-8) when the user enabled its category; without `force`, one
    // equal to the last is not repeated. For kBalloonConnection the phase drives the tray icon.
    virtual void ShowBalloon(const std::string& title, const std::string& text, int icon, int category,
                             bool force, int phase) = 0;
    // used * 100 / limit (0 for a limit of 0); with `text`, also the quota balloon's text.
    virtual std::uint32_t QuotaPercent(std::uint32_t used, std::uint32_t limit, std::string* text) = 0;
    // 0 Outlook 2003, 1 2007, 2 2010, 3 2013, 4 2016, 5 another version; kOutlookVersionUnknown.
    virtual int OutlookVersionLevel() = 0;
    // Asks the add-in to run one of its actions on Outlook's UI thread (2: after a connection
    // check while every side is connected). Nothing by default.
    virtual void RequestUIThreadAction(int /*action*/) {}
};

// Installs `services` (not owned; null removes them) and returns the ones replaced.
AddinServices* SetAddinServices(AddinServices* services);

// Through the installed services, or the defaults described at the head of the file.
void ShowTrayBalloon(const std::string& title, const std::string& text, int icon, int category, bool force,
                     int phase);
std::uint32_t QuotaPercent(std::uint32_t used, std::uint32_t limit, std::string* text);
int GetOutlookVersionLevel();
// Nothing without the add-in.
void RequestUIThreadAction(int action);

// The default computation: used * 100 / limit in 64 bits (0 for a limit of 0), and the text
// "Your mailbox is <n>% full.".
std::uint32_t DefaultQuotaPercent(std::uint32_t used, std::uint32_t limit, std::string* text);

}  // namespace sorvan
