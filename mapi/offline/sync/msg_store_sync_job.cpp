#include "mapi/offline/sync/msg_store_sync_job.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/core/log_hook.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/sync/sync_signals.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/scoped_profile_lock.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win32/crash_point.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr ULONG kTreeValidityTag = 0x32DC0003;  // PR_TREE_VALIDITY of the server store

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

// The profiler bracket of one counter for a scope.
class Bracket {
public:
    Bracket(SyncProfiler& profiler, int id) : profiler_(profiler) { profiler_.Enter(id); }
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;
    ~Bracket() { profiler_.Leave(0); }

private:
    SyncProfiler& profiler_;
};

}  // namespace

// ---- SyncEngine ----

SyncEngine::~SyncEngine() {
    propertiesQueue.Clear();
    hierarchyQueue.Clear();
    contentQueue.Clear();
    propertiesErrorQueue.Clear();
    hierarchyErrorQueue.Clear();
    contentErrorQueue.Clear();
    pool.Clear();
}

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
    mapiProfiler_.Init(nullptr);
    listeners_.Clear();
    delete engine_;
    engine_ = nullptr;
    if (storeLockFd_ >= 0) {
        // Closing the only descriptor of the lock file releases the lock for the next process.
        ::close(storeLockFd_);
        storeLockFd_ = -1;
        storeLockOwned_.store(false, std::memory_order_release);
    }
}

std::string MsgStoreSyncJob::StoreLockPath(const std::string& storePath) {
    return storePath.empty() ? std::string() : storePath + ".sync.lock";
}

std::int64_t MsgStoreSyncJob::Now() {
    return synchroniser_->SyncCron().Now();
}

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
    engine_ = new SyncEngine(this);
    if (auto* listener = dynamic_cast<GenericSyncObjectPoolListener*>(wrapperStore_); listener != nullptr) {
        engine_->pool.AddListener(listener);
    }
    GenericSyncObject* store = parts_ != nullptr ? parts_->CreateStoreObject(*this) : nullptr;
    if (store == nullptr) {
        LogWarning("SyncJobInit: initialization failed");
        delete engine_;
        engine_ = nullptr;
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    parts_->BuildRemoteFolderList(*this);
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
    PushAll(engine_->hierarchyQueue);
    remoteTreeValidity = ReadTreeValidity();
    LogDebug("SyncJobInit: initialization successfull (remoteTreeValidity=%08X)", remoteTreeValidity);
    return 0;
}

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

void MsgStoreSyncJob::Count(Counter counter) {
    profiler_.Enter(counterIds_[counter]);
    profiler_.Leave(0);
}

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
    const bool installed = SetThreadMapiProfiler(&mapiProfiler_);
    while (TakeSignal(true)) {
    }
    win32::CrashPoint("SyncJobExecute.start");
    {
        Bracket execute(profiler_, counterIds_[kExecute]);
        Execute();
    }
    if (installed) {
        ClearThreadMapiProfiler();
    }
    synchroniser_->SetRunning(false);
}

bool MsgStoreSyncJob::TakeStoreLock() {
    if (storeLockOwned_.load(std::memory_order_acquire)) {
        return true;
    }
    if (storeLockFd_ < 0) {
        const std::string path = StoreLockPath(synchroniser_->Context().GetPstFilePath());
        if (path.empty()) {
            storeLockOwned_.store(true, std::memory_order_release);  // nothing to share
            return true;
        }
        storeLockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (storeLockFd_ < 0) {
            LogWarning("SyncJobExecute: unable to open %s: %s", path.c_str(), std::strerror(errno));
            return false;
        }
    }
    // An open file description of its own, so that two jobs of one process exclude each other
    // too; the lock stays with the description until the job closes it (or the process dies).
    if (::flock(storeLockFd_, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    storeLockOwned_.store(true, std::memory_order_release);
    LogInfo("SyncJobExecute: PST lock acquired");
    win32::CrashPoint("SyncJobExecute.locked");
    return true;
}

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
    SetDueTime(1);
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

void MsgStoreSyncJob::GoBack() {
    state_.store(State() == kSyncNewFoldersInitial ? kSyncEngineInitial : kSyncEngine,
                 std::memory_order_release);
}

void MsgStoreSyncJob::NewFolderStep() {
    const bool initial = State() == kSyncNewFoldersInitial;
    const char* target = initial ? "SYNC_ENGINE_INITIAL" : "SYNC_ENGINE";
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
    if (initial && hierarchySyncPending) {
        context.CountSyncRun(false);
        PushAll(engine_->propertiesQueue);
        PushAll(engine_->contentQueue);
        hierarchySyncPending = false;
        LogDebug("SyncJobExecute: hierarchy sync completed; switch to SYNC_ENGINE_INITIAL state");
        state_.store(kSyncEngineInitial, std::memory_order_release);
        return;
    }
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

void MsgStoreSyncJob::CompletionStep() {
    ProfileContext& context = synchroniser_->Context();
    if (hierarchySyncPending) {
        context.CountSyncRun(false);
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

void MsgStoreSyncJob::Restart() {
    Bracket retry(profiler_, counterIds_[kRetryAll]);
    const ULONG validity = ReadTreeValidity();
    if (validity != remoteTreeValidity || remoteTreeValidity == 0xFFFFFFFF) {
        LogInfo("SyncJobSignal[restart]: remote tree validity changed from %08X to %08X", remoteTreeValidity,
                validity);
        treeValidityChanged = true;
        remoteTreeValidity = validity;
        PushAll(engine_->hierarchyQueue);
        if (parts_ != nullptr) {
            parts_->BuildRemoteFolderList(*this);
        }
    } else {
        LogInfo("SyncJobSignal[restart]: remote tree validity remained %08X", validity);
        treeValidityChanged = false;
    }
    for (std::int32_t i = 0; i < engine_->pool.GetCount(); ++i) {
        engine_->pool.AtLocalIndex(i)->SyncRetryStarting(engine_, false);
    }
    hierarchySyncPending = true;
    SetDueTime(1);
}

void MsgStoreSyncJob::HandleSignal(ACastable* signal) {
    if (engine_ == nullptr || signal == nullptr) {
        return;
    }
    const bool installed = SetThreadMapiProfiler(&mapiProfiler_);
    {
        Bracket counted(profiler_, counterIds_[kSignal]);
        if (sorvan::CastTo<MsgStoreRetrySignal>(signal) != nullptr) {
            Restart();
        } else if (auto* request = sorvan::CastTo<SyncStatusRequest>(signal); request != nullptr) {
            FillStatus(request);
        } else if (auto* changed = sorvan::CastTo<ObjectChangedSignal>(signal); changed != nullptr) {
            // What a change does to the queues is the signals' own; the job counts it.
            const int kind = changed->Kind();
            Count(kind >= 0 && kind <= 7 ? static_cast<Counter>(kObjCreated + kind) : kSignal);
        }
    }
    if (installed) {
        ClearThreadMapiProfiler();
    }
}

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
        if (head->GetLocalEntryId(&size, &id) == 0 && id != nullptr && size <= sizeof status.contentFolder) {
            status.contentFolderSize = size;
            std::memcpy(status.contentFolder, id, size);
        }
        status.totalsKnown = head->IsLocalScanned() && head->IsRemoteScanned();
        status.folderCountA = head->GetPendingRemoteChanges();
        status.folderCountB = head->GetPendingLocalChanges();
        // A position past its count is shown as 0.
        const auto position = [](std::uint32_t at, std::uint32_t count) { return at > count ? 0 : at; };
        status.progress1Total = head->GetLocalRowCount();
        status.progress1Done = position(head->GetLocalRowPosition(), status.progress1Total);
        status.progress2Total = head->GetRemoteRowCount();
        status.progress2Done = position(head->GetRemoteRowPosition(), status.progress2Total);
    }
    status.valid = true;
    request->reported = true;
}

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
    object->AddContainer(this);
    objectsAdded = true;
}

int MsgStoreSyncJob::Remove(GenericSyncObject* object) {
    if (object == nullptr || !object->HasContainer(this)) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    object->RemoveContainer(this);
    return 0;
}

void MsgStoreSyncJob::NotifyListeners(const SyncObjectSignal& signal) {
    if (engine_ == nullptr) {
        return;
    }
    const std::vector<GenericSyncObject*> objects = listeners_.InOrder();
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        if ((*it)->Signaled(signal)) {
            (void)engine_->contentQueue.PushBack(*it, false, false);
        }
    }
}

}  // namespace sorvan
