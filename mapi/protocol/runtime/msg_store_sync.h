// What the profile context and its connection checker use of the profile's synchroniser (which
// comes with the offline store). Until it exists the context holds the idle one: never running,
// no start stamp, no jobs, no status, no window.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class MsgStoreSync;
class MsgStoreSyncJob;
class ProfileContext;

// The progress the synchroniser reports (GetSyncStatus), in its order.
struct MsgStoreSyncStatus {
    std::uint32_t folderTotal = 0;
    std::uint32_t hierarchyQueue = 0;
    std::uint32_t propertiesQueue = 0;
    std::uint32_t contentQueue = 0;
    // Two message counters summed over every folder in the content queue.
    std::uint32_t queueCountA = 0;
    std::uint32_t queueCountB = 0;
    // The folder whose content is being synchronised.
    std::uint32_t contentFolderSize = 0;
    BYTE contentFolder[64] = {};
    bool totalsKnown = false;
    std::uint32_t folderCountA = 0;
    std::uint32_t folderCountB = 0;
    std::uint32_t progress1Done = 0;
    std::uint32_t progress1Total = 0;
    std::uint32_t progress2Done = 0;
    std::uint32_t progress2Total = 0;
    bool valid = false;
};

// A status view's reading of a synchroniser (GetSyncStatus): called once, with the job while the
// job is held between two runs, or with none when no job answered. It reads what it needs of the
// synchroniser and the job during the call; `status` is the queues' summary, filled only when the
// job answered.
class MsgStoreSyncStatusReader {
public:
    virtual ~MsgStoreSyncStatusReader() = default;
    virtual void ReadStatus(MsgStoreSync& sync, MsgStoreSyncJob* job, const MsgStoreSyncStatus& status) = 0;
};

// The kinds of change reported to the synchroniser, of a local object (OfflineObjChanged) or of a
// server one (RemoteObjChanged). The values are those its change signals carry.
enum class OfflineChange : int {
    kCreated = 0,
    kModified = 1,
    kDeleted = 2,
    kContentModified = 3,   // a folder received messages
    kSyncLevelChanged = 4,  // a folder's synchronisation level changed
    kSelected = 5,          // a folder the user looks at: synchronised first
    kClosed = 6,            // a message somebody held open was closed
    kNotChanged = 7,
    kFlagsModified = 8,  // a server message's flags (read state, follow-up) alone changed
};

// The messages the synchroniser carried, by what became of them (MsgStoreSync::CountMessages).
enum class SyncCount : int {
    kUploaded = 0,      // a local message new or changed, written to the server
    kDownloaded = 1,    // a server message new or changed, written to the local store
    kDeleted = 2,       // a message deleted on one side because it was deleted on the other
    kConflictCopy = 3,  // the server's version of a message changed on both sides, kept as a copy
};
struct SyncMessageCounts {
    std::uint32_t uploaded = 0;
    std::uint32_t downloaded = 0;
    std::uint32_t deleted = 0;
    std::uint32_t conflictCopies = 0;
};

class MsgStoreSync {
public:
    virtual ~MsgStoreSync() = default;

    // The folder steps count each message they carry; the counts are this synchroniser's since
    // it was made (a profile context's life: one command line's run).
    void CountMessages(SyncCount kind, std::uint32_t count) {
        counts_[static_cast<int>(kind)].fetch_add(count, std::memory_order_relaxed);
    }
    SyncMessageCounts MessageCounts() const {
        SyncMessageCounts counts;
        counts.uploaded = counts_[0].load(std::memory_order_relaxed);
        counts.downloaded = counts_[1].load(std::memory_order_relaxed);
        counts.deleted = counts_[2].load(std::memory_order_relaxed);
        counts.conflictCopies = counts_[3].load(std::memory_order_relaxed);
        return counts;
    }

    // True while the sync job is scheduled.
    virtual bool IsRunning() = 0;
    // When the current run started (seconds); negative when no run was started.
    virtual std::int64_t StartStamp() = 0;
    virtual int RunningJobs() = 0;
    // Its work pool's workers: 0 pauses it.
    virtual int WorkerCount() = 0;
    virtual void SetWorkerCount(int count) = 0;
    virtual void StartSync() = 0;
    // Stops the job and waits for it.
    virtual void StopSync() = 0;
    // A local object changed; the second form names the folder that holds it. Entry IDs are
    // read during the call only; an empty one reports nothing.
    virtual void OfflineObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId) = 0;
    virtual void OfflineObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId, ULONG folderSize,
                                   const BYTE* folderEntryId) = 0;
    // The same for an object of the server store (its server entry IDs).
    virtual void RemoteObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId) = 0;
    virtual void RemoteObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId, ULONG folderSize,
                                  const BYTE* folderEntryId) = 0;
    // Asks the running job to compare a folder's subfolders on both sides, the folder named by
    // its local or its server entry ID; with `child` the ID names a child object of the folder to
    // check rather than the folder itself. Ignored while the synchroniser does not run.
    virtual void CheckOfflineHierarchy(ULONG size, const BYTE* folderEntryId, bool child) = 0;
    virtual void CheckRemoteHierarchy(ULONG size, const BYTE* folderEntryId, bool child) = 0;
    // Asks the running job to compare the whole folder hierarchy on both sides, for a change whose
    // folders cannot be named (a copy or move whose source parent is unknown). Until the job
    // keeps such a request of its own, its next run, started at once, compares every folder.
    virtual void StartFullHierarchySync() { WakeupSyncJob(); }
    // A message was submitted on the server: the profile's outgoing queue is to be read again
    // (the profile's submit-queue flag is raised for the connection checker).
    virtual void SorvanObjectSubmitted() = 0;
    // Has the running job run at once (nothing while it does not run).
    virtual void WakeupSyncJob() = 0;
    // The key fixed each time the synchroniser starts; objects synchronised in this session carry
    // it. 0 before the first start.
    virtual std::uint32_t SessionKey() = 0;
    // Posts to the running job a request to compact the offline folder of that entry ID.
    virtual void CompactOfflineFolder(ULONG size, const BYTE* entryId) = 0;
    // Removes at once from an offline folder what lies outside `syncType`. Until the job that
    // does it exists, nothing is removed and the answer is S_OK.
    [[nodiscard]] virtual HRESULT CompactFolder(LPMAPIFOLDER folder, ULONG syncType) = 0;
    // Asks the running job, at `time` (seconds since 1970), to download again the messages of the
    // offline folder of that entry ID whose download failed. Ignored while the synchroniser does
    // not run or without an ID.
    virtual void RetryDownloadFolder(ULONG size, const BYTE* entryId, std::int64_t time) = 0;
    // False when no status is available.
    virtual bool GetSyncStatus(MsgStoreSyncStatus* status) = 0;
    // Calls reader.ReadStatus once: with the job when one runs and answers within the bound, else
    // with none. True when the job answered. Without a job to ask: no job.
    virtual bool GetSyncStatus(MsgStoreSyncStatusReader& reader) {
        reader.ReadStatus(*this, nullptr, MsgStoreSyncStatus{});
        return false;
    }
    // The run budget (the number of runs still allowed; negative: none) and the drive's setting
    // of it; one atomic 64-bit value. Without a budget of its own: unlimited, settings ignored.
    virtual std::int64_t Budget() const { return INT64_MAX; }
    virtual void SetBudget(std::int64_t budget) { (void)budget; }
    // The cron's id of the job (-1 when none) and the change signals of one side still on their
    // way to it.
    virtual int JobId() const { return -1; }
    virtual int LiveChangeSignals(bool remote) {
        (void)remote;
        return 0;
    }
    // Whether the profile's sync progress window is shown.
    virtual bool IsSyncDialogVisible() = 0;
    // Asks for the profile's sync progress window (nothing where there is none). With `released`
    // false the caller waits until the window lets it go; a negative countdown leaves the
    // window's alone.
    virtual void ShowSyncProgress(bool released, bool automatic, std::int32_t countdown) {
        (void)released;
        (void)automatic;
        (void)countdown;
    }

private:
    std::atomic<std::uint32_t> counts_[4] = {};
};

// The synchroniser of a profile without one: it never runs and keeps only the worker count. A test
// stand-in that answers a few calls otherwise derives from it.
class IdleMsgStoreSync : public MsgStoreSync {
public:
    bool IsRunning() override { return false; }
    std::int64_t StartStamp() override { return -1; }
    int RunningJobs() override { return 0; }
    int WorkerCount() override { return workers_; }
    void SetWorkerCount(int count) override { workers_ = count; }
    void StartSync() override {}
    void StopSync() override {}
    void OfflineObjChanged(OfflineChange, ULONG, const BYTE*) override {}
    void OfflineObjChanged(OfflineChange, ULONG, const BYTE*, ULONG, const BYTE*) override {}
    void RemoteObjChanged(OfflineChange, ULONG, const BYTE*) override {}
    void RemoteObjChanged(OfflineChange, ULONG, const BYTE*, ULONG, const BYTE*) override {}
    void CheckOfflineHierarchy(ULONG, const BYTE*, bool) override {}
    void CheckRemoteHierarchy(ULONG, const BYTE*, bool) override {}
    void SorvanObjectSubmitted() override {}
    void WakeupSyncJob() override {}
    std::uint32_t SessionKey() override { return 0; }
    void CompactOfflineFolder(ULONG, const BYTE*) override {}
    [[nodiscard]] HRESULT CompactFolder(LPMAPIFOLDER, ULONG) override { return S_OK; }
    void RetryDownloadFolder(ULONG, const BYTE*, std::int64_t) override {}
    bool GetSyncStatus(MsgStoreSyncStatus*) override { return false; }
    bool IsSyncDialogVisible() override { return false; }
    std::int64_t Budget() const override { return budget_.load(std::memory_order_acquire); }
    void SetBudget(std::int64_t budget) override { budget_.store(budget, std::memory_order_release); }

private:
    std::atomic<int> workers_{0};
    std::atomic<std::int64_t> budget_{INT64_MAX};
};

// Whether the sync progress window of the context's profile is shown.
bool IsSyncDialogVisible(ProfileContext& context);

}  // namespace sorvan
