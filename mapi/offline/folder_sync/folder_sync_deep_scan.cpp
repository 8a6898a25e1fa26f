// The deep scan: when the two folders' message counts disagree, the server folder's contents are
// walked once (deepScanTable, 16 rows a call) to find what the change notifications missed:
// server messages never mapped, and mapped ones the walk never met.
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/looked_up.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

// Compares the server folder's table with deepScanRemoteMsgList, the server ids that the walk is
// expected to meet. ContinueDeepScan reads one batch a call: an id met is struck off the list, and
// an id not on it goes to RemoteMsgAdded unless its deletion is queued in localDelMsg. When the
// table gives no more rows, FinalizeDeepScan asks the server about each id left over before
// treating it as deleted. List and table belong together and are dropped together by EndDeepScan,
// both after a full walk and after a failed read. The list has to be filled and the table opened
// before the first call.
void FolderSyncObject::EndDeepScan() {
    deepScanRemoteMsgList.Clear();
    ReleaseHeld(deepScanTable);
}

// Returns true after a batch and also after the call that finalises the scan; false means that no
// scan was open or that the read failed.
bool FolderSyncObject::ContinueDeepScan(MsgStoreSyncJob* job) {
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] continueDeepScan(%p)", GetLocalShortId(),
                                     GetRemoteShortId(), static_cast<void*>(this));
    if (deepScanTable == nullptr) {
        LogDebug("%s: no deep scan in progress", header.Text());
        return false;
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepDeepScan);
    LPSRowSet rows = nullptr;
    // The table keeps its position between calls, so each call goes on where the last one stopped.
    // A folder of 40 messages takes reads of 16, 16 and 8 rows, and a fourth, empty one ends the
    // walk.
    const HRESULT hr = deepScanTable->QueryRows(16, 0, &rows);
    if (FAILED(hr) || rows == nullptr) {
        // Ended without finalising: nothing is taken for deleted on half a walk.
        LogWarning("%s: deepScanTable queryRows error: %s", header.Text(),
                   FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
        FreeProws(rows);
        MarkDownloadError();
        EndDeepScan();
        return false;
    }
    // Only an empty row set marks the end; a batch of fewer than 16 rows does not.
    if (rows->cRows == 0) {
        FreeProws(rows);
        FinalizeDeepScan(job);
        LogDebug("%s: deep scan finalized", header.Text());
        return true;
    }
    for (ULONG r = 0; r < rows->cRows; ++r) {
        const SRow& row = rows->aRow[r];
        // The code below reads column 0 alone, so a row of any other shape is skipped. If its id
        // was on the list it stays there, and FinalizeDeepScan then checks it by opening the
        // message.
        if (row.cValues != 1 || row.lpProps == nullptr) {
            LogError("%s: invalid deep scan row: bad column count", header.Text());
            MarkDownloadError();
            continue;
        }
        // A MAPI table puts an error-typed tag in place of a value it cannot supply, so the tag is
        // compared before the binary value is read.
        if (row.lpProps[0].ulPropTag != PR_ENTRYID) {
            LogError("%s: invalid deep scan row: no entry id", header.Text());
            MarkDownloadError();
            continue;
        }
        // This refers to memory inside the row set, which is why FreeProws waits until the whole
        // batch is handled.
        const SBinary& id = row.lpProps[0].Value.bin;
        const FormattedString4096 prefix("[FLEID=%08X; FREID=%08X; MREID=%08X] continueDeepScan(%p)",
                                         GetLocalShortId(), GetRemoteShortId(), HashEntryId(id.cb, id.lpb),
                                         static_cast<void*>(this));
        // Removal is what marks a message as met. It is tried before localDelMsg, so a message
        // that is on both lists is still struck off and not looked up again at the end.
        if (deepScanRemoteMsgList.Remove(id.cb, id.lpb) == S_OK) {
            LogDebug("%s: skip processed message", prefix.Text());
        } else if (localDelMsg.Find(id.cb, id.lpb)) {
            // Deleted here and not uploaded yet: unmapped, but no new message of the server.
            LogDebug("%s: skip message deleted locally", prefix.Text());
        } else {
            LogDebug("%s: new remote message found", prefix.Text());
            RemoteMsgAdded(id.cb, id.lpb);
        }
    }
    FreeProws(rows);
    return true;
}

// Settles the ids that no row matched. An id of another folder is decided from its bytes alone;
// the others are decided by trying to open them on the server.
void FolderSyncObject::FinalizeDeepScan(MsgStoreSyncJob* job) {
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepFinalizeDeepScan);
    const FormattedString4096 header(
        "[FLEID=%08X; FREID=%08X] finalizeDeepScan(%p, size(deepScanRemoteMsgList)=%u)", GetLocalShortId(),
        GetRemoteShortId(), static_cast<void*>(this), static_cast<unsigned>(deepScanRemoteMsgList.Count()));
    ProfileContext* context = JobContext(job);
    // Without a full-size folder id the parent comparison means nothing, so it is left out and
    // each entry goes to the OpenEntry test.
    const bool folderKnown = remoteEntryId_.size() == kStoreEntryIdSize;
    if (!folderKnown) {
        LogWarning("%s: unexpected remote folder entry id size: %u vs %u", header.Text(),
                   static_cast<unsigned>(remoteEntryId_.size()), static_cast<unsigned>(kStoreEntryIdSize));
    }
    // Counting down keeps the positions still to be visited valid if an entry at or above the
    // current one is taken out meanwhile.
    for (std::int32_t index = deepScanRemoteMsgList.Count() - 1; index >= 0; --index) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        const HRESULT read = deepScanRemoteMsgList.GetAt(index, &size, &bytes);
        if (FAILED(read)) {
            LogError("%s: unable to read deepScanRemoteMsgList: %s", header.Text(),
                     FormatResult(read).Text());
            continue;
        }
        // The id is copied out of the list, so it stays usable whatever the calls below do to the
        // list.
        const std::vector<BYTE> remote(bytes, bytes + size);
        const FormattedString4096 prefix(
            "[FLEID=%08X; FREID=%08X; MREID=%08X] finalizeDeepScan(%p, size(deepScanRemoteMsgList)=%u)",
            GetLocalShortId(), GetRemoteShortId(), HashEntryId(size, bytes), static_cast<void*>(this),
            static_cast<unsigned>(deepScanRemoteMsgList.Count()));
        if (folderKnown && size == kStoreEntryIdSize) {
            const SBinary id{size, const_cast<BYTE*>(remote.data())};
            if (DeriveRemoteParent(id) != remoteEntryId_) {  // an ID of another folder
                LookedUp local;
                // A local message still mapped to such an id is kept. It loses the mapping first
                // and is then reported as added, so LocalMsgAdded gets a message that eidMap no
                // longer ties to the old server id.
                if (eidMap.Lookup(EntryIdSide::kRemote, size, remote.data(), &local.size, &local.bytes) ==
                        S_OK &&
                    local.bytes != nullptr) {
                    LogDebug(
                        "[FLEID=%08X; FREID=%08X; MLEID=%08X; MREID=%08X] finalizeDeepScan(%p, "
                        "size(deepScanRemoteMsgList)=%u): moved or copied message; remove from eidMap and "
                        "mark as local added",
                        GetLocalShortId(), GetRemoteShortId(), HashEntryId(local.size, local.bytes),
                        HashEntryId(size, remote.data()), static_cast<void*>(this),
                        static_cast<unsigned>(deepScanRemoteMsgList.Count()));
                    (void)eidMap.Remove(EntryIdSide::kRemote, size, remote.data());
                    LocalMsgAdded(local.size, local.bytes);
                    continue;
                }
                LogDebug("%s: remote message deleted", prefix.Text());
                RemoteMsgDeleted(size, remote.data());  // nothing here stands for it
                continue;
            }
        } else if (size != kStoreEntryIdSize) {
            // An id of unexpected size is only logged here; it still goes through the OpenEntry
            // test below.
            LogWarning("%s: unexpected remote message entry id size: %u vs %u", prefix.Text(),
                       static_cast<unsigned>(size), static_cast<unsigned>(kStoreEntryIdSize));
        }
        // Not met in the walk is not proof of a deletion (a row can move past the walk while it
        // reads): only the server saying it does not know the message is.
        IUnknown* found = nullptr;
        // With no remoteFolder a failure code stands in for the answer, so the entry cannot pass
        // for a message that is still there.
        ULONG type = 0;
        HRESULT hr =
            remoteFolder != nullptr
                ? remoteFolder->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(remote.data())),
                                          nullptr, 0, &type, &found)
                : MAPI_E_CALL_FAILED;
        if (found != nullptr) {
            // The object served only as proof that the message exists, so it is released at once.
            found->Release();
        } else if (SUCCEEDED(hr)) {
            // Success without an object is no proof of existence and is turned into a not-found
            // result.
            hr = MAPI_E_NOT_FOUND;
        }
        if (MeansGone(hr)) {
            LogDebug("%s: remote message deleted", prefix.Text());
            RemoteMsgDeleted(size, remote.data());
        } else if (SUCCEEDED(hr)) {
            LogDebug("%s: remote message still there; kept", prefix.Text());
        } else {
            LogWarning("%s: kept - unable to open remote message: %s", prefix.Text(),
                       FormatResult(hr).Text());
            // A refusal for some other reason just keeps the message. A system or connection error
            // also tells the profile context and marks the download as failed; the loop still goes
            // on to the remaining entries.
            if (IsSystemOrConnectionError(hr)) {
                if (context != nullptr) {
                    context->NoteConnectionState(false);
                }
                MarkDownloadError();
            }
        }
    }
    // The scan ends here whatever came of the single entries, so a message that was kept is not
    // remembered for another try by this scan.
    EndDeepScan();
}

}  // namespace sorvan
