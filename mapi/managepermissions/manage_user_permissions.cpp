/*
 * Runs the dialog on a list of entries that is read from the server, edited in memory and sent on
 * OK. Load fills entries_ through BackEnd, Refresh draws them, and Add, Edit and Remove change
 * entries_ and pending_ together before they call Refresh again. OnOK hands both to
 * ApplyAclChanges, sends the free/busy box if it was clicked, and closes when neither the sets nor
 * the box failed. Each server operation has its own BackEndHold, so the store form looks its
 * connection up anew every time.
 */
#include "mapi/managepermissions/manage_user_permissions.h"

#include "lib/base/core/log_hook.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/managepermissions/change_permissions.h"
#include "mapi/managepermissions/com_calls.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/managepermissions/folder_operations.h"
#include "mapi/managepermissions/list_view_cells.h"
#include "mapi/managepermissions/rights_grid.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/runtime/language_strings.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

// Holds the server store that BackEnd looks up for as long as the caller uses the back end. It
// stands outside the unnamed namespace because the class declaration names it as a type of sorvan.
struct BackEndHold {
    ComHeld<IMsgStore> store;
};

namespace {

constexpr int kGlobalColumnMargin = 50;

}  // namespace

// The typed null picks the back-end constructor; a bare nullptr would fit both. That constructor
// leaves store_ null, so the store and its reference are taken here and given back in the
// destructor.
CManageUserPermissions::CManageUserPermissions(CMsgStoreWrapper* store, ULONG ownerId, ULONG folderId,
                                               CWnd* parent)
    : CManageUserPermissions(static_cast<CBackEnd*>(nullptr), ownerId, folderId, parent) {
    store_ = store;
    if (store_ != nullptr) {
        store_->AddRef();
    }
    // The editor works directly on entries_ and pending_, whose addresses OnAddOrEdit passes, so
    // the changes are in place once DoModal returns and its result is not needed.
    editor_ = [this](const std::u16string& identifier, bool publicFreeBusy, AclEntries* entries,
                     PendingAclChanges* pending) {
        CChangePermissions::Target target;
        target.store = store_;
        target.ownerId = ownerId_;
        target.folderId = folderId_;
        target.mailboxMode = true;
        target.bForced = publicFreeBusy;
        CChangePermissions dialog(target, entries, pending, identifier, nullptr, this);
        (void)dialog.DoModal();
    };
}

CManageUserPermissions::CManageUserPermissions(CBackEnd* backEnd, ULONG ownerId, ULONG folderId, CWnd* parent)
    : CDialog(IDD, parent), backEnd_(backEnd), ownerId_(ownerId), folderId_(folderId) {
    // The initialiser of the static runs once per process, at the first construction, and so
    // before an instance can open its window.
    static const bool registered = [] {
        ui::RegisterDialogTemplate(IDD, {{kList, ui::ControlKind::kListView},
                                         {kPublicFreeBusy, ui::ControlKind::kCheckBox},
                                         {kAdd, ui::ControlKind::kButton, 0, u"Add"},
                                         {kEdit, ui::ControlKind::kButton, 0, u"Edit"},
                                         {kRemove, ui::ControlKind::kButton, 0, u"Remove"},
                                         {IDOK, ui::ControlKind::kButton, 0, u"OK"},
                                         {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}});
        return true;
    }();
    (void)registered;
    if (backEnd_ != nullptr) {
        backEnd_->AddRef();
    }
}

CManageUserPermissions::~CManageUserPermissions() {
    if (backEnd_ != nullptr) {
        backEnd_->Release();
    }
    if (store_ != nullptr) {
        store_->Release();
    }
}

// A given back end is returned as it is and leaves the holder empty; otherwise the connected
// server store goes into the holder and its back end is returned. Callers do not release the
// pointer but keep the holder in scope while they use it. Null means there is no connection.
CBackEnd* CManageUserPermissions::BackEnd(BackEndHold* holder) const {
    if (backEnd_ != nullptr || store_ == nullptr) {
        return backEnd_;
    }
    CMsgStore* server = ConnectedServerStore(store_, &holder->store);
    return server != nullptr ? server->BackEnd() : nullptr;
}

BOOL CManageUserPermissions::OnInitDialog() {
    CDialog::OnInitDialog();
    BuildColumns();
    Refresh();
    return TRUE;
}

void CManageUserPermissions::BuildColumns() {
    const HWND list = GetDlgItem(kList);
    const int b = ListTextWidth(m_hWnd, DialogText(kTextColumnB));
    const int n = ListTextWidth(m_hWnd, DialogText(kTextColumnN));
    const int rights = ListTextWidth(m_hWnd, DialogText(kTextColumnRights));
    RECT area{};
    GetWindowRect(list, &area);
    // The identifier column gets what the other three and the margin leave: a list 400 wide with
    // texts of 20, 20 and 100 leaves 400 - (140 + 50) = 210. If nothing is left, it takes the
    // width of the b column.
    const int first = static_cast<int>(area.right - area.left) - (b + n + rights + kGlobalColumnMargin);
    InsertListColumn(list, 0, DialogText(kTextIdentifier), first > 0 ? first : b);
    InsertListColumn(list, 1, DialogText(kTextColumnB), b);
    InsertListColumn(list, 2, DialogText(kTextColumnN), n);
    InsertListColumn(list, 3, DialogText(kTextColumnRights), rights);
}

bool CManageUserPermissions::Load() {
    // Reading again would replace entries_ and lose edits not yet sent, so a loaded list is kept.
    // The flag is needed because a list without entries also counts as loaded.
    if (loaded_) {
        return true;
    }
    entries_.clear();
    BackEndHold hold;
    CBackEnd* backEnd = BackEnd(&hold);
    ULONG recursive = 0;
    AclMap list;
    if (backEnd == nullptr ||
        FAILED(backEnd->GetAcl(AclFolderRef(ownerId_, folderId_), &recursive, nullptr, &list))) {
        (void)MessageBoxW(m_hWnd, DialogText(kTextUnreadable).c_str(), DialogText(kTextCaption).c_str(),
                          MB_OK);
        return false;
    }
    entries_ = ToAclEntries(list);
    loaded_ = true;
    return true;
}

void CManageUserPermissions::Refresh() {
    const HWND list = GetDlgItem(kList);
    ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    if (Load()) {
        int row = 0;
        for (const AclRow& entry : AclRows(entries_)) {
            SetListCell(list, row, 0, entry.identifier);
            // 0x0800 is b and 0x1000 is n: granted rights of 0x0803 show yes in column 1 and no in
            // column 2.
            SetListCell(list, row, 1, DialogText((entry.pair.granted & 0x0800) != 0 ? kTextYes : kTextNo));
            SetListCell(list, row, 2, DialogText((entry.pair.granted & 0x1000) != 0 ? kTextYes : kTextNo));
            const std::optional<RightsPreset> preset = MailboxListPreset(entry.pair);
            SetListCell(list, row, 3,
                        DialogText(preset.has_value() ? PresetNameId(*preset) : kTextNoFolderRights));
            ++row;
        }
    }
    // A refresh after Add, Edit or Remove would otherwise put back the server's state over the
    // user's click, and OK would then send that state.
    if (freeBusyChanged_) {
        return;
    }
    // The box is cleared first, so it stays unticked when there is no connection or the call
    // fails.
    CheckDlgButton(m_hWnd, kPublicFreeBusy, BST_UNCHECKED);
    BackEndHold hold;
    CBackEnd* backEnd = BackEnd(&hold);
    ULONG setting = 0;
    if (backEnd != nullptr && SUCCEEDED(backEnd->GetPublicFreeBusy(&setting))) {
        CheckDlgButton(m_hWnd, kPublicFreeBusy, setting != 0 ? BST_CHECKED : BST_UNCHECKED);
    }
}

std::u16string CManageUserPermissions::SelectedIdentifier() const {
    const HWND list = GetDlgItem(kList);
    const auto row = ::SendMessageW(list, LVM_GETSELECTIONMARK, 0, 0);
    if (row < 0) {
        return {};
    }
    return FirstCellText(list, static_cast<int>(row));
}

void CManageUserPermissions::OnAddOrEdit(bool edit) {
    std::u16string identifier;
    if (edit) {
        identifier = SelectedIdentifier();
        // The editor takes an empty identifier for a new entry, so Edit must stop here when no row
        // is chosen.
        if (identifier.empty()) {
            (void)MessageBoxW(m_hWnd, DialogText(kTextNoSelection).c_str(),
                              DialogText(kTextNoSelectionCaption).c_str(), MB_OK);
            return;
        }
    }
    if (!editor_) {
        LogInfo("Global permissions: the change-permissions dialog is not available");
        return;
    }
    editor_(identifier, IsDlgButtonChecked(m_hWnd, kPublicFreeBusy) == BST_CHECKED, &entries_, &pending_);
    Refresh();
}

void CManageUserPermissions::OnRemove() {
    const std::u16string identifier = SelectedIdentifier();
    if (identifier.empty()) {
        return;
    }
    RemoveAclEntry(identifier, &entries_, &pending_);
    Refresh();
}

void CManageUserPermissions::OnOK() {
    BackEndHold hold;
    CBackEnd* backEnd = BackEnd(&hold);
    // Whole-mailbox entries are never recursive and never touch the offline store.
    const AclApplyResult result =
        ApplyAclChanges(backEnd, AclFolderRef(ownerId_, folderId_), 0, entries_, &pending_, nullptr);
    for (std::size_t k = 0; k < result.failedRemovals.size(); ++k) {
        LogWarning("Global permissions: removing the rights of \"%s\" failed",
                   win32::Utf16ToUtf8(result.failedRemovals[k]).c_str());
        (void)MessageBoxW(m_hWnd, RefusalBoxText(kTextRemoveFailed, result.removalRefusals[k]).c_str(),
                          DialogText(kTextCaption).c_str(), MB_OK);
    }
    bool failed = result.SetsFailed();
    std::u16string refusal = result.setRefusal;
    loaded_ = false;
    // A click counts even if the box is back where it began. The flag is cleared only on success,
    // so a refused setting goes out again with the next OK.
    if (freeBusyChanged_) {
        const ULONG setting = IsDlgButtonChecked(m_hWnd, kPublicFreeBusy) == BST_CHECKED ? 1 : 0;
        if (backEnd != nullptr && SUCCEEDED(backEnd->SetPublicFreeBusy(setting))) {
            freeBusyChanged_ = false;
        } else {
            failed = true;
            // The refusal of a set is shown first; the one for the box is used only when there is
            // none.
            if (backEnd != nullptr && refusal.empty()) {
                refusal = backEnd->LastRefusalText();
            }
        }
    }
    if (!failed) {
        CDialog::OnOK();
        return;
    }
    // Staying open without a word left the user guessing; the failed changes stay for another OK.
    (void)MessageBoxW(m_hWnd, RefusalBoxText(kTextApplyFailed, refusal).c_str(),
                      DialogText(kTextCaption).c_str(), MB_OK);
}

LRESULT CManageUserPermissions::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case kPublicFreeBusy:
                // Only the click is noted here; OnOK reads the state of the box. CheckDlgButton in
                // Refresh sends no click, so showing the server's setting does not count as a
                // change.
                freeBusyChanged_ = true;
                return 0;
            case kAdd:
                OnAddOrEdit(false);
                return 0;
            case kEdit:
                OnAddOrEdit(true);
                return 0;
            case kRemove:
                OnRemove();
                return 0;
            default:
                break;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
