// The per-profile front of cached mode's synchroniser: the MsgStoreSync the profile context holds
// (SetSynchroniser), started and stopped by the context's connection checker and told of changes
// by the offline wrappers and the server store's listener. It owns the cron "msgStoreSync" (10
// workers) on which its single MsgStoreSyncJob runs, the run budget ("FuseSyncLock"), the start
// stamp of each start and the counters of live change signals.
//
// The run budget is read once, at construction, from HKEY_LOCAL_MACHINE "SOFTWARE\Sorvan
// Raruderiz\Tarnid" value "FuseSyncLock" (native view first, then the 32-bit view): a text of at
// most 15 characters read as a signed decimal number (leading blanks and a sign accepted,
// reading stops at the first non-digit, no digits give 0, out-of-range values saturate). Missing,
// empty or longer: unlimited. Every run that passes the queued signals spends one; a negative
// budget makes the run do nothing and run again a second later.
//
// Threads: every entry point may be called from any thread. StartSync and StopSync are
// serialised by a lock of their own (not the context's lock: a stop waits for a running job,
// which holds the context's read lock); the other entry points take the context's read lock while
// they talk to the cron. Never call StopSync from the job's own run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/base/jobs/cron.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/sync_progress_dialog.h"
#include "mapi/offline/sync/sync_signals.h"
#include "mapi/protocol/runtime/msg_store_sync.h"

namespace sorvan {

class ProfileContext;

// The synchroniser's cron: a plain cron whose workers and scheduler are named "msgStoreSync".
class MsgStoreSyncCron final : public Cron {
public:
    MsgStoreSyncCron() : Cron(5) {}
    ~MsgStoreSyncCron() override;
    const char* WorkerName(char* buffer) override;
};

class StoreSynchroniser final : public MsgStoreSync, public LiveSignalCounter {
public:
    static constexpr int kWorkers = 10;
    // The delay of the first run when the offline store was created at this logon.
    static constexpr int kNewStoreDelaySeconds = 30;

    // `parts` builds what the job needs beyond the pool and the queues (not owned; it outlives
    // the synchroniser). Reads the budget.
    StoreSynchroniser(ProfileContext& context, SyncJobParts& parts);
    // StopSync.
    ~StoreSynchroniser() override;

    // ---- MsgStoreSync
    bool IsRunning() override { return started_.load(std::memory_order_acquire); }
    // The start stamp of the last start (its 32 bits), -1 before the first.
    std::int64_t StartStamp() override;
    // 1 while a run is under way, else 0.
    int RunningJobs() override { return running_.load(std::memory_order_acquire) ? 1 : 0; }
    int WorkerCount() override { return workers_.load(std::memory_order_acquire); }
    // 0 pauses the job (a run under way ends; the next ones do nothing and look again a second
    // later); any other count resumes it. The cron keeps its own workers.
    void SetWorkerCount(int count) override;
    void StartSync() override;
    void StopSync() override;
    void OfflineObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId) override;
    void OfflineObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId, ULONG folderSize,
                           const BYTE* folderEntryId) override;
    void RemoteObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId) override;
    void RemoteObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId, ULONG folderSize,
                          const BYTE* folderEntryId) override;
    void CheckOfflineHierarchy(ULONG size, const BYTE* folderEntryId, bool child) override;
    void CheckRemoteHierarchy(ULONG size, const BYTE* folderEntryId, bool child) override;
    void SorvanObjectSubmitted() override;
    void WakeupSyncJob() override;
    std::uint32_t SessionKey() override { return stamp_.load(std::memory_order_acquire); }
    void CompactOfflineFolder(ULONG size, const BYTE* entryId) override;
    [[nodiscard]] HRESULT CompactFolder(LPMAPIFOLDER folder, ULONG syncType) override;
    void RetryDownloadFolder(ULONG size, const BYTE* entryId, std::int64_t time) override;
    // A zeroed status and false while stopped; else the job's queues and head object.
    bool GetSyncStatus(MsgStoreSyncStatus* status) override;
    // The same, with the progress display's rows chosen from the job's objects on the way.
    bool GetSyncStatus(MsgStoreSyncStatus* status, SyncProgressDisplay* reader);
    // The job reads itself into `reader` between two runs (waiting at most kStatusWaitMs for a
    // run under way); a job that does not answer by then is read as none, on this thread.
    bool GetSyncStatus(MsgStoreSyncStatusReader& reader) override;
    static constexpr int kStatusWaitMs = 5000;
    // Each pooled object's queues and pending changes (SyncObjectStatesRequest); false while
    // stopped. Waits while the job runs, like GetSyncStatus.
    bool GetObjectStates(std::vector<SyncObjectState>* states);
    // What the progress window reads of this synchroniser (a text front end reads the same).
    SyncProgressSource& ProgressSource() { return *progressSource_; }
    // The display a text front end reads through (one reader at a time).
    SyncProgressDisplay& TextDisplay() { return textDisplay_; }
    // The profile's progress window (its listener answers).
    bool IsSyncDialogVisible() override { return progress_->IsVisible(); }
    void ShowSyncProgress(bool released, bool automatic, std::int32_t countdown) override;
    SyncProgressWindows& ProgressWindows() { return *progress_; }

    ProfileContext& Context() { return context_; }
    Cron& SyncCron() { return cron_; }
    // The cron's id of the job; -1 when stopped.
    int JobId() const override { return jobId_.load(std::memory_order_acquire); }
    // The job while started (the cron owns it; null when stopped). For status views and tests:
    // only its atomic readings may be taken from another thread.
    MsgStoreSyncJob* CurrentJob() const { return job_.load(std::memory_order_acquire); }
    // Spends one run of the budget: the budget left (negative: none left).
    std::int64_t SpendBudget();
    std::int64_t Budget() const override { return budget_.load(std::memory_order_acquire); }
    // The mailbox drive's sync-lock value.
    void SetBudget(std::int64_t budget) override { budget_.store(budget, std::memory_order_release); }
    // The budget as "FuseSyncLock" gives it (exposed for tests).
    static std::int64_t ReadBudget();
    // The live change signals of each side (counted by the signals' construction and destruction).
    void CountLiveSignal(bool remote, int delta) override;
    int LiveRemoteSignals();
    int LiveChangeSignals(bool remote) override;
    // A signal read from the pipe by this process's reader: delivered to the job like a local one.
    void RemoteSignalReceived(std::unique_ptr<RemoteMsgStoreSyncSignal> signal);
    // Writes the signal to the pipe of the store's owner (`name` prefixes the log lines): false
    // when it cannot be saved (quietly) or sent (the change waits for the owner's next full scan).
    bool SendRemoteSignal(const char* name, const RemoteMsgStoreSyncSignal& signal);
    // Marks a run as under way (the job, at its start and its end).
    void SetRunning(bool running) { running_.store(running, std::memory_order_release); }

private:
    // Delivers a signal to the job through the cron (taken over on success); false when not
    // started or refused (the signal is still the caller's).
    bool SignalJob(const char* prefix, ACastable* signal);
    void ReleaseStores();

    ProfileContext& context_;
    SyncJobParts& parts_;
    MsgStoreSyncCron cron_;
    std::mutex startStop_;
    IMsgStore* wrapperStore_ = nullptr;
    IMsgStore* remoteStore_ = nullptr;
    IMsgStore* offlineStore_ = nullptr;
    IMAPIAdviseSink* listener_ = nullptr;
    std::atomic<std::uint32_t> stamp_{0};
    std::atomic<bool> stamped_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> jobId_{-1};
    std::atomic<MsgStoreSyncJob*> job_{nullptr};
    std::atomic<int> workers_{kWorkers};
    std::atomic<std::int64_t> budget_;
    std::mutex counters_;
    int liveLocal_ = 0;
    int liveRemote_ = 0;
    // What the progress window reads of this synchroniser and its profile; the window ends
    // before any of it goes (the destructor stops it first).
    std::unique_ptr<SyncProgressSource> progressSource_;
    std::unique_ptr<SyncProgressWindows> progress_;
    SyncProgressDisplay textDisplay_;
};

}  // namespace sorvan
