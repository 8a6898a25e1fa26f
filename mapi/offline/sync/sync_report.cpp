/*
 * Reports on a store's synchroniser to outside callers and wakes it on request. Each entry point
 * first builds a SynchroniserOf, which goes from the store to its wrapper, profile context and
 * synchroniser and keeps them for the call; without a synchroniser the answer is
 * MAPI_E_NO_SUPPORT. The state report copies the status record and can add text made by the
 * synchroniser's own text display, which keeps its memory of earlier records between calls.
 * Per-folder object states are read only while the current job owns the store lock, so without it
 * those fields stay at their cleared values.
 */
#include "mapi/offline/sync/sync_report.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

// The store's wrapper, its profile context and the synchroniser, held for a call.
struct SynchroniserOf {
    // Each step needs the one before it, and a failed step leaves the rest null. A non-null `held`
    // therefore proves `wrapper` and `context` too, which is why callers test `held` alone.
    explicit SynchroniserOf(IMsgStore* store) {
        wrapper = store != nullptr ? CMsgStoreWrapper::WrapperOfStore(store) : nullptr;
        context = wrapper != nullptr ? wrapper->Context() : nullptr;
        if (context != nullptr && wrapper->OfflineStore() != nullptr) {
            held = std::dynamic_pointer_cast<StoreSynchroniser>(context->Synchroniser());
        }
    }
    ~SynchroniserOf() {
        // Members are destroyed only after this body, so without the reset the synchroniser would
        // be let go after the wrapper it was reached through.
        held.reset();
        if (wrapper != nullptr) {
            wrapper->Release();
        }
    }
    // A copy would release the same wrapper reference a second time.
    SynchroniserOf(const SynchroniserOf&) = delete;
    SynchroniserOf& operator=(const SynchroniserOf&) = delete;

    bool OwnsStore() const {
        const MsgStoreSyncJob* job = held != nullptr ? held->CurrentJob() : nullptr;
        return job != nullptr && job->OwnsStoreLock();
    }
    bool LockedElsewhere() const {
        const MsgStoreSyncJob* job = held != nullptr ? held->CurrentJob() : nullptr;
        // The job's own lock is ruled out first, so a store this job holds does not count as
        // locked elsewhere.
        return job != nullptr && !job->OwnsStoreLock() && job->StoreLockedElsewhere();
    }

    CMsgStoreWrapper* wrapper = nullptr;
    ProfileContext* context = nullptr;
    std::shared_ptr<StoreSynchroniser> held;
};

std::string WithPercent(std::string text, int percent) {
    // 0 is a real percent and is written as " (0%)"; only kNoPercent leaves the text as it is.
    if (percent != SyncProgressDisplay::kNoPercent) {
        text += " (" + std::to_string(percent) + "%)";
    }
    return text;
}

// The display's lines for one record: the overall line, the step's lines (the last with the
// step's percent), the folder rows.
std::string ProgressLines(StoreSynchroniser& sync, const MsgStoreSyncStatus& status,
                          std::uint32_t fullSyncCount) {
    SyncProgressSource& source = sync.ProgressSource();
    // The same display is handed to GetSyncStatus in ReadSyncState, so the rows read below are
    // those chosen for this record. A new display here would have no rows and would start every
    // percent afresh.
    SyncProgressDisplay& display = sync.TextDisplay();
    const SyncProgressDisplay::FolderName name = [&source](const std::vector<BYTE>& entryId) {
        return source.FolderName(entryId);
    };
    const SyncProgressDisplay::View view =
        display.Show(status, fullSyncCount, source.ExpectedFolders(), name);
    std::string lines;
    if (!view.overall.empty()) {
        lines += WithPercent(view.overall, view.overallPercent) + "\n";
    }
    // An empty step means unchanged since the last Show, so a second report on an idle store has
    // no step line.
    if (!view.step.empty()) {
        std::string step = view.step;
        // A step such as "Updating folder 6\n" has an empty second line; left in, it would put the
        // percent on a line of its own.
        while (!step.empty() && step.back() == '\n') {
            step.pop_back();
        }
        lines += WithPercent(step, view.stepPercent) + "\n";
    }
    for (int i = 0; i < SyncProgressDisplay::kRows; ++i) {
        const SyncProgressDisplay::RowView row = display.Row(i, name);
        if (row.shown) {
            lines += WithPercent(row.text, row.percent) + "\n";
        }
    }
    return lines;
}

}  // namespace

HRESULT ReadSyncState(IMsgStore* store, bool progress, SyncStateReport* report) {
    if (report == nullptr) {
        return E_INVALIDARG;
    }
    *report = SyncStateReport{};
    SynchroniserOf sync(store);
    if (sync.held == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    report->installed = TRUE;
    report->running = sync.held->IsRunning() ? TRUE : FALSE;
    report->ownsStore = sync.OwnsStore() ? TRUE : FALSE;
    report->lockedElsewhere = sync.LockedElsewhere() ? TRUE : FALSE;
    auto status = std::make_unique<MsgStoreSyncStatus>();
    // Without `progress` the display is not passed, so a plain state query leaves its rows and
    // largest counts alone.
    const bool read =
        sync.held->GetSyncStatus(status.get(), progress ? &sync.held->TextDisplay() : nullptr) &&
        status->valid;
    report->fullSyncCount = sync.context->FullSyncCount();
    report->counts = sync.held->MessageCounts();
    if (std::vector<SyncObjectState> objects;
        report->ownsStore != FALSE && sync.held->GetObjectStates(&objects)) {
        for (const SyncObjectState& object : objects) {
            report->retryMessages += object.retriesWaiting;
            // Counts folders, not messages: waiting retries of 0, 3 and 2 give 5 messages in 2
            // folders.
            report->retryFolders += object.retriesWaiting != 0 ? 1 : 0;
        }
    }
    if (read) {
        report->statusRead = TRUE;
        report->status = *status;
        if (progress) {
            const std::string lines = ProgressLines(*sync.held, *status, report->fullSyncCount);
            // One byte is kept back for the terminator; longer text is cut to fit, without an
            // error.
            const std::size_t kept = std::min(lines.size(), sizeof report->progress - 1);
            std::memcpy(report->progress, lines.data(), kept);
            report->progress[kept] = '\0';
        }
    }
    return S_OK;
}

HRESULT ReadSyncFolder(IMsgStore* store, ULONG size, const BYTE* entryId, SyncFolderReport* report) {
    if (report == nullptr || entryId == nullptr || size == 0) {
        return E_INVALIDARG;
    }
    *report = SyncFolderReport{};
    SynchroniserOf sync(store);
    if (sync.held == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    // The store keeps the date as seconds since 1970; the report carries file-time ticks. 0 and
    // the -1 of an unset date mean none.
    if (std::uint64_t seconds = 0; SUCCEEDED(sync.context->GetFolderSyncDate(size, entryId, &seconds)) &&
                                   static_cast<std::int64_t>(seconds) > 0) {
        // A date that is unset or cannot be read does not fail the call; syncDate just keeps its
        // cleared value.
        FILETIME time{};
        UnixTimeToFileTime(static_cast<std::int64_t>(seconds), &time);
        report->syncDate = FileTimeTicks(time);
    }
    IMsgStore* local = sync.context->GetOfflineMsgStore();
    if (local == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    ULONG type = 0;
    LPUNKNOWN folder = nullptr;
    const HRESULT opened = local->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId)),
                                            &IID_IMAPIFolder, 0, &type, &folder);
    // Released before the result is looked at, so that no return below has to do it. The opened
    // folder is a separate reference, released once its sync type is read.
    local->Release();
    if (FAILED(opened) || folder == nullptr) {
        return FAILED(opened) ? opened : MAPI_E_NOT_FOUND;
    }
    ULONG defaultFlag = 0;
    report->syncType =
        sync.context->GetFolderSyncType(static_cast<LPMAPIFOLDER>(folder), false, &defaultFlag);
    report->defaultType = defaultFlag != 0 ? TRUE : FALSE;
    folder->Release();
    std::vector<SyncObjectState> objects;
    // Without the store lock `known` stays FALSE, so FALSE does not prove that the synchroniser
    // lacks the folder.
    if (sync.OwnsStore() && sync.held->GetObjectStates(&objects)) {
        for (const SyncObjectState& object : objects) {
            // Sizes are compared first because std::equal takes its length from the object's ID
            // and would read past a shorter `entryId`.
            if (object.localEntryId.size() == size &&
                std::equal(object.localEntryId.begin(), object.localEntryId.end(), entryId)) {
                report->known = TRUE;
                report->pendingLocal = object.pendingLocal;
                report->pendingRemote = object.pendingRemote;
                report->queues = object.queues;
                report->retriesWaiting = object.retriesWaiting;
                break;
            }
        }
    }
    return S_OK;
}

HRESULT SyncNow(IMsgStore* store) {
    SynchroniserOf sync(store);
    if (sync.held == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    if (!sync.held->IsRunning()) {
        return MAPI_E_NOT_INITIALIZED;
    }
    // S_OK means the running job was told to wake, not that a sync has finished or succeeded.
    sync.held->WakeupSyncJob();
    return S_OK;
}

}  // namespace sorvan
