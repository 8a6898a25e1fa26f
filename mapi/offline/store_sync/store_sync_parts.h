// What a job of a profile that synchronises for real builds through others (SyncJobParts): the
// store's sync object (MsgStoreSyncObject), the pairing of the special folders when the server's
// tree changes, and the server folder list with the new-folder checks.
//
// MakeStoreSynchroniser gives a profile its synchroniser over these parts (the parts live as
// long as the synchroniser); RegisterSynchroniserServices has every profile context made
// afterwards get one.
#pragma once

#include <memory>

#include "mapi/offline/sync/msg_store_sync_job.h"

namespace sorvan {

class MsgStoreSync;
class ProfileContext;

class StoreSyncParts : public SyncJobParts {
public:
    GenericSyncObject* CreateStoreObject(MsgStoreSyncJob& job) override;
    void UpdateSpecialFolders(MsgStoreSyncJob& job) override;
};

std::shared_ptr<MsgStoreSync> MakeStoreSynchroniser(ProfileContext& context);
void RegisterSynchroniserServices();

}  // namespace sorvan
