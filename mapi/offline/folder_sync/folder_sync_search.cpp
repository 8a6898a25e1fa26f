// The search-folder scan of FolderSyncObject.
#include "mapi/offline/folder_sync/folder_sync_object.h"

namespace sorvan {

bool FolderSyncObject::SynchronizeSearchFolder(MsgStoreSyncJob* job) {
    (void)job;
    return searchKey >= 0;
}

void FolderSyncObject::StartSearchScan() {}

bool FolderSyncObject::ContinueSearchScan(MsgStoreSyncJob* job) {
    (void)job;
    return false;
}

bool FolderSyncObject::CheckSearchScan() {
    return false;
}

bool FolderSyncObject::SetSearchKey(MsgStoreSyncJob* job, const std::vector<BYTE>& searchMsgId,
                                    ULONG realOwnerId, ULONG realMboxId, ULONG realMsgId,
                                    const std::string& keyText) {
    (void)job, (void)searchMsgId, (void)realOwnerId, (void)realMboxId, (void)realMsgId, (void)keyText;
    return false;
}

bool FolderSyncObject::ClearSearchKey(MsgStoreSyncJob* job, const std::vector<BYTE>& localId,
                                      const std::string& keyText) {
    (void)job, (void)localId, (void)keyText;
    return false;
}

}  // namespace sorvan
