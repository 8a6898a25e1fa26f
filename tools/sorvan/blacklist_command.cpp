/*
 * Works the blacklist dialog as a scripted user: the UI thread opens the rules list through the
 * add-in's ribbon member and stays in its modal loop, while a second thread presses the buttons
 * and fills the outcome. RunBlacklistCommand starts that thread before the modal call, sets the
 * finished flag once the call returns so that a wait for a dialog can end, and joins the thread
 * before the outcome is returned. The message box policy set for the same stretch notes a refused
 * address and answers the save question.
 */
#include "tools/sorvan/blacklist_command.h"

#include <atomic>
#include <thread>

#include "mapi/runtime/language_strings.h"
#include "mapi/serverrules/blacklist_dlg.h"
#include "mapi/serverrules/rules_list.h"
#include "mapi/serverrules/server_rules_dlg.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/addin_host.h"
#include "tools/sorvan/command_log.h"

namespace sorvan::cli {

namespace {

// LB_GETTEXT writes a terminating null, so the buffer is one unit longer than LB_GETTEXTLEN says
// and is cut back afterwards. A negative length (LB_ERR) gives an empty item rather than none,
// which keeps the vector's indexes equal to the list box's.
std::vector<std::u16string> Items(HWND list) {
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

// Cancel in the blacklist dialog and in the rules list.
void GiveUp(HWND blacklist, HWND rules) {
    (void)ui::test::PressButton(blacklist, IDCANCEL);
    (void)ui::test::WaitForWindowGone(blacklist, kDialogWait);
    (void)ui::test::PressButton(rules, IDCANCEL);
    (void)ui::test::WaitForWindowGone(rules, kDialogWait);
}

void Work(HWND rules, const std::string& word, const std::string& address, const std::atomic<bool>& done,
          BlacklistOutcome* outcome) {
    // Set first, since a window handed in means the rules list did open, whatever becomes of the
    // blacklist dialog.
    outcome->dialog = true;
    if (!ui::test::PressButton(rules, CServerRulesDlg::kBlacklist)) {
        return;
    }
    const HWND blacklist = WaitForDialogUntil(static_cast<int>(CBlacklistDlg::IDD), done);
    if (blacklist == nullptr) {
        return;
    }
    const HWND list = GetDlgItem(blacklist, CBlacklistDlg::kList);
    const std::vector<std::u16string> items = Items(list);
    for (const std::u16string& item : items) {
        outcome->addresses.push_back(win32::Utf16ToUtf8(item));
    }
    if (word == "list") {
        GiveUp(blacklist, rules);
        return;
    }
    // Remembered so that a box noted earlier in the run is not taken for one the Add shows.
    const std::string boxBefore = LastMessageBox();
    if (word == "add") {
        (void)ui::test::PressButton(blacklist, CBlacklistDlg::kAdd);
        const HWND email = WaitForDialogUntil(static_cast<int>(CLinkEmailDlg::IDD), done);
        if (email == nullptr) {
            GiveUp(blacklist, rules);
            return;
        }
        (void)ui::test::TypeText(email, CLinkEmailDlg::kAddress, win32::Utf8ToUtf16(address));
        (void)ui::test::PressButton(email, IDOK);
        (void)ui::test::WaitForWindowGone(email, kDialogWait);
        // A box the Add shows comes before anything posted after it.
        (void)Items(list);
        if (LastMessageBox() != boxBefore) {
            outcome->box = LastMessageBox();
            GiveUp(blacklist, rules);
            return;
        }
    } else {
        // The item whose address equals the one given, without regard to case.
        std::vector<std::u16string> probe;
        (void)AddBlacklistEntry(probe, win32::Utf8ToUtf16(address));
        // AddBlacklistEntry does the comparing. Adding the address to an empty list gives it in
        // the form that function stores; each item then stands as a list of one, and kRepeated
        // says both are the same address. An address it does not store leaves probe empty, and the
        // outcome says missing.
        int found = -1;
        for (std::size_t i = 0; i < items.size() && found < 0 && !probe.empty(); ++i) {
            std::vector<std::u16string> one{items[i]};
            if (AddBlacklistEntry(one, probe.front()) == BlacklistAdd::kRepeated) {
                found = static_cast<int>(i);
            }
        }
        if (found < 0) {
            outcome->missing = true;
            GiveUp(blacklist, rules);
            return;
        }
        // The items were read in the list box's order, so the index found is the row Remove has to
        // act on.
        SendMessageW(list, LB_SETSEL, TRUE, found);
        (void)ui::test::PressButton(blacklist, CBlacklistDlg::kRemove);
    }
    (void)ui::test::PressButton(blacklist, IDOK);
    (void)ui::test::WaitForWindowGone(blacklist, kDialogWait);
    outcome->saved = PressOkUntilClosed(rules, &outcome->box);
}

}  // namespace

BlacklistOutcome RunBlacklistCommand(outlook::StandIn& host, const std::string& word,
                                     const std::string& address) {
    BlacklistOutcome outcome;
    // The failed save's question is answered No; every box is noted as the program notes it.
    ui::MessageBoxPolicy previous;
    // The lambda holds `previous` by reference, so it sees the policy this very call returns and
    // can pass the box on to it.
    previous = ui::SetMessageBoxPolicy([&](const ui::MessageBoxRequest& box) {
        const int answer = previous ? previous(box) : ui::DefaultButton(box.type);
        if (box.text == win32::Utf8ToUtf16(LoadLanguageString(kTextBlacklistInvalid))) {
            outcome.refused = true;
        }
        return (box.type & 0xF) == MB_YESNO ? IDNO : answer;
    });
    std::atomic<bool> finished{false};
    std::thread user([&] {
        if (const HWND rules = WaitForDialogUntil(static_cast<int>(CServerRulesDlg::IDD), finished)) {
            Work(rules, word, address, finished, &outcome);
        }
    });
    // The add-in's own member on this (the UI) thread: the dialog is modal here.
    (void)host.InvokeRibbon(u"SorvanServerRules", u"", host.Addin());
    finished = true;
    // Joined before the policy is put back and before the return, because the thread writes to the
    // local outcome.
    user.join();
    ui::SetMessageBoxPolicy(std::move(previous));
    return outcome;
}

}  // namespace sorvan::cli
