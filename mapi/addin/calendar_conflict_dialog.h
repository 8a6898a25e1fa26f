// The calendar options conflict dialog (template 227): both sides' options in a list of four rows
// (zone, first day, work days, working hours), a radio button to keep the host's options (1239)
// and one to take the server's (1240); the buttons a side whose zone is not found cannot use are
// disabled. The choice: 8 nothing (also Cancel), 4 keep the host's, 2 take the server's.
#pragma once

#include "mapi/addin/calendar_options_check.h"
#include "platform/ui/dialog.h"

namespace sorvan {

inline constexpr int kChoiceNothing = 8;
inline constexpr int kChoiceKeepOutlook = 4;
inline constexpr int kChoiceTakeServer = 2;

class CCalOptionsConflict : public CDialog {
public:
    static constexpr UINT IDD = 227;
    static constexpr int kLabel = 1219;
    static constexpr int kList = 1241;
    static constexpr int kKeepOutlook = 1239;
    static constexpr int kTakeServer = 1240;

    // The dialog fills each record's timeZoneName (UTF-8) with the name it shows.
    CCalOptionsConflict(OutlookCalendarOptions* outlook, OutlookCalendarOptions* server, bool outlookNotFound,
                        bool serverNotFound, int* choice, CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    OutlookCalendarOptions* outlook_;
    OutlookCalendarOptions* server_;
    bool outlookNotFound_;
    bool serverNotFound_;
    int* choice_;
};

// Registers template 227 (once).
void RegisterCalendarConflictTemplate();

}  // namespace sorvan
