/*
 * Pairs a local offline store with its server store and carries store-level state between them.
 * Init takes both stores and their entry ids from the engine's job, and the later steps work on
 * these. SyncProps uploads the store properties the wrapper store recorded as changed offline, and
 * gives the record back if the upload fails. SyncHierarchy ties the local store to the remote one,
 * waiting for the local default folders when they are not yet tied, and then feeds the engine:
 * root folder pairs go to the pool and the hierarchy queue, special message pairs to the pool and
 * the properties queue.
 */
#include "mapi/offline/store_sync/msg_store_sync_object.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/formatted_string.h"
#include "lib/base/thread/thread.h"
#include "lib/base/time/clock.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/store_sync/special_folder_mapping.h"
#include "mapi/offline/store_sync/special_folder_tags.h"
#include "mapi/offline/store_sync/special_messages.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/transform/offline_transformers.h"
#include "mapi/offline/transform/sync_props.h"
#include "mapi/offline/transform/sync_tag_lists.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

using Bytes = std::vector<BYTE>;

// How often the default-folder wait looks at the stop request.
constexpr std::int64_t kStopPollMs = 20;
using special_folders::kMinSpamIdSize;
using special_folders::kReceiveNames;
using special_folders::kReceiveTags;
using special_folders::kSpamIndex;
using special_folders::kStoreRootNames;
using special_folders::kStoreRootTags;
using special_folders::ReadTags;

// Runs parallel to kSyncRootNames, and SyncRoots reads the values of both stores by the same
// index. Position also carries meaning: SyncRoots passes i == 0 to the root object, so reordering
// the entries would change which root gets true.
constexpr ULONG kSyncRootTags[] = {PR_IPM_SUBTREE_ENTRYID, PR_FINDER_ENTRYID};
constexpr const char* kSyncRootNames[] = {"Root", "SearchRoot"};

// Copies the id out of the property buffer, which goes away with the local MapiPropPtr. On failure
// the caller's vector is left untouched.
HRESULT ReadStoreId(LPMDB store, Bytes* id) {
    MapiPropPtr value;
    const HRESULT hr = value.GetOneProp(PR_STORE_ENTRYID, store);
    if (FAILED(hr)) {
        return hr;
    }
    const SBinary& bin = value.At(0).Value.bin;
    // MAPI can report success with a warning and put an error type in the tag, so the tag is
    // compared before the binary value is trusted. An empty id counts as not found.
    if (value.At(0).ulPropTag != PR_STORE_ENTRYID || bin.lpb == nullptr || bin.cb == 0) {
        return MAPI_E_NOT_FOUND;
    }
    id->assign(bin.lpb, bin.lpb + bin.cb);
    return S_OK;
}

// A null pointer in the property is treated as a different id and is not passed to the comparison.
bool SameId(const SBinary& bin, const Bytes& id) {
    return bin.lpb != nullptr &&
           CompareEntryIds(bin.cb, bin.lpb, static_cast<ULONG>(id.size()), id.data()) == 0;
}

MsgStoreSyncJob* JobOf(SyncEngine* engine) {
    return engine != nullptr ? engine->Job() : nullptr;
}

// The wrapper store's offline-change records (a reference; null when the job has no wrapper).
GenericWrapper* StoreWrapper(MsgStoreSyncJob& job) {
    // The reference handed out comes from QueryInterface, so each caller that gets a non-null
    // wrapper must release it on every way out, as SyncProps does.
    IMsgStore* wrapper = job.WrapperStore();
    void* base = nullptr;
    if (wrapper == nullptr || FAILED(wrapper->QueryInterface(IID_GenericWrapper, &base))) {
        return nullptr;
    }
    return static_cast<GenericWrapper*>(base);
}

}  // namespace

// Asks two places: the job's own stop flag, then the cron worker now running the synchroniser.
// Without a synchroniser or a current worker there is nobody else to ask, and the answer is no.
bool SyncStopRequested(MsgStoreSyncJob& job) {
    if (job.StopRequestSet()) {
        return true;
    }
    StoreSynchroniser* synchroniser = job.Synchroniser();
    if (synchroniser == nullptr) {
        return false;
    }
    WorkPoolThread* worker = synchroniser->SyncCron().CurrentWorker();
    return worker != nullptr && worker->StopRequested();
}

// SyncSpecialMessages walks the handlers in the order they are added here; a further kind of
// special message is added by pushing its handler.
MsgStoreSyncObject::MsgStoreSyncObject() {
    specialHandlers_.push_back(std::make_unique<CategoriesSpecialHandler>());
    LogDebug("new(MsgStoreSyncObj) = %p", static_cast<void*>(this));
}

MsgStoreSyncObject::~MsgStoreSyncObject() {
    LogDebug("del(MsgStoreSyncObj)(%p)", static_cast<void*>(this));
    // Leaves the containers first, while the ids and stores are still whole, so that none of them
    // keeps a pointer to a half-destroyed object.
    RemoveFromAllContainers();
    if (localStore_ != nullptr) {
        localStore_->Release();
    }
    if (remoteStore_ != nullptr) {
        remoteStore_->Release();
    }
    specialHandlers_.clear();
}

// Returns 0 with a pointer into the object's own vector, valid only while the object lives and the
// id is unchanged. Before a successful Init the id is empty, and the call returns -1 without
// writing to the outputs.
int MsgStoreSyncObject::GetLocalEntryId(ULONG* size, const BYTE** entryId) {
    if (localStoreEntryId_.empty()) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    *size = static_cast<ULONG>(localStoreEntryId_.size());
    *entryId = localStoreEntryId_.data();
    return 0;
}

int MsgStoreSyncObject::GetRemoteEntryId(ULONG* size, const BYTE** entryId) {
    if (remoteStoreEntryId_.empty()) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    *size = static_cast<ULONG>(remoteStoreEntryId_.size());
    *entryId = remoteStoreEntryId_.data();
    return 0;
}

// Starts each log line of a step. The ids are shortened to hashes padded to eight hex digits, so a
// hash of 0x2A shows as 0000002A. The text is copied into the returned string before the local
// buffer goes.
std::string MsgStoreSyncObject::Prefix(const char* step) const {
    const FormattedString4096 prefix(
        "[SLEID=%08X; SREID=%08X] %s(%p)",
        HashEntryId(static_cast<ULONG>(localStoreEntryId_.size()), localStoreEntryId_.data()),
        HashEntryId(static_cast<ULONG>(remoteStoreEntryId_.size()), remoteStoreEntryId_.data()), step,
        static_cast<const void*>(this));
    return prefix.Text();
}

// Returns 0 once both ids and both stores are held, otherwise -1. The ids are read first and the
// references taken last, so a failure on the way has no reference to undo.
int MsgStoreSyncObject::Init(SyncEngine* engine, SyncProfiler* profiler) {
    MsgStoreSyncJob* job = JobOf(engine);
    if (job == nullptr) {
        LogWarning("MsgStoreSyncObjInit: failed: no sync job");
        return -1;
    }
    SyncProfilerScope timed(profiler, job->StepCounterId(MsgStoreSyncJob::kStepMsgStoreHierarchy));
    if (job->RemoteStore() == nullptr || job->OfflineStore() == nullptr) {
        LogWarning("MsgStoreSyncObjInit: failed: no stores");
        return -1;
    }
    HRESULT hr = ReadStoreId(job->RemoteStore(), &remoteStoreEntryId_);
    if (FAILED(hr)) {
        LogWarning("MsgStoreSyncObjInit: unable to get remote store entryid: %s", FormatResult(hr).Text());
        return -1;
    }
    hr = ReadStoreId(job->OfflineStore(), &localStoreEntryId_);
    if (FAILED(hr)) {
        LogError("MsgStoreSyncObjInit: unable to get local store entryid: %s", FormatResult(hr).Text());
        // Clears the remote id already read, so that a failed Init leaves neither id set.
        remoteStoreEntryId_.clear();
        return -1;
    }
    localStore_ = job->OfflineStore();
    // The job keeps its own references; these are the object's and are released in the destructor.
    localStore_->AddRef();
    remoteStore_ = job->RemoteStore();
    remoteStore_->AddRef();
    // Prefix hashes both ids, so it is used only here, where both are known; the failure lines
    // above go without it.
    LogInfo("%s: success", Prefix("MsgStoreSyncObjInit").c_str());
    return 0;
}

// ---- Store properties changed offline

int MsgStoreSyncObject::SyncProps(SyncEngine* engine, SyncQueue*, SyncQueue*) {
    // Built once, since every log line of the step starts with it.
    const std::string prefix = Prefix("MsgStoreSyncObjSyncProps");
    MsgStoreSyncJob* job = JobOf(engine);
    if (job == nullptr) {
        LogInfo("%s: no sync job; SyncDestroy returned", prefix.c_str());
        return kSyncDestroy;
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepMsgStoreProps);
    // The offline changes are recorded by the wrapper store, so a job without one has nothing to
    // upload and the step counts as finished.
    GenericWrapper* wrapper = StoreWrapper(*job);
    if (wrapper == nullptr) {
        LogInfo("%s: no modified properties; SyncFinished returned", prefix.c_str());
        return kSyncFinished;
    }
    LPSPropTagArray tags = nullptr;
    ULONG actions = 0;
    // The record is taken out of the wrapper, not just read. From here each path must either
    // upload the tags or hand them back through GiveBackOfflineChanges, or the change would be
    // lost.
    HRESULT hr = wrapper->TakeModifiedProps(&tags, &actions, true, false);
    if (FAILED(hr)) {
        LogError("%s: unable to get modified props: %s; SyncError returned", prefix.c_str(),
                 FormatResult(hr).Text());
        wrapper->Release();
        return kSyncError;
    }
    if (tags == nullptr || tags->cValues == 0) {
        MAPIFreeBuffer(tags);
        // Action flags alone go back: the store has nothing to upload for them.
        GiveBackOfflineChanges(wrapper, nullptr, actions);
        LogInfo("%s: no modified properties; SyncFinished returned", prefix.c_str());
        wrapper->Release();
        return kSyncFinished;
    }
    OfflineToVynTransformer transformer(job->Context(), true);
    // The namespace is spelled out because the member function of the same name would otherwise
    // hide this free function.
    hr = sorvan::SyncProps(localStore_, remoteStore_, &transformer, StoreSyncExcludeTags().Array(), tags,
                           false, false, false);
    if (SUCCEEDED(hr)) {
        // The copied properties reach the server only when the store is saved, so a failed save is
        // handled like a failed copy. KEEP_OPEN_READWRITE keeps the store usable for the later
        // steps.
        hr = remoteStore_->SaveChanges(KEEP_OPEN_READWRITE);
    }
    int result = kSyncFinished;
    if (FAILED(hr)) {
        // Both the tags and the action flags go back, so the next attempt uploads them again.
        GiveBackOfflineChanges(wrapper, tags, actions);
        LogWarning("%s: unable to upload modified properties: %s; SyncError returned", prefix.c_str(),
                   FormatResult(hr).Text());
        result = kSyncError;
    } else {
        LogInfo("%s: modified properties uploaded; SyncFinished returned", prefix.c_str());
        // The upload has already succeeded at this point, so a failure here is logged and the step
        // still reports kSyncFinished.
        if (hr = wrapper->SaveModProps(true); FAILED(hr)) {
            LogError("%s: unable to update modfied properties: %s", prefix.c_str(), FormatResult(hr).Text());
        }
    }
    // Both results meet here, so the tags are freed and the wrapper released exactly once, after
    // the last use of either.
    MAPIFreeBuffer(tags);
    wrapper->Release();
    return result;
}

// ---- Hierarchy

bool MsgStoreSyncObject::LocalFoldersReady(const std::string& prefix) {
    const char* text = prefix.c_str();
    MapiPropPtr roots;
    // The check has three parts: the ids on the store itself, the receive folder, and the ids kept
    // on that folder. A read that fails outright ends the check at once.
    HRESULT hr = ReadTags(localStore_, kStoreRootTags, true, &roots);
    if (FAILED(hr)) {
        LogWarning("%s: local special folders ids not available: %s", text, FormatResult(hr).Text());
        return false;
    }
    // A missing id only clears this flag, so one pass logs every id that is absent and not just
    // the first.
    bool ready = true;
    for (ULONG i = 0; i < std::size(kStoreRootTags); ++i) {
        if (roots.At(i).ulPropTag != kStoreRootTags[i]) {
            LogError("%s: no id for local special folder %s", text, kStoreRootNames[i]);
            ready = false;
        }
    }
    ULONG size = 0;
    LPENTRYID inboxId = nullptr;
    hr = localStore_->GetReceiveFolder(nullptr, 0, &size, &inboxId, nullptr);
    if (FAILED(hr) || inboxId == nullptr) {
        // The call can succeed and still give no id; that case is logged as MAPI_E_NOT_FOUND,
        // because the success code would explain nothing.
        LogError("%s: unable to get receive folder entryid: %s", text,
                 FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        MAPIFreeBuffer(inboxId);
        return false;
    }
    MapiFolderPtr inbox;
    hr = inbox.OpenFromStore(localStore_, size, inboxId, 0);
    // The short id is computed before the buffer is freed, since the error line below still needs
    // it.
    const std::uint32_t inboxShort = HashEntryId(size, inboxId);
    MAPIFreeBuffer(inboxId);
    if (FAILED(hr)) {
        LogError("%s: unable to open receive folder %08X: %s", text, inboxShort, FormatResult(hr).Text());
        return false;
    }
    MapiPropPtr receive;
    hr = ReadTags(inbox.Get(), kReceiveTags, false, &receive);
    if (FAILED(hr)) {
        LogWarning("%s: local receive special folders ids not available: %s", text, FormatResult(hr).Text());
        return false;
    }
    for (ULONG i = 0; i < std::size(kReceiveTags); ++i) {
        if (receive.At(i).ulPropTag != kReceiveTags[i]) {
            LogError("%s: no id for local receive special folder %s", text, kReceiveNames[i]);
            ready = false;
        }
    }
    // Entry 0 of kReceiveTags is looked at again: this property holds a list of ids, so its
    // presence does not yet show that the Spam id is in it. The tag test also skips the case
    // already reported by the loop.
    const SPropValue& spam = receive.At(0);
    if (spam.ulPropTag == PR_ADDITIONAL_REN_ENTRYIDS) {
        // The list must reach past kSpamIndex before that element may be read; a list of exactly
        // kSpamIndex entries is one too short.
        if (spam.Value.MVbin.cValues <= kSpamIndex || spam.Value.MVbin.lpbin == nullptr) {
            LogWarning("%s: Spam folder entry id not set", text);
            ready = false;
        } else if (spam.Value.MVbin.lpbin[kSpamIndex].cb < kMinSpamIdSize) {
            LogError("%s: invalid entry id for local Spam folder", text);
            ready = false;
        }
    }
    return ready;
}

// Returns false only for a stop request. True means the caller may go on, either because the
// folders are complete and creation has settled or because the attempts ran out.
bool MsgStoreSyncObject::WaitForDefaultFolders(MsgStoreSyncJob& job, const std::string& prefix) {
    ProfileContext* context = job.Context();
    const auto stopped = [&] {
        if (!SyncStopRequested(job)) {
            return false;
        }
        LogWarning("%s: cron stopped while waiting for special folders creation", prefix.c_str());
        return true;
    };
    for (int attempt = 1; attempt <= kWaitAttempts; ++attempt) {
        // A stop that came while the last attempt was being judged begins no other.
        if (stopped()) {
            return false;
        }
        // Taken at the start of the attempt and compared after it, so that folders created during
        // the wait are noticed. Without a context both readings are 0 and only the folder check
        // decides.
        const ULONG before = context != nullptr ? context->GetCreatedFoldersCount() : 0;
        // One attempt lasts kAttemptMs on the clock. A clock stepped back starts the attempt
        // afresh from the new time; a steady bound keeps a stuck or far-stepped clock from
        // holding the worker longer than the attempt.
        std::int64_t start = CurrentTimeMillis();
        const auto steadyStart = std::chrono::steady_clock::now();
        for (;;) {
            const std::int64_t now = CurrentTimeMillis();
            if (now < start) {
                start = now;
            }
            const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - steadyStart);
            // The stop is asked after the clock is read: one that came meanwhile wins over an
            // attempt the clock ends (else the last attempt would run the rest of the step).
            if (stopped()) {
                return false;
            }
            if (now - start >= kAttemptMs || steady.count() >= kAttemptMs) {
                break;
            }
            // Sleeps in short slices so that a stop is seen quickly, and never past the end of the
            // attempt: with 5 ms left it sleeps 5 ms, not 20.
            job.SleepUnlocked(static_cast<std::uint32_t>(std::min(kStopPollMs, kAttemptMs - (now - start))));
        }
        // The last attempt ends here whatever the folders look like. With three attempts, for
        // example, the first two can end in a folder check and the third ends in this warning.
        if (attempt == kWaitAttempts) {
            LogWarning("%s: timeout expired waiting for special folders creation", prefix.c_str());
            return true;
        }
        if (LocalFoldersReady(prefix)) {
            LogDebug("%s: all local folders created; createdFoldersCount=%u", prefix.c_str(),
                     static_cast<unsigned>(before));
            const ULONG after = context != nullptr ? context->GetCreatedFoldersCount() : 0;
            // Complete folders are not enough while the count still moves. If it was 12 before the
            // attempt and 13 now, another attempt begins, and only one with an unchanged count
            // ends the wait.
            if (after == before) {
                return true;
            }
        }
    }
    return true;
}

// Writes the remote store's id on the local store, where the next SyncHierarchy compares it and
// skips the wait. Failures are only logged; the store then stays untied and a later step tries
// again.
void MsgStoreSyncObject::BindLocalStore(const std::string& prefix) {
    SPropValue value{};
    value.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
    value.Value.bin.cb = static_cast<ULONG>(remoteStoreEntryId_.size());
    // Points into the object's own vector, so nothing has to be freed after the call.
    value.Value.bin.lpb = remoteStoreEntryId_.data();
    HRESULT hr = HrSetOneProp(localStore_, &value);
    if (FAILED(hr)) {
        LogError("%s: unable to set remote object entryid: %s", prefix.c_str(), FormatResult(hr).Text());
        return;
    }
    hr = localStore_->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) {
        LogError("%s: unable to save changes to remote object entryid: %s", prefix.c_str(),
                 FormatResult(hr).Text());
        return;
    }
    LogDebug("%s: remote object entryid set", prefix.c_str());
}

// The order matters: the local store is tied first, requested id mappings are brought up to date
// next, and the roots and special messages are paired last.
int MsgStoreSyncObject::SyncHierarchy(SyncEngine* engine, SyncQueue*, SyncQueue*) {
    const std::string prefix = Prefix("MsgStoreSyncObjSyncHierarchy");
    MsgStoreSyncJob* job = JobOf(engine);
    if (job == nullptr) {
        LogInfo("%s: no sync job; SyncDestroy returned", prefix.c_str());
        return kSyncDestroy;
    }
    if (localStore_ == nullptr || remoteStore_ == nullptr) {
        LogWarning("%s: not initialised; SyncError returned", prefix.c_str());
        return kSyncError;
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepMsgStoreHierarchy);
    MapiPropPtr bound;
    // The order of the tests matters: the value is looked at only after the read succeeded, and
    // its binary part only after the tag proved to be the right one. An id of another remote store
    // counts as not tied.
    const bool tied = SUCCEEDED(bound.GetOneProp(PR_REMOTE_OBJECT_ENTRYID, localStore_)) &&
                      bound.At(0).ulPropTag == PR_REMOTE_OBJECT_ENTRYID &&
                      SameId(bound.At(0).Value.bin, remoteStoreEntryId_);
    if (!tied) {
        const bool waited = WaitForDefaultFolders(*job, prefix);
        BindLocalStore(prefix);
        if (!waited) {
            // Stopping: the rest of the step waits for the next start.
            LogInfo("%s: stop requested; SyncInProgress returned", prefix.c_str());
            return kSyncInProgress;
        }
    }
    if (mappingRequested_) {
        LogDebug("%s: updateSpecialIdsMappings requested", prefix.c_str());
        UpdateSpecialIdsMappings(*job);
        // Cleared only after the update has run; a step that returned earlier leaves the request
        // standing for the next one.
        mappingRequested_ = false;
    }
    // Special messages are paired only when the roots did not fail. A root that is merely missing
    // on one side is skipped inside SyncRoots and does not count as a failure.
    if (SyncRoots(*job, prefix) == kSyncError) {
        return kSyncError;
    }
    SyncSpecialMessages(*job, prefix);
    LogInfo("%s: hierarcy sync completed; SyncFinished returned", prefix.c_str());
    return kSyncFinished;
}

// Makes sure each root present on both sides has a sync object with the current pair of ids. A
// matching object is kept, a stale one replaced, and new ones are queued for the hierarchy step.
int MsgStoreSyncObject::SyncRoots(MsgStoreSyncJob& job, const std::string& prefix) {
    const char* text = prefix.c_str();
    MapiPropPtr local;
    HRESULT hr = ReadTags(localStore_, kSyncRootTags, false, &local);
    if (FAILED(hr)) {
        LogError("%s: unable to get local roots: %s; SyncError returned", text, FormatResult(hr).Text());
        return kSyncError;
    }
    MapiPropPtr remote;
    hr = ReadTags(remoteStore_, kSyncRootTags, false, &remote);
    if (FAILED(hr)) {
        LogWarning("%s: unable to get remote roots: %s; SyncError returned", text, FormatResult(hr).Text());
        return kSyncError;
    }
    GenericSyncObjectPool& pool = job.Engine()->pool;
    for (ULONG i = 0; i < std::size(kSyncRootTags); ++i) {
        const char* name = kSyncRootNames[i];
        // A failed property has an error type in its tag. Skipping just this root lets the other
        // one still be paired.
        if (local.At(i).ulPropTag != kSyncRootTags[i]) {
            LogWarning("%s: no entryid for local root folder %s", text, name);
            continue;
        }
        if (remote.At(i).ulPropTag != kSyncRootTags[i]) {
            LogWarning("%s: no entryid for remote root folder %s", text, name);
            continue;
        }
        const SBinary& localId = local.At(i).Value.bin;
        const SBinary& remoteId = remote.At(i).Value.bin;
        // The local id is tried first. Only when it leads to no folder object is the remote id
        // tried, which finds an object left from an earlier local folder.
        GenericSyncObject* found = pool.FindByLocalId(localId.cb, localId.lpb);
        auto* folder = found != nullptr ? ::sorvan::CastTo<FolderSyncObject>(found) : nullptr;
        if (folder != nullptr) {
            ULONG size = 0;
            const BYTE* id = nullptr;
            if (folder->GetRemoteEntryId(&size, &id) != 0) {
                LogWarning("%s: invalid rootSyncObj %p found for %s", text, static_cast<void*>(folder), name);
            } else if (CompareEntryIds(size, id, remoteId.cb, remoteId.lpb) == 0) {
                LogDebug("%s: valid matching rootSyncObj %p found for %s", text, static_cast<void*>(folder),
                         name);
                // Both ids still match, so the object stays in the pool and is not queued a second
                // time.
                continue;
            } else {
                LogDebug("%s: valid unmatching rootSyncObj %p found for %s", text, static_cast<void*>(folder),
                         name);
            }
            // Reached when the object's remote id is unreadable or belongs to another folder. It
            // goes before its replacement with the same local id is added to the pool.
            delete folder;
        } else if (GenericSyncObject* byRemote = pool.FindByRemoteId(remoteId.cb, remoteId.lpb);
                   byRemote != nullptr) {
            if (auto* other = ::sorvan::CastTo<FolderSyncObject>(byRemote); other != nullptr) {
                delete other;
            }
        }
        auto* root = new (std::nothrow)
            RootFolderSyncObject(localId.cb, localId.lpb, remoteId.cb, remoteId.lpb, i == 0, false);
        ULONG size = 0;
        const BYTE* id = nullptr;
        // The constructor cannot report failure, so reading both ids back is the test that the
        // object took them. The same variables serve both calls because the values themselves are
        // not used.
        if (root == nullptr || root->GetLocalEntryId(&size, &id) != 0 ||
            root->GetRemoteEntryId(&size, &id) != 0) {
            LogWarning("%s: unable to configure rootSyncObj for %s; SyncError returned", text, name);
            delete root;
            return kSyncError;
        }
        LogDebug("%s: set mapping for rootSyncObj %s (%p) [FLEID=%08X; FREID=%08X]", text, name,
                 static_cast<void*>(root), HashEntryId(localId.cb, localId.lpb),
                 HashEntryId(remoteId.cb, remoteId.lpb));
        if (pool.Add(root, true) != 0) {
            LogWarning("%s: unable to add rootSyncObj for %s; SyncError returned", text, name);
            // An object the pool refused still belongs to this method and is deleted here. After a
            // successful Add it must not be, since the pool knows it.
            delete root;
            return kSyncError;
        }
        (void)job.Engine()->hierarchyQueue.PushBack(root, false, true);
    }
    return kSyncFinished;
}

// Works through each handler on its own: a failure is logged and the next handler goes on, which
// is why nothing is returned. Depending on where the message exists, the pair is taken as it is,
// uploaded, downloaded or left alone.
void MsgStoreSyncObject::SyncSpecialMessages(MsgStoreSyncJob& job, const std::string& prefix) {
    const char* text = prefix.c_str();
    ProfileContext* context = job.Context();
    GenericSyncObjectPool& pool = job.Engine()->pool;
    // A pair's sync object into the pool, queued for its properties step.
    const auto adopt = [&](const char* name, const MapiMessagePtr& local, ULONG remoteSize,
                           const BYTE* remoteId, bool firstSync, std::optional<std::uint64_t> serverKey) {
        auto* object = new (std::nothrow) SpecialMessageSyncObject(
            local.EntryId().Size(), local.EntryId().Data(), remoteSize, remoteId, firstSync);
        // Allocation failure and ids the object could not keep are handled together; deleting a
        // null pointer does nothing.
        if (object == nullptr || !object->HoldsIds()) {
            LogWarning("%s: unable to configure specialMsgSyncObj for %s", text, name);
            delete object;
            return;
        }
        // Stored with the pair so that the next run can compare it with the server's key and skip
        // the lookup.
        object->SetServerKey(serverKey);
        LogDebug("%s: set mapping for specialMsgSyncObj %s (%p) [FLEID=%08X; FREID=%08X]", text, name,
                 static_cast<void*>(object), object->GetLocalShortId(), object->GetRemoteShortId());
        if (pool.Add(object, true) != 0) {
            LogWarning("%s: unable to add specialMsgSyncObj for %s", text, name);
            delete object;
            return;
        }
        (void)job.Engine()->propertiesQueue.PushBack(object, false, true);
    };
    for (const std::unique_ptr<SpecialMessageHandler>& handler : specialHandlers_) {
        const char* name = handler->GetName();
        MapiMessagePtr local;
        MapiMessagePtr remote;
        // Stays true for a pair that was merely found on both sides. It turns false only after a
        // copy in this run whose link to the remote id was also saved.
        bool firstSync = true;
        // Read before anything is looked up: a change made on the server meanwhile moves it past
        // what the pair then records, and the next start looks again.
        const std::optional<std::uint64_t> serverKey = handler->ReadChangeKey(remoteStore_, false);
        if (handler->OpenSpecialMessage(localStore_, &local, true)) {
            GenericSyncObject* found = pool.FindByLocalId(local.EntryId().Size(), local.EntryId().Data());
            auto* old = found != nullptr ? ::sorvan::CastTo<SpecialMessageSyncObject>(found) : nullptr;
            // The has_value test is needed because two empty optionals compare equal: without it,
            // a server that gives no key would match an object that has none, and the lookup would
            // be skipped forever.
            if (serverKey.has_value() && old != nullptr && old->ServerKey() == serverKey) {
                LogDebug("%s: specialMsgSyncObj %p for %s matched at the server's key; not looked up", text,
                         static_cast<void*>(old), name);
                continue;
            }
            // Applies when the pool has no object yet but the local message carries the key it was
            // last in step at. The key must exist here too, for the same reason as above.
            if (serverKey.has_value() && old == nullptr && ReadInStepKey(local.Get()) == serverKey) {
                // In step at the key the server still shows (an earlier start's pair): paired by
                // its link, without looking the server's message up. Its properties step opens
                // the server's message only for an offline change.
                MapiPropPtr linked;
                if (SUCCEEDED(linked.GetOneProp(PR_REMOTE_OBJECT_ENTRYID, local.Get())) &&
                    linked.At(0).ulPropTag == PR_REMOTE_OBJECT_ENTRYID && linked.At(0).Value.bin.cb != 0) {
                    LogDebug("%s: %s unchanged on the server since in step; not looked up", text, name);
                    // The link found on the local message supplies the remote id, and the pair is
                    // not a first sync, because it was in step before.
                    adopt(name, local, linked.At(0).Value.bin.cb, linked.At(0).Value.bin.lpb, false,
                          serverKey);
                    continue;
                }
            }
            if (handler->OpenSpecialMessage(remoteStore_, &remote, false)) {
                if (old != nullptr) {
                    ULONG size = 0;
                    const BYTE* id = nullptr;
                    // Same remote message as before: the existing object is kept. Its stored key
                    // is not renewed here, so a changed key leads to this comparison again on the
                    // next run.
                    if (old->GetRemoteEntryId(&size, &id) == 0 &&
                        CompareEntryIds(size, id, remote.EntryId().Size(), remote.EntryId().Data()) == 0) {
                        LogDebug("%s: valid matching specialMsgSyncObj %p found for %s", text,
                                 static_cast<void*>(old), name);
                        continue;
                    }
                    LogDebug("%s: valid unmatching specialMsgSyncObj %p found for %s", text,
                             static_cast<void*>(old), name);
                    // The local message now pairs with another remote one. The old object goes
                    // before adopt adds a new one with the same local id.
                    delete old;
                }
            } else {
                // Only the local message exists, so a remote one is created and filled from it. If
                // the creation fails, the old object is left in place.
                if (!handler->CreateSpecialMessage(remoteStore_, &remote, false)) {
                    LogWarning("%s: unable to create remote special message for %s", text, name);
                    continue;
                }
                HRESULT hr = SyncUploadMsg(local, remote, context, false);
                if (FAILED(hr)) {
                    LogWarning("%s: unable to upload special message for %s: %s", text, name,
                               FormatResult(hr).Text());
                } else {
                    if (hr = remote.Get()->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
                        LogWarning("%s: error saving changes to remote special message for %s: %s", text,
                                   name, FormatResult(hr).Text());
                    }
                    (void)remote.RefreshEntryId();
                    if (remote.EntryId().Size() != 0) {
                        // Tells a failure to set the link apart from a failure to save it. Both
                        // leave firstSync true; only the log line differs.
                        bool saveFailed = false;
                        hr = LinkToRemoteObject(local.Get(), remote.EntryId().Size(), remote.EntryId().Data(),
                                                &saveFailed);
                        const std::uint32_t remoteShort =
                            HashEntryId(remote.EntryId().Size(), remote.EntryId().Data());
                        if (SUCCEEDED(hr)) {
                            firstSync = false;
                        } else if (!saveFailed) {
                            LogError(
                                "%s: unable to set remote object entryid (%08X) of remote special message "
                                "for "
                                "%s: %s",
                                text, remoteShort, name, FormatResult(hr).Text());
                        } else {
                            LogError(
                                "%s: unable to save changes to remote object entryid (%08X) of remote "
                                "special "
                                "message for %s: %s",
                                text, remoteShort, name, FormatResult(hr).Text());
                        }
                    }
                }
                // The old object referred to a remote message that could no longer be opened, so
                // it is dropped whether or not the upload worked.
                delete old;
            }
        } else if (handler->OpenSpecialMessage(remoteStore_, &remote, false)) {
            if (!handler->CreateSpecialMessage(localStore_, &local, true)) {
                LogError("%s: unable to create local special message for %s", text, name);
                continue;
            }
            // No local message could be opened, so an earlier object can be found only by its
            // remote id. It still holds the id of the former local message and gives way to the
            // new pair.
            GenericSyncObject* found = pool.FindByRemoteId(remote.EntryId().Size(), remote.EntryId().Data());
            if (auto* old = found != nullptr ? ::sorvan::CastTo<SpecialMessageSyncObject>(found) : nullptr;
                old != nullptr) {
                delete old;
            }
            // A failed download does not drop the pair: it is still adopted below, with firstSync
            // left true.
            HRESULT hr = SyncDownloadMsg(remote, local, kSyncEverything, context, nullptr);
            if (FAILED(hr)) {
                LogWarning("%s: unable to download special message for %s: %s", text, name,
                           FormatResult(hr).Text());
            } else {
                bool saveFailed = false;
                hr = LinkToRemoteObject(local.Get(), remote.EntryId().Size(), remote.EntryId().Data(),
                                        &saveFailed);
                if (SUCCEEDED(hr)) {
                    firstSync = false;
                } else if (!saveFailed) {
                    LogError(
                        "%s: unable to set remote object entryid (%08X) of remote special message for %s: %s",
                        text, HashEntryId(remote.EntryId().Size(), remote.EntryId().Data()), name,
                        FormatResult(hr).Text());
                } else {
                    LogError("%s: unable to save changes to downloaded remote special message for %s: %s",
                             text, name, FormatResult(hr).Text());
                }
            }
        } else {
            LogDebug("%s: no local nor remote special message found for %s", text, name);
            continue;
        }
        // A pair needs both ids, because the pool finds its objects by either one. A newly created
        // message that has no id yet is left for a later run.
        if (remote.EntryId().Size() == 0 || local.EntryId().Size() == 0) {
            continue;
        }
        // The key passed on is the one read at the top of the loop, not a fresh one, so a server
        // change made during this work still shows as a difference next time.
        adopt(name, local, remote.EntryId().Size(), remote.EntryId().Data(), firstSync, serverKey);
    }
}

}  // namespace sorvan
