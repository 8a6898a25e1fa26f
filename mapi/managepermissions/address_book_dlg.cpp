/*
 * Fills the address picker's list from a MAPI contacts folder while the dialog stays usable, and
 * checks and hands back the chosen address. OnInitDialog starts a timer and a cron job; the job
 * runs the reader, which appends pairs to the shared state, and each timer tick moves the waiting
 * pairs into list rows. A click copies the marked row's address into the edit field, and OK takes
 * whatever text that field holds. StopFiller is the common way out, called on OK, Cancel, window
 * destruction and from the destructor, so it has to bear being called repeatedly.
 */
#include "mapi/managepermissions/address_book_dlg.h"

#include <algorithm>

#include "lib/base/core/log_hook.h"
#include "lib/base/jobs/cron.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/managepermissions/com_calls.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/managepermissions/folder_operations.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/ui/controls.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// The property set of the address properties of contacts.
constexpr GUID kAddressPropertySet = {
    0x00062004, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr LONG kEmail1AddressId = 0x8083;
constexpr int kColumnWidth = 300;
constexpr ULONG kAclFolderType = 3;

// Only A to Z are folded, so the result does not depend on the locale and other bytes must match
// exactly. The sizes are compared first because std::equal reads as many characters from `second`
// as `first` has.
bool SameIgnoringCase(std::string_view first, std::string_view second) {
    return first.size() == second.size() &&
           std::equal(first.begin(), first.end(), second.begin(), [](char a, char b) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(a) == lower(b);
           });
}

// Distribution lists are judged by class alone, and any class other than the two named is left out
// whatever the options say. For a contact the whole body has to equal one of the marker texts; a
// contact with no body (null) is kept.
bool Excluded(const ContactExclusions& exclusions, std::string_view messageClass, const char* body) {
    if (SameIgnoringCase(messageClass, "IPM.DistList")) {
        return exclusions.distLists;
    }
    if (!SameIgnoringCase(messageClass, "IPM.Contact")) {
        return true;
    }
    if (body == nullptr) {
        return false;
    }
    return (exclusions.accounts && SameIgnoringCase(body, "Account")) ||
           (exclusions.mailingLists && SameIgnoringCase(body, "Mailling List")) ||
           (exclusions.publicFolders && SameIgnoringCase(body, "Public Folder"));
}

// The filler: one run on a cron worker, then deleted by the cron. It holds the shared state, so a
// dialog that went meanwhile leaves it nothing dangling to touch.
class AddressesFiller final : public CronJob {
public:
    AddressesFiller(AddressReader reader, std::shared_ptr<AddressFillerState> state)
        : reader_(std::move(reader)), state_(std::move(state)) {}
    // Marking the end in the destructor covers a job that is deleted without having run as well as
    // one that finished, so the dialog's timer gets its signal to stop either way.
    ~AddressesFiller() override { state_->MarkDone(); }

    void Run() override {
        SetDueTime(0);
        if (!state_->StopRequested()) {
            reader_(*state_);
        }
    }

private:
    AddressReader reader_;
    std::shared_ptr<AddressFillerState> state_;
};

}  // namespace

// ---- AddressFillerState

void AddressFillerState::Append(std::u16string name, std::u16string address) {
    std::lock_guard guard(lock_);
    pending_.emplace_back(std::move(name), std::move(address));
}

// The swap keeps the lock short: the filler can append again while the dialog is still inserting
// rows. Each pair is handed out once, in the order it was appended.
std::vector<AddressPair> AddressFillerState::TakeAll() {
    std::lock_guard guard(lock_);
    std::vector<AddressPair> taken;
    taken.swap(pending_);
    return taken;
}

// ---- readers

bool ReadContacts(IMAPIFolder* folder, const ContactExclusions& exclusions, AddressFillerState& state) {
    if (folder == nullptr || state.StopRequested()) {
        return false;
    }
    MAPINAMEID name{};
    GUID set = kAddressPropertySet;
    name.lpguid = &set;
    name.ulKind = MNID_ID;
    name.Kind.lID = kEmail1AddressId;
    LPMAPINAMEID names[] = {&name};
    LPSPropTagArray tags = nullptr;
    // A store assigns its own property ids to named properties, so the id has to be asked for at
    // run time. Without the create flag an unknown name comes back with a warning and a PT_ERROR
    // tag, which is why the test is for exactly S_OK and not merely for success.
    const HRESULT mapped = folder->GetIDsFromNames(1, names, 0, &tags);
    if (mapped != S_OK || tags == nullptr || tags->cValues != 1 ||
        PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR) {
        MAPIFreeBuffer(tags);
        return false;
    }
    // The tag returned carries no usable type, only the id; PT_UNICODE is put in so that the
    // address is read as UTF-16 text.
    const ULONG addressTag = PROP_TAG(PT_UNICODE, PROP_ID(tags->aulPropTag[0]));
    MAPIFreeBuffer(tags);

    MapiFolderPtr held;
    if (FAILED(held.Attach(folder, 0, nullptr, true))) {
        return false;
    }
    MapiMessagePtr message;
    HRESULT step = held.FirstMessage(&message, 0);
    while (SUCCEEDED(step) && message.Get() != nullptr && !state.StopRequested()) {
        // The body in 8 bits, or else as the store keeps it in UTF-16: a store that holds only
        // the wide body would otherwise let every excluded contact through.
        SizedSPropTagArray<4> wanted{4, {PR_MESSAGE_CLASS_A, PR_DISPLAY_NAME_W, PR_BODY_A, PR_BODY_W}};
        MapiPropPtr values;
        if (SUCCEEDED(values.GetProps(wanted.AsTagArray(), message.Get(), 0, false))) {
            // GetProps answers in the order of the tags asked for and marks a property it could
            // not deliver by changing its tag's type. Each value is therefore used only after its
            // tag has been compared with the one requested.
            const SPropValue& messageClass = values.At(0);
            const SPropValue& displayName = values.At(1);
            const SPropValue& body = values.At(2);
            const SPropValue& wideBody = values.At(3);
            std::string bodyText;
            const bool hasBody = (body.ulPropTag == PR_BODY_A && body.Value.lpszA != nullptr) ||
                                 (wideBody.ulPropTag == PR_BODY_W && wideBody.Value.lpszW != nullptr);
            if (body.ulPropTag == PR_BODY_A && body.Value.lpszA != nullptr) {
                bodyText = body.Value.lpszA;
            } else if (hasBody) {
                bodyText = win32::Utf16ToUtf8(wideBody.Value.lpszW);
            }
            // The address is fetched in a second call, and only for messages that passed the
            // exclusions. A message without an address is skipped and the walk goes on.
            if (messageClass.ulPropTag == PR_MESSAGE_CLASS_A && messageClass.Value.lpszA != nullptr &&
                displayName.ulPropTag == PR_DISPLAY_NAME_W && displayName.Value.lpszW != nullptr &&
                !Excluded(exclusions, messageClass.Value.lpszA, hasBody ? bodyText.c_str() : nullptr)) {
                MapiPropPtr address;
                if (SUCCEEDED(address.GetOneProp(addressTag, message.Get())) &&
                    address.At(0).Value.lpszW != nullptr) {
                    state.Append(displayName.Value.lpszW, address.At(0).Value.lpszW);
                }
            }
        }
        step = held.NextMessage(&message, 0);
    }
    // True from here on, also when a stop request or a failed step ended the walk early; pairs
    // appended until then stay in the state.
    return true;
}

AddressReader DomainContactsReader(CMsgStoreWrapper* store, const ContactExclusions& exclusions) {
    // This reference is given back by the deleter below when the last copy of the reader goes,
    // which may happen on the cron worker after the dialog has closed. The deleter also runs for a
    // null store, hence its own check.
    if (store != nullptr) {
        store->AddRef();
    }
    // The wrapper is held by the reader for as long as the filler may run.
    std::shared_ptr<CMsgStoreWrapper> held(store, [](CMsgStoreWrapper* s) {
        if (s != nullptr) {
            s->Release();
        }
    });
    return [held, exclusions](AddressFillerState& state) {
        ComHeld<IMsgStore> holder;
        // The connection is looked up when the reader runs, not when it is made, so this work
        // falls on the worker and not on the dialog's thread.
        CMsgStore* server = ConnectedServerStore(held.get(), &holder);
        if (server == nullptr) {
            return;
        }
        ProfileContext* context = held->Context();
        StoreEntryId id = server->MakeFolderEntryId(context->Identifier(ProfileId::kPublicOwner),
                                                    context->Identifier(ProfileId::kDomainContacts));
        MapiFolderPtr folder;
        if (FAILED(folder.OpenFromStore(server, kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), 0)) ||
            folder.Get() == nullptr) {
            LogWarning("Address picker: the domain contacts folder cannot be opened");
            return;
        }
        (void)ReadContacts(folder.Get(), exclusions, state);
    };
}

bool CheckUserOnServer(CMsgStoreWrapper* store, ULONG ownerId, ULONG folderId, const std::u16string& user) {
    // An empty identifier is turned away before the call, since it names no user to narrow the
    // list to. After that only the call's success counts; the returned list is not looked at, and
    // a failure of any kind reads as an unknown user.
    if (user.empty()) {
        return false;
    }
    ComHeld<IMsgStore> holder;
    CMsgStore* server = ConnectedServerStore(store, &holder);
    if (server == nullptr || server->BackEnd() == nullptr) {
        return false;
    }
    StoreEntryId folder =
        MakeStoreEntryId(kStoreProviderUid, static_cast<BYTE>(kAclFolderType), ownerId, folderId, 0);
    ULONG recursive = 0;
    AclMap acl;
    return SUCCEEDED(server->BackEnd()->GetAcl(folder, &recursive, user.c_str(), &acl));
}

// ---- CAddressBookDlg

CAddressBookDlg::CAddressBookDlg(const AddressPickerOptions& options, AddressReader reader, Cron* cron,
                                 std::function<bool(const std::u16string&)> checker, CWnd* parent)
    : CDialog(IDD, parent),
      options_(options),
      reader_(std::move(reader)),
      cron_(cron),
      checker_(std::move(checker)),
      checkerGiven_(static_cast<bool>(checker_)) {
    // The function-local static registers the template once, however many pickers are opened.
    static const bool registered = [] {
        ui::RegisterDialogTemplate(IDD, {{kList, ui::ControlKind::kListView},
                                         {kAddress, ui::ControlKind::kEdit},
                                         {IDOK, ui::ControlKind::kButton, 0, u"OK"},
                                         {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}});
        return true;
    }();
    (void)registered;
    if (!reader_ && options_.store != nullptr) {
        reader_ = DomainContactsReader(options_.store, options_.exclusions);
    }
    // checkerGiven_ was set in the initialiser list, before this default goes in; OnOK relies on
    // it to tell a caller's checker from this one. The lambda keeps the bare store pointer without
    // a reference, so the store must outlive the dialog.
    if (!checker_) {
        checker_ = [store = options_.store, owner = options_.ownerId, folder = options_.folderId](
                       const std::u16string& user) { return CheckUserOnServer(store, owner, folder, user); };
    }
}

CAddressBookDlg::~CAddressBookDlg() {
    StopFiller();
}

BOOL CAddressBookDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    list_.AttachList(GetDlgItem(kList));
    const std::u16string headings[] = {DialogText(kTextNameHeading), DialogText(kTextAddressHeading)};
    for (int column = 0; column < 2; ++column) {
        // A copy, because the column structure wants a writable text pointer.
        std::u16string text = headings[column];
        LVCOLUMNW made{LVCF_TEXT | LVCF_WIDTH, 0, kColumnWidth, text.data(), 0, column};
        list_.SendMessage(LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&made));
    }
    // The field starts empty here rather than at the first tick: text typed before the first tick
    // would otherwise be wiped.
    SetDlgItemTextW(m_hWnd, kAddress, u"");
    // Started last, when the list is attached and has its columns, so the first tick finds
    // somewhere to put its rows.
    StartFiller();
    return TRUE;
}

void CAddressBookDlg::StartFiller() {
    StopFiller();
    Cron* cron = cron_ != nullptr ? cron_ : Cron::Main();
    if (cron == nullptr || !reader_) {
        return;
    }
    // The timer comes before the job: without ticks nobody would collect the pairs, so a timer
    // that cannot be made means no job at all.
    timerId_ = SetTimer(m_hWnd, kFillTimer, kFillInterval, nullptr);
    if (timerId_ == 0) {
        return;
    }
    state_ = std::make_shared<AddressFillerState>();
    // The job gets a copy of the reader and a share of the state, and so needs nothing from the
    // dialog. A negative answer from ScheduleAt leaves the job with the caller, which deletes it;
    // otherwise the cron owns it.
    auto* job = new AddressesFiller(reader_, state_);
    if (cron->ScheduleAt(job, cron->Now()) < 0) {
        delete job;  // its destructor marks the state done; the next tick ends the timer
    }
}

// Pairs still waiting in the state are dropped with it. A cleared timer id and state make a second
// call do nothing.
void CAddressBookDlg::StopFiller() {
    if (timerId_ != 0) {
        KillTimer(m_hWnd, timerId_);
        timerId_ = 0;
    }
    // A running filler stops at its next message; nothing here waits for it (it may be blocked
    // on the server), and the state it shares stays alive while it holds it.
    if (state_ != nullptr) {
        state_->RequestStop();
        state_.reset();
    }
}

void CAddressBookDlg::OnFillTimer() {
    // A tick already in the message queue can still arrive after KillTimer, when the state has
    // been let go.
    if (state_ == nullptr) {
        return;
    }
    if (nextRow_ == -1) {
        nextRow_ = 0;
    }
    // Taken before the pairs: pairs appended before the filler ended are all in this round.
    const bool done = state_->Done();
    for (const AddressPair& pair : state_->TakeAll()) {
        // A row the list did not take leaves nextRow_ where it was, so the next pair gets that
        // position and no gap appears.
        if (list_.InsertAddressRow(nextRow_, pair.first, pair.second) >= 0) {
            ++nextRow_;
        }
    }
    // If the filler ends just after `done` was read as false, the timer keeps running and the next
    // tick collects the last pairs before stopping.
    if (done) {
        KillTimer(m_hWnd, timerId_);
        timerId_ = 0;
        state_.reset();
    }
}

void CAddressBookDlg::CopySelectionToField() {
    const auto mark = static_cast<int>(list_.SendMessage(LVM_GETSELECTIONMARK));
    // -1 means that no row has been marked yet; the field then keeps what the user typed.
    if (mark == -1) {
        return;
    }
    char16_t text[512] = {};
    LVITEMW item{};
    // Column 1 is the address. The buffer has room for 511 characters and the terminator, and a
    // longer address is cut there.
    item.iSubItem = 1;
    item.pszText = text;
    item.cchTextMax = 512;
    list_.SendMessage(LVM_GETITEMTEXTW, static_cast<WPARAM>(mark), reinterpret_cast<LPARAM>(&item));
    SetDlgItemTextW(m_hWnd, kAddress, text);
}

bool CAddressBookDlg::VerifyTyped(const std::u16string& address) {
    const std::u16string user = address.substr(0, address.find(u'@'));
    return !user.empty() && checker_(user);
}

// The text is read while the controls still exist and is kept in full, at sign included. The
// filler is stopped before the check, so if the dialog stays open the list remains as far as it
// was filled.
void CAddressBookDlg::OnOK() {
    StopFiller();
    result_ = DialogItemText(m_hWnd, kAddress);
    if (!options_.verifyTyped) {
        CDialog::OnOK();
        return;
    }
    if (options_.store == nullptr && !checkerGiven_) {
        return;  // nothing to check with: the dialog stays open
    }
    if (VerifyTyped(result_)) {
        CDialog::OnOK();
        return;
    }
    // The texts carry no blank at their ends (the language files trim them): one goes before the
    // address.
    const std::u16string text =
        DialogText(kTextUnknownBefore) + u" " + result_ + DialogText(kTextUnknownAfter);
    (void)MessageBoxW(m_hWnd, text.c_str(), DialogText(kTextCaption).c_str(), MB_ICONWARNING);
}

void CAddressBookDlg::OnCancel() {
    StopFiller();
    CDialog::OnCancel();
}

// Covers a window that is destroyed without OK or Cancel; the timer is ended while the window
// handle is still valid.
void CAddressBookDlg::OnDestroy() {
    StopFiller();
}

LRESULT CAddressBookDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == kFillTimer) {
        OnFillTimer();
        return 0;
    }
    if (message == WM_NOTIFY) {
        const auto* notice = reinterpret_cast<const NMHDR*>(lParam);
        LRESULT result = 0;
        // The list control sees each notification first. A column click it has handled still
        // copies the marked row's address, and the list's own result is what goes back to the
        // sender.
        if (list_.OnChildNotify(notice, &result)) {
            if (notice->code == LVN_COLUMNCLICK) {
                CopySelectionToField();
            }
            return result;
        }
        // A header click is matched by its code alone because it comes from the header control,
        // whose handle differs from the list's.
        if (notice != nullptr && ((notice->code == NM_CLICK && notice->hwndFrom == list_.m_hWnd) ||
                                  notice->code == HDN_ITEMCLICKW)) {
            CopySelectionToField();
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

BOOL PickAddresses(char* buffer, std::size_t size, const AddressPickerOptions& options, AddressReader reader,
                   Cron* cron) {
    CAddressBookDlg dialog(options, std::move(reader), cron);
    // The buffer is touched only after this test. The copy's own result is not passed on, so an
    // address that had to be cut still ends in TRUE.
    if (dialog.DoModal() != IDOK) {
        return FALSE;
    }
    (void)CopyNarrowAtCharacter(dialog.GetAddress(), buffer, size);
    return TRUE;
}

}  // namespace sorvan
