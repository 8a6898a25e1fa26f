// The profile context's entry-ID translation, sync-object registry, named-property tag maps,
// open-object map and selected folder.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/sync/monitor.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/scoped_profile_lock.h"
#include "mapi/protocol/runtime/search_key_table.h"
#include "mapi/protocol/runtime/sync_object.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/entry_id_map.h"
#include "mapi/values/entry_id_value_map.h"
#include "mapi/values/held_entry_id.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/named_prop_tag.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using WrapperList = std::vector<GenericWrapper*>;

// Handed to openObjects as the function that frees a value, so a list belongs to the map once its
// Add has succeeded.
void DeleteWrapperList(WrapperList* list) {
    delete list;
}

// The wait of a wrapper that finds its entry ID locked, per round; the unlock wakes it earlier.
constexpr int kLockedEntryWaitMs = 500;
// Size in bytes of the selected array. SetCurrentSelectedFolder clears the selection rather than
// store an ID longer than this.
constexpr ULONG kSelectedFolderLimit = 64;

// {tag, tag} pairs ordered by the first.
struct TagPair {
    // The key has to stay the first member: the arrays are searched by the tag alone, while the
    // whole 8-byte pair is copied in and out.
    std::uint32_t key;
    std::uint32_t value;
};

// Leaves *mapped untouched on a miss, so the caller must go by the result. The caller holds
// tagLock.
bool FindTag(const BTreeArray& map, ULONG tag, ULONG* mapped) {
    std::int32_t position = 0;
    if (!map.FindKey(tag, &position)) {
        return false;
    }
    TagPair pair;
    // The array hands out untyped storage, so the pair is copied out instead of being read through
    // a cast pointer.
    std::memcpy(&pair, map.At(position), sizeof pair);
    *mapped = pair.value;
    return true;
}

// Overwrites the pair of a known key and inserts one for a new key, so a map holds at most one
// pair per tag. The caller holds tagLock.
void RecordTag(BTreeArray& map, ULONG key, ULONG value) {
    std::int32_t position = 0;
    const TagPair pair{key, value};
    // On a miss, position is where the key belongs, and inserting there keeps the order the search
    // relies on. With keys 0x80010003 and 0x80050003 present, 0x80030003 goes in at position 1,
    // between them.
    if (map.FindKey(key, &position)) {
        std::memcpy(map.At(position), &pair, sizeof pair);
        return;
    }
    try {
        if (void* slot = map.InsertAt(position); slot != nullptr) {
            std::memcpy(slot, &pair, sizeof pair);
        }
    } catch (const std::bad_alloc&) {
        // Not remembered: the next use asks the stores again.
    }
}

// A unique_ptr does not call its deleter for a null pointer, so a StoreRef can hold the null
// result of a store getter without Release being called on it.
struct StoreRelease {
    void operator()(IMsgStore* store) const { store->Release(); }
};
using StoreRef = std::unique_ptr<IMsgStore, StoreRelease>;

void FreeTranslation(BYTE** bytes) {
    MAPIFreeBufferAndNull(bytes);
}

using MessageTranslation = int (GenericSyncObject::*)(ULONG size, const BYTE* entryId, ULONG* outSize,
                                                      BYTE** out, void* parent);

}  // namespace

// The context's read/write lock covers the open objects, entry-ID locks, search keys and selected
// folder; the other groups have monitors of their own, so slow work on one does not hold up the
// rest. unlockSignal is entered while the context's write lock is held, so code holding
// unlockSignal must not ask for the context lock.
struct ProfileContext::OfflineMaps {
    // Asks the sync object registered under the folder's offline ID to translate one of its
    // messages, holding the registry's lock meanwhile so that the object cannot go;
    // MAPI_E_NOT_FOUND when no object is registered or it cannot translate the message.
    HRESULT TranslateInFolder(ULONG folderSize, const BYTE* folderId, MessageTranslation translate,
                              ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out, void* parent) {
        MonitorGuard guard(&registryLock);
        std::int32_t index = 0;
        if (!syncObjects.Find(folderSize, folderId, &index)) {
            return MAPI_E_NOT_FOUND;
        }
        GenericSyncObject* object = syncObjects.ValueAt(index);
        // Taking the method as a member pointer lets both directions share this lookup. Only -1
        // counts as a failure; any other result becomes S_OK.
        return (object->*translate)(size, entryId, outSize, out, parent) == -1 ? MAPI_E_NOT_FOUND : S_OK;
    }

    // The calls to this map are made without taking a lock of this struct, so ordering between
    // threads is left to the map itself.
    EntryIdMap idMap;

    Monitor registryLock;
    // Holds plain pointers and has no deleter: a sync object stays its owner's and must be
    // unregistered before it is destroyed.
    EntryIdValueMap<GenericSyncObject*> syncObjects GUARDED_BY(registryLock);

    Monitor tagLock;
    // This map and the next mirror each other: a pair is recorded in both under one hold of
    // tagLock, and both are cleared together.
    BTreeArray serverToOffline GUARDED_BY(tagLock){64, sizeof(TagPair)};
    BTreeArray offlineToServer GUARDED_BY(tagLock){64, sizeof(TagPair)};

    // Under the context lock.
    EntryIdValueMap<WrapperList*> openObjects{DeleteWrapperList};
    // The value counts the LockEntryId calls not yet undone. It is at least 1, since the last
    // unlock removes the entry instead of storing 0.
    EntryIdValueMap<std::uint32_t> lockedIds;
    SearchKeyTable searchKeys;
    // Zero means that no folder is selected; otherwise the first selectedSize bytes of the array
    // below are the folder's entry ID.
    ULONG selectedSize = 0;
    BYTE selected[kSelectedFolderLimit] = {};

    // Wakes wrappers waiting for an entry ID to be unlocked.
    Monitor unlockSignal{1};
    // Goes up by one when the last lock on an entry ID is removed. A waiter compares it with the
    // value it read earlier, which reveals an unlock that came before its wait began.
    std::uint64_t unlockGeneration GUARDED_BY(unlockSignal) = 0;

    Monitor syncLock;
    // Never null: it starts as the idle synchroniser, and SetSynchroniser puts an idle one in
    // place of null. Callers may therefore use the result of Synchroniser() without a test.
    std::shared_ptr<MsgStoreSync> synchroniser GUARDED_BY(syncLock) = std::make_shared<IdleMsgStoreSync>();
};

// Creation and deletion both sit in this file because they need the complete type, which is
// defined here.
ProfileContext::OfflineMaps* ProfileContext::NewOfflineMaps() {
    return new OfflineMaps;
}

void ProfileContext::OfflineMapsDeleter::operator()(OfflineMaps* maps) const {
    delete maps;
}

// ---- Entry-ID map and translation ----

std::vector<std::pair<std::vector<BYTE>, std::vector<BYTE>>> ProfileContext::EntryIdMapPairs() {
    // Copies the offline IDs first and then looks them up one at a time, so the result is not a
    // picture of a single moment: a pair added after the copy is missing from it.
    std::vector<std::pair<std::vector<BYTE>, std::vector<BYTE>>> pairs;
    EntryIdList offline;
    if (FAILED(offlineMaps_->idMap.CopyIds(EntryIdSide::kLocal, offline))) {
        // A failed copy gives an empty result, which the caller cannot tell from an empty map.
        return pairs;
    }
    for (std::int32_t i = 0; i < offline.Count(); ++i) {
        ULONG size = 0;
        const BYTE* id = nullptr;
        if (FAILED(offline.GetAt(i, &size, &id))) {
            continue;
        }
        ULONG serverSize = 0;
        BYTE* server = nullptr;
        // A pair removed meanwhile is left out.
        if (SUCCEEDED(
                offlineMaps_->idMap.Lookup(EntryIdSide::kLocal, size, id, &serverSize, &server, nullptr)) &&
            server != nullptr) {
            pairs.emplace_back(std::vector<BYTE>(id, id + size),
                               std::vector<BYTE>(server, server + serverSize));
        }
        // Runs whether or not the lookup gave an ID. MAPIFreeBuffer accepts null, so a failed
        // lookup needs no branch of its own.
        MAPIFreeBuffer(server);
    }
    return pairs;
}

HRESULT ProfileContext::AddIdMapping(ULONG offlineSize, const BYTE* offlineId, ULONG serverSize,
                                     const BYTE* serverId, bool replace) {
    return offlineMaps_->idMap.Add(offlineSize, offlineId, serverSize, serverId, replace);
}

bool ProfileContext::WaitForOfflineEntryId(ULONG size, const BYTE* offlineId, int ms) {
    // In the entry-ID map, kLocal is the offline side and kRemote the server side; the side passed
    // says which kind of ID is being given.
    return offlineMaps_->idMap.WaitForId(EntryIdSide::kLocal, size, offlineId, ms);
}

bool ProfileContext::WaitForMappedId(ULONG size, const BYTE* serverId, int ms) {
    return offlineMaps_->idMap.WaitForId(EntryIdSide::kRemote, size, serverId, ms);
}

// The first step of both translations: MAPI_E_NO_SUPPORT without an offline store, else the entry-ID
// map's answer (MAPI_E_NOT_FOUND: go on through the folder).
static HRESULT LookUpMapped(ProfileContext& context, EntryIdMap& map, EntryIdSide side, ULONG size,
                            const BYTE* entryId, ULONG* outSize, BYTE** out, void* parent) {
    // The store is fetched only to see whether there is one. The reference lasts as long as this
    // if statement, so it is given back before the map is searched.
    if (const StoreRef offline(context.GetOfflineMsgStore()); offline == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    return map.Lookup(side, size, entryId, outSize, out, parent);
}

// Tries the entry-ID map first, which costs no store access. On a miss it opens the item as a
// message in the offline store, reads its parent folder's ID and has the sync object registered
// for that folder do the translation.
HRESULT ProfileContext::OfflineToServerEntryId(ULONG size, const BYTE* offlineId, ULONG* outSize, BYTE** out,
                                               void* parent) {
    HRESULT hr =
        LookUpMapped(*this, offlineMaps_->idMap, EntryIdSide::kLocal, size, offlineId, outSize, out, parent);
    // Fetched again because LookUpMapped gave its reference back. The store may have gone in
    // between, so it is tested once more before use.
    const StoreRef offline(GetOfflineMsgStore());
    if (hr != MAPI_E_NOT_FOUND || offline == nullptr) {
        return hr;
    }
    // Not mapped itself: a message, which its folder's sync object translates.
    MapiMessagePtr message;
    hr = message.OpenFromStore(offline.get(), size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(offlineId)),
                               0);
    if (FAILED(hr)) {
        return hr;
    }
    HeldEntryId folder;
    hr = ReadHeldEntryId(message.Get(), PR_PARENT_ENTRYID, &folder);
    if (FAILED(hr)) {
        return hr;
    }
    // The folder's offline ID finds the sync object, while the message's own ID is what gets
    // translated.
    return offlineMaps_->TranslateInFolder(folder.Size(), folder.Data(), &GenericSyncObject::MapLocalToRemote,
                                           size, offlineId, outSize, out, parent);
}

// Works without opening the message: the folder's server ID is built from the bytes of the
// message's ID, mapped to the offline folder, and that folder's sync object then translates the
// message.
HRESULT ProfileContext::ServerToOfflineEntryId(ULONG size, const BYTE* serverId, ULONG* outSize, BYTE** out,
                                               void* parent) {
    HRESULT hr =
        LookUpMapped(*this, offlineMaps_->idMap, EntryIdSide::kRemote, size, serverId, outSize, out, parent);
    if (hr != MAPI_E_NOT_FOUND) {
        return hr;
    }
    // Only a message can be found through its folder.
    if (size != kStoreEntryIdSize || serverId == nullptr ||
        (serverId[21] & kEntryIdTypeMask) != MAPI_MESSAGE) {
        // The size is tested before byte 21 is read, so a shorter ID never reaches that access.
        return MAPI_E_NOT_FOUND;
    }
    BYTE folderId[kStoreEntryIdSize];
    std::memcpy(folderId, serverId, sizeof folderId);
    // Swaps the type bits for MAPI_FOLDER and keeps the associated flag, so the ID of an
    // associated message yields that of a folder with the same flag set.
    folderId[21] = static_cast<BYTE>((folderId[21] & kEntryIdAssociated) | MAPI_FOLDER);
    std::memcpy(folderId + 28, serverId + 32, 4);  // the message's folder number
    // In the folder's ID these four bytes are zero; left over from the message's ID, they would
    // make the lookup below miss, as would bytes 22 and 23.
    std::memset(folderId + 32, 0, 4);
    folderId[22] = 0;
    folderId[23] = 0;
    ULONG folderSize = 0;
    BYTE* folderOfflineId = nullptr;
    hr = offlineMaps_->idMap.Lookup(EntryIdSide::kRemote, sizeof folderId, folderId, &folderSize,
                                    &folderOfflineId);
    if (FAILED(hr)) {
        return hr;
    }
    hr = offlineMaps_->TranslateInFolder(folderSize, folderOfflineId, &GenericSyncObject::MapRemoteToLocal,
                                         size, serverId, outSize, out, parent);
    // The folder's ID was allocated by the lookup and is needed only to find the sync object, so
    // it is freed whether or not the translation succeeded.
    FreeTranslation(&folderOfflineId);
    return hr;
}

// ---- Sync-object registry ----

namespace {

// A sync object's two entry IDs.
struct SyncObjectIds {
    // The member initialisers below run before this body, so an ID the object cannot give ends up
    // with size 0, which callers take as absent.
    explicit SyncObjectIds(GenericSyncObject* object) {
        if (object->GetLocalEntryId(&localSize, &local) != 0) {
            localSize = 0;
        }
        if (object->GetRemoteEntryId(&remoteSize, &remote) != 0) {
            remoteSize = 0;
        }
    }
    // The order of these four members matters: callers unpack them by position, and exchanging the
    // local and remote pairs would still compile while swapping the two IDs.
    ULONG localSize = 0;
    const BYTE* local = nullptr;
    ULONG remoteSize = 0;
    const BYTE* remote = nullptr;
};

}  // namespace

// Pairs the two folder IDs in the entry-ID map first and then makes the object findable by its
// offline ID. A failure in either step is only logged, so a folder that could not be mapped is
// still registered.
void ProfileContext::RegisterSyncObject(GenericSyncObject* object) {
    const auto [localSize, local, remoteSize, remote] = SyncObjectIds(object);
    // An object without a server ID has nothing to pair, but it is registered all the same.
    if (remoteSize != 0) {
        if (const HRESULT hr = AddIdMapping(localSize, local, remoteSize, remote, true); FAILED(hr)) {
            LogWarning("RegisterSyncObject: unable to map FLEID=%08X to FEID=%08X: %s",
                       HashEntryId(localSize, local), HashEntryId(remoteSize, remote), GetErrorName(hr));
        }
    }
    // Taken only now, so the registry is not held during the mapping. Add is told to replace, so a
    // newer object takes over the registration of an older one with the same ID.
    MonitorGuard guard(&offlineMaps_->registryLock);
    if (const HRESULT hr = offlineMaps_->syncObjects.Add(localSize, local, object, true); FAILED(hr)) {
        LogError("RegisterSyncObject: unable to register FLEID=%08X: %s", HashEntryId(localSize, local),
                 GetErrorName(hr));
    }
}

void ProfileContext::UnregisterSyncObject(GenericSyncObject* object) {
    const auto [localSize, local, remoteSize, remote] = SyncObjectIds(object);
    {
        // Waits for a translation running in TranslateInFolder. Once this block is left, no new
        // translation can find the object through this registration, and its owner may go on to
        // destroy it.
        MonitorGuard guard(&offlineMaps_->registryLock);
        std::int32_t index = 0;
        // Only this object's registration: a newer object of the same ID stays.
        if (offlineMaps_->syncObjects.Find(localSize, local, &index) &&
            offlineMaps_->syncObjects.ValueAt(index) == object) {
            (void)offlineMaps_->syncObjects.Erase(index);  // the index was just found
        }
    }
    // Only while the offline ID is still paired with this server ID; absent is fine.
    (void)offlineMaps_->idMap.RemovePair(localSize, local, remoteSize, remote);
}

// ---- Named-property tags ----

ULONG ProfileContext::MapNamedPropTag(ULONG tag, EntryIdSide target) {
    const bool toOffline = target == EntryIdSide::kLocal;
    // Only property IDs from 0x8000 up are named, with numbers that differ from store to store.
    // Tag 0x3001001F has ID 0x3001 and comes back unchanged; 0x8012001F has ID 0x8012 and goes on
    // to the maps.
    if (PROP_ID(tag) < 0x8000) {
        return tag;
    }
    OfflineMaps& maps = *offlineMaps_;
    {
        // Held for the search alone. The stores are asked without it, so two threads may work out
        // the same tag at once; the second then overwrites the first one's pair.
        MonitorGuard guard(&maps.tagLock);
        ULONG mapped = 0;
        if (FindTag(toOffline ? maps.serverToOffline : maps.offlineToServer, tag, &mapped)) {
            return mapped;
        }
    }
    const StoreRef offline(GetOfflineMsgStore());
    if (offline == nullptr) {
        return tag;
    }
    // Asks with false first and with true only when that gives no store.
    StoreRef server(GetRemoteBackEnd(false));
    if (server == nullptr) {
        server.reset(GetRemoteBackEnd(true));
    }
    if (server == nullptr) {
        // Without both stores the tag comes back unchanged and nothing is recorded, so a later
        // call tries again.
        return tag;
    }
    ULONG mapped = tag;
    // A failure is not remembered: a later use asks again.
    const bool carried = toOffline ? TryMapNamedPropTag(tag, server.get(), offline.get(), &mapped)
                                   : TryMapNamedPropTag(tag, offline.get(), server.get(), &mapped);
    if (!carried) {
        return tag;
    }
    MonitorGuard guard(&maps.tagLock);
    // Both directions are stored whichever was asked for. If server tag 0x8012001F maps to offline
    // tag 0x8045001F, the first map gets 8012 to 8045 and the second 8045 to 8012, so the reverse
    // question needs no store.
    RecordTag(maps.serverToOffline, toOffline ? tag : mapped, toOffline ? mapped : tag);
    RecordTag(maps.offlineToServer, toOffline ? mapped : tag, toOffline ? tag : mapped);
    return mapped;
}

ULONG ProfileContext::MapNamedPropTagToOffline(ULONG tag) {
    return MapNamedPropTag(tag, EntryIdSide::kLocal);
}

ULONG ProfileContext::MapNamedPropTagToServer(ULONG tag) {
    return MapNamedPropTag(tag, EntryIdSide::kRemote);
}

void ProfileContext::ClearNamedPropTagMaps() {
    MonitorGuard guard(&offlineMaps_->tagLock);
    offlineMaps_->serverToOffline.Clear();
    offlineMaps_->offlineToServer.Clear();
}

int ProfileContext::NamedPropTagMapCount() {
    MonitorGuard guard(&offlineMaps_->tagLock);
    // A mapping normally counts twice here, once for each direction.
    return offlineMaps_->serverToOffline.Count() + offlineMaps_->offlineToServer.Count();
}

// ---- Open objects ----

bool ProfileContext::RegisterOpenObject(GenericWrapper* wrapper) {
    // Returns true only for the first wrapper of an entry ID. False covers three cases: no offline
    // ID, an ID that already has wrappers (this one joins them), and a failed registration, which
    // is logged. While the ID is locked, the call does not return.
    const ULONG size = wrapper->OfflineEntryIdSize();
    const BYTE* entryId = wrapper->OfflineEntryIdBytes();
    if (size == 0 || entryId == nullptr) {
        return false;
    }
    OfflineMaps& maps = *offlineMaps_;
    for (;;) {
        std::uint64_t generation = 0;
        {
            // The test for a lock and the registration share one hold of the write lock, so
            // LockEntryId cannot slip in between them.
            ScopedProfileLock hold(*this, true);
            if (!maps.lockedIds.Find(size, entryId)) {
                std::int32_t index = 0;
                if (maps.openObjects.Find(size, entryId, &index)) {
                    maps.openObjects.ValueAt(index)->push_back(wrapper);
                    return false;
                }
                // The unique_ptr keeps ownership until Add has succeeded, so a failed Add frees
                // the list here.
                auto list = std::make_unique<WrapperList>(1, wrapper);
                if (const HRESULT hr = maps.openObjects.Add(size, entryId, list.get(), false); FAILED(hr)) {
                    LogError("RegisterOpenObject[EID=%08X]: unable to register: %s",
                             HashEntryId(size, entryId), GetErrorName(hr));
                    return false;
                }
                (void)list.release();  // the map owns it now
                return true;
            }
            // Read under the write lock, which the unlock also holds: its wake-up cannot be missed.
            MonitorGuard signal(&maps.unlockSignal);
            generation = maps.unlockGeneration;
        }
        // The context lock has been released by now; waiting with it held would block the very
        // UnlockEntryId that ends the wait.
        MonitorGuard signal(&maps.unlockSignal);
        // Suppose generation was read as 7 and the unlock came before this point: the counter is
        // now 8, the test fails and the loop looks again at once instead of waiting for a signal
        // already sent.
        if (maps.unlockGeneration == generation) {
            (void)maps.unlockSignal.Wait(0, kLockedEntryWaitMs);  // a time-out only means: look again
        }
    }
}

// Returns true only when the last wrapper of the entry ID has gone and the ID's entry was removed;
// a wrapper that is not registered gives false.
bool ProfileContext::UnregisterOpenObject(GenericWrapper* wrapper) {
    const ULONG size = wrapper->OfflineEntryIdSize();
    const BYTE* entryId = wrapper->OfflineEntryIdBytes();
    ScopedProfileLock hold(*this, true);
    std::int32_t index = 0;
    if (size == 0 || !offlineMaps_->openObjects.Find(size, entryId, &index)) {
        return false;
    }
    WrapperList& list = *offlineMaps_->openObjects.ValueAt(index);
    // Searches from the newest end and removes one occurrence only.
    const auto found = std::find(list.rbegin(), list.rend(), wrapper);
    if (found == list.rend()) {
        return false;
    }
    // A reverse iterator's base lies one element after the one it denotes, hence the step. In {A,
    // B, A}, the search for A stops at index 2, next(found).base() is index 2 as well, and {A, B}
    // remains.
    list.erase(std::next(found).base());
    if (!list.empty()) {
        return false;
    }
    (void)offlineMaps_->openObjects.Erase(index);  // the index was just found
    return true;
}

// Appends to out, newest registration first, and returns how many were added. The references keep
// the wrappers alive after the read lock is released.
int ProfileContext::GetOpenObjects(ULONG size, const BYTE* entryId, std::vector<WrapperRef>* out) {
    ScopedProfileLock hold(*this, false);
    std::int32_t index = 0;
    if (!offlineMaps_->openObjects.Find(size, entryId, &index)) {
        return 0;
    }
    const WrapperList& list = *offlineMaps_->openObjects.ValueAt(index);
    int added = 0;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        // A wrapper whose last reference is already gone can still be listed until it has
        // unregistered; TryAddRef refuses it and it is skipped.
        if ((*it)->TryAddRef()) {
            out->emplace_back(*it);
            ++added;
        }
    }
    return added;
}

bool ProfileContext::FindOpenObjectsIndex(ULONG size, const BYTE* entryId) {
    ScopedProfileLock hold(*this, false);
    return offlineMaps_->openObjects.Find(size, entryId);
}

std::int32_t ProfileContext::GetSearchKey(ULONG size, const BYTE* serverId) {
    ScopedProfileLock hold(*this, false);
    return offlineMaps_->searchKeys.Find(size, serverId);
}

std::int32_t ProfileContext::GiveSearchKey(ULONG size, const BYTE* serverId) {
    ScopedProfileLock hold(*this, true);
    // Needs the write lock, unlike GetSearchKey, because Give may change the table.
    return offlineMaps_->searchKeys.Give(size, serverId);
}

// Keeps new wrappers of this ID waiting in RegisterOpenObject; wrappers already registered stay
// usable. Calls nest, so each needs its own UnlockEntryId.
void ProfileContext::LockEntryId(ULONG size, const BYTE* entryId) {
    ScopedProfileLock hold(*this, true);
    std::int32_t index = 0;
    if (offlineMaps_->lockedIds.Find(size, entryId, &index)) {
        (void)offlineMaps_->lockedIds.SetValueAt(index, offlineMaps_->lockedIds.ValueAt(index) + 1);
        return;
    }
    if (const HRESULT hr = offlineMaps_->lockedIds.Add(size, entryId, 1, false); FAILED(hr)) {
        LogError("LockEntryId[EID=%08X]: unable to lock: %s", HashEntryId(size, entryId), GetErrorName(hr));
    }
}

void ProfileContext::UnlockEntryId(ULONG size, const BYTE* entryId) {
    ScopedProfileLock hold(*this, true);
    std::int32_t index = 0;
    if (!offlineMaps_->lockedIds.Find(size, entryId, &index)) {
        return;
    }
    const std::uint32_t count = offlineMaps_->lockedIds.ValueAt(index);
    // Only the last unlock wakes anyone. After two locks the count is 2: the first unlock stores 1
    // and returns, the second removes the entry and signals.
    if (count > 1) {
        (void)offlineMaps_->lockedIds.SetValueAt(index, count - 1);
        return;
    }
    (void)offlineMaps_->lockedIds.Erase(index);  // the index was just found
    // Entered with the write lock still held, in the same order as in RegisterOpenObject. A thread
    // that saw the ID locked has therefore already read the old generation.
    MonitorGuard signal(&offlineMaps_->unlockSignal);
    ++offlineMaps_->unlockGeneration;
    offlineMaps_->unlockSignal.Broadcast(0);
}

bool ProfileContext::IsEntryIdLocked(ULONG size, const BYTE* entryId) {
    ScopedProfileLock hold(*this, false);
    return offlineMaps_->lockedIds.Find(size, entryId);
}

// All or nothing: returns the number of wrappers locked and appended to out, 0 when there is none
// to lock, or -1 when one refused, in which case out is unchanged and the locks already taken are
// given back.
int ProfileContext::LockOpenObjects(ULONG size, const BYTE* entryId, WrapperLockKind kind,
                                    std::vector<WrapperLock>* out, bool yieldToWaiters) {
    // Holders are given back only after the context lock: dropping the last reference of a
    // wrapper unregisters it, which needs the write lock and changes the list being walked.
    std::vector<WrapperLock> held;
    {
        ScopedProfileLock hold(*this, false);
        std::int32_t index = 0;
        if (!offlineMaps_->openObjects.Find(size, entryId, &index)) {
            return 0;
        }
        const WrapperList& list = *offlineMaps_->openObjects.ValueAt(index);
        bool refused = false;
        for (auto it = list.rbegin(); it != list.rend() && !refused; ++it) {
            if (!(*it)->TryAddRef()) {
                continue;  // dying
            }
            WrapperLock lock(WrapperRef(*it), kind);
            if (lock.Held() != WrapperLockKind::kNone && yieldToWaiters && (*it)->HasLockWaiters()) {
                // Giving the lock up here makes the wrapper count as refused just below, so a
                // caller that yields gets -1 instead of going ahead of the waiters.
                lock.Unlock();
            }
            refused = lock.Held() == WrapperLockKind::kNone;
            held.push_back(std::move(lock));  // a refused one goes below, with the others
        }
        if (!refused) {
            const int count = static_cast<int>(held.size());
            for (WrapperLock& lock : held) {
                out->push_back(std::move(lock));
            }
            return count;
        }
    }
    // Releases the locks and references after the read lock's block has ended; this may unregister
    // wrappers.
    held.clear();
    return -1;
}

// Collects references under the read lock and runs the operation afterwards. The returned
// references keep the wrappers alive for the caller; wrappers registered after the collection are
// not reached.
std::vector<WrapperRef> ProfileContext::ForEachOpenObject(HRESULT (GenericWrapper::*operation)()) {
    std::vector<WrapperRef> wrappers;
    {
        ScopedProfileLock hold(*this, false);
        for (std::int32_t i = 0; i < offlineMaps_->openObjects.Count(); ++i) {
            for (GenericWrapper* wrapper : *offlineMaps_->openObjects.ValueAt(i)) {
                if (wrapper->TryAddRef()) {
                    wrappers.emplace_back(wrapper);
                }
            }
        }
    }
    // Outside the context lock: a wrapper's operation may open objects, which register.
    for (const WrapperRef& wrapper : wrappers) {
        (void)(wrapper.Get()->*operation)();  // each wrapper logs its own failure
    }
    return wrappers;
}

std::vector<WrapperRef> ProfileContext::GoOnlineAllOpenObjects() {
    return ForEachOpenObject(&GenericWrapper::GoOnline);
}
std::vector<WrapperRef> ProfileContext::GoOfflineAllOpenObjects() {
    return ForEachOpenObject(&GenericWrapper::GoOffline);
}
void ProfileContext::ReleaseOfflineAllOpenObjects() {
    (void)ForEachOpenObject(&GenericWrapper::ReleaseOffline);
}

template <typename Work>
HRESULT ProfileContext::WithOpenObject(GenericWrapper* wrapper, Work&& work) {
    const ULONG size = wrapper->OfflineEntryIdSize();
    const BYTE* entryId = wrapper->OfflineEntryIdBytes();
    if (size == 0 || entryId == nullptr) {
        // Without an offline ID there is nothing to lock or look up, so work runs on the wrapper
        // directly.
        return work(wrapper);
    }
    LockEntryId(size, entryId);  // no new wrapper of the ID registers meanwhile
    HRESULT hr = S_OK;
    {
        std::vector<WrapperRef> open;
        (void)GetOpenObjects(size, entryId, &open);
        // The first element is the newest, as GetOpenObjects walks its list from the end. The
        // references are dropped at the end of this block, before the ID is unlocked.
        hr = work(open.empty() ? wrapper : open.front().Get());
    }
    UnlockEntryId(size, entryId);
    return hr;
}

HRESULT ProfileContext::ApplyToOpenObject(GenericWrapper* wrapper, const EntryIdList& ids, bool save) {
    return WithOpenObject(wrapper, [&](GenericWrapper* target) {
        for (std::int32_t i = 0; i < ids.Count(); ++i) {
            ULONG size = 0;
            const BYTE* entryId = nullptr;
            if (SUCCEEDED(ids.GetAt(i, &size, &entryId))) {
                if (const HRESULT hr = target->AddOfflineRmEntry(size, entryId); FAILED(hr)) {
                    // Stops at the first failure and skips the save; entries added before it stay
                    // with the target. An ID that cannot be read from the list is passed over
                    // instead.
                    return hr;
                }
            }
        }
        return save ? target->SaveOfflineRmEntries() : S_OK;
    });
}

HRESULT ProfileContext::RemoveOfflineRmEntryFromOpenObject(GenericWrapper* wrapper, ULONG size,
                                                           const BYTE* entryId) {
    return WithOpenObject(
        wrapper, [&](GenericWrapper* target) { return target->RemoveOfflineRmEntry(size, entryId); });
}

HRESULT ProfileContext::SaveOfflineRmEntriesOfOpenObject(GenericWrapper* wrapper) {
    return WithOpenObject(wrapper, [](GenericWrapper* target) { return target->SaveOfflineRmEntries(); });
}

// ---- Selected folder ----

void ProfileContext::SetCurrentSelectedFolder(ULONG size, const BYTE* entryId) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "SetCurrentSelectedFolder[FEID=%08X]", HashEntryId(size, entryId));
    BYTE* translated = nullptr;
    // The size tells the two kinds of ID apart: one of kStoreEntryIdSize bytes is taken as a
    // server ID and translated, any other as already offline.
    if (size == kStoreEntryIdSize) {
        ULONG translatedSize = 0;
        if (const HRESULT hr = ServerToOfflineEntryId(size, entryId, &translatedSize, &translated, nullptr);
            FAILED(hr)) {
            LogWarning("%s: unable to get offline folder entry id: %s", prefix, GetErrorName(hr));
            // The earlier selection stays in force when the translation fails.
            return;
        }
        size = translatedSize;
        // From here entryId may point into the translated buffer, so that buffer is freed only
        // after the copy below.
        entryId = translated;
    }
    {
        ScopedProfileLock hold(*this, true);
        OfflineMaps& maps = *offlineMaps_;
        // Checked before the copy, which would otherwise run past the array. An ID of 65 bytes
        // clears the selection; one of 64 still fits.
        if (size > kSelectedFolderLimit) {
            LogError("%s: invalid offline entry id size: %d", prefix, static_cast<int>(size));
            maps.selectedSize = 0;
        } else if (size != maps.selectedSize ||
                   (size != 0 && std::memcmp(maps.selected, entryId, size) != 0)) {
            LogInfo("%s: set to FLEID=%08X", prefix, HashEntryId(size, entryId));
            if (size != 0) {
                std::memcpy(maps.selected, entryId, size);
            }
            // Size 0 gets here without touching the bytes and so clears the selection.
            maps.selectedSize = size;
        }
    }
    FreeTranslation(&translated);
}

std::vector<BYTE> ProfileContext::CurrentSelectedFolder() {
    ScopedProfileLock hold(*this, false);
    const OfflineMaps& maps = *offlineMaps_;
    // Returns a copy, so the caller can use it after the lock is gone; it is empty when no folder
    // is selected.
    return std::vector<BYTE>(maps.selected, maps.selected + maps.selectedSize);
}

bool ProfileContext::IsCurrentSelectedFolder(ULONG size, const BYTE* entryId, bool* notComparable) {
    *notComparable = false;
    const StoreRef offline(GetOfflineMsgStore());
    if (offline == nullptr) {
        // Also false, with notComparable left false, when the translation fails or no folder is
        // selected.
        return false;
    }
    BYTE* translated = nullptr;
    if (size == kStoreEntryIdSize) {
        ULONG translatedSize = 0;
        if (FAILED(ServerToOfflineEntryId(size, entryId, &translatedSize, &translated, nullptr))) {
            return false;
        }
        size = translatedSize;
        entryId = translated;
    }
    bool same = false;
    {
        // Held across the comparison because the store reads the selected bytes in place, and a
        // concurrent SetCurrentSelectedFolder could change them.
        ScopedProfileLock hold(*this, false);
        OfflineMaps& maps = *offlineMaps_;
        if (maps.selectedSize != 0) {
            ULONG result = 0;
            // The store decides, not a byte comparison, since two different entry IDs may denote
            // the same object.
            const HRESULT hr = offline->CompareEntryIDs(
                size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId)), maps.selectedSize,
                reinterpret_cast<LPENTRYID>(maps.selected), 0, &result);
            same = SUCCEEDED(hr) && result != 0;
            *notComparable = !same;
        }
    }
    FreeTranslation(&translated);
    return same;
}

// ---- Synchroniser ----

std::shared_ptr<MsgStoreSync> ProfileContext::Synchroniser() {
    MonitorGuard guard(&offlineMaps_->syncLock);
    // The caller gets a share of its own, so the synchroniser outlives a replacement made while it
    // is in use.
    return offlineMaps_->synchroniser;
}

void ProfileContext::SetSynchroniser(std::shared_ptr<MsgStoreSync> synchroniser) {
    if (synchroniser == nullptr) {
        synchroniser = std::make_shared<IdleMsgStoreSync>();
    }
    {
        MonitorGuard guard(&offlineMaps_->syncLock);
        // After the swap the parameter holds the previous synchroniser, which lets it be released
        // once the lock is gone.
        offlineMaps_->synchroniser.swap(synchroniser);
    }
    // The old one goes outside the lock: its stop waits for a run that may ask for it.
    synchroniser.reset();
}

bool IsSyncDialogVisible(ProfileContext& context) {
    return context.Synchroniser()->IsSyncDialogVisible();
}

}  // namespace sorvan
