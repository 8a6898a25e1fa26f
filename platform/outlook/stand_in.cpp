/*
 * Plays the mail host for add-ins in one process: it implements the host's object model over a
 * MAPI store, registry values and plain memory, and drives add-ins by creating them, firing events
 * and calling their ribbon callbacks. StandIn owns a StandInApplication, which owns one Session
 * and, if the options ask for it, one ExplorerObject with its command bars; folders, lists and
 * selections are made afresh per call. Objects that can be told to fail or that record calls hold
 * a raw owner_ pointer to StandIn, so they must not be used after it is gone. Folder facts live
 * under HKEY_CURRENT_USER and outlast the objects.
 */
#include "platform/outlook/stand_in.h"

#include <algorithm>
#include <cwctype>
#include <utility>

#include "platform/com/com_runtime.h"
#include "platform/com/dispatch_object.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace outlook {

namespace {

// Folds only ASCII a to z, whatever the locale, which is enough for hexadecimal entry IDs. IDs are
// compared as text and used as registry key names, so this gives each folder one spelling: 00ab
// and 00AB both become 00AB.
std::u16string Upper(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return text;
}

// The 1-based position a collection's Item is asked for (a whole number of either sign
// type); 0, which no item has, for any other kind of index.
LONG ItemPosition(const VARIANT& index) {
    // A VT_UI4 of 0x80000000 or more turns negative in the cast, so the callers' test for a
    // position below 1 refuses it together with 0.
    return index.vt == VT_I4 ? index.lVal : index.vt == VT_UI4 ? static_cast<LONG>(index.ulVal) : 0;
}

// Each folder has one subkey named by its entry ID in capitals. AddFolder, the Folder properties
// and KnownFolders therefore meet at the same key whatever case the caller used.
std::string FolderKey(const std::u16string& hex) {
    return std::string(kStandInFoldersKey) + "\\" + win32::Utf16ToUtf8(Upper(hex));
}

// Answers false when the key or value is missing or the value is not a REG_DWORD. A missing key or
// value leaves *value as the caller set it, which is how get_DefaultItemType comes to answer 0 for
// a folder without that value.
bool ReadDword(const std::string& path, const char* name, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    // Goes in as the room available, so a stored value longer than a DWORD makes the query fail
    // instead of writing past *value.
    DWORD size = sizeof *value;
    const bool read = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
                          ERROR_SUCCESS &&
                      type == REG_DWORD;
    (void)RegCloseKey(key);
    return read;
}

// Creates the key and its missing parents first. Writing a value for an unknown folder therefore
// also makes it a known one, since KnownFolders lists subkeys.
bool WriteValue(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    const bool written = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    (void)RegCloseKey(key);
    return written;
}

// A null name reads the key's default value, which is where LoadAddins finds a class ID. A missing
// key, a value of another type or one that does not fit the buffer gives an empty string.
std::string ReadText(HKEY root, const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return {};
    }
    char buffer[1024] = {};
    // One byte of the zero-filled buffer is held back, because the registry may store a REG_SZ
    // without its terminating null and the assignment below reads up to one.
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    std::string text;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        text = buffer;
    }
    (void)RegCloseKey(key);
    return text;
}

// The subkey names are the entry IDs, in the order the registry enumerates them. That order
// decides the positions get_AddressLists gives to the contact folders.
std::vector<std::u16string> KnownFolders() {
    std::vector<std::u16string> folders;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kStandInFoldersKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return folders;
    }
    for (DWORD index = 0;; ++index) {
        char name[512];
        // RegEnumKeyExA takes the buffer size here and overwrites it with the name's length, so it
        // must be set again for each subkey. A size left over from a short name would make the
        // next longer one fail and end the loop early.
        DWORD chars = sizeof name;
        if (RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        folders.push_back(win32::Utf8ToUtf16(std::string(name, chars)));
    }
    (void)RegCloseKey(key);
    return folders;
}

// Writes two capital digits a byte, high half first: the bytes 0x0A 0xF3 become 0AF3. Capitals
// match what Upper makes, so IDs from the MAPI store compare equal to those in the registry.
std::u16string HexOf(const BYTE* bytes, ULONG size) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string hex;
    for (ULONG i = 0; i < size; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

// A binary property of `object` in hexadecimal; empty when it cannot be read.
std::u16string BinaryHex(IMAPIProp* object, ULONG tag) {
    // Starts as null so that the MAPIFreeBuffer below fits every path, including a null object
    // that is never asked; freeing null does nothing.
    LPSPropValue value = nullptr;
    std::u16string hex;
    // The whole tag, type included, is compared before Value.bin is read, because Value is a union
    // and bin only means something for a binary property. A zero-length value counts as
    // unreadable.
    if (object != nullptr && SUCCEEDED(HrGetOneProp(object, tag, &value)) && value != nullptr &&
        value->ulPropTag == tag && value->Value.bin.lpb != nullptr && value->Value.bin.cb != 0) {
        hex = HexOf(value->Value.bin.lpb, value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return hex;
}

// Size 0 with a null entry ID opens the store's root folder, as OpenEntry defines it. The result
// is null when the entry cannot be opened or is no folder; otherwise the caller must release it.
IMAPIProp* OpenStoreFolder(IMsgStore* store, ULONG size, LPENTRYID entryId) {
    ULONG type = 0;
    IUnknown* opened = nullptr;
    if (FAILED(store->OpenEntry(size, entryId, nullptr, 0, &type, &opened)) || opened == nullptr) {
        return nullptr;
    }
    IMAPIProp* folder = nullptr;
    // The folder interface extends IMAPIProp by single inheritance, so the pointer can be kept as
    // IMAPIProp, which is all that BinaryHex needs.
    if (FAILED(opened->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(&folder)))) {
        folder = nullptr;
    }
    opened->Release();
    return folder;
}

// The default folder of `kind` as the host finds it in the store: the Inbox by the store's
// receive folder; the Outbox, Sent Items and Deleted Items by the store's own entry IDs; the
// calendar, contacts, journal, notes, tasks and drafts by the entry IDs the receive folder
// carries, else the root folder, else the store. Empty when the store names none.
std::u16string DefaultFolderOfStore(IMsgStore* store, LONG kind) {
    // A session may be made without a store; its default folders then come only from the
    // registry's DefaultContacts.
    if (store == nullptr) {
        return {};
    }
    ULONG inboxSize = 0;
    LPENTRYID inbox = nullptr;
    // A store without a receive folder is no failure here: the Inbox stays empty, and the kinds in
    // ofInbox are still looked for in the root folder and in the store.
    if (FAILED(store->GetReceiveFolder(nullptr, 0, &inboxSize, &inbox, nullptr))) {
        inbox = nullptr;
    }
    std::u16string hex;
    const std::pair<LONG, ULONG> ofStore[] = {{olFolderDeletedItems, PR_IPM_WASTEBASKET_ENTRYID},
                                              {olFolderOutbox, PR_IPM_OUTBOX_ENTRYID},
                                              {olFolderSentMail, PR_IPM_SENTMAIL_ENTRYID}};
    const std::pair<LONG, ULONG> ofInbox[] = {
        {olFolderCalendar, PR_IPM_APPOINTMENT_ENTRYID}, {olFolderContacts, PR_IPM_CONTACT_ENTRYID},
        {olFolderJournal, PR_IPM_JOURNAL_ENTRYID},      {olFolderNotes, PR_IPM_NOTE_ENTRYID},
        {olFolderTasks, PR_IPM_TASK_ENTRYID},           {olFolderDrafts, PR_IPM_DRAFTS_ENTRYID}};
    // The receive folder's entry ID is itself the answer for the Inbox, so no property is read.
    if (kind == olFolderInbox) {
        if (inbox != nullptr && inboxSize != 0) {
            hex = HexOf(reinterpret_cast<const BYTE*>(inbox), inboxSize);
        }
    }
    for (const auto& [known, tag] : ofStore) {
        if (known == kind) {
            hex = BinaryHex(store, tag);
        }
    }
    for (const auto& [known, tag] : ofInbox) {
        if (known != kind) {
            continue;
        }
        // Both folders are opened before either is read, in order of preference. The loop takes
        // the first non-empty ID but still walks on to release the other folder; the store itself
        // is asked only when both gave nothing.
        IMAPIProp* places[2] = {inbox != nullptr ? OpenStoreFolder(store, inboxSize, inbox) : nullptr,
                                OpenStoreFolder(store, 0, nullptr)};
        for (IMAPIProp* place : places) {
            if (hex.empty()) {
                hex = BinaryHex(place, tag);
            }
            if (place != nullptr) {
                place->Release();
            }
        }
        if (hex.empty()) {
            hex = BinaryHex(store, tag);
        }
    }
    MAPIFreeBuffer(inbox);
    return hex;
}

// An object that is an event source of one interface.
class Events : public IConnectionPointContainer {
public:
    // The source is built from the parameter, not from events_, which is declared after source_
    // and so is not yet initialised here. The reference that comes with new is the one the
    // destructor gives back.
    explicit Events(const IID& events) : source_(new com::EventSource(events, this)), events_(events) {}
    virtual ~Events() {
        // A client may still hold the point that FindConnectionPoint gave it, so the source can
        // live on after this Release. It was made with a pointer to this object, hence the
        // detaching first.
        source_->Detach();
        source_->Release();
    }
    // Knows exactly one event interface; any other gets CONNECT_E_NOCONNECTION and a null point.
    // On success the caller owns a reference.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        if (point == nullptr) {
            return E_POINTER;
        }
        *point = nullptr;
        if (riid != events_) {
            return CONNECT_E_NOCONNECTION;
        }
        source_->AddRef();
        *point = source_;
        return S_OK;
    }
    // Lends the pointer without a reference, for firing events and counting connections from
    // within this code.
    com::EventSource* Source() const { return source_; }

private:
    com::EventSource* source_;
    const IID events_;
};

// Makes the enclosing method return the failure that FailCall set under this name, before any out
// parameter is written. It needs a member owner_ in scope. Methods that call Record ahead of it
// list the call even when it is made to fail.
#define SORVAN_STAND_IN_FAIL(name)                      \
    do {                                                \
        const HRESULT failure = owner_->Failure(name);  \
        if (FAILED(failure)) {                          \
            return failure;                             \
        }                                               \
    } while (false)

// A handle on an entry ID, not a copy of the folder. Item type and shown flag are read from the
// registry at each call, so two Folder objects of one ID see each other's changes. It does not
// check that the folder exists; GetFolderFromID does so before making one.
class Folder final : public com::DispatchObject<MAPIFolder> {
public:
    Folder(StandIn* owner, std::u16string hex, std::u16string path = u"")
        : owner_(owner), hex_(Upper(std::move(hex))), path_(std::move(path)) {}
    HRESULT get_EntryID(BSTR* entryId) override {
        SORVAN_STAND_IN_FAIL("Folder.EntryID");
        *entryId = SysAllocStringLen(hex_.data(), static_cast<UINT>(hex_.size()));
        return S_OK;
    }
    HRESULT get_StoreID(BSTR* storeId) override {
        *storeId = SysAllocString(u"");
        return S_OK;
    }
    HRESULT get_DefaultItemType(LONG* kind) override {
        SORVAN_STAND_IN_FAIL("Folder.DefaultItemType");
        // This 0 is the answer for a folder that has no such value; the call still succeeds.
        DWORD value = 0;
        (void)ReadDword(FolderKey(hex_), "DefaultItemType", &value);
        *kind = static_cast<LONG>(value);
        return S_OK;
    }
    HRESULT get_ShowAsOutlookAB(VARIANT_BOOL* shown) override {
        *shown = StandIn::ShownAsAddressBook(hex_) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT put_ShowAsOutlookAB(VARIANT_BOOL shown) override {
        SORVAN_STAND_IN_FAIL("Folder.ShowAsOutlookAB");
        // Any value but VARIANT_FALSE counts as true and is stored as 1, not as the -1 that
        // VARIANT_TRUE is.
        const DWORD value = shown != VARIANT_FALSE ? 1 : 0;
        (void)WriteValue(FolderKey(hex_), "ShowAsOutlookAB", REG_DWORD, &value, sizeof value);
        // Recorded after the failure check, so a call made to fail leaves no line and no registry
        // change. Showing folder 00AB gives "Folder.ShowAsOutlookAB=-1 00AB"; hiding it gives "=0
        // 00AB".
        owner_->Record(std::string("Folder.ShowAsOutlookAB=") + (value != 0 ? "-1 " : "0 ") +
                       win32::Utf16ToUtf8(hex_));
        return S_OK;
    }
    HRESULT get_FolderPath(BSTR* path) override {
        SORVAN_STAND_IN_FAIL("Folder.FolderPath");
        *path = SysAllocStringLen(path_.data(), static_cast<UINT>(path_.size()));
        return S_OK;
    }

private:
    // The pointer leaves as void*, so the cast must already select the base whose method table
    // belongs to the requested interface. The other Answer methods follow the same rule.
    void* Answer(REFIID riid) override { return riid == IID_MAPIFolder ? static_cast<MAPIFolder*>(this) : nullptr; }
    StandIn* owner_;
    const std::u16string hex_;
    const std::u16string path_;  // only a picked folder knows its path
};

class Store final : public com::DispatchObject<_Store> {
public:
    // The store must not be null, since it is referenced at once; GetStoreFromID checks that
    // before making a Store.
    Store(StandIn* owner, IMsgStore* store) : owner_(owner), store_(store) { store_->AddRef(); }
    ~Store() override { store_->Release(); }
    HRESULT get_MAPIOBJECT(IUnknown** object) override {
        SORVAN_STAND_IN_FAIL("Store.MAPIOBJECT");
        // The out pointer carries a reference of its own, so the caller may keep the MAPI store
        // after releasing this object.
        store_->AddRef();
        *object = store_;
        return S_OK;
    }

private:
    void* Answer(REFIID riid) override { return riid == IID__Store ? static_cast<_Store*>(this) : nullptr; }
    StandIn* owner_;
    IMsgStore* store_;
};

class List final : public com::DispatchObject<AddressList> {
public:
    List(StandIn* owner, std::u16string hex) : owner_(owner), hex_(std::move(hex)) {}
    // Each call makes a new Folder that the caller owns, so two calls give different pointers for
    // the same entry ID.
    HRESULT GetContactsFolder(MAPIFolder** folder) override {
        SORVAN_STAND_IN_FAIL("AddressList.GetContactsFolder");
        *folder = hex_.empty() ? nullptr : new Folder(owner_, hex_);
        return S_OK;
    }

private:
    void* Answer(REFIID riid) override { return riid == IID_AddressList ? static_cast<AddressList*>(this) : nullptr; }
    StandIn* owner_;
    const std::u16string hex_;  // empty: a list that is no contact folder
};

// Holds a snapshot of the IDs taken by get_AddressLists. Showing or hiding a folder later changes
// neither Count nor the positions of a collection already handed out.
class Lists final : public com::DispatchObject<AddressLists> {
public:
    Lists(StandIn* owner, std::vector<std::u16string> folders) : owner_(owner), folders_(std::move(folders)) {}
    HRESULT get_Count(LONG* count) override {
        *count = static_cast<LONG>(folders_.size());
        return S_OK;
    }
    HRESULT Item(VARIANT index, AddressList** list) override {
        SORVAN_STAND_IN_FAIL("AddressLists.Item");
        const LONG at = ItemPosition(index);
        // Positions run from 1 to the size: with two entries, 1 and 2 are taken, 0 and 3 get
        // E_INVALIDARG. Testing below 1 first keeps a negative position from becoming a huge
        // unsigned one in the second test.
        if (at < 1 || static_cast<std::size_t>(at) > folders_.size()) {
            return E_INVALIDARG;
        }
        *list = new List(owner_, folders_[static_cast<std::size_t>(at) - 1]);
        return S_OK;
    }

private:
    void* Answer(REFIID riid) override {
        return riid == IID_AddressLists ? static_cast<AddressLists*>(this) : nullptr;
    }
    StandIn* owner_;
    std::vector<std::u16string> folders_;
};

// A selected item: a mail, a meeting request or a task, by the interface it answers.
class Item final : public com::DispatchObject<_MailItem>, public _MeetingItem, public _TaskItem {
public:
    explicit Item(StandInItem item) : item_(std::move(item)) {}
    // The three bases each bring their own IUnknown and IDispatch methods. These forwards override
    // all of them at once, so whichever interface a client holds, it reaches the same reference
    // count and the same Answer.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return DispatchObject::QueryInterface(riid, object);
    }
    ULONG AddRef() override { return DispatchObject::AddRef(); }
    ULONG Release() override { return DispatchObject::Release(); }
    HRESULT GetTypeInfoCount(UINT* count) override { return DispatchObject::GetTypeInfoCount(count); }
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override {
        return DispatchObject::GetTypeInfo(index, locale, info);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override {
        return DispatchObject::GetIDsOfNames(riid, names, count, locale, ids);
    }
    HRESULT Invoke(DISPID member, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) override {
        return DispatchObject::Invoke(member, riid, locale, flags, params, result, exception, argumentError);
    }
    // One override serves the mail, meeting and task interfaces. An empty subject is answered as
    // S_OK with a null BSTR, which COM treats as an empty string, so callers must not take null
    // for a failure.
    HRESULT get_Subject(BSTR* subject) override {
        *subject = item_.subject.empty()
                       ? nullptr
                       : SysAllocStringLen(item_.subject.data(), static_cast<UINT>(item_.subject.size()));
        return S_OK;
    }
    HRESULT get_SenderEmailAddress(BSTR* address) override {
        *address = item_.sender.empty()
                       ? nullptr
                       : SysAllocStringLen(item_.sender.data(), static_cast<UINT>(item_.sender.size()));
        return S_OK;
    }

private:
    // The class derives from all three item interfaces but admits only to the one of its kind, so
    // an add-in can tell a mail from a meeting request by QueryInterface alone. The cast matters
    // here, as the three bases sit at different addresses in the object.
    void* Answer(REFIID riid) override {
        switch (item_.kind) {
            case StandInItem::Kind::kMail:
                return riid == IID__MailItem ? static_cast<_MailItem*>(this) : nullptr;
            case StandInItem::Kind::kMeeting:
                return riid == IID__MeetingItem ? static_cast<_MeetingItem*>(this) : nullptr;
            case StandInItem::Kind::kTask:
                return riid == IID__TaskItem ? static_cast<_TaskItem*>(this) : nullptr;
        }
        // Reached only for a kind that no case names; such an item answers none of the three
        // interfaces.
        return nullptr;
    }
    const StandInItem item_;
};

// Works on its own copy of the items, so a later SetSelection does not disturb an add-in that is
// still walking this collection.
class SelectionObject final : public com::DispatchObject<Selection> {
public:
    SelectionObject(StandIn* owner, std::vector<StandInItem> items)
        : owner_(owner), items_(std::move(items)) {}
    HRESULT get_Count(LONG* count) override {
        SORVAN_STAND_IN_FAIL("Selection.Count");
        *count = static_cast<LONG>(items_.size());
        return S_OK;
    }
    // In the new expression, "class Item" names the type, which this method of the same name
    // otherwise hides. The cast to _MailItem selects one of the object's three IDispatch bases, as
    // a direct conversion would be ambiguous; it says nothing about the item's kind.
    HRESULT Item(VARIANT index, IDispatch** item) override {
        SORVAN_STAND_IN_FAIL("Selection.Item");
        const LONG at = ItemPosition(index);
        if (at < 1 || static_cast<std::size_t>(at) > items_.size()) {
            return E_INVALIDARG;
        }
        *item = static_cast<_MailItem*>(new class Item(items_[static_cast<std::size_t>(at) - 1]));
        return S_OK;
    }

private:
    void* Answer(REFIID riid) override {
        return riid == IID_Selection ? static_cast<Selection*>(this) : nullptr;
    }
    StandIn* owner_;
    const std::vector<StandInItem> items_;
};

// ---- Command bars: controls in a list, popups with lists of their own, buttons that click.
class ControlList;

// Holds the state that buttons and popups share, on top of whichever control interface the derived
// class needs. A control starts hidden, disabled and without a caption, so one made through Add
// shows up only after put_Caption and put_Visible; the host's own items get all three by Show.
template <class Interface>
class ControlBase : public com::DispatchObject<Interface> {
public:
    ControlBase(StandIn* owner, LONG type, bool temporary)
        : owner_(owner), type_(type), temporary_(temporary) {}
    HRESULT get_Caption(BSTR* caption) override {
        *caption = SysAllocStringLen(caption_.data(), static_cast<UINT>(caption_.size()));
        return S_OK;
    }
    HRESULT put_Caption(BSTR caption) override {
        SORVAN_STAND_IN_FAIL("CommandBarControl.Caption");
        // A null BSTR is a valid empty string in COM, so it clears the caption rather than being
        // dereferenced.
        caption_ = caption != nullptr ? std::u16string(caption) : std::u16string();
        return S_OK;
    }
    HRESULT put_Enabled(VARIANT_BOOL enabled) override {
        enabled_ = enabled != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Visible(VARIANT_BOOL* visible) override {
        *visible = visible_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT put_Visible(VARIANT_BOOL visible) override {
        SORVAN_STAND_IN_FAIL("CommandBarControl.Visible");
        visible_ = visible != VARIANT_FALSE;
        return S_OK;
    }
    // A host's own item: captioned, enabled and visible from the start (no call recorded).
    void Show(std::u16string caption) {
        caption_ = std::move(caption);
        enabled_ = true;
        visible_ = true;
    }
    // This and the plain getters below bypass the forced failures, so the menus can be described
    // and searched even while calls on the object model are made to fail.
    const std::u16string& CaptionText() const { return caption_; }
    bool IsVisible() const { return visible_; }
    bool IsEnabled() const { return enabled_; }
    bool IsTemporary() const { return temporary_; }
    LONG Type() const { return type_; }

protected:
    StandIn* owner_;

private:
    const LONG type_;
    const bool temporary_;
    std::u16string caption_;
    bool enabled_ = false;
    bool visible_ = false;
};

class ButtonControl final : public ControlBase<_CommandBarButton>, public Events {
public:
    ButtonControl(StandIn* owner, bool temporary)
        : ControlBase(owner, msoControlButton, temporary), Events(DIID__CommandBarButtonEvents) {}
    // ControlBase and Events both declare the IUnknown methods. Sending them all to ControlBase
    // keeps a single reference count for the button and its connection point container.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return ControlBase::QueryInterface(riid, object);
    }
    ULONG AddRef() override { return ControlBase::AddRef(); }
    ULONG Release() override { return ControlBase::Release(); }

private:
    void* Answer(REFIID riid) override {
        // _CommandBarButton adds no methods to CommandBarControl, so one pointer serves both
        // identifiers.
        if (riid == IID__CommandBarButton || riid == IID_CommandBarControl) {
            return static_cast<_CommandBarButton*>(this);
        }
        return riid == IID_IConnectionPointContainer ? static_cast<IConnectionPointContainer*>(this)
                                                     : nullptr;
    }
};

// The order of the vector is the order of the controls on the bar, and the list owns one reference
// to each. Popups and bars each hold such a list, which is how menus nest.
class ControlList final : public com::DispatchObject<CommandBarControls> {
public:
    explicit ControlList(StandIn* owner) : owner_(owner) {}
    // Gives back the references held since Append or Add. A control that a client still holds
    // lives on without its list.
    ~ControlList() override {
        for (CommandBarControl* control : controls_) {
            control->Release();
        }
    }
    HRESULT get_Count(LONG* count) override {
        *count = static_cast<LONG>(controls_.size());
        return S_OK;
    }
    HRESULT Item(VARIANT index, CommandBarControl** control) override {
        SORVAN_STAND_IN_FAIL("CommandBarControls.Item");
        const LONG at = ItemPosition(index);
        if (at < 1 || static_cast<std::size_t>(at) > controls_.size()) {
            return E_INVALIDARG;
        }
        *control = controls_[static_cast<std::size_t>(at) - 1];
        (*control)->AddRef();
        return S_OK;
    }
    // Defined further down, because it creates PopupControl, which in turn needs the complete
    // ControlList.
    HRESULT Add(VARIANT type, VARIANT, VARIANT, VARIANT before, VARIANT temporary,
                CommandBarControl** control) override;
    // Appends a control made elsewhere (the host's own items); takes the reference.
    void Append(CommandBarControl* control) { controls_.push_back(control); }
    // Lends the pointers without references; they are good only as long as the list keeps the
    // controls.
    const std::vector<CommandBarControl*>& Controls() const { return controls_; }

private:
    void* Answer(REFIID riid) override {
        return riid == IID_CommandBarControls ? static_cast<CommandBarControls*>(this) : nullptr;
    }
    StandIn* owner_;
    std::vector<CommandBarControl*> controls_;
};

class PopupControl final : public ControlBase<CommandBarPopup> {
public:
    PopupControl(StandIn* owner, bool temporary)
        : ControlBase(owner, msoControlPopup, temporary), controls_(new ControlList(owner)) {}
    // Drops only the popup's own reference; a client that got the list from get_Controls can still
    // use it afterwards.
    ~PopupControl() override { controls_->Release(); }
    HRESULT get_Controls(CommandBarControls** controls) override {
        SORVAN_STAND_IN_FAIL("CommandBarPopup.Controls");
        controls_->AddRef();
        *controls = controls_;
        return S_OK;
    }
    // Gives internal code the list without a reference and past any failure set for
    // CommandBarPopup.Controls.
    ControlList* List() const { return controls_; }

private:
    void* Answer(REFIID riid) override {
        // CommandBarPopup extends CommandBarControl by single inheritance, so the popup pointer is
        // right for both identifiers.
        return riid == IID_CommandBarPopup || riid == IID_CommandBarControl
                   ? static_cast<CommandBarPopup*>(this)
                   : nullptr;
    }
    ControlList* controls_;
};

HRESULT ControlList::Add(VARIANT type, VARIANT, VARIANT, VARIANT before, VARIANT temporary,
                         CommandBarControl** control) {
    // Comes before the failure check, so attempts that are made to fail are counted as well. The
    // unnamed id and parameter arguments are ignored.
    owner_->Record("CommandBarControls.Add");
    SORVAN_STAND_IN_FAIL("CommandBarControls.Add");
    // A missing argument arrives as VT_ERROR and so means not temporary, like any other type than
    // VT_BOOL.
    const bool isTemporary = temporary.vt == VT_BOOL && temporary.boolVal != VARIANT_FALSE;
    CommandBarControl* made = nullptr;
    // Only a VT_I4 type is understood, and only buttons and popups can be made; anything else is
    // refused before an object exists.
    if (type.vt == VT_I4 && type.lVal == msoControlPopup) {
        made = new PopupControl(owner_, isTemporary);
    } else if (type.vt == VT_I4 && type.lVal == msoControlButton) {
        made = new ButtonControl(owner_, isTemporary);
    } else {
        return E_INVALIDARG;
    }
    std::size_t at = controls_.size();
    // A missing position appends. Otherwise 1 to size + 1 is allowed: on a bar with seven menus, 5
    // becomes index 4 and lands ahead of the fifth menu, 8 appends and 9 is refused. The control
    // already exists by now, so the refusal has to release it.
    if (!com::IsMissing(before)) {
        if (before.vt != VT_I4 || before.lVal < 1 ||
            static_cast<std::size_t>(before.lVal) > controls_.size() + 1) {
            made->Release();
            return E_INVALIDARG;
        }
        at = static_cast<std::size_t>(before.lVal) - 1;
    }
    controls_.insert(controls_.begin() + static_cast<std::ptrdiff_t>(at), made);
    // Two references are needed: the list keeps the one from new, and this one goes to the caller,
    // who must release it.
    made->AddRef();
    *control = made;
    return S_OK;
}

// Protection is a number that is kept and reported back, no more: adding controls works whatever
// its value.
class Bar final : public com::DispatchObject<CommandBar> {
public:
    Bar(StandIn* owner, LONG protection)
        : owner_(owner), controls_(new ControlList(owner)), protection_(protection) {}
    ~Bar() override { controls_->Release(); }
    HRESULT get_Controls(CommandBarControls** controls) override {
        SORVAN_STAND_IN_FAIL("CommandBar.Controls");
        controls_->AddRef();
        *controls = controls_;
        return S_OK;
    }
    HRESULT get_Protection(LONG* protection) override {
        SORVAN_STAND_IN_FAIL("CommandBar.Protection");
        *protection = protection_;
        return S_OK;
    }
    HRESULT put_Protection(LONG protection) override {
        // Writing the same value again is recorded too, so the call list shows each attempt in its
        // order.
        owner_->Record("CommandBar.Protection=" + std::to_string(protection));
        protection_ = protection;
        return S_OK;
    }
    ControlList* List() const { return controls_; }
    LONG ProtectionNow() const { return protection_; }

private:
    void* Answer(REFIID riid) override {
        return riid == IID_CommandBar ? static_cast<CommandBar*>(this) : nullptr;
    }
    StandIn* owner_;
    ControlList* controls_;
    LONG protection_;
};

// A built-in item of a bar, not temporary.
CommandBarControl* BuiltInItem(StandIn* owner, const char16_t* caption, bool popup) {
    // The control comes back with one reference, which Append takes over, so the callers here do
    // not release it. Show fills it without put_Caption or put_Visible and so without asking the
    // owner for a forced failure.
    if (popup) {
        auto* control = new PopupControl(owner, false);
        control->Show(caption);
        return control;
    }
    auto* control = new ButtonControl(owner, false);
    control->Show(caption);
    return control;
}

class BarsObject final : public com::DispatchObject<_CommandBars>, public Events {
public:
    explicit BarsObject(StandIn* owner)
        : Events(DIID__CommandBarsEvents), owner_(owner), menuBar_(new Bar(owner, 0)) {
        // The explorer's menu bar: its fifth menu is where an add-in's popup goes.
        for (const char16_t* menu :
             {u"&File", u"&Edit", u"&View", u"&Go", u"&Tools", u"&Actions", u"&Help"}) {
            menuBar_->List()->Append(BuiltInItem(owner, menu, true));
        }
        // Index 4 is the fifth entry, the popup captioned "&Tools"; reordering the captions above
        // means changing it as well. The static cast down holds because BuiltInItem was told to
        // make a popup for each of them.
        auto* tools =
            static_cast<PopupControl*>(static_cast<CommandBarPopup*>(menuBar_->List()->Controls()[4]));
        for (const char16_t* item :
             {u"Send/Receive", u"&Address Book", u"Rules and Alerts", u"&Options..."}) {
            tools->List()->Append(BuiltInItem(owner, item, false));
        }
    }
    ~BarsObject() override { menuBar_->Release(); }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return DispatchObject::QueryInterface(riid, object);
    }
    ULONG AddRef() override { return DispatchObject::AddRef(); }
    ULONG Release() override { return DispatchObject::Release(); }
    HRESULT get_ActiveMenuBar(CommandBar** bar) override {
        SORVAN_STAND_IN_FAIL("CommandBars.ActiveMenuBar");
        menuBar_->AddRef();
        *bar = menuBar_;
        return S_OK;
    }
    // Lends the bar without a reference, for the code that lists, finds and clicks its controls.
    Bar* MenuBar() const { return menuBar_; }

private:
    void* Answer(REFIID riid) override {
        if (riid == IID__CommandBars) {
            return static_cast<_CommandBars*>(this);
        }
        return riid == IID_IConnectionPointContainer ? static_cast<IConnectionPointContainer*>(this)
                                                     : nullptr;
    }
    StandIn* owner_;
    Bar* menuBar_;
};

// The lines of a list: "caption" (visible) or "(caption)" (hidden), a popup's controls below it
// indented by two spaces.
void DescribeControls(const ControlList* list, const std::string& indent, std::vector<std::string>* lines) {
    // Goes depth first, so a popup's line comes directly before those of its controls: a visible
    // "&Tools" gives "&Tools", then "  Send/Receive". A hidden popup is put in brackets, but its
    // controls are still listed by their own visibility.
    for (CommandBarControl* control : list->Controls()) {
        std::string caption;
        bool visible = false;
        const PopupControl* popup = nullptr;
        // Tells the two control classes apart by their real type. popup is set only in the second
        // branch, so it stays null for a button and the descent below is skipped.
        if (auto* button = dynamic_cast<ButtonControl*>(control)) {
            caption = win32::Utf16ToUtf8(button->CaptionText());
            visible = button->IsVisible();
        } else if ((popup = dynamic_cast<PopupControl*>(control)) != nullptr) {
            caption = win32::Utf16ToUtf8(popup->CaptionText());
            visible = popup->IsVisible();
        }
        lines->push_back(indent + (visible ? caption : "(" + caption + ")"));
        if (popup != nullptr) {
            DescribeControls(popup->List(), indent + "  ", lines);
        }
    }
}

// The button of that caption in the list or below it; null when there is none.
ButtonControl* FindButton(const ControlList* list, const std::u16string& caption) {
    // Searches depth first in list order, so with equal captions the first one wins. The caption
    // must match exactly, ampersand and dots included, as in "&Options...". Hidden buttons are
    // found, popups are searched but never returned, and the pointer comes without a reference.
    for (CommandBarControl* control : list->Controls()) {
        if (auto* button = dynamic_cast<ButtonControl*>(control);
            button != nullptr && button->CaptionText() == caption) {
            return button;
        }
        if (auto* popup = dynamic_cast<PopupControl*>(control)) {
            if (ButtonControl* found = FindButton(popup->List(), caption)) {
                return found;
            }
        }
    }
    return nullptr;
}

// The bars object is made once and lent out on each get_CommandBars, so controls and event
// connections that an add-in adds stay there. The current folder and the selection, in contrast,
// become new objects per call from the state set last.
class ExplorerObject final : public com::DispatchObject<_Explorer>, public Events {
public:
    explicit ExplorerObject(StandIn* owner)
        : Events(DIID_ExplorerEvents_10), owner_(owner), bars_(new BarsObject(owner)) {}
    ~ExplorerObject() override { bars_->Release(); }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return DispatchObject::QueryInterface(riid, object);
    }
    ULONG AddRef() override { return DispatchObject::AddRef(); }
    ULONG Release() override { return DispatchObject::Release(); }
    // S_OK with null is the answer until SetCurrentFolder has given a folder.
    HRESULT get_CurrentFolder(MAPIFolder** folder) override {
        SORVAN_STAND_IN_FAIL("Explorer.CurrentFolder");
        *folder = current_.empty() ? nullptr : new Folder(owner_, current_);
        return S_OK;
    }
    HRESULT get_Selection(Selection** selection) override {
        SORVAN_STAND_IN_FAIL("Explorer.Selection");
        *selection = new SelectionObject(owner_, selection_);
        return S_OK;
    }
    HRESULT get_CommandBars(_CommandBars** bars) override {
        SORVAN_STAND_IN_FAIL("Explorer.CommandBars");
        bars_->AddRef();
        *bars = bars_;
        return S_OK;
    }
    BarsObject* Bars() const { return bars_; }
    void SetCurrent(std::u16string hex) { current_ = std::move(hex); }
    void SetSelection(std::vector<StandInItem> items) { selection_ = std::move(items); }

private:
    void* Answer(REFIID riid) override {
        if (riid == IID__Explorer) {
            return static_cast<_Explorer*>(this);
        }
        return riid == IID_IConnectionPointContainer ? static_cast<IConnectionPointContainer*>(this) : nullptr;
    }
    StandIn* owner_;
    std::u16string current_;
    std::vector<StandInItem> selection_;
    BarsObject* bars_;
};

class Session final : public com::DispatchObject<_NameSpace>, public Events {
public:
    Session(StandIn* owner, IMsgStore* store) : Events(DIID_NameSpaceEvents), owner_(owner), store_(store) {
        // The store is optional. Without one, GetStoreFromID fails and GetDefaultFolder can answer
        // only for contacts, from the registry.
        if (store_ != nullptr) {
            store_->AddRef();
        }
    }
    ~Session() override {
        if (store_ != nullptr) {
            store_->Release();
        }
    }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return DispatchObject::QueryInterface(riid, object);
    }
    ULONG AddRef() override { return DispatchObject::AddRef(); }
    ULONG Release() override { return DispatchObject::Release(); }
    HRESULT GetStoreFromID(BSTR storeId, _Store** store) override {
        owner_->Record("NameSpace.GetStoreFromID");
        SORVAN_STAND_IN_FAIL("NameSpace.GetStoreFromID");
        // The ID is checked only for null: there is a single store, and any non-null ID gets it.
        if (store_ == nullptr || storeId == nullptr) {
            return E_FAIL;  // the profile has no such store
        }
        *store = new Store(owner_, store_);
        return S_OK;
    }
    // The store argument is ignored. The folder has to be among the registry's subkeys, whose
    // names are in capitals, so the ID is folded before it is compared.
    HRESULT GetFolderFromID(BSTR entryId, VARIANT, MAPIFolder** folder) override {
        SORVAN_STAND_IN_FAIL("NameSpace.GetFolderFromID");
        const std::u16string hex = Upper(entryId != nullptr ? std::u16string(entryId) : std::u16string());
        const auto known = KnownFolders();
        if (std::find(known.begin(), known.end(), hex) == known.end()) {
            return E_FAIL;
        }
        *folder = new Folder(owner_, hex);
        return S_OK;
    }
    HRESULT GetDefaultFolder(LONG kind, MAPIFolder** folder) override {
        SORVAN_STAND_IN_FAIL("NameSpace.GetDefaultFolder");
        std::u16string hex;
        // For contacts, the ID set by SetDefaultContacts goes ahead of the one the store names;
        // the other kinds, and contacts without that value, come from the store. The folder need
        // not be a known one, as no list is consulted.
        if (kind == olFolderContacts) {
            hex = win32::Utf8ToUtf16(ReadText(HKEY_CURRENT_USER, kStandInFoldersKey, "DefaultContacts"));
        }
        if (hex.empty()) {
            hex = DefaultFolderOfStore(store_, kind);
        }
        if (hex.empty()) {
            return E_FAIL;
        }
        *folder = new Folder(owner_, hex);
        return S_OK;
    }
    HRESULT get_AddressLists(AddressLists** lists) override {
        SORVAN_STAND_IN_FAIL("NameSpace.AddressLists");
        // The global list first (no contact folder), then the folders shown as address books.
        std::vector<std::u16string> folders{u""};
        // With two known folders of which one is shown, the collection has two entries: position 1
        // answers a null contacts folder, position 2 the shown one.
        for (const std::u16string& hex : KnownFolders()) {
            if (StandIn::ShownAsAddressBook(hex)) {
                folders.push_back(hex);
            }
        }
        *lists = new Lists(owner_, std::move(folders));
        return S_OK;
    }
    HRESULT PickFolder(MAPIFolder** folder) override {
        owner_->Record("NameSpace.PickFolder");
        SORVAN_STAND_IN_FAIL("NameSpace.PickFolder");
        // The answer is copied, not used up, so each further call gives the same folder until
        // AnswerFolderPicker changes it. No answer counts as a cancelled picker: S_OK with null.
        const std::optional<StandInPickedFolder> picked = owner_->PickerAnswer();
        *folder = picked ? new Folder(owner_, picked->entryIdHex, picked->path) : nullptr;
        return S_OK;
    }

private:
    void* Answer(REFIID riid) override {
        if (riid == IID__NameSpace) {
            return static_cast<_NameSpace*>(this);
        }
        return riid == IID_IConnectionPointContainer ? static_cast<IConnectionPointContainer*>(this) : nullptr;
    }
    StandIn* owner_;
    IMsgStore* store_;
};

// The control argument handed to a ribbon callback. It has a fixed identifier and no tag; only its
// context varies.
class RibbonControl final : public com::DispatchObject<IRibbonControl> {
public:
    RibbonControl(StandIn* owner, std::u16string folder) : owner_(owner), folder_(std::move(folder)) {}
    HRESULT get_Id(BSTR* id) override {
        *id = SysAllocString(u"SorvanControl");
        return S_OK;
    }
    // Answers a new Folder, owned by the caller, for the ID given at construction. An empty ID
    // gives S_OK with null, which is what callbacks run by RibbonVisible see.
    HRESULT get_Context(IDispatch** context) override {
        *context = folder_.empty() ? nullptr : new Folder(owner_, folder_);
        return S_OK;
    }
    HRESULT get_Tag(BSTR* tag) override {
        *tag = nullptr;
        return S_OK;
    }

private:
    void* Answer(REFIID riid) override {
        return riid == IID_IRibbonControl ? static_cast<IRibbonControl*>(this) : nullptr;
    }
    StandIn* owner_;
    const std::u16string folder_;
};

}  // namespace

class StandInApplication final : public com::DispatchObject<_Application>, public Events {
public:
    // The members are initialised in the order of their declaration. options_ has to stay ahead of
    // session_ and explorer_, which read the store and the explorer flag from it after the
    // parameter has been moved away.
    StandInApplication(StandIn* owner, StandInOptions options)
        : Events(DIID_ApplicationEvents_11),
          owner_(owner),
          options_(std::move(options)),
          session_(new Session(owner, options_.store)),
          explorer_(options_.explorer ? new ExplorerObject(owner) : nullptr) {}
    ~StandInApplication() override {
        // Drops only this object's references; a session or explorer that an add-in failed to
        // release lives on after the application.
        session_->Release();
        if (explorer_ != nullptr) {
            explorer_->Release();
        }
    }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return DispatchObject::QueryInterface(riid, object);
    }
    ULONG AddRef() override { return DispatchObject::AddRef(); }
    ULONG Release() override { return DispatchObject::Release(); }
    HRESULT get_Name(BSTR* name) override {
        SORVAN_STAND_IN_FAIL("Application.Name");
        *name = SysAllocStringLen(options_.name.data(), static_cast<UINT>(options_.name.size()));
        return S_OK;
    }
    HRESULT get_Version(BSTR* version) override {
        SORVAN_STAND_IN_FAIL("Application.Version");
        *version = SysAllocStringLen(options_.version.data(), static_cast<UINT>(options_.version.size()));
        return S_OK;
    }
    HRESULT get_Session(_NameSpace** session) override {
        SORVAN_STAND_IN_FAIL("Application.Session");
        session_->AddRef();
        *session = session_;
        return S_OK;
    }
    // Ignores the type and lends the same session as get_Session, so event connections made
    // through either reach one source.
    HRESULT GetNamespace(BSTR, _NameSpace** session) override {
        SORVAN_STAND_IN_FAIL("Application.GetNamespace");
        session_->AddRef();
        *session = session_;
        return S_OK;
    }
    HRESULT ActiveExplorer(_Explorer** explorer) override {
        SORVAN_STAND_IN_FAIL("Application.ActiveExplorer");
        *explorer = explorer_;
        if (explorer_ != nullptr) {
            explorer_->AddRef();
        }
        return S_OK;
    }
    HRESULT Quit() override {
        owner_->Record("Application.Quit");
        SORVAN_STAND_IN_FAIL("Application.Quit");
        // Set ahead of the event, so a sink that asks already finds the quit noted. The sinks'
        // answers do not affect the result, and no add-in is unloaded here; UnloadAddins does
        // that.
        quit_ = true;
        (void)Source()->Fire(kDispidQuit);
        return S_OK;
    }

    // These getters lend their pointers without references. The explorer is null when the options
    // left it out, so callers have to test it.
    Session* SessionObject() const { return session_; }
    ExplorerObject* ExplorerObj() const { return explorer_; }
    bool QuitCalled() const { return quit_; }

private:
    void* Answer(REFIID riid) override {
        if (riid == IID__Application) {
            return static_cast<_Application*>(this);
        }
        return riid == IID_IConnectionPointContainer ? static_cast<IConnectionPointContainer*>(this) : nullptr;
    }
    StandIn* owner_;
    StandInOptions options_;
    Session* session_;
    ExplorerObject* explorer_;
    bool quit_ = false;
};

#undef SORVAN_STAND_IN_FAIL

// The application is built while StandIn itself is still under construction. The constructors it
// sets off only store the owner pointer and must not call Record or Failure, which use members
// that may not exist yet.
StandIn::StandIn(StandInOptions options) : application_(new StandInApplication(this, std::move(options))) {}

// Add-ins go first, while application, explorer and menus still exist, so that they can disconnect
// from events and release what they hold during shutdown. The context menu and the application
// follow.
StandIn::~StandIn() {
    UnloadAddins();
    if (contextMenu_ != nullptr) {
        contextMenu_->Release();
    }
    application_->Release();
}

// Lends the pointer without adding a reference, unlike the object model's own getters; it stays
// good as long as this object lives or the caller holds a reference.
_Application* StandIn::Application() {
    return application_;
}

// Writing the values creates the folder's subkey, and with it the folder becomes known to
// GetFolderFromID and get_AddressLists. Adding an ID again overwrites its two values.
void StandIn::AddFolder(const std::u16string& entryIdHex, LONG defaultItemType, bool shownAsAddressBook) {
    const std::string key = FolderKey(entryIdHex);
    const DWORD kind = static_cast<DWORD>(defaultItemType);
    const DWORD shown = shownAsAddressBook ? 1 : 0;
    (void)WriteValue(key, "DefaultItemType", REG_DWORD, &kind, sizeof kind);
    (void)WriteValue(key, "ShowAsOutlookAB", REG_DWORD, &shown, sizeof shown);
}

void StandIn::SetDefaultContacts(const std::u16string& entryIdHex) {
    // The size passed on counts the terminating null, as REG_SZ data should: an ID of 8 digits is
    // written as 9 bytes.
    const std::string text = win32::Utf16ToUtf8(Upper(entryIdHex));
    (void)WriteValue(kStandInFoldersKey, "DefaultContacts", REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

// A folder without the value, or without a key, counts as not shown.
bool StandIn::ShownAsAddressBook(const std::u16string& entryIdHex) {
    DWORD shown = 0;
    return ReadDword(FolderKey(entryIdHex), "ShowAsOutlookAB", &shown) && shown != 0;
}

// Only stores the ID, in capitals, for the next get_CurrentFolder. It fires no event and does
// nothing when there is no explorer.
void StandIn::SetCurrentFolder(const std::u16string& entryIdHex) {
    if (application_->ExplorerObj() != nullptr) {
        application_->ExplorerObj()->SetCurrent(Upper(entryIdHex));
    }
}

void StandIn::AnswerFolderPicker(std::optional<StandInPickedFolder> folder) {
    // lock_ guards the picker's answer, the failures and the recorded calls. It is held just for
    // the copy or change, never while an add-in is being called, so add-in code can call back in
    // without a deadlock.
    std::lock_guard guard(lock_);
    picked_ = std::move(folder);
}

std::optional<StandInPickedFolder> StandIn::PickerAnswer() const {
    std::lock_guard guard(lock_);
    return picked_;
}

// Takes effect for the next get_Selection and fires nothing by itself; SelectionChange has to be
// called to tell the sinks.
void StandIn::SetSelection(std::vector<StandInItem> items) {
    if (application_->ExplorerObj() != nullptr) {
        application_->ExplorerObj()->SetSelection(std::move(items));
    }
}

// The failure stays in force for each call under that name until a success code removes it. The
// name must be spelt as in the method, for instance "Selection.Item"; another spelling is stored
// but has no effect.
void StandIn::FailCall(const std::string& call, HRESULT hr) {
    std::lock_guard guard(lock_);
    if (SUCCEEDED(hr)) {
        failures_.erase(call);
    } else {
        failures_[call] = hr;
    }
}

HRESULT StandIn::Failure(const std::string& call) const {
    std::lock_guard guard(lock_);
    const auto found = failures_.find(call);
    return found != failures_.end() ? found->second : S_OK;
}

// Works in two passes: it first collects the ProgIDs from the registry, then creates and connects
// each class. An add-in that cannot be made is recorded and skipped, and the count covers those
// created, whatever OnConnection answered.
int StandIn::LoadAddins() {
    std::vector<std::string> progIds;
    // The user's hive is read first, so its add-ins load first, and one registered in both hives
    // is taken only once.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, "Software\\Microsoft\\Office\\Outlook\\Addins", 0, KEY_READ, &key) != ERROR_SUCCESS) {
            continue;
        }
        for (DWORD index = 0;; ++index) {
            char name[256];
            DWORD chars = sizeof name;
            if (RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                break;
            }
            const std::string progId(name, chars);
            HKEY addin = nullptr;
            DWORD behaviour = 0;
            DWORD size = sizeof behaviour;
            DWORD type = 0;
            if (RegOpenKeyExA(key, progId.c_str(), 0, KEY_READ, &addin) == ERROR_SUCCESS) {
                // Only a REG_DWORD of exactly 3 qualifies. Entries with another value or type are
                // passed over without a recorded line.
                if (RegQueryValueExA(addin, "LoadBehavior", nullptr, &type, reinterpret_cast<BYTE*>(&behaviour),
                                     &size) == ERROR_SUCCESS &&
                    type == REG_DWORD && behaviour == 3 &&
                    std::find(progIds.begin(), progIds.end(), progId) == progIds.end()) {
                    progIds.push_back(progId);
                }
                (void)RegCloseKey(addin);
            }
        }
        (void)RegCloseKey(key);
    }
    int loaded = 0;
    for (const std::string& progId : progIds) {
        // The user's own class registration is preferred, then the merged view. A null value name
        // reads the key's default value, which holds the class ID.
        std::string clsidText = ReadText(HKEY_CURRENT_USER, "Software\\Classes\\" + progId + "\\CLSID", nullptr);
        if (clsidText.empty()) {
            clsidText = ReadText(HKEY_CLASSES_ROOT, progId + "\\CLSID", nullptr);
        }
        CLSID clsid{};
        const std::u16string wide = win32::Utf8ToUtf16(clsidText);
        // Text that is no class ID leaves a "no class" line, while a class that cannot be created
        // leaves "not made", so the two causes can be told apart in Calls.
        if (FAILED(CLSIDFromString(wide.c_str(), &clsid))) {
            Record("LoadAddin " + progId + ": no class");
            continue;
        }
        _IDTExtensibility2* addin = nullptr;
        const HRESULT made = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__IDTExtensibility2,
                                              reinterpret_cast<void**>(&addin));
        if (FAILED(made) || addin == nullptr) {
            Record("LoadAddin " + progId + ": not made");
            continue;
        }
        // Holds the answer of the add-in connected last, so with several loaded the earlier
        // answers are gone. A failure does not keep OnStartupComplete from being called.
        lastConnection_ = addin->OnConnection(application_, 0, nullptr, nullptr);
        (void)addin->OnStartupComplete(nullptr);
        // The reference from CoCreateInstance moves into addins_; UnloadAddins is what releases
        // it.
        addins_.push_back(addin);
        ++loaded;
    }
    return loaded;
}

void StandIn::UnloadAddins() {
    std::vector<IUnknown*> addins;
    // Emptying the member first means that Addin answers null during the shutdown calls, and that
    // a second UnloadAddins, such as the destructor's, finds nothing left to do.
    addins.swap(addins_);
    for (IUnknown* unknown : addins) {
        // The list holds IUnknown pointers that LoadAddins converted from _IDTExtensibility2, and
        // only for those is this cast back valid.
        auto* addin = static_cast<_IDTExtensibility2*>(unknown);
        (void)addin->OnBeginShutdown(nullptr);
        (void)addin->OnDisconnection(1, nullptr);
        addin->Release();
    }
}

// Lends the add-in that was loaded first, without a reference. The ribbon calls use it when no
// other target is passed.
IUnknown* StandIn::Addin() const {
    return addins_.empty() ? nullptr : addins_.front();
}

// Without an explorer there is nothing to fire from; S_FALSE is a success code, so SUCCEEDED alone
// does not show that a sink was reached.
HRESULT StandIn::SelectionChange() {
    return application_->ExplorerObj() != nullptr ? application_->ExplorerObj()->Source()->Fire(kDispidSelectionChange)
                                                  : S_FALSE;
}

HRESULT StandIn::OpenFolderProperties(const std::u16string& entryIdHex) {
    VARIANT pages;
    VariantInit(&pages);
    // The sinks get a null object for the property pages, so a handler has to cope with having
    // nowhere to add its page.
    pages.vt = VT_DISPATCH;
    pages.pdispVal = nullptr;
    VARIANT folder;
    VariantInit(&folder);
    folder.vt = VT_DISPATCH;
    Folder* made = new Folder(this, entryIdHex);
    folder.pdispVal = made;
    const HRESULT hr = application_->SessionObject()->Source()->Fire(kDispidOptionsPagesAdd, {pages, folder});
    // The VARIANT only borrows the folder and is not cleared, so this single Release matches the
    // new above. A sink that keeps the folder needs a reference of its own.
    made->Release();
    return hr;
}

// Calls a callback by its name, as the host does for names in the ribbon's XML: it asks for
// IDispatch, turns the name into a DISPID and invokes that with one control. An unknown name comes
// back as the error of GetIDsOfNames.
HRESULT StandIn::InvokeRibbon(const std::u16string& name, const std::u16string& folderHex, IUnknown* addin) {
    IUnknown* target = addin != nullptr ? addin : Addin();
    IDispatch* callbacks = nullptr;
    if (target == nullptr || FAILED(target->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&callbacks)))) {
        return E_NOINTERFACE;
    }
    // GetIDsOfNames takes writable strings, hence a copy of the const name.
    std::u16string copy = name;
    LPOLESTR names[] = {copy.data()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = callbacks->GetIDsOfNames(IID{}, names, 1, 0, &id);
    if (SUCCEEDED(hr)) {
        auto* control = new RibbonControl(this, folderHex);
        VARIANT argument;
        VariantInit(&argument);
        argument.vt = VT_DISPATCH;
        argument.pdispVal = control;
        DISPPARAMS params{&argument, nullptr, 1, 0};
        VARIANT result;
        // Set up as empty because a callback may return a value; the VariantClear after the call
        // frees whatever it left. The control argument is released separately, as its VARIANT does
        // not own it.
        VariantInit(&result);
        hr = callbacks->Invoke(id, IID{}, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        (void)VariantClear(&result);
        control->Release();
    }
    callbacks->Release();
    return hr;
}

// *given tells a null answer from an empty text, which *xml alone cannot show. Both outputs are
// reset first, so they are defined even when the add-in has no ribbon interface.
HRESULT StandIn::GetCustomUI(const std::u16string& ribbonId, std::u16string* xml, bool* given,
                             IUnknown* addin) {
    *given = false;
    xml->clear();
    IUnknown* target = addin != nullptr ? addin : Addin();
    IRibbonExtensibility* ribbon = nullptr;
    if (target == nullptr ||
        FAILED(target->QueryInterface(IID_IRibbonExtensibility, reinterpret_cast<void**>(&ribbon)))) {
        return E_NOINTERFACE;
    }
    BSTR id = SysAllocStringLen(ribbonId.data(), static_cast<UINT>(ribbonId.size()));
    BSTR text = nullptr;
    const HRESULT hr = ribbon->GetCustomUI(id, &text);
    // The text belongs to the caller, so it is copied and then freed. This depends on the pointer
    // alone, not on the HRESULT, so text that comes with a failure is freed as well.
    if (text != nullptr) {
        *given = true;
        *xml = text;
        SysFreeString(text);
    }
    SysFreeString(id);
    ribbon->Release();
    return hr;
}

namespace {

// Invokes the add-in's callback `name` with `arguments` (in the callback's order).
HRESULT InvokeByName(IUnknown* target, const std::u16string& name, std::vector<VARIANT> arguments,
                     VARIANT* result) {
    IDispatch* callbacks = nullptr;
    if (target == nullptr ||
        FAILED(target->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&callbacks)))) {
        return E_NOINTERFACE;
    }
    std::u16string copy = name;
    LPOLESTR names[] = {copy.data()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = callbacks->GetIDsOfNames(IID{}, names, 1, 0, &id);
    // The vector was passed by value, so reversing it leaves the caller's order alone: {control,
    // out} is sent as {out, control}. The VARIANTs themselves still belong to the caller, who
    // clears them or releases what they point to.
    if (SUCCEEDED(hr)) {
        std::reverse(arguments.begin(), arguments.end());  // DISPPARAMS hold them last first
        DISPPARAMS params{arguments.data(), nullptr, static_cast<UINT>(arguments.size()), 0};
        hr = callbacks->Invoke(id, IID{}, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
    }
    callbacks->Release();
    return hr;
}

}  // namespace

// This callback answers through a second, by-reference argument and not by a return value, hence
// the null result. The answer starts as false, so a callback that fails or writes nothing counts
// as not visible.
HRESULT StandIn::RibbonVisible(const std::u16string& name, bool* visible, IUnknown* addin) {
    auto* control = new RibbonControl(this, u"");
    VARIANT controlArgument;
    VariantInit(&controlArgument);
    controlArgument.vt = VT_DISPATCH;
    controlArgument.pdispVal = control;
    VARIANT_BOOL answer = VARIANT_FALSE;
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_BYREF | VT_BOOL;
    // Points at a local variable, so an add-in may write through it only during the call.
    out.pboolVal = &answer;
    const HRESULT hr =
        InvokeByName(addin != nullptr ? addin : Addin(), name, {controlArgument, out}, nullptr);
    control->Release();
    *visible = answer != VARIANT_FALSE;
    return hr;
}

HRESULT StandIn::RibbonImage(const std::u16string& imageName, bool* picture, IUnknown* addin) {
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_BSTR;
    // The VARIANT owns this string, and the VariantClear at the end frees it.
    argument.bstrVal = SysAllocStringLen(imageName.data(), static_cast<UINT>(imageName.size()));
    // Whether a picture came back has to be read from result before VariantClear, which sets the
    // type to empty and releases the picture.
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = InvokeByName(addin != nullptr ? addin : Addin(), u"GetImage", {argument}, &result);
    *picture = result.vt == VT_DISPATCH && result.pdispVal != nullptr;
    (void)VariantClear(&result);
    (void)VariantClear(&argument);
    return hr;
}

// Fires from the explorer's command bars object, so it reaches the sinks connected there and not
// those of the explorer itself. S_FALSE means there is no explorer.
HRESULT StandIn::CommandBarsUpdate() {
    ExplorerObject* explorer = application_->ExplorerObj();
    return explorer != nullptr ? explorer->Bars()->Source()->Fire(kDispidCommandBarsUpdate) : S_FALSE;
}

std::vector<std::string> StandIn::MenuBarControls() const {
    std::vector<std::string> lines;
    if (ExplorerObject* explorer = application_->ExplorerObj()) {
        DescribeControls(explorer->Bars()->MenuBar()->List(), "", &lines);
    }
    return lines;
}

// Looks through the menu bar and its popups. A hidden or disabled button is clicked all the same,
// so tests of visibility have to look at MenuBarControls. No such button, or no explorer, gives
// E_INVALIDARG.
HRESULT StandIn::ClickMenuButton(const std::u16string& caption) {
    ExplorerObject* explorer = application_->ExplorerObj();
    ButtonControl* button =
        explorer != nullptr ? FindButton(explorer->Bars()->MenuBar()->List(), caption) : nullptr;
    return button != nullptr ? ClickButton(static_cast<_CommandBarButton*>(button)) : E_INVALIDARG;
}

HRESULT StandIn::ClickButton(_CommandBarButton* control) {
    // Holds only for buttons made by this code; another implementation of _CommandBarButton must
    // not be passed in.
    auto* button = static_cast<ButtonControl*>(control);
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_DISPATCH;
    self.pdispVal = static_cast<_CommandBarButton*>(button);
    // Sinks may set this through the by-reference argument, but the value is not looked at
    // afterwards: there is no built-in action to cancel.
    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT cancelDefault;
    VariantInit(&cancelDefault);
    cancelDefault.vt = VT_BYREF | VT_BOOL;
    cancelDefault.pboolVal = &cancel;
    // A handler may cause the menu to be replaced, as FolderContextMenuDisplay does, and so drop
    // the button's last reference while its event is still being fired. This extra reference keeps
    // it alive until Fire returns.
    button->AddRef();
    const HRESULT hr = button->Source()->Fire(kDispidButtonClick, {self, cancelDefault});
    button->Release();
    return hr;
}

// The previous menu is released only now, when the next one opens, so its controls can be listed
// and clicked after the event has returned.
HRESULT StandIn::FolderContextMenuDisplay(const std::u16string& folderHex) {
    if (contextMenu_ != nullptr) {
        contextMenu_->Release();
    }
    // The host's own items, and the protection it gives the menu.
    auto* bar = new Bar(this, 1);
    for (const char16_t* item : {u"&Open", u"Open in New &Window", u"&Copy Folder", u"&Delete Folder"}) {
        bar->List()->Append(BuiltInItem(this, item, false));
    }
    // The reference from new moves into the member. This happens before the event fires, and
    // controls the sinks add to the menu stay on this same bar for ContextMenuControls and
    // ClickContextMenuButton.
    contextMenu_ = static_cast<CommandBar*>(bar);
    VARIANT menu;
    VariantInit(&menu);
    menu.vt = VT_DISPATCH;
    menu.pdispVal = bar;
    VARIANT folder;
    VariantInit(&folder);
    folder.vt = VT_DISPATCH;
    // A folder made just for this event: the VARIANT borrows it, and the Release after firing
    // drops it unless a sink took a reference.
    Folder* made = new Folder(this, folderHex);
    folder.pdispVal = made;
    const HRESULT hr = application_->Source()->Fire(kDispidFolderContextMenuDisplay, {menu, folder});
    made->Release();
    return hr;
}

std::vector<std::string> StandIn::ContextMenuControls() const {
    std::vector<std::string> lines;
    if (contextMenu_ != nullptr) {
        // The cast holds because contextMenu_ is set from a Bar in FolderContextMenuDisplay.
        DescribeControls(static_cast<Bar*>(contextMenu_)->List(), "", &lines);
    }
    return lines;
}

// Reports what the add-in left behind after changing the protection; -1 means that no menu has
// been shown yet.
LONG StandIn::ContextMenuProtection() const {
    return contextMenu_ != nullptr ? static_cast<Bar*>(contextMenu_)->ProtectionNow() : -1;
}

HRESULT StandIn::ClickContextMenuButton(const std::u16string& caption) {
    ButtonControl* button =
        contextMenu_ != nullptr ? FindButton(static_cast<Bar*>(contextMenu_)->List(), caption) : nullptr;
    return button != nullptr ? ClickButton(static_cast<_CommandBarButton*>(button)) : E_INVALIDARG;
}

// The menu bar is searched before the context menu, so for a caption found in both, only the menu
// bar's button is counted. The answer 0 stands for a missing button as well as for one without
// connections.
std::size_t StandIn::ButtonSinks(const std::u16string& caption) const {
    ExplorerObject* explorer = application_->ExplorerObj();
    ButtonControl* button =
        explorer != nullptr ? FindButton(explorer->Bars()->MenuBar()->List(), caption) : nullptr;
    if (button == nullptr && contextMenu_ != nullptr) {
        button = FindButton(static_cast<Bar*>(contextMenu_)->List(), caption);
    }
    return button != nullptr ? button->Source()->Connections() : 0;
}

std::size_t StandIn::CommandBarsSinks() const {
    ExplorerObject* explorer = application_->ExplorerObj();
    return explorer != nullptr ? explorer->Bars()->Source()->Connections() : 0;
}

bool StandIn::QuitCalled() const {
    return application_->QuitCalled();
}

// This and the other sink counters show how many connections are open now. Comparing them before
// and after UnloadAddins tells whether an add-in has disconnected from its events.
std::size_t StandIn::ApplicationSinks() const {
    return application_->Source()->Connections();
}

std::size_t StandIn::ExplorerSinks() const {
    return application_->ExplorerObj() != nullptr ? application_->ExplorerObj()->Source()->Connections() : 0;
}

std::size_t StandIn::NameSpaceSinks() const {
    return application_->SessionObject()->Source()->Connections();
}

// Returns a copy made under the lock, so the caller can go through it while further calls are
// being recorded.
std::vector<std::string> StandIn::Calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

// Lines are kept in the order of the calls and are never removed here, so a later look at Calls
// also shows the earlier ones.
void StandIn::Record(const std::string& call) {
    std::lock_guard guard(lock_);
    calls_.push_back(call);
}

}  // namespace outlook
