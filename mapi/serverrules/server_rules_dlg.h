// The rules list dialog: every filter of the account's script as a numbered, checkable row, with
// New and Edit (the rule editor on a new rule, or on a copy of the selected one that takes its
// place when finished), Delete, Move up and down, the blacklist and a save of the whole script on
// OK. No command of the add-in opens this dialog.
//
// Template 142: 1027 rules list (number, name; check boxes), 1038 the current rule's description
// (read-only, its links drawn inactive), 1008 New, 1010 Edit, 1011 Delete, 1100 Move up,
// 1101 Move down, 1103 Blacklist, OK, Cancel. Runs on the UI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mapi/filters/filter_list_model.h"
#include "mapi/managepermissions/ah_list_ctrl.h"
#include "mapi/serverrules/rule_pages.h"
#include "mapi/serverrules/rules_list.h"
#include "platform/ui/dialog.h"

class CBackEnd;

namespace sorvan {

enum ServerRulesText : std::uint32_t {
    kTextRuleLocked = 15139,
    kTextRuleLockedDelete = 15149,
    kTextRulesSaveFailed = 15147,
    kTextRulesSaveCaption = 15148,
    kTextRulesReadFailed = 15141,
    kTextRulesReadCaption = 15140,
    kTextRuleNumberColumn = 15162,
    kTextRuleNameColumn = 15158,
};

class CServerRulesDlg : public CDialog {
public:
    static constexpr UINT IDD = 142;
    static constexpr int kList = 1027;
    static constexpr int kDescription = 1038;
    static constexpr int kNew = 1008;
    static constexpr int kEdit = 1010;
    static constexpr int kDelete = 1011;
    static constexpr int kMoveUp = 1100;
    static constexpr int kMoveDown = 1101;
    static constexpr int kBlacklist = 1103;

    // Holds a reference to `backEnd` (may be null: nothing loads). `host` serves the rule
    // editor's folder choice.
    explicit CServerRulesDlg(CBackEnd* backEnd, CWnd* parent = nullptr, const RulePageHost& host = {});
    ~CServerRulesDlg() override;
    BOOL OnInitDialog() override;

    const RuleList& Rules() const { return rules_; }
    const std::vector<std::u16string>& Blacklist() const { return blacklist_; }
    // The description control (its links stay readable once the dialog is closed).
    const CLinkRichEditCtrl& Description() const { return description_; }

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    bool Load();
    int Save();
    int SelectedRow() const;
    // The selected row and its rule's index; false when none is selected, or when the rule is
    // locked (`lockedMessage` then shown).
    bool SelectedUnlocked(std::uint32_t lockedMessage, int* row, std::uint32_t* index);
    AddressRow* RowRecord(int row) const;
    void ShowRow(int row);
    void Select(int row);
    void NewRule();
    void EditRule();
    void Delete();
    void Move(UINT direction);
    void OnItemChanged(const NMLISTVIEW& change);
    void OnClick();
    // Shows rule `index` in the description, or empties it (links forgotten) for a locked rule,
    // which it cannot show, or for none (-1).
    void Describe(std::int64_t index);
    void ShowError(std::uint32_t message);

    CBackEnd* backEnd_;
    RulePageHost host_;
    CAHListCtrl list_{false};
    FilterListModel loader_;  // reads the script; its set is the loaded one
    CLinkRichEditCtrl description_;
    RuleList rules_;
    std::vector<std::u16string> blacklist_;
    std::int64_t current_ = -1;  // the rule index of the row last made current
};

}  // namespace sorvan
