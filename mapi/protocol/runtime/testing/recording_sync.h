// Test support: a synchroniser that records what the profile context, its connection checker, the
// wrappers and the server store's sink ask of it (starts, stops, changed objects, hierarchy
// checks, submissions, wake-ups, compaction requests) and answers from fields the test sets.
// Every record is kept under one lock, so that threads of the code under test may call it while
// the test reads or waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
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
    // One report of a change, a hierarchy check, a submission or a wake-up, as it was called.
    enum class Method {
        kOfflineObjChanged,
        kRemoteObjChanged,
        kCheckOfflineHierarchy,
        kCheckRemoteHierarchy,
        kObjectSubmitted,
        kWakeup,
        kFullHierarchySync,
        kShowSyncProgress,
    };
    struct Call {
        Method method = Method::kWakeup;
        OfflineChange kind = OfflineChange::kNotChanged;  // the two ObjChanged methods only
        Bytes entryId;
        Bytes folderEntryId;      // the ObjChanged form with a folder only
        bool withFolder = false;  // that form was called
        bool child = false;       // the hierarchy checks only
        bool operator==(const Call&) const = default;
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
    // Kind 4 (a folder's level changed) goes to LevelChanges, the others to Changed; every call
    // goes to Calls too.
    void OfflineObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId) override {
        {
            std::lock_guard lock(mutex_);
            (kind == OfflineChange::kSyncLevelChanged ? levelChanges_ : changed_)
                .push_back(Copy(size, entryId));
            AddLocked({Method::kOfflineObjChanged, kind, Copy(size, entryId), {}, false, false});
        }
        if (onOfflineObjChanged) {
            onOfflineObjChanged(kind, Copy(size, entryId));
        }
    }
    // The forms below go to Calls only.
    void OfflineObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId, ULONG folderSize,
                           const BYTE* folderEntryId) override {
        Add({Method::kOfflineObjChanged, kind, Copy(size, entryId), Copy(folderSize, folderEntryId), true,
             false});
    }
    void RemoteObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId) override {
        Add({Method::kRemoteObjChanged, kind, Copy(size, entryId), {}, false, false});
    }
    void RemoteObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId, ULONG folderSize,
                          const BYTE* folderEntryId) override {
        Add({Method::kRemoteObjChanged, kind, Copy(size, entryId), Copy(folderSize, folderEntryId), true,
             false});
    }
    void CheckOfflineHierarchy(ULONG size, const BYTE* folderEntryId, bool child) override {
        Add({Method::kCheckOfflineHierarchy,
             OfflineChange::kNotChanged,
             Copy(size, folderEntryId),
             {},
             false,
             child});
    }
    void CheckRemoteHierarchy(ULONG size, const BYTE* folderEntryId, bool child) override {
        Add({Method::kCheckRemoteHierarchy,
             OfflineChange::kNotChanged,
             Copy(size, folderEntryId),
             {},
             false,
             child});
    }
    void StartFullHierarchySync() override {
        Add({Method::kFullHierarchySync, OfflineChange::kNotChanged, {}, {}, false, false});
    }
    // Recorded with its arguments (in ShowCalls), then passed to onShowSyncProgress when set (a
    // test's progress window), which the caller waits for when it holds it.
    // The last request's arguments are also kept in the progress* members.
    void ShowSyncProgress(bool released, bool automatic, std::int32_t countdown) override {
        {
            std::lock_guard lock(mutex_);
            shows_.push_back({released, automatic, countdown});
        }
        progressReleased = released;
        progressAutomatic = automatic;
        progressCountdown = countdown;
        progressShows.fetch_add(1);
        Add({Method::kShowSyncProgress, OfflineChange::kNotChanged, {}, {}, false, false});
        if (onShowSyncProgress) {
            onShowSyncProgress(released, automatic, countdown);
        }
    }
    void SorvanObjectSubmitted() override {
        Add({Method::kObjectSubmitted, OfflineChange::kNotChanged, {}, {}, false, false});
    }
    void WakeupSyncJob() override {
        Add({Method::kWakeup, OfflineChange::kNotChanged, {}, {}, false, false});
    }
    std::uint32_t SessionKey() override { return sessionKey; }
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
    void RetryDownloadFolder(ULONG size, const BYTE* entryId, std::int64_t time) override {
        std::lock_guard lock(mutex_);
        retries_.emplace_back(Copy(size, entryId), time);
    }
    // The download retries asked for: the folder's entry ID and the time.
    std::vector<std::pair<Bytes, std::int64_t>> Retries() {
        std::lock_guard lock(mutex_);
        return retries_;
    }
    bool GetSyncStatus(MsgStoreSyncStatus* out) override {
        *out = status;
        return status.valid;
    }
    bool IsSyncDialogVisible() override { return false; }

    struct Show {
        bool released = false;
        bool automatic = false;
        std::int32_t countdown = 0;
        bool operator==(const Show&) const = default;
    };
    std::vector<Show> ShowCalls() {
        std::lock_guard lock(mutex_);
        return shows_;
    }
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
    // The change reports, hierarchy checks, submissions and wake-ups, in the order they came.
    std::vector<Call> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits at most `limit` until `done` holds over Calls; whether it does.
    bool WaitForCalls(const std::function<bool(const std::vector<Call>&)>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return called_.wait_for(lock, limit, [&] { return done(calls_); });
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        changed_.clear();
        levelChanges_.clear();
        posted_.clear();
        compacted_.clear();
        shows_.clear();
        retries_.clear();
    }

    std::atomic<bool> running{false};
    std::int64_t stamp = -1;
    std::atomic<int> jobs{0};
    std::atomic<int> workers{64};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<std::uint32_t> sessionKey{0};
    std::atomic<int> progressShows{0};
    std::atomic<bool> progressReleased{false};
    std::atomic<bool> progressAutomatic{false};
    std::atomic<std::int32_t> progressCountdown{-1};
    HRESULT compactResult = S_OK;
    // Called by StopSync before it returns (set before the code under test runs).
    std::function<void()> onStop;
    // Runs after the record of this form of OfflineObjChanged, on the caller's thread (a test's
    // synchroniser acting on the report, as on SyncObjectSelected).
    std::function<void(OfflineChange kind, const Bytes& entryId)> onOfflineObjChanged;
    std::function<void(bool released, bool automatic, std::int32_t countdown)> onShowSyncProgress;
    MsgStoreSyncStatus status;

private:
    static Bytes Copy(ULONG size, const BYTE* bytes) {
        return bytes != nullptr ? Bytes(bytes, bytes + size) : Bytes();
    }
    void Add(Call call) {
        std::lock_guard lock(mutex_);
        AddLocked(std::move(call));
    }
    void AddLocked(Call call) {
        calls_.push_back(std::move(call));
        called_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable called_;
    std::vector<Call> calls_;
    std::vector<Bytes> changed_;
    std::vector<Bytes> levelChanges_;
    std::vector<Bytes> posted_;
    std::vector<std::pair<Bytes, std::int64_t>> retries_;
    std::vector<Compaction> compacted_;
    std::vector<Show> shows_;
};

}  // namespace sorvan::testing
