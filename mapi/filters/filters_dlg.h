// SSFiltersDlg: the filters dialog. It lists the account's filters (a check box each) in one
// check list and describes the selected one in another, and lets the user switch filters on and
// off, delete them, change their order and save the set (Apply, OK); Cancel leaves the server
// untouched. The list's state and the saving live in FilterListModel; the dialog mirrors its
// rows into the list control. The add-in's filters command runs it modally on the UI thread.
#pragma once

#include "mapi/filters/UI/check_list_ctrl.h"
#include "mapi/filters/filter_list_model.h"
#include "mapi/managepermissions/com_calls.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/ui/dialog.h"
#include "platform/ui/list_controls.h"

namespace sorvan {

class CMsgStoreWrapper;
class CBackEnd;

// The dialog window's property holding how many of the loaded filters the list does not show
// (the server's own), for the scripted user's report.
inline constexpr WCHAR kHiddenFiltersProperty[] = u"SorvanHiddenFilters";

class SSFiltersDlg : public CDialog {
public:
    static constexpr UINT IDD = 240;
    static constexpr int kNew = 1108;
    static constexpr int kEdit = 1145;
    static constexpr int kDelete = 1147;
    static constexpr int kMoveUp = 1162;
    static constexpr int kMoveDown = 1164;
    static constexpr int kRunNow = 1165;
    static constexpr int kApply = 1167;
    static constexpr int kFilterList = 1241;
    static constexpr int kDescription = 1243;

    // Holds a reference to the store wrapper (may be null: nothing is read or saved).
    explicit SSFiltersDlg(CMsgStoreWrapper* store, CWnd* parent = nullptr);
    ~SSFiltersDlg() override;

    BOOL OnInitDialog() override;
    FilterListModel& Model() { return model_; }

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    // The connected server store's back end for one operation (held by `holder`), or null.
    CBackEnd* BackEnd(ComHeld<IMsgStore>* holder);
    void RefreshList(bool fromServer);
    void ShowRows();
    void Describe(int row);
    void UpdateButtons();
    void OnItemChanged(const NMLISTVIEW& change);
    void OnDelete();
    void OnMove(int direction);
    bool OnApply();
    void ShowBox(std::uint32_t text, std::uint32_t caption, UINT type);
    void EnableApply(bool on);

    CMsgStoreWrapper* store_;
    FilterListModel model_;
    CCheckListCtrl list_;
    CCheckListCtrl description_;
    bool filling_ = false;  // rows are being put in: their changes are not the user's
};

}  // namespace sorvan
