/*
 * Runs a three-step rule wizard in one dialog. The three page objects share one borrowed rule, and
 * shown_ holds the template number of the visible page, which decides what Next, Back and Finish
 * do. A move between pages first checks the page being left (Next only), then sets the buttons,
 * redraws the target's description from the rule and finally swaps the visible windows.
 */
#include "mapi/serverrules/rules_editor_dlg.h"

#include "mapi/managepermissions/dialog_texts.h"
#include "platform/ui/message_box.h"

namespace sorvan {
namespace {

void RegisterEditorTemplate() {
    // The initializer of a static local runs once per process, so later editors skip the
    // registration.
    static const bool registered = [] {
        using ui::ControlKind;
        ui::RegisterDialogTemplate(static_cast<int>(CRulesEditorDlg::IDD),
                                   {{CRulesEditorDlg::kSeparator, ControlKind::kStatic},
                                    {CRulesEditorDlg::kBack, ControlKind::kButton, 0, u"< &Back"},
                                    {CRulesEditorDlg::kNext, ControlKind::kButton, 0, u"&Next >"},
                                    {IDOK, ControlKind::kButton, 0, u"Finish"},
                                    {IDCANCEL, ControlKind::kButton, 0, u"Cancel"}});
        return true;
    }();
    (void)registered;
}

// Whether every parameter link of the description has a value (a parameter whose text was not
// found in its line has no link and is not counted).
bool AllLinksGiven(CLinkRichEditCtrl& description) {
    // Compares the count MarkLinks returns with the number of links: two links with one value give
    // 1 against 2 and fail. A description with no links gives 0 == 0 and passes, so a rule without
    // conditions can leave the first page.
    return static_cast<std::size_t>(description.MarkLinks(false)) == description.Links().size();
}

}  // namespace

CRulesEditorDlg::CRulesEditorDlg(ServerRule& rule, const RulePageHost& host, CWnd* parent)
    : CDialog(IDD, parent), rule_(rule), host_(host) {
    RegisterEditorTemplate();
}

CRulesEditorDlg::~CRulesEditorDlg() = default;

BOOL CRulesEditorDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    MoveWindow(GetDlgItem(kSeparator), 10, 365, 324, 2, FALSE);
    conditions_ = std::make_unique<CConditionsDlg>(rule_, this, host_);
    actions_ = std::make_unique<CActionsDlg>(rule_, this, host_);
    finish_ = std::make_unique<CFinishRuleDlg>(rule_, this, host_);
    // With 0, Page() returns null, so the first Show has no old page to hide.
    shown_ = 0;
    ::EnableWindow(GetDlgItem(kBack), FALSE);
    ::EnableWindow(GetDlgItem(IDOK), FALSE);
    Show(CConditionsDlg::IDD);
    return TRUE;
}

CRulePage* CRulesEditorDlg::Page(UINT page) const {
    switch (page) {
        case CConditionsDlg::IDD:
            return conditions_.get();
        case CActionsDlg::IDD:
            return actions_.get();
        case CFinishRuleDlg::IDD:
            return finish_.get();
        default:
            return nullptr;
    }
}

// The buttons are set before a page is switched to, so that whoever sees the new page sees them.
void CRulesEditorDlg::Show(UINT page) {
    if (CRulePage* old = Page(shown_)) {
        ShowWindow(old->m_hWnd, SW_HIDE);
    }
    shown_ = page;
    if (CRulePage* now = Page(page)) {
        ShowWindow(now->m_hWnd, SW_SHOW);
    }
}

// Takes the text first and the caption second. The two local strings keep the characters alive
// until the box closes.
void CRulesEditorDlg::Tell(std::uint32_t text, std::uint32_t caption) {
    const std::u16string shown = DialogText(text);
    const std::u16string title = DialogText(caption);
    MessageBoxW(m_hWnd, reinterpret_cast<LPCWSTR>(shown.c_str()), reinterpret_cast<LPCWSTR>(title.c_str()),
                MB_OK);
}

void CRulesEditorDlg::Next() {
    if (shown_ == CConditionsDlg::IDD) {
        if (!AllLinksGiven(conditions_->Description())) {
            Tell(kTextLinksUnfilled, kTextLinksUnfilledCaption);
            return;
        }
        ::EnableWindow(GetDlgItem(kBack), TRUE);
        // Links on any page can change the shared rule, so the text drawn earlier may be stale.
        DrawActions(rule_, actions_->Description(), true, true);
        Show(CActionsDlg::IDD);
        return;
    }
    if (shown_ == CActionsDlg::IDD) {
        // Needs its own check: with no actions there are no links either, and AllLinksGiven would
        // pass.
        if (rule_.ActionCount() == 0) {
            Tell(kTextNoActions, kTextNoActionsCaption);
            return;
        }
        if (!AllLinksGiven(actions_->Description())) {
            Tell(kTextLinksUnfilled, kTextLinksUnfilledCaption);
            return;
        }
        ::EnableWindow(GetDlgItem(kNext), FALSE);
        ::EnableWindow(GetDlgItem(IDOK), TRUE);
        // Next, which was just pressed, is now disabled and can't keep the keyboard focus. Finish
        // has to be enabled before it can take it.
        SetFocus(GetDlgItem(IDOK));
        DrawRule(rule_, finish_->Description());
        Show(CFinishRuleDlg::IDD);
    }
}

void CRulesEditorDlg::Back() {
    if (shown_ == CActionsDlg::IDD) {
        ::EnableWindow(GetDlgItem(kBack), FALSE);
        // Back has just been disabled, so the focus moves to a button that still works.
        SetFocus(GetDlgItem(kNext));
        DrawConditions(rule_, conditions_->Description(), true, true);
        Show(CConditionsDlg::IDD);
        return;
    }
    if (shown_ == CFinishRuleDlg::IDD) {
        ::EnableWindow(GetDlgItem(kNext), TRUE);
        ::EnableWindow(GetDlgItem(IDOK), FALSE);
        DrawActions(rule_, actions_->Description(), true, true);
        Show(CActionsDlg::IDD);
    }
}

void CRulesEditorDlg::OnOK() {
    // Enter on another page comes here too: only the name page finishes, after the checks of
    // the pages before it.
    if (shown_ != CFinishRuleDlg::IDD) {
        return;
    }
    std::u16string name = finish_->TypedName();
    if (name.empty()) {
        Tell(kTextNoRuleName, kTextNoRuleNameCaption);
        return;
    }
    // An unchanged name leaves the edited flag alone. The new name is stored before the filter
    // check, so it stays in the rule even if Finish is then refused.
    if (name != rule_.Name()) {
        rule_.SetName(std::move(name));
        rule_.SetEdited(true);
    }
    // The filter is only a trial conversion and is dropped on return; the caller's result is the
    // rule itself. A size condition holding "abc", for example, fails here and the name page stays
    // open.
    WMFilters::Filter filter;
    if (RuleToFilter(rule_, filter) == 0 && filter.IsValid()) {
        EndDialog(IDOK);
        return;
    }
    Tell(kTextRuleInvalid, kTextRuleInvalidCaption);
}

LRESULT CRulesEditorDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Only Next and Back are handled here; Finish and Cancel go on to the base class.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == kNext) {
            Next();
            return 0;
        }
        if (LOWORD(wParam) == kBack) {
            Back();
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
