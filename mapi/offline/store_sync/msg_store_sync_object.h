// The sync object of the message store itself, one per job (built by the job's parts at init and
// pooled with the folder objects). Its two steps:
//   SyncProps (properties queue): uploads the store properties a client changed on the wrapper
//     store while offline; a failed upload gives the tags and the action flags back to the
//     wrapper, so the next attempt uploads them again.
//   SyncHierarchy (hierarchy queue): ties the offline store to the server mailbox
//     (PR_REMOTE_OBJECT_ENTRYID on the offline store names the server store); a store not tied
//     yet first waits until the client has created its default folders (at most kWaitAttempts
//     attempts of kAttemptMs on the clock, ended at once by the synchroniser's stop); then pairs
//     the special folders (special_folder_mapping.h) when asked, keeps, replaces or creates the
//     sync objects of the two root folders (the IPM subtree and the search root) and pairs the
//     special messages.
//
// Runs on the job's worker only, one step at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/protocol/runtime/sync_object.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class SpecialMessageHandler;

class MsgStoreSyncObject final : public GenericSyncObject {
public:
    // The default-folder wait: attempts, and the time of each on the clock.
    static constexpr int kWaitAttempts = 6;
    static constexpr std::int64_t kAttemptMs = 10000;

    // Empty IDs, no stores; the one special-message handler (the category list).
    MsgStoreSyncObject();
    // Out of every container, the stores released.
    ~MsgStoreSyncObject() override;

    static ClassIdentifier ClassId() { return ClassIdOf<MsgStoreSyncObject>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<MsgStoreSyncObject, GenericSyncObject, ACastable>(this, id);
    }

    // Reads both stores' PR_STORE_ENTRYID, keeps both stores and registers the job's step
    // counters. 0, or -1 (logged) without a job or when an ID cannot be read.
    int Init(SyncEngine* engine, SyncProfiler* profiler);

    int SyncProps(SyncEngine* engine, SyncQueue* queue, SyncQueue* errorQueue) override;
    int SyncHierarchy(SyncEngine* engine, SyncQueue* queue, SyncQueue* errorQueue) override;

    int GetLocalEntryId(ULONG* size, const BYTE** entryId) override;
    int GetRemoteEntryId(ULONG* size, const BYTE** entryId) override;

    // Whether the next SyncHierarchy pairs the special folders.
    bool MappingRequested() const { return mappingRequested_; }

private:
    std::string Prefix(const char* step) const;
    // The wait for the client's default folders of an offline store not tied yet; false when the
    // synchroniser's stop ended it.
    bool WaitForDefaultFolders(MsgStoreSyncJob& job, const std::string& prefix);
    // Whether the offline store's default folders all exist (each missing one logged).
    bool LocalFoldersReady(const std::string& prefix);
    // Writes PR_REMOTE_OBJECT_ENTRYID of the offline store.
    void BindLocalStore(const std::string& prefix);
    // The root folder objects; kSyncError when one cannot be made.
    int SyncRoots(MsgStoreSyncJob& job, const std::string& prefix);
    void SyncSpecialMessages(MsgStoreSyncJob& job, const std::string& prefix);

    std::vector<BYTE> localStoreEntryId_;
    std::vector<BYTE> remoteStoreEntryId_;
    IMsgStore* localStore_ = nullptr;
    IMsgStore* remoteStore_ = nullptr;
    bool mappingRequested_ = true;
    std::vector<std::unique_ptr<SpecialMessageHandler>> specialHandlers_;
};

// Whether the synchroniser running `job` has been asked to stop (or the job itself).
bool SyncStopRequested(MsgStoreSyncJob& job);

}  // namespace sorvan
