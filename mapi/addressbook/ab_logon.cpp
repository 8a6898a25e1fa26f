/*
 * Serves the address book to MAPI: it turns entry identifiers into containers, mail users and
 * distribution lists, and passes subscriptions and notifications on to the MAPI support object.
 * OpenEntry is the centre; the search by address and the recipient refresh open their objects
 * through it. Containers are made once per key and kept in `containers_` with a reference of the
 * cache's own, which Close gives back. That map and the list of subscriptions are shared between
 * threads under `lock_`, and calls that may reach the network or other objects are mostly made
 * outside it. Stores and back ends are fetched for each use and not held.
 */
#include "mapi/addressbook/ab_logon.h"

#include <cstring>
#include <memory>
#include <new>

#include "mapi/addressbook/ab_container.h"
#include "mapi/addressbook/ab_entry_id.h"
#include "mapi/addressbook/ab_mail_user.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// A new object of the address book once its Init succeeded; null (the object released) when it
// could not be made or initialised.
template <class Object>
Object* Initialized(Object* object) {
    if (object == nullptr) {
        return nullptr;
    }
    // A failed Init leaves the object with the reference it was made with, so one Release destroys
    // it and callers have only null to check.
    if (FAILED(object->Init())) {
        object->Release();
        return nullptr;
    }
    return object;
}

// The events an address-book advise may ask for: deleted, modified, copied.
constexpr ULONG kAdviseEvents = fnevObjectDeleted | fnevObjectModified | fnevObjectCopied;

// A NOTIFKEY over `size` bytes, freed by the deleter.
struct KeyDeleter {
    // Matches the raw `operator new` in MakeKey: the block is longer than a NOTIFKEY, so a typed
    // delete would not fit it.
    void operator()(NOTIFKEY* key) const { ::operator delete(key); }
};
using KeyPtr = std::unique_ptr<NOTIFKEY, KeyDeleter>;

// CbNewNOTIFKEY adds the key's header to `size`, while `cb` counts the identifier's bytes alone.
// Null when memory runs out.
KeyPtr MakeKey(ULONG size, const void* bytes) {
    auto* key = static_cast<NOTIFKEY*>(::operator new(CbNewNOTIFKEY(size), std::nothrow));
    if (key != nullptr) {
        key->cb = size;
        std::memcpy(key->ab, bytes, size);
    }
    return KeyPtr(key);
}

// This only filters the request. Which object comes back depends on the identifier, so a caller
// has to look at the returned object type before it casts.
bool IsOpenableInterface(const IID& iid) {
    return iid == IID_IMAPIContainer || iid == IID_IABContainer || iid == IID_IDistList ||
           iid == IID_IMailUser || iid == IID_IMAPIProp;
}

}  // namespace

CABLogon* CABLogon::Create(ProfileContext* context, LPMAPISUP support, const SPropValue*, IMsgStore* owner,
                           ABLogonHooks hooks) {
    return new (std::nothrow) CABLogon(context, support, owner, std::move(hooks));
}

// The support object is referenced for the logon's lifetime. The owning store is not: AcquireStore
// takes a reference for each use, so the logon does not keep its store alive.
CABLogon::CABLogon(ProfileContext* context, LPMAPISUP support, IMsgStore* owner, ABLogonHooks hooks)
    : context_(context), support_(support), owner_(owner), hooks_(std::move(hooks)) {
    if (support_ != nullptr) {
        support_->AddRef();
    }
}

CABLogon::~CABLogon() {
    // Containers go before the support object, so that `support_` is still held while their last
    // releases run.
    Close();
    {
        RecursiveMutexGuard guard(&lock_);
        connections_.clear();
    }
    if (support_ != nullptr) {
        support_->Release();
    }
}

// The swap leaves the cache empty, so a second call finds nothing to release. Containers that a
// caller still holds live on; only the cache's reference goes.
void CABLogon::Close() {
    std::map<std::u16string, CABContainer*> containers;
    {
        RecursiveMutexGuard guard(&lock_);
        containers.swap(containers_);
    }
    // Released without the lock: a container's last release unsubscribes its sink.
    for (auto& [key, container] : containers) {
        container->Release();
    }
}

HRESULT CABLogon::GetLastError(HRESULT, ULONG, LPMAPIERROR*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CABLogon::Logoff(ULONG) {
    // A copy taken under the lock: Advise and Unadvise may change the list meanwhile.
    std::vector<ULONG_PTR> connections;
    {
        RecursiveMutexGuard guard(&lock_);
        connections = connections_;
    }
    if (support_ != nullptr) {
        for (const ULONG_PTR connection : connections) {
            // One subscription that cannot be ended must not keep the others from ending, so the
            // result is dropped and the logoff still reports S_OK.
            static_cast<void>(support_->Unsubscribe(connection));
        }
    }
    return S_OK;
}

// The owning store comes first, and the profile context is asked only when there is no owner: an
// owner in destruction gives null, not another store. Callers put the result in a Holder, which
// releases it.
IMsgStore* CABLogon::AcquireStore() {
    if (owner_ != nullptr) {
        // A store in destruction answers 0 and takes nothing.
        return owner_->AddRef() != 0 ? owner_ : nullptr;
    }
    return context_ != nullptr ? context_->GetLogonObject(false) : nullptr;
}

// Null when no hook is set; OpenEntry then shows a one-off with the strings its identifier
// carries.
CBackEnd* CABLogon::AcquireBackEnd() {
    return hooks_.backEnd ? hooks_.backEnd() : nullptr;
}

bool CABLogon::IsCached() {
    return hooks_.cached ? hooks_.cached() : false;
}

// The identifier's size picks the path: none opens the root, 36 bytes an address book object by
// its type byte, any other size is read as a one-off. What BuildOneOffEntryId writes has at least
// 30 + 2 x 4 = 38 bytes, so it never lands in the 36-byte branch. The object handed out carries a
// reference for the caller.
HRESULT CABLogon::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    if (lpulObjType == nullptr || lppUnk == nullptr) {
        return E_INVALIDARG;
    }
    *lppUnk = nullptr;
    // Needed for every kind of identifier, one-offs included: without a store nothing is opened.
    Holder<IMsgStore> store(AcquireStore());
    if (store == nullptr) {
        return E_ACCESSDENIED;
    }
    if (lpInterface != nullptr && !IsOpenableInterface(*lpInterface)) {
        return E_NOINTERFACE;
    }
    if (cbEntryID == 0 || lpEntryID == nullptr) {
        CABContainer* root = nullptr;
        const HRESULT hr = OpenContainer(store.get(), nullptr, &root);
        if (FAILED(hr)) {
            return hr;
        }
        *lpulObjType = MAPI_ABCONT;
        *lppUnk = static_cast<IABContainer*>(root);
        return S_OK;
    }
    if (cbEntryID == kStoreEntryIdSize) {
        StoreEntryId id;
        // Copied out because the caller's bytes need not be aligned for the structure's numbers.
        std::memcpy(&id, lpEntryID, sizeof id);
        switch (id.type) {
            case kABContainerType: {
                CABContainer* container = nullptr;
                // Whatever went wrong, the caller sees an invalid identifier; the root's branch
                // above passes the original code on.
                if (FAILED(OpenContainer(store.get(), &id, &container))) {
                    return MAPI_E_INVALID_ENTRYID;
                }
                *lpulObjType = MAPI_ABCONT;
                *lppUnk = static_cast<IABContainer*>(container);
                return S_OK;
            }
            case kABMailUserType: {
                CMailUser* user = CreateMailUser(store.get(), id);
                if (user == nullptr) {
                    return MAPI_E_INVALID_ENTRYID;
                }
                *lpulObjType = MAPI_MAILUSER;
                *lppUnk = static_cast<IMailUser*>(user);
                return S_OK;
            }
            case kABDistListType: {
                auto* list = new (std::nothrow) CDistList();
                if (list == nullptr) {
                    return MAPI_E_NOT_ENOUGH_MEMORY;
                }
                if (const HRESULT hr = list->Init(); FAILED(hr)) {
                    list->Release();
                    return hr;
                }
                *lpulObjType = MAPI_DISTLIST;
                *lppUnk = static_cast<IDistList*>(list);
                return S_OK;
            }
            default:
                return MAPI_E_INVALID_ENTRYID;
        }
    }
    OneOffFields fields;
    if (!ParseOneOffEntryId(cbEntryID, lpEntryID, &fields)) {
        return MAPI_E_INVALID_ENTRYID;
    }
    // The back end may know the address better than the identifier does. If it is missing or its
    // lookup fails, the parsed strings stay as they are.
    if (Holder<CBackEnd> backEnd(AcquireBackEnd()); backEnd != nullptr) {
        std::string name;
        std::string address;
        if (SUCCEEDED(backEnd->GetUserInfo(&name, &address, nullptr, fields.address.c_str()))) {
            // The address is replaced first because it stands in for an empty name: the display
            // name then shows the new address, not the parsed one.
            fields.address = win32::Utf8ToUtf16(address);
            fields.displayName = name.empty() ? fields.address : win32::Utf8ToUtf16(name);
        }
    }
    CMailUser* user = CreateOneOffMailUser(fields.address, fields.addressType, fields.displayName);
    if (user == nullptr) {
        return MAPI_E_INVALID_ENTRYID;
    }
    *lpulObjType = MAPI_MAILUSER;
    *lppUnk = static_cast<IMailUser*>(user);
    return S_OK;
}

CMailUser* CABLogon::CreateMailUser(IMsgStore* store, const StoreEntryId& id) {
    // The message is opened under the store's identifier of the same object, and the user then
    // takes it over. Null when it cannot be opened.
    StoreEntryId storeId = ABToStoreEntryId(id);
    MapiMessagePtr message;
    if (FAILED(message.OpenFromStore(store, sizeof storeId, reinterpret_cast<LPENTRYID>(&storeId),
                                     MAPI_BEST_ACCESS))) {
        return nullptr;
    }
    StoreEntryId own = id;
    // OpenEntry looks only at size and type byte, so the address book's UID is written here; the
    // user carries a proper address book identifier whatever UID came in.
    own.type = kABMailUserType;
    std::memcpy(&own.providerUid, &kABProviderUid, sizeof kABProviderUid);
    return Initialized(new (std::nothrow) CMailUser(this, own, std::move(message)));
}

CMailUser* CABLogon::CreateOneOffMailUser(const std::u16string& address, const std::u16string& addressType,
                                          const std::u16string& displayName) {
    return Initialized(new (std::nothrow) CMailUser(this, address, addressType, displayName));
}

// Lists the root's folders, opens each through OpenEntry, and so through the cache, and asks it
// for the address. The first container that has it ends the search, so with duplicates the order
// of the root's table decides. `size` and `entryId` are filled by that container.
bool CABLogon::FindEntryIdBySmtp(const std::u16string& address, const std::u16string& addressType,
                                 const std::u16string&, ULONG* size, LPENTRYID* entryId) {
    if (size == nullptr || entryId == nullptr) {
        return false;
    }
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(OpenEntry(0, nullptr, &IID_IABContainer, 0, &type, &object)) || object == nullptr) {
        return false;
    }
    Holder<IABContainer> root(static_cast<IABContainer*>(object));
    LPMAPITABLE table = nullptr;
    // GetRootHierarchyTable is not part of IABContainer, hence the cast down; an empty identifier
    // makes OpenEntry return a CABContainer.
    if (FAILED(static_cast<CABContainer*>(root.get())->GetRootHierarchyTable(0, &table)) ||
        table == nullptr) {
        return false;
    }
    SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    const bool listed = SUCCEEDED(table->SetColumns(columns.AsTagArray(), TBL_BATCH)) &&
                        SUCCEEDED(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows)) &&
                        rows != nullptr;
    table->Release();
    bool found = false;
    for (ULONG r = 0; listed && r < rows->cRows && !found; ++r) {
        const SRow& row = rows->aRow[r];
        // A column without a value comes back with an error tag in place of PR_ENTRYID, so the tag
        // is checked before the binary value is read.
        if (row.cValues != 1 || row.lpProps[0].ulPropTag != PR_ENTRYID ||
            row.lpProps[0].Value.bin.cb != kStoreEntryIdSize) {
            continue;
        }
        LPUNKNOWN opened = nullptr;
        if (FAILED(OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(row.lpProps[0].Value.bin.lpb),
                             &IID_IABContainer, 0, &type, &opened)) ||
            opened == nullptr) {
            continue;
        }
        Holder<IABContainer> container(static_cast<IABContainer*>(opened));
        // The type byte of the row's identifier decided what was opened, and only MAPI_ABCONT
        // stands for a CABContainer; the cast depends on this test.
        if (type == MAPI_ABCONT) {
            found = static_cast<CABContainer*>(container.get())
                        ->FindContactEntryBySmtp(address, addressType, size, entryId);
        }
    }
    FreeProws(rows);
    return found;
}

// Looks in the cache, makes the container without the lock, then looks again before storing it.
// `out` receives a reference of the caller's own, besides the cache's.
HRESULT CABLogon::OpenContainer(IMsgStore* store, const StoreEntryId* id, CABContainer** out) {
    // Keys from ContainerKey begin with a digit, so "root" cannot meet one of them.
    const std::u16string key = id == nullptr ? std::u16string(u"root") : ContainerKey(*id);
    {
        RecursiveMutexGuard guard(&lock_);
        if (const auto found = containers_.find(key); found != containers_.end()) {
            found->second->AddRef();
            *out = found->second;
            return S_OK;
        }
    }
    // Made without the lock: its folder is opened from the store, possibly over the network.
    CABContainer* made = CreateContainer(store, id);
    if (made == nullptr) {
        return MAPI_E_INVALID_ENTRYID;
    }
    RecursiveMutexGuard guard(&lock_);
    // Another thread may have made the same container meanwhile: the first one cached wins.
    if (const auto found = containers_.find(key); found != containers_.end()) {
        found->second->AddRef();
        *out = found->second;
        // The lock is given up first because this is the surplus container's last release, which
        // unsubscribes its sink.
        guard.Release();
        made->Release();
        return S_OK;
    }
    // A new container has one reference, which goes to the caller. With this one the count is 2,
    // and the container outlives the caller's release until Close.
    made->AddRef();  // the cache's
    containers_.emplace(key, made);
    *out = made;
    return S_OK;
}

CABContainer* CABLogon::CreateContainer(IMsgStore* store, const StoreEntryId* id) {
    StoreEntryId own{};
    if (id != nullptr) {
        own = *id;
    } else {
        // The root has no identifier from a caller, so one is made from the profile: the user's
        // number as owner and the root folder's as object.
        own.version = kStoreEntryIdVersion;
        own.owner = context_ != nullptr ? context_->Identifier(ProfileId::kUser) : 0;
        own.objectNumber = context_ != nullptr ? context_->RootFolderId() : 0;
    }
    // The folder number and type are set whatever the caller passed, so the conversion below
    // always yields a folder identifier.
    own.folderNumber = 0;
    own.type = kABContainerType;
    StoreEntryId storeId = ABToStoreEntryId(own);
    MapiFolderPtr folder;
    // The root skips the open and keeps an empty folder; for any other container a folder that
    // cannot be opened means no container.
    if (id != nullptr &&
        FAILED(folder.OpenFromStore(store, sizeof storeId, reinterpret_cast<LPENTRYID>(&storeId),
                                    MAPI_BEST_ACCESS))) {
        return nullptr;
    }
    // The way back puts in the address book's UID, which the root's identifier has not been given
    // above, and container type 4.
    own = StoreToABEntryId(storeId);
    return Initialized(new (std::nothrow) CABContainer(this, store, own, std::move(folder), id == nullptr));
}

HRESULT CABLogon::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                  LPENTRYID lpEntryID2, ULONG, ULONG* lpulResult) {
    if (lpulResult == nullptr) {
        return E_INVALIDARG;
    }
    // The result is FALSE before any check of the identifiers, so a caller that reads it after an
    // error sees "not the same".
    RecursiveMutexGuard guard(&lock_);
    *lpulResult = FALSE;
    if (cbEntryID1 != kStoreEntryIdSize || cbEntryID2 != kStoreEntryIdSize) {
        return MAPI_E_UNKNOWN_ENTRYID;
    }
    if (lpEntryID1 == nullptr || lpEntryID2 == nullptr) {
        return E_INVALIDARG;
    }
    *lpulResult =
        SameABEntry(reinterpret_cast<const BYTE*>(lpEntryID1), reinterpret_cast<const BYTE*>(lpEntryID2))
            ? TRUE
            : FALSE;
    return S_OK;
}

HRESULT CABLogon::Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                         LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) {
    // One event outside the three refuses the whole request: deleted together with created is
    // turned down, not cut to deleted.
    if ((ulEventMask & ~kAdviseEvents) != 0) {
        return MAPI_E_NO_SUPPORT;
    }
    if (lpulConnection == nullptr || lpAdviseSink == nullptr || (cbEntryID != 0 && lpEntryID == nullptr)) {
        return E_INVALIDARG;
    }
    if (support_ == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    // Keyed on the identifier's own bytes, whatever its size.
    KeyPtr key = MakeKey(cbEntryID, lpEntryID);
    if (key == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    ULONG_PTR connection = 0;
    const HRESULT hr = support_->Subscribe(key.get(), ulEventMask, 0, lpAdviseSink, &connection);
    if (FAILED(hr)) {
        return hr;
    }
    {
        // Recorded only once the subscription exists, so that Unadvise accepts it and Logoff can
        // end it.
        RecursiveMutexGuard guard(&lock_);
        connections_.push_back(connection);
    }
    *lpulConnection = connection;
    return hr;
}

HRESULT CABLogon::Unadvise(ULONG_PTR ulConnection) {
    {
        RecursiveMutexGuard guard(&lock_);
        const std::size_t before = connections_.size();
        // Taking the connection off the list decides who ends it: of two threads with the same
        // number one gets through and the other gets E_FAIL. A number this logon did not hand out
        // never reaches the support object.
        std::erase(connections_, ulConnection);
        if (connections_.size() == before) {
            return E_FAIL;
        }
    }
    return support_ != nullptr ? support_->Unsubscribe(ulConnection) : S_OK;
}

HRESULT CABLogon::OpenStatusEntry(LPCIID, ULONG, ULONG*, LPMAPISTATUS*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CABLogon::OpenTemplateID(ULONG, LPENTRYID, ULONG, LPMAPIPROP, LPCIID, LPMAPIPROP*, LPMAPIPROP) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CABLogon::GetOneOffTable(ULONG, LPMAPITABLE*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CABLogon::PrepareRecips(ULONG, LPSPropTagArray, LPADRLIST) {
    return MAPI_E_NO_SUPPORT;
}

// Reopens the one-off recipients of a table and writes back the search key, address and name they
// have now, so that a name or address the back end knows replaces the stored one. Rows that cannot
// be opened or read keep their values and do not make the call fail.
HRESULT CABLogon::RefreshRecipientTable(ITableData* table) {
    if (table == nullptr) {
        return E_INVALIDARG;
    }
    LPMAPITABLE view = nullptr;
    HRESULT hr = table->HrGetView(nullptr, nullptr, 0, &view);
    if (FAILED(hr)) {
        return hr;
    }
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(view, nullptr, nullptr, nullptr, 0, &rows);
    if (FAILED(hr) || rows == nullptr) {
        view->Release();
        return FAILED(hr) ? hr : E_FAIL;
    }
    HRESULT result = S_OK;
    for (ULONG r = 0; r < rows->cRows; ++r) {
        SRow& row = rows->aRow[r];
        const SPropValue* entry = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID);
        // An address book identifier names a contact whose values are its own.
        if (entry == nullptr || entry->Value.bin.lpb == nullptr || entry->Value.bin.cb == kStoreEntryIdSize ||
            entry->Value.bin.cb < 4 + sizeof(MAPIUID)) {
            continue;
        }
        const BYTE* uid = entry->Value.bin.lpb + 4;
        // Rows with another provider's UID are left alone; OpenEntry would try to read them as
        // one-offs, since the parser does not check the UID.
        if (std::memcmp(uid, &kABProviderUid, sizeof(MAPIUID)) != 0 &&
            std::memcmp(uid, &MAPI_ONE_OFF_UID, sizeof(MAPIUID)) != 0) {
            continue;
        }
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (FAILED(OpenEntry(entry->Value.bin.cb, reinterpret_cast<LPENTRYID>(entry->Value.bin.lpb),
                             &IID_IMailUser, 0, &type, &object)) ||
            object == nullptr) {
            continue;
        }
        Holder<IUnknown> user(object);
        SizedSPropTagArray<3> tags = {3, {PR_SEARCH_KEY, PR_EMAIL_ADDRESS_W, PR_DISPLAY_NAME_W}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        // The cast holds because the identifier is neither empty nor 36 bytes long, so OpenEntry
        // took its one-off path, which makes only mail users.
        if (FAILED(static_cast<IMailUser*>(object)->GetProps(tags.AsTagArray(), 0, &count, &values)) ||
            values == nullptr) {
            MAPIFreeBuffer(values);
            continue;
        }
        // Only the columns the row has: it never gains one.
        for (ULONG v = 0; v < count && v < 3; ++v) {
            // GetProps answers in the order asked and marks a missing value with an error tag, so
            // a differing tag means there is nothing to copy.
            if (values[v].ulPropTag != tags.aulPropTag[v]) {
                continue;
            }
            for (ULONG c = 0; c < row.cValues; ++c) {
                // The whole tag is compared, type included: a Unicode name does not go into an
                // 8-bit display name column.
                if (row.lpProps[c].ulPropTag == values[v].ulPropTag) {
                    row.lpProps[c].Value = values[v].Value;
                }
            }
        }
        result = table->HrModifyRow(&row);
        // The row points into `values` since the loop above, so the buffer may be freed only after
        // HrModifyRow has returned.
        MAPIFreeBuffer(values);
    }
    FreeProws(rows);
    view->Release();
    return result;
}

// The key selects the subscriptions to be told, and the notification says what happened to the
// entry. Without a parent the parent fields are a zero size and a null pointer.
HRESULT CABLogon::NotifyObject(ULONG eventType, const StoreEntryId* parent, const StoreEntryId& entry,
                               LPSPropTagArray tags) {
    if (support_ == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    KeyPtr key = MakeKey(kStoreEntryIdSize, &entry);
    if (key == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // The notification takes non-const pointers, so it is given local copies and the caller's
    // identifiers stay untouched.
    StoreEntryId own = entry;
    StoreEntryId parentCopy{};
    if (parent != nullptr) {
        parentCopy = *parent;
    }
    NOTIFICATION notification{};
    notification.ulEventType = eventType;
    notification.info.obj.cbEntryID = kStoreEntryIdSize;
    notification.info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(&own);
    // The address book's type bytes 4, 6 and 8 are MAPI's own object types, so no translation is
    // needed.
    notification.info.obj.ulObjType = entry.type;
    notification.info.obj.cbParentID = parent != nullptr ? kStoreEntryIdSize : 0;
    notification.info.obj.lpParentID = parent != nullptr ? reinterpret_cast<LPENTRYID>(&parentCopy) : nullptr;
    notification.info.obj.lpPropTagArray = tags;
    ULONG flags = 0;
    return support_->Notify(key.get(), 1, &notification, &flags);
}

// Takes the id half of `tag` as the number of a named property in `propertySet`, has the store map
// it, and joins the mapped id with the type of `tag`. If 0x8083001F is mapped to id 0x8012, the
// result is 0x8012001F. 0 means no store or no mapping.
ULONG CABLogon::GetNamedPropTag(const GUID& propertySet, ULONG tag) {
    Holder<IMsgStore> store(AcquireStore());
    if (store == nullptr) {
        return 0;
    }
    MAPINAMEID name{};
    name.lpguid = const_cast<GUID*>(&propertySet);
    name.ulKind = MNID_ID;
    name.Kind.lID = static_cast<LONG>(PROP_ID(tag));
    LPMAPINAMEID names[] = {&name};
    LPSPropTagArray tags = nullptr;
    ULONG result = 0;
    // Flags of 0 ask only for existing mappings and create none; a name the store does not know
    // comes back as PT_ERROR, even when the call succeeds.
    if (SUCCEEDED(store->GetIDsFromNames(1, names, 0, &tags)) && tags != nullptr && tags->cValues == 1 &&
        PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR) {
        result = PROP_TAG(PROP_TYPE(tag), PROP_ID(tags->aulPropTag[0]));
    }
    MAPIFreeBuffer(tags);
    return result;
}

std::size_t CABLogon::CachedContainerCount() {
    RecursiveMutexGuard guard(&lock_);
    return containers_.size();
}

std::size_t CABLogon::ConnectionCount() {
    RecursiveMutexGuard guard(&lock_);
    return connections_.size();
}

}  // namespace sorvan
