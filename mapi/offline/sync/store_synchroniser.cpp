/*
 * Runs the job that keeps a profile's offline message store in step with its server store, and
 * gives other code the ways to reach it. StartSync takes references to three stores, schedules one
 * MsgStoreSyncJob on the cron and publishes its id; StopSync stops the cron before it gives the
 * stores back. In between, object changes, hierarchy checks, compactions and retries become
 * signals that the cron passes to the job, while status requests wait for the job and are filled
 * on the caller's thread. Both paths check started_ and jobId_ first, so calls outside that span
 * are ignored or answered as not running. startStop_ serialises starts and stops.
 */
#include "mapi/offline/sync/store_synchroniser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/random.h"
#include "lib/base/time/clock.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/folder_wrapper_advise_sink.h"
#include "mapi/offline/sync/sync_signals.h"
#include "mapi/offline/transform/folder_criteria.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/scoped_profile_lock.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/store_functions.h"
#include "platform/win32/error.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// Opened below HKEY_LOCAL_MACHINE by ReadBudget, so the budget holds for the machine, not for one
// user or profile.
constexpr char kProductKey[] = "SOFTWARE\\Sorvan Raruderiz\\Tarnid";
constexpr char kBudgetValue[] = "FuseSyncLock";
// The budget's text is read into this many bytes: 15 characters and the terminator.
constexpr DWORD kBudgetBytes = 16;

// Takes the address of the pointer so that it can be nulled: a second release of the same member
// does nothing, which lets ReleaseStores run after a partial start or with no start at all.
void Release(IMsgStore** store) {
    if (*store != nullptr) {
        (*store)->Release();
        *store = nullptr;
    }
}

// The short id of an entry ID for log prefixes.
std::uint32_t Short(ULONG size, const BYTE* entryId) {
    return entryId != nullptr ? HashEntryId(size, entryId) : 0;
}

}  // namespace

// ---- MsgStoreSyncCron ----

MsgStoreSyncCron::~MsgStoreSyncCron() {
    (void)Stop();
    StopWorkers();
}

// The caller's buffer must hold at least 64 bytes, the bound given to snprintf here.
const char* MsgStoreSyncCron::WorkerName(char* buffer) {
    std::snprintf(buffer, 64, "msgStoreSync");
    return buffer;
}

// ---- StoreSynchroniser ----

namespace {

// The progress window's view of a synchroniser and its profile.
class SynchroniserProgressSource final : public SyncProgressSource {
public:
    SynchroniserProgressSource(StoreSynchroniser& sync, ProfileContext& context)
        : sync_(sync), context_(context) {}
    bool IsRunning() override { return sync_.IsRunning(); }
    bool ReadStatus(MsgStoreSyncStatus* status, SyncProgressDisplay* display) override {
        return sync_.GetSyncStatus(status, display);
    }
    std::uint32_t FullSyncCount() override { return context_.FullSyncCount(); }
    std::uint32_t ExpectedFolders() override { return context_.ExpectedFolderCount(); }
    // Looks the name up in the offline store, so no server call is made here. A missing store, an
    // empty entry ID, a folder that does not open or one without a display name all give an empty
    // string.
    std::string FolderName(const std::vector<BYTE>& entryId) override {
        IMsgStore* store = context_.GetOfflineMsgStore();
        if (store == nullptr || entryId.empty()) {
            // The store pointer is a counted reference, so it has to be given back on this early
            // return too when only the entry ID was empty.
            if (store != nullptr) {
                store->Release();
            }
            return {};
        }
        std::string name;
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (SUCCEEDED(store->OpenEntry(static_cast<ULONG>(entryId.size()),
                                       reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId.data())),
                                       nullptr, 0, &type, &object)) &&
            object != nullptr) {
            LPSPropValue display = nullptr;
            // Tested against S_OK rather than with SUCCEEDED, so a warning result counts as no
            // name and the value is not read.
            if (HrGetOneProp(static_cast<LPMAPIPROP>(object), PR_DISPLAY_NAME_W, &display) == S_OK &&
                display != nullptr && display->Value.lpszW != nullptr) {
                name = win32::Utf16ToUtf8(display->Value.lpszW);
            }
            // Reached with a null pointer when the property was not read; MAPIFreeBuffer accepts
            // that.
            MAPIFreeBuffer(display);
            object->Release();
        }
        store->Release();
        return name;
    }
    bool ShowAutomatically() override { return context_.TestOfflineStoreFlag(); }
    void SetShowAutomatically(bool show) override {
        if (FAILED(context_.SetSyncProgressHidden(show))) {
            LogWarning("SyncProgress: unable to save the choice to show the window");
        }
    }
    std::string AccountText() override { return context_.ProfileName(); }

private:
    StoreSynchroniser& sync_;
    ProfileContext& context_;
};

}  // namespace

// The progress source gets *this while the object is still being built, which is fine because its
// constructor just stores the reference. Members are initialised in the order of their
// declaration, so progressSource_ has to be declared before progress_, which dereferences it.
StoreSynchroniser::StoreSynchroniser(ProfileContext& context, SyncJobParts& parts)
    : context_(context),
      parts_(parts),
      budget_(ReadBudget()),
      progressSource_(std::make_unique<SynchroniserProgressSource>(*this, context)),
      progress_(std::make_unique<SyncProgressWindows>(*progressSource_)) {}

void StoreSynchroniser::ShowSyncProgress(bool released, bool automatic, std::int32_t countdown) {
    progress_->Show(released, automatic, countdown);
}

StoreSynchroniser::~StoreSynchroniser() {
    // The windows go first: they read the status through progressSource_, which calls back into
    // this object and its cron.
    progress_->Stop();
    StopSync();
}

// Looks in the default registry view first and in the 32-bit view when the key does not open
// there. The first key that opens decides: if its value is absent, empty or longer than 16 bytes,
// the result is the largest 64-bit number and the other view is not tried. Text is read as decimal
// up to the first character that does not fit, so "250" gives 250, "12x" gives 12 and "x" gives 0.
std::int64_t StoreSynchroniser::ReadBudget() {
    for (const REGSAM view : {REGSAM{0}, KEY_WOW64_32KEY}) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE | view, &key) !=
            ERROR_SUCCESS) {
            continue;
        }
        // One byte more than the query may fill: the text is always terminated, whatever the
        // value's type or length.
        char text[kBudgetBytes + 1] = {};
        DWORD size = kBudgetBytes;
        DWORD type = 0;
        const LSTATUS status =
            RegQueryValueExA(key, kBudgetValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
        (void)RegCloseKey(key);
        if (status != ERROR_SUCCESS || text[0] == '\0') {
            return std::numeric_limits<std::int64_t>::max();
        }
        errno = 0;
        const long long value = std::strtoll(text, nullptr, 10);  // saturates out of range
        return static_cast<std::int64_t>(value);
    }
    return std::numeric_limits<std::int64_t>::max();
}

// Takes one unit and returns what is left after it: a budget of 1 returns 0, the next call -1. A
// failed exchange reloads budget, so concurrent callers each take their own unit and none is lost.
std::int64_t StoreSynchroniser::SpendBudget() {
    std::int64_t budget = budget_.load(std::memory_order_acquire);
    // Spent down to the lowest value, never past it.
    while (budget != std::numeric_limits<std::int64_t>::min() &&
           !budget_.compare_exchange_weak(budget, budget - 1, std::memory_order_acq_rel)) {
    }
    return budget == std::numeric_limits<std::int64_t>::min() ? budget : budget - 1;
}

// The result is 64 bits wide so that -1, for no stamp yet, cannot be mistaken for a stamp: the
// 32-bit stamp 0xFFFFFFFF comes back as 4294967295. The stamp stays readable after StopSync.
std::int64_t StoreSynchroniser::StartStamp() {
    return stamped_.load(std::memory_order_acquire) ? static_cast<std::int64_t>(stamp_.load()) : -1;
}

// Stores the number alone; StartSync still starts the cron with kWorkers.
void StoreSynchroniser::SetWorkerCount(int count) {
    // A pause is the job's to honour: a cron resized to no workers stops like Cron::Stop and
    // deletes its jobs, and the resumed synchroniser would have none.
    workers_.store(count, std::memory_order_release);
}

// Adds delta to one side's count under the lock that the readers of the counts take as well, so
// they see no half-made update.
void StoreSynchroniser::CountLiveSignal(bool remote, int delta) {
    std::lock_guard lock(counters_);
    (remote ? liveRemote_ : liveLocal_) += delta;
}

int StoreSynchroniser::LiveRemoteSignals() {
    std::lock_guard lock(counters_);
    return liveRemote_;
}

// Called with startStop_ held, by both StartSync and StopSync. Null members are skipped, so it
// also cleans up a start that got just some of its stores.
void StoreSynchroniser::ReleaseStores() {
    if (listener_ != nullptr) {
        if (auto* server = dynamic_cast<CMsgStore*>(remoteStore_); server != nullptr) {
            // The listener is detached while remoteStore_ is still held and before our reference
            // to the listener goes, so the store is not left pointing at a freed listener.
            server->SetNotificationListener(nullptr);
        }
        listener_->Release();
        listener_ = nullptr;
    }
    Release(&wrapperStore_);
    Release(&remoteStore_);
    Release(&offlineStore_);
}

void StoreSynchroniser::StartSync() {
    // Held for the whole start, so a second start waits and then returns at started_, and a stop
    // cannot release the stores halfway through.
    std::lock_guard transition(startStop_);
    if (started_.load(std::memory_order_acquire)) {
        return;
    }
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "MsgStoreSync::startSync(%p)", static_cast<void*>(this));
    {
        // The context's lock covers just the fetching of the stores, not the folder check or the
        // scheduling below.
        ScopedProfileLock lock(context_, false);
        remoteStore_ = context_.GetRemoteBackEnd(true);
        wrapperStore_ = context_.GetLogonObject(true);
        offlineStore_ = context_.GetOfflineMsgStore();
    }
    if (remoteStore_ == nullptr || wrapperStore_ == nullptr || offlineStore_ == nullptr) {
        // Names the first store missing in the order remote, wrapper, offline; later ones may be
        // missing too.
        LogWarning(remoteStore_ == nullptr    ? "%s: synchronizer not started: no remote spooler msg store"
                   : wrapperStore_ == nullptr ? "%s: synchronizer not started: no spooler msg store"
                                              : "%s: synchronizer not started: no cache msg store",
                   prefix);
        ReleaseStores();
        return;
    }
    // The offline store's standard folders are made where missing (a new store has none), so the
    // store object pairs them with the server's at once instead of waiting for a client to make them.
    if (const HRESULT hr = HrValidateIPMSubtree(offlineStore_, MAPI_FULL_IPM_TREE, nullptr, nullptr, nullptr);
        FAILED(hr)) {
        LogWarning("%s: error validating IPM subtree: %08X (%s)", prefix, static_cast<unsigned>(hr),
                   GetErrorName(hr));
    }
    // Bits 8-23 of the time above a fresh random half: it is written on local objects as 32 bits.
    const auto seconds = static_cast<std::uint32_t>(CurrentTimeMillis() / 1000);
    // Example: seconds 0x65A1B2C3 shifted right by 8 is 0x65A1B2, and shifted left by 16 in 32
    // bits it is 0xA1B20000; a random 0x1234 makes the stamp 0xA1B21234. The upper half moves on
    // every 256 seconds, so starts closer together than that may differ in the random half alone.
    // stamp_ is written before stamped_, so a reader that sees the flag also sees the number. Both
    // are set before the job is scheduled, as it may run at once.
    stamp_.store(RandomInRange(0, 0xFFFF) + ((seconds >> 8) << 16), std::memory_order_release);
    stamped_.store(true, std::memory_order_release);

    auto* job = new MsgStoreSyncJob(this, &parts_, wrapperStore_, offlineStore_, remoteStore_);
    // The job is not yet known to the cron here, so it is deleted by hand, and before the stores
    // it was given are released.
    if (job->SyncJobInit() != 0) {
        LogWarning("%s: synchronizer not started: unable to initialize syncJob", prefix);
        delete job;
        ReleaseStores();
        return;
    }
    const bool delayed = context_.Flag(ProfileContext::kPstIsNew);
    // Stays -1 when the cron does not start, which tells the cleanup below that the job was never
    // handed over.
    int id = -1;
    if (cron_.Start(kWorkers) == 0) {
        id = cron_.ScheduleAfter(job, delayed ? kNewStoreDelaySeconds : 0);
    }
    if (id <= 0) {
        LogWarning("%s: synchronizer not started: unable to schedule syncJob", prefix);
        if (id < 0) {
            delete job;
        }
        (void)cron_.Stop();
        ReleaseStores();
        return;
    }
    // The id is published before started_. Callers need both, so a signal that arrives before the
    // last store of this method is ignored.
    jobId_.store(id, std::memory_order_release);
    job_.store(job, std::memory_order_release);
    // A remote store that is not a CMsgStore gets no listener; the synchroniser still starts,
    // without notifications by this route.
    if (auto* server = dynamic_cast<CMsgStore*>(remoteStore_); server != nullptr) {
        listener_ = new FolderWrapperAdviseSink(*this, context_);
        server->SetNotificationListener(listener_);
    }
    started_.store(true, std::memory_order_release);
    LogInfo("%s: synchronizer started with id %d, %s scheduled", prefix, id,
            delayed ? "delayed" : "immediate");
}

// Also works when nothing was started, as after a failed StartSync or in the destructor. The
// stores are released last because a running job may use them until the cron has stopped.
void StoreSynchroniser::StopSync() {
    std::lock_guard transition(startStop_);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "MsgStoreSync::stopSync(%p)", static_cast<void*>(this));
    LogDebug("%s: stop synchronizer", prefix);
    job_.store(nullptr, std::memory_order_release);  // the stop deletes it
    // Without the context's lock: the stop waits for a running job, which holds it for reading.
    if (cron_.Stop() != 0) {
        LogWarning("%s: unable to stop the cron: %u", prefix, static_cast<unsigned>(::GetLastError()));
    }
    // The exchange gives the old state for the log line and clears it in one step.
    const bool wasStarted = started_.exchange(false, std::memory_order_acq_rel);
    LogInfo(wasStarted ? "%s: synchronizer stopped" : "%s: synchronizer not started", prefix);
    jobId_.store(-1, std::memory_order_release);
    running_.store(false, std::memory_order_release);
    ReleaseStores();
}

// Returns true when the cron has taken the signal. On false, whether not started or refused by the
// cron, the signal still belongs to the caller, who must delete it.
bool StoreSynchroniser::SignalJob(const char* prefix, ACastable* signal) {
    ScopedProfileLock lock(context_, false);
    const int id = jobId_.load(std::memory_order_acquire);
    if (!started_.load(std::memory_order_acquire) || id <= 0) {
        LogDebug("%s: ignored", prefix);
        return false;
    }
    // Queued behind a running job rather than waited for: callers are wrapper calls and sinks.
    if (cron_.Signal(static_cast<std::uint32_t>(id), signal, true) != 0) {
        LogWarning("%s: signal error for job %d", prefix, id);
        return false;
    }
    LogDebug("%s: signaled job %d", prefix, id);
    return true;
}

// For changes whose parent folder is not given: it passes on a folder ID of size 0 and null.
void StoreSynchroniser::OfflineObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId) {
    OfflineObjChanged(kind, size, entryId, 0, nullptr);
}

// Wraps the change in a signal marked as local and queues it, so the caller does not wait for the
// change to be handled. An empty entry ID is dropped before anything is allocated.
void StoreSynchroniser::OfflineObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId,
                                          ULONG folderSize, const BYTE* folderEntryId) {
    if (size == 0 || entryId == nullptr) {
        return;
    }
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "[LEID=%08X] OfflineObjChanged(%p, %d - %s)", Short(size, entryId),
                  static_cast<void*>(this), static_cast<int>(kind), SyncChangeName(static_cast<int>(kind)));
    auto* signal = new ObjectChangedSignal(*this, false, static_cast<int>(kind), size, entryId, folderSize,
                                           folderEntryId);
    if (!SignalJob(prefix, signal)) {
        delete signal;  // forwarding to another process's job is the pipe's
    }
}

void StoreSynchroniser::RemoteObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId) {
    RemoteObjChanged(kind, size, entryId, 0, nullptr);
}

// The server-side twin of OfflineObjChanged: the true passed to the signal marks the change as
// remote.
void StoreSynchroniser::RemoteObjChanged(OfflineChange kind, ULONG size, const BYTE* entryId,
                                         ULONG folderSize, const BYTE* folderEntryId) {
    if (size == 0 || entryId == nullptr) {
        return;
    }
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "[REID=%08X] RemoteObjChanged(%p, %d - %s)", Short(size, entryId),
                  static_cast<void*>(this), static_cast<int>(kind), SyncChangeName(static_cast<int>(kind)));
    auto* signal = new ObjectChangedSignal(*this, true, static_cast<int>(kind), size, entryId, folderSize,
                                           folderEntryId);
    if (!SignalJob(prefix, signal)) {
        delete signal;
    }
}

void StoreSynchroniser::CheckOfflineHierarchy(ULONG size, const BYTE* folderEntryId, bool child) {
    if (size == 0 || folderEntryId == nullptr) {
        return;
    }
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "[FLEID=%08X] CheckOfflineHierarchy(%p, childObject=%s)",
                  Short(size, folderEntryId), static_cast<void*>(this), child ? "yes" : "no");
    // A hierarchy check counts nowhere: it is no change on its way.
    auto signal = ObjectChangedSignal::HierarchyCheck(false, child, size, folderEntryId);
    // Ownership is let go after the cron has accepted the signal; on failure the unique_ptr still
    // holds it and deletes it.
    if (SignalJob(prefix, signal.get())) {
        (void)signal.release();
    }
}

void StoreSynchroniser::CheckRemoteHierarchy(ULONG size, const BYTE* folderEntryId, bool child) {
    if (size == 0 || folderEntryId == nullptr) {
        return;
    }
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "[FREID=%08X] CheckRemoteHierarchy(%p, childObject=%s)",
                  Short(size, folderEntryId), static_cast<void*>(this), child ? "yes" : "no");
    auto signal = ObjectChangedSignal::HierarchyCheck(true, child, size, folderEntryId);
    if (SignalJob(prefix, signal.get())) {
        (void)signal.release();
    }
}

// Queues a signal that was made elsewhere for the job of this process. The signal must not be
// null, since its class name is read for the log before anything else.
void StoreSynchroniser::RemoteSignalReceived(std::unique_ptr<RemoteMsgStoreSyncSignal> signal) {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "RemoteSignalReceived(%p, %s)", static_cast<void*>(this),
                  signal->ClassName());
    if (SignalJob(prefix, signal.get())) {
        (void)signal.release();
    }
}

// Turns the signal into a message and hands it to the context to send. True means that it was
// sent, not that a job has handled it; the signal stays the caller's either way.
bool StoreSynchroniser::SendRemoteSignal(const char* name, const RemoteMsgStoreSyncSignal& signal) {
    const std::vector<BYTE> message = SaveIpcMessage(signal);
    if (message.empty()) {
        return false;  // no message form (a download retry stays in its process), or too long
    }
    if (!context_.SendIpcMessage(message.data(), static_cast<ULONG>(message.size()))) {
        LogWarning("%s: unable to send remote signal", name);
        return false;
    }
    LogInfo("%s: remote signal sent", name);
    return true;
}

// Just raises a flag on the context; no signal is queued here.
void StoreSynchroniser::SorvanObjectSubmitted() {
    LogDebug("SorvanObjectSubmitted(%p): called", static_cast<void*>(this));
    context_.SetSubmitQueueFlag(true);
}

void StoreSynchroniser::WakeupSyncJob() {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "WakeupSyncJob(%p)", static_cast<void*>(this));
    ScopedProfileLock lock(context_, false);
    const int id = jobId_.load(std::memory_order_acquire);
    if (!started_.load(std::memory_order_acquire) || id <= 0) {
        LogDebug("%s: ignored", prefix);
        return;
    }
    // Moves the job's next run to the present by the cron's own clock, without any signal, so the
    // job gets no details of why it was woken.
    if (cron_.Reschedule(static_cast<std::uint32_t>(id), cron_.Now()) != 0) {
        LogWarning("%s: reschedule error for job %d", prefix, id);
        return;
    }
    LogDebug("%s: rescheduled job %d", prefix, id);
}

void StoreSynchroniser::CompactOfflineFolder(ULONG size, const BYTE* entryId) {
    if (size == 0 || entryId == nullptr) {
        return;
    }
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "[FLEID=%08X] CompactOfflineFolder(%p)", Short(size, entryId),
                  static_cast<void*>(this));
    auto* signal = new CompactFolderSignal(false, size, entryId);
    if (!SignalJob(prefix, signal)) {
        delete signal;
    }
}

// Does not go through SignalJob, because the signal has to arrive at a given time and its
// ownership differs: the signal is created after the checks, so the early returns have nothing to
// free, and after SignalAt it must not be touched.
void StoreSynchroniser::RetryDownloadFolder(ULONG size, const BYTE* entryId, std::int64_t time) {
    if (size == 0 || entryId == nullptr) {
        return;
    }
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "[FLEID=%08X] RetryDownloadFolder(%p, at=%lld)",
                  Short(size, entryId), static_cast<void*>(this), static_cast<long long>(time));
    ScopedProfileLock lock(context_, false);
    const int id = jobId_.load(std::memory_order_acquire);
    if (!started_.load(std::memory_order_acquire) || id <= 0) {
        LogDebug("%s: ignored", prefix);
        return;
    }
    // The cron owns the signal from here, also when it cannot schedule it.
    (void)cron_.SignalAt(static_cast<std::uint32_t>(id), time,
                         new RetryDownloadFolderSignal(false, size, entryId));
    LogDebug("%s: signaled job %d", prefix, id);
}

HRESULT StoreSynchroniser::CompactFolder(LPMAPIFOLDER folder, ULONG syncType) {
    // The namespace is needed: inside the class the plain name finds this two-argument method and
    // hides the free function. The work runs on the calling thread and needs no started job.
    return sorvan::CompactFolder(&context_, folder, syncType);
}

bool StoreSynchroniser::GetSyncStatus(MsgStoreSyncStatus* status) {
    return GetSyncStatus(status, nullptr);
}

// Resets the status before the checks, so a caller that gets false because no job is running reads
// default values, not old ones. reader may be null.
bool StoreSynchroniser::GetSyncStatus(MsgStoreSyncStatus* status, SyncProgressDisplay* reader) {
    if (status == nullptr) {
        return false;
    }
    *status = MsgStoreSyncStatus{};
    // Not under the context's lock: the request waits for a running job, which holds it.
    const int id = jobId_.load(std::memory_order_acquire);
    if (!started_.load(std::memory_order_acquire) || id <= 0) {
        return false;
    }
    // The request can live on the stack because the call below does not queue it but waits for it
    // to be carried out.
    SyncStatusRequest request(status);
    request.reader = reader;
    // Waits while the job runs (one unit of work) and fills the status on this thread.
    if (cron_.Signal(static_cast<std::uint32_t>(id), &request, false) != 0) {
        return false;
    }
    // The signal can succeed without the job having filled anything in, so the request's own flag
    // decides.
    return request.reported;
}

// The reader is called even if the job cannot be reached: with no job, a timeout or an unreported
// request it gets a default status, and the result is false. True means that the job took the
// request, with the reader attached, within kStatusWaitMs.
bool StoreSynchroniser::GetSyncStatus(MsgStoreSyncStatusReader& reader) {
    const int id = jobId_.load(std::memory_order_acquire);
    if (started_.load(std::memory_order_acquire) && id > 0) {
        MsgStoreSyncStatus status;
        SyncStatusRequest request(&status);
        request.statusReader = &reader;
        // Bounded: a run that does not end (a step waiting on a server that does not answer)
        // must not hold the caller, which may be the drive with its whole tree locked.
        if (cron_.Signal(static_cast<std::uint32_t>(id), &request, false, kStatusWaitMs) == 0 &&
            request.reported) {
            return true;
        }
        if (::GetLastError() == ERROR_TIMEOUT) {
            LogWarning("GetSyncStatus: job %d busy for %d ms, read without it", id, kStatusWaitMs);
        }
    }
    reader.ReadStatus(*this, nullptr, MsgStoreSyncStatus{});
    return false;
}

int StoreSynchroniser::LiveChangeSignals(bool remote) {
    std::lock_guard lock(counters_);
    return remote ? liveRemote_ : liveLocal_;
}

bool StoreSynchroniser::GetObjectStates(std::vector<SyncObjectState>* states) {
    if (states == nullptr) {
        return false;
    }
    // Emptied before the checks, so false leaves an empty list rather than the states of an
    // earlier call.
    states->clear();
    const int id = jobId_.load(std::memory_order_acquire);
    if (!started_.load(std::memory_order_acquire) || id <= 0) {
        return false;
    }
    // Collected in the request first and moved out after success, so the caller does not see a
    // partial list. This wait has no time limit, unlike the one for a status reader.
    SyncObjectStatesRequest request;
    if (cron_.Signal(static_cast<std::uint32_t>(id), &request, false) != 0 || !request.reported) {
        return false;
    }
    *states = std::move(request.objects);
    return true;
}

}  // namespace sorvan
