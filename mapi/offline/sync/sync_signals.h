// The signals the store synchroniser hands its job through the cron. A change signal counts itself
// among the synchroniser's live signals of its side from its construction to its destruction (the
// job does not call a round complete while server changes are still on their way). A status
// request is filled by the job between two runs.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/jobs/cron.h"
#include "mapi/protocol/runtime/msg_store_sync.h"

namespace sorvan {

class StoreSynchroniser;
class MsgStoreSyncJob;

class ObjectChangedSignal final : public AsyncSignaler {
public:
    // A change of a local (remote false) or server object, with the folder that holds it when
    // known; the IDs are copied.
    ObjectChangedSignal(StoreSynchroniser& synchroniser, bool remote, int kind, ULONG size,
                        const BYTE* entryId, ULONG folderSize, const BYTE* folderEntryId);
    ~ObjectChangedSignal() override;

    static ClassIdentifier ClassId() { return ClassIdOf<ObjectChangedSignal>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<ObjectChangedSignal, AsyncSignaler>(this, id);
    }

    bool Remote() const { return remote_; }
    int Kind() const { return kind_; }
    const std::vector<BYTE>& EntryId() const { return entryId_; }
    const std::vector<BYTE>& FolderEntryId() const { return folderEntryId_; }

private:
    StoreSynchroniser& synchroniser_;
    bool remote_;
    int kind_;
    std::vector<BYTE> entryId_;
    std::vector<BYTE> folderEntryId_;
};

// Handed to the cron's synchronous Signal: the job fills the status and marks it reported.
class SyncStatusRequest final : public virtual ACastable {
public:
    explicit SyncStatusRequest(MsgStoreSyncStatus* status) : status(status) {}
    static ClassIdentifier ClassId() { return ClassIdOf<SyncStatusRequest>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<SyncStatusRequest, ACastable>(this, id); }

    MsgStoreSyncStatus* status;
    bool reported = false;
};

}  // namespace sorvan
