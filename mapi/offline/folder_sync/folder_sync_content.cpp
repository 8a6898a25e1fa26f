// The content driver of a folder object: the order in which one call after another scans the
// local folder, brings the server's changes down, carries the offline changes up and commits the
// folder's sync key; and the three smaller requests the job passes on (the key's commit at the end
// of a round, the rescan of failed downloads, the compaction of the local folder).
#include <cinttypes>
#include <memory>
#include <string>

#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "lib/base/text/formatted_string.h"
#include "lib/base/time/clock.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

// Named, not anonymous: the unity build puts this file beside the other steps.
namespace content_driver {

// The part of a sync type that holds its level. SyncContent compares just these bits, so a
// difference in the higher ones is not taken for a failed level change.
constexpr std::uint32_t kLevelBits = 0xF;
// All level bits set; the answer when there is no profile to ask.
constexpr ULONG kFullLevel = 0xF;

// Whole seconds, the fraction dropped: 1999 ms gives 1. The retry times and the folder's sync date
// are in this unit.
std::int64_t NowSeconds() {
    return CurrentTimeMillis() / 1000;
}

// The seconds since 1970 as the 64-bit value of a PT_I8 property.
SPropValue TimeValue(ULONG tag, std::int64_t seconds) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.li.QuadPart = seconds;
    return value;
}

}  // namespace content_driver

using content_driver::kFullLevel;
using content_driver::kLevelBits;
using content_driver::NowSeconds;
using content_driver::TimeValue;

// Asks the profile which level this folder should have now, given whether the user has it open.
// Without a profile it falls back to the full level, so a missing context does not reduce what is
// synchronised.
std::uint32_t FolderSyncObject::WantedSyncType(MsgStoreSyncJob* job, const char* prefix) {
    ProfileContext* context = JobContext(job);
    if (context == nullptr) {
        LogDebug("%s: no profile; newSyncType = %08X", prefix, static_cast<unsigned>(kFullLevel));
        return kFullLevel;
    }
    bool otherSelected = false;
    const bool selected = context->IsCurrentSelectedFolder(static_cast<ULONG>(localEntryId_.size()),
                                                           localEntryId_.data(), &otherSelected);
    // A selected folder counts as opened. An unselected one counts only if no other folder is
    // selected and it is among the open objects: with another folder selected, this one is treated
    // as not opened even if it is open somewhere.
    const bool opened =
        selected || (!otherSelected && context->FindOpenObjectsIndex(static_cast<ULONG>(localEntryId_.size()),
                                                                     localEntryId_.data()));
    const std::uint32_t wanted = context->GetFolderSyncType(localFolder, opened, nullptr);
    LogDebug("%s: newSyncType(opened=%s, selected=%s, otherSelected=%s) = %08X", prefix,
             YesNo(opened), YesNo(selected),
             YesNo(otherSelected), static_cast<unsigned>(wanted));
    return wanted;
}

// Does a limited piece of work a call and returns kSyncInProgress to be called again. There is no
// saved position: each call starts from the top, and a step that has nothing left to do lets
// control pass to the next. A later step is therefore reached when the earlier ones report no more
// work in the same call.
int FolderSyncObject::SyncContent(SyncEngine* engine, SyncQueue* queue, SyncQueue* errorQueue) {
    const FormattedString4096 prefix("[FLEID=%08X; FREID=%08X] FolderSyncObjSyncContent(%p)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this));
    const char* header = prefix.Text();
    MsgStoreSyncJob* job = engine != nullptr ? engine->Job() : nullptr;
    // Without a job none of the steps can run, so the object asks to be dropped.
    if (job == nullptr) {
        LogInfo("%s: no sync job; SyncDestroy returned (fsoFlags=%s)", header, FlagsText().c_str());
        CloseFoldersIfIdle();
        return kSyncDestroy;
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepFolderContent);
    // A result of work done or to come, logged with the flags' text.
    const auto finish = [&](int result, const char* what) {
        LogInfo("%s: %s; %s returned (fsoFlags=%s)", header, what, SyncResultName(result),
                FlagsText().c_str());
        return result;
    };

    if (firstPropertySync) {
        // Cleared before the call and set again below unless the properties finished, so an
        // unfinished or failed property sync is repeated by the next call before content is
        // touched. When it finishes, the same call goes on to the content.
        firstPropertySync = false;
        LogDebug("%s: firstPropertySync requested", header);
        const int props = SyncProps(engine, queue, errorQueue);
        if (props != kSyncFinished) {
            firstPropertySync = true;
            LogDebug("%s: firstPropertySync reactivated; %s returned (fsoFlags=%s)", header,
                     SyncResultName(props), FlagsText().c_str());
            return props;
        }
        LogDebug("%s: firstPropertySync completed", header);
    }
    // Checked before Init, so a disabled folder is not opened for nothing. A search key of 0 or
    // more marks a search folder, which goes on even when its sync type is disabled.
    if (syncType == kFolderSyncDisabled && searchKey < 0) {
        LogDebug("%s: sync disabled and no search key; SyncFinished returned (fsoFlags=%s)", header,
                 FlagsText().c_str());
        return kSyncFinished;
    }
    if (Init(job) != 0) {
        CloseFoldersIfIdle();
        LogWarning("%s: initialize failed; SyncDestroy returned (fsoFlags=%s)", header, FlagsText().c_str());
        return kSyncDestroy;
    }
    // First scan. StartContentSync returns false once it has nothing more to do, whether it
    // succeeded or not; the outcome is read from syncType, which it is expected to have changed.
    if (syncType == kFolderSyncNotScanned) {
        if (!StartContentSync(job)) {
            return finish(kSyncInProgress, "content sync started");
        }
        SignalNoPendingCopy(engine);
        if (searchKey < 0) {
            // Three outcomes for an ordinary folder: disabled means there is nothing to
            // synchronise, still not scanned means the scan could not start, and another value
            // means the scan is done and the next call begins the work steps.
            if (syncType == kFolderSyncDisabled) {
                return finish(kSyncFinished, "sync disabled; content sync finished");
            }
            if (syncType == kFolderSyncNotScanned) {
                CloseFoldersIfIdle();
                LogWarning("%s: unable to start content sync; SyncError returned (fsoFlags=%s)", header,
                           FlagsText().c_str());
                return kSyncError;
            }
            return finish(kSyncInProgress, "content sync finished");
        }
        LogInfo("%s: content sync finished; process search key %08X", header,
                static_cast<unsigned>(searchKey));
    }
    // Search folders leave here: the level change, the message transfers and the key commit below
    // are not run for them.
    if (searchKey >= 0) {
        return SearchFolderStep(job, header);
    }

    if (ContinueDeepScan(job)) {
        return finish(kSyncInProgress, "deep scan not finished");
    }
    // Worked out anew on each call that gets this far, so a folder the user opens or leaves
    // between two calls changes level without waiting for the round to end.
    const std::uint32_t newSyncType = WantedSyncType(job, header);
    const int updated = UpdateSyncType(job, newSyncType);
    if (updated == kSyncInProgress || updated == kSyncInProgressYield) {
        const FormattedString4096 what("updateSyncType(newSyncType=%08X, syncType=%08X) not finished",
                                       static_cast<unsigned>(newSyncType), static_cast<unsigned>(syncType));
        return finish(updated, what.Text());
    }
    // UpdateSyncType reported no more work, yet the level is not the wanted one. With 0x13 wanted
    // and 0x03 held, both levels are 3 and the sync goes on; with 0x0F wanted and 0x03 held it
    // ends in an error.
    if ((newSyncType & kLevelBits) != (syncType & kLevelBits)) {
        CloseFoldersIfIdle();
        LogWarning(
            "%s: updateSyncType(newSyncType=%08X, syncType=%08X) failed; SyncError returned (fsoFlags=%s)",
            header, static_cast<unsigned>(newSyncType), static_cast<unsigned>(syncType), FlagsText().c_str());
        return kSyncError;
    }

    // The work steps, one a call: downloads before uploads.
    struct WorkStep {
        const char* name;
        bool (FolderSyncObject::*run)(MsgStoreSyncJob*);
    };
    // The table's order is the order of execution. Moving an upload above a download would send
    // local changes before the server's changes to the same folder have been brought in.
    static constexpr WorkStep kSteps[] = {
        {"updateLocalContent", &FolderSyncObject::UpdateLocalContent},
        {"downloadNewMsg", &FolderSyncObject::DownloadNewMsg},
        {"downloadModifiedMsg", &FolderSyncObject::DownloadModifiedMsg},
        {"downloadDeletedMsg", &FolderSyncObject::DownloadDeletedMsg},
        {"uploadNewMsg", &FolderSyncObject::UploadNewMsg},
        {"uploadCopyMsg", &FolderSyncObject::UploadCopyMsg},
        {"uploadModifiedMsg", &FolderSyncObject::UploadModifiedMsg},
        {"setLocalWrappedProperties", &FolderSyncObject::SetLocalWrappedProperties},
    };
    for (const WorkStep& step : kSteps) {
        // True means that the step wants another call. Returning at once gives control back to the
        // caller between pieces of work, and the next call starts again at the first step, so
        // newly arrived downloads go ahead of waiting uploads.
        if ((this->*step.run)(job)) {
            const FormattedString4096 what("%s not finished", step.name);
            return finish(kSyncInProgress, what.Text());
        }
    }
    // Deletions go up after all the other transfers, and not while CheckPendingCopy refuses. Held
    // back, they stay in localDelMsg, and a non-empty localDelMsg also stops UpdateFolderSyncKey
    // from moving the key. The call still goes on to the commit step.
    if (localDelMsg.Count() != 0) {
        if (!CheckPendingCopy(engine)) {
            LogDebug("%s: remote deletes disabled; skip uploadDeletedMsg for %u messages", header,
                     static_cast<unsigned>(localDelMsg.Count()));
        } else if (UploadDeletedMsg(job)) {
            return finish(kSyncInProgress, "uploadDeletedMsg not finished");
        }
    }
    if (localDelDirty) {
        (void)SaveOfflineRemovedEntries(JobContext(job));  // logged; a failure is tried again next call
    }
    // At level 0 the commit step is passed over, so neither the key nor the sync date is written.
    if ((syncType & kLevelBits) != 0) {
        if (CommitStep(job, header)) {
            return finish(kSyncInProgress, "content count checking not finished");
        }
    }
    SignalNoPendingCopy(engine);
    // Failed downloads are waiting and a time is set for them. With now = 1000 and a time of 1060,
    // the synchroniser is asked to come back at 1060 and this call finishes; from 1060 on, the
    // queue is rescanned here.
    if (downloadRetryMsg.Count() != 0 && downloadRetryTime != 0) {
        const std::int64_t now = NowSeconds();
        if (now < downloadRetryTime) {
            ProfileContext* context = JobContext(job);
            if (context != nullptr) {
                context->Synchroniser()->RetryDownloadFolder(static_cast<ULONG>(localEntryId_.size()),
                                                             localEntryId_.data(), downloadRetryTime);
            }
            LogDebug("%s: Retry reschedule after %" PRId64 " seconds; SyncFinished returned (fsoFlags=%s)",
                     header, downloadRetryTime - now, FlagsText().c_str());
            // The wait now belongs to the synchroniser. With the time at 0, later calls skip this
            // block and do not schedule the same retry again.
            downloadRetryTime = 0;
            return kSyncFinished;
        }
        // Zeroed before the rescan, so RetryDownloadFolder's own test for a retry that comes too
        // early cannot turn it down.
        downloadRetryTime = 0;
        if (RetryDownloadFolder(engine)) {
            return finish(kSyncInProgress, "Retry queue rescanned");
        }
    }
    LogDebug("%s: SyncFinished returned (fsoFlags=%s)", header, FlagsText().c_str());
    return kSyncFinished;
}

// Commits first and reads the server's key second. The key committed is thus the one read before
// this step, and the newly read one waits for a later commit. With syncKey 5, lastRemoteSyncKey 7
// and 9 on the server, a first commit stores 7 and then remembers 9. Returns true just when the
// count check needs another call.
bool FolderSyncObject::CommitStep(MsgStoreSyncJob* job, const char* header) {
    if (firstContentSync || firstCommitHeld) {
        LogDebug("%s: commit folder sync key", header);
        // No engine is passed: SyncContent has already run Init, so the folders need not be opened
        // again.
        UpdateFolderSyncKey(job, nullptr);
        firstContentSync = false;
        // UpdateFolderSyncKey has no result; keys that still differ show that it refused or
        // failed. The flag then makes the next commit step try again although firstContentSync is
        // already cleared.
        firstCommitHeld = syncKey != lastRemoteSyncKey;
    }
    LPSPropValue key = nullptr;
    HRESULT hr =
        remoteFolder != nullptr ? HrGetOneProp(remoteFolder, PR_FOLDER_SYNC_KEY, &key) : MAPI_E_NOT_FOUND;
    // If the read fails, lastRemoteSyncKey keeps its old value and the step goes on; a missing key
    // does not stop the folder's sync.
    if (hr == S_OK && key != nullptr) {
        lastRemoteSyncKey = static_cast<std::uint64_t>(key->Value.li.QuadPart);
        LogDebug("%s: lastRemoteSyncKey updated to %08X%08X", header,
                 static_cast<unsigned>(lastRemoteSyncKey >> 32), static_cast<unsigned>(lastRemoteSyncKey));
    } else {
        LogWarning("%s: unable to get remote folder sync key: %s", header,
                   FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
    }
    MAPIFreeBuffer(key);
    if (contentCountRequested) {
        // Cleared before the check, so one request leads to one check. When the check finds work,
        // the date below is not written in this call; a later call that passes this point writes
        // it.
        contentCountRequested = false;
        if (CheckContentCount(job)) {
            return true;
        }
        LogDebug("%s: content count checking complete", header);
    }
    const SPropValue date = TimeValue(PR_FOLDER_SYNC_DATE, NowSeconds());
    hr = HrSetOneProp(localFolder, const_cast<SPropValue*>(&date));
    if (FAILED(hr)) {
        LogError("%s: unable to set folder sync date: %s", header, FormatResult(hr).Text());
    } else {
        LogDebug("%s: folder sync date updated", header);
    }
    // Failures to write or save the date are logged and do not change the result, so the sync
    // still counts as finished.
    hr = localFolder->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) {
        LogError("%s: unable to save changes to local folder: %s", header, FormatResult(hr).Text());
    }
    return false;
}

// The whole content sync of a search folder: restart the scan if asked, continue it over several
// calls, answer a request for a count check, then decide whether to go on listening for mapping
// signals.
int FolderSyncObject::SearchFolderStep(MsgStoreSyncJob* job, const char* header) {
    // Listening from the scan's first call, not from its last: a hit whose copy is not mapped yet
    // waits in the retry map for the mapping's signal, and the folder holding the copy may map it
    // between two calls of the scan (a folder the user selects goes first in the queue). Missed,
    // that signal would leave the hit untagged after the pass.
    (void)job->Listeners().PushBack(this, false, false);
    if (restartSearchScan) {
        StartSearchScan();
        // StartSearchScan reports through the flag itself: still set after the call means that the
        // scan did not start. It stays set, so the next call tries again.
        if (restartSearchScan) {
            CloseFoldersIfIdle();
            LogWarning("%s: unable to restart search scan; SyncError returned (fsoFlags=%s)", header,
                       FlagsText().c_str());
            return kSyncError;
        }
        LogInfo("%s: search scan restarted; SyncInProgress returned (fsoFlags=%s)", header,
                FlagsText().c_str());
        return kSyncInProgress;
    }
    // While the scan has more to do, the count check and the decision about listening wait; both
    // need the full set of hits.
    if (ContinueSearchScan(job)) {
        LogInfo("%s: search scan not finished; SyncInProgress returned (fsoFlags=%s)", header,
                FlagsText().c_str());
        return kSyncInProgress;
    }
    if (contentCountRequested) {
        // Cleared first, so the call that follows a positive check does not run the same check
        // again unless it is requested anew.
        contentCountRequested = false;
        if (CheckSearchScan()) {
            LogInfo(
                "%s: contentCountRequested; search scan checking found new or deleted search messages; "
                "SyncInProgress returned (fsoFlags=%s)",
                header, FlagsText().c_str());
            return kSyncInProgress;
        }
        LogDebug("%s: contentCountRequested; search scan checking found no new or deleted search messages",
                 header);
    }
    // Hits or removals that could not be handled yet need a later signal, so the object remains
    // registered after the pass. With both maps empty there is nothing to wait for, and it is
    // taken off the list. The pass is finished either way.
    if (searchRetryNewMsg.Count() != 0 || searchRetryDelMsg.Count() != 0) {
        (void)job->Listeners().PushBack(this, false, false);
        LogInfo(
            "%s: non-empty search retry queues - registered for signals; SyncFinished returned (fsoFlags=%s)",
            header, FlagsText().c_str());
    } else {
        (void)job->Listeners().Remove(this);
        LogInfo(
            "%s: empty search retry queues - unregistered for signals; SyncFinished returned (fsoFlags=%s)",
            header, FlagsText().c_str());
    }
    return kSyncFinished;
}

// Moves the local folder's stored key up to lastRemoteSyncKey, or leaves it alone and logs why.
// CommitStep calls it with the folders open and no engine; SyncRoundCompleted passes the engine,
// which makes it open them first.
void FolderSyncObject::UpdateFolderSyncKey(MsgStoreSyncJob* job, SyncEngine* engine) {
    const FormattedString4096 header(
        "[FLEID=%08X; FREID=%08X] updateFolderSyncKey(%p, syncKey=%08X%08X, lastRemoteSyncKey=%08X%08X)",
        GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this), static_cast<unsigned>(syncKey >> 32),
        static_cast<unsigned>(syncKey), static_cast<unsigned>(lastRemoteSyncKey >> 32),
        static_cast<unsigned>(lastRemoteSyncKey));
    // Equal keys need no write, which spares the local store a save at the end of a round without
    // changes.
    if (lastRemoteSyncKey == syncKey) {
        LogDebug("%s: already updated", header.Text());
        return;
    }
    // A deletion made offline and not yet sent is judged against the key of the last agreed
    // state (a server edit since then wins over it); moving the key past a server change set
    // aside for it would let the deletion go up over that change.
    if (uploadError || downloadError || downloadRetryMsg.Count() != 0 || localDelMsg.Count() != 0) {
        LogDebug(
            "%s: unable to update: uploadError=%s; downloadError=%s; size(downloadRetryMsg)=%u; "
            "size(localDelMsg)=%u",
            header.Text(), YesNo(uploadError), YesNo(downloadError),
            static_cast<unsigned>(downloadRetryMsg.Count()), static_cast<unsigned>(localDelMsg.Count()));
        return;
    }
    // At the end of a round the folders may have been closed since the last step, so they are
    // opened here, and a read-only local folder is left before anything is written.
    if (engine != nullptr) {
        if (Init(job) != 0) {
            LogWarning("%s: initialize error", header.Text());
            return;
        }
        if (localReadOnly) {
            LogDebug("%s: local read-only", header.Text());
            return;
        }
    }
    if (localFolder == nullptr) {
        LogWarning("%s: initialize error", header.Text());  // not open: nothing to write to
        return;
    }
    SPropValue values[2]{};
    values[0].ulPropTag = PR_FOLDER_SYNC_KEY;
    values[0].Value.li.QuadPart = static_cast<LONGLONG>(lastRemoteSyncKey);
    // The mark that the folder is being synchronised is taken off in the same save that stores the
    // new key.
    values[1].ulPropTag = PR_SYNCHRONIZING_FOLDER;
    values[1].Value.b = 0;
    HRESULT hr = localFolder->SetProps(2, values, nullptr);
    if (FAILED(hr)) {
        LogError("%s: unable to set local sync key property: %s", header.Text(), FormatResult(hr).Text());
        return;
    }
    hr = localFolder->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) {
        LogError("%s: unable to save change to local sync key property: %s", header.Text(),
                 FormatResult(hr).Text());
        return;
    }
    // Follows the save: after a failed write the two keys still differ in memory, so the next call
    // does not take the folder for up to date.
    syncKey = lastRemoteSyncKey;
    LogDebug("%s: sync key updated", header.Text());
}

// Puts the messages whose download failed back into the queue of modified messages. The sign of a
// count tells the rounds apart: a positive count is a failure not yet retried, a negative one was
// rescheduled by an earlier rescan. Returns true when at least one message was queued, which makes
// SyncContent ask for another call.
bool FolderSyncObject::RetryDownloadFolder(SyncEngine* /*engine*/) {
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] RetryDownloadFolder(%p)", GetLocalShortId(),
                                     GetRemoteShortId(), static_cast<void*>(this));
    if (downloadRetryMsg.Count() == 0) {
        LogDebug("%s: empty download retry queue", header.Text());
        return false;
    }
    const std::int64_t now = NowSeconds();
    // Too early: the queue and the retry time stay as they are.
    if (now < downloadRetryTime) {
        LogDebug("%s: download retry queue rescheduled too soon; %" PRId64 " seconds needed", header.Text(),
                 downloadRetryTime - now);
        return false;
    }
    int queued = 0;
    // From the last entry down: a removal leaves the indices still to come in place.
    for (std::int32_t i = downloadRetryMsg.Count() - 1; i >= 0; --i) {
        ULONG size = 0;
        const BYTE* id = nullptr;
        if (FAILED(downloadRetryMsg.GetAt(i, &size, &id))) {
            continue;
        }
        const std::int32_t count = downloadRetryMsg.ValueAt(i);
        // Its own copy of the ID, taken before the map is changed and handed on below, so the
        // bytes stay valid whatever happens to the entry.
        const std::vector<BYTE> remote(id, id + size);
        const FormattedString4096 line("[FLEID=%08X; FREID=%08X; MREID=%08X] FolderSyncObjSyncContent(%p)",
                                       GetLocalShortId(), GetRemoteShortId(), HashEntryId(size, id),
                                       static_cast<void*>(this));
        // Still negative since the last rescan, so the download has not failed again and the entry
        // can go. A count of 2 becomes -2 when rescheduled; if it is found at -2 by the next
        // rescan, it is erased here.
        if (count < 1) {
            LogDebug("%s: remove from downloadRetryMsg - not readded since the last scan (retryCount=%d)",
                     line.Text(), static_cast<int>(count));
            (void)downloadRetryMsg.Erase(i);
            continue;
        }
        // The count is negated before the message is queued, so a failure recorded from then on is
        // not overwritten by this mark.
        LogDebug("%s: download remote message (retryCount=%d)", line.Text(), static_cast<int>(count));
        (void)downloadRetryMsg.SetValueAt(i, -count);
        RemoteMsgModified(static_cast<ULONG>(remote.size()), remote.data(), 0);
        ++queued;
    }
    LogInfo("%s: download retry queue rescanned; %d messages rescheduled for download", header.Text(),
            queued);
    return queued != 0;
}

// Compacts the local folder through the synchroniser and leaves the folders open or closed as it
// found them. Applies to generic folders that are not disabled and not read-only; the rest get an
// error code.
HRESULT FolderSyncObject::CompactLocalFolder(SyncEngine* engine) {
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] compactLocalFolder(%p, syncType=%08X)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this),
                                     static_cast<unsigned>(syncType));
    if (syncType == kFolderSyncDisabled) {
        LogDebug("%s: sync disabled", header.Text());
        return MAPI_E_NO_SUPPORT;
    }
    MsgStoreSyncJob* job = engine != nullptr ? engine->Job() : nullptr;
    if (job == nullptr) {
        LogError("%s: no sync job", header.Text());
        return E_NOINTERFACE;
    }
    // Read before Init, which opens the folders: afterwards there would be no telling whether this
    // call opened them.
    const bool wasOpen = localFolder != nullptr && remoteFolder != nullptr;
    if (Init(job) != 0) {
        LogWarning("%s: initialize error", header.Text());
        CloseFoldersIfIdle();
        return MAPI_E_NOT_FOUND;
    }
    // The exits after a successful Init go through here, so folders opened just for the compaction
    // do not stay open.
    const auto leave = [&](HRESULT result) {
        if (!wasOpen) {
            CloseFoldersIfIdle();
        }
        return result;
    };
    if (localReadOnly) {
        LogDebug("%s: local read-only", header.Text());
        return leave(E_ACCESSDENIED);
    }
    LPSPropValue type = nullptr;
    const HRESULT read = HrGetOneProp(localFolder, PR_FOLDER_TYPE, &type);
    // Stands for both refusals below, an unreadable folder type and a folder that is not generic;
    // a compaction attempt replaces it.
    HRESULT result = MAPI_E_NO_SUPPORT;
    if (read != S_OK || type == nullptr) {
        LogError("%s: unable to get folder type: %s", header.Text(),
                 FormatResult(FAILED(read) ? read : MAPI_E_NOT_FOUND).Text());
    } else if (type->Value.ul != FOLDER_GENERIC) {
        LogWarning("%s: non-generic folder", header.Text());
    } else {
        ProfileContext* context = JobContext(job);
        // Asked with opened = false, unlike in WantedSyncType: the level used here is the one the
        // folder has when nobody is looking at it.
        const ULONG folderSyncType =
            context != nullptr ? context->GetFolderSyncType(localFolder, false, nullptr) : kFullLevel;
        // Without a profile there is no synchroniser to do the work, and the call ends as a
        // success with nothing compacted.
        result =
            context != nullptr ? context->Synchroniser()->CompactFolder(localFolder, folderSyncType) : S_OK;
        if (FAILED(result)) {
            LogWarning("%s: failed (folderSyncType=%08X)", header.Text(),
                       static_cast<unsigned>(folderSyncType));
        } else {
            LogDebug("%s: succeeded (folderSyncType=%08X)", header.Text(),
                     static_cast<unsigned>(folderSyncType));
        }
    }
    MAPIFreeBuffer(type);
    return leave(result);
}

// A missing engine is passed on as a null job; SynchronizeSearchFolder decides what that means.
bool FolderSyncObject::PrepareSearchFolderSync(SyncEngine* engine) {
    return SynchronizeSearchFolder(engine != nullptr ? engine->Job() : nullptr);
}

// Ends a round: tries the key once more, now that the transfers are over, and then closes the
// folders. The order matters, because the key is written to the local folder, which
// UpdateFolderSyncKey may just have opened. Without a job neither is done.
void FolderSyncObject::SyncRoundCompleted(SyncEngine* engine) {
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] FolderSyncObjSyncRoundCompleted(%p)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this));
    MsgStoreSyncJob* job = engine != nullptr ? engine->Job() : nullptr;
    if (job == nullptr) {
        LogInfo("%s: no sync job", header.Text());
        return;
    }
    UpdateFolderSyncKey(job, engine);
    CloseFoldersIfIdle();
    LogInfo("%s (fsoFlags=%s)", header.Text(), FlagsText().c_str());
}

}  // namespace sorvan
