/*
 * Holds the folder tree of the server mailbox in memory and pairs a folder that exists on one side
 * with one on the other. Build fills the list from the bulk open or from the hierarchy table; each
 * record keeps an open folder, its children's IDs, or both. The pairing works top down: a folder
 * whose parent has no sync object is put off by setting job.parentMissing. Otherwise an existing
 * counterpart is looked for before a new folder is created, the local folder is stamped with the
 * server IDs, and a checked sync object goes to the job. The closing functions answer hierarchy
 * questions from the list.
 */
#include "mapi/offline/store_sync/remote_folder_list.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "lib/base/core/castable.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/read_flag_records.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/transform/folder_criteria.h"
#include "mapi/offline/transform/offline_restrictions.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/crash_point.h"

namespace sorvan {

namespace {

using Bytes = std::vector<BYTE>;

constexpr ULONG kOfflineActionsRemoteCreated = 64;  // the server folder was made from the local one
constexpr ULONG kOfflineActionsLocalCreated = 128;  // the local folder was made from the server one
constexpr ULONG kHierarchyRowBatch = 16;
// With the number starting at 1 this gives the suffixes _1 to _20; when all of them are taken, the
// creation fails with the collision.
constexpr int kAlternativeNameCount = 20;

// MAPI declares its entry ID inputs as non-const, so the const is cast away here for calls that
// take the ID as input.
LPENTRYID PairingEntryId(const BYTE* bytes) {
    return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(bytes));
}

// A binary property of `object`; the read's result (MAPI_E_NOT_FOUND for an error value).
HRESULT ReadFolderBinary(IMAPIProp* object, ULONG tag, Bytes* bytes) {
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(object, tag, &value);
    // HrGetOneProp can succeed with a value of another type, and such a value ends as
    // MAPI_E_NOT_FOUND like a missing one. A binary of zero bytes still counts as read, which is
    // why callers that need an ID also test for empty.
    if (hr == S_OK && value != nullptr && PROP_TYPE(value->ulPropTag) == PT_BINARY) {
        bytes->assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    } else if (SUCCEEDED(hr)) {
        hr = MAPI_E_NOT_FOUND;
    }
    // Runs on every path; MAPIFreeBuffer accepts null. The bytes were copied above, so nothing
    // points into the freed value.
    MAPIFreeBuffer(value);
    return hr;
}

// Follows the same rule as ReadFolderBinary: S_OK means that *out was written, and on any other
// result it keeps the caller's value.
HRESULT ReadFolderLong(IMAPIProp* object, ULONG tag, ULONG* out) {
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(object, tag, &value);
    if (hr == S_OK && value != nullptr && PROP_TYPE(value->ulPropTag) == PT_LONG) {
        *out = value->Value.ul;
    } else if (SUCCEEDED(hr)) {
        hr = MAPI_E_NOT_FOUND;
    }
    MAPIFreeBuffer(value);
    return hr;
}

// Opens a folder of `store`; anything but a folder is MAPI_E_INVALID_ENTRYID.
HRESULT OpenStoreFolder(IMsgStore* store, ULONG size, const BYTE* id, ULONG flags, IMAPIFolder** folder) {
    *folder = nullptr;
    // A store that is not there reads as an object that is not there, so callers need no check of
    // their own before opening.
    if (store == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    const HRESULT hr = store->OpenEntry(size, PairingEntryId(id), nullptr, flags, &type, &unknown);
    if (FAILED(hr)) {
        return hr;
    }
    // The type is checked before the cast below, because an IUnknown of a message or a store must
    // not be used as a folder. The object opened by mistake is released here, since the caller
    // gets null.
    if (unknown == nullptr || type != MAPI_FOLDER) {
        if (unknown != nullptr) {
            unknown->Release();
        }
        return MAPI_E_INVALID_ENTRYID;
    }
    *folder = static_cast<IMAPIFolder*>(unknown);
    // A success code with a warning from OpenEntry becomes plain S_OK, so callers can compare with
    // == S_OK as well as use FAILED. The caller owns the one reference in *folder.
    return S_OK;
}

// A held folder reference released at the end of the scope.
class FolderRef {
public:
    FolderRef() = default;
    // Not copyable: two holders of one pointer would release the same reference twice.
    FolderRef(const FolderRef&) = delete;
    FolderRef& operator=(const FolderRef&) = delete;
    ~FolderRef() { Reset(); }
    void Reset() {
        if (folder_ != nullptr) {
            folder_->Release();
            folder_ = nullptr;
        }
    }
    // Borrowed: the pointer is good while this object holds the folder, and the caller must not
    // release it.
    IMAPIFolder* Get() const { return folder_; }
    // For out parameters. A folder still held is released first, so using the same object for a
    // second open does not leak the first reference.
    IMAPIFolder** Put() {
        Reset();
        return &folder_;
    }
    // Hands the reference over to the caller and does not call the folder's own Release; the
    // destructor then has nothing left to do.
    IMAPIFolder* Release() { return std::exchange(folder_, nullptr); }

private:
    IMAPIFolder* folder_ = nullptr;
};

// What the pairing reads of the folder it pairs.
struct FolderFacts {
    // The parent ID belongs to the store the folder was read from: a local ID for a local folder,
    // a server ID for a server folder.
    Bytes parent;
    std::u16string name;
    ULONG type = FOLDER_GENERIC;
    bool hasClass = false;
    std::u16string containerClass;
    bool IsSearch() const { return type == FOLDER_SEARCH; }
};

// A text value of the property `tag` names, Unicode or 8-bit; false for anything else.
bool TextOf(const SPropValue& value, ULONG tag, std::u16string* text) {
    // The property IDs are compared without their types, because a store may answer a Unicode tag
    // with 8-bit text. An error value carries PT_ERROR as its type and so fails the test.
    const ULONG type = PROP_TYPE(value.ulPropTag);
    return PROP_ID(value.ulPropTag) == PROP_ID(tag) && (type == PT_UNICODE || type == PT_STRING8) &&
           SUCCEEDED(StringValueToWide(value, text));
}

// PR_PARENT_ENTRYID, the name and the type are required; the container class is optional.
HRESULT ReadFolderFacts(IMAPIFolder* folder, FolderFacts* facts) {
    // GetProps answers in the order of the tags, so values[0] is the parent, values[1] the name,
    // values[2] the type and values[3] the container class.
    SizedSPropTagArray<4> tags = {
        4, {PR_PARENT_ENTRYID, PR_DISPLAY_NAME_W, PR_FOLDER_TYPE, PR_CONTAINER_CLASS_W}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    HRESULT hr = folder->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &values);
    // A property that could not be read does not fail the call: GetProps returns a warning, which
    // is a success code, and puts an error value in its place. The values are therefore checked
    // one by one below.
    if (FAILED(hr) || values == nullptr || count != 4) {
        MAPIFreeBuffer(values);
        return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
    }
    hr = S_OK;
    if (values[0].ulPropTag != PR_PARENT_ENTRYID || !TextOf(values[1], PR_DISPLAY_NAME_W, &facts->name) ||
        values[2].ulPropTag != PR_FOLDER_TYPE) {
        // Reports the first error value in the order parent, name, type. With none of them an
        // error, as when the name could not be converted, the result is MAPI_E_NOT_FOUND.
        hr = PROP_TYPE(values[0].ulPropTag) == PT_ERROR   ? values[0].Value.err
             : PROP_TYPE(values[1].ulPropTag) == PT_ERROR ? values[1].Value.err
             : PROP_TYPE(values[2].ulPropTag) == PT_ERROR ? values[2].Value.err
                                                          : MAPI_E_NOT_FOUND;
    } else {
        facts->parent.assign(values[0].Value.bin.lpb, values[0].Value.bin.lpb + values[0].Value.bin.cb);
        facts->type = values[2].Value.ul;
        // The server store answers the class as 8-bit text even when asked for Unicode.
        facts->hasClass = TextOf(values[3], PR_CONTAINER_CLASS_W, &facts->containerClass);
    }
    MAPIFreeBuffer(values);
    return hr;
}

// The name as the log shows it (the thread's ANSI code page; "?" when it has no such text).
std::string LogName(const std::u16string& name) {
    std::string out;
    if (SUCCEEDED(ConvertToMultiByteText(name, CP_ACP, false, &out))) {
        return out;
    }
    return std::string(1, '?');
}

// The folder object of a pool entry; null for any other sync object.
FolderSyncObject* AsFolderObject(GenericSyncObject* object) {
    return object != nullptr ? CastTo<FolderSyncObject>(object) : nullptr;
}

// Creates `name` (or, when refused, the first of its alternative names that is not) below `parent`.
// S_OK with the folder and the name used; otherwise the first failure.
HRESULT CreateWithFreeName(IMAPIFolder* parent, ULONG type, const std::u16string& name, IMAPIFolder** created,
                           std::u16string* used) {
    // OPEN_IF_EXISTS is not passed, so a name already in use gives MAPI_E_COLLISION instead of the
    // existing folder. The loop over the alternative names depends on that.
    auto create = [&](const std::u16string& candidate) {
        return parent->CreateFolder(type, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(candidate.c_str())),
                                    nullptr, nullptr, MAPI_UNICODE, created);
    };
    const HRESULT first = create(name);
    // A success code without a folder is not taken as success; it ends below as
    // MAPI_E_CALL_FAILED.
    if (SUCCEEDED(first) && *created != nullptr) {
        *used = name;
        return S_OK;
    }
    // Only a name taken is worth another name: after a lost connection the folder may have been
    // made all the same, and the next attempt finds it by its name instead of making a second.
    if (first != MAPI_E_COLLISION) {
        if (*created != nullptr) {
            (*created)->Release();
            *created = nullptr;
        }
        return FAILED(first) ? first : MAPI_E_CALL_FAILED;
    }
    // With "Work" taken, "Work_1" is tried, then "Work_2" and so on while each answer is a
    // collision. Any other failure ends the loop, for the same reason that keeps it from starting.
    for (const std::u16string& candidate : AlternativeFolderNames(name)) {
        if (*created != nullptr) {
            (*created)->Release();
            *created = nullptr;
        }
        const HRESULT hr = create(candidate);
        if (SUCCEEDED(hr) && *created != nullptr) {
            *used = candidate;
            return S_OK;
        }
        if (hr != MAPI_E_COLLISION) {
            break;
        }
    }
    if (*created != nullptr) {
        (*created)->Release();
        *created = nullptr;
    }
    // Getting here means that the first attempt was a collision, so MAPI_E_COLLISION is what the
    // caller sees, even when a later candidate failed for another reason.
    return FAILED(first) ? first : MAPI_E_CALL_FAILED;
}

// The property borrows the bytes and does not copy them: the vector must stay alive and unchanged
// until the call that uses the value has returned.
SPropValue BinaryProp(ULONG tag, const Bytes& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    return value;
}

// The pairing properties on a local folder, in one SetProps and one save. `actions` 0 writes none
// (a counterpart found again after an interrupted pairing).
void StampLocalFolder(MsgStoreSyncJob& job, const char* header, IMAPIFolder* local, const Bytes& remoteId,
                      const Bytes& remoteParent, ULONG actions, const std::u16string* containerClass) {
    ProfileContext* context = job.Context();
    // The first three slots are fixed and the optional values are appended at count, so no gap is
    // left. Actions 0 without a class writes 3 values, actions 64 without a class 4, and actions
    // 128 with a class 5.
    SPropValue values[5] = {BinaryProp(PR_REMOTE_OBJECT_ENTRYID, remoteId),
                            BinaryProp(PR_REMOTE_PARENT_ENTRYID, remoteParent),
                            {},
                            {},
                            {}};
    values[2].ulPropTag = PR_OWNED_REMOTE_OBJECT;
    // Without a profile context the ownership cannot be determined, and the folder is marked as
    // not owned.
    values[2].Value.b = context != nullptr &&
                        context->IsOwnStoreEntryId(static_cast<ULONG>(remoteId.size()), remoteId.data());
    ULONG count = 3;
    if (actions != 0) {
        values[count].ulPropTag = PR_OFFLINE_ACTIONS;
        values[count++].Value.ul = actions;
    }
    if (containerClass != nullptr) {
        values[count].ulPropTag = PR_CONTAINER_CLASS_W;
        values[count++].Value.lpszW =
            reinterpret_cast<LPWSTR>(const_cast<char16_t*>(containerClass->c_str()));
    }
    // A failure here or in the save is logged and not returned, so the caller goes on to build the
    // sync object. A folder left without its server ID is recognised by IsUnstamped when a later
    // pairing finds it as unpaired.
    HRESULT hr = local->SetProps(count, values, nullptr);
    if (FAILED(hr)) {
        LogWarning("%s: failed to set synchronization properties on the local folder: %s", header,
                   FormatResult(hr).Text());
        return;
    }
    // KEEP_OPEN_READWRITE leaves the folder object usable after the save, because it still belongs
    // to the caller.
    hr = local->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) {
        LogWarning("%s: failed to save changes made to synchronization properties on the local folder: %s",
                   header, FormatResult(hr).Text());
    }
}

// Whether the local folder carries no server identity yet (made by a pairing that was cut short).
bool IsUnstamped(IMAPIFolder* local) {
    Bytes id;
    // Just the missing property counts. Any other read error gives false, so a folder whose stamp
    // cannot be read is not stamped over.
    return ReadFolderBinary(local, PR_REMOTE_OBJECT_ENTRYID, &id) == MAPI_E_NOT_FOUND;
}

// The folder object of a pair, built and checked (its folders opened) for the job; null when the
// check fails (the object is deleted).
FolderSyncObject* CheckedFolderObject(MsgStoreSyncJob& job, const Bytes& local, const Bytes& remote) {
    // Asked of the offline store with the local ID, in both pairing directions.
    const bool receive =
        IsDefaultReceiveFolder(job.OfflineStore(), static_cast<ULONG>(local.size()), local.data());
    auto object =
        std::make_unique<FolderSyncObject>(static_cast<ULONG>(local.size()), local.data(),
                                           static_cast<ULONG>(remote.size()), remote.data(), false, receive);
    // On success the ownership leaves the unique_ptr: the caller gets a raw pointer and must pass
    // it on, as both pairing methods do with SyncJobAddNewObject.
    return object->Init(&job) == 0 ? object.release() : nullptr;
}

}  // namespace

// Continues a number the name already ends in, so that suffixes do not pile up: "Work" gives
// "Work_1" to "Work_20", while "Work_3" gives "Work_3" to "Work_22". In the second case the first
// candidate is the taken name itself, which costs one more collision.
std::vector<std::u16string> AlternativeFolderNames(const std::u16string& name) {
    std::u16string base = name;
    int first = 1;
    // The first underscore decides and everything after it must be the number. "a_b_2" has the
    // tail "b_2", which is not a number, so its names start at "a_b_2_1".
    if (const std::size_t mark = name.find(u'_'); mark != std::u16string::npos) {
        const std::u16string tail = name.substr(mark + 1);
        // At most two digits: a longer tail is not a number of 1 to 99, whatever its value.
        const bool digits =
            !tail.empty() && tail.size() <= 2 &&
            std::all_of(tail.begin(), tail.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
        // Two digits at most, so stoi can neither throw nor overflow. A leading zero is lost
        // ("Work_05" continues at "Work_5"), and "Work_0" falls outside 1 to 99 and becomes
        // "Work_0_1".
        const int number = digits ? std::stoi(std::string(tail.begin(), tail.end())) : 0;
        if (number >= 1 && number <= 99) {
            base = name.substr(0, mark);
            first = number;
        }
    }
    std::vector<std::u16string> names;
    names.reserve(kAlternativeNameCount);
    for (int n = first; n < first + kAlternativeNameCount; ++n) {
        const std::string digits = std::to_string(n);
        names.push_back(base + u"_" + std::u16string(digits.begin(), digits.end()));
    }
    return names;
}

// Two ways to a counterpart, in this order: the special-folder map, which works when the two sides
// use different names, then a child of targetParent with the same name. Both demand the same
// folder type. False leaves the counterpart empty, and the caller then creates a folder.
bool FindCounterpartFolder(EntryIdMap& special, EntryIdSide sourceSide, ULONG sourceSize,
                           const BYTE* sourceId, const std::u16string& displayName, ULONG folderType,
                           IMsgStore* targetStore, IMAPIFolder* targetParent,
                           std::vector<BYTE>* counterpart) {
    counterpart->clear();
    if (targetStore == nullptr || targetParent == nullptr) {
        return false;
    }
    ULONG mappedSize = 0;
    BYTE* mapped = nullptr;
    // The buffer with the mapped ID belongs to this function from here on and is freed on both
    // ways out of the block.
    if (special.Lookup(sourceSide, sourceSize, sourceId, &mappedSize, &mapped) == S_OK && mapped != nullptr) {
        FolderRef folder;
        Bytes parent;
        Bytes targetParentId;
        ULONG type = 0;
        ULONG equal = 0;
        // A mapping alone is not enough: the folder must still open, have the wanted type and lie
        // directly below targetParent. If one of these fails, the search goes on by name. The
        // parents are compared by the store, because two entry IDs with different bytes can name
        // the same folder.
        if (OpenStoreFolder(targetStore, mappedSize, mapped, 0, folder.Put()) == S_OK &&
            ReadFolderBinary(folder.Get(), PR_PARENT_ENTRYID, &parent) == S_OK &&
            ReadFolderLong(folder.Get(), PR_FOLDER_TYPE, &type) == S_OK && type == folderType &&
            ReadFolderBinary(targetParent, PR_ENTRYID, &targetParentId) == S_OK &&
            SUCCEEDED(targetStore->CompareEntryIDs(static_cast<ULONG>(parent.size()),
                                                   PairingEntryId(parent.data()),
                                                   static_cast<ULONG>(targetParentId.size()),
                                                   PairingEntryId(targetParentId.data()), 0, &equal)) &&
            equal != 0) {
            counterpart->assign(mapped, mapped + mappedSize);
            MAPIFreeBuffer(mapped);
            return true;
        }
        MAPIFreeBuffer(mapped);
    }
    MapiFolderPtr child;
    ULONG type = 0;
    // The type check keeps a search folder from being paired with an ordinary folder of the same
    // name.
    if (child.OpenChildByName(targetParent, reinterpret_cast<const WCHAR*>(displayName.c_str()), 0) == S_OK &&
        ReadFolderLong(child.Get(), PR_FOLDER_TYPE, &type) == S_OK && type == folderType &&
        child.EntryId().Size() != 0) {
        counterpart->assign(child.EntryId().Data(), child.EntryId().Data() + child.EntryId().Size());
        return true;
    }
    return false;
}

// ---- The list

void RemoteFolderList::Clear() {
    // The records hold plain COM pointers, so each folder is released by hand before its record
    // goes. Both containers are emptied together because a position in ids_ is also the position
    // in records_.
    for (const std::unique_ptr<Record>& record : records_) {
        if (record->folder != nullptr) {
            record->folder->Release();
        }
    }
    records_.clear();
    ids_.Clear();
}

// Finds the record of an ID or makes an empty one, with no folder and no children. Null means that
// the ID could not be added.
RemoteFolderList::Record* RemoteFolderList::RecordOf(ULONG size, const BYTE* entryId) {
    std::int32_t index = 0;
    if (ids_.Find(size, entryId, &index)) {
        return records_[static_cast<std::size_t>(index)].get();
    }
    // Allocated before the ID is added, so an allocation that throws leaves ids_ unchanged.
    auto record = std::make_unique<Record>();
    if (FAILED(ids_.Add(size, entryId, &index))) {
        return nullptr;
    }
    Record* made = record.get();
    // Inserted at the position ids_ gave, which keeps the two containers in step. Later entries
    // may move, so a position found before this call must not be used after it; a Record pointer
    // stays good because the record itself does not move.
    records_.insert(records_.begin() + index, std::move(record));
    return made;
}

bool RemoteFolderList::Open(ULONG size, const BYTE* entryId, IMAPIFolder** folder) const {
    *folder = nullptr;
    std::int32_t index = 0;
    if (!ids_.Find(size, entryId, &index)) {
        return false;
    }
    IMAPIFolder* held = records_[static_cast<std::size_t>(index)]->folder;
    // A record made just to hold children has no open folder; the caller then opens the folder
    // from the store.
    if (held == nullptr) {
        return false;
    }
    // The caller gets a reference of its own, so the folder stays usable after Clear.
    // CheckNewLocalFolder depends on this: it clears the list and then creates a folder below the
    // parent it got here.
    held->AddRef();
    *folder = held;
    return true;
}

std::int32_t RemoteFolderList::OpenCount() const {
    return static_cast<std::int32_t>(
        std::count_if(records_.begin(), records_.end(),
                      [](const std::unique_ptr<Record>& r) { return r->folder != nullptr; }));
}

// Null means that the ID has no record, which is not the same as a record with an empty list. The
// pointer leads into the record and is invalid after Clear or Build.
const EntryIdList* RemoteFolderList::ChildrenOf(ULONG size, const BYTE* entryId) const {
    std::int32_t index = 0;
    return ids_.Find(size, entryId, &index) ? &records_[static_cast<std::size_t>(index)]->children : nullptr;
}

HRESULT RemoteFolderList::Build(IMsgStore* remoteStore) {
    Clear();
    if (remoteStore == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    for (const ULONG tag : {PR_IPM_SUBTREE_ENTRYID, PR_FINDER_ENTRYID}) {
        Bytes root;
        // A root the store does not name is passed over. If both are absent, the result is S_OK
        // with an empty list, which the callers at the end of the file take as no answer.
        if (ReadFolderBinary(remoteStore, tag, &root) != S_OK || root.empty()) {
            continue;
        }
        const HRESULT hr = AddTree(remoteStore, static_cast<ULONG>(root.size()), root.data());
        if (FAILED(hr)) {
            LogWarning("BuildRemoteFolderList: unable to read the folders below %08X: %s",
                       HashEntryId(static_cast<ULONG>(root.size()), root.data()), FormatResult(hr).Text());
            // A half-read tree is dropped completely: if it were kept, folders that exist on the
            // server would look absent.
            Clear();
            return hr;
        }
    }
    LogDebug("BuildRemoteFolderList: %d folders, %d open", ids_.Count(), OpenCount());
    return S_OK;
}

HRESULT RemoteFolderList::AddTree(IMsgStore* store, ULONG rootSize, const BYTE* rootId) {
    // One round trip for the whole tree where the store can; the folders it returns are held
    // until they have a record (whatever is left is released on the way out).
    std::vector<IMAPIFolder*> folders(bulkOpenLimit_, nullptr);
    // Owns whatever is still in the vector at any return. storeFolders sets the entries it hands
    // to a record to null, so no reference is released twice.
    struct ReleaseLeft {
        std::vector<IMAPIFolder*>& folders;
        ~ReleaseLeft() {
            for (IMAPIFolder* folder : folders) {
                if (folder != nullptr) {
                    folder->Release();
                }
            }
        }
    } releaseLeft{folders};
    ULONG count = bulkOpenLimit_;
    // OpenAllFolders belongs to CMsgStore, so any other store implementation gets
    // MAPI_E_NO_SUPPORT and goes through the hierarchy table.
    auto* server = dynamic_cast<CMsgStore*>(store);
    const HRESULT bulk = server != nullptr ? server->OpenAllFolders(rootSize, PairingEntryId(rootId),
                                                                    MAPI_BEST_ACCESS, &count, folders.data())
                                           : MAPI_E_NO_SUPPORT;
    // The count that comes back can be larger than the array, so it is cut to the limit before the
    // array is read. After a failure nothing is read from it.
    const ULONG returned = SUCCEEDED(bulk) ? std::min(count, bulkOpenLimit_) : 0;
    // Each returned folder by its ID: a folder without one is released.
    std::vector<Bytes> ids(returned);
    // From here ids[k] goes with folders[k]. An entry without a readable ID stays empty in ids and
    // is skipped in the steps below.
    for (ULONG k = 0; k < returned; ++k) {
        if (folders[k] != nullptr && ReadFolderBinary(folders[k], PR_ENTRYID, &ids[k]) != S_OK) {
            folders[k]->Release();
            folders[k] = nullptr;
        }
    }
    auto storeFolders = [&]() -> HRESULT {
        for (ULONG k = 0; k < returned; ++k) {
            if (folders[k] == nullptr ||
                !IsUsableEntryIdKey(static_cast<ULONG>(ids[k].size()), ids[k].data())) {
                continue;  // released on the way out
            }
            Record* record = RecordOf(static_cast<ULONG>(ids[k].size()), ids[k].data());
            if (record == nullptr) {
                return MAPI_E_NOT_ENOUGH_MEMORY;
            }
            // The first open folder for an ID stays. A second one, for example from the tree of
            // the other root, remains in the vector and is released on the way out.
            if (record->folder == nullptr) {
                record->folder = std::exchange(folders[k], nullptr);
            }
        }
        return S_OK;
    };
    // Makes a record for the parent if it has none, even when that folder is not open. The child
    // gets no record here, just an entry in the parent's list; the same pair added twice is kept
    // once.
    auto addChild = [&](const Bytes& parent, const Bytes& child) -> HRESULT {
        // An ID no list can hold (a server's empty value) names no folder: passed over.
        if (!IsUsableEntryIdKey(static_cast<ULONG>(parent.size()), parent.data()) ||
            !IsUsableEntryIdKey(static_cast<ULONG>(child.size()), child.data())) {
            return S_OK;
        }
        Record* record = RecordOf(static_cast<ULONG>(parent.size()), parent.data());
        if (record == nullptr) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        const HRESULT hr = record->children.Add(static_cast<ULONG>(child.size()), child.data());
        return hr == MAPI_E_COLLISION ? S_OK : hr;
    };

    // The bulk answer is used alone when it is complete. With a limit of 100 and a returned count
    // of 150, the hierarchy table below supplies the tree, and the 100 opened folders are added to
    // it at the end.
    if (SUCCEEDED(bulk) && count <= bulkOpenLimit_) {
        if (const HRESULT hr = storeFolders(); FAILED(hr)) {
            return hr;
        }
        std::vector<std::pair<Bytes, Bytes>> parentOf;  // (folder, its parent)
        for (ULONG k = 0; k < returned; ++k) {
            Bytes parent;
            std::int32_t index = 0;
            // The folder is taken from its record, because storeFolders has emptied most places in
            // the vector. IDs that storeFolders skipped have no record and drop out here.
            if (ids[k].empty() || !ids_.Find(static_cast<ULONG>(ids[k].size()), ids[k].data(), &index)) {
                continue;
            }
            IMAPIFolder* folder = records_[static_cast<std::size_t>(index)]->folder;
            // A folder without a readable parent keeps its record and stays open in the list, but
            // it becomes nobody's child.
            if (folder == nullptr || ReadFolderBinary(folder, PR_PARENT_ENTRYID, &parent) != S_OK) {
                continue;
            }
            parentOf.emplace_back(ids[k], std::move(parent));
        }
        // The store answers for all its folders, the containers above the root among them, and a
        // server may name a folder below the root as the parent of its top container: the root and
        // the folders above it are never anybody's child here, or the tree would loop through them.
        const std::vector<Bytes> aboveRoot =
            RootAndFoldersAbove(Bytes(rootId, rootId + rootSize), [&](const Bytes& id, Bytes* parent) {
                // Looks one step up in the pairs just collected; false ends the climb at a folder
                // whose parent is not known. All pairs must be collected first, since the server
                // may return a parent after its child.
                const auto up = std::find_if(parentOf.begin(), parentOf.end(),
                                             [&](const auto& entry) { return entry.first == id; });
                if (up == parentOf.end()) {
                    return false;
                }
                *parent = up->second;
                return true;
            });
        for (const auto& [child, parent] : parentOf) {
            // Take a root R below a top container T, and a folder F below R. R and T are skipped
            // as children, and F is recorded below R.
            if (std::find(aboveRoot.begin(), aboveRoot.end(), child) != aboveRoot.end()) {
                continue;
            }
            if (const HRESULT hr = addChild(parent, child); FAILED(hr)) {
                return hr;
            }
        }
        return S_OK;
    }

    // The tree through the root's hierarchy table, 16 rows at a time.
    FolderRef root;
    HRESULT hr = OpenStoreFolder(store, rootSize, rootId, MAPI_BEST_ACCESS, root.Put());
    if (FAILED(hr)) {
        return hr;
    }
    IMAPITable* table = nullptr;
    // CONVENIENT_DEPTH puts the folders of all levels below the root into one table, so no walk
    // from folder to folder is needed.
    hr = root.Get()->GetHierarchyTable(CONVENIENT_DEPTH | kHierarchyWithoutPropSets, &table);
    if (FAILED(hr) || table == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
    }
    // Declared after the root's FolderRef, so the table is released before the folder it came
    // from.
    struct ReleaseTable {
        IMAPITable* table;
        ~ReleaseTable() { table->Release(); }
    } releaseTable{table};
    // The order of the columns fixes the row layout: the parent is lpProps[0] and the child
    // lpProps[1].
    SizedSPropTagArray<2> columns = {2, {PR_PARENT_ENTRYID, PR_ENTRYID}};
    hr = table->SetColumns(columns.AsTagArray(), 0);
    if (FAILED(hr)) {
        return hr;
    }
    for (;;) {
        LPSRowSet rows = nullptr;
        hr = table->QueryRows(kHierarchyRowBatch, 0, &rows);
        if (FAILED(hr) || rows == nullptr) {
            return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
        }
        const ULONG got = rows->cRows;
        // An error from addChild stops the loop but does not return at once: the row set has to be
        // freed first, and hr is tested after that.
        for (ULONG r = 0; r < got && SUCCEEDED(hr); ++r) {
            const SRow& row = rows->aRow[r];
            // A column that could not be read carries an error tag in place of the requested one;
            // such a row is skipped and the rest of the table is still read.
            if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_PARENT_ENTRYID ||
                row.lpProps[1].ulPropTag != PR_ENTRYID) {
                continue;
            }
            const SBinary& parent = row.lpProps[0].Value.bin;
            const SBinary& child = row.lpProps[1].Value.bin;
            if (child.cb == rootSize && child.lpb != nullptr &&
                std::equal(rootId, rootId + rootSize, child.lpb)) {
                continue;  // the root below itself: never a child
            }
            // The IDs are copied into vectors of their own, because the row memory is freed at the
            // end of the batch.
            hr = addChild(Bytes(parent.lpb, parent.lpb + parent.cb), Bytes(child.lpb, child.lpb + child.cb));
        }
        FreeProws(rows);
        if (FAILED(hr)) {
            return hr;
        }
        // The end is an empty batch and not a short one, since QueryRows may return fewer rows
        // than asked. For example, 40 folders can come as 16, 16, 8 and 0 rows.
        if (got == 0) {
            break;
        }
    }
    // Adds the folders of a bulk open that did not fit under the limit, so they need not be opened
    // again. If the bulk open failed, there is nothing to add.
    return storeFolders();
}

// ---- The pairing

void RemoteFolderList::CheckNewLocalFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId) {
    FormattedString4096 header("[FLEID=%08X] CheckNewLocalFolder", HashEntryId(size, entryId));
    SyncEngine* engine = job.Engine();
    if (engine == nullptr || size == 0 || entryId == nullptr) {
        LogError("%s: not initialized", header.Text());
        return;
    }
    // The pool is the record of what is paired, so calling this again for a paired folder does
    // nothing.
    if (engine->pool.FindByLocalId(size, entryId) != nullptr) {
        LogInfo("%s: already synchronizing", header.Text());
        return;
    }
    FolderRef local;
    // Opened for writing because the server IDs are stamped on this folder later.
    HRESULT hr = OpenStoreFolder(job.OfflineStore(), size, entryId, MAPI_MODIFY, local.Put());
    if (FAILED(hr)) {
        LogWarning("%s: unable to open folder: %s", header.Text(), FormatResult(hr).Text());
        return;
    }
    FolderFacts facts;
    hr = ReadFolderFacts(local.Get(), &facts);
    if (FAILED(hr)) {
        LogError("%s: unable read folder properties: %s", header.Text(), FormatResult(hr).Text());
        return;
    }
    const Bytes localId(entryId, entryId + size);
    const std::string shown = LogName(facts.name);
    const std::uint32_t parentShort =
        HashEntryId(static_cast<ULONG>(facts.parent.size()), facts.parent.data());
    header.Format("[FLEID=%08X; PFLEID=%08X] CheckNewLocal%sFolder(%s)", HashEntryId(size, entryId),
                  parentShort, facts.IsSearch() ? "Search" : "", shown.c_str());
    FolderSyncObject* parentObject = AsFolderObject(
        engine->pool.FindByLocalId(static_cast<ULONG>(facts.parent.size()), facts.parent.data()));
    if (parentObject == nullptr) {
        LogInfo("%s: parent folder not synchronized", header.Text());
        // The folder is left untouched on both sides. The flag tells the job that a folder was
        // passed over for want of its parent.
        job.parentMissing = true;
        return;
    }
    ULONG remoteParentSize = 0;
    const BYTE* remoteParentBytes = nullptr;
    if (parentObject->GetRemoteEntryId(&remoteParentSize, &remoteParentBytes) != 0 ||
        remoteParentBytes == nullptr) {
        LogWarning("%s: unable to get remote parent entry id", header.Text());
        return;
    }
    // Copied because the bytes belong to the parent's sync object, while the ID is still needed
    // for the stamp after further calls.
    const Bytes remoteParentId(remoteParentBytes, remoteParentBytes + remoteParentSize);
    header.Format("[FLEID=%08X; PFLEID=%08X; PREID=%08X] CheckNewLocal%sFolder(%s)",
                  HashEntryId(size, entryId), parentShort, HashEntryId(remoteParentSize, remoteParentBytes),
                  facts.IsSearch() ? "Search" : "", shown.c_str());
    FolderRef remoteParent;
    // A folder already open in the list saves a call to the server; the store is asked if the list
    // has none.
    if (!Open(remoteParentSize, remoteParentBytes, remoteParent.Put())) {
        hr = OpenStoreFolder(job.RemoteStore(), remoteParentSize, remoteParentBytes, MAPI_MODIFY,
                             remoteParent.Put());
        if (FAILED(hr)) {
            LogWarning("%s: unable to open remote parent folder: %s", header.Text(), FormatResult(hr).Text());
            return;
        }
    }

    Bytes counterpart;
    if (FindCounterpartFolder(job.specialFolders, EntryIdSide::kLocal, size, entryId, facts.name, facts.type,
                              job.RemoteStore(), remoteParent.Get(), &counterpart)) {
        const std::uint32_t shortId = HashEntryId(static_cast<ULONG>(counterpart.size()), counterpart.data());
        // The counterpart may already belong to another local folder. Just a free one is taken; a
        // second sync object on the same server folder would pair it twice.
        GenericSyncObject* paired =
            engine->pool.FindByRemoteId(static_cast<ULONG>(counterpart.size()), counterpart.data());
        if (paired == nullptr) {
            // A pairing cut short after the server's creation left the local folder without its
            // stamp: recorded now, or the folder would be new at every start.
            if (IsUnstamped(local.Get())) {
                StampLocalFolder(job, header.Text(), local.Get(), counterpart, remoteParentId, 0, nullptr);
            }
            if (FolderSyncObject* object = CheckedFolderObject(job, localId, counterpart);
                object != nullptr) {
                LogInfo("%s: remote other folder found as %08X and a new sync object created", header.Text(),
                        shortId);
                job.SyncJobAddNewObject(object);
            } else {
                LogWarning("%s: remote ohter folder found as %08X, but new sync object check failed",
                           header.Text(), shortId);
            }
            return;
        }
        // No return here: a server folder of its own is created for the local one. If the
        // counterpart was found by name "Work", the creation collides with it and moves on to
        // "Work_1".
        LogWarning(
            "%s: remote ohter folder found as %08X, but already has an associated sync object (FLEID=%08X; "
            "FREID=%08X)",
            header.Text(), shortId, paired->GetLocalShortId(), paired->GetRemoteShortId());
    }

    // Cleared before the attempt and whatever its result, because a creation that reports failure
    // may still have been carried out. CachedFolderListed builds the list again when it is next
    // asked.
    Clear();  // the server tree is about to change
    FolderRef created;
    std::u16string used;
    hr = CreateWithFreeName(remoteParent.Get(), facts.type, facts.name, created.Put(), &used);
    if (FAILED(hr)) {
        LogWarning("%s: unable to create remote folder: %s", header.Text(), FormatResult(hr).Text());
        return;
    }
    // The local folder keeps its name, so from here on the two sides of the pair are named
    // differently.
    if (used != facts.name) {
        LogWarning("%s: unable to create remote folder with original name: %s; succeeded with name %s",
                   header.Text(), shown.c_str(), LogName(used).c_str());
    }
    Bytes remoteId;
    hr = ReadFolderBinary(created.Get(), PR_ENTRYID, &remoteId);
    if (FAILED(hr) || remoteId.empty()) {
        LogWarning("%s: unable to get remote folder entry id: %s", header.Text(), FormatResult(hr).Text());
        return;
    }
    // The server folder exists here and the local one has no stamp yet. A stop at this point is
    // repaired at a later start: the counterpart search finds the folder by its name, and the
    // missing stamp is written then.
    win32::CrashPoint("new-local-folder-created");
    // Stamped before the container class is set, to keep the time without a recorded identity
    // short. No class is passed, since the local folder is where the class was read from.
    StampLocalFolder(job, header.Text(), local.Get(), remoteId, remoteParentId, kOfflineActionsRemoteCreated,
                     nullptr);
    // The server folder was created without a class, so the local one is carried over. A failure
    // is logged and the pair is still formed.
    if (facts.hasClass) {
        SPropValue value{};
        value.ulPropTag = PR_CONTAINER_CLASS_W;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(facts.containerClass.c_str()));
        hr = created.Get()->SetProps(1, &value, nullptr);
        if (FAILED(hr)) {
            LogWarning("%s: failed to set initial properties on the remote folder: %s", header.Text(),
                       FormatResult(hr).Text());
        } else if (hr = created.Get()->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
            LogWarning("%s: failed to save changes made to initial properties on the remote folder: %s",
                       header.Text(), FormatResult(hr).Text());
        }
    }
    created.Reset();
    if (FolderSyncObject* object = CheckedFolderObject(job, localId, remoteId); object != nullptr) {
        LogInfo("%s: remote folder created as FREID=%08X and a new sync object created", header.Text(),
                HashEntryId(static_cast<ULONG>(remoteId.size()), remoteId.data()));
        job.SyncJobAddNewObject(object);
    } else {
        LogWarning("%s: remote folder created as FREID=%08X, but new sync object check failed", header.Text(),
                   HashEntryId(static_cast<ULONG>(remoteId.size()), remoteId.data()));
    }
}

// Mirrors CheckNewLocalFolder with the sides exchanged. The stamp still goes on the local folder,
// so here it is written to the counterpart or to the new folder and not to the one passed in.
void RemoteFolderList::CheckNewRemoteFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId) {
    FormattedString4096 header("[FREID=%08X] CheckNewRemoteFolder", HashEntryId(size, entryId));
    SyncEngine* engine = job.Engine();
    if (engine == nullptr || size == 0 || entryId == nullptr) {
        LogError("%s: not initialized", header.Text());
        return;
    }
    if (engine->pool.FindByRemoteId(size, entryId) != nullptr) {
        LogInfo("%s: already synchronizing", header.Text());
        return;
    }
    FolderRef remote;
    HRESULT hr = S_OK;
    if (!Open(size, entryId, remote.Put())) {
        // Flags 0 ask for no write access: the server folder is just read in this direction.
        hr = OpenStoreFolder(job.RemoteStore(), size, entryId, 0, remote.Put());
        if (FAILED(hr)) {
            LogWarning("%s: unable to open folder: %s", header.Text(), FormatResult(hr).Text());
            return;
        }
    }
    FolderFacts facts;
    hr = ReadFolderFacts(remote.Get(), &facts);
    if (FAILED(hr)) {
        LogError("%s: unable read folder properties: %s", header.Text(), FormatResult(hr).Text());
        return;
    }
    const Bytes remoteId(entryId, entryId + size);
    const std::string shown = LogName(facts.name);
    const std::uint32_t parentShort =
        HashEntryId(static_cast<ULONG>(facts.parent.size()), facts.parent.data());
    header.Format("[FREID=%08X; PFREID=%08X] CheckNewRemote%sFolder(%s)", HashEntryId(size, entryId),
                  parentShort, facts.IsSearch() ? "Search" : "", shown.c_str());
    FolderSyncObject* parentObject = AsFolderObject(
        engine->pool.FindByRemoteId(static_cast<ULONG>(facts.parent.size()), facts.parent.data()));
    if (parentObject == nullptr) {
        LogInfo("%s: parent folder not synchronized", header.Text());
        job.parentMissing = true;
        return;
    }
    ULONG localParentSize = 0;
    const BYTE* localParentBytes = nullptr;
    if (parentObject->GetLocalEntryId(&localParentSize, &localParentBytes) != 0 ||
        localParentBytes == nullptr) {
        LogWarning("%s: unable to get local parent entry id", header.Text());
        return;
    }
    header.Format("[FREID=%08X; PFREID=%08X; PFLEID=%08X] CheckNewRemote%sFolder(%s)",
                  HashEntryId(size, entryId), parentShort, HashEntryId(localParentSize, localParentBytes),
                  facts.IsSearch() ? "Search" : "", shown.c_str());
    FolderRef localParent;
    // Opened from the store directly, because the list holds server folders and cannot supply a
    // local one. Write access is needed to create a folder below it.
    hr = OpenStoreFolder(job.OfflineStore(), localParentSize, localParentBytes, MAPI_MODIFY,
                         localParent.Put());
    if (FAILED(hr)) {
        LogWarning("%s: unable to open local parent folder: %s", header.Text(), FormatResult(hr).Text());
        return;
    }
    ProfileContext* context = job.Context();
    // A search folder comes down with the server's criteria; another client's search folder is
    // never deleted on the server for want of a local copy.
    auto downloadCriteria = [&](IMAPIFolder* localFolder) {
        if (!facts.IsSearch()) {
            return;
        }
        // A failure does not stop the pairing: the folder is still stamped and gets its sync
        // object.
        const HRESULT criteria = DownloadSearchCriteria(context, remote.Get(), localFolder);
        if (FAILED(criteria)) {
            LogWarning("%s: unable to download search criteria: %s", header.Text(),
                       FormatResult(criteria).Text());
        }
    };

    Bytes counterpart;
    if (FindCounterpartFolder(job.specialFolders, EntryIdSide::kRemote, size, entryId, facts.name, facts.type,
                              job.OfflineStore(), localParent.Get(), &counterpart)) {
        const std::uint32_t shortId = HashEntryId(static_cast<ULONG>(counterpart.size()), counterpart.data());
        GenericSyncObject* paired =
            engine->pool.FindByLocalId(static_cast<ULONG>(counterpart.size()), counterpart.data());
        if (paired == nullptr) {
            FolderRef found;
            // A local folder made by a pairing cut short before its stamp: finished now.
            if (OpenStoreFolder(job.OfflineStore(), static_cast<ULONG>(counterpart.size()),
                                counterpart.data(), MAPI_MODIFY, found.Put()) == S_OK &&
                IsUnstamped(found.Get())) {
                // The criteria come before the stamp, because the stamp marks the folder as
                // finished. After a stop between the two, the folder is still unstamped and both
                // steps are done again.
                downloadCriteria(found.Get());
                // Unlike the found counterpart in the other direction, this one gets its action
                // value, 128, and the container class, just as a newly created local folder does.
                StampLocalFolder(job, header.Text(), found.Get(), remoteId, facts.parent,
                                 kOfflineActionsLocalCreated,
                                 facts.hasClass ? &facts.containerClass : nullptr);
            }
            found.Reset();
            if (FolderSyncObject* object = CheckedFolderObject(job, counterpart, remoteId);
                object != nullptr) {
                LogInfo("%s: local other folder found as %08X and a new sync object created", header.Text(),
                        shortId);
                job.SyncJobAddNewObject(object);
            } else {
                LogWarning("%s: local ohter folder found as %08X, but new sync object check failed",
                           header.Text(), shortId);
            }
            return;
        }
        // Goes on to create a separate local folder, under an alternative name if the one in the
        // way has the same name.
        LogWarning(
            "%s: local ohter folder found as %08X, but already has an associated sync object (FLEID=%08X; "
            "FREID=%08X)",
            header.Text(), shortId, paired->GetLocalShortId(), paired->GetRemoteShortId());
    }

    // The list is not cleared here: it describes the server tree, and a new local folder does not
    // change that.
    FolderRef created;
    std::u16string used;
    hr = CreateWithFreeName(localParent.Get(), facts.type, facts.name, created.Put(), &used);
    if (FAILED(hr)) {
        LogWarning("%s: unable to create local folder: %s", header.Text(), FormatResult(hr).Text());
        return;
    }
    if (used != facts.name) {
        LogWarning("%s: unable to create local folder with original name: %s; succeeded with name %s",
                   header.Text(), shown.c_str(), LogName(used).c_str());
    }
    Bytes localId;
    hr = ReadFolderBinary(created.Get(), PR_ENTRYID, &localId);
    if (FAILED(hr) || localId.empty()) {
        LogWarning("%s: unable to get local folder entry id: %s", header.Text(), FormatResult(hr).Text());
        return;
    }
    win32::CrashPoint("new-remote-folder-created");
    downloadCriteria(created.Get());
    // facts.parent can be used as it is: it was read from the server folder and so is already the
    // server's ID of the parent.
    StampLocalFolder(job, header.Text(), created.Get(), remoteId, facts.parent, kOfflineActionsLocalCreated,
                     facts.hasClass ? &facts.containerClass : nullptr);
    created.Reset();
    if (FolderSyncObject* object = CheckedFolderObject(job, localId, remoteId); object != nullptr) {
        LogInfo("%s: local folder created as FLEID=%08X and a new sync object created", header.Text(),
                HashEntryId(static_cast<ULONG>(localId.size()), localId.data()));
        job.SyncJobAddNewObject(object);
    } else {
        LogWarning("%s: local folder created as FLEID=%08X, but new sync object check failed", header.Text(),
                   HashEntryId(static_cast<ULONG>(localId.size()), localId.data()));
    }
}

// ---- Hierarchy pass: the list's recorded children

bool RemoteFolderList::Lists(ULONG size, const BYTE* entryId) const {
    // Both places are needed: a folder without children that came from the hierarchy table may
    // have no record and appear only in its parent's list.
    return ids_.Find(size, entryId) ||
           std::any_of(records_.begin(), records_.end(),
                       [&](const std::unique_ptr<Record>& r) { return r->children.Find(size, entryId); });
}

bool CachedFolderListed(RemoteFolderList& list, IMsgStore* remoteStore, ULONG size, const BYTE* entryId,
                        bool* listed) {
    // Builds the list on first use and again after a Clear. False means no answer, and *listed is
    // not written. An empty list counts as no answer too, otherwise every folder would be reported
    // as gone from the server.
    if (list.Count() == 0 && (FAILED(list.Build(remoteStore)) || list.Count() == 0)) {
        return false;
    }
    *listed = list.Lists(size, entryId);
    return true;
}

bool CachedChildrenOf(const RemoteFolderList& list, ULONG size, const BYTE* entryId, EntryIdList* children) {
    // Unlike CachedFolderListed, this does not build the list; without one the caller has to ask
    // the server.
    if (list.Count() == 0) {
        return false;
    }
    const EntryIdList* recorded = list.ChildrenOf(size, entryId);
    // No record in a filled list means no known children, which is an answer: true, with the
    // caller's list left as it was.
    if (recorded == nullptr) {
        return true;
    }
    // A collision leaves the ID there once; a copy that cannot be made sends the caller to the
    // server.
    if (const HRESULT hr = recorded->AddAllTo(*children); FAILED(hr) && hr != MAPI_E_COLLISION) {
        // Emptied so that a partial copy is not mistaken for the whole set of children. IDs the
        // caller had in the list before the call go as well.
        children->Clear();
        return false;
    }
    return true;
}

}  // namespace sorvan
