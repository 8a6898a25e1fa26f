// SSFiltersDlg: the filters dialog. It lists the account's filters (a check box each) in one
// check list and describes the selected one in another, and lets the user switch filters on and
// off, delete them, change their order and save the set (Apply, OK); Cancel leaves the server
// untouched. The list's state and the saving live in FilterListModel; the dialog mirrors its
// rows into the list control. The add-in's filters command runs it modally on the UI thread.
#pragma once

#include "mapi/filters/UI/check_list_ctrl.h"
#include "mapi/filters/filter_list_model.h"
#include "mapi/filters/filter_wizard.h"
#include "mapi/filters/link_editing.h"
#include "mapi/managepermissions/com_calls.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/outlook/outlook.h"
#include "platform/ui/dialog.h"
#include "platform/ui/list_controls.h"

namespace sorvan {

class CMsgStoreWrapper;
class CBackEnd;

// The dialog window's property holding how many of the loaded filters the list does not show
// (the server's own), for the scripted user's report.
inline constexpr WCHAR kHiddenFiltersProperty[] = u"SorvanHiddenFilters";
// The property holding the names of the filters kept as text (a const std::string*, one name a
// line, valid while the window lives), for the same report.
inline constexpr WCHAR kKeptAsTextFiltersProperty[] = u"SorvanKeptAsTextFilters";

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

    // Holds references to the store wrapper (may be null: nothing is read or saved) and to the
    // host's application (may be null: Run now picks no folder).
    explicit SSFiltersDlg(CMsgStoreWrapper* store, outlook::_Application* application = nullptr,
                          CWnd* parent = nullptr);
    ~SSFiltersDlg() override;

    BOOL OnInitDialog() override;
    FilterListModel& Model() { return model_; }
    FilterWizardContext& WizardContext() { return wizard_; }
    CMsgStoreWrapper* Store() const { return store_; }
    // What the link editors need: the host's application and the store wrapper.
    LinkEditorContext LinkContext() const;
    // Whether a shown filter is the vacation filter.
    bool HasVacationFilter() const { return model_.HasVacationFilter(); }
    // The wizard's new filter added to the list and the whole set saved (with the edits not yet
    // saved), the list read back: the id the server gave it, or -1 after a message box (no name:
    // -1 without one). The list control is left as it was: New lists again afterwards.
    std::int32_t AddFilterAndSave(const WMFilters::Filter& filter);

    // The dialog most recently constructed and not yet destroyed (UI thread), or null.
    static SSFiltersDlg* Current();
    // The description list's link callback: the link's edit of the selected filter, the
    // description again and Apply enabled; false when nothing was edited.
    static bool OnDescriptionLink(int row, int linkIndex, const LinkBox& link);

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
    void OnRunNow();
    void OnNew();
    void OnEdit();
    bool OnApply();
    void ShowBox(std::uint32_t text, std::uint32_t caption, UINT type);
    void EnableApply(bool on);

    CMsgStoreWrapper* store_;
    outlook::_Application* application_;
    FilterListModel model_;
    CButtonEx buttons_[6];  // New, Edit, Delete, Move up, Move down, Run now
    CCheckListCtrl list_;
    CCheckListCtrl description_;
    std::string keptAsText_;  // what kKeptAsTextFiltersProperty points at
    bool filling_ = false;  // rows are being put in: their changes are not the user's
    FilterWizardContext wizard_{this, 0};
    int added_ = 0;  // filters the wizard saved
};

// A folder of this account picked with the host's folder picker, as a path from the mailbox root
// ("/Projects/Alpha"): the host's path without its store part, its last name the provider's own
// for a folder of `store` (the provider's wrapper; may be null), backslashes made "/". Empty when
// the picker fails or is cancelled.
std::u16string PickFolderPath(outlook::_Application* application, IMsgStore* store);

// Runs the filter over the folder and shows the outcome: the balloon through the tray (the
// connection category), or a message box (no owner) when the run cannot be made. True when a
// balloon was shown.
bool RunFilterNowAndShow(CMsgStoreWrapper* store, std::int32_t id, const std::string& name,
                         const std::u16string& folder);

}  // namespace sorvan
