// The scans of the local folder: the first one, which rebuilds the map and the queues a batch at a
// time, and the rescan for local messages that carry a server ID the object does not know.
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/crash_point.h"

namespace sorvan {

namespace {

using Bytes = std::vector<BYTE>;

// Rows read per call of the first scan and per read of the rescan.
constexpr ULONG kScanRows = 256;

// The values are indexes into a row's lpProps, so their order must match the tag arrays given to
// SetColumns in both scans. A new column needs its tag at the same position there.
enum ScanColumn : ULONG {
    kColEntryId,
    kColRemoteId,
    kColRemoteParent,
    kColModifiedProps,
    kColActions,
    kColWrappedFlags,
    kColAttachNames,
    kScanColumns,
};
// The value is 6: the rescan asks for the columns before the attachment names. kColAttachNames
// must therefore stay last, or the indexes of the two scans drift apart.
constexpr ULONG kRescanColumns = kColAttachNames;

// MAPI returns a column the message lacks with an error type in its tag, so comparing the whole
// tag tests for presence. The value may be read only after this returns true.
bool RowHas(const SRow& row, ULONG column, ULONG tag) {
    return row.lpProps[column].ulPropTag == tag;
}

// Offline changes recorded on the message: changed tags, or failing that non-zero action bits.
bool ModifiedOffline(const SRow& row) {
    // A list that is present but empty does not count as a change; the action bits then decide. An
    // empty list with actions 0x4 gives true, with actions 0 false.
    if (RowHas(row, kColModifiedProps, PR_OFFLINE_MODIFIED_PROPERTIES) &&
        row.lpProps[kColModifiedProps].Value.MVl.cValues != 0) {
        return true;
    }
    return RowHas(row, kColActions, PR_OFFLINE_ACTIONS) && row.lpProps[kColActions].Value.ul != 0;
}

// Opens the message for writing. On success the caller owns one reference and must release it.
HRESULT OpenScanMessage(IMAPIFolder* folder, const SBinary& id, IMessage** message) {
    ULONG type = 0;
    *message = nullptr;
    HRESULT hr = folder->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_MODIFY, &type,
                                   reinterpret_cast<LPUNKNOWN*>(message));
    // A successful open that yields no object, or something other than a message, is turned into
    // an error with a null pointer, so callers need to test only the HRESULT.
    if (SUCCEEDED(hr) && (*message == nullptr || type != MAPI_MESSAGE)) {
        if (*message != nullptr) {
            (*message)->Release();
            *message = nullptr;
        }
        hr = MAPI_E_INVALID_ENTRYID;
    }
    return hr;
}

}  // namespace

// Builds the server ID of the folder a message came from, using this folder's own server ID as the
// template. Returns an empty vector when either ID is not of store entry ID size, since the
// offsets below would not apply; callers must handle that case.
Bytes FolderSyncObject::DeriveRemoteParent(const SBinary& remoteId) const {
    if (remoteId.cb != kStoreEntryIdSize || remoteEntryId_.size() != kStoreEntryIdSize) {
        return {};
    }
    Bytes parent = remoteEntryId_;
    std::memcpy(parent.data() + offsetof(StoreEntryId, owner), remoteId.lpb + offsetof(StoreEntryId, owner),
                sizeof(StoreEntryId::owner));
    // The message's folder number becomes the object number of the parent. In a folder numbered 3,
    // a message ID with folder number 7 gives this folder's ID with 7 in place of 3, which then
    // compares as a different folder.
    std::memcpy(parent.data() + offsetof(StoreEntryId, objectNumber),
                remoteId.lpb + offsetof(StoreEntryId, folderNumber), sizeof(StoreEntryId::objectNumber));
    return parent;
}

// Stamps the server parent on one message. Failures are not reported: the message simply stays
// without the property, and a later scan derives the parent again.
void FolderSyncObject::WriteRemoteParent(const SBinary& localId, const Bytes& parent) {
    IMessage* message = nullptr;
    if (FAILED(OpenScanMessage(localFolder, localId, &message))) {
        return;
    }
    SPropValue value{};
    value.ulPropTag = PR_REMOTE_PARENT_ENTRYID;
    value.Value.bin.cb = static_cast<ULONG>(parent.size());
    value.Value.bin.lpb = const_cast<BYTE*>(parent.data());
    // The property is part of the message's open transaction, so it reaches the store only through
    // SaveChanges.
    if (SUCCEEDED(HrSetOneProp(message, &value))) {
        (void)message->SaveChanges(0);
        win32::CrashPoint("foldersync.scan.parent");
    }
    message->Release();
}

// Carries out the writes that ScanBatch put off until the table was read to its end, because
// saving a message can move its row in the live table. Each list is emptied once handled, so
// nothing is written twice.
void FolderSyncObject::WritePendingScanChanges(MsgStoreSyncJob* job) {
    for (const auto& [id, parent] : pendingParents_) {
        const SBinary bin{static_cast<ULONG>(id.size()), const_cast<BYTE*>(id.data())};
        WriteRemoteParent(bin, parent);
    }
    pendingParents_.clear();
    for (const Bytes& id : pendingNames_) {
        const SBinary bin{static_cast<ULONG>(id.size()), const_cast<BYTE*>(id.data())};
        IMessage* message = nullptr;
        // A message that cannot be opened is passed over without failing the scan. It still lacks
        // its names, so the next first scan queues it again.
        if (FAILED(OpenScanMessage(localFolder, bin, &message))) {
            continue;
        }
        if (SUCCEEDED(UpdateAttachmentNames(message))) {
            (void)message->SaveChanges(0);
        }
        message->Release();
    }
    pendingNames_.clear();
    if (!pendingCancelled_.empty()) {
        const FormattedString4096 header("[FLEID=%08X; FREID=%08X] startContentSync(%p)", GetLocalShortId(),
                                         GetRemoteShortId(), static_cast<void*>(this));
        LogDebug("%s: %u offline removed entries found in the folder again; deletions cancelled",
                 header.Text(), static_cast<unsigned>(pendingCancelled_.size()));
        // Takes the IDs whose deletion was cancelled off the folder's removed entries. The job may
        // be null, and then there is no profile context to pass.
        ForgetRemovedEntries(header.Text(), job != nullptr ? job->Context() : nullptr, pendingCancelled_);
        pendingCancelled_.clear();
    }
}

// Ends a scan that could not be completed. With the table released and the type back to not
// scanned, the next StartContentSync starts from scratch. It returns true so that StartContentSync
// can return it directly, meaning that this scan needs no further call.
bool FolderSyncObject::FailContentScan() {
    ReleaseHeld(localContentsTable);
    pendingParents_.clear();
    pendingNames_.clear();
    pendingCancelled_.clear();
    syncType = kFolderSyncNotScanned;
    uploadError = true;
    return true;
}

// Does one step of the first scan: false asks for another call, true means it has ended, with the
// outcome in syncType (initial update, disabled, or not scanned after a failure). The open
// localContentsTable carries the position between calls. For 300 messages the calls read 256, 44
// and 0 rows, and the third returns true.
bool FolderSyncObject::StartContentSync(MsgStoreSyncJob* job) {
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepStartContentSync);
    // No open table means that no scan is under way, so everything an earlier scan gathered is
    // dropped first. Entries left over would make ScanBatch skip messages as already seen.
    if (localContentsTable == nullptr) {
        eidMap.Clear();
        for (EntryIdList* list :
             {&localNewMsg, &localModifiedMsg, &localDelMsg, &remoteNewMsg, &remoteModifiedMsg, &remoteDelMsg,
              &searchNewMsg, &searchDelMsg, &deepScanRemoteMsgList}) {
            list->Clear();
        }
        localCopyMsg.Clear();
        searchMsgMap.Clear();
        searchRetryNewMsg.Clear();
        searchRetryDelMsg.Clear();
        ReleaseHeld(deepScanTable);
        // A full scan reads every row anyway, so a rescan asked for earlier is no longer needed.
        needContentScan = false;
        hasLocalCopyMsg = false;
        pendingParents_.clear();
        pendingNames_.clear();
        pendingCancelled_.clear();
        syncType = kFolderSyncNotScanned;
        if (localFolder == nullptr) {
            return FailContentScan();
        }

        LPSPropValue folderType = nullptr;
        const HRESULT typeHr = HrGetOneProp(localFolder, PR_FOLDER_TYPE, &folderType);
        const bool known =
            SUCCEEDED(typeHr) && folderType != nullptr && folderType->ulPropTag == PR_FOLDER_TYPE;
        const bool generic = known && folderType->Value.ul == FOLDER_GENERIC;
        // A search folder gets its key here, at its first scan in this process, however it came
        // to be paired (created by the client, brought down, or paired by an earlier process).
        const bool search = known && folderType->Value.ul == FOLDER_SEARCH;
        MAPIFreeBuffer(folderType);
        // A folder whose type could not be read also lands here, with `search` false, and is
        // disabled like any other folder that is not generic.
        if (!generic) {
            const FormattedString4096 header("[FLEID=%08X; FREID=%08X] startContentSync(%p)",
                                             GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this));
            searchKey = ProfileSearchKey(job, search);
            // A negative value means that the folder has no search key. The sync type ends as
            // disabled either way; the key only restarts the search scan.
            if (searchKey >= 0) {
                restartSearchScan = true;
                LogDebug("%s: search key found: %08X; restart search scan", header.Text(),
                         static_cast<unsigned>(searchKey));
            } else {
                LogDebug("%s: disable sync for non-generic folder", header.Text());
            }
            syncType = kFolderSyncDisabled;
            return true;
        }

        // The recorded deletions must be queued before any row is read, because ScanBatch cancels
        // those whose message turns up in the folder again.
        LPSPropValue removed = nullptr;
        if (SUCCEEDED(HrGetOneProp(localFolder, PR_OFFLINE_REMOVED_ENTRYIDS, &removed)) &&
            removed != nullptr && removed->ulPropTag == PR_OFFLINE_REMOVED_ENTRYIDS) {
            const SBinaryArray& ids = removed->Value.MVbin;
            for (ULONG i = 0; i < ids.cValues; ++i) {
                LocalMsgDeletedByRemoteId(ids.lpbin[i].cb, ids.lpbin[i].lpb);
            }
        }
        MAPIFreeBuffer(removed);

        if (FAILED(localFolder->GetContentsTable(MAPI_UNICODE, &localContentsTable)) ||
            localContentsTable == nullptr) {
            // A failed call may have left something in the pointer; it is nulled so that
            // FailContentScan does not release it.
            localContentsTable = nullptr;
            return FailContentScan();
        }
        // Same order as ScanColumn, since ScanBatch reads the values by those indexes.
        SizedSPropTagArray<kScanColumns> columns = {
            kScanColumns,
            {PR_ENTRYID, PR_REMOTE_OBJECT_ENTRYID, PR_REMOTE_PARENT_ENTRYID, PR_OFFLINE_MODIFIED_PROPERTIES,
             PR_OFFLINE_ACTIONS, PR_WRAPPED_MESSAGE_FLAGS, kAttachNamesTag}};
        if (FAILED(localContentsTable->SetColumns(columns.AsTagArray(), 0))) {
            return FailContentScan();
        }
    }

    // QueryRows moves the table's cursor forward, so each call goes on where the last one stopped.
    LPSRowSet rows = nullptr;
    if (FAILED(localContentsTable->QueryRows(kScanRows, 0, &rows)) || rows == nullptr) {
        // Not the end of the table: what was not read would be missing from the map, and the
        // update from the server would take those messages for new ones.
        return FailContentScan();
    }
    // Only an empty read marks the end; a short batch does not. The table is released before the
    // pending changes are written, and the new sync type is set last, once those writes have been
    // tried.
    if (rows->cRows == 0) {
        FreeProws(rows);
        ReleaseHeld(localContentsTable);
        WritePendingScanChanges(job);
        syncType = kFolderSyncInitialUpdate;
        return true;
    }
    const bool mapped = ScanBatch(job, *rows);
    FreeProws(rows);
    if (!mapped) {
        return FailContentScan();
    }
    win32::CrashPoint("foldersync.scan.batch");
    return false;
}

// Sorts each row into the map or a queue. Returns false only when the map refuses an entry for a
// reason other than a collision, which fails the whole scan.
bool FolderSyncObject::ScanBatch(MsgStoreSyncJob* job, const SRowSet& rows) {
    for (ULONG r = 0; r < rows.cRows; ++r) {
        const SRow& row = rows.aRow[r];
        // IDs of three bytes or fewer are treated as missing, here and for the server IDs below.
        if (row.cValues != kScanColumns || row.lpProps == nullptr || !RowHas(row, kColEntryId, PR_ENTRYID) ||
            row.lpProps[kColEntryId].Value.bin.cb <= 3) {
            continue;
        }
        // This points into the row set, which the caller frees after the batch. Whatever has to
        // outlive the batch, such as the pending lists, takes a copy of the bytes.
        const SBinary& localId = row.lpProps[kColEntryId].Value.bin;
        // A row seen before (another client's save moved it in the live table) is not counted twice.
        if (eidMap.Contains(EntryIdSide::kLocal, localId.cb, localId.lpb) ||
            localNewMsg.Find(localId.cb, localId.lpb) || localCopyMsg.Find(localId.cb, localId.lpb)) {
            continue;
        }
        if (!RowHas(row, kColWrappedFlags, PR_WRAPPED_MESSAGE_FLAGS)) {
            (void)localPropsBuildMsg.Add(localId.cb, localId.lpb);
        }
        try {
            if (!RowHas(row, kColAttachNames, kAttachNamesTag)) {
                pendingNames_.emplace_back(localId.lpb, localId.lpb + localId.cb);
            }
        } catch (const std::bad_alloc&) {
            // The names are built at the message's next save.
        }
        // Without a usable server ID the message was never matched to one on the server, so it is
        // queued as new. A stored ID of bytes 1, 2, 3 ends up here too.
        if (!RowHas(row, kColRemoteId, PR_REMOTE_OBJECT_ENTRYID) ||
            row.lpProps[kColRemoteId].Value.bin.cb <= 3) {
            LocalMsgAdded(localId.cb, localId.lpb);
            continue;
        }
        const SBinary& remoteId = row.lpProps[kColRemoteId].Value.bin;
        // The message is in the folder although its server ID was queued for deletion. The
        // deletion leaves both queues, otherwise the server's message would be deleted while the
        // local one remains.
        if (localDelMsg.Remove(remoteId.cb, remoteId.lpb) == S_OK) {
            (void)retryLocalDelMsg.Remove(remoteId.cb, remoteId.lpb);
            try {
                pendingCancelled_.emplace_back(remoteId.lpb, remoteId.lpb + remoteId.cb);
            } catch (const std::bad_alloc&) {
                // Queued and cancelled again by the next scan.
            }
        }
        const bool modified = ModifiedOffline(row);

        Bytes parent;
        // A stored parent is preferred to a derived one. If it is too short, `parent` stays empty
        // and nothing is derived; the message is then treated as belonging to this folder.
        if (RowHas(row, kColRemoteParent, PR_REMOTE_PARENT_ENTRYID)) {
            const SBinary& stored = row.lpProps[kColRemoteParent].Value.bin;
            if (stored.cb > 3) {
                parent.assign(stored.lpb, stored.lpb + stored.cb);
            }
        } else {
            parent = DeriveRemoteParent(remoteId);
            if (!parent.empty()) {
                try {
                    pendingParents_.emplace_back(Bytes(localId.lpb, localId.lpb + localId.cb), parent);
                } catch (const std::bad_alloc&) {
                    // Derived again at the next scan.
                }
            }
        }
        // A parent other than this folder means that the message was brought here from elsewhere,
        // so it is queued as a copy and kept out of the map. With this folder numbered 3, a parent
        // numbered 9 takes this path.
        if (!parent.empty() &&
            CompareEntryIds(static_cast<ULONG>(parent.size()), parent.data(),
                            static_cast<ULONG>(remoteEntryId_.size()), remoteEntryId_.data()) != 0) {
            LocalMsgCopied(localId.cb, localId.lpb, remoteId.cb, remoteId.lpb,
                           static_cast<ULONG>(parent.size()), parent.data(), modified);
            continue;
        }
        const HRESULT hr = AddContentMapping(job, localId.cb, localId.lpb, remoteId.cb, remoteId.lpb, false);
        if (hr == S_OK) {
            // The change is queued only once the message is in the map; copies are handed their
            // modified state with the call instead.
            if (modified) {
                LocalMsgModified(localId.cb, localId.lpb);
            }
        } else if (hr == MAPI_E_COLLISION) {
            // Another local message holds this server ID: this one is a copy of it.
            if (!parent.empty()) {
                // A copy is recorded with its source folder, so this needs a parent. Without one
                // the message is queued as new instead.
                LocalMsgCopied(localId.cb, localId.lpb, remoteId.cb, remoteId.lpb,
                               static_cast<ULONG>(parent.size()), parent.data(), modified);
            } else {
                LocalMsgAdded(localId.cb, localId.lpb);
            }
        } else {
            return false;
        }
    }
    return true;
}

// Reads the whole folder in one call, unlike the first scan. Returns false when no rescan was
// asked for or the table could not be set up, true once reading began, even if a read failed;
// uploadError tells the two apart.
bool FolderSyncObject::UpdateLocalContent(MsgStoreSyncJob* job) {
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepUpdateLocalContent);
    if (!needContentScan) {
        return false;
    }
    needContentScan = false;
    IMAPITable* table = nullptr;
    if (localFolder == nullptr || FAILED(localFolder->GetContentsTable(MAPI_UNICODE, &table)) ||
        table == nullptr) {
        uploadError = true;
        return false;
    }
    SizedSPropTagArray<kRescanColumns> columns = {
        kRescanColumns,
        {PR_ENTRYID, PR_REMOTE_OBJECT_ENTRYID, PR_REMOTE_PARENT_ENTRYID, PR_OFFLINE_MODIFIED_PROPERTIES,
         PR_OFFLINE_ACTIONS, PR_WRAPPED_MESSAGE_FLAGS}};
    if (FAILED(table->SetColumns(columns.AsTagArray(), 0))) {
        ReleaseHeld(table);
        uploadError = true;
        return false;
    }
    for (;;) {
        LPSRowSet rows = nullptr;
        if (FAILED(table->QueryRows(kScanRows, 0, &rows)) || rows == nullptr) {
            uploadError = true;
            break;
        }
        // Kept in a variable because the loop's end test needs it after the rows are freed.
        const ULONG count = rows->cRows;
        for (ULONG r = 0; r < count; ++r) {
            const SRow& row = rows->aRow[r];
            if (row.cValues != kRescanColumns || row.lpProps == nullptr ||
                !RowHas(row, kColEntryId, PR_ENTRYID)) {
                continue;
            }
            const SBinary& localId = row.lpProps[kColEntryId].Value.bin;
            if (!RowHas(row, kColWrappedFlags, PR_WRAPPED_MESSAGE_FLAGS)) {
                (void)localPropsBuildMsg.Add(localId.cb, localId.lpb);
            }
            if (!RowHas(row, kColRemoteId, PR_REMOTE_OBJECT_ENTRYID)) {
                continue;  // created offline: its change events track it
            }
            const SBinary& remoteId = row.lpProps[kColRemoteId].Value.bin;
            Bytes parent;
            if (RowHas(row, kColRemoteParent, PR_REMOTE_PARENT_ENTRYID)) {
                const SBinary& stored = row.lpProps[kColRemoteParent].Value.bin;
                parent.assign(stored.lpb, stored.lpb + stored.cb);
            } else {
                // The parent is stamped before the check for known messages, so a mapped message
                // that still lacks the property gets it too. If none can be derived, the message
                // is passed over, as a copy needs its source folder.
                parent = DeriveRemoteParent(remoteId);
                if (parent.empty()) {
                    continue;
                }
                WriteRemoteParent(localId, parent);
            }
            // Messages already mapped, queued as new or queued as copies are left alone, so
            // reading the same row twice has no further effect.
            if (eidMap.Contains(EntryIdSide::kLocal, localId.cb, localId.lpb) ||
                localNewMsg.Find(localId.cb, localId.lpb) || localCopyMsg.Find(localId.cb, localId.lpb)) {
                continue;
            }
            // The parent is not compared with this folder here: any message with a server ID that
            // the object does not know counts as a copy, even one whose parent is this folder.
            LocalMsgCopied(localId.cb, localId.lpb, remoteId.cb, remoteId.lpb,
                           static_cast<ULONG>(parent.size()), parent.data(), ModifiedOffline(row));
        }
        FreeProws(rows);
        if (count == 0) {
            break;
        }
    }
    // Reached both at the end of the table and after a failed read, so the table is released
    // either way.
    ReleaseHeld(table);
    return true;
}

}  // namespace sorvan
