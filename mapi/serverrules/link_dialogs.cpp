/*
 * Runs the modal dialogs that edit one parameter of a rule, and checks the free text typed into
 * them. Each constructor makes sure the templates are registered; OnInitDialog then copies the
 * public members into the controls, and OnOK copies the controls back. The dialog closes through
 * CDialog::OnOK, so a handler that returns before that call keeps it open for another try.
 */
#include "mapi/serverrules/link_dialogs.h"

#include <limits>
#include <vector>

#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/serverrules/server_rule.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"

namespace sorvan {
namespace {

using ui::ControlKind;

// The message dialog's layout: the controls from the top, the buttons under the last one.
struct Placed {
    int id;
    // The edges are left, top, right and bottom. OnInitDialog turns them into a size by
    // subtraction: {10, 30, 350, 130} becomes 340 wide and 100 high.
    RECT rect;
};
constexpr int kMessageWidth = 360;
// The check box and the second label share one place, as the mode shows one of them and hides the
// other.
constexpr Placed kMessageLayout[] = {
    {CLinkMessageDlg::kFirstLabel, {10, 10, 350, 26}},
    {CLinkMessageDlg::kMessage, {10, 30, 350, 130}},
    {CLinkMessageDlg::kCheck, {10, 136, 350, 152}},
    {CLinkMessageDlg::kSecondLabel, {10, 136, 350, 152}},
    {CLinkMessageDlg::kShort, {10, 156, 40, 172}},
    {CLinkMessageDlg::kLong, {10, 178, 350, 238}},
    {IDOK, {190, 248, 264, 272}},
    {IDCANCEL, {276, 248, 350, 272}},
};
constexpr LONG kMessageHeight = 284;

void RegisterLinkDialogTemplates() {
    // The initializer of a static local runs once, on the first call, so later dialogs do not
    // register the templates again.
    static const bool registered = [] {
        ui::RegisterDialogTemplate(static_cast<int>(CLinkParameterDlg::IDD),
                                   {{CLinkParameterDlg::kValue, ControlKind::kEdit},
                                    {IDOK, ControlKind::kButton, 0, u"OK"},
                                    {IDCANCEL, ControlKind::kButton, 0, u"Cancel"}});
        ui::RegisterDialogTemplate(static_cast<int>(CLinkOperatorDlg::IDD),
                                   {{CLinkOperatorDlg::kChoice, ControlKind::kComboBox, CBS_DROPDOWNLIST},
                                    {IDOK, ControlKind::kButton, 0, u"OK"},
                                    {IDCANCEL, ControlKind::kButton, 0, u"Cancel"}});
        ui::RegisterDialogTemplate(static_cast<int>(CLinkMessageDlg::IDD),
                                   {{CLinkMessageDlg::kFirstLabel, ControlKind::kStatic},
                                    {CLinkMessageDlg::kMessage, ControlKind::kEdit},
                                    {CLinkMessageDlg::kCheck, ControlKind::kCheckBox},
                                    {CLinkMessageDlg::kSecondLabel, ControlKind::kStatic},
                                    {CLinkMessageDlg::kShort, ControlKind::kEdit},
                                    {CLinkMessageDlg::kLong, ControlKind::kEdit},
                                    {IDOK, ControlKind::kButton, 0, u"OK"},
                                    {IDCANCEL, ControlKind::kButton, 0, u"Cancel"}});
        ui::SetDialogTemplateSize(static_cast<int>(CLinkMessageDlg::IDD), kMessageWidth, kMessageHeight);
        return true;
    }();
    (void)registered;
}

// Just the ASCII digits count, whatever the locale, because the callers turn a digit into its
// value by subtracting u'0'.
bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

bool IsSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// A number read as "%d" reads it: blanks skipped, an optional sign, at least one digit. Values
// past the int range saturate (they fail every range checked here). False when there is none.
bool ReadNumber(std::u16string_view text, std::size_t& at, long long& value) {
    while (at < text.size() && IsSpace(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) {
        negative = text[at] == u'-';
        ++at;
    }
    if (at == text.size() || !IsDigit(text[at])) {
        return false;
    }
    value = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
        // Growth stops once the value reaches the int maximum. The largest value still multiplied
        // is 2147483646, and ten times that plus 9 fits a long long. The remaining digits are
        // still consumed, so the caller finds the separator after them.
        if (value < std::numeric_limits<int>::max()) {
            value = value * 10 + (text[at] - u'0');
        }
    }
    if (negative) {
        value = -value;
    }
    return true;
}

}  // namespace

// The first character must be 1 to 9, which rules out empty text, a lone unit and leading zeros. A
// unit counts just in the last place and in upper case: "10K" passes, while "10KB" fails at its
// "K", "10k" at its last character and "010" at its first.
bool CSizeParameterValidator::Check(std::u16string_view text) const {
    if (text.empty() || text[0] < u'1' || text[0] > u'9') {
        return false;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char16_t c = text[i];
        const bool unit = i + 1 == text.size() && (c == u'K' || c == u'M' || c == u'G');
        if (!IsDigit(c) && !unit) {
            return false;
        }
    }
    return true;
}

bool CDateParameterValidator::Check(std::u16string_view text) const {
    std::size_t at = 0;
    long long day = 0;
    long long month = 0;
    long long year = 0;
    // The order within each step matters: the end of the text is tested before the slash is read,
    // and reading the slash steps over it. Blanks are skipped before a number but not after it, so
    // "5/ 3/2020" is read and "5 /3/2020" is refused.
    if (!ReadNumber(text, at, day) || at == text.size() || text[at++] != u'/' ||
        !ReadNumber(text, at, month) || at == text.size() || text[at++] != u'/' ||
        !ReadNumber(text, at, year)) {
        return false;
    }
    // Signed and saturated numbers were read without complaint and are sorted out here:
    // "-5/3/2020" gives day -5 and fails.
    return day >= 1 && day <= 31 && month >= 1 && month <= 12;
}

CLinkParameterDlg::CLinkParameterDlg(CWnd* parent) : CDialog(IDD, parent) {
    RegisterLinkDialogTemplates();
}

BOOL CLinkParameterDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const HWND value = GetDlgItem(kValue);
    SendMessageW(value, EM_LIMITTEXT, kLimit, 0);
    SetDialogItemText(m_hWnd, kValue, text);
    return TRUE;
}

void CLinkParameterDlg::OnOK() {
    // The whole text is checked: what is stored is what was accepted.
    const std::u16string typed = DialogItemText(m_hWnd, kValue);
    // A refusal returns before `text` is assigned, so the member keeps its former value and what
    // was typed stays in the control for correction.
    if (validator != nullptr && !validator->Check(typed)) {
        const std::u16string caption = DialogText(kTextValueRefusedCaption);
        MessageBoxW(m_hWnd, reinterpret_cast<LPCWSTR>(validator->Message().c_str()),
                    reinterpret_cast<LPCWSTR>(caption.c_str()), MB_OK);
        return;
    }
    text = typed;
    CDialog::OnOK();
}

CLinkOperatorDlg::CLinkOperatorDlg(CWnd* parent) : CDialog(IDD, parent) {
    RegisterLinkDialogTemplates();
}

BOOL CLinkOperatorDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const HWND choice = GetDlgItem(kChoice);
    // The entries are added in id order to a list without a sort style, so an entry's position is
    // its id minus `first`. AskChoice in the rule pages relies on this when it adds the index to a
    // base code.
    for (std::uint32_t id = first; id < last; ++id) {
        const std::u16string entry = DialogText(id);
        SendMessageW(choice, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
    }
    // An empty current text begins every entry: it chooses none.
    if (!text.empty()) {
        // CB_FINDSTRING takes the first entry that begins with the text, ignoring case; -1 starts
        // the search at the top. Without a match nothing is selected.
        const LRESULT found = SendMessageW(choice, CB_FINDSTRING, static_cast<WPARAM>(-1),
                                           reinterpret_cast<LPARAM>(text.c_str()));
        if (found != CB_ERR) {
            SendMessageW(choice, CB_SETCURSEL, static_cast<WPARAM>(found), 0);
        }
    }
    return TRUE;
}

void CLinkOperatorDlg::OnOK() {
    // With nothing selected CB_GETCURSEL gives CB_ERR, which is -1, and the dialog closes all the
    // same; the caller has to test for that.
    index = static_cast<int>(SendMessageW(GetDlgItem(kChoice), CB_GETCURSEL, 0, 0));
    text = DialogItemText(m_hWnd, kChoice);
    CDialog::OnOK();
}

CLinkMessageDlg::CLinkMessageDlg(int mode, std::uint32_t firstLabelId, std::uint32_t secondLabelId,
                                 CWnd* parent)
    : CDialog(IDD, parent),
      firstLabel(DialogText(firstLabelId)),
      secondLabel(DialogText(secondLabelId)),
      mode(mode) {
    RegisterLinkDialogTemplates();
}

BOOL CLinkMessageDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    for (const Placed& placed : kMessageLayout) {
        const RECT& r = placed.rect;
        MoveWindow(GetDlgItem(placed.id), r.left, r.top, r.right - r.left, r.bottom - r.top, FALSE);
    }
    SetDialogItemText(m_hWnd, kMessage, message);
    SetDialogItemText(m_hWnd, kFirstLabel, firstLabel);
    ShowWindow(GetDlgItem(kFirstLabel), SW_SHOW);
    // Mode 0 shows the check box; other modes show the second label and both extra edits.
    const bool checkMode = mode == 0;
    for (const int id : {kSecondLabel, kShort, kLong}) {
        ShowWindow(GetDlgItem(id), checkMode ? SW_HIDE : SW_SHOW);
    }
    ShowWindow(GetDlgItem(kCheck), checkMode ? SW_SHOW : SW_HIDE);
    if (checkMode) {
        CheckDlgButton(m_hWnd, kCheck, check != 0 ? BST_CHECKED : BST_UNCHECKED);
        // Without the address list the dialog and its buttons move up by its height.
        RECT list{};
        // The height is measured after the layout loop has placed the list. With the table's
        // values it is 238 - 178 = 60, so the dialog becomes 60 lower.
        GetWindowRect(GetDlgItem(kLong), &list);
        const LONG height = list.bottom - list.top;
        RECT dialog{};
        GetWindowRect(m_hWnd, &dialog);
        MoveWindow(m_hWnd, dialog.left, dialog.top, dialog.right - dialog.left,
                   dialog.bottom - dialog.top - height, FALSE);
        for (const int id : {IDOK, IDCANCEL}) {
            RECT button{};
            GetWindowRect(GetDlgItem(id), &button);
            MoveWindow(GetDlgItem(id), button.left, button.top - height, button.right - button.left,
                       button.bottom - button.top, FALSE);
        }
    } else {
        SetDialogItemText(m_hWnd, kSecondLabel, secondLabel);
        SendMessageW(GetDlgItem(kShort), EM_LIMITTEXT, kShortLimit, 0);
        SendMessageW(GetDlgItem(kLong), EM_LIMITTEXT, kLongLimit, 0);
        SetDialogItemText(m_hWnd, kShort, shortText);
        SetDialogItemText(m_hWnd, kLong, longText);
    }
    return TRUE;
}

void CLinkMessageDlg::OnOK() {
    // All fields are read back whatever the mode. In mode 0 nothing was put into the hidden edits,
    // so both texts come back empty. The members are also overwritten before the address check, so
    // they count as results just when DoModal returns IDOK.
    message = DialogItemText(m_hWnd, kMessage);
    check = IsDlgButtonChecked(m_hWnd, kCheck) == BST_CHECKED ? 1 : 0;
    shortText = DialogItemText(m_hWnd, kShort);
    longText = DialogItemText(m_hWnd, kLong);
    if (mode == 1) {
        // The parsed addresses are dropped: the call is made for its verdict, and `longText` keeps
        // the list as typed.
        std::vector<std::u16string> addresses;
        if (!CheckAddressList(longText, addresses, true)) {
            return;  // the check told the user
        }
    }
    CDialog::OnOK();
}

}  // namespace sorvan
