/*
 * Lets a user edit a list of blocked addresses through two modal dialogs. The list box is the
 * working copy: it is filled from the caller's vector on opening, Add and Remove change only the
 * box, and OK copies its items back. A new address is typed into a second dialog, then judged by
 * AddBlacklistEntry against what the box holds at that moment. Each constructor registers its
 * template, so this is done before DoModal can run.
 */
#include "mapi/serverrules/blacklist_dlg.h"

#include "mapi/filters/parameter_dialogs.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/serverrules/rules_list.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/window.h"

namespace sorvan {
namespace {

// The initialiser of a function-local static runs once, so constructing the dialog again does not
// register the template a second time.
void RegisterBlacklistTemplate() {
    static const bool registered = [] {
        ui::RegisterDialogTemplate(static_cast<int>(CBlacklistDlg::IDD),
                                   {{CBlacklistDlg::kList, ui::ControlKind::kListBox, LBS_MULTIPLESEL},
                                    {CBlacklistDlg::kAdd, ui::ControlKind::kButton, 0, u"&Add..."},
                                    {CBlacklistDlg::kRemove, ui::ControlKind::kButton, 0, u"&Remove"},
                                    {IDOK, ui::ControlKind::kButton, 0, u"OK"},
                                    {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}});
        return true;
    }();
    (void)registered;
}

void ShowError(HWND owner, std::uint32_t message) {
    const std::u16string text = DialogText(message);
    const std::u16string caption = DialogText(kTextRulesCaption);
    MessageBoxW(owner, reinterpret_cast<LPCWSTR>(text.c_str()), reinterpret_cast<LPCWSTR>(caption.c_str()),
                MB_OK | MB_ICONERROR);
}

}  // namespace

CLinkEmailDlg::CLinkEmailDlg(CWnd* parent) : CDialog(IDD, parent) {
    // The template is the string-condition dialog's.
    RegisterParameterDialogTemplates();
}

BOOL CLinkEmailDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetDialogItemText(m_hWnd, kAddress, text);
    return TRUE;
}

// The address is read before the base call ends the dialog. After Cancel, `text` keeps the value
// it had.
void CLinkEmailDlg::OnOK() {
    text = DialogItemText(m_hWnd, kAddress);
    CDialog::OnOK();
}

CBlacklistDlg::CBlacklistDlg(std::vector<std::u16string>& blacklist, CWnd* parent)
    : CDialog(IDD, parent), blacklist_(blacklist) {
    RegisterBlacklistTemplate();
}

BOOL CBlacklistDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const HWND list = GetDlgItem(kList);
    // The template gives the list box no LBS_SORT, so LB_ADDSTRING appends and the blacklist's
    // order is kept.
    for (const std::u16string& address : blacklist_) {
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(address.c_str()));
    }
    return TRUE;
}

std::vector<std::u16string> CBlacklistDlg::Items() const {
    const HWND list = GetDlgItem(kList);
    std::vector<std::u16string> items;
    const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
        std::u16string text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, u'\0');
        SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
        items.push_back(std::move(text));
    }
    return items;
}

void CBlacklistDlg::Add() {
    CLinkEmailDlg email;
    if (email.DoModal() != IDOK) {
        return;
    }
    std::vector<std::u16string> items = Items();
    const BlacklistAdd outcome = AddBlacklistEntry(items, email.text);
    if (outcome == BlacklistAdd::kAdded) {
        SendMessageW(GetDlgItem(kList), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(items.back().c_str()));
    } else if (const std::uint32_t message = BlacklistAddMessage(outcome); message != 0) {
        ShowError(m_hWnd, message);
    }
}

void CBlacklistDlg::Remove() {
    const HWND list = GetDlgItem(kList);
    // Zero means nothing is selected and a negative count is an error; both end here, so the
    // buffer below has at least one element.
    const LRESULT count = SendMessageW(list, LB_GETSELCOUNT, 0, 0);
    if (count <= 0) {
        return;
    }
    std::vector<int> selected(static_cast<std::size_t>(count));
    const LRESULT got = SendMessageW(list, LB_GETSELITEMS, static_cast<WPARAM>(count),
                                     reinterpret_cast<LPARAM>(selected.data()));
    selected.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    // Ascending indexes: each deletion moves the later items up by one.
    for (std::size_t i = 0; i < selected.size(); ++i) {
        // With items 0 and 2 selected, the second pass deletes index 2 - 1 = 1, where the third
        // item now stands.
        SendMessageW(list, LB_DELETESTRING, static_cast<WPARAM>(selected[i] - static_cast<int>(i)), 0);
    }
}

void CBlacklistDlg::OnOK() {
    blacklist_ = Items();
    CDialog::OnOK();
}

LRESULT CBlacklistDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // OK, Cancel and other messages go on to the base class.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == kAdd) {
            Add();
            return 0;
        }
        if (LOWORD(wParam) == kRemove) {
            Remove();
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
