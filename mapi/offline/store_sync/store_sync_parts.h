// What a job of a profile that synchronises for real builds through others (SyncJobParts): the
// store's sync object (MsgStoreSyncObject), the pairing of the special folders when the server's
// tree changes, and the server folder list with the new-folder checks.
//
// MakeStoreSynchroniser gives a profile its synchroniser over these parts (the parts live as
// long as the synchroniser); RegisterSynchroniserServices has every profile context made
// afterwards get one.
#pragma once

#include <memory>

#include "mapi/offline/store_sync/remote_folder_list.h"
#include "mapi/offline/sync/msg_store_sync_job.h"

namespace sorvan {

class MsgStoreSync;
class ProfileContext;

// One synchroniser's parts: it runs one job at a time, whose server folder list they keep.
class StoreSyncParts : public SyncJobParts {
public:
    GenericSyncObject* CreateStoreObject(MsgStoreSyncJob& job) override;
    void UpdateSpecialFolders(MsgStoreSyncJob& job) override;
    void BuildRemoteFolderList(MsgStoreSyncJob& job) override;
    std::uint32_t RemoteFolderCount(MsgStoreSyncJob& job) override;
    void ClearRemoteFolderList(MsgStoreSyncJob& job) override;
    void CheckNewLocalFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId) override;
    void CheckNewRemoteFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId) override;
    bool OpenCachedRemoteFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId,
                                IMAPIFolder** folder) override;
    // Hierarchy pass: the list's recorded children.
    bool CachedRemoteChildren(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId,
                              EntryIdList* children) override;
    bool CachedRemoteFolderListed(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId,
                                  bool* listed) override;

    RemoteFolderList& RemoteFolders() { return remoteFolders_; }

private:
    RemoteFolderList remoteFolders_;
};

std::shared_ptr<MsgStoreSync> MakeStoreSynchroniser(ProfileContext& context);
void RegisterSynchroniserServices();

}  // namespace sorvan
