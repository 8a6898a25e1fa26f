// Test support: a synchroniser that records what the profile context and its connection checker
// ask of it (starts, stops, changed objects, compaction requests) and answers from fields the
// test sets. Every record is kept under one lock, so that threads of the code under test may call
// it while the test reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "mapi/protocol/runtime/msg_store_sync.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::testing {

class RecordingSync final : public MsgStoreSync {
public:
    using Bytes = std::vector<BYTE>;
    // One CompactFolder call: the folder's entry ID and the sync type it was given.
    struct Compaction {
        Bytes folder;
        ULONG syncType = 0;
        bool operator==(const Compaction&) const = default;
    };

    bool IsRunning() override { return running; }
    std::int64_t StartStamp() override { return stamp; }
    int RunningJobs() override { return jobs; }
    int WorkerCount() override { return workers; }
    void SetWorkerCount(int count) override { workers = count; }
    void StartSync() override {
        ++starts;
        running = true;
    }
    void StopSync() override {
        ++stops;
        if (onStop) {
            onStop();
        }
        running = false;
    }
    // Kind 4 (a folder's level changed) goes to LevelChanges, the others to Changed.
    void OfflineObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId) override {
        std::lock_guard lock(mutex_);
        (kind == OfflineChange::kSyncLevelChanged ? levelChanges_ : changed_)
            .emplace_back(entryId, entryId + size);
    }
    void CompactOfflineFolder(ULONG size, const BYTE* entryId) override {
        std::lock_guard lock(mutex_);
        posted_.emplace_back(entryId, entryId + size);
    }
    HRESULT CompactFolder(LPMAPIFOLDER folder, ULONG syncType) override {
        Compaction call;
        call.syncType = syncType;
        LPSPropValue id = nullptr;
        if (folder != nullptr && SUCCEEDED(HrGetOneProp(folder, PR_ENTRYID, &id))) {
            call.folder.assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        }
        MAPIFreeBuffer(id);
        std::lock_guard lock(mutex_);
        compacted_.push_back(std::move(call));
        return compactResult;
    }
    bool GetSyncStatus(MsgStoreSyncStatus* out) override {
        *out = status;
        return status.valid;
    }
    bool IsSyncDialogVisible() override { return false; }

    std::vector<Bytes> Changed() {
        std::lock_guard lock(mutex_);
        return changed_;
    }
    std::vector<Bytes> LevelChanges() {
        std::lock_guard lock(mutex_);
        return levelChanges_;
    }
    // The folders whose compaction was posted to the running job.
    std::vector<Bytes> Posted() {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    std::vector<Compaction> Compacted() {
        std::lock_guard lock(mutex_);
        return compacted_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        changed_.clear();
        levelChanges_.clear();
        posted_.clear();
        compacted_.clear();
    }

    std::atomic<bool> running{false};
    std::int64_t stamp = -1;
    std::atomic<int> jobs{0};
    std::atomic<int> workers{64};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    HRESULT compactResult = S_OK;
    // Called by StopSync before it returns (set before the code under test runs).
    std::function<void()> onStop;
    MsgStoreSyncStatus status;

private:
    std::mutex mutex_;
    std::vector<Bytes> changed_;
    std::vector<Bytes> levelChanges_;
    std::vector<Bytes> posted_;
    std::vector<Compaction> compacted_;
};

}  // namespace sorvan::testing
