/*
 * Carries a sync job's calls to the folder list, the special-folder pairing and the store sync
 * object, and ties these parts to the synchroniser that uses them. The folder calls share one list
 * member: the build fills it, the count, checks and lookups read it, and the clear empties it. The
 * job itself is passed in on each call and not kept. At the end, the factory for the pair is put
 * into the profile services.
 */
#include "mapi/offline/store_sync/store_sync_parts.h"

#include <algorithm>
#include <new>
#include <utility>

#include "mapi/offline/store_sync/msg_store_sync_object.h"
#include "mapi/offline/store_sync/special_folder_mapping.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/protocol/runtime/profile_context.h"

namespace sorvan {

namespace {

// A synchroniser with the parts it hands its jobs.
struct PartsAndSynchroniser {
    explicit PartsAndSynchroniser(ProfileContext& context) : synchroniser(context, parts) {}
    // Declared before the synchroniser, which is constructed with a reference to it: members are
    // built in this order and destroyed in reverse, so the parts outlive their user.
    StoreSyncParts parts;
    StoreSynchroniser synchroniser;
};

}  // namespace

GenericSyncObject* StoreSyncParts::CreateStoreObject(MsgStoreSyncJob& job) {
    auto* store = new (std::nothrow) MsgStoreSyncObject();
    if (store == nullptr) {
        return nullptr;
    }
    // A nonzero result means failure; the object is deleted here, so the job sees nullptr just as
    // when allocation fails.
    if (store->Init(job.Engine(), &job.Profiler()) != 0) {
        delete store;
        return nullptr;
    }
    return store;
}

void StoreSyncParts::UpdateSpecialFolders(MsgStoreSyncJob& job) {
    UpdateSpecialIdsMappings(job);
}

// The result of the build is dropped, so this call reports no failure to the job.
void StoreSyncParts::BuildRemoteFolderList(MsgStoreSyncJob& job) {
    (void)remoteFolders_.Build(job.RemoteStore());
}

std::uint32_t StoreSyncParts::RemoteFolderCount(MsgStoreSyncJob&) {
    // Clamped before the cast: a count of -1 would otherwise become 4294967295 folders.
    return static_cast<std::uint32_t>(std::max(remoteFolders_.Count(), 0));
}

void StoreSyncParts::ClearRemoteFolderList(MsgStoreSyncJob&) {
    remoteFolders_.Clear();
}

void StoreSyncParts::CheckNewLocalFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId) {
    remoteFolders_.CheckNewLocalFolder(job, size, entryId);
}

void StoreSyncParts::CheckNewRemoteFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId) {
    remoteFolders_.CheckNewRemoteFolder(job, size, entryId);
}

bool StoreSyncParts::OpenCachedRemoteFolder(MsgStoreSyncJob&, ULONG size, const BYTE* entryId,
                                            IMAPIFolder** folder) {
    return remoteFolders_.Open(size, entryId, folder);
}

// ---- Hierarchy pass: the list's recorded children

bool StoreSyncParts::CachedRemoteChildren(MsgStoreSyncJob&, ULONG size, const BYTE* entryId,
                                          EntryIdList* children) {
    return CachedChildrenOf(remoteFolders_, size, entryId, children);
}

bool StoreSyncParts::CachedRemoteFolderListed(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId,
                                              bool* listed) {
    return CachedFolderListed(remoteFolders_, job.RemoteStore(), size, entryId, listed);
}

std::shared_ptr<MsgStoreSync> MakeStoreSynchroniser(ProfileContext& context) {
    auto both = std::make_shared<PartsAndSynchroniser>(context);
    // The aliasing constructor points at the synchroniser but shares ownership of the whole pair,
    // so the last release destroys both.
    return std::shared_ptr<MsgStoreSync>(both, &both->synchroniser);
}

void RegisterSynchroniserServices() {
    // Starts from the current services and replaces four entries, so the others stay as they were.
    ProfileServices services = GetProfileServices();
    services.makeSynchroniser = MakeStoreSynchroniser;
    services.startSync = [](ProfileContext& context) { context.Synchroniser()->StartSync(); };
    services.stopSync = [](ProfileContext& context) { context.Synchroniser()->StopSync(); };
    services.wakeupSync = [](ProfileContext& context) { context.Synchroniser()->WakeupSyncJob(); };
    SetProfileServices(std::move(services));
}

}  // namespace sorvan
