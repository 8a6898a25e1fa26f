/*
 * Shows one folder's access list, lets it be edited in memory and sends the collected changes on
 * Apply. Load fills entries_ from the server once and sets loaded_; Refresh draws the list from
 * entries_, so edits survive each redraw. The editor and OnRemove work on entries_ and pending_
 * together, and Apply hands both to ApplyAclChanges. Only an Apply in which nothing failed clears
 * loaded_ and so fetches the server's list again. A page made over a store looks its back end up
 * anew for each operation, with a holder on the caller's stack.
 */
#include "mapi/managepermissions/folder_permissions.h"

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
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/ui/gdi.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

// Keeps the store behind the pointer from BackEnd() referenced, so it must live in the caller
// until the last use of that pointer. It stays empty when the page was given its back end
// directly.
struct FolderBackEndHold {
    ComHeld<IMsgStore> store;
};

namespace {

// Notification codes count down from zero and NMHDR::code is unsigned, so -3 is compared as
// 0xFFFFFFFD.
constexpr UINT kNmDoubleClick = static_cast<UINT>(-3);
constexpr int kNormalColumnMargin = 90;
constexpr int kErrorColumnMargin = 150;
constexpr int kRightsColumnMargin = 50;
constexpr DWORD kPageFullRowSelect = 0x20;
constexpr UINT kPageExtendedStyle = LVM_FIRST + 54;

}  // namespace

// Delegates with a null back end, which is what makes BackEnd() go through store_ later. With a
// null store the current user and shared root stay 0 and every back-end lookup yields null.
CFolderPermissions::CFolderPermissions(CMsgStoreWrapper* store, ULONG ownerId, ULONG folderId,
                                       HWND propertiesDialog, std::vector<BYTE> entryId)
    : CFolderPermissions(static_cast<CBackEnd*>(nullptr), Ids{ownerId, folderId, 0, 0}, propertiesDialog) {
    store_ = store;
    entryId_ = std::move(entryId);
    if (store_ != nullptr) {
        store_->AddRef();
        ids_.currentUserId = store_->GetCurrentUserID();
        ids_.sharedRootContainerId = store_->GetSharedRootContainerID();
    }
    // The dialog gets pointers to the page's own collections, so its result is not needed:
    // OnAddOrEdit redraws from them afterwards in any case.
    editor_ = [this](const std::u16string& identifier, AclEntries* entries, PendingAclChanges* pending) {
        CChangePermissions::Target target;
        target.store = store_;
        target.ownerId = ids_.ownerId;
        target.folderId = ids_.folderId;
        target.bForced = true;  // without effect outside mailbox mode
        CChangePermissions dialog(target, entries, pending, identifier, nullptr, this);
        (void)dialog.DoModal();
    };
    // This form passes only the rights to show, so the viewer has no way to reach entries_ or
    // pending_.
    viewer_ = [this](const RightsPair& rights) {
        CChangePermissions::Target target;
        target.store = store_;
        target.ownerId = ids_.ownerId;
        target.folderId = ids_.folderId;
        CChangePermissions dialog(target, rights, this);
        (void)dialog.DoModal();
    };
    afterSet_ = [this] { ReadFolderContentAgain(store_, entryId_); };
}

CFolderPermissions::CFolderPermissions(CBackEnd* backEnd, const Ids& ids, HWND propertiesDialog)
    : CDialog(IDD), backEnd_(backEnd), ids_(ids), propertiesDialog_(propertiesDialog) {
    // A function-local static runs its initialiser once, so the template is registered by the
    // first page made and not again by later ones.
    static const bool registered = [] {
        ui::RegisterDialogTemplate(IDD, {{kList, ui::ControlKind::kListView},
                                         {kRecursive, ui::ControlKind::kCheckBox},
                                         {kEdit, ui::ControlKind::kButton, 0, u"Edit"},
                                         {kRemove, ui::ControlKind::kButton, 0, u"Remove"},
                                         {kAdd, ui::ControlKind::kButton, 0, u"Add"},
                                         {kMyRights, ui::ControlKind::kButton, 0, u"My rights"}});
        return true;
    }();
    (void)registered;
    if (backEnd_ != nullptr) {
        backEnd_->AddRef();
    }
}

// Each constructor sets and references just one of the two pointers, so exactly that reference is
// given back here.
CFolderPermissions::~CFolderPermissions() {
    if (backEnd_ != nullptr) {
        backEnd_->Release();
    }
    if (store_ != nullptr) {
        store_->Release();
    }
}

// A back end given at construction wins and leaves the holder untouched. Otherwise the result is
// null when there is no store or no connected server store, and callers must test for that.
CBackEnd* CFolderPermissions::BackEnd(FolderBackEndHold* holder) const {
    if (backEnd_ != nullptr || store_ == nullptr) {
        return backEnd_;
    }
    CMsgStore* server = ConnectedServerStore(store_, &holder->store);
    return server != nullptr ? server->BackEnd() : nullptr;
}

BOOL CFolderPermissions::OnInitDialog() {
    CDialog::OnInitDialog();
    Refresh();
    return TRUE;
}

// Returns at once when the list is already loaded, so that a redraw cannot overwrite unsent edits.
// On failure entries_ is left empty and loaded_ false, so the next Refresh asks the server again.
bool CFolderPermissions::Load() {
    if (loaded_) {
        return true;
    }
    entries_.clear();
    FolderBackEndHold hold;
    CBackEnd* backEnd = BackEnd(&hold);
    ULONG recursive = 0;
    AclMap list;
    if (backEnd == nullptr ||
        FAILED(backEnd->GetAcl(AclFolderRef(ids_.ownerId, ids_.folderId), &recursive, nullptr, &list))) {
        return false;
    }
    entries_ = ToAclEntries(list);
    // Setting the check by code sends no BN_CLICKED, so loading does not raise recursiveChanged_.
    CheckDlgButton(m_hWnd, kRecursive, recursive != 0 ? BST_CHECKED : BST_UNCHECKED);
    loaded_ = true;
    return true;
}

// Tells by the width of column 0 whether the columns exist: 0 means they must be inserted, while
// 150 ends a normal refresh at once. In the error form the list carries a single explaining row
// and is disabled.
void CFolderPermissions::BuildColumns(bool errorForm) {
    const HWND list = GetDlgItem(kList);
    const auto width = ::SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0);
    // A normal refresh keeps the columns it made before.
    if (!errorForm && width >= 2 && width <= 199) {
        return;
    }
    const std::u16string identifier = DialogText(kTextIdentifier);
    const std::u16string rights = DialogText(kTextRights);
    const int measured = ListTextWidth(m_hWnd, identifier);
    if (width <= 0) {
        // For a measured caption of 60 the normal column is 60 + 90 = 150 wide, and the error
        // column (60 + 150) * 2 = 420, which leaves room for a whole sentence.
        InsertListColumn(list, 0, identifier,
                         errorForm ? (measured + kErrorColumnMargin) * 2 : measured + kNormalColumnMargin);
        InsertListColumn(list, 1, rights, ListTextWidth(m_hWnd, rights) + kRightsColumnMargin);
    }
    if (errorForm) {
        // The shared root is tested before ownership, so it gets its own text whoever owns it.
        // With folder 12, shared root 5 and current user 3, owner 3 gives kTextOwnFolder and owner
        // 4 gives kTextOthersFolder.
        UINT row = kTextOthersFolder;
        if (ids_.folderId == ids_.sharedRootContainerId) {
            row = kTextSharedRoot;
        } else if (ids_.ownerId == ids_.currentUserId) {
            row = kTextOwnFolder;
        }
        // Refresh has just emptied the list, so row 0 is free for this text.
        SetListCell(list, 0, 0, DialogText(row));
        ::EnableWindow(list, FALSE);
        // For the other two texts the button keeps its state, because OnMyRights asks the server
        // with a call of its own that does not depend on the list.
        if (row == kTextSharedRoot) {
            ::EnableWindow(GetDlgItem(kMyRights), FALSE);
        }
    }
    ::SendMessageW(list, kPageExtendedStyle, kPageFullRowSelect, kPageFullRowSelect);
}

void CFolderPermissions::Refresh() {
    const HWND list = GetDlgItem(kList);
    ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    // Must come before BuildColumns, since its result chooses between the normal and the error
    // form.
    const bool loaded = Load();
    BuildColumns(!loaded);
    if (!loaded) {
        for (const int id : {kRemove, kEdit, kAdd, kRecursive}) {
            ::EnableWindow(GetDlgItem(id), FALSE);
        }
        return;
    }
    ::EnableWindow(list, TRUE);
    for (const int id : {kRemove, kEdit, kAdd, kRecursive}) {
        ::EnableWindow(GetDlgItem(id), TRUE);
    }
    int row = 0;
    for (const AclRow& entry : AclRows(entries_)) {
        // This cell doubles as the key: SelectedIdentifier reads the text back and passes it to
        // the editor or to RemoveAclEntry, so it must stay exactly the entry's identifier.
        SetListCell(list, row, 0, entry.identifier);
        SetListCell(list, row, 1, DialogText(PresetNameId(ClassifyRights(entry.pair))));
        ++row;
    }
}

std::u16string CFolderPermissions::SelectedIdentifier() const {
    const HWND list = GetDlgItem(kList);
    const auto row = ::SendMessageW(list, LVM_GETSELECTIONMARK, 0, 0);
    // The mark is -1 when no row has one. The loaded_ test keeps the explaining sentence in row 0
    // of the error form from being taken for an identifier.
    if (row < 0 || !loaded_) {
        return {};
    }
    return FirstCellText(list, static_cast<int>(row));
}

// Does nothing when no properties dialog is set or when it has no parent window.
void CFolderPermissions::NotifyChanged() {
    const HWND parent = propertiesDialog_ != nullptr ? ::GetParent(propertiesDialog_) : nullptr;
    if (parent != nullptr) {
        ::SendMessageW(parent, kPageChanged, reinterpret_cast<WPARAM>(propertiesDialog_), 0);
    }
}

void CFolderPermissions::OnAddOrEdit(bool edit, bool fromDoubleClick) {
    std::u16string identifier;
    if (edit) {
        identifier = SelectedIdentifier();
        // To the editor an empty identifier means a new entry, so an edit without a selection has
        // to stop here or it would turn into an add. A double click beside the rows ends quietly,
        // while the button explains itself.
        if (identifier.empty()) {
            if (!fromDoubleClick) {
                (void)MessageBoxW(m_hWnd, DialogText(kTextNoSelection).c_str(),
                                  DialogText(kTextNoSelectionCaption).c_str(), MB_OK);
            }
            return;
        }
    }
    if (!editor_) {
        LogInfo("Folder permissions: the change-permissions dialog is not available");
        return;
    }
    editor_(identifier, &entries_, &pending_);
    // loaded_ is still true, so this redraws the edited entries_ without asking the server.
    Refresh();
    NotifyChanged();
}

void CFolderPermissions::OnRemove() {
    const std::u16string identifier = SelectedIdentifier();
    if (identifier.empty()) {
        return;
    }
    // Changes only the two collections; the server hears of the removal in Apply.
    RemoveAclEntry(identifier, &entries_, &pending_);
    NotifyChanged();
    Refresh();
}

// Asks the server on each click and keeps nothing. When the call fails or there is no back end,
// the button is disabled, and Refresh does not enable it again.
void CFolderPermissions::OnMyRights() {
    FolderBackEndHold hold;
    CBackEnd* backEnd = BackEnd(&hold);
    ULONG rights = 0;
    if (backEnd == nullptr ||
        FAILED(backEnd->MyRightsAcl(AclFolderRef(ids_.ownerId, ids_.folderId), &rights))) {
        ::EnableWindow(GetDlgItem(kMyRights), FALSE);
        return;
    }
    if (viewer_) {
        viewer_(RightsPair{rights, 0});
    }
}

// Works as a best effort: without a context, an offline store or an entry ID it does nothing, and
// a failed step does not stop the later ones.
void ReadFolderContentAgain(CMsgStoreWrapper* store, const std::vector<BYTE>& entryId) {
    ProfileContext* context = store != nullptr ? store->Context() : nullptr;
    IMsgStore* offline = store != nullptr ? store->OfflineStore() : nullptr;
    if (context == nullptr || offline == nullptr || entryId.empty()) {
        return;
    }
    const auto size = static_cast<ULONG>(entryId.size());
    // The folder's offline copy forgets its sync key, so that the synchroniser reads its content
    // again and meets the messages the new rights let in or keep out.
    BYTE* offlineId = nullptr;
    ULONG offlineSize = 0;
    // On success the translated ID is this function's to free, which happens only after the folder
    // has been opened through it.
    if (SUCCEEDED(context->ServerToOfflineEntryId(size, entryId.data(), &offlineSize, &offlineId, nullptr))) {
        MapiFolderPtr folder;
        if (SUCCEEDED(folder.OpenFromStore(offline, offlineSize, reinterpret_cast<LPENTRYID>(offlineId),
                                           MAPI_MODIFY))) {
            SPropTagArray tags{1, {PR_FOLDER_SYNC_KEY}};
            (void)folder.Get()->DeleteProps(&tags, nullptr);
            (void)folder.Get()->SaveChanges(KEEP_OPEN_READWRITE);
        }
        MAPIFreeBuffer(offlineId);
    }
    // From here on the calls take the server's entry ID, so they run even if the offline copy
    // could not be translated or opened.
    if (FAILED(context->CompactOfflineFolders(size, entryId.data(), 0, 0, 0))) {
        LogInfo("Folder permissions: the offline copy was not compacted");
    }
    // Comes after the sync key was dropped; announced earlier, the change could be picked up while
    // the old key was still in place.
    context->Synchroniser()->RemoteObjChanged(OfflineChange::kContentModified, size, entryId.data());
    context->SetCurrentSelectedFolder(size, entryId.data());
}

// Sends the pending changes, reports failures, then sends the recursive flag alone if no set
// carried it. True means nothing failed; on false both collections keep their state for another
// try.
bool CFolderPermissions::Apply() {
    FolderBackEndHold hold;
    CBackEnd* backEnd = BackEnd(&hold);
    const StoreEntryId folder = AclFolderRef(ids_.ownerId, ids_.folderId);
    const ULONG recursive = IsDlgButtonChecked(m_hWnd, kRecursive) == BST_CHECKED ? 1 : 0;
    // The sets are counted beforehand because ApplyAclChanges is given pending_ by pointer and
    // leaves only the failed changes in it.
    std::size_t sets = 0;
    for (const auto& [identifier, change] : pending_) {
        sets += change == AclChange::kSet ? 1 : 0;
    }
    const AclApplyResult result = ApplyAclChanges(backEnd, folder, recursive, entries_, &pending_, afterSet_);
    // True when at least one set got through: 1 failure out of 3 gives true, 2 out of 2 gives
    // false, and with no sets at all 0 < 0 is false.
    const bool setSent = result.failedSets.size() < sets;
    // removalRefusals runs parallel to failedRemovals, so index k pairs an identifier with its
    // refusal. Each failed removal gets its own box, whereas failed sets share one.
    for (std::size_t k = 0; k < result.failedRemovals.size(); ++k) {
        LogWarning("Folder permissions: removing the rights of \"%s\" failed",
                   win32::Utf16ToUtf8(result.failedRemovals[k]).c_str());
        (void)MessageBoxW(m_hWnd, RefusalBoxText(kTextRemoveFailed, result.removalRefusals[k]).c_str(),
                          DialogText(kTextCaption).c_str(), MB_OK);
    }
    bool failed = result.SetsFailed();
    if (failed) {
        (void)MessageBoxW(m_hWnd, RefusalBoxText(kTextApplyFailed, result.setRefusal).c_str(),
                          DialogText(kTextCaption).c_str(), MB_OK);
    }
    // The recursive flag is the folder's and travels with any set; toggled alone it goes with the
    // first entry's unchanged text. A set just sent above carried it already.
    if (recursiveChanged_ && setSent) {
        recursiveChanged_ = false;
    }
    // SetAcl needs an identifier and its rights text, so with an empty list there is nothing the
    // flag could travel with.
    if (recursiveChanged_ && !entries_.empty()) {
        const auto& [identifier, text] = *entries_.begin();
        if (backEnd != nullptr &&
            SUCCEEDED(backEnd->SetAcl(folder, recursive, identifier.c_str(), text.c_str()))) {
            recursiveChanged_ = false;
        } else {
            failed = true;
            const std::u16string refusal = backEnd != nullptr ? backEnd->LastRefusalText() : std::u16string();
            (void)MessageBoxW(m_hWnd, RefusalBoxText(kTextApplyFailed, refusal).c_str(),
                              DialogText(kTextCaption).c_str(), MB_OK);
        }
    }
    if (failed || !result.failedRemovals.empty()) {
        // A reload now would put the server's texts over the edits still pending.
        return false;
    }
    // Without this Load would return at once and the page would keep showing its own copy. Should
    // the reload fail, the page turns to its error form, but the result is still true because the
    // changes were sent.
    loaded_ = false;
    Refresh();
    return true;
}

LRESULT CFolderPermissions::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case kRecursive:
                // Records a click, not a difference: ticking and unticking again still counts as a
                // change and is sent by Apply.
                recursiveChanged_ = true;
                NotifyChanged();
                return 0;
            case kAdd:
                OnAddOrEdit(false, false);
                return 0;
            case kEdit:
                OnAddOrEdit(true, false);
                return 0;
            case kRemove:
                OnRemove();
                return 0;
            case kMyRights:
                OnMyRights();
                return 0;
            default:
                break;
        }
    }
    if (message == WM_NOTIFY && lParam != 0) {
        // Every WM_NOTIFY structure begins with an NMHDR, so this part may be read before the kind
        // of notice is known.
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom == static_cast<UINT_PTR>(kList) && header->code == kNmDoubleClick) {
            OnAddOrEdit(true, true);
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
