// CMsgStore's opening of folders and messages: OpenEntry, OpenEntries (several messages of one
// folder in one server request) and OpenAllFolders (a folder tree in one request), with the
// receivers the back end hands the objects of those requests to.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/common/backend/open_objects_callback.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/msgstore/store_values.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/mapi_profiler.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/object_holder.h"

namespace sorvan {
namespace {

// The folder numbers the session start reported, by their place in its request.
constexpr int kMapiRootRow = 1;
// OpenEntries: the messages without their bodies (headers and properties only).
constexpr ULONG kOpenWithoutBodies = 0x20000000;

using TableHolder = Holder<CTableData>;

// A 36-byte entry ID of this provider's form, or false.
bool ReadEntryId(ULONG size, const void* bytes, StoreEntryId* entryId) {
    // The size is tested first, so neither the validity check nor the copy reads past a shorter
    // buffer. On false `entryId` keeps its old contents.
    if (size != kStoreEntryIdSize || bytes == nullptr || IsValidEntryId(size, bytes) == 0) {
        return false;
    }
    std::memcpy(entryId, bytes, kStoreEntryIdSize);
    return true;
}

// Gives `object` to the caller as `iid` (when asked for one): the object's own reference goes
// either to the caller or back to the object.
HRESULT HandOver(IUnknown* object, LPCIID iid, LPUNKNOWN* out) {
    // Without an interface ID the reference passed in simply changes hands. The caller has to tell
    // a folder from a message by the object type returned beside it.
    if (iid == nullptr) {
        *out = object;
        return S_OK;
    }
    // QueryInterface adds a reference for the caller, and the Release after it gives up the one
    // passed in. When the interface is refused, that same Release is what keeps the object from
    // leaking, so callers must not touch `object` after this function whatever it returns.
    void* asked = nullptr;
    const HRESULT result = object->QueryInterface(*iid, &asked);
    object->Release();
    if (FAILED(result) || asked == nullptr) {
        // The caller would otherwise use a folder through the message's table, or the reverse.
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    *out = static_cast<IUnknown*>(asked);
    return S_OK;
}

// The receiver of OpenEntries' one request: each reported message goes to the position of its
// entry in the request.
class OpenEntriesOpenObjectsCallback final : public OpenObjectsCallback {
public:
    // `request`, `objects` and `types` are borrowed and must outlive the receiver. The arrays need
    // one place for each entry of `request`; `types` may be null.
    OpenEntriesOpenObjectsCallback(CMsgStore* store, const std::vector<StoreEntryId>& request,
                                   LPUNKNOWN* objects, ULONG* types)
        : store_(store), request_(request), objects_(objects), types_(types) {}

    // Finds the entry this message answers, builds a CMessage from the reported data and puts it
    // at that entry's position. The list and the tree arrive owned, and the recipients table is
    // taken into a holder at once, so every early return frees all three.
    void OpenObject(std::unique_ptr<PropValueList> list, ULONG access, ULONG owner, ULONG folder, ULONG uid,
                    CTableData* recipients, std::unique_ptr<BodyStructurePart> tree) override {
        TableHolder heldRecipients(recipients);
        const std::size_t position = PositionOf(owner, folder, uid);
        if (position == request_.size()) {
            return;  // no entry asked for it: dropped with its data
        }
        // The ID is built from the reported numbers. Only the associated bit comes from the
        // request, because the report carries no type of its own.
        const StoreEntryId entryId =
            MakeStoreEntryId(kStoreProviderUid,
                             static_cast<BYTE>(MAPI_MESSAGE | (request_[position].type & kEntryIdAssociated)),
                             owner, uid, folder);
        // A message gets no more rights than the store has. With a store that may only read (2), a
        // reported access of 7 (modify 1, read 2, delete 4) becomes 6 here and 2 after the next
        // test.
        if ((store_->Access() & MAPI_ACCESS_MODIFY) == 0) {
            access &= ~MAPI_ACCESS_MODIFY;
        }
        if ((store_->Access() & MAPI_ACCESS_DELETE) == 0) {
            access &= ~MAPI_ACCESS_DELETE;
        }
        // Read before the list is moved into the message; afterwards `list` is empty.
        const StoreEntryId parent = ParentOf(*list);
        CMessage* message = nullptr;
        // The holder keeps the recipients table until the constructor has succeeded and gives it
        // up only then. Releasing it earlier would leak the table if the allocation or the
        // constructor threw.
        try {
            message = new CMessage(store_, parent, entryId, std::move(list), access, nullptr,
                                   store_->NamedProps(), heldRecipients.get(), std::move(tree));
        } catch (...) {
            failure_ = E_OUTOFMEMORY;
            return;
        }
        (void)heldRecipients.release();
        message->PrepareOpened();
        // A position that is already filled means the same message was reported again. The newer
        // object replaces the older one, whose reference is dropped, and `produced_` still counts
        // the position once.
        if (objects_[position] != nullptr) {
            objects_[position]->Release();
        } else {
            ++produced_;
        }
        objects_[position] = static_cast<IMessage*>(message);
        if (types_ != nullptr) {
            types_[position] = MAPI_MESSAGE;
        }
        next_ = position + 1;
    }

    // Takes back everything delivered so far and starts the matching from the first entry again.
    // OpenEntries calls it when the request fails, so that its caller does not get objects
    // together with an error.
    void Reset() override {
        for (std::size_t k = 0; k < request_.size(); ++k) {
            if (objects_[k] != nullptr) {
                objects_[k]->Release();
                objects_[k] = nullptr;
            }
            if (types_ != nullptr) {
                types_[k] = 0;
            }
        }
        produced_ = 0;
        next_ = 0;
    }

    std::size_t Produced() const { return produced_; }
    HRESULT Failure() const { return failure_; }

private:
    // The type and the attachment number need no comparing: OpenEntries sends a request only when
    // every entry is a message with attachment number 0.
    bool Matches(std::size_t k, ULONG owner, ULONG folder, ULONG uid) const {
        return request_[k].objectNumber == uid && request_[k].folderNumber == folder &&
               request_[k].owner == owner;
    }
    // The next expected position when it matches, else the first that does; the size when none.
    std::size_t PositionOf(ULONG owner, ULONG folder, ULONG uid) const {
        // Trying the expected place first makes reports in request order cheap and lets duplicates
        // work. For a request of A, A the first report fills position 0 and the second position 1,
        // where a plain search would find position 0 twice. For 10, 20, 30 reported as 10, 30, 20,
        // the search finds position 2 for 30 and then position 1 for 20.
        if (next_ < request_.size() && Matches(next_, owner, folder, uid)) {
            return next_;
        }
        for (std::size_t k = 0; k < request_.size(); ++k) {
            if (Matches(k, owner, folder, uid)) {
                return k;
            }
        }
        return request_.size();
    }

    CMsgStore* store_;
    // A reference to the vector of OpenEntries, not a copy: the receiver cannot outlive that
    // call's block.
    const std::vector<StoreEntryId>& request_;
    LPUNKNOWN* objects_;
    ULONG* types_;
    // One past the position filled last, which may equal the size of the request.
    std::size_t next_ = 0;
    // Positions filled, not reports received. OpenEntries reads zero as a reason to open the
    // messages one by one.
    std::size_t produced_ = 0;
    HRESULT failure_ = S_OK;
};

// The receiver of OpenAllFolders' request: folders are stored while there is room, and counted
// all the same.
class OpenAllFoldersOpenObjectsCallback final : public OpenObjectsCallback {
public:
    OpenAllFoldersOpenObjectsCallback(CMsgStore* store, IMAPIFolder** folders, ULONG capacity)
        : store_(store), folders_(folders), capacity_(capacity) {}

    void OpenObject(std::unique_ptr<PropValueList> list, ULONG access, ULONG owner, ULONG folder, ULONG,
                    CTableData* recipients, std::unique_ptr<BodyStructurePart>) override {
        TableHolder heldRecipients(recipients);
        // Past the capacity the folder's data is dropped but the folder is still counted. With
        // room for 3 and 5 reported, three are stored and Count() gives 5, which tells the caller
        // how large an array would do.
        if (count_ < capacity_) {
            const StoreEntryId entryId = store_->MakeFolderEntryId(owner, folder);
            const StoreEntryId parent = ParentOf(*list);
            try {
                folders_[count_] =
                    new CMAPIFolder(store_, parent, entryId, std::move(list), access, store_->NamedProps());
            } catch (...) {
                // Leaves before the count goes up, so `count_` stays equal to the number of slots
                // filled and the failed slot stays null. OpenAllFolders picks the failure up once
                // the request is over.
                failure_ = E_OUTOFMEMORY;
                return;
            }
        }
        ++count_;
    }

    void Reset() override {
        // `count_` can exceed the array, so the loop is bounded by the smaller of the two: with
        // room for 3 and 5 counted, only slots 0 to 2 are released.
        for (ULONG k = 0; k < std::min(count_, capacity_); ++k) {
            if (folders_[k] != nullptr) {
                folders_[k]->Release();
                folders_[k] = nullptr;
            }
        }
        count_ = 0;
    }

    ULONG Count() const { return count_; }
    HRESULT Failure() const { return failure_; }

private:
    CMsgStore* store_;
    IMAPIFolder** folders_;
    ULONG capacity_;
    ULONG count_ = 0;
    HRESULT failure_ = S_OK;
};

}  // namespace

// Changes the flags in place according to the store's own access. The three opening methods each
// run it on a copy of the caller's flags and stop at its failure before they open anything.
HRESULT CMsgStore::AdjustOpenFlags(ULONG* flags) const {
    return AdjustOpenFlagsFor(Access(), flags);
}

// Opens one folder or message through the back end, whose lock the caller must hold. `type` and
// `object` are written only on success, and the reference in `object` is then the caller's.
HRESULT CMsgStore::OpenEntryLocked(const StoreEntryId& entryId, ULONG flags, ULONG extraFlags, ULONG containerAccess,
                                   ULONG* type, LPUNKNOWN* object) {
    const ULONG kind = entryId.type & kEntryIdTypeMask;
    if (kind != MAPI_FOLDER && kind != MAPI_MESSAGE) {
        return MAPI_E_NOT_FOUND;
    }
    auto props = std::make_unique<PropValueList>();
    ULONG access = 0;
    CTableData* recipients = nullptr;
    BodyStructurePart* tree = nullptr;
    const HRESULT result = BackEnd()->OpenObject(flags | MAPI_UNICODE | extraFlags, entryId, names_.get(), props.get(),
                                                 &access, &recipients, &tree, false);
    // The raw results go into holders before the result is looked at, so they are freed on the
    // failure path and on the folder path, which uses neither.
    TableHolder heldRecipients(recipients);
    std::unique_ptr<BodyStructurePart> heldTree(tree);
    if (FAILED(result)) {
        return result;
    }
    // Has to come before either constructor takes `props` over.
    const StoreEntryId parent = ParentOf(*props);
    if (kind == MAPI_FOLDER) {
        *object = static_cast<IMAPIFolder*>(
            new CMAPIFolder(this, parent, entryId, std::move(props), access, names_.get()));
        *type = MAPI_FOLDER;
        return S_OK;
    }
    // A folder keeps the access the back end reported, while a message's access is worked out from
    // the open flags and the container's access.
    auto* message = new CMessage(this, parent, entryId, std::move(props), MessageAccessFor(flags, containerAccess), nullptr,
                                 names_.get(), heldRecipients.get(), std::move(heldTree));
    (void)heldRecipients.release();
    message->PrepareOpened();
    // Stored under `flags` without `extraFlags`, the same flags OpenEntry searches with, so a
    // later open of this entry can be answered from the cache.
    messageCache_.Store(message, flags);
    *object = static_cast<IMessage*>(message);
    *type = MAPI_MESSAGE;
    return S_OK;
}

HRESULT CMsgStore::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                             ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    // Declared outside the two steps because the first fills it and the second uses it, possibly
    // replacing it with the root folder's ID.
    StoreEntryId entryId{};
    const bool given = cbEntryID != 0;
    return RunMapiMethod(
        Generic(), "CMsgStore::OpenEntry", kProfileMsgStoreOpenEntry, MethodLock::kNone,
        [&]() -> HRESULT {
            if (lpulObjType == nullptr || lppUnk == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            *lppUnk = nullptr;
            *lpulObjType = 0;
            // A bad entry ID is the caller's mistake, not the store's: not kept as the last error.
            if (given && !ReadEntryId(cbEntryID, lpEntryID, &entryId)) {
                return MAPI_E_INVALID_ENTRYID;
            }
            return S_OK;
        },
        [&]() -> HRESULT {
            ULONG flags = ulFlags;
            const HRESULT allowed = AdjustOpenFlags(&flags);
            if (FAILED(allowed)) {
                return allowed;
            }
            if (given) {
                // The search uses the adjusted flags, since those are what messages are stored
                // under. A hit ends the call even when the interface is refused: the entry is a
                // message, and opening it again would not give it another interface.
                if (CMessage* cached = messageCache_.Find(&entryId, flags)) {
                    const HRESULT handed = HandOver(static_cast<IMessage*>(cached), lpInterface, lppUnk);
                    if (SUCCEEDED(handed)) {
                        *lpulObjType = MAPI_MESSAGE;
                    }
                    return handed;
                }
            }
            CBackEnd::ScopedLock lock(BackEnd());
            const StoreEntryId root = RootFolderEntryId();
            // No entry ID means the root folder. A folder ID with the root's object number is
            // replaced as a whole by the store's own root ID, so differences in its other fields
            // do not matter.
            if (!given || ((entryId.type & kEntryIdTypeMask) == MAPI_FOLDER &&
                           entryId.objectNumber == root.objectNumber)) {
                entryId = root;
            }
            // Kept in locals so that the caller's outputs are set only once the object has been
            // handed over in the interface asked for.
            LPUNKNOWN object = nullptr;
            ULONG type = 0;
            const HRESULT result = OpenEntryLocked(entryId, flags, 0, Access(), &type, &object);
            if (FAILED(result)) {
                return result;
            }
            const HRESULT handed = HandOver(object, lpInterface, lppUnk);
            if (SUCCEEDED(handed)) {
                *lpulObjType = type;
            }
            return handed;
        });
}

HRESULT CMsgStore::OpenEntries(const ENTRYLIST* list, LPCIID lpInterface, ULONG ulFlags, ULONG* types,
                               LPUNKNOWN* objects) {
    return RunMapiMethod(
        Generic(), "CMsgStore::OpenEntries", kProfileMsgStoreOpenAllFolders, MethodLock::kNone,
        [] { return S_OK; },
        [&]() -> HRESULT {
            if (list == nullptr || (list->cValues != 0 && (objects == nullptr || list->lpbin == nullptr))) {
                return E_FAIL;
            }
            ULONG flags = ulFlags;
            const HRESULT allowed = AdjustOpenFlags(&flags);
            if (FAILED(allowed)) {
                return allowed;
            }
            const ULONG count = list->cValues;
            // Comes before the arrays are touched, because an empty list is allowed to come with
            // null arrays.
            if (count == 0) {
                return S_OK;
            }
            // Cleared before anything can fail on an entry, so a null object reliably marks a
            // message that was not opened.
            for (ULONG k = 0; k < count; ++k) {
                objects[k] = nullptr;
                if (types != nullptr) {
                    types[k] = 0;
                }
            }
            // A batch, or one message asked for without its bodies, comes in one request for all.
            if (count >= 2 || (flags & kOpenWithoutBodies) != 0) {
                // All IDs are checked before the request is sent: one malformed ID fails the whole
                // batch with nothing opened.
                std::vector<StoreEntryId> request(count);
                for (ULONG k = 0; k < count; ++k) {
                    if (!ReadEntryId(list->lpbin[k].cb, list->lpbin[k].lpb, &request[k])) {
                        return MAPI_E_INVALID_ENTRYID;
                    }
                }
                // One request can serve only messages of a single folder, and its receiver
                // produces only IMessage pointers. Entries in folders 7, 7 and 9, an attachment,
                // or any other interface therefore send the whole list to the loop below.
                bool oneFolder = lpInterface == nullptr || *lpInterface == IID_IMessage;
                for (const StoreEntryId& entry : request) {
                    oneFolder = oneFolder && (entry.type & kEntryIdTypeMask) == MAPI_MESSAGE &&
                                entry.attachmentNumber == 0 && entry.owner == request[0].owner &&
                                entry.folderNumber == request[0].folderNumber;
                }
                if (oneFolder) {
                    CBackEnd::ScopedLock lock(BackEnd());
                    StoreEntryId folder = MakeFolderEntryId(request[0].owner, request[0].folderNumber);
                    folder.type = static_cast<BYTE>(folder.type | (flags & MAPI_ASSOCIATED));
                    UidArray uids;
                    uids.Reserve(count);
                    // The numbers keep the request's order, duplicates included, which is the
                    // order the receiver expects the messages back in.
                    for (const StoreEntryId& entry : request) {
                        uids.Add(entry.objectNumber);
                    }
                    OpenEntriesOpenObjectsCallback callback(this, request, objects, types);
                    const HRESULT result = BackEnd()->OpenObjects(flags | MAPI_UNICODE, folder, uids,
                                                                  names_.get(), &callback, false);
                    if (FAILED(result)) {
                        callback.Reset();
                        return result;
                    }
                    // One delivered message is enough for S_OK. If 3 of 5 arrive, the other two
                    // stay null with type 0, and the caller has to test each object. If none
                    // arrives, the loop below tries every entry singly.
                    if (callback.Produced() != 0) {
                        return S_OK;
                    }
                }
            }
            // A failure does not stop the loop. Not found is no error here and only leaves its
            // object null; of the others the first is returned. Results of success, not found,
            // E_OUTOFMEMORY and E_FAIL give E_OUTOFMEMORY.
            HRESULT first = S_OK;
            for (ULONG k = 0; k < count; ++k) {
                ULONG type = 0;
                // OpenEntry gets the caller's own flags, as it adjusts them itself, but without
                // reading attachments ahead.
                const HRESULT result =
                    OpenEntry(list->lpbin[k].cb, reinterpret_cast<LPENTRYID>(list->lpbin[k].lpb), lpInterface,
                              ulFlags & ~kReadAheadAttachments, &type, &objects[k]);
                if (types != nullptr) {
                    types[k] = type;
                }
                if (FAILED(result) && result != MAPI_E_NOT_FOUND && first == S_OK) {
                    first = result;
                }
            }
            return first;
        });
}

void CMsgStore::DropReadAhead() {
    if (CBackEnd* backEnd = BackEnd(); backEnd != nullptr) {
        backEnd->DropReadAhead();
    }
}

HRESULT CMsgStore::OpenAllFolders(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags, ULONG* count,
                                  IMAPIFolder** folders) {
    // Without a count, or without an array for a non-zero one, nothing can be answered: said so
    // instead of an S_OK that opened nothing.
    if (count == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (folders == nullptr && *count != 0) {
        *count = 0;
        return MAPI_E_INVALID_PARAMETER;
    }
    // Read now because `*count` is both input and output and is set to 0 below, before the folders
    // are opened.
    const ULONG capacity = *count;
    return RunMapiMethod(
        Generic(), "CMsgStore::OpenAllFolders", kProfileMsgStoreOpenAllFolders, MethodLock::kNone,
        [] { return S_OK; },
        [&]() -> HRESULT {
            for (ULONG k = 0; k < capacity; ++k) {
                folders[k] = nullptr;
            }
            *count = 0;
            ULONG flags = ulFlags;
            const HRESULT allowed = AdjustOpenFlags(&flags);
            if (FAILED(allowed)) {
                return allowed;
            }
            StoreEntryId given{};
            if (cbEntryID != 0) {
                if (!ReadEntryId(cbEntryID, lpEntryID, &given)) {
                    return MAPI_E_INVALID_ENTRYID;
                }
                // Turns a message's ID away before anything is asked of the back end.
                if ((given.type & kEntryIdTypeMask) != MAPI_FOLDER) {
                    return MAPI_E_NO_SUPPORT;
                }
            }
            // Held from the opening of the first folder to the end of the tree request. OpenEntry
            // takes the same lock again on this thread, so it has to be one its owner can
            // re-enter.
            CBackEnd::ScopedLock lock(BackEnd());
            ULONG type = 0;
            LPUNKNOWN first = nullptr;
            // The starting folder is opened on its own, because the tree request fills only the
            // places after it. Asking for IID_IMAPIFolder is what makes the cast into `folders[0]`
            // valid.
            const HRESULT opened = OpenEntry(cbEntryID, lpEntryID, &IID_IMAPIFolder, flags, &type, &first);
            if (FAILED(opened)) {
                return opened;
            }
            if (type != MAPI_FOLDER) {
                first->Release();
                return MAPI_E_NO_SUPPORT;
            }
            if (capacity >= 1) {
                folders[0] = static_cast<IMAPIFolder*>(first);
            } else {
                // With no room the caller only wants the number of folders; the starting folder
                // was opened just to prove that it can be.
                first->Release();
            }
            const ULONG user = context_ != nullptr ? context_->Identifier(ProfileId::kUser) : 0;
            const ULONG rootFolder = context_ != nullptr ? context_->SessionFolderId(kMapiRootRow) : 0;
            const ULONG ipmSubtree = context_ != nullptr ? context_->SessionFolderId(kIpmSubtreeRow) : 0;
            StoreEntryId root = given;
            // The root folder and the IPM subtree are known by the numbers the session start
            // reported, and each is replaced by the ID the tree request is to start from. Any
            // other folder is passed on as given.
            if (cbEntryID == 0 || given.objectNumber == rootFolder) {
                root = RootFolderEntryId();
            } else if (given.objectNumber == ipmSubtree) {
                root = MakeFolderEntryId(
                    user, context_ != nullptr ? context_->Identifier(ProfileId::kContainer) : 0);
            }
            // Slot 0 belongs to the starting folder, so the receiver gets the array from slot 1
            // and one place less: 9 for a capacity of 10. The test for zero keeps `capacity - 1`
            // from wrapping round to a huge unsigned number.
            OpenAllFoldersOpenObjectsCallback callback(this, capacity >= 1 ? folders + 1 : nullptr,
                                                       capacity >= 1 ? capacity - 1 : 0);
            const HRESULT result = BackEnd()->OpenAllFolders(flags | MAPI_UNICODE, root, &callback, false);
            *count = callback.Count() + 1;
            // The count includes the starting folder and those that found no room: 6 folders below
            // it and a capacity of 4 give 7, with 4 stored. A folder that could not be created
            // turns a successful request into a failure, but never hides the request's own error.
            if (SUCCEEDED(result) && FAILED(callback.Failure())) {
                return callback.Failure();
            }
            return result;
        });
}

}  // namespace sorvan
