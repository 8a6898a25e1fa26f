// The rule editor: one rule edited over three pages shown one at a time, the conditions, the
// actions and the name. Next leaves a page only when every parameter link of its description has
// a value (and, on the actions page, when the rule has an action); Back returns; Finish, on the
// name page only, takes the typed name and ends with IDOK when the rule converts into a valid
// filter. Cancel ends with IDCANCEL; the pages change the rule in place either way, so callers
// hand in a rule they may throw away (a new one, or a copy of the one edited).
//
// Template 150: 1060 Back, 1061 Next, IDOK Finish, IDCANCEL, 1069 the separator above the
// buttons. UI thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "mapi/serverrules/rule_pages.h"
#include "mapi/serverrules/server_rule.h"
#include "platform/ui/dialog.h"

namespace sorvan {

enum RulesEditorText : std::uint32_t {
    kTextRuleInvalid = 15131,
    kTextLinksUnfilled = 15132,
    kTextLinksUnfilledCaption = 15133,
    kTextNoActions = 15134,
    kTextNoActionsCaption = 15135,
    kTextRuleInvalidCaption = 15136,
    kTextNoRuleName = 15137,
    kTextNoRuleNameCaption = 15138,
};

class CRulesEditorDlg : public CDialog {
public:
    static constexpr UINT IDD = 150;
    static constexpr int kBack = 1060;
    static constexpr int kNext = 1061;
    static constexpr int kSeparator = 1069;

    // `rule` is borrowed and must outlive the dialog; `host` serves the folder choice.
    explicit CRulesEditorDlg(ServerRule& rule, const RulePageHost& host = {}, CWnd* parent = nullptr);
    ~CRulesEditorDlg() override;
    BOOL OnInitDialog() override;

    // The template number of the page shown (0 before the dialog runs).
    UINT PageShown() const { return shown_; }

protected:
    // Finish.
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Next();
    void Back();
    void Show(UINT page);
    CRulePage* Page(UINT page) const;
    void Tell(std::uint32_t text, std::uint32_t caption);

    ServerRule& rule_;
    RulePageHost host_;
    std::unique_ptr<CConditionsDlg> conditions_;
    std::unique_ptr<CActionsDlg> actions_;
    std::unique_ptr<CFinishRuleDlg> finish_;
    UINT shown_ = 0;
};

}  // namespace sorvan
