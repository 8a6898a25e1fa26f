/*
 * Subscribes to another user's folders through the address picker, and lists the folders under a
 * container so that one can be unsubscribed. The two flows share only the store: SubscribeToUser
 * opens no window of this class and does not read the owner and folder IDs, which OnInitDialog
 * uses to name the container. OnInitDialog fills shared_ and the list box together, and OnOK goes
 * from the selected row through its item data to the entry in shared_. Both flows look the back
 * end up afresh for each request.
 */
#include "mapi/managepermissions/subscribe_dlg.h"

#include "lib/base/core/log_hook.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/managepermissions/address_book_dlg.h"
#include "mapi/managepermissions/com_calls.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/managepermissions/folder_operations.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/runtime/language_strings.h"
#include "platform/mapi/code_page.h"
#include "platform/ui/controls.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr std::size_t kPickedSize = 256;
constexpr BYTE kFolderType = 3;

// The back end of the wrapper's connected server store (held in `holder`), or null.
CBackEnd* ServerBackEnd(CMsgStoreWrapper* store, ComHeld<IMsgStore>* holder) {
    // The holder must outlive the use of the returned pointer, so callers declare it beside the
    // call.
    CMsgStore* server = ConnectedServerStore(store, holder);
    return server != nullptr ? server->BackEnd() : nullptr;
}

}  // namespace

CSubscribeDlg::CSubscribeDlg(CMsgStoreWrapper* store, ULONG ownerId, ULONG folderId, Cron* cron, CWnd* parent)
    : CDialog(IDD, parent), store_(store), ownerId_(ownerId), folderId_(folderId), cron_(cron) {
    // The static runs the registration once per process, however many dialogs are built, and C++
    // makes that first run thread-safe.
    static const bool registered = [] {
        ui::RegisterDialogTemplate(IDD, {{kFolderList, ui::ControlKind::kListBox},
                                         {IDOK, ui::ControlKind::kButton, 0, u"OK"},
                                         {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}});
        return true;
    }();
    (void)registered;
    if (store_ != nullptr) {
        store_->AddRef();
    }
}

CSubscribeDlg::~CSubscribeDlg() {
    if (store_ != nullptr) {
        store_->Release();
    }
}

HRESULT CSubscribeDlg::SubscribeToUser() {
    AddressPickerOptions options;
    options.exclusions.distLists = true;
    options.exclusions.publicFolders = true;
    options.store = store_;
    for (;;) {
        char picked[kPickedSize] = {};
        // A confirmed but empty choice ends the flow like a cancel, so the server is never asked
        // for an empty name.
        if (!PickAddresses(picked, sizeof picked, options, nullptr, cron_) || picked[0] == '\0') {
            return S_FALSE;
        }
        std::u16string user = ThreadAnsiToWide(picked);
        user = user.substr(0, user.find(u'@'));
        ComHeld<IMsgStore> holder;
        CBackEnd* backEnd = ServerBackEnd(store_, &holder);
        const HRESULT hr = backEnd != nullptr ? backEnd->Subscribe(user.c_str(), kAllShares) : E_FAIL;
        if (SUCCEEDED(hr)) {
            // Returns a plain S_OK for any success code, which leaves S_FALSE to mean cancelled.
            return S_OK;
        }
        const UINT text = hr == SORVAN_E_SUBSCRIBE_INVALID_USER    ? kTextUnknownUser
                          : hr == SORVAN_E_SUBSCRIBE_INVALID_SHARE ? kTextNothingShared
                                                                   : kTextSubscribeFailed;
        LogWarning("Other users' folders: subscribing to a user's folders failed (0x%08X)",
                   static_cast<unsigned>(hr));
        (void)MessageBoxW(nullptr, DialogText(text).c_str(), DialogText(kTextSubscribeCaption).c_str(),
                          MB_OK);
    }
}

BOOL CSubscribeDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The object may be shown again; old entries would shift the indices stored in the new rows.
    shared_.clear();
    ComHeld<IMsgStore> holder;
    CBackEnd* backEnd = ServerBackEnd(store_, &holder);
    FolderIdMap children;
    const StoreEntryId container = MakeStoreEntryId(kStoreProviderUid, kFolderType, ownerId_, folderId_, 0);
    if (backEnd == nullptr || FAILED(backEnd->ListFolderIds(container, &children, false))) {
        return TRUE;  // the list stays empty
    }
    HWND list = GetDlgItem(kFolderList);
    for (const auto& [name, entryId] : children) {
        const std::u16string shown = ThreadAnsiToWide(name.c_str());
        const auto row = ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(shown.c_str()));
        // A row the list box refused gets no entry in shared_ either, so size() + 1 stays right
        // for the next folder.
        if (row < 0) {
            continue;
        }
        // The folder's index plus one: a row that carries no data (0) names no folder.
        ::SendMessageW(list, LB_SETITEMDATA, static_cast<WPARAM>(row),
                       static_cast<LPARAM>(shared_.size() + 1));
        shared_.push_back({name, entryId});
    }
    return TRUE;
}

std::vector<std::string> CSubscribeDlg::ListedNames() const {
    std::vector<std::string> names;
    for (const SharedFolder& folder : shared_) {
        names.push_back(folder.name);
    }
    return names;
}

void CSubscribeDlg::OnOK() {
    HWND list = GetDlgItem(kFolderList);
    const auto row = ::SendMessageW(list, LB_GETCURSEL, 0, 0);
    // LB_GETCURSEL gives a negative value when nothing is selected; OK then just closes the dialog
    // without a request.
    if (row < 0) {
        CDialog::OnOK();
        return;
    }
    // Undoes the plus one: data 1 is folder 0, while a row with data 0 gives -1 and fails the
    // range check below, leaving hr at E_FAIL.
    const auto index = ::SendMessageW(list, LB_GETITEMDATA, static_cast<WPARAM>(row), 0) - 1;
    ComHeld<IMsgStore> holder;
    CBackEnd* backEnd = ServerBackEnd(store_, &holder);
    HRESULT hr = E_FAIL;
    if (index >= 0 && static_cast<std::size_t>(index) < shared_.size() && backEnd != nullptr) {
        StoreEntryId entryId = shared_[static_cast<std::size_t>(index)].entryId;
        // Set on a copy, so the entry in shared_ keeps the type the server listed.
        entryId.type = kFolderType;
        hr = backEnd->Unsubscribe(entryId);
    }
    if (SUCCEEDED(hr)) {
        CDialog::OnOK();
        return;
    }
    // Returning without CDialog::OnOK keeps the dialog open, so the user can choose another row or
    // cancel.
    LogWarning("Other users' folders: unsubscribing failed (0x%08X)", static_cast<unsigned>(hr));
    (void)MessageBoxW(m_hWnd, DialogText(kTextUnsubscribeFailed).c_str(),
                      DialogText(kTextUnsubscribeCaption).c_str(), MB_OK);
}

}  // namespace sorvan
