/*
 * Keeps an offline store and its server store in step, one small step per cron run. Run takes the
 * waiting signals and calls Execute, which needs the store's lock file and the profile lock; it
 * then advances one queue of the SyncEngine or moves the state machine on, from engine work to new
 * folders to completion, where the job parks itself until it is woken. The process that gets the
 * lock file also opens the pipe for changes from other processes, while a job without it still
 * answers status requests and forwards remote signals. SyncJobInit must succeed before the first
 * run, because Execute uses the engine unchecked.
 */
#include "mapi/offline/sync/msg_store_sync_job.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/core/errors.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "lib/base/thread/thread.h"
#include "mapi/offline/sync/ipc_processing_thread.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/sync/sync_progress_display.h"
#include "mapi/offline/sync/sync_signals.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/scoped_profile_lock.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win32/crash_point.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/sync.h"

namespace sorvan {

namespace {

constexpr ULONG kTreeValidityTag = 0x32DC0003;  // PR_TREE_VALIDITY of the server store

// Indexed by Counter: SyncJobInit registers entry i for counter i, so a new counter needs its name
// at the same position. HandleChange adds a change kind from 0 to 6 to kObjCreated, so the seven
// counters that start there must stay together and in the order of the kinds.
const char* const kCounterNames[MsgStoreSyncJob::kCounterCount] = {"execute",
                                                                   "signal",
                                                                   "disabled",
                                                                   "ipcLocked",
                                                                   "retryAll",
                                                                   "objCreated",
                                                                   "objModified",
                                                                   "objDeleted",
                                                                   "objContentModified",
                                                                   "objSyncLevelModified",
                                                                   "objSelected",
                                                                   "objClosed",
                                                                   "objNotChanged",
                                                                   "hierarchyCheck",
                                                                   "contentScan",
                                                                   "compact",
                                                                   "syncSearch",
                                                                   "retryDownload",
                                                                   "syncFolderNow",
                                                                   "syncStatus",
                                                                   "syncDetailedStatus",
                                                                   "submitMsg",
                                                                   "fullSync"};

const char* const kStepCounterNames[MsgStoreSyncJob::kStepCounterCount] = {"msgStoreProps",
                                                                           "msgStoreHierarchy",
                                                                           "folderProps",
                                                                           "folderHierarchy",
                                                                           "folderContent",
                                                                           "msgProps",
                                                                           "init",
                                                                           "startContentSync",
                                                                           "downloadNewMsg",
                                                                           "downloadModifiedMsg",
                                                                           "downloadDeletedMsg",
                                                                           "uploadCopyMsg",
                                                                           "uploadNewMsg",
                                                                           "uploadModifiedMsg",
                                                                           "uploadDeletedMsg",
                                                                           "setWrappedProps",
                                                                           "checkContent",
                                                                           "deepScan",
                                                                           "finalizeDeepScan",
                                                                           "updateSyncType",
                                                                           "updateLocalContent",
                                                                           "checkNewRemoteMsg"};

// The short id of an entry ID for log prefixes (0 for none).
constexpr int kChangeContentModified = static_cast<int>(OfflineChange::kContentModified);
// The kinds are held as int because a signal's Kind() is compared as an int below.
constexpr int kChangeLevelModified = static_cast<int>(OfflineChange::kSyncLevelChanged);
constexpr int kChangeSelected = static_cast<int>(OfflineChange::kSelected);
constexpr int kChangeClosed = static_cast<int>(OfflineChange::kClosed);
constexpr int kChangeNone = static_cast<int>(OfflineChange::kNotChanged);

std::uint32_t Short(const std::vector<BYTE>& id) {
    return id.empty() ? 0 : HashEntryId(static_cast<ULONG>(id.size()), id.data());
}

std::uint32_t LocalShort(GenericSyncObject* object) {
    return object != nullptr ? object->GetLocalShortId() : 0;
}

std::uint32_t RemoteShort(GenericSyncObject* object) {
    return object != nullptr ? object->GetRemoteShortId() : 0;
}

// HandleSelected asks for both sides, because the totals of a folder are known only then.
// HandleChange is content with either side, because one scanned side is enough for a change to
// matter.
bool ScannedBoth(GenericSyncObject* object) {
    return object->IsLocalScanned() && object->IsRemoteScanned();
}

bool ScannedEither(GenericSyncObject* object) {
    return object->IsLocalScanned() || object->IsRemoteScanned();
}

// The parent folder's entry ID of a folder of `store`; empty when it cannot be opened or read
// (*error: the failure).
std::vector<BYTE> ParentOf(IMsgStore* store, const std::vector<BYTE>& folder, HRESULT* error) {
    *error = MAPI_E_NOT_FOUND;
    // The error is preset to MAPI_E_NOT_FOUND, so a missing store or an empty ID also leaves a
    // failure code that FindChanged can log.
    if (store == nullptr || folder.empty()) {
        return {};
    }
    ULONG type = 0;
    IMAPIProp* opened = nullptr;
    *error = store->OpenEntry(static_cast<ULONG>(folder.size()),
                              reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(folder.data())), nullptr, 0,
                              &type, reinterpret_cast<LPUNKNOWN*>(&opened));
    if (FAILED(*error) || opened == nullptr) {
        return {};
    }
    LPSPropValue value = nullptr;
    *error = HrGetOneProp(opened, PR_PARENT_ENTRYID, &value);
    std::vector<BYTE> parent;
    // The ID is copied out before the property buffer is freed. If the property cannot be read,
    // the parent stays empty and *error holds the reason.
    if (SUCCEEDED(*error) && value != nullptr) {
        parent.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    opened->Release();
    return parent;
}

}  // namespace

// ---- SyncEngine ----

SyncEngine::~SyncEngine() {
    // The queues are emptied before the pool, so none of them still refers to an object when the
    // pool lets go of it.
    propertiesQueue.Clear();
    hierarchyQueue.Clear();
    contentQueue.Clear();
    propertiesErrorQueue.Clear();
    hierarchyErrorQueue.Clear();
    contentErrorQueue.Clear();
    pool.Clear();
}

// Runs one step of the first queue that has work, in the order hierarchy, properties, content. The
// choice is made anew on each call, so a folder pushed to the hierarchy queue during a long
// content pass is handled before the next content step. False with all three queues empty tells
// Execute to move on to the new folders.
bool SyncEngine::Step() {
    if (hierarchyQueue.Count() > 0) {
        return RunQueueStep(this, kSyncStepHierarchy, &hierarchyQueue, &hierarchyErrorQueue);
    }
    if (propertiesQueue.Count() > 0) {
        return RunQueueStep(this, kSyncStepProps, &propertiesQueue, &propertiesErrorQueue);
    }
    if (contentQueue.Count() > 0) {
        return RunQueueStep(this, kSyncStepContent, &contentQueue, &contentErrorQueue);
    }
    return false;
}

// ---- MsgStoreSyncJob ----

MsgStoreSyncJob::MsgStoreSyncJob(StoreSynchroniser* synchroniser, SyncJobParts* parts,
                                 IMsgStore* wrapperStore, IMsgStore* offlineStore, IMsgStore* remoteStore)
    : synchroniser_(synchroniser),
      parts_(parts),
      wrapperStore_(wrapperStore),
      offlineStore_(offlineStore),
      remoteStore_(remoteStore) {}

MsgStoreSyncJob::~MsgStoreSyncJob() {
    // The reader first: it hands signals to this job's cron, and the pipe's name must be free
    // before the lock goes to the next owner.
    StopPipe();
    mapiProfiler_.Init(nullptr);
    listeners_.Clear();
    // The engine is deleted while the store lock is still held, so the next owner cannot begin
    // while this job's sync objects exist.
    delete engine_;
    engine_ = nullptr;
    if (storeLockFd_ >= 0) {
        // Closing the only descriptor of the lock file releases the lock for the next process.
        ::close(storeLockFd_);
        storeLockFd_ = -1;
        storeLockOwned_.store(false, std::memory_order_release);
    }
}

// For example, "/data/a.pst" gives "/data/a.pst.sync.lock". An empty path gives an empty result,
// which TakeStoreLock reads as a store that nobody else can open.
std::string MsgStoreSyncJob::StoreLockPath(const std::string& storePath) {
    return storePath.empty() ? std::string() : storePath + ".sync.lock";
}

// The cron's clock, the same one that due times are measured against. A time from another clock
// must not be mixed into SetDueTime.
std::int64_t MsgStoreSyncJob::Now() {
    return synchroniser_->SyncCron().Now();
}

ProfileContext* MsgStoreSyncJob::Context() const {
    return synchroniser_ != nullptr ? &synchroniser_->Context() : nullptr;
}

// Returns 0, or -1 with the last error set. A failure deletes the engine and sets it back to null,
// so the call may be repeated; after a success a second call is refused with ERROR_ALREADY_EXISTS
// and changes nothing.
int MsgStoreSyncJob::SyncJobInit() {
    if (engine_ != nullptr) {
        LogWarning("SyncJobInit: already initialized");
        ::SetLastError(ERROR_ALREADY_EXISTS);
        return -1;
    }
    profiler_.Reset();
    for (int i = 0; i < kCounterCount; ++i) {
        counterIds_[i] = profiler_.RegisterCounter(kCounterNames[i]);
    }
    mapiProfiler_.Init(&profiler_);
    for (int i = 0; i < kStepCounterCount; ++i) {
        stepCounterIds_[i] = profiler_.RegisterCounter(kStepCounterNames[i]);
    }
    engine_ = new SyncEngine(this);
    // A wrapper store that does not implement the listener interface is left out. The registration
    // comes before the first object enters the pool.
    if (auto* listener = dynamic_cast<GenericSyncObjectPoolListener*>(wrapperStore_); listener != nullptr) {
        engine_->pool.AddListener(listener);
    }
    // Without parts there is no store object and the initialisation fails. BuildRemoteFolderList
    // below relies on this, since it uses parts_ without a check.
    GenericSyncObject* store = parts_ != nullptr ? parts_->CreateStoreObject(*this) : nullptr;
    if (store == nullptr) {
        LogWarning("SyncJobInit: initialization failed");
        delete engine_;
        engine_ = nullptr;
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    BuildRemoteFolderList();
    // When Add fails, the object still belongs to this method, which therefore deletes it.
    // SyncJobAddNewObject follows the same rule.
    if (engine_->pool.Add(store, false) != 0) {
        LogWarning("SyncJobInit: initialization failed");
        delete store;
        delete engine_;
        engine_ = nullptr;
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    state_.store(kSyncEngineInitial, std::memory_order_release);
    hierarchySyncPending = true;
    fullSyncPending = true;
    // Only the hierarchy queue is filled at first. NewFolderStep fills the properties and content
    // queues once the hierarchy pass is through, when the pool holds the folders that pass has
    // found.
    PushAll(engine_->hierarchyQueue);
    remoteTreeValidity = ReadTreeValidity();
    LogDebug("SyncJobInit: initialization successfull (remoteTreeValidity=%08X)", remoteTreeValidity);
    return 0;
}

// 0xFFFFFFFF stands for "not known": no server store, or a property that could not be read.
// Restart treats a stored value of this kind as changed, so a server that cannot tell its validity
// gets a full hierarchy pass on each restart.
ULONG MsgStoreSyncJob::ReadTreeValidity() {
    if (remoteStore_ == nullptr) {
        return 0xFFFFFFFF;
    }
    LPSPropValue value = nullptr;
    ULONG validity = 0xFFFFFFFF;
    if (SUCCEEDED(HrGetOneProp(remoteStore_, kTreeValidityTag, &value)) && value != nullptr) {
        validity = value->Value.ul;
    }
    MAPIFreeBuffer(value);
    return validity;
}

void MsgStoreSyncJob::PushAll(SyncQueue& queue) {
    (void)engine_->pool.PushAllBack(&queue);
}

// Counts an event that has no duration of its own: Enter is followed at once by Leave.
void MsgStoreSyncJob::Count(Counter counter) {
    profiler_.Enter(counterIds_[counter]);
    profiler_.Leave(0);
}

// One cron run, which also decides when the next one comes. The due time is parked on a stop
// request and otherwise preset to one second after the start. Execute then replaces it with 1 when
// it gets as far as a step, and CompletionStep parks the job when the round is done.
void MsgStoreSyncJob::Run() {
    WorkPoolThread* worker = synchroniser_->SyncCron().CurrentWorker();
    if (StopRequestSet() || (worker != nullptr && worker->StopRequested())) {
        LogDebug("SyncJobExecute: stop requested");
        SetDueTime(kCronParked);
        return;
    }
    // "A second later" counts from the run's start: a clock that moves during the run (a test
    // stepping it once the run has said what it did) must not push the next run further away.
    runStart_ = Now();
    // A run that ends early for any reason keeps the job scheduled, a second later.
    SetDueTime(runStart_ + 1);
    if (synchroniser_->WorkerCount() == 0) {
        return;  // paused (the connection checker waits for RunningJobs to reach 0)
    }
    synchroniser_->SetRunning(true);
    // The result tells whether this call installed the profiler, and only then is it cleared at
    // the end. HandleSignal keeps the same rule, so neither clears a profiler that it did not
    // install.
    const bool installed = SetThreadMapiProfiler(&mapiProfiler_);
    // The loop takes signals until none is waiting, so Execute works on queues that already
    // reflect them, for instance with a newly selected folder at the front.
    while (TakeSignal(true)) {
    }
    win32::CrashPoint("SyncJobExecute.start");
    {
        SyncProfilerScope execute(&profiler_, counterIds_[kExecute]);
        Execute();
    }
    if (installed) {
        ClearThreadMapiProfiler();
    }
    synchroniser_->SetRunning(false);
}

// Makes one attempt without waiting; Execute comes back a second later after a refusal. Once
// gained, the lock is kept until the destructor, and later calls return at the first check.
bool MsgStoreSyncJob::TakeStoreLock() {
    if (storeLockOwned_.load(std::memory_order_acquire)) {
        return true;
    }
    if (storeLockFd_ < 0) {
        const std::string path = StoreLockPath(synchroniser_->Context().GetPstFilePath());
        // A store without a file has nothing to lock, so the job counts as owner at once. No pipe
        // is opened in this case.
        if (path.empty()) {
            storeLockOwned_.store(true, std::memory_order_release);  // nothing to share
            return true;
        }
        // The descriptor is kept after a refusal, so the next attempt only repeats flock and does
        // not open the file again.
        storeLockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (storeLockFd_ < 0) {
            LogWarning("SyncJobExecute: unable to open %s: %s", path.c_str(), std::strerror(errno));
            return false;
        }
    }
    // An open file description of its own, so that two jobs of one process exclude each other
    // too; the lock stays with the description until the job closes it (or the process dies).
    if (::flock(storeLockFd_, LOCK_EX | LOCK_NB) != 0) {
        // Only EWOULDBLOCK means that somebody else holds the lock. Another flock error also ends
        // the attempt but does not mark the lock as refused.
        storeLockRefused_.store(errno == EWOULDBLOCK, std::memory_order_release);
        return false;
    }
    storeLockRefused_.store(false, std::memory_order_release);
    // Ownership is published before the pipe opens. HandleSignal forwards remote signals while the
    // job is not the owner, so a signal that came in over the pipe before this store could be sent
    // out again instead of being handled.
    storeLockOwned_.store(true, std::memory_order_release);
    LogInfo("SyncJobExecute: PST lock acquired");
    win32::CrashPoint("SyncJobExecute.locked");
    StartPipe();
    return true;
}

// Needs parts_, which the callers make sure of: SyncJobInit has already created the store object
// with it, and Restart and HandleFullSync test it first. A count of 0 leaves the expected number
// in the context as it was.
void MsgStoreSyncJob::BuildRemoteFolderList() {
    parts_->BuildRemoteFolderList(*this);
    ProfileContext* context = Context();
    if (const std::uint32_t count = parts_->RemoteFolderCount(*this); count != 0 && context != nullptr) {
        context->SetExpectedFolderCount(count);
    }
}

void MsgStoreSyncJob::StartPipe() {
    const std::string name = synchroniser_->Context().GetIpcPipeName();
    // Without a pipe name there is nothing to serve. The second test keeps a pipe that is already
    // open from being replaced, which would lose its handle.
    if (name.empty() || pipe_ != INVALID_HANDLE_VALUE) {
        return;
    }
    pipe_ =
        CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                         1, kIpcMessageMax, kIpcMessageMax, NMPWAIT_USE_DEFAULT_WAIT, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) {
        // Synchronisation goes on; the other processes' changes wait for the next full scan.
        LogWarning("SyncJobExecute: unable to create IPC pipe %s: %s", name.c_str(), GetLastErrorText());
        return;
    }
    // A manual-reset event, initially not set. Once Stop has set it, it stays set, so a reader
    // that begins to wait only afterwards still sees the request.
    pipeStop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    (void)win32::SetNamedPipeStopEvent(pipe_, pipeStop_);
    ipcThread_ = std::make_unique<IPCProcessingThread>(synchroniser_, pipe_, pipeStop_);
    if (!ipcThread_->Start()) {
        LogWarning("SyncJobExecute: unable to start IPC thread");
        ipcThread_.reset();
        return;
    }
    // Set last, so the flag is true only while a reader thread has really been started.
    servesPipe_.store(true, std::memory_order_release);
}

// Can be called when nothing was started, since each part is tested first. The order matters: the
// flag is withdrawn, then the reader is joined, and only then are the handles closed.
void MsgStoreSyncJob::StopPipe() {
    servesPipe_.store(false, std::memory_order_release);
    if (ipcThread_ != nullptr) {
        // The stop event ends the reader whatever the pipe holds: a stop message could not reach
        // it while another writer holds the pipe's one instance.
        ipcThread_->Stop();
        LogDebug("MsgStoreSyncJob: IPC pipe signaled to close");
        ipcThread_.reset();
    }
    // The reader waits on both handles, so they are closed only after its thread has ended.
    if (pipe_ != INVALID_HANDLE_VALUE) {
        (void)CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }
    if (pipeStop_ != nullptr) {
        (void)CloseHandle(pipeStop_);
        pipeStop_ = nullptr;
    }
}

// Does one unit of work. The checks run from budget to store lock to postponed wakeup, and each
// refusal is counted and tried again one second after the start of the run. Past them, the state
// picks an engine step, a new-folder step or the completion.
void MsgStoreSyncJob::Execute() {
    if (synchroniser_->SpendBudget() < 0) {
        Count(kDisabled);
        SetDueTime(runStart_ + 1);
        return;
    }
    if (!TakeStoreLock()) {
        Count(kIpcLocked);
        LogDebug("SyncJobExecute: PST locked by another process (ipcLocked)");
        SetDueTime(runStart_ + 1);
        return;
    }
    ProfileContext& context = synchroniser_->Context();
    if (context.SetSyncWakeupPostponed()) {
        Count(kDisabled);
        LogDebug("SyncJobExecute: folder sync disabled");
        SetDueTime(runStart_ + 1);
        return;
    }
    ScopedProfileLock lock(context, false);
    struct LockMark {
        // Declared after the profile lock and therefore destroyed before it: contextLocked_ is
        // false again before the lock is released, on every return path. SleepUnlocked depends on
        // the flag never claiming a lock that is already gone.
        bool& marked;
        ~LockMark() { marked = false; }
    } mark{contextLocked_};
    contextLocked_ = true;
    // Remove sets this flag when an object that held the remote delete lock leaves the job.
    if (remoteDeletesCheck) {
        ReleaseRemoteDeletes();
    }
    // An absolute time, not a delay: 1 lies before the runStart_ + 1 that Run preset, so the job
    // is due again at once. CompletionStep overrides it when nothing is left to do.
    SetDueTime(1);
    // Hierarchy work may always run, but properties and content wait while new folders are listed.
    // With three objects in the content queue, an empty hierarchy queue and one new local folder,
    // Step is skipped, NewFolderStep checks the folder and goes back to the engine state, and the
    // content goes on in the next run.
    const bool mayRunEngine = engine_->hierarchyQueue.Count() > 0 ||
                              (newLocalFolders.Count() == 0 && newRemoteFolders.Count() == 0);
    switch (state_.load(std::memory_order_acquire)) {
        case kSyncEngineInitial:
        case kSyncEngine: {
            const bool initial = State() == kSyncEngineInitial;
            if (mayRunEngine && engine_->Step()) {
                win32::CrashPoint("SyncJobExecute.step");
                return;
            }
            LogDebug(initial ? "SyncJobExecute: switch to SYNC_NEW_FOLDERS_INITIAL state"
                             : "SyncJobExecute: switch to SYNC_NEW_FOLDERS state");
            state_.store(initial ? kSyncNewFoldersInitial : kSyncNewFolders, std::memory_order_release);
            // The first new-folder step is done in the same run as the change of state, so a
            // switch does not cost a run of its own.
            NewFolderStep();
            return;
        }
        case kSyncNewFoldersInitial:
        case kSyncNewFolders:
            NewFolderStep();
            return;
        default:
            CompletionStep();
            return;
    }
}

void MsgStoreSyncJob::ReleaseRemoteDeletes() {
    // Cleared here: kept set, every later run would let the held-back folders go again while
    // another folder holds the lock anew, and they would take turns in the queues without
    // end. Each folder looks at the pool itself before it applies a server deletion.
    remoteDeletesCheck = false;
    for (std::int32_t i = 0; i < engine_->pool.GetCount(); ++i) {
        GenericSyncObject* object = engine_->pool.AtLocalIndex(i);
        // An object that had deletions held back goes into both queues, since the deletions may
        // concern its messages as well as its subfolders.
        if (object->ReleaseRemoteDeletes()) {
            LogDebug("SyncJobExecute: enable remote deletes [FLEID=%08X; FREID=%08X]",
                     object->GetLocalShortId(), object->GetRemoteShortId());
            (void)engine_->contentQueue.PushBack(object, false, false);
            (void)engine_->hierarchyQueue.PushBack(object, false, false);
        }
    }
}

// Returns to the engine state that belongs to the current new-folder state, so a detour through
// the new folders does not end the initial phase early.
void MsgStoreSyncJob::GoBack() {
    state_.store(State() == kSyncNewFoldersInitial ? kSyncEngineInitial : kSyncEngine,
                 std::memory_order_release);
}

// Checks at most one new folder per run, local ones before remote ones, and then returns to the
// engine, so that what the check has queued is worked off first. With both lists empty the pass is
// over, and the initial flag and hierarchySyncPending decide what follows.
void MsgStoreSyncJob::NewFolderStep() {
    const bool initial = State() == kSyncNewFoldersInitial;
    const char* target = initial ? "SYNC_ENGINE_INITIAL" : "SYNC_ENGINE";
    // Both flags are needed. A parent that was missing may be among the objects just added, so the
    // whole hierarchy is walked again and the lists are dropped. With no object added, another
    // walk would meet the same pool, and restarting on parentMissing alone could go on without
    // end.
    if (objectsAdded && parentMissing) {
        newLocalFolders.Clear();
        newRemoteFolders.Clear();
        PushAll(engine_->hierarchyQueue);
        objectsAdded = false;
        parentMissing = false;
        LogDebug("SyncJobExecute: restart hierarchy sync; switch to %s state", target);
        GoBack();
        return;
    }
    for (const bool local : {true, false}) {
        EntryIdList& list = local ? newLocalFolders : newRemoteFolders;
        if (list.Count() == 0) {
            continue;
        }
        ULONG size = 0;
        const BYTE* id = nullptr;
        std::vector<BYTE> copy;
        if (SUCCEEDED(list.GetAt(0, &size, &id)) && id != nullptr) {
            copy.assign(id, id + size);  // the check may change the list
        }
        (void)list.RemoveAt(0);  // the list is not empty
        // The entry is already off the list, so the check may add entries, and one that fails is
        // not taken up again from here. An entry that could not be read is passed on with size 0.
        if (parts_ != nullptr) {
            local ? parts_->CheckNewLocalFolder(*this, static_cast<ULONG>(copy.size()), copy.data())
                  : parts_->CheckNewRemoteFolder(*this, static_cast<ULONG>(copy.size()), copy.data());
        }
        LogDebug("SyncJobExecute: new %s folder %s=%08X; switch to %s state", local ? "local" : "remote",
                 local ? "FLEID" : "FREID", HashEntryId(static_cast<ULONG>(copy.size()), copy.data()),
                 target);
        GoBack();
        return;
    }
    objectsAdded = false;
    ProfileContext& context = synchroniser_->Context();
    // First of the two ends in the initial phase: the hierarchy is complete, so properties and
    // content are queued for all objects and the initial engine state runs again. The next time
    // the queues are empty, hierarchySyncPending is false and the branch below closes the phase.
    if (initial && hierarchySyncPending) {
        context.CountSyncRun(false);
        PushAll(engine_->propertiesQueue);
        PushAll(engine_->contentQueue);
        hierarchySyncPending = false;
        LogDebug("SyncJobExecute: hierarchy sync completed; switch to SYNC_ENGINE_INITIAL state");
        state_.store(kSyncEngineInitial, std::memory_order_release);
        return;
    }
    // Second end of the initial phase: the full sync is counted and the job leaves the initial
    // states for good. A further hierarchy pass is queued at once, and it ends in CompletionStep
    // instead of here.
    if (initial) {
        PushAll(engine_->hierarchyQueue);
        state_.store(kSyncEngine, std::memory_order_release);
        hierarchySyncPending = true;
        context.CountSyncRun(true);
        LogDebug("SyncJobExecute: full sync completed; switch to SYNC_ENGINE state");
        return;
    }
    LogDebug("SyncJobExecute: switch to SYNC_ENGINE state");
    state_.store(kSyncEngine, std::memory_order_release);
    CompletionStep();
}

// Called twice in a normal round. The first call, with hierarchySyncPending set, queues the
// content and the failed objects and returns with the due time still at 1. The second call comes
// when those queues have run dry; it counts the full sync and parks the job.
void MsgStoreSyncJob::CompletionStep() {
    ProfileContext& context = synchroniser_->Context();
    if (hierarchySyncPending) {
        context.CountSyncRun(false);
        // Properties are queued for all objects only if the server's tree validity has changed;
        // otherwise the round goes straight on to content.
        if (treeValidityChanged) {
            LogDebug("SyncJobExecute: hierarchy sync completed and tree validity changed");
            PushAll(engine_->propertiesQueue);
        } else {
            LogDebug("SyncJobExecute: hierarchy sync completed");
        }
        PushAll(engine_->contentQueue);
        (void)RetryErrorQueue(engine_, &engine_->propertiesErrorQueue, &engine_->propertiesQueue);
        (void)RetryErrorQueue(engine_, &engine_->hierarchyErrorQueue, &engine_->hierarchyQueue);
        (void)RetryErrorQueue(engine_, &engine_->contentErrorQueue, &engine_->contentQueue);
        hierarchySyncPending = false;
        fullSyncPending = true;
        const int interval = static_cast<int>(context.SyncInterval());
        // A negative interval turns the timed restart off. The signal it schedules otherwise leads
        // to Restart, which opens the next round.
        if (interval >= 0) {
            (void)synchroniser_->SyncCron().SignalAfter(Id(), interval, new MsgStoreRetrySignal());
        }
        return;
    }
    if (fullSyncPending) {
        context.CountSyncRun(true);
        LogDebug("SyncJobExecute: full sync completed");
        fullSyncPending = false;
    }
    SetDueTime(kCronParked);
    // While forwarded signals are still alive the job is parked all the same, but the objects are
    // not told that the round is complete.
    if (synchroniser_->LiveRemoteSignals() != 0) {
        LogInfo("SyncJobExecute: sync round completed with pending signals");
        return;
    }
    for (std::int32_t i = 0; i < engine_->pool.GetCount(); ++i) {
        engine_->pool.AtLocalIndex(i)->SyncRoundCompleted(engine_);
    }
    LogInfo("SyncJobExecute: sync round completed");
    win32::CrashPoint("SyncJobExecute.roundCompleted");
    profiler_.SetLastDump(0);
}

// Opens a new round after a retry signal. The hierarchy is queued only if the server's tree
// validity differs from the remembered one. In both cases hierarchySyncPending is set, so
// CompletionStep queues the content and retries the failed objects even when no hierarchy work was
// needed.
void MsgStoreSyncJob::Restart() {
    SyncProfilerScope retry(&profiler_, counterIds_[kRetryAll]);
    const ULONG validity = ReadTreeValidity();
    // With 5 stored and 5 read the tree counts as unchanged. With 0xFFFFFFFF stored it counts as
    // changed even if the same value is read again, because an unknown validity proves nothing.
    if (validity != remoteTreeValidity || remoteTreeValidity == 0xFFFFFFFF) {
        LogInfo("SyncJobSignal[restart]: remote tree validity changed from %08X to %08X", remoteTreeValidity,
                validity);
        treeValidityChanged = true;
        remoteTreeValidity = validity;
        if (parts_ != nullptr) {
            parts_->UpdateSpecialFolders(*this);
        }
        PushAll(engine_->hierarchyQueue);
        if (parts_ != nullptr) {
            BuildRemoteFolderList();
        }
    } else {
        LogInfo("SyncJobSignal[restart]: remote tree validity remained %08X", validity);
        treeValidityChanged = false;
    }
    for (std::int32_t i = 0; i < engine_->pool.GetCount(); ++i) {
        // The flag is false for this timed restart and true where a sync was asked for explicitly,
        // in HandleFullSync and SyncFolderNow.
        engine_->pool.AtLocalIndex(i)->SyncRetryStarting(engine_, false);
    }
    hierarchySyncPending = true;
    SetDueTime(1);
}

// Sorts signals by who may answer them. Status and object-state requests are answered from this
// job's own engine; anything else is handled only by the owner of the store lock. A job that is
// not the owner forwards remote signals and drops other kinds. Before SyncJobInit has succeeded
// every signal is dropped.
void MsgStoreSyncJob::HandleSignal(ACastable* signal) {
    if (engine_ == nullptr || signal == nullptr) {
        return;
    }
    const bool installed = SetThreadMapiProfiler(&mapiProfiler_);
    {
        SyncProfilerScope counted(&profiler_, counterIds_[kSignal]);
        ScopedProfileLock lock(synchroniser_->Context(), false);
        if (auto* request = sorvan::CastTo<SyncStatusRequest>(signal); request != nullptr) {
            // Answered by every process, owner of the store or not.
            SyncProfilerScope status(
                &profiler_, counterIds_[request->reader != nullptr ? kSyncDetailedStatus : kSyncStatus]);
            FillStatus(request);
        } else if (auto* states = sorvan::CastTo<SyncObjectStatesRequest>(signal); states != nullptr) {
            FillObjectStates(states);
        } else if (!OwnsStoreLock()) {
            if (auto* remote = sorvan::CastTo<RemoteMsgStoreSyncSignal>(signal); remote != nullptr) {
                (void)synchroniser_->SendRemoteSignal("SyncJobSignal", *remote);
            }
        } else {
            HandleOwnedSignal(signal);
        }
    }
    if (installed) {
        ClearThreadMapiProfiler();
    }
}

// A selection arrives as an ObjectChangedSignal too, but is split off by its kind: it only
// reorders the content queue, whereas the other kinds add work.
void MsgStoreSyncJob::HandleOwnedSignal(ACastable* signal) {
    if (sorvan::CastTo<MsgStoreRetrySignal>(signal) != nullptr) {
        Restart();
    } else if (auto* changed = sorvan::CastTo<ObjectChangedSignal>(signal); changed != nullptr) {
        if (changed->Kind() == kChangeSelected) {
            HandleSelected(*changed);
        } else {
            HandleChange(*changed);
        }
    } else if (auto* folder = sorvan::CastTo<GenericFolderSignal>(signal); folder != nullptr) {
        HandleFolderSignal(*folder);
    } else if (sorvan::CastTo<FullSyncSignal>(signal) != nullptr) {
        HandleFullSync();
    } else {
        LogWarning("SyncJobSignal: unknown signal received");
    }
}

// Changes only a parked due time. A job that is already scheduled keeps its time, so a stream of
// changes cannot keep pushing the next run back.
void MsgStoreSyncJob::WakeIfIdle() {
    if (DueTime() == kCronParked) {
        SetDueTime(Now() + 1);
    }
}

// Finds the sync object a change belongs to and fills the log prefix on every path, also when the
// result is null. The folder's ID takes precedence over the item's, because messages have no sync
// object of their own here. For a child folder the object wanted is that of its parent.
GenericSyncObject* MsgStoreSyncJob::FindChanged(ObjectChangedSignal& signal, std::string* prefix) {
    const std::vector<BYTE>& first =
        signal.FolderEntryId().empty() ? signal.EntryId() : signal.FolderEntryId();
    char text[160];
    if (first.empty()) {
        *prefix = "SyncJobSignal[noObj]";
        return nullptr;
    }
    const bool remote = signal.Remote();
    // An empty ID finds nothing, so an unsuccessful ParentOf can be passed in without a test.
    const auto find = [this](bool byRemote, const std::vector<BYTE>& id) -> GenericSyncObject* {
        if (id.empty()) {
            return nullptr;
        }
        const auto size = static_cast<ULONG>(id.size());
        return byRemote ? engine_->pool.FindByRemoteId(size, id.data())
                        : engine_->pool.FindByLocalId(size, id.data());
    };
    if (!signal.Child()) {
        std::snprintf(text, sizeof text,
                      remote ? "SyncJobSignal[remoteObj; FREID=%08X]" : "SyncJobSignal[localObj; FLEID=%08X]",
                      Short(first));
        *prefix = text;
        return find(remote, first);
    }
    // A child folder names its parent's sync object: through the child's own side first, then
    // through its counterpart on the other side.
    const char* side = remote ? "childRemoteObj" : "childLocalObj";
    std::snprintf(text, sizeof text, "SyncJobSignal[%s; %s=%08X]", side, remote ? "CREID" : "CFLEID",
                  Short(first));
    *prefix = text;
    HRESULT error = S_OK;
    std::vector<BYTE> parent = ParentOf(remote ? remoteStore_ : offlineStore_, first, &error);
    if (!parent.empty()) {
        std::snprintf(text, sizeof text, "SyncJobSignal[%s; %s=%08X; %s=%08X]", side,
                      remote ? "CFREID" : "CFLEID", Short(first), remote ? "FREID" : "FLEID", Short(parent));
        *prefix = text;
        return find(remote, parent);
    }
    // The child could not be opened on its own side, for instance because it was deleted on the
    // server. If the child is still in the pool, its object knows the ID on the other side; that
    // folder's parent is read from the other store, and the parent's object is then looked up by
    // the other side's ID, hence !remote.
    GenericSyncObject* child = find(remote, first);
    ULONG otherSize = 0;
    const BYTE* otherId = nullptr;
    const bool mapped = child != nullptr &&
                        (remote ? child->GetLocalEntryId(&otherSize, &otherId)
                                : child->GetRemoteEntryId(&otherSize, &otherId)) == 0 &&
                        otherId != nullptr;
    if (!mapped) {
        LogWarning(remote ? "%s: unable to open child remote folder: %s; parent sync object not found using "
                            "local parent"
                          : "%s: unable to open child local folder: %s; parent sync object not found using "
                            "remote parent",
                   prefix->c_str(), ErrorTextOf(error));
        return nullptr;
    }
    // Copied out of the child object, whose memory the pointer refers to, before the other store
    // is called.
    const std::vector<BYTE> other(otherId, otherId + otherSize);
    HRESULT otherError = S_OK;
    const std::vector<BYTE> otherParent = ParentOf(remote ? offlineStore_ : remoteStore_, other, &otherError);
    GenericSyncObject* found = find(!remote, otherParent);
    LogWarning(
        found != nullptr
            ? "%s: unable to open child folder: %s; sync object found using the other side's parent"
            : "%s: unable to open child folder: %s; sync object not found using the other side's parent",
        prefix->c_str(), ErrorTextOf(error));
    return found;
}

// Turns a change into queue entries and a due time. A folder ID in the signal means a change to an
// item inside that folder; without one, the kind chooses between hierarchy, content and
// properties. The hierarchy check is the one case that goes on without an object.
void MsgStoreSyncJob::HandleChange(ObjectChangedSignal& signal) {
    const int kind = signal.Kind();
    const bool content = !signal.FolderEntryId().empty();
    // The first matching line wins: a change with a folder ID counts as a content scan whatever
    // its kind, unless it is the hierarchy check. Without a folder ID, kind 2 gives kObjCreated +
    // 2. Kinds outside 0 to 6 that are not kFlagsModified fall back to the general signal counter.
    const Counter counter = kind == kChangeNone       ? kHierarchyCheck
                            : content                 ? kContentScan
                            : (kind >= 0 && kind < 7) ? static_cast<Counter>(kObjCreated + kind)
                            : kind == static_cast<int>(OfflineChange::kFlagsModified) ? kObjModified
                                                                                      : kSignal;
    SyncProfilerScope counted(&profiler_, counterIds_[counter]);
    std::string prefix;
    GenericSyncObject* object = FindChanged(signal, &prefix);
    const char* p = prefix.c_str();
    const bool hasId = !signal.EntryId().empty() || !signal.FolderEntryId().empty();
    if (object == nullptr && hasId) {
        LogDebug("%s: sync object not found", p);
    }
    if (kind == kChangeNone) {
        // The cached server list is dropped if the server side changed, or if the signal names no
        // object and so may mean either side. A local change to a known folder leaves the list in
        // place.
        if (signal.Remote() || !hasId) {
            LogDebug("%s: invalidate remote folder list", p);
            if (parts_ != nullptr) {
                parts_->ClearRemoteFolderList(*this);
            }
        }
        if (object != nullptr) {
            LogInfo("%s: hierarchy sync requested", p);
            (void)engine_->hierarchyQueue.PushBack(object, false, false);
        } else {
            // Also reached when an ID was given but no object was found for it: the full pass then
            // looks for the folder from all sides.
            LogInfo("%s: full hierarchy sync requested", p);
            PushAll(engine_->hierarchyQueue);
        }
        // A hierarchy check asks for a run at once, even if the job is scheduled for later. The
        // other changes go through WakeIfIdle.
        SetDueTime(1);
        return;
    }
    if (object == nullptr) {
        if (!hasId) {
            LogError("%s: useless signal received", p);
        }
        return;
    }
    if (content) {
        // With neither side scanned, the folder still has its whole scan ahead of it, so a single
        // item need not be checked now.
        if (!ScannedEither(object)) {
            LogInfo("%s: content scan request ignored because neither local nor remote content is scanned",
                    p);
            return;
        }
        const std::vector<BYTE>& item = signal.EntryId();
        const auto size = static_cast<ULONG>(item.size());
        // The object itself decides whether the item calls for a content step; if it says no, the
        // queue is left alone.
        const bool push = signal.Remote() ? object->CheckRemote(engine_, kind, size, item.data())
                                          : object->CheckLocal(engine_, kind, size, item.data());
        LogInfo("%s: %s content scan request of type %s (%u) for %08X; push to contentQueue's back = %s", p,
                signal.Remote() ? "remote" : "local", SyncChangeName(kind), static_cast<unsigned>(kind),
                Short(item), YesNo(push));
        if (push) {
            (void)engine_->contentQueue.PushBack(object, false, false);
        }
    } else if (kind == kChangeContentModified) {
        if (!ScannedEither(object)) {
            LogInfo(
                "%s: SyncObjectContentModified request ignored because neither local nor remote content is "
                "scanned",
                p);
            return;
        }
        // Only the side that reported the change is scanned again; the other side's result is
        // kept.
        signal.Remote() ? object->RescanRemote() : object->RescanLocal();
        LogInfo(
            "%s: SyncObjectContentModified received; %s content rescanned and sync object pushed to "
            "contentQueue's back",
            p, signal.Remote() ? "remote" : "local");
        (void)engine_->contentQueue.PushBack(object, false, false);
    } else if (kind == kChangeLevelModified || kind == kChangeClosed) {
        if (!ScannedEither(object)) {
            LogInfo("%s: %s request ignored because neither local nor remote content is scanned", p,
                    SyncChangeName(kind));
            return;
        }
        LogInfo("%s: %s received; sync object pushed to contentQueue's back", p, SyncChangeName(kind));
        (void)engine_->contentQueue.PushBack(object, false, false);
    } else {
        // All remaining kinds, such as created, modified or deleted, concern the object itself and
        // go to the properties queue.
        LogInfo("%s: %s (%u) received; sync object pushed to propertiesQueue's back", p, SyncChangeName(kind),
                static_cast<unsigned>(kind));
        (void)engine_->propertiesQueue.PushBack(object, false, false);
    }
    WakeIfIdle();
}

// Moves the folder the user has opened to the front of the content queue. If every queued object
// before it has been scanned, the first unscanned one is placed right behind it.
void MsgStoreSyncJob::HandleSelected(ObjectChangedSignal& signal) {
    SyncProfilerScope counted(&profiler_, counterIds_[kObjSelected]);
    const std::vector<BYTE>& id = signal.FolderEntryId().empty() ? signal.EntryId() : signal.FolderEntryId();
    char prefix[96];
    std::snprintf(prefix, sizeof prefix,
                  signal.Remote() ? "SyncJobSignal[remoteObjSelected; FREID=%08X]"
                                  : "SyncJobSignal[localObjSelected; FLEID=%08X]",
                  Short(id));
    // The lookup is done in the content queue and not in the pool, so selecting a folder that has
    // no content work waiting adds none.
    SyncQueue& queue = engine_->contentQueue;
    GenericSyncObject* selected = nullptr;
    if (!id.empty()) {
        const auto size = static_cast<ULONG>(id.size());
        selected =
            signal.Remote() ? queue.FindByRemoteId(size, id.data()) : queue.FindByLocalId(size, id.data());
    }
    GenericSyncObject* head = queue.Front();
    if (head == nullptr) {
        if (selected != nullptr) {
            LogInfo("%s: empty content queue; pushed to contentQueue's front", prefix);
            (void)queue.PushFront(selected, false);
        } else {
            LogInfo("%s: empty content queue and no selected sync object", prefix);
        }
        return;
    }
    // The front object still has a scan to finish, so there is no need to search for an unscanned
    // one: it becomes second as soon as the selected folder is put before it.
    if (!ScannedBoth(head)) {
        if (selected != nullptr) {
            LogInfo(
                "%s: contentQueue's front object (FLEID=%08X; FREID=%08X) not scanned (local=%s, remote=%s); "
                "selected obj pushed to contentQueue's front",
                prefix, LocalShort(head), RemoteShort(head), YesNo(head->IsLocalScanned()),
                YesNo(head->IsRemoteScanned()));
            (void)queue.PushFront(selected, false);
        } else {
            LogInfo(
                "%s: contentQueue's front object (FLEID=%08X; FREID=%08X) not scanned (local=%s, remote=%s)",
                prefix, LocalShort(head), RemoteShort(head), YesNo(head->IsLocalScanned()),
                YesNo(head->IsRemoteScanned()));
        }
        return;
    }
    // The first object not scanned on both sides goes first, so that the counts the progress
    // display shows are complete soon; the selected folder goes before it.
    GenericSyncObject* unscanned = nullptr;
    // The unscanned object is pushed first and the selected one after it, so the selected one ends
    // in front. From A, B, C, D with C unscanned and D selected, the first push gives C, A, B, D
    // and the second D, C, A, B. If C is also the selected one, a single push is enough.
    for (GenericSyncObject* object : queue.InOrder()) {
        if (!ScannedBoth(object)) {
            unscanned = object;
            break;
        }
    }
    if (unscanned != nullptr) {
        (void)queue.PushFront(unscanned, false);
        if (selected != nullptr && selected != unscanned) {
            LogInfo(
                "%s: not scanned object (FLEID=%08X; FREID=%08X) pushed to contentQueue's second; selected "
                "obj "
                "pushed to contentQueue's front",
                prefix, LocalShort(unscanned), RemoteShort(unscanned));
            (void)queue.PushFront(selected, false);
        } else {
            LogInfo("%s: not scanned object (FLEID=%08X; FREID=%08X) pushed to contentQueue's front", prefix,
                    LocalShort(unscanned), RemoteShort(unscanned));
        }
        return;
    }
    if (selected != nullptr) {
        LogInfo("%s: all objects scanned; selected obj pushed to contentQueue's front", prefix);
        (void)queue.PushFront(selected, false);
    } else {
        LogInfo("%s: all objects scanned; nothing pushed to contentQueue's front", prefix);
    }
}

// Handles requests aimed at one folder. Compacting is done right here, during the handling of the
// signal. Search folder sync and download retry are only prepared here and leave the work to the
// content queue.
void MsgStoreSyncJob::HandleFolderSignal(GenericFolderSignal& signal) {
    const std::vector<BYTE>& id = signal.EntryId();
    if (id.empty()) {
        LogError("SyncJobSignal[genericFolder]: useless signal received");
        return;
    }
    char prefix[96];
    std::snprintf(prefix, sizeof prefix,
                  signal.Remote() ? "SyncJobSignal[remoteGenericFolder; FREID=%08X]"
                                  : "SyncJobSignal[localGenericFolder; FLEID=%08X]",
                  Short(id));
    const auto size = static_cast<ULONG>(id.size());
    GenericSyncObject* object = signal.Remote() ? engine_->pool.FindByRemoteId(size, id.data())
                                                : engine_->pool.FindByLocalId(size, id.data());
    if (object == nullptr) {
        LogDebug("%s: sync object not found", prefix);
        return;
    }
    // The pool also holds objects that are not folders, such as the store itself, so the request
    // interface is looked up at run time.
    auto* folder = dynamic_cast<SyncFolderRequests*>(object);
    if (folder == nullptr) {
        LogWarning("%s: sync object not a folder", prefix);
        return;
    }
    if (sorvan::CastTo<CompactFolderSignal>(&signal) != nullptr) {
        SyncProfilerScope counted(&profiler_, counterIds_[kCompact]);
        const HRESULT result = folder->CompactLocalFolder(engine_);
        if (FAILED(result)) {
            LogWarning("%s: compact request failed: %s", prefix, ErrorTextOf(result));
        } else {
            LogInfo("%s: compact request succeeded", prefix);
        }
        return;
    }
    const bool search = sorvan::CastTo<SynchronizeSearchFolderSignal>(&signal) != nullptr;
    // The subtype is settled before anything is prepared, so from here on a request that is not a
    // search folder sync must be a download retry.
    if (!search && sorvan::CastTo<RetryDownloadFolderSignal>(&signal) == nullptr) {
        LogError("SyncJobSignal[genericFolder]: unknown signal received");
        return;
    }
    SyncProfilerScope counted(&profiler_, counterIds_[search ? kSyncSearch : kRetryDownload]);
    const char* what = search ? "synchronize search folder" : "retry download folder";
    // A prepare call that returns false has found nothing to do; the queue and the due time then
    // stay as they are. Otherwise the folder goes to the front and the job is due at once, because
    // somebody is waiting for the result.
    if (search ? folder->PrepareSearchFolderSync(engine_) : folder->PrepareDownloadRetry(engine_)) {
        (void)engine_->contentQueue.PushFront(object, false);
        SetDueTime(1);
        LogInfo("%s: %s requested; sync object pushed to contentQueue's front", prefix, what);
    } else {
        LogInfo("%s: %s requested; sync object not pushed to contentQueue", prefix, what);
    }
}

// Synchronises the content of one folder in the caller's thread, without waiting for its turn in
// the queue. After kSyncDestroy the object has been deleted and the caller must not use it again.
// Null arguments give kSyncError.
int SyncFolderNow(SyncEngine* engine, GenericSyncObject* object) {
    if (engine == nullptr || object == nullptr) {
        return kSyncError;
    }
    MsgStoreSyncJob* job = engine->Job();
    SyncProfilerScope counted(job != nullptr ? &job->Profiler() : nullptr,
                              job != nullptr ? job->CounterId(MsgStoreSyncJob::kSyncFolderNow) : 0);
    object->SyncRetryStarting(engine, true);
    int result = kSyncInProgress;
    // The number of calls is limited, so a folder that never finishes cannot hold the caller for
    // ever. When the limit is reached, the last result is returned and the object stays in
    // whatever queues it is in.
    for (int calls = 0; calls < kSyncFolderNowCalls; ++calls) {
        result = object->SyncContent(engine, &engine->contentQueue, &engine->contentErrorQueue);
        if (result == kSyncFinished || result == kSyncDestroy || result == kSyncError) {
            break;
        }
    }
    if (result == kSyncDestroy) {
        delete object;  // its destructor takes it out of every container
    } else if (result == kSyncError) {
        (void)engine->contentQueue.MoveToBack(object, &engine->contentErrorQueue);
        // The move only works for an object that was in the content queue. One that was called up
        // directly may not have been there, so it is added to the error queue here and a later
        // retry will find it.
        if (!object->HasContainer(&engine->contentErrorQueue)) {
            (void)engine->contentErrorQueue.PushBack(object, false, false);
        }
    }
    return result;
}

// Unlike Restart, this fills all three queues at once, whatever the tree validity says, and brings
// back the failed objects straight away. Step still takes the hierarchy queue first, so properties
// and content follow in the usual order.
void MsgStoreSyncJob::HandleFullSync() {
    SyncProfilerScope counted(&profiler_, counterIds_[kFullSync]);
    LogInfo("SyncJobSignal[fullSyncSignal]: received");
    PushAll(engine_->hierarchyQueue);
    PushAll(engine_->propertiesQueue);
    PushAll(engine_->contentQueue);
    (void)RetryErrorQueue(engine_, &engine_->propertiesErrorQueue, &engine_->propertiesQueue);
    (void)RetryErrorQueue(engine_, &engine_->hierarchyErrorQueue, &engine_->hierarchyQueue);
    (void)RetryErrorQueue(engine_, &engine_->contentErrorQueue, &engine_->contentQueue);
    if (parts_ != nullptr) {
        parts_->UpdateSpecialFolders(*this);
        BuildRemoteFolderList();
    }
    for (std::int32_t i = 0; i < engine_->pool.GetCount(); ++i) {
        engine_->pool.AtLocalIndex(i)->SyncRetryStarting(engine_, true);
    }
    SetDueTime(1);
}

// Fills the status from the pool and the content queue. The two queue counts are added up in
// place, so the caller must pass a status whose counts start at 0.
void MsgStoreSyncJob::FillStatus(SyncStatusRequest* request) {
    MsgStoreSyncStatus& status = *request->status;
    status.folderTotal = static_cast<std::uint32_t>(engine_->pool.GetCount());
    status.hierarchyQueue = static_cast<std::uint32_t>(engine_->hierarchyQueue.Count());
    status.propertiesQueue = static_cast<std::uint32_t>(engine_->propertiesQueue.Count());
    status.contentQueue = static_cast<std::uint32_t>(engine_->contentQueue.Count());
    for (GenericSyncObject* object : engine_->contentQueue.InOrder()) {
        status.queueCountA += object->GetPendingRemoteChanges();
        status.queueCountB += object->GetPendingLocalChanges();
    }
    if (GenericSyncObject* head = engine_->contentQueue.Front(); head != nullptr) {
        ULONG size = 0;
        const BYTE* id = nullptr;
        // An ID longer than the fixed buffer is left out altogether, since a truncated one would
        // name no folder or a wrong one.
        if (head->GetLocalEntryId(&size, &id) == 0 && id != nullptr && size <= sizeof status.contentFolder) {
            status.contentFolderSize = size;
            std::memcpy(status.contentFolder, id, size);
        }
        status.totalsKnown = head->IsLocalScanned() && head->IsRemoteScanned();
        status.folderCountA = head->GetPendingRemoteChanges();
        status.folderCountB = head->GetPendingLocalChanges();
        // A position past its count is shown as 0.
        const auto position = [](std::uint32_t at, std::uint32_t count) { return at > count ? 0 : at; };
        // The total is set first because the position is measured against it: position 10 of 10
        // stays 10, while 12 of 10 is reported as 0.
        status.progress1Total = head->GetLocalRowCount();
        status.progress1Done = position(head->GetLocalRowPosition(), status.progress1Total);
        status.progress2Total = head->GetRemoteRowCount();
        status.progress2Done = position(head->GetRemoteRowPosition(), status.progress2Total);
    }
    if (request->reader != nullptr) {
        // The reader gets pointers to the live objects, so they are meant for use during this call
        // only.
        std::vector<GenericSyncObject*> objects;
        for (std::int32_t i = 0; i < engine_->pool.GetCount(); ++i) {
            objects.push_back(engine_->pool.AtLocalIndex(i));
        }
        request->reader->ChooseRows(objects, status);
    }
    // Set before the status reader is called, which therefore sees a status already marked as
    // valid.
    status.valid = true;
    if (request->statusReader != nullptr) {
        request->statusReader->ReadStatus(*synchroniser_, this, status);
    }
    request->reported = true;
}

// Reports for each object in the pool which queues hold it and how much is pending. Objects
// without a local entry ID are left out, because the result identifies an object by that ID alone.
void MsgStoreSyncJob::FillObjectStates(SyncObjectStatesRequest* request) {
    const std::pair<const SyncQueue*, std::uint32_t> queues[] = {
        {&engine_->hierarchyQueue, kInHierarchyQueue},
        {&engine_->propertiesQueue, kInPropertiesQueue},
        {&engine_->contentQueue, kInContentQueue},
        {&engine_->hierarchyErrorQueue, kInHierarchyErrorQueue},
        {&engine_->propertiesErrorQueue, kInPropertiesErrorQueue},
        {&engine_->contentErrorQueue, kInContentErrorQueue},
    };
    for (std::int32_t i = 0; i < engine_->pool.GetCount(); ++i) {
        GenericSyncObject* object = engine_->pool.AtLocalIndex(i);
        ULONG size = 0;
        const BYTE* id = nullptr;
        if (object == nullptr || object->GetLocalEntryId(&size, &id) != 0 || id == nullptr) {
            continue;
        }
        SyncObjectState state;
        state.localEntryId.assign(id, id + size);
        // Each queue adds its own bit, so an object waiting for properties and content at the same
        // time carries both. The comparison with the object itself makes sure that the queue's hit
        // is this very object.
        for (const auto& [queue, bit] : queues) {
            if (queue->FindByLocalId(size, id) == object) {
                state.queues |= bit;
            }
        }
        state.pendingLocal = object->GetPendingLocalChanges();
        state.pendingRemote = object->GetPendingRemoteChanges();
        if (const auto* folder = dynamic_cast<const SyncFolderRequests*>(object); folder != nullptr) {
            state.retriesWaiting = folder->DownloadRetriesWaiting();
        }
        request->objects.push_back(std::move(state));
    }
    request->reported = true;
}

// Takes ownership of the object in every case: it goes into the pool or is deleted, so the caller
// must not use the pointer after a failure. Both entry IDs are required, since the pool is
// searched by either of them.
void MsgStoreSyncJob::SyncJobAddNewObject(GenericSyncObject* object) {
    if (object == nullptr || engine_ == nullptr) {
        delete object;
        return;
    }
    ULONG size = 0;
    const BYTE* id = nullptr;
    if (object->GetLocalEntryId(&size, &id) != 0) {
        LogWarning("SyncJobAddNewObject: unable to get object local entry id");
        delete object;
        return;
    }
    if (object->GetRemoteEntryId(&size, &id) != 0) {
        LogWarning("SyncJobAddNewObject: unable to get object remote entry id");
        delete object;
        return;
    }
    const std::uint32_t local = object->GetLocalShortId();
    const std::uint32_t remote = object->GetRemoteShortId();
    if (engine_->pool.Add(object, false) != 0) {
        LogWarning("[LEID=%08X; REID=%08X] SyncJobAddNewObject: unable to add object to sync pool", local,
                   remote);
        delete object;
        return;
    }
    (void)engine_->hierarchyQueue.PushBack(object, false, false);
    // While a hierarchy pass is running, the new object goes to the hierarchy queue only. The end
    // of the pass pushes the whole pool to the content queue, and this object with it.
    if (hierarchySyncPending) {
        LogInfo("[LEID=%08X; REID=%08X] SyncJobAddNewObject: mapping set and object added to hierarchy queue",
                local, remote);
    } else {
        (void)engine_->propertiesQueue.PushBack(object, false, false);
        (void)engine_->contentQueue.PushBack(object, false, false);
        LogInfo(
            "[LEID=%08X; REID=%08X] SyncJobAddNewObject: mapping set and object added to hierarchy, "
            "properties and content queues",
            local, remote);
    }
    // The job registers as a container of the object, so it learns through Remove when the object
    // goes away and can react if that object held the remote delete lock.
    object->AddContainer(this);
    // Lets NewFolderStep repeat the hierarchy pass if a parent was missing in the same round.
    objectsAdded = true;
}

bool MsgStoreSyncJob::OpenCachedRemoteFolder(ULONG size, const BYTE* entryId, IMAPIFolder** folder) {
    *folder = nullptr;
    // True guarantees a folder that is not null, so a caller need not test the pointer again.
    return parts_ != nullptr && parts_->OpenCachedRemoteFolder(*this, size, entryId, folder) &&
           *folder != nullptr;
}

// ---- Hierarchy pass: the server folder list

bool MsgStoreSyncJob::GetCachedRemoteChildren(ULONG size, const BYTE* entryId, EntryIdList* children) {
    // Without parts the answer is false and *children is left untouched.
    return parts_ != nullptr && parts_->CachedRemoteChildren(*this, size, entryId, children);
}

bool MsgStoreSyncJob::IsRemoteFolderListed(ULONG size, const BYTE* entryId, bool* listed) {
    return parts_ != nullptr && parts_->CachedRemoteFolderListed(*this, size, entryId, listed);
}

void MsgStoreSyncJob::ClearRemoteFolderCache() {
    if (parts_ != nullptr) {
        parts_->ClearRemoteFolderList(*this);
    }
}

void CountSyncedMessages(ProfileContext* context, SyncCount kind, std::uint32_t count) {
    if (context == nullptr || count == 0) {
        return;
    }
    // The shared pointer is held across the call, so the synchroniser cannot be destroyed while it
    // is counting.
    if (const std::shared_ptr<MsgStoreSync> sync = context->Synchroniser(); sync != nullptr) {
        sync->CountMessages(kind, count);
    }
}

void CountSyncedMessages(MsgStoreSyncJob* job, SyncCount kind, std::uint32_t count) {
    if (job != nullptr && job->Synchroniser() != nullptr && count != 0) {
        job->Synchroniser()->CountMessages(kind, count);
    }
}

// Gives up the profile lock for the length of the pause, so that others who need the context are
// not held up by a waiting job. What was read from the context before the call may have changed
// afterwards and must be read again.
void MsgStoreSyncJob::SleepUnlocked(std::uint32_t milliseconds) {
    // Set only within the locked part of Execute. Elsewhere there is no read lock of this job's
    // run to give back, and releasing one would upset the count.
    if (!contextLocked_) {
        Thread::Sleep(milliseconds);
        return;
    }
    ProfileContext& context = synchroniser_->Context();
    context.ReadUnlock();
    // The lock is taken again before returning, because Execute's ScopedProfileLock will release
    // it once at its end.
    Thread::Sleep(milliseconds);
    (void)context.ReadLock(-1);
}

// Called when an object leaves the job. An object that never registered the job as a container is
// refused with -1. The other objects are not touched here: the flag makes the next Execute go
// through the pool and let the held-back deletions continue.
int MsgStoreSyncJob::Remove(GenericSyncObject* object) {
    if (object == nullptr || !object->HasContainer(this)) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    object->RemoveContainer(this);
    if (object->HoldsRemoteDeleteLock()) {
        remoteDeletesCheck = true;
    }
    return 0;
}

// Offers the signal to the listeners from the last to the first and queues for content sync those
// that answer true. Before SyncJobInit there is no queue, so the signal is dropped.
void MsgStoreSyncJob::NotifyListeners(const SyncObjectSignal& signal) {
    if (engine_ == nullptr) {
        return;
    }
    // A copy of the list, so a listener may register or leave during its callback. The copied
    // pointers are not updated, however, so a callback must not delete another listener.
    const std::vector<GenericSyncObject*> objects = listeners_.InOrder();
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        if ((*it)->Signaled(signal)) {
            (void)engine_->contentQueue.PushBack(*it, false, false);
        }
    }
}

}  // namespace sorvan
