/*
 * Works the global permissions dialog from a second thread while the ribbon call holds the UI
 * thread. RunGlobalPermissionsCommand starts the worker, invokes the ribbon button and joins the
 * worker afterwards; the worker waits for the dialog and hands it to Work, which takes a snapshot,
 * acts on it and ends with Cancel or OK. The two threads share the `finished` flag and the
 * outcome, which only the worker fills and which is returned after the join.
 */
#include "tools/sorvan/permissions_command.h"

#include <atomic>
#include <thread>

#include "mapi/managepermissions/change_permissions.h"
#include "mapi/managepermissions/manage_user_permissions.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/addin_host.h"
#include "tools/sorvan/command_log.h"

namespace sorvan::cli {

namespace {

using Dlg = CManageUserPermissions;

// One cell's text in UTF-8. The row travels in the message's WPARAM and the column in iSubItem;
// the buffer holds 255 characters and the terminator, so a longer text is cut. It starts zeroed,
// so a request that fills nothing yields "".
std::string Cell(HWND list, int row, int column) {
    char16_t text[256] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 256;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return win32::Utf16ToUtf8(text);
}

// Keeps the list's order, so an index into the result is also the row's index in the control; the
// revoke branch of Work clicks by it.
std::vector<GlobalPermissionsRow> ReadPermissionRows(HWND dialog) {
    const HWND list = GetDlgItem(dialog, Dlg::kList);
    std::vector<GlobalPermissionsRow> rows;
    const auto count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    for (int row = 0; row < count; ++row) {
        rows.push_back({Cell(list, row, 0), Cell(list, row, 1), Cell(list, row, 2), Cell(list, row, 3)});
    }
    return rows;
}

void Work(HWND dialog, const std::string& action, const std::string& user, const GridChoice& grid,
          const std::atomic<bool>& finished, GlobalPermissionsOutcome* outcome) {
    outcome->dialog = true;
    // Taken before any change: after a revoke or a grant, `rows` still shows the list as the
    // dialog opened.
    outcome->rows = ReadPermissionRows(dialog);
    outcome->publicFreeBusy = ui::test::IsChecked(dialog, Dlg::kPublicFreeBusy);
    if (action == "show") {
        (void)ui::test::PressButton(dialog, IDCANCEL);
        return;
    }
    if (action == "grant") {
        // If the Add button cannot be pressed, no wait starts and the null handle becomes kFailed
        // below.
        const HWND change = ui::test::PressButton(dialog, Dlg::kAdd)
                                ? WaitForDialogUntil(static_cast<int>(CChangePermissions::IDD), finished)
                                : nullptr;
        const GrantResult granted = change != nullptr
                                        ? GrantInChangeDialog(change, user, grid, finished, &outcome->box)
                                        : GrantResult::kFailed;
        // Without a saved grant the outer dialog is cancelled, and `done` stays false. Only
        // kRefused sets refusedByGrid, so a caller can tell a refusal from a dialog that never
        // came.
        if (granted != GrantResult::kSaved) {
            outcome->refusedByGrid = granted == GrantResult::kRefused;
            (void)ui::test::PressButton(dialog, IDCANCEL);
            return;
        }
    } else if (action == "revoke") {
        // The identifier must match exactly, case included. The search runs to the end, so of two
        // equal rows the later one is picked.
        int found = -1;
        for (std::size_t i = 0; i < outcome->rows.size(); ++i) {
            if (outcome->rows[i].identifier == user) {
                found = static_cast<int>(i);
            }
        }
        if (found < 0) {
            outcome->found = false;
            (void)ui::test::PressButton(dialog, IDCANCEL);
            return;
        }
        (void)ui::ClickListItem(GetDlgItem(dialog, Dlg::kList), found, 0);
        (void)ui::test::PressButton(dialog, Dlg::kRemove);
    } else {
        // The box is clicked even when it shows the wanted state already, twice then: OK sends
        // the state whenever the box was clicked, so the server hears it either way. The clicks
        // reach the dialog through its queue, in order: the count comes from the state it opened
        // with, not from a read between them.
        const bool wanted = action == "on";
        // For "on", a box that opened checked gets two clicks (off, then on) and one that opened
        // clear gets one.
        const int clicks = outcome->publicFreeBusy == wanted ? 2 : 1;
        for (int i = 0; i < clicks; ++i) {
            (void)ui::test::PressButton(dialog, Dlg::kPublicFreeBusy);
        }
    }
    outcome->done = PressOkUntilClosed(dialog, &outcome->box);
}

}  // namespace

GlobalPermissionsOutcome RunGlobalPermissionsCommand(outlook::StandIn& host, const std::string& action,
                                                     const std::string& user, const GridChoice& grid) {
    GlobalPermissionsOutcome outcome;
    std::atomic<bool> finished{false};
    // Started before the ribbon call, since that call does not return while the modal dialog is
    // up. The captures by reference hold because the join comes before the locals go away.
    std::thread worker([&] {
        if (const HWND dialog = WaitForDialogUntil(static_cast<int>(Dlg::IDD), finished)) {
            Work(dialog, action, user, grid, finished, &outcome);
        }
    });
    // The ribbon's button on this (the UI) thread: the dialog is modal here.
    (void)host.InvokeRibbon(u"OnManageGlobalPermRbn", u"", host.Addin());
    // Must precede the join: when the ribbon call ends without a dialog, this flag is what tells
    // the worker's wait to give up. The outcome then keeps its defaults, with `dialog` false.
    finished = true;
    worker.join();
    return outcome;
}

}  // namespace sorvan::cli
