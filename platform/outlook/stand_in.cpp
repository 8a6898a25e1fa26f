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

std::u16string Upper(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return text;
}

std::string FolderKey(const std::u16string& hex) {
    return std::string(kStandInFoldersKey) + "\\" + win32::Utf16ToUtf8(Upper(hex));
}

bool ReadDword(const std::string& path, const char* name, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD size = sizeof *value;
    const bool read = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
                          ERROR_SUCCESS &&
                      type == REG_DWORD;
    (void)RegCloseKey(key);
    return read;
}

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

std::string ReadText(HKEY root, const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return {};
    }
    char buffer[1024] = {};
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

std::vector<std::u16string> KnownFolders() {
    std::vector<std::u16string> folders;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kStandInFoldersKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return folders;
    }
    for (DWORD index = 0;; ++index) {
        char name[512];
        DWORD chars = sizeof name;
        if (RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        folders.push_back(win32::Utf8ToUtf16(std::string(name, chars)));
    }
    (void)RegCloseKey(key);
    return folders;
}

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
    LPSPropValue value = nullptr;
    std::u16string hex;
    if (object != nullptr && SUCCEEDED(HrGetOneProp(object, tag, &value)) && value != nullptr &&
        value->ulPropTag == tag && value->Value.bin.lpb != nullptr && value->Value.bin.cb != 0) {
        hex = HexOf(value->Value.bin.lpb, value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return hex;
}

IMAPIProp* OpenStoreFolder(IMsgStore* store, ULONG size, LPENTRYID entryId) {
    ULONG type = 0;
    IUnknown* opened = nullptr;
    if (FAILED(store->OpenEntry(size, entryId, nullptr, 0, &type, &opened)) || opened == nullptr) {
        return nullptr;
    }
    IMAPIProp* folder = nullptr;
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
    if (store == nullptr) {
        return {};
    }
    ULONG inboxSize = 0;
    LPENTRYID inbox = nullptr;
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
    explicit Events(const IID& events) : source_(new com::EventSource(events, this)), events_(events) {}
    virtual ~Events() {
        source_->Detach();
        source_->Release();
    }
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
    com::EventSource* Source() const { return source_; }

private:
    com::EventSource* source_;
    const IID events_;
};

#define SORVAN_STAND_IN_FAIL(name)                      \
    do {                                                \
        const HRESULT failure = owner_->Failure(name);  \
        if (FAILED(failure)) {                          \
            return failure;                             \
        }                                               \
    } while (false)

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
        const DWORD value = shown != VARIANT_FALSE ? 1 : 0;
        (void)WriteValue(FolderKey(hex_), "ShowAsOutlookAB", REG_DWORD, &value, sizeof value);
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
    void* Answer(REFIID riid) override { return riid == IID_MAPIFolder ? static_cast<MAPIFolder*>(this) : nullptr; }
    StandIn* owner_;
    const std::u16string hex_;
    const std::u16string path_;  // only a picked folder knows its path
};

class Store final : public com::DispatchObject<_Store> {
public:
    Store(StandIn* owner, IMsgStore* store) : owner_(owner), store_(store) { store_->AddRef(); }
    ~Store() override { store_->Release(); }
    HRESULT get_MAPIOBJECT(IUnknown** object) override {
        SORVAN_STAND_IN_FAIL("Store.MAPIOBJECT");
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

class Lists final : public com::DispatchObject<AddressLists> {
public:
    Lists(StandIn* owner, std::vector<std::u16string> folders) : owner_(owner), folders_(std::move(folders)) {}
    HRESULT get_Count(LONG* count) override {
        *count = static_cast<LONG>(folders_.size());
        return S_OK;
    }
    HRESULT Item(VARIANT index, AddressList** list) override {
        SORVAN_STAND_IN_FAIL("AddressLists.Item");
        const LONG at = index.vt == VT_UI4 ? static_cast<LONG>(index.ulVal) : index.vt == VT_I4 ? index.lVal : 0;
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

class ExplorerObject final : public com::DispatchObject<_Explorer>, public Events {
public:
    explicit ExplorerObject(StandIn* owner) : Events(DIID_ExplorerEvents_10), owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return DispatchObject::QueryInterface(riid, object);
    }
    ULONG AddRef() override { return DispatchObject::AddRef(); }
    ULONG Release() override { return DispatchObject::Release(); }
    HRESULT get_CurrentFolder(MAPIFolder** folder) override {
        SORVAN_STAND_IN_FAIL("Explorer.CurrentFolder");
        *folder = current_.empty() ? nullptr : new Folder(owner_, current_);
        return S_OK;
    }
    void SetCurrent(std::u16string hex) { current_ = std::move(hex); }

private:
    void* Answer(REFIID riid) override {
        if (riid == IID__Explorer) {
            return static_cast<_Explorer*>(this);
        }
        return riid == IID_IConnectionPointContainer ? static_cast<IConnectionPointContainer*>(this) : nullptr;
    }
    StandIn* owner_;
    std::u16string current_;
};

class Session final : public com::DispatchObject<_NameSpace>, public Events {
public:
    Session(StandIn* owner, IMsgStore* store) : Events(DIID_NameSpaceEvents), owner_(owner), store_(store) {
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
        if (store_ == nullptr || storeId == nullptr) {
            return E_FAIL;  // the profile has no such store
        }
        *store = new Store(owner_, store_);
        return S_OK;
    }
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

class RibbonControl final : public com::DispatchObject<IRibbonControl> {
public:
    RibbonControl(StandIn* owner, std::u16string folder) : owner_(owner), folder_(std::move(folder)) {}
    HRESULT get_Id(BSTR* id) override {
        *id = SysAllocString(u"SorvanControl");
        return S_OK;
    }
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
    StandInApplication(StandIn* owner, StandInOptions options)
        : Events(DIID_ApplicationEvents_11),
          owner_(owner),
          options_(std::move(options)),
          session_(new Session(owner, options_.store)),
          explorer_(options_.explorer ? new ExplorerObject(owner) : nullptr) {}
    ~StandInApplication() override {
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
        quit_ = true;
        (void)Source()->Fire(kDispidQuit);
        return S_OK;
    }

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

StandIn::StandIn(StandInOptions options) : application_(new StandInApplication(this, std::move(options))) {}

StandIn::~StandIn() {
    UnloadAddins();
    application_->Release();
}

_Application* StandIn::Application() {
    return application_;
}

void StandIn::AddFolder(const std::u16string& entryIdHex, LONG defaultItemType, bool shownAsAddressBook) {
    const std::string key = FolderKey(entryIdHex);
    const DWORD kind = static_cast<DWORD>(defaultItemType);
    const DWORD shown = shownAsAddressBook ? 1 : 0;
    (void)WriteValue(key, "DefaultItemType", REG_DWORD, &kind, sizeof kind);
    (void)WriteValue(key, "ShowAsOutlookAB", REG_DWORD, &shown, sizeof shown);
}

void StandIn::SetDefaultContacts(const std::u16string& entryIdHex) {
    const std::string text = win32::Utf16ToUtf8(Upper(entryIdHex));
    (void)WriteValue(kStandInFoldersKey, "DefaultContacts", REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

bool StandIn::ShownAsAddressBook(const std::u16string& entryIdHex) {
    DWORD shown = 0;
    return ReadDword(FolderKey(entryIdHex), "ShowAsOutlookAB", &shown) && shown != 0;
}

void StandIn::SetCurrentFolder(const std::u16string& entryIdHex) {
    if (application_->ExplorerObj() != nullptr) {
        application_->ExplorerObj()->SetCurrent(Upper(entryIdHex));
    }
}

void StandIn::AnswerFolderPicker(std::optional<StandInPickedFolder> folder) {
    std::lock_guard guard(lock_);
    picked_ = std::move(folder);
}

std::optional<StandInPickedFolder> StandIn::PickerAnswer() const {
    std::lock_guard guard(lock_);
    return picked_;
}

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

int StandIn::LoadAddins() {
    std::vector<std::string> progIds;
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
        std::string clsidText = ReadText(HKEY_CURRENT_USER, "Software\\Classes\\" + progId + "\\CLSID", nullptr);
        if (clsidText.empty()) {
            clsidText = ReadText(HKEY_CLASSES_ROOT, progId + "\\CLSID", nullptr);
        }
        CLSID clsid{};
        const std::u16string wide = win32::Utf8ToUtf16(clsidText);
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
        lastConnection_ = addin->OnConnection(application_, 0, nullptr, nullptr);
        (void)addin->OnStartupComplete(nullptr);
        addins_.push_back(addin);
        ++loaded;
    }
    return loaded;
}

void StandIn::UnloadAddins() {
    std::vector<IUnknown*> addins;
    addins.swap(addins_);
    for (IUnknown* unknown : addins) {
        auto* addin = static_cast<_IDTExtensibility2*>(unknown);
        (void)addin->OnBeginShutdown(nullptr);
        (void)addin->OnDisconnection(1, nullptr);
        addin->Release();
    }
}

IUnknown* StandIn::Addin() const {
    return addins_.empty() ? nullptr : addins_.front();
}

HRESULT StandIn::SelectionChange() {
    return application_->ExplorerObj() != nullptr ? application_->ExplorerObj()->Source()->Fire(kDispidSelectionChange)
                                                  : S_FALSE;
}

HRESULT StandIn::OpenFolderProperties(const std::u16string& entryIdHex) {
    VARIANT pages;
    VariantInit(&pages);
    pages.vt = VT_DISPATCH;
    pages.pdispVal = nullptr;
    VARIANT folder;
    VariantInit(&folder);
    folder.vt = VT_DISPATCH;
    Folder* made = new Folder(this, entryIdHex);
    folder.pdispVal = made;
    const HRESULT hr = application_->SessionObject()->Source()->Fire(kDispidOptionsPagesAdd, {pages, folder});
    made->Release();
    return hr;
}

HRESULT StandIn::InvokeRibbon(const std::u16string& name, const std::u16string& folderHex, IUnknown* addin) {
    IUnknown* target = addin != nullptr ? addin : Addin();
    IDispatch* callbacks = nullptr;
    if (target == nullptr || FAILED(target->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&callbacks)))) {
        return E_NOINTERFACE;
    }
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
        VariantInit(&result);
        hr = callbacks->Invoke(id, IID{}, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        (void)VariantClear(&result);
        control->Release();
    }
    callbacks->Release();
    return hr;
}

bool StandIn::QuitCalled() const {
    return application_->QuitCalled();
}

std::size_t StandIn::ApplicationSinks() const {
    return application_->Source()->Connections();
}

std::size_t StandIn::ExplorerSinks() const {
    return application_->ExplorerObj() != nullptr ? application_->ExplorerObj()->Source()->Connections() : 0;
}

std::size_t StandIn::NameSpaceSinks() const {
    return application_->SessionObject()->Source()->Connections();
}

std::vector<std::string> StandIn::Calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

void StandIn::Record(const std::string& call) {
    std::lock_guard guard(lock_);
    calls_.push_back(call);
}

}  // namespace outlook
