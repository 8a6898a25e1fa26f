/*
 * Runs one ribbon command of the add-in while a second thread plays the user at the dialogs it
 * opens. The calling thread stays inside the ribbon call, so the answers have to come from
 * elsewhere: the helper thread waits for a dialog by its resource id, reads or fills it and
 * presses its buttons. Both threads share the outcome and a finished flag; the helper alone writes
 * the outcome until it is joined.
 */
#include "tools/sorvan/shared_command.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "mapi/managepermissions/address_book_dlg.h"
#include "mapi/managepermissions/subscribe_dlg.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/addin_host.h"
#include "tools/sorvan/command_log.h"

namespace sorvan::cli {

namespace {

std::vector<std::string> SharedListRows(HWND dialog) {
    std::vector<std::string> names;
    const HWND list = GetDlgItem(dialog, CSubscribeDlg::kFolderList);
    const auto count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        // The length comes back as LB_ERR (-1) for a row that cannot be read; such a row is left
        // out of the names.
        const auto length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
        if (length < 0) {
            continue;
        }
        // One unit more than the length, since LB_GETTEXT also writes a terminator; for "Ann" the
        // buffer is 4 units, then cut back to 3.
        std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
        SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<std::size_t>(length));
        names.push_back(win32::Utf16ToUtf8(text));
    }
    return names;
}

// The picker answered with `user`; after a refusal (a message box, then the picker again) the
// picker is cancelled, so it is not asked again.
void AnswerSharedPickers(const std::string& user, const std::atomic<bool>& finished, SharedOutcome* outcome) {
    // Taken before the picker is answered, so that a box left from earlier is not reported as this
    // command's refusal.
    const std::string boxBefore = LastMessageBox();
    HWND picker = WaitForDialogUntil(static_cast<int>(CAddressBookDlg::IDD), finished);
    if (picker == nullptr) {
        return;
    }
    outcome->dialog = true;
    (void)ui::test::TypeText(picker, CAddressBookDlg::kAddress, win32::Utf8ToUtf16(user));
    (void)ui::test::PressButton(picker, IDOK);
    (void)ui::test::WaitForWindowGone(picker, kDialogWait);
    picker = WaitForDialogUntil(static_cast<int>(CAddressBookDlg::IDD), finished);
    if (picker != nullptr) {
        outcome->box = LastMessageBox() != boxBefore ? LastMessageBox() : std::string();
        (void)ui::test::PressButton(picker, IDCANCEL);
    }
}

void ActOnSharedList(const std::string& word, const std::string& name, SharedOutcome* outcome, HWND dialog) {
    outcome->dialog = true;
    outcome->names = SharedListRows(dialog);
    if (word != "close") {
        (void)ui::test::PressButton(dialog, IDCANCEL);
        return;
    }
    const HWND list = GetDlgItem(dialog, CSubscribeDlg::kFolderList);
    const std::u16string wide = win32::Utf8ToUtf16(name);
    // A start index of -1 searches from the first row; the whole row must match, though letter
    // case is ignored.
    const auto row = SendMessageW(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                  reinterpret_cast<LPARAM>(wide.c_str()));
    if (row < 0) {
        outcome->found = false;
        (void)ui::test::PressButton(dialog, IDCANCEL);
        return;
    }
    SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
    outcome->done = PressOkUntilClosed(dialog, &outcome->box);
}

}  // namespace

SharedOutcome RunSharedCommand(outlook::StandIn& host, const std::string& word, const std::string& argument) {
    SharedOutcome outcome;
    std::atomic<bool> finished{false};
    std::thread user([&] {
        if (word == "open") {
            AnswerSharedPickers(argument, finished, &outcome);
            return;
        }
        if (const HWND dialog = WaitForDialogUntil(static_cast<int>(CSubscribeDlg::IDD), finished)) {
            ActOnSharedList(word, argument, &outcome, dialog);
        }
    });
    // The ribbon's buttons on this (the UI) thread: the dialogs are modal here.
    (void)host.InvokeRibbon(word == "open" ? u"OnOpenOtherUsersRbn" : u"OnCloseUsersRbn", u"", host.Addin());
    // Set before the join: when no dialog came up, or no second picker, this is what ends the
    // helper's wait.
    finished = true;
    user.join();
    if (word == "open") {
        // Read only after the join, when the helper has stopped writing.
        outcome.done = outcome.dialog && outcome.box.empty();
    }
    return outcome;
}

}  // namespace sorvan::cli
