// The single scheduled job of a started store synchroniser. It runs on the synchroniser's cron
// and reconciles the offline store with the server store in short runs: each run handles the
// signals queued while the job was busy, checks that this process may synchronise at all (run
// budget, the store's process-wide lock, wrapper calls in progress), then does exactly one unit of
// work (one engine step, one new folder, or one state change) and tells the cron when to run
// again: 1 (at once) while there is work, now + 1 s when it may not work yet, kCronParked when a
// round is complete.
//
// States: kSyncEngineInitial (0) runs the first hierarchy pass, kSyncNewFoldersInitial (1) pairs
// new folders and then switches to properties and content, kSyncEngine (2) and kSyncNewFolders
// (3) are the steady state of later passes.
//
// The store's lock: one process synchronises an offline store, the one whose job holds an
// exclusive flock on "<store>.sync.lock" (taken without waiting at a run, kept until the job is
// destroyed; a dead owner's lock goes with its process). The others count "ipcLocked" and run
// again a second later.
//
// What the job builds but does not define (the store's sync object, the server folder list, the
// pairing of new folders) comes from SyncJobParts, so that tests hand it scripted objects.
//
// Threads: runs and signals are serialised by the cron; the engine (pool and queues) is touched
// only there. Counts read by other threads (state, queue lengths) are estimates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/jobs/cron.h"
#include "mapi/offline/sync/sync_object_pool.h"
#include "mapi/offline/sync/sync_profiler.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/sync_object.h"
#include "mapi/values/entry_id_list.h"
#include "mapi/values/entry_id_map.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class GenericFolderSignal;
class IPCProcessingThread;
class MsgStoreSyncJob;
class ObjectChangedSignal;
class ProfileContext;
class StoreSynchroniser;
class SyncStatusRequest;
class SyncObjectStatesRequest;

// The pool and the six queues of a job.
class SyncEngine {
public:
    explicit SyncEngine(MsgStoreSyncJob* job) : job_(job) {}
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;
    // The queues are cleared first, then the pool deletes every object.
    ~SyncEngine();

    MsgStoreSyncJob* Job() const { return job_; }
    // One step of the head object of the first non-empty queue (hierarchy, properties,
    // content); false when every queue is empty.
    bool Step();

    SyncQueue propertiesQueue;
    SyncQueue hierarchyQueue;
    SyncQueue contentQueue;
    SyncQueue propertiesErrorQueue;
    SyncQueue hierarchyErrorQueue;
    SyncQueue contentErrorQueue;
    GenericSyncObjectPool pool;
    // When a folder last looked at the pool for pending copies (seconds since 1970); none yet
    // when unset. The folders' remote-delete lock reads and writes it.
    std::optional<std::int64_t> pendingCopyCheckTime;

private:
    MsgStoreSyncJob* job_;
};

// What a job builds through others: the store's sync object and the server folder list (built at
// init and rebuilt on a restart), and the pairing of a new local or server folder.
class SyncJobParts {
public:
    virtual ~SyncJobParts() = default;
    // The store's sync object, initialised with the engine and the profiler; null when it cannot
    // be (the job's init fails).
    virtual GenericSyncObject* CreateStoreObject(MsgStoreSyncJob& job) = 0;
    virtual void BuildRemoteFolderList(MsgStoreSyncJob& job) {}
    // The folders of the server folder list as last built; 0 when it holds none.
    virtual std::uint32_t RemoteFolderCount(MsgStoreSyncJob& job) { return 0; }
    // A server hierarchy change: the cached list is stale.
    virtual void ClearRemoteFolderList(MsgStoreSyncJob& job) {}
    // The server's tree changed or a full sync was asked for: the special folders are paired again.
    virtual void UpdateSpecialFolders(MsgStoreSyncJob& job) {}
    virtual void CheckNewLocalFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId) {}
    virtual void CheckNewRemoteFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId) {}
    // The server folder of `entryId` from the server folder list, when the list holds it open:
    // true with a new reference in *folder. False (and *folder null) otherwise.
    virtual bool OpenCachedRemoteFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId,
                                        IMAPIFolder** folder) {
        *folder = nullptr;
        return false;
    }
    // Hierarchy pass: the child IDs the server folder list records for `entryId`, added to
    // *children (none when the list has no record of it). False, nothing added, while the list is
    // empty (the caller then asks the server).
    virtual bool CachedRemoteChildren(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId,
                                      EntryIdList* children) {
        return false;
    }
    // Hierarchy pass: whether the server's tree holds the folder, through the list (read again
    // when it was emptied): false when it cannot be read; else true with *listed (a folder the
    // server's own listing does not hold is gone).
    virtual bool CachedRemoteFolderListed(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId,
                                          bool* listed) {
        return false;
    }
};

// What a folder's sync object does for the folder signals (compaction, a search folder's sync, a
// download retry); a sync object without it is not a folder.
class SyncFolderRequests {
public:
    virtual ~SyncFolderRequests() = default;
    virtual HRESULT CompactLocalFolder(SyncEngine* engine) = 0;
    // True: the object is to go to the front of the content queue.
    virtual bool PrepareSearchFolderSync(SyncEngine* engine) = 0;
    virtual bool PrepareDownloadRetry(SyncEngine* engine) = 0;
    // The server messages whose download waits for a retry round.
    virtual std::uint32_t DownloadRetriesWaiting() const { return 0; }
};

enum SyncJobState : int {
    kSyncEngineInitial = 0,
    kSyncNewFoldersInitial = 1,
    kSyncEngine = 2,
    kSyncNewFolders = 3,
};

// The signal that starts the next pass one sync interval after a hierarchy pass.
class MsgStoreRetrySignal final : public AsyncSignaler {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<MsgStoreRetrySignal>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<MsgStoreRetrySignal, AsyncSignaler>(this, id);
    }
};

class MsgStoreSyncJob final : public SignalableCronJob, public GenericSyncObjectContainer {
public:
    // The profiler's counter ids of the job, in registration order (ids 1 to 23).
    enum Counter : int {
        kExecute = 0,
        kSignal,
        kDisabled,
        kIpcLocked,
        kRetryAll,
        kObjCreated,
        kObjModified,
        kObjDeleted,
        kObjContentModified,
        kObjSyncLevelModified,
        kObjSelected,
        kObjClosed,
        kObjNotChanged,
        kHierarchyCheck,
        kContentScan,
        kCompact,
        kSyncSearch,
        kRetryDownload,
        kSyncFolderNow,
        kSyncStatus,
        kSyncDetailedStatus,
        kSubmitMsg,
        kFullSync,
        kCounterCount,
    };

    // The counters of the sync objects' steps, registered after the job's own and the MAPI
    // operations' (ids 101 to 122), in this order.
    enum StepCounter : int {
        kStepMsgStoreProps = 0,
        kStepMsgStoreHierarchy,
        kStepFolderProps,
        kStepFolderHierarchy,
        kStepFolderContent,
        kStepMsgProps,
        kStepInit,
        kStepStartContentSync,
        kStepDownloadNewMsg,
        kStepDownloadModifiedMsg,
        kStepDownloadDeletedMsg,
        kStepUploadCopyMsg,
        kStepUploadNewMsg,
        kStepUploadModifiedMsg,
        kStepUploadDeletedMsg,
        kStepSetWrappedProps,
        kStepCheckContent,
        kStepDeepScan,
        kStepFinalizeDeepScan,
        kStepUpdateSyncType,
        kStepUpdateLocalContent,
        kStepCheckNewRemoteMsg,
        kStepCounterCount,
    };

    // Nothing is opened. The stores are not counted (the synchroniser holds them); `parts` is
    // not owned and outlives the job.
    MsgStoreSyncJob(StoreSynchroniser* synchroniser, SyncJobParts* parts, IMsgStore* wrapperStore,
                    IMsgStore* offlineStore, IMsgStore* remoteStore);
    // Engine, lock file and lists go; the pool's listener hears of every object.
    ~MsgStoreSyncJob() override;

    static ClassIdentifier ClassId() { return ClassIdOf<MsgStoreSyncJob>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<MsgStoreSyncJob, SignalableCronJob, CronJob, Job, ACastable>(this, id);
    }

    // 0, or -1 with the thread's last error (ERROR_ALREADY_EXISTS when initialised already).
    [[nodiscard]] int SyncJobInit();
    // One run (the cron's Run).
    void Run() override;
    void HandleSignal(ACastable* signal) override;
    // Adds a new sync object to the pool and the queues; on failure the object is deleted.
    void SyncJobAddNewObject(GenericSyncObject* object);
    // Offers the signal to every object of the listener list, the last registered first; those
    // that answer true go to the back of the content queue.
    void NotifyListeners(const SyncObjectSignal& signal);
    // The listener list (folder objects with pending search retries), not owning.
    SyncQueue& Listeners() { return listeners_; }
    // GenericSyncObjectContainer: an object added by SyncJobAddNewObject leaves the job.
    [[nodiscard]] int Remove(GenericSyncObject* object) override;

    SyncEngine* Engine() const { return engine_; }
    SyncProfiler& Profiler() { return profiler_; }
    StoreSynchroniser* Synchroniser() const { return synchroniser_; }
    // The profile context of the job's synchroniser; null without a synchroniser.
    ProfileContext* Context() const;
    IMsgStore* WrapperStore() const { return wrapperStore_; }
    IMsgStore* OfflineStore() const { return offlineStore_; }
    IMsgStore* RemoteStore() const { return remoteStore_; }
    int State() const { return state_.load(std::memory_order_acquire); }
    bool OwnsStoreLock() const { return storeLockOwned_.load(std::memory_order_acquire); }
    // Whether the last run found the store's lock held by another process ("ipcLocked"): until
    // this job takes the lock, another process synchronises the store.
    bool StoreLockedElsewhere() const { return storeLockRefused_.load(std::memory_order_acquire); }
    // Whether this job serves the store's pipe (its reader runs).
    bool ServesPipe() const { return servesPipe_.load(std::memory_order_acquire); }
    int CounterId(Counter counter) const { return counterIds_[counter]; }
    // 0 until SyncJobInit registered the step counters (a step of a job not initialised is not
    // timed: SyncProfilerScope).
    int StepCounterId(StepCounter counter) const { return stepCounterIds_[counter]; }
    // The server folder held open by the server folder list (SyncJobParts::OpenCachedRemoteFolder);
    // false without parts.
    bool OpenCachedRemoteFolder(ULONG size, const BYTE* entryId, IMAPIFolder** folder);
    // Hierarchy pass: the server folder list's children of `entryId` (SyncJobParts::
    // CachedRemoteChildren; false without parts), and the list emptied after the pass changed the
    // server's tree.
    bool GetCachedRemoteChildren(ULONG size, const BYTE* entryId, EntryIdList* children);
    void ClearRemoteFolderCache();
    bool IsRemoteFolderListed(ULONG size, const BYTE* entryId, bool* listed);
    // Sleeps on the job's thread without the profile context's read lock its run holds, back
    // under it before returning: a step that waits (for the client's default folders) must not
    // keep the client's writers, and every reader queued behind them, out while it sleeps.
    void SleepUnlocked(std::uint32_t milliseconds);

    // Read and changed by the new-folder checks and the folder objects (job thread only).
    EntryIdList newLocalFolders;
    EntryIdList newRemoteFolders;
    bool parentMissing = false;
    bool objectsAdded = false;
    // Set when an object that held the remote-delete lock leaves the job; the next run lets every
    // held-back folder look again (GenericSyncObject::ReleaseRemoteDeletes) and clears it.
    bool remoteDeletesCheck = false;
    bool hierarchySyncPending = false;
    bool fullSyncPending = true;
    bool treeValidityChanged = true;
    ULONG remoteTreeValidity = 0xFFFFFFFF;
    // The store's special folders, each offline folder's entry ID paired with its server folder's
    // (filled by the store's sync object); a folder object of one of them is irremovable.
    EntryIdMap specialFolders;

    // The lock file of an offline store path ("" without a path).
    static std::string StoreLockPath(const std::string& storePath);

private:
    // The run's body; the caller brackets it with the profiler and the MAPI call profiler.
    void Execute();
    // Whether this process owns the store's lock (taking it when it can).
    bool TakeStoreLock();
    // One counted event with nothing inside ("disabled", "ipcLocked").
    void Count(Counter counter);
    void NewFolderStep();
    void CompletionStep();
    // The held-back folders queued for content and hierarchy once the lock holder has left
    // (remoteDeletesCheck): their message deletions go in the one, their subfolders' in the other.
    void ReleaseRemoteDeletes();
    void GoBack();  // state 1 → 0, state 3 → 2
    void PushAll(SyncQueue& queue);
    void Restart();
    void FillStatus(SyncStatusRequest* request);
    void FillObjectStates(SyncObjectStatesRequest* request);
    // The signal handling of an owner (the others forward).
    void HandleOwnedSignal(ACastable* signal);
    void HandleChange(ObjectChangedSignal& signal);
    void HandleSelected(ObjectChangedSignal& signal);
    void HandleFolderSignal(GenericFolderSignal& signal);
    void HandleFullSync();
    // The sync object a change names, and the log prefix of the lookup.
    GenericSyncObject* FindChanged(ObjectChangedSignal& signal, std::string* prefix);
    // An idle job runs a second after a change; a busy one keeps its schedule.
    void WakeIfIdle();
    // The parts' server folder list built anew; its folder count is the profile's expected one.
    void BuildRemoteFolderList();
    // The pipe and its reader, at the run that took the store's lock.
    void StartPipe();
    void StopPipe();
    ULONG ReadTreeValidity();
    std::int64_t Now();

    StoreSynchroniser* synchroniser_;
    SyncJobParts* parts_;
    IMsgStore* wrapperStore_;
    IMsgStore* offlineStore_;
    IMsgStore* remoteStore_;
    SyncEngine* engine_ = nullptr;
    SyncProfiler profiler_;
    SyncProfiler2MapiProfiler mapiProfiler_;
    int counterIds_[kCounterCount] = {};
    int stepCounterIds_[kStepCounterCount] = {};
    std::atomic<int> state_{kSyncEngineInitial};
    SyncQueue listeners_;
    std::int64_t runStart_ = 0;  // the cron's time at the start of the current run
    bool contextLocked_ = false;  // the run holds the context's read lock (job thread only)
    int storeLockFd_ = -1;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE pipeStop_ = nullptr;
    std::unique_ptr<IPCProcessingThread> ipcThread_;
    std::atomic<bool> servesPipe_{false};
    std::atomic<bool> storeLockOwned_{false};
    std::atomic<bool> storeLockRefused_{false};
};

// "Sync folder now": a folder's content work run to its end at once, under the job's
// "syncFolderNow" counter. The object is told a full sync starts (SyncRetryStarting), then
// SyncContent is called until it answers SyncFinished, SyncDestroy or SyncError, at most
// kSyncFolderNowCalls times (a folder whose server keeps changing ends the loop and stays queued as
// before). SyncDestroy deletes the object (it leaves every container), SyncError puts it in the
// content error queue. The last answer; SyncError without an engine or object.
inline constexpr int kSyncFolderNowCalls = 100000;
int SyncFolderNow(SyncEngine* engine, GenericSyncObject* object);
// Counts `count` messages carried by a folder step on the profile's synchroniser, the job's own
// when given (nothing without a context, or a job without a synchroniser).
void CountSyncedMessages(ProfileContext* context, SyncCount kind, std::uint32_t count = 1);
void CountSyncedMessages(MsgStoreSyncJob* job, SyncCount kind, std::uint32_t count = 1);

// Times a sync object's step under the job's counter of that step for a scope; without a job, or
// before its init, nothing is timed.
class SyncStepTimer {
public:
    SyncStepTimer(MsgStoreSyncJob* job, MsgStoreSyncJob::StepCounter counter)
        : scope_(job != nullptr ? &job->Profiler() : nullptr,
                 job != nullptr ? job->StepCounterId(counter) : 0) {}

private:
    SyncProfilerScope scope_;
};

}  // namespace sorvan
