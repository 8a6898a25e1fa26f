/*
 * Connects Outlook's COM events to the add-in's commands and dialogs. Each numbered sink forwards
 * its events to OnEvent, where the number selects a handler or a command for RunCommand; the same
 * number selects the event interface in SinkInterface and the cookie slot, so these places must
 * agree. The handlers share the store wrapper, the folder remembered from the last folder menu,
 * the cached connection state and two flags for a pending address book pull or push.
 * SetApplication has to come before BuildCommandBars, which otherwise builds nothing, and the
 * store should be set by then too, since captions and visibility are read from it.
 */
#include "mapi/addin/outlook_hook.h"

#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/filters/filter.h"
#include "lib/filters/filter_names.h"
#include "mapi/accountinfo/account_info_launcher.h"
#include "mapi/addin/addin_connect.h"
#include "mapi/addin/addin_resources.h"
#include "mapi/addin/address_book_sync.h"
#include "mapi/addin/ribbon.h"
#include "mapi/addin/sorvan_tray_icon.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/common/profile/change_password_dialog.h"
#include "mapi/common/profile/profile_refresh.h"
#include "mapi/common/profile/service_entry.h"
#include "mapi/filters/filters_dlg.h"
#include "mapi/managepermissions/com_calls.h"
#include "mapi/managepermissions/folder_operations.h"
#include "mapi/managepermissions/folder_properties.h"
#include "mapi/managepermissions/manage_user_permissions.h"
#include "mapi/managepermissions/subscribe_dlg.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/about_dialog.h"
#include "mapi/runtime/branding.h"
#include "mapi/serverrules/server_rules_dlg.h"
#include "platform/com/dispatch_object.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/ui/message_box.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// Takes the pointer by reference, so the member itself becomes null and a second call on it does
// nothing.
template <class T>
void ReleaseAndClear(T*& object) {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

// The argument `index` (from 0, in the event's order) as a dispatch pointer, or null.
IDispatch* DispatchArgument(const DISPPARAMS* params, UINT index) {
    // The test of index against cArgs also keeps the unsigned subtraction below from wrapping
    // round.
    if (params == nullptr || index >= params->cArgs || params->rgvarg == nullptr) {
        return nullptr;
    }
    // COM stores arguments last to first. For an event with two arguments, index 0 reads rgvarg[1]
    // and index 1 reads rgvarg[0].
    const VARIANT& value = params->rgvarg[params->cArgs - 1 - index];
    // The pointer is borrowed from the event. A handler that keeps it after the call must add a
    // reference, as OnFolderContextMenuDisplay does.
    return value.vt == VT_DISPATCH ? value.pdispVal : nullptr;
}

}  // namespace

// One event sink: an IDispatch that hands its events to the hook. Every exception stops here.
class HookSink final : public com::DispatchObject<> {
public:
    // The hook is held without a reference, which is why its destructor has to call Forget.
    HookSink(OutlookHook* hook, int number) : hook_(hook), number_(number) {}

    HRESULT Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        OutlookHook* hook = hook_;
        if (hook == nullptr) {
            return S_OK;  // the hook has gone; the source still held the sink
        }
        try {
            // A C++ exception must not cross the COM boundary into the host, so what OnEvent
            // throws is logged and turned into an HRESULT here.
            return hook->OnEvent(number_, member, params);
        } catch (const _com_error& error) {
            LogWarning("Add-in: event %d of sink %d failed (0x%08X)", static_cast<int>(member), number_,
                       static_cast<unsigned>(error.Error()));
            return error.Error();
        } catch (...) {
            LogError("Add-in: event %d of sink %d failed", static_cast<int>(member), number_);
            return E_FAIL;
        }
    }

    // Called from the hook's destructor before it drops its reference. A source that still holds
    // the sink can go on sending events, and Invoke then answers S_OK without touching the hook.
    void Forget() { hook_ = nullptr; }

private:
    // Accepts the event interface that belongs to this sink's number. A dispinterface adds no
    // vtable entries to IDispatch, so the plain IDispatch pointer serves for it.
    void* Answer(REFIID riid) override {
        return riid == SinkInterface(number_) ? static_cast<IDispatch*>(this) : nullptr;
    }

    OutlookHook* hook_;  // cleared when the hook goes (UI thread only)
    const int number_;
};

// Maps a sink number to its event interface. Advise, Unadvise and the sink's own Answer go through
// here, so a connection is made and ended on the same connection point.
const IID& SinkInterface(int number) {
    switch (number) {
        case 1:
            return outlook::DIID__CommandBarsEvents;
        case 2:
            return outlook::DIID_ExplorerEvents_10;
        // Three separate connections to the same application events; OnEvent picks a different
        // member out of each.
        case 3:
        case 15:
        case 16:
            return outlook::DIID_ApplicationEvents_11;
        case 4:
            return outlook::DIID_NameSpaceEvents;
        // The command buttons: 5 to 11 are those of the add-in's own menu, 12 to 14 the items of
        // the folder menu.
        default:
            return outlook::DIID__CommandBarButtonEvents;
    }
}

const char* AddinCommandName(AddinCommand command) {
    switch (command) {
        case AddinCommand::kOpenOtherUsers:
            return "open other users' folders";
        case AddinCommand::kCloseOtherUsers:
            return "close other users' folders";
        case AddinCommand::kManageGlobalPermissions:
            return "manage global permissions";
        case AddinCommand::kServerSideRules:
            return "server-side filters";
        case AddinCommand::kEditAccountInformation:
            return "account information";
        case AddinCommand::kChangePassword:
            return "change password";
        case AddinCommand::kAbout:
            return "about";
        case AddinCommand::kFolderProperties:
            return "folder properties";
        case AddinCommand::kNewMailFilter:
            return "new filter from a message";
        case AddinCommand::kServerRulesEditor:
            return "rules editor";
    }
    // Reached for a value outside the listed commands. With no default label, a compiler can warn
    // when a new command is not named here.
    return "?";
}

// Sink numbers start at 1 and the arrays at 0, so sink 5 is sinks_[4] with cookies_[4]. The hook
// keeps the reference from creation until its destructor.
OutlookHook::OutlookHook() {
    for (int i = 0; i < kSinkCount; ++i) {
        sinks_[i] = new HookSink(this, i + 1);
        // Marks the slot as free; Advise raises an error for a slot with any other value.
        cookies_[i] = kSinkNotConnected;
    }
}

OutlookHook::~OutlookHook() {
    for (HookSink*& sink : sinks_) {
        // Forget comes before the release, because a connected source may keep the sink alive
        // after the hook has gone.
        sink->Forget();
        ReleaseAndClear(sink);
    }
    // Works although the sinks are already released: Unadvise needs the number, the source and the
    // cookie, not the sink object.
    ReleaseCommandBars();
    ReleaseAndClear(store_);
    ReleaseAndClear(contextFolder_);
    ReleaseAndClear(nameSpace_);
    ReleaseAndClear(explorer_);
    ReleaseAndClear(application_);
}

// Connects one sink to a source and remembers the cookie. A null source or a number out of range
// gives S_FALSE, which is a success code, so callers testing FAILED carry on as if connected.
HRESULT OutlookHook::Advise(int number, IUnknown* source) {
    if (source == nullptr || number < 1 || number > kSinkCount) {
        return S_FALSE;
    }
    // A second connection would overwrite the cookie, and the first could then no longer be ended.
    // The caller has to call Unadvise first.
    if (cookies_[number - 1] != kSinkNotConnected) {
        _com_issue_error(E_FAIL);
    }
    IConnectionPointContainer* container = nullptr;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(hr)) {
        return hr;
    }
    IConnectionPoint* point = nullptr;
    hr = container->FindConnectionPoint(SinkInterface(number), &point);
    container->Release();
    if (FAILED(hr)) {
        return hr;
    }
    DWORD cookie = 0;
    hr = point->Advise(static_cast<IDispatch*>(sinks_[number - 1]), &cookie);
    point->Release();
    // The cookie is stored on success alone, so after a failure the slot stays free for another
    // try.
    if (SUCCEEDED(hr)) {
        cookies_[number - 1] = cookie;
    }
    return hr;
}

// Ends the connection of one sink. The source must be the object that was given to Advise, since a
// cookie has meaning just for the connection point that issued it. Does nothing when the sink is
// not connected.
void OutlookHook::Unadvise(int number, IUnknown* source) {
    if (source == nullptr || number < 1 || number > kSinkCount || cookies_[number - 1] == kSinkNotConnected) {
        return;
    }
    IConnectionPointContainer* container = nullptr;
    if (SUCCEEDED(
            source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)))) {
        IConnectionPoint* point = nullptr;
        if (SUCCEEDED(container->FindConnectionPoint(SinkInterface(number), &point))) {
            (void)point->Unadvise(cookies_[number - 1]);  // a failure is passed over
            point->Release();
        }
        container->Release();
    }
    // Cleared even if the source could not be reached. Otherwise the next Advise with this number
    // would raise, and the folder menu reuses its numbers each time it opens.
    cookies_[number - 1] = kSinkNotConnected;
}

// A number out of range reads as not connected.
DWORD OutlookHook::Cookie(int number) const {
    return number >= 1 && number <= kSinkCount ? cookies_[number - 1] : kSinkNotConnected;
}

int OutlookHook::ConnectedSinks() const {
    int connected = 0;
    for (DWORD cookie : cookies_) {
        connected += cookie != kSinkNotConnected ? 1 : 0;
    }
    return connected;
}

// Takes a reference of its own. The old one is released first, so the caller must hold the object
// during the call, above all when passing the one already set. SetNameSpace and SetExplorer follow
// the same rule.
void OutlookHook::SetApplication(outlook::_Application* application) {
    ReleaseAndClear(application_);
    application_ = application;
    if (application_ != nullptr) {
        application_->AddRef();
    }
}

void OutlookHook::SetNameSpace(outlook::_NameSpace* session) {
    ReleaseAndClear(nameSpace_);
    nameSpace_ = session;
    if (nameSpace_ != nullptr) {
        nameSpace_->AddRef();
    }
}

void OutlookHook::SetExplorer(outlook::_Explorer* explorer) {
    ReleaseAndClear(explorer_);
    explorer_ = explorer;
    if (explorer_ != nullptr) {
        explorer_->AddRef();
    }
}

// Unlike the setters above, this takes over the caller's reference: nothing is added here, yet the
// next SetStore or the destructor releases it.
void OutlookHook::SetStore(CMsgStoreWrapper* store) {
    ReleaseAndClear(store_);
    store_ = store;
}

bool OutlookHook::HasServerConnection() const {
    return store_ != nullptr && store_->HasServerConnection();
}

// Chooses the action by sink number and, for sinks whose interface has several events, by member
// as well. Unknown members and numbers are ignored and still answered with S_OK; failures leave as
// exceptions and are turned into a result in HookSink::Invoke.
HRESULT OutlookHook::OnEvent(int number, DISPID member, DISPPARAMS* params) {
    switch (number) {
        case 1:
            if (member == outlook::kDispidCommandBarsUpdate) {
                OnCommandBarsUpdate();
            }
            break;
        case 2:
            if (member == outlook::kDispidSelectionChange) {
                OnSelectionChange();
            }
            break;
        case 3:
            if (member == outlook::kDispidFolderContextMenuDisplay) {
                OnFolderContextMenuDisplay(DispatchArgument(params, 0), DispatchArgument(params, 1));
            }
            break;
        case 4:
            if (member == outlook::kDispidOptionsPagesAdd) {
                OnOptionsPagesAdd(DispatchArgument(params, 0), DispatchArgument(params, 1));
            }
            break;
        // The cases from here to 14 do not look at the member. The order follows the buttons:
        // button index 0 is sink 5, index 6 is sink 11.
        case 5:
            RunCommand(AddinCommand::kServerSideRules, nullptr);
            break;
        case 6:
            RunCommand(AddinCommand::kEditAccountInformation, nullptr);
            break;
        case 7:
            RunCommand(AddinCommand::kChangePassword, nullptr);
            break;
        case 8:
            RunCommand(AddinCommand::kOpenOtherUsers, nullptr);
            break;
        case 9:
            RunCommand(AddinCommand::kCloseOtherUsers, nullptr);
            break;
        case 10:
            RunCommand(AddinCommand::kManageGlobalPermissions, nullptr);
            break;
        case 11:
            RunCommand(AddinCommand::kAbout, nullptr);
            break;
        // The folder menu's items, in the order of the table in OnFolderContextMenuDisplay: close,
        // open, properties. A change of order there needs the same change here.
        case 12:
            RunCommand(AddinCommand::kCloseOtherUsers, nullptr);
            break;
        case 13:
            RunCommand(AddinCommand::kOpenOtherUsers, nullptr);
            break;
        case 14:
            RunCommand(AddinCommand::kFolderProperties, contextFolder_);
            break;
        case 15:
            if (member == outlook::kDispidContextMenuClose) {
                OnContextMenuClose(DispatchArgument(params, 0));
            }
            break;
        case 16:
            if (member == outlook::kDispidQuit) {
                OnQuit();
            }
            break;
        default:
            break;
    }
    return S_OK;
}

// A change of selection is also the moment at which a pending push is sent or tried again. A
// pending pull alone does not start a run here, but if both flags are set the run does the pull
// first and the push waits for a later one.
void OutlookHook::OnSelectionChange() {
    counters_.selectionChanges.fetch_add(1);
    if (push_) {
        (void)SyncAddressBookFolders();
    }
    RefreshCurrentSelectedFolder();
}

// Runs when the host collects the property pages of a folder; acts on contact folders while the
// server is connected.
void OutlookHook::OnOptionsPagesAdd(IDispatch*, IDispatch* folder) {
    if (!HasServerConnection() || folder == nullptr) {
        return;
    }
    outlook::MAPIFolder* mapiFolder = nullptr;
    CheckCom(folder->QueryInterface(outlook::IID_MAPIFolder, reinterpret_cast<void**>(&mapiFolder)),
             outlook::IID_MAPIFolder);
    LONG kind = 0;
    const HRESULT hr = mapiFolder->get_DefaultItemType(&kind);
    // Released before the result is checked, because CheckCom raises on failure and would skip a
    // release placed after it.
    mapiFolder->Release();
    CheckCom(hr, outlook::IID_MAPIFolder);
    if (kind != outlook::olContactItem) {
        return;
    }
    // With nothing pending, the server's list is fetched before the user sees the dialog. If a
    // push is still pending, no pull is asked for, so the run below sends the waiting changes
    // instead of overwriting them.
    if (!pull_ && !push_) {
        pull_ = true;
    }
    (void)SyncAddressBookFolders();
    push_ = true;  // what the user changes in this dialog goes to the server at the next run
}

// The menu may have changed a contact folder, so the list is pushed at once. The folder is the one
// OnFolderContextMenuDisplay remembered, as the event's own argument is the menu.
void OutlookHook::OnContextMenuClose(IDispatch*) {
    if (!HasServerConnection() || contextFolder_ == nullptr) {
        return;
    }
    outlook::MAPIFolder* folder = nullptr;
    CheckCom(contextFolder_->QueryInterface(outlook::IID_MAPIFolder, reinterpret_cast<void**>(&folder)),
             outlook::IID_MAPIFolder);
    LONG kind = 0;
    const HRESULT hr = folder->get_DefaultItemType(&kind);
    folder->Release();
    CheckCom(hr, outlook::IID_MAPIFolder);
    if (kind == outlook::olContactItem) {
        push_ = true;
        (void)SyncAddressBookFolders();
    }
}

// The icon is taken away while the process still runs; Windows can go on showing the icon of a
// process that has ended until the pointer passes over it.
void OutlookHook::OnQuit() {
    CSorvanTrayIcon* tray = CSorvanTrayIcon::GetInstance();
    (void)tray->HideIcon(1);
    (void)tray->DeleteIcon(1);
}

// Runs one command to its end, modal dialogs included. The control matters to the folder
// properties alone. The counter rises first, so commands that return early for want of a
// connection are counted too.
void OutlookHook::RunCommand(AddinCommand command, IDispatch* control) {
    counters_.commands.fetch_add(1);
    if (command == AddinCommand::kEditAccountInformation) {
        CmdEditAccountInformation();
        return;
    }
    if (command == AddinCommand::kOpenOtherUsers) {
        CmdOpenOtherUsers();
        return;
    }
    if (command == AddinCommand::kServerSideRules) {
        CmdServerSideRules();
        return;
    }
    if (command == AddinCommand::kServerRulesEditor) {
        CmdServerRulesEditor();
        return;
    }
    if (command == AddinCommand::kCloseOtherUsers) {
        CmdCloseOtherUsers();
        return;
    }
    if (command == AddinCommand::kManageGlobalPermissions) {
        CmdManageGlobalPermissions();
        return;
    }
    if (command == AddinCommand::kFolderProperties) {
        CmdFolderProperties(control);
        return;
    }
    if (command == AddinCommand::kAbout) {
        CmdAbout();
        return;
    }
    if (command == AddinCommand::kChangePassword) {
        CmdChangePassword();
        return;
    }
    if (command == AddinCommand::kNewMailFilter) {
        CmdNewMailFilter();
        return;
    }
}

// The back end is fetched as a test that there is a live one and is not passed to the editor. The
// reference that comes with it is released at the end.
void OutlookHook::CmdEditAccountInformation() {
    ProfileContext* context = store_ != nullptr ? store_->Context() : nullptr;
    if (context == nullptr) {
        return;
    }
    IMsgStore* backEnd = context->GetRemoteBackEnd(store_->SpoolerSide());
    if (backEnd == nullptr) {
        return;  // no connected back end: nothing to edit over
    }
    // The editor runs over a session of its own, made from the profile's account.
    std::unique_ptr<ConnectionSettings> settings = context->GetConnectionSettings();
    // The profile may yield no settings; then nothing opens, but the back end below is still
    // released.
    if (settings != nullptr) {
        settings->context = context;
        AccountInfoLauncher launcher(settings.get());
        (void)launcher.EditAccountInformation();
    }
    backEnd->Release();
}

void OutlookHook::CmdServerSideRules() {
    if (!HasServerConnection()) {
        return;  // not connected: the command does nothing
    }
    // GetApplicationOnUIThread hands over a counted reference, which ComHeld releases on leaving.
    // It is null off the UI thread, and the command then ends.
    ComHeld<outlook::_Application> application(GetApplicationOnUIThread());
    if (!application) {
        return;
    }
    SSFiltersDlg dialog(store_, application.Get());
    (void)dialog.DoModal();
}

void OutlookHook::CmdServerRulesEditor() {
    if (!HasServerConnection()) {
        return;  // not connected: nothing opens
    }
    // Declared before the dialog and so destroyed after it: the reference placed here has to last
    // while the dialog works with the server's back end.
    ComHeld<IMsgStore> holder;
    CMsgStore* server = ConnectedServerStore(store_, &holder);
    if (server == nullptr) {
        return;
    }
    // The rule editor's folder choice asks the host and the store wrapper (without the host no
    // folder can be chosen; the rest of the dialog works).
    ComHeld<outlook::_Application> application(GetApplicationOnUIThread());
    CServerRulesDlg dialog(server->BackEnd(), nullptr, RulePageHost{application.Get(), store_});
    (void)dialog.DoModal();
}

// Calls SubscribeToUser on the dialog object directly. CmdCloseOtherUsers runs the same class
// modally, over the owner and container of the shared root.
void OutlookHook::CmdOpenOtherUsers() {
    if (!HasServerConnection()) {
        return;
    }
    CSubscribeDlg dialog(store_, 0xFFFFFFFF, 0xFFFFFFFF);
    (void)dialog.SubscribeToUser();
}

void OutlookHook::CmdCloseOtherUsers() {
    if (!HasServerConnection()) {
        return;
    }
    CSubscribeDlg dialog(store_, store_->GetSharedRootOwnerID(), store_->GetSharedRootContainerID());
    (void)dialog.DoModal();
}

// Opens the permissions dialog on the current user's own container, in contrast to
// CmdFolderProperties, which works on a chosen folder.
void OutlookHook::CmdManageGlobalPermissions() {
    if (!HasServerConnection()) {
        return;
    }
    CManageUserPermissions dialog(store_, store_->GetCurrentUserID(), store_->GetContainerID());
    (void)dialog.DoModal();
}

// Asks for a store but not for a connection, unlike the commands above: the folder menu offers
// this item for a store with an offline part even when the server is away.
void OutlookHook::CmdFolderProperties(IDispatch* control) {
    ComHeld<outlook::_Application> application(GetApplicationOnUIThread());
    if (!application || store_ == nullptr) {
        return;
    }
    // The ribbon's levels carry the folder in the control; the older ones in the folder menu's
    // remembered folder.
    ComHeld<IUnknown> context;
    // From kLevel2010 up, the folder comes from the control; a control without one ends the
    // command.
    if (level_ >= kLevel2010) {
        if (FAILED(GetRibbonContextFolder(control, context.Out()))) {
            return;
        }
    } else if (contextFolder_ != nullptr) {
        // ComHeld releases what it holds, so the remembered folder needs an extra reference here
        // or contextFolder_ would be left pointing at a released object.
        contextFolder_->AddRef();
        *context.Out() = contextFolder_;
    }
    ComHeld<outlook::MAPIFolder> folder;
    // An empty context means that no folder menu has been opened yet, or that it was opened
    // without a folder.
    if (!context ||
        FAILED(context->QueryInterface(outlook::IID_MAPIFolder, reinterpret_cast<void**>(folder.Out())))) {
        return;
    }
    ULONG ownerId = 0;
    ULONG folderId = 0;
    BYTE entryId[kEntryIdBytesMax] = {};
    // Goes in as the buffer's capacity and comes back as the length used; that many bytes are
    // copied into the vector for the dialog.
    ULONG size = sizeof entryId;
    if (GetServerFolderIds(store_, folder.Get(), &ownerId, &folderId, entryId, &size) != 0) {
        return;  // not a folder of this provider
    }
    CFolderPropertiesDlg dialog(store_, GetProviderFolderName(store_, folder.Get()),
                                std::vector<BYTE>(entryId, entryId + size));
    (void)dialog.DoModal();
}

namespace {

// Text ids for CmdChangePassword. The first two tell apart where the profile section failed to
// open: before the dialog, or after the server had accepted the new password.
constexpr std::uint32_t kTextSectionUnreadable = 15026;
constexpr std::uint32_t kTextSectionNotReopened = 15027;
constexpr std::uint32_t kTextPasswordChanged = 15028;
constexpr std::uint32_t kTextPasswordNotChanged = 15029;
constexpr std::uint32_t kTextPasswordChangeNotAllowed = 15030;

// A password box: its text (formatted with the product name) under the product title.
void PasswordBox(std::uint32_t id, bool withProductName) {
    const std::u16string text = withProductName ? WithProductName(AddinText(id)) : AddinText(id);
    const std::u16string caption = BrandingTextWide(BrandingText::kProductTitle);
    (void)MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK);
}

// Created at first use and never deleted, so no destructor runs for it when the process ends, and
// SetFilterConditionsPage can be called at any time before.
FilterConditionsPage& ConditionsPage() {
    static auto* page = new FilterConditionsPage();
    return *page;
}

// The text of a BSTR property; empty when the call fails.
template <class Object>
std::u16string ReadText(Object* object, HRESULT (Object::*get)(BSTR*)) {
    com::BStr text;
    if (FAILED((object->*get)(text.Out()))) {
        return {};
    }
    return text.Text();
}

}  // namespace

// Replaces the dialog that CmdNewMailFilter opens. A page that tests false brings the built-in
// dialog back.
void SetFilterConditionsPage(FilterConditionsPage page) {
    ConditionsPage() = std::move(page);
}

// Reads subject and sender from the single selected mail or meeting item. When there is no window,
// no selection, or an item of another kind, both texts stay empty, and the caller takes that as
// nothing to do.
FilterSource SelectedFilterSource(outlook::_Application* application) {
    FilterSource source;
    ComHeld<outlook::_Explorer> explorer;
    // A call can succeed and still give no object, for instance when no explorer window is open,
    // so the pointer is tested as well as the result.
    if (application == nullptr || FAILED(application->ActiveExplorer(explorer.Out())) || !explorer) {
        return source;
    }
    ComHeld<outlook::Selection> selection;
    if (FAILED(explorer->get_Selection(selection.Out())) || !selection) {
        return source;
    }
    LONG count = 0;
    CheckCom(selection->get_Count(&count), outlook::IID_Selection);  // raised: the command ends, logged
    // None or several selected items give no single message to take the texts from.
    if (count != 1) {
        return source;
    }
    VARIANT first;
    VariantInit(&first);
    first.vt = VT_I4;
    // The host's collections count from 1, so this is the first and, after the test above, the
    // sole item.
    first.lVal = 1;
    ComHeld<IDispatch> item;
    if (FAILED(selection->Item(first, item.Out())) || !item) {
        return source;
    }
    ComHeld<outlook::_MailItem> mail;
    ComHeld<outlook::_MeetingItem> meeting;
    // The two item kinds have no common interface here, so each is asked for in turn. Contacts,
    // tasks and the like answer neither and leave the source empty.
    if (SUCCEEDED(item->QueryInterface(outlook::IID__MailItem, reinterpret_cast<void**>(mail.Out()))) &&
        mail) {
        source.subject = ReadText(mail.Get(), &outlook::_MailItem::get_Subject);
        source.sender = ReadText(mail.Get(), &outlook::_MailItem::get_SenderEmailAddress);
    } else if (SUCCEEDED(item->QueryInterface(outlook::IID__MeetingItem,
                                              reinterpret_cast<void**>(meeting.Out()))) &&
               meeting) {
        source.subject = ReadText(meeting.Get(), &outlook::_MeetingItem::get_Subject);
        source.sender = ReadText(meeting.Get(), &outlook::_MeetingItem::get_SenderEmailAddress);
    }
    return source;
}

// Builds up to two conditions, which must both hold under kModeAllOf. A message with the subject
// "Report" and no sender gives one condition, subject contains "Report". The caller makes sure
// that at least one text is present.
void FillNewFilter(const FilterSource& source, WMFilters::Filter* filter) {
    filter->SetName("New Filter");
    filter->SetMode(WMFilters::kModeAllOf);
    if (!source.subject.empty()) {
        (void)filter->AddCondition(WMFilters::kFieldSubject, WMFilters::kDirectiveHeader,
                                   WMFilters::NotAndOperator(0, WMFilters::kOperatorContains),
                                   win32::Utf16ToUtf8(source.subject).c_str());
    }
    if (!source.sender.empty()) {
        (void)filter->AddCondition(WMFilters::kFieldFrom, WMFilters::kDirectiveAddress,
                                   WMFilters::NotAndOperator(0, WMFilters::kOperatorContains),
                                   win32::Utf16ToUtf8(source.sender).c_str());
    }
}

// Needs neither store nor connection, which fits its button being visible at all times.
void OutlookHook::CmdAbout() {
    CAboutDlg dialog;
    (void)dialog.DoModal();
}

// Starts a new filter from the selected message. Both the filter and its owner live on the stack,
// so the page, built-in or replaced, has to be finished with them when it returns.
void OutlookHook::CmdNewMailFilter() {
    ComHeld<outlook::_Application> application(GetApplicationOnUIThread());
    if (!HasServerConnection() || !application) {
        return;
    }
    const FilterSource source = SelectedFilterSource(application.Get());
    if (source.subject.empty() && source.sender.empty()) {
        return;
    }
    WMFilters::Filter filter;
    FillNewFilter(source, &filter);
    // Made, not shown: the owner to which the wizard's last page hands the new filter.
    SSFiltersDlg filters(store_, application.Get());
    if (ConditionsPage()) {
        (void)ConditionsPage()(&filters, &filter);
        return;
    }
    CFiltersConditionsDlg page(&filter, 0, &filters.WizardContext());
    (void)page.DoModal();
}

// Changes the password on the server first and in the profile second, so the profile never takes a
// password the server refused. The profile section is opened twice: once to read the current
// password, once to store the new one.
void OutlookHook::CmdChangePassword() {
    ProfileContext* context = store_ != nullptr ? store_->Context() : nullptr;
    ComHeld<IMsgStore> remote(context != nullptr ? context->GetRemoteBackEnd(store_->SpoolerSide())
                                                 : nullptr);
    // The cast gives null for a null pointer too, so the one test below covers a missing store,
    // context or back end as well as a store of another class. Past it, store_ and context are
    // known to be set.
    auto* server = dynamic_cast<CMsgStore*>(remote.Get());
    if (server == nullptr) {
        return;  // no server store
    }
    if (store_->GetAllowChangePasswd() == 0) {
        PasswordBox(kTextPasswordChangeNotAllowed, false);
        return;
    }
    std::unique_ptr<ConnectionSettings> settings = context->GetConnectionSettings();
    // The starting value comes from the account settings; the profile section's own value replaces
    // it below when there is one.
    std::u16string current = settings != nullptr ? settings->password : std::u16string();
    LPMAPISUP support = server->Support() != nullptr ? server->Support() : store_->OwnerSupport();
    {
        LPPROFSECT section = nullptr;
        LPSPropValue values = nullptr;
        if (FAILED(OpenServiceProfileSection(support, &section))) {
            PasswordBox(kTextSectionUnreadable, true);
            return;
        }
        // MAPI marks a property it could not read by an error type in the tag. The tag must match
        // before the value is used, or the union would hold an error code instead of a string
        // pointer.
        if (SUCCEEDED(ReadServiceValues(section, &values)) && values != nullptr &&
            values[kUserPassword].ulPropTag == PR_USER_PASSWORD &&
            values[kUserPassword].Value.lpszW != nullptr) {
            current = values[kUserPassword].Value.lpszW;
        }
        // Freed after the password was copied into the string. MAPIFreeBuffer accepts null, so a
        // failed read needs no branch of its own.
        MAPIFreeBuffer(values);
        // The section is not kept open while the user types in the dialog.
        section->Release();
    }
    RegisterChangePasswordTemplate();
    std::u16string newPassword;
    CVynPassword dialog(current, &newPassword, false);
    // Cancelling ends here, before the server or the profile has been touched.
    if (dialog.DoModal() != IDOK) {
        return;
    }
    CBackEnd* backEnd = server->BackEnd();
    if (backEnd == nullptr || FAILED(backEnd->SetPassword(current.c_str(), newPassword.c_str()))) {
        PasswordBox(kTextPasswordNotChanged, true);
        return;
    }
    LPPROFSECT section = nullptr;
    if (FAILED(OpenServiceProfileSection(support, &section))) {
        PasswordBox(kTextSectionNotReopened, true);  // the server has the new password already
        return;
    }
    LPSPropValue values = nullptr;
    HRESULT hr = ReadServiceValues(section, &values);
    // Success without values is treated as a failure, because the steps below write into the
    // array.
    if (SUCCEEDED(hr) && values == nullptr) {
        hr = E_FAIL;
    }
    LPWSTR copy = nullptr;
    if (SUCCEEDED(hr)) {
        // The copy is tied to the values block, so the single MAPIFreeBuffer below frees both. The
        // size counts the terminator: 8 characters need (8 + 1) * 2 = 18 bytes.
        hr = MAPIAllocateMore(static_cast<ULONG>((newPassword.size() + 1) * sizeof(char16_t)), values,
                              reinterpret_cast<void**>(&copy));
    }
    if (SUCCEEDED(hr)) {
        // The range runs one past the size and so takes the closing zero along.
        std::copy(newPassword.c_str(), newPassword.c_str() + newPassword.size() + 1, copy);
        values[kUserPassword].ulPropTag = PR_USER_PASSWORD;
        values[kUserPassword].Value.lpszW = copy;
        // The array read a moment ago is written back with just the password replaced, so the
        // other service values keep their current state.
        hr = SetServiceValues(section, values);
    }
    if (SUCCEEDED(hr)) {
        hr = section->SaveChanges(0);
    }
    MAPIFreeBuffer(values);
    section->Release();
    PasswordBox(SUCCEEDED(hr) ? kTextPasswordChanged : kTextPasswordNotChanged, true);
}

namespace {

// The seven buttons' captions (kept texts) and their visibility.
std::u16string ButtonCaption(std::size_t button, bool noEditAccountInfo) {
    // Indexed by button. Button 1 normally takes text 15013, but 32833 when the account
    // information may not be edited.
    static constexpr std::uint32_t kCaptions[] = {15012, 15013, 15014, 15015, 15016, 15017, 15018};
    return RibbonText(button == 1 && noEditAccountInfo ? 32833 : kCaptions[button]);
}

// Decides for the add-in's own menu buttons. Rules and account information need a connection, the
// password button also the server's permission, and the three sharing commands MACL support.
// Without a store those last two groups stay hidden.
bool ButtonVisible(std::size_t button, bool online, CMsgStoreWrapper* store) {
    switch (button) {
        case 0:
        case 1:
            return online;
        case 2:
            return online && store != nullptr && store->GetAllowChangePasswd() != 0;
        case 3:
        case 4:
        case 5:
            return online && store != nullptr && store->GetMACLSupport();
        // The seventh button, about, does not depend on the connection.
        default:
            return true;
    }
}

// A plain integer in the VARIANT owns no memory, so callers need no VariantClear.
VARIANT LongArgument(LONG value) {
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_I4;
    argument.lVal = value;
    return argument;
}

// The control's own list of controls (a popup's).
HRESULT PopupControls(outlook::CommandBarControl* control, outlook::CommandBarControls** controls) {
    ComHeld<outlook::CommandBarPopup> popup;
    // Fails for a control that is not a popup, and the callers stop there.
    HRESULT hr = control->QueryInterface(outlook::IID_CommandBarPopup, reinterpret_cast<void**>(popup.Out()));
    if (FAILED(hr)) {
        return hr;
    }
    return popup->get_Controls(controls);
}

}  // namespace

// Adds one control and sets its caption, enabled and visible states. On success the caller owns
// the reference in control; on failure it stays null. A before of -1 leaves the position out, and
// the host then puts the control at the end.
HRESULT AddCommandBarControl(outlook::CommandBarControls* controls, LONG type, const std::u16string& caption,
                             LONG before, outlook::CommandBarControl** control) {
    *control = nullptr;
    VARIANT temporary;
    VariantInit(&temporary);
    temporary.vt = VT_BOOL;
    temporary.boolVal = VARIANT_TRUE;  // not saved by the host: made again at every start
    ComHeld<outlook::CommandBarControl> made;
    HRESULT hr =
        controls->Add(LongArgument(type), com::MissingArgument(), com::MissingArgument(),
                      before == -1 ? com::MissingArgument() : LongArgument(before), temporary, made.Out());
    if (FAILED(hr)) {
        return hr;
    }
    // A success code without an object counts as a failure, so callers may use the control
    // whenever the result is good.
    if (!made) {
        return E_FAIL;
    }
    com::BStr text(caption);
    if (FAILED(hr = made->put_Caption(text.Get())) || FAILED(hr = made->put_Enabled(VARIANT_TRUE)) ||
        FAILED(hr = made->put_Visible(VARIANT_TRUE))) {
        return hr;
    }
    *control = made.Detach();
    return S_OK;
}

// Adds the product's popup with its seven buttons to the active explorer's menu bar. A missing
// application or window is not an error. Before a second build ReleaseCommandBars has to run,
// since Advise raises for a button number that is still connected.
HRESULT OutlookHook::BuildCommandBars() {
    if (application_ == nullptr) {
        return S_OK;
    }
    ComHeld<outlook::_Explorer> explorer;
    HRESULT hr = application_->ActiveExplorer(explorer.Out());
    if (FAILED(hr) || !explorer) {
        return FAILED(hr) ? hr : S_OK;  // no explorer: nothing to build
    }
    ComHeld<outlook::_CommandBars> bars;
    if (FAILED(hr = explorer->get_CommandBars(bars.Out())) || !bars) {
        return hr;
    }
    // Kept beyond this method, because ReleaseCommandBars needs the same object to disconnect sink
    // 1.
    ReleaseAndClear(commandBars_);
    commandBars_ = bars.Get();
    commandBars_->AddRef();
    ComHeld<outlook::CommandBar> menuBar;
    if (FAILED(hr = bars->get_ActiveMenuBar(menuBar.Out())) || !menuBar) {
        return hr;  // no menu bar: nothing to build
    }
    ComHeld<outlook::CommandBarControls> menus;
    ComHeld<outlook::CommandBarControl> fifth;
    ComHeld<outlook::CommandBarControls> fifthControls;
    // The host menu is found by its place, the fifth counted from 1, and not by its caption, which
    // depends on the host's language.
    if (FAILED(hr = menuBar->get_Controls(menus.Out())) ||
        FAILED(hr = menus->Item(LongArgument(5), fifth.Out())) ||
        FAILED(hr = PopupControls(fifth.Get(), fifthControls.Out()))) {
        return hr;
    }
    ComHeld<outlook::CommandBarControl> popup;
    ComHeld<outlook::CommandBarControls> own;
    if (FAILED(hr = AddCommandBarControl(fifthControls.Get(), outlook::msoControlPopup,
                                         BrandingTextWide(BrandingText::kProductTitle), 3, popup.Out())) ||
        FAILED(hr = PopupControls(popup.Get(), own.Out()))) {
        return hr;
    }
    const bool noEdit = store_ != nullptr && store_->GetNoEditAccountInfo() != 0;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        ComHeld<outlook::CommandBarControl> made;
        // Positions count from 1: button index 0 goes to place 1, index 6 to place 7, each behind
        // those already made.
        if (FAILED(AddCommandBarControl(own.Get(), outlook::msoControlButton, ButtonCaption(i, noEdit),
                                        static_cast<LONG>(i + 1), made.Out())) ||
            FAILED(made->QueryInterface(outlook::IID__CommandBarButton,
                                        reinterpret_cast<void**>(&buttons_[i])))) {
            // Keeps the slot null, which OnCommandBarsUpdate and ReleaseCommandBars both allow
            // for.
            buttons_[i] = nullptr;
            LogWarning("Add-in: the command bar's button %zu could not be made", i + 1);
            return S_OK;  // the later buttons are missing
        }
        // Button index i belongs to sink 5 + i, which ties it to its command in OnEvent.
        if (FAILED(hr = Advise(static_cast<int>(5 + i), buttons_[i]))) {
            return hr;
        }
    }
    // Runs after the whole set was made, so no slot is null here. Visibility follows onlineCache_
    // and not the live state: if the two differ, OnCommandBarsUpdate sees the difference at the
    // next update and corrects the buttons.
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        CheckCom(
            buttons_[i]->put_Visible(ButtonVisible(i, onlineCache_, store_) ? VARIANT_TRUE : VARIANT_FALSE),
            outlook::IID__CommandBarButton);
    }
    return S_OK;
}

// The host raises this event very often, so the buttons are touched just when the connection state
// differs from the cached one. Levels above kLevel2007 do not use these buttons.
void OutlookHook::OnCommandBarsUpdate() {
    if (level_ > kLevel2007) {
        return;
    }
    const bool online = HasServerConnection();
    if (online == onlineCache_) {
        return;
    }
    // Stored before the loop: changing a button can raise the same event again, and the nested
    // call then finds no difference and returns.
    onlineCache_ = online;
    // Index 6, about, is left out because its visibility does not change. Slots can be null after
    // a build that stopped halfway.
    for (std::size_t i = 0; i < 6; ++i) {
        if (buttons_[i] != nullptr) {
            CheckCom(
                buttons_[i]->put_Visible(ButtonVisible(i, online, store_) ? VARIANT_TRUE : VARIANT_FALSE),
                outlook::IID__CommandBarButton);
        }
    }
}

// Remembers the folder under the menu and adds the product's items to that menu. It runs anew at
// each opening, so the items of the previous menu are let go before new ones are made.
void OutlookHook::OnFolderContextMenuDisplay(IDispatch* menu, IDispatch* folder) {
    if (level_ > kLevel2007 || menu == nullptr) {
        return;
    }
    // The reference is added before the old folder is released, since both may be the same object
    // and the release could otherwise destroy it.
    if (folder != nullptr) {
        folder->AddRef();
    }
    ReleaseAndClear(contextFolder_);
    contextFolder_ = folder;
    if (folder != nullptr) {
        ComHeld<outlook::MAPIFolder> mapiFolder;
        if (SUCCEEDED(folder->QueryInterface(outlook::IID_MAPIFolder,
                                             reinterpret_cast<void**>(mapiFolder.Out())))) {
            ULONG owner = 0;
            ULONG id = 0;
            // The two null arguments leave out the entry id; just the owner and folder ids are
            // wanted here, and they are stored when the call returns 0.
            if (GetServerFolderIds(store_, mapiFolder.Get(), &owner, &id, nullptr, nullptr) == 0) {
                contextOwnerId_ = owner;
                contextFolderId_ = id;
            }
        }
    }
    ComHeld<outlook::CommandBar> bar;
    // The host protects this menu against changes. The old value is read first, then the
    // protection is lifted so that controls can be added.
    LONG protection = 0;
    if (FAILED(menu->QueryInterface(outlook::IID_CommandBar, reinterpret_cast<void**>(bar.Out()))) ||
        FAILED(bar->get_Protection(&protection)) ||
        FAILED(bar->put_Protection(outlook::msoBarNoProtection))) {
        return;
    }
    // The menu's protection comes back on every path, a failed item's included.
    struct RestoreProtection {
        // Borrowed from the holder above. This object is declared later and so destroyed earlier,
        // which keeps the pointer valid in its destructor.
        outlook::CommandBar* bar;
        LONG protection;
        ~RestoreProtection() { (void)bar->put_Protection(protection); }
    } restore{bar.Get(), protection};
    ComHeld<outlook::CommandBarControls> controls;
    if (FAILED(bar->get_Controls(controls.Out())) || !controls) {
        return;
    }
    // Frees sinks 12 to 14 from the last menu's items. Advise raises an error for a number that is
    // still connected.
    for (std::size_t i = 0; i < folderItems_.size(); ++i) {
        if (folderItems_[i] != nullptr) {
            Unadvise(static_cast<int>(12 + i), folderItems_[i]);
            ReleaseAndClear(folderItems_[i]);
        }
    }
    const bool macl = store_ != nullptr && store_->GetMACLSupport();
    const bool online = HasServerConnection();
    const bool cached = store_ != nullptr && store_->OfflineStore() != nullptr;
    // One row for each item; the row's index also gives its slot in folderItems_ and its sink, 12
    // plus the index.
    struct Item {
        bool wanted;
        std::u16string caption;
        LONG before;
    };
    // With MACL support and a connection, close goes to place 3, open to place 4 and properties to
    // the end. With an offline store alone, properties is the one item added.
    const Item items[] = {
        {macl && online, RibbonText(15016), 3},
        {macl && online, RibbonText(15015), macl && online ? 4 : 3},
        {macl || cached, WithProductName(RibbonText(15011)), -1},
    };
    for (std::size_t i = 0; i < folderItems_.size(); ++i) {
        if (!items[i].wanted) {
            continue;
        }
        ComHeld<outlook::CommandBarControl> made;
        if (FAILED(AddCommandBarControl(controls.Get(), outlook::msoControlButton, items[i].caption,
                                        items[i].before, made.Out())) ||
            FAILED(made->QueryInterface(outlook::IID__CommandBarButton,
                                        reinterpret_cast<void**>(&folderItems_[i])))) {
            folderItems_[i] = nullptr;
            LogWarning("Add-in: the folder menu's item %zu could not be made", i + 1);
            return;
        }
        if (FAILED(Advise(static_cast<int>(12 + i), folderItems_[i]))) {
            LogWarning("Add-in: the folder menu's item %zu could not be connected", i + 1);
            return;
        }
    }
}

// Disconnects and releases what BuildCommandBars and the folder menu made. Each source is
// disconnected before its release, because Unadvise needs it. Empty slots are passed over by both
// calls.
void OutlookHook::ReleaseCommandBars() {
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        Unadvise(static_cast<int>(5 + i), buttons_[i]);
        ReleaseAndClear(buttons_[i]);
    }
    for (std::size_t i = 0; i < folderItems_.size(); ++i) {
        Unadvise(static_cast<int>(12 + i), folderItems_[i]);
        ReleaseAndClear(folderItems_[i]);
    }
    Unadvise(1, commandBars_);
    ReleaseAndClear(commandBars_);
}

// Does one direction in a run, the pull before the push. With both flags set, the first call
// applies the server's list and clears pull_, the second sends Outlook's list and clears push_.
// Returns 0 when done or idle and -1 on failure; a flag is cleared after success alone, so failed
// work is tried again by a later call.
int OutlookHook::SyncAddressBookFolders() {
    if (!pull_ && !push_) {
        return 0;
    }
    AddressBookSync sync(GetApplicationOnUIThread(), store_);
    // Nothing has been cleared at this point, so a run without its application or store leaves the
    // request pending.
    if (!sync.HasApplicationAndStore()) {
        return -1;
    }
    if (pull_) {
        if (sync.ApplyServerList() != 0) {
            return -1;
        }
        counters_.pulls.fetch_add(1);
        pull_ = false;
        return 0;
    }
    if (sync.SendOutlookList() != 0) {
        return -1;
    }
    counters_.pushes.fetch_add(1);
    push_ = false;
    return 0;
}

// Tells the profile context which folder is selected, for profiles with an offline store. The
// counter rises just when an id was really passed on.
void OutlookHook::RefreshCurrentSelectedFolder() {
    if (explorer_ == nullptr || store_ == nullptr || store_->Context() == nullptr || !HasServerConnection()) {
        return;
    }
    IMsgStore* offline = store_->Context()->GetOfflineMsgStore();
    if (offline == nullptr) {
        return;  // not cached mode
    }
    // The offline store was fetched to learn whether there is one; its reference is returned at
    // once.
    offline->Release();
    // A COM error here is dropped on purpose of the empty handler below: the selection event goes
    // on as handled, and the context keeps the folder it had.
    try {
        outlook::MAPIFolder* folder = nullptr;
        CheckCom(explorer_->get_CurrentFolder(&folder), outlook::IID__Explorer);
        if (folder == nullptr) {
            return;
        }
        com::BStr entryId;
        const HRESULT hr = folder->get_EntryID(entryId.Out());
        // Released before CheckCom, which may raise.
        folder->Release();
        CheckCom(hr, outlook::IID_MAPIFolder);
        const std::u16string text = entryId.Text();
        std::vector<BYTE> bytes;
        // The host gives the entry id as hex text. A length outside the bounds or text that does
        // not convert leaves the context's folder unchanged.
        if (text.size() < kEntryIdTextMin || text.size() > kEntryIdTextMax ||
            !HexTextToBytes(text, kEntryIdBytesMax, &bytes)) {
            return;
        }
        // The bytes are local to this block, so the pointer passed here is valid for the length of
        // this call.
        store_->Context()->SetCurrentSelectedFolder(static_cast<ULONG>(bytes.size()), bytes.data());
        counters_.selectedFolders.fetch_add(1);
    } catch (const _com_error&) {
    }
}

// Gives the application with a reference the caller must release, or null off the UI thread or
// when none is set. The host's objects belong to that thread's apartment, so other threads must
// not use this raw pointer.
outlook::_Application* OutlookHook::GetApplicationOnUIThread() {
    CConnect* instance = CConnect::Instance();
    if (instance == nullptr) {
        return nullptr;
    }
    // The comparison is stored first, so the add-in instance can be released before the early
    // return and is not leaked on either path.
    const bool onUIThread = instance->UIThread() == GetCurrentThreadId();
    instance->Release();
    if (!onUIThread || application_ == nullptr) {
        return nullptr;
    }
    application_->AddRef();
    return application_;
}

}  // namespace sorvan
