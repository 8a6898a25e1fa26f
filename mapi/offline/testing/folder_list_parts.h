// Test support: a job's parts over a server folder list (RemoteFolderList) whose every override
// forwards to the list, with a scripted store object. A test builds the list itself when the job
// would have (or lets BuildRemoteFolderList do it) and may keep server folders from being opened
// through it (openFromList false), so that each open reaches the server store.
#pragma once

#include "mapi/offline/store_sync/remote_folder_list.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/testing/scripted_sync_object.h"

namespace sorvan::testing {

class FolderListParts final : public SyncJobParts {
public:
    explicit FolderListParts(ULONG bulkOpenLimit = RemoteFolderList::kBulkOpenLimit) : list(bulkOpenLimit) {}
    GenericSyncObject* CreateStoreObject(MsgStoreSyncJob&) override {
        return new ScriptedSyncObject("store", ScriptedSyncObject::Id(0xFFFF01),
                                      ScriptedSyncObject::Id(0xFFFF02));
    }
    void BuildRemoteFolderList(MsgStoreSyncJob& job) override { (void)list.Build(job.RemoteStore()); }
    void ClearRemoteFolderList(MsgStoreSyncJob&) override { list.Clear(); }
    void CheckNewLocalFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* id) override {
        list.CheckNewLocalFolder(job, size, id);
    }
    void CheckNewRemoteFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* id) override {
        list.CheckNewRemoteFolder(job, size, id);
    }
    bool OpenCachedRemoteFolder(MsgStoreSyncJob&, ULONG size, const BYTE* id, IMAPIFolder** folder) override {
        *folder = nullptr;
        return openFromList && list.Open(size, id, folder);
    }
    bool CachedRemoteChildren(MsgStoreSyncJob&, ULONG size, const BYTE* id, EntryIdList* children) override {
        return CachedChildrenOf(list, size, id, children);
    }
    bool CachedRemoteFolderListed(MsgStoreSyncJob& job, ULONG size, const BYTE* id, bool* listed) override {
        return CachedFolderListed(list, job.RemoteStore(), size, id, listed);
    }

    RemoteFolderList list;
    bool openFromList = true;
};

}  // namespace sorvan::testing
