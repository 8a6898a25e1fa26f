/*
 * Keeps the synchronisation state of one folder that has a local and a server copy. Change notices
 * enter through CheckLocal and CheckRemote, whose handlers weigh them against eidMap and the
 * queues, so that repeated or opposite changes collapse. UpdateSyncType feeds rows of the server's
 * contents table to the same remote handlers. The queues differ in whose ids they hold:
 * localNewMsg, localModifiedMsg, localCopyMsg, remoteModifiedMsg and remoteDelMsg take local ids,
 * while localDelMsg, remoteNewMsg and downloadRetryMsg take remote ones. Folders of one engine
 * pool also hold back their remote deletes while a copy is pending in the pool.
 */
#include "mapi/offline/folder_sync/folder_sync_object.h"

#include <new>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/formatted_string.h"
#include "lib/base/time/clock.h"
#include "mapi/offline/folder_sync/looked_up.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/runtime/error_names.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// The low 16 bits of a tag are its MAPI type and decide which union member may be read: 0003 goes
// with Value.ul, 0014 with Value.li and 000B with Value.b. A tag changed here needs its readers
// changed too.
constexpr ULONG kPropsModificationIdTag = 0x32F00003;
constexpr ULONG kAttachModificationIdTag = 0x32F10003;
constexpr ULONG kBodyModificationIdTag = 0x32F20003;
constexpr ULONG kRcptModificationIdTag = 0x32F30003;
constexpr ULONG kMessageModificationIdTag = 0x32F50003;
constexpr ULONG kFolderSyncKeyTag = 0x32E80014;
constexpr ULONG kSynchronizingFolderTag = 0x32DD000B;
// How long a folder whose remote deletes are disabled waits before it looks at the pool again.
constexpr std::int64_t kPendingCopyRecheckSeconds = 300;

// Drops the result on purpose: callers clear an id from several queues without knowing which of
// them hold it, so an absent id is an ordinary outcome.
void RemoveFrom(EntryIdList& list, ULONG size, const BYTE* id) {
    (void)list.Remove(size, id);
}

}  // namespace

// Separates failures of the connection or the system from answers about one object, going by the
// facility of the code. MAPI's own errors are in FACILITY_ITF, so MAPI_E_NOT_FOUND (0x8004010F)
// gives false, while E_OUTOFMEMORY (0x8007000E, facility 7) gives true. The tests before the last
// line are the exceptions to that rule.
bool IsSystemOrConnectionError(HRESULT hr) {
    if (SUCCEEDED(hr)) {
        return false;
    }
    // Both codes lie in FACILITY_ITF and would come out false at the end, so they have to be
    // picked out first.
    if (hr == MAPI_E_NETWORK_ERROR || hr == MAPI_E_CORRUPT_DATA) {
        return true;
    }
    // A refused right or a message gone is the server store's answer about one object.
    if (hr == E_ACCESSDENIED || hr == E_INVALIDARG) {
        return false;
    }
    return HRESULT_FACILITY(hr) != FACILITY_ITF;
}

bool MeansGone(HRESULT hr) {
    return hr == MAPI_E_NOT_FOUND || hr == MAPI_E_INVALID_ENTRYID;
}

// A null id leaves the vector empty, which GetLocalEntryId and GetRemoteEntryId later report as -1
// with a null pointer. The bytes are copied, so the caller keeps its own buffers.
FolderSyncObject::FolderSyncObject(ULONG localSize, const BYTE* localId, ULONG remoteSize,
                                   const BYTE* remoteId, bool isIPMSubtreeRoot, bool isReceiveFolder)
    : isIPMSubtreeRoot(isIPMSubtreeRoot), isReceiveFolder(isReceiveFolder) {
    if (localId != nullptr) {
        localEntryId_.assign(localId, localId + localSize);
    }
    if (remoteId != nullptr) {
        remoteEntryId_.assign(remoteId, remoteId + remoteSize);
    }
}

// The tables are released before the folders they were opened from, and the object leaves its
// containers while its interfaces are still held.
FolderSyncObject::~FolderSyncObject() {
    DropReadAhead();
    RemoveFromAllContainers();
    ReleaseHeld(remoteContentsTable);
    ReleaseHeld(localContentsTable);
    ReleaseHeld(searchTable);
    ReleaseHeld(deepScanTable);
    ReleaseHeld(remoteFolder);
    ReleaseHeld(localFolder);
}

// Joins the names of the set flags with colons, for example "downloadError:needContentScan", and
// gives "none" when no flag is set.
std::string FolderSyncObject::FlagsText() const {
    const std::pair<bool, const char*> flags[] = {
        {isIPMSubtreeRoot, "isIPMSubtreeRoot"},   {isReceiveFolder, "isReceiveFolder"},
        {downloadError, "downloadError"},         {uploadError, "uploadError"},
        {localDelDirty, "localDelDirty"},         {needContentScan, "needContentScan"},
        {hasLocalCopyMsg, "hasLocalCopyMsg"},     {remoteDelDisabled, "remoteDelDisabled"},
        {isRemoteDelLocker, "isRemoteDelLocker"}, {contentCountRequested, "contentCountRequested"},
        {restartSearchScan, "restartSearchScan"}, {isIrremovableFolder, "isIrremovableFolder"},
        {isLocalRemoved, "isLocalRemoved"},       {localReadOnly, "localReadOnly"},
        {remoteReadOnly, "remoteReadOnly"},       {firstPropertySync, "firstPropertySync"},
        {firstContentSync, "firstContentSync"},
    };
    std::string text;
    for (const auto& [set, name] : flags) {
        if (set) {
            text += text.empty() ? "" : ":";
            text += name;
        }
    }
    return text.empty() ? "none" : text;
}

// Lends a pointer into the object's own vector, so the caller must not free it or use it after the
// object is gone. Returns 0, or -1 with size 0 and a null pointer when there is no id.
int FolderSyncObject::GetLocalEntryId(ULONG* size, const BYTE** entryId) {
    *size = static_cast<ULONG>(localEntryId_.size());
    *entryId = localEntryId_.empty() ? nullptr : localEntryId_.data();
    return localEntryId_.empty() ? -1 : 0;
}

int FolderSyncObject::GetRemoteEntryId(ULONG* size, const BYTE** entryId) {
    *size = static_cast<ULONG>(remoteEntryId_.size());
    *entryId = remoteEntryId_.empty() ? nullptr : remoteEntryId_.data();
    return remoteEntryId_.empty() ? -1 : 0;
}

std::uint32_t FolderSyncObject::GetPendingLocalChanges() {
    return static_cast<std::uint32_t>(localNewMsg.Count() + localModifiedMsg.Count() + localDelMsg.Count() +
                                      localCopyMsg.Count());
}

// Adds up what is left of a deep scan, of a search and of the remote queues. A table that fails to
// answer simply adds nothing, so the sum is an estimate for progress and no proof that the work is
// done.
std::uint32_t FolderSyncObject::GetPendingRemoteChanges() {
    std::uint32_t pending = 0;
    if (deepScanTable != nullptr) {
        ULONG rows = 0;
        if (deepScanTable->GetRowCount(0, &rows) == S_OK) {
            pending += rows;
        }
        pending += static_cast<std::uint32_t>(deepScanRemoteMsgList.Count());
    }
    if (searchTable != nullptr) {
        ULONG row = 0;
        ULONG numerator = 0;
        ULONG denominator = 0;
        // The position is a fraction of the table: at row 40 with a denominator of 100, 60 rows
        // are still to be read. The comparison keeps the unsigned subtraction from wrapping round
        // when the cursor is at or past the end.
        if (searchTable->QueryPosition(&row, &numerator, &denominator) == S_OK && denominator > row) {
            pending += denominator - row;
        }
    }
    return pending + static_cast<std::uint32_t>(remoteNewMsg.Count() + remoteModifiedMsg.Count() +
                                                remoteDelMsg.Count() + searchNewMsg.Count() +
                                                searchDelMsg.Count() + localPropsBuildMsg.Count());
}

// While kFolderSyncInitialUpdate is set the server's table has not been read to its end, so the
// folder does not count as scanned. The not-scanned value is tested first because it is a state of
// its own and not to be read as a set of flags.
bool FolderSyncObject::IsRemoteScanned() {
    if (syncType == kFolderSyncNotScanned) {
        return false;
    }
    return syncType == kFolderSyncNone || (syncType & kFolderSyncInitialUpdate) == 0;
}

// The side passed to Lookup is the one the given id belongs to; the id handed back is from the
// other side. Anything but S_OK becomes -1.
int FolderSyncObject::MapRemoteToLocal(ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out,
                                       void* parent) {
    return eidMap.Lookup(EntryIdSide::kRemote, size, entryId, outSize, out, parent) == S_OK ? 0 : -1;
}

int FolderSyncObject::MapLocalToRemote(ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out,
                                       void* parent) {
    return eidMap.Lookup(EntryIdSide::kLocal, size, entryId, outSize, out, parent) == S_OK ? 0 : -1;
}

// Besides answering, a true result marks the folder as a locker. That mark is what later lets
// SignalNoPendingCopy wake the folders held back, so this is not a plain getter. A false result
// leaves an older mark in place, and SignalNoPendingCopy clears it. An unscanned folder counts as
// pending because its new messages are not known yet.
bool FolderSyncObject::HasPendingCopy() {
    if (syncType == kFolderSyncNotScanned || hasLocalCopyMsg || needContentScan || localNewMsg.Count() != 0) {
        isRemoteDelLocker = true;
        return true;
    }
    return false;
}

// Looks at the queues and not at syncType or the open tables, so a folder can be idle here while
// an initial update is still being read. CheckLocal uses it to answer a closed message.
bool FolderSyncObject::IsSyncIdle() {
    return localNewMsg.Count() == 0 && localModifiedMsg.Count() == 0 && localDelMsg.Count() == 0 &&
           remoteNewMsg.Count() == 0 && remoteModifiedMsg.Count() == 0 && remoteDelMsg.Count() == 0 &&
           searchNewMsg.Count() == 0 && searchDelMsg.Count() == 0 && searchMsgMap.Count() == 0 &&
           searchRetryNewMsg.Count() == 0 && searchRetryDelMsg.Count() == 0 && localCopyMsg.Count() == 0 &&
           localPropsBuildMsg.Count() == 0;
}

void FolderSyncObject::LocalMsgAdded(ULONG size, const BYTE* localId) {
    // A mapped message already has its server counterpart, one in localModifiedMsg is queued for
    // its changes, and one in localCopyMsg is handled as a copy. Queuing any of these as new as
    // well would give one message two uploads.
    if (syncType == kFolderSyncDisabled || eidMap.Contains(EntryIdSide::kLocal, size, localId) ||
        localModifiedMsg.Find(size, localId) || localCopyMsg.Find(size, localId)) {
        return;
    }
    (void)localNewMsg.Add(size, localId);
}

void FolderSyncObject::LocalMsgModified(ULONG size, const BYTE* localId) {
    // A message still waiting in localNewMsg has yet to go up, so a separate modification entry
    // would add nothing.
    if (syncType == kFolderSyncDisabled || localNewMsg.Find(size, localId)) {
        return;
    }
    std::int32_t copy = 0;
    // The change is noted on the copy's own record, because a copy may have no mapping yet and
    // would otherwise fall through to localNewMsg below.
    if (localCopyMsg.Find(size, localId, &copy)) {
        if (LocalCopyData* data = localCopyMsg.ValueAt(copy); data != nullptr) {
            data->flags |= LocalCopyData::kLocalModified;
        }
        return;
    }
    // The server has deleted the message and its local deletion is queued, so the edit is not
    // queued on top of it.
    if (remoteDelMsg.Find(size, localId)) {
        return;
    }
    LookedUp remote;
    // Without a mapping the server does not know the message, so a modification amounts to a new
    // message. This also catches messages whose creation notice was missed.
    if (eidMap.Lookup(EntryIdSide::kLocal, size, localId, &remote.size, &remote.bytes) != S_OK ||
        remote.bytes == nullptr) {
        (void)localNewMsg.Add(size, localId);
        return;
    }
    // localDelMsg holds remote ids, which is why this test has to wait until the mapping has been
    // looked up.
    if (localDelMsg.Find(remote.size, remote.bytes)) {
        return;
    }
    (void)localModifiedMsg.Add(size, localId);
}

// Records where a message was copied from. The record belongs to localCopyMsg once Add returns
// S_OK; on the other paths it is deleted here. When memory runs out the copy goes unrecorded and
// no exception leaves the method.
void FolderSyncObject::LocalMsgCopied(ULONG size, const BYTE* localId, ULONG sourceSize, const BYTE* sourceId,
                                      ULONG sourceFolderSize, const BYTE* sourceFolderId, bool modified) {
    auto* data = new (std::nothrow) LocalCopyData;
    if (data == nullptr) {
        return;
    }
    try {
        data->flags = modified ? static_cast<std::uint32_t>(LocalCopyData::kLocalModified) : 0u;
        if (sourceId != nullptr) {
            data->sourceMessage.assign(sourceId, sourceId + sourceSize);
        }
        if (sourceFolderId != nullptr) {
            data->sourceFolder.assign(sourceFolderId, sourceFolderId + sourceFolderSize);
        }
    } catch (const std::bad_alloc&) {
        delete data;
        return;
    }
    if (localCopyMsg.Add(size, localId, data, false) != S_OK) {
        delete data;  // already there (its record stays) or not added
        return;
    }
    // Set only after the record is in the list. From here on HasPendingCopy answers true, which
    // holds back remote deletes across the engine's pool.
    hasLocalCopyMsg = true;
}

// Takes both ids of a mapped message. It first removes work the deletion has made pointless and
// then chooses one of three ends: settle the copy record, forget a message both sides have
// deleted, or queue the deletion for the server.
void FolderSyncObject::LocalMsgDeleted(ULONG localSize, const BYTE* localId, ULONG remoteSize,
                                       const BYTE* remoteId) {
    RemoveFrom(localNewMsg, localSize, localId);
    RemoveFrom(localModifiedMsg, localSize, localId);
    RemoveFrom(remoteNewMsg, remoteSize, remoteId);
    (void)downloadRetryMsg.Remove(remoteSize, remoteId);
    std::int32_t copy = 0;
    if (localCopyMsg.Find(localSize, localId, &copy)) {
        RemoveFrom(remoteModifiedMsg, localSize, localId);
        LocalCopyData* data = localCopyMsg.ValueAt(copy);
        // Once kRemoteCopyCalled is set the record has to outlive the local message, so it is only
        // marked kLocalDeleted. Before that it can be erased, and nothing is queued for the server
        // in either case.
        if (data != nullptr && (data->flags & LocalCopyData::kRemoteCopyCalled) != 0) {
            data->flags |= LocalCopyData::kLocalDeleted;
        } else {
            (void)localCopyMsg.Erase(copy);
        }
        return;
    }
    // With both sides agreed there is nothing left to send. The queue entries go together with the
    // mapping, since a mapping left behind would make a later notice treat the id as a known
    // message.
    if (remoteDelMsg.Find(localSize, localId)) {  // deleted on the server too
        RemoveFrom(remoteModifiedMsg, localSize, localId);
        RemoveFrom(remoteDelMsg, localSize, localId);
        RemoveFrom(localDelMsg, remoteSize, remoteId);
        (void)eidMap.RemovePair(localSize, localId, remoteSize, remoteId);
        return;
    }
    // A server change still queued in remoteModifiedMsg stays there: the server's edit is newer
    // than the deletion, which the download of changes then cancels.
    (void)localDelMsg.Add(remoteSize, remoteId);
}

// Used when the notice carries just the local id. With a mapping the work passes to
// LocalMsgDeleted; without one there is no remote id to put in localDelMsg, so clearing the queues
// is all there is to do.
void FolderSyncObject::LocalMsgDeletedByLocalId(ULONG size, const BYTE* localId) {
    if (syncType == kFolderSyncDisabled) {
        return;
    }
    LookedUp remote;
    if (eidMap.Lookup(EntryIdSide::kLocal, size, localId, &remote.size, &remote.bytes) == S_OK &&
        remote.bytes != nullptr) {
        LocalMsgDeleted(size, localId, remote.size, remote.bytes);
        return;
    }
    // never reached the server
    RemoveFrom(localNewMsg, size, localId);
    RemoveFrom(localModifiedMsg, size, localId);
    RemoveFrom(remoteModifiedMsg, size, localId);
    RemoveFrom(remoteDelMsg, size, localId);
    std::int32_t copy = 0;
    if (localCopyMsg.Find(size, localId, &copy)) {
        LocalCopyData* data = localCopyMsg.ValueAt(copy);
        // Follows the same rule as in LocalMsgDeleted: a record with kRemoteCopyCalled set stays
        // and is marked, another one is erased.
        if (data != nullptr && (data->flags & LocalCopyData::kRemoteCopyCalled) != 0) {
            data->flags |= LocalCopyData::kLocalDeleted;
        } else {
            (void)localCopyMsg.Erase(copy);
        }
    }
}

// Works without a mapping too: the message is then dropped from the downloads and its deletion
// still queued, because localDelMsg needs the remote id alone.
void FolderSyncObject::LocalMsgDeletedByRemoteId(ULONG size, const BYTE* remoteId) {
    (void)downloadRetryMsg.Remove(size, remoteId);
    LookedUp local;
    if (eidMap.Lookup(EntryIdSide::kRemote, size, remoteId, &local.size, &local.bytes) == S_OK &&
        local.bytes != nullptr) {
        LocalMsgDeleted(local.size, local.bytes, size, remoteId);
        return;
    }
    RemoveFrom(remoteNewMsg, size, remoteId);
    (void)localDelMsg.Add(size, remoteId);
}

void FolderSyncObject::RemoteMsgAdded(ULONG size, const BYTE* remoteId) {
    // A searchKey of 0 or more sends the notice to the search queues, and the folder's own queues
    // and eidMap stay untouched. RemoteMsgDeleted branches in the same way.
    if (searchKey >= 0) {
        RemoveFrom(searchDelMsg, size, remoteId);
        (void)searchRetryDelMsg.Remove(EntryIdSide::kRemote, size, remoteId);
        // Pending removals are cancelled before this test. If the id is still in searchMsgMap,
        // that cancellation alone restores the entry, and queuing it as new would list it twice.
        // The remote id is searched on the kLocal side of searchRetryNewMsg but on the kRemote
        // side of searchRetryDelMsg; RemoteMsgDeleted uses the same sides, so the two methods must
        // be changed together.
        if (searchMsgMap.Contains(EntryIdSide::kRemote, size, remoteId) ||
            searchRetryNewMsg.Contains(EntryIdSide::kLocal, size, remoteId)) {
            return;
        }
        (void)searchNewMsg.Add(size, remoteId);
        return;
    }
    // A mapped id means the message has a local counterpart already, as after an upload whose
    // creation the server then reports back.
    if (syncType == kFolderSyncDisabled || eidMap.Contains(EntryIdSide::kRemote, size, remoteId)) {
        return;
    }
    (void)remoteNewMsg.Add(size, remoteId);
}

// Queues a download of the changed message under its local id. A modId of 0 means the caller does
// not know the server's modification id, and the comparison with the local copy is then skipped.
void FolderSyncObject::RemoteMsgModified(ULONG size, const BYTE* remoteId, ULONG modId) {
    if (syncType == kFolderSyncDisabled) {
        return;
    }
    if (remoteNewMsg.Find(size, remoteId)) {
        // Still to be downloaded: it comes down as it is then. What the window read ahead of it
        // is of its state before this change, so the window goes (the replies read ahead with it
        // cannot be told apart by message) and the next call reads the rest ahead afresh.
        if (readAhead_.opened.contains(std::string(reinterpret_cast<const char*>(remoteId), size))) {
            DropReadAhead();
        }
        return;
    }
    LookedUp local;
    // An id without a local counterpart cannot be queued as modified, since that queue takes local
    // ids. It is queued as new, and this is how UpdateSyncType discovers messages through this
    // method.
    if (eidMap.Lookup(EntryIdSide::kRemote, size, remoteId, &local.size, &local.bytes) != S_OK ||
        local.bytes == nullptr) {
        (void)remoteNewMsg.Add(size, remoteId);
        return;
    }
    // A queued deletion from the server outweighs a change to the same message.
    if (remoteDelMsg.Find(local.size, local.bytes)) {
        return;
    }
    if (modId != 0) {
        // Starts at 0 and is compared only after a successful read. If the server reports 7 and
        // the local copy holds 7, nothing is queued; with 6, or with a failed read, the message is
        // downloaded again.
        ULONG localModId = 0;
        if (ReadLocalPropsModificationId(local.size, local.bytes, &localModId) == S_OK &&
            localModId == modId) {
            return;  // the local copy is of this server state already
        }
    }
    (void)remoteModifiedMsg.Add(local.size, local.bytes);
}

void FolderSyncObject::RemoteMsgFlagsChanged(ULONG size, const BYTE* remoteId) {
    if (localDelMsg.Find(size, remoteId)) {
        // Deleted here and not yet on the server: the flags of a message the user deleted are
        // no edit to bring it back for, and the deletion goes up.
        return;
    }
    RemoteMsgModified(size, remoteId, 0);
}

// Takes the message out of the remaining work and queues the local deletion under its local id. A
// message without a mapping has nothing to delete locally, so removing it from the downloads is
// enough.
void FolderSyncObject::RemoteMsgDeleted(ULONG size, const BYTE* remoteId) {
    (void)downloadRetryMsg.Remove(size, remoteId);
    if (searchKey >= 0) {
        RemoveFrom(searchNewMsg, size, remoteId);
        (void)searchRetryNewMsg.Remove(EntryIdSide::kLocal, size, remoteId);
        if (searchRetryDelMsg.Contains(EntryIdSide::kRemote, size, remoteId)) {
            return;
        }
        // A message that is not in searchMsgMap was not yet added to the search result, so there
        // is nothing to take out.
        if (searchMsgMap.Contains(EntryIdSide::kRemote, size, remoteId)) {
            (void)searchDelMsg.Add(size, remoteId);
        }
        return;
    }
    if (syncType == kFolderSyncDisabled) {
        return;
    }
    // Runs before the mapping is looked up, so that the window lets go of the message whether or
    // not it has a local copy.
    DropFromReadAhead(size, remoteId);
    LookedUp local;
    if (eidMap.Lookup(EntryIdSide::kRemote, size, remoteId, &local.size, &local.bytes) != S_OK ||
        local.bytes == nullptr) {
        RemoveFrom(remoteNewMsg, size, remoteId);
        return;
    }
    // Queued as written: a local message with unsent changes goes from localModifiedMsg here, and
    // the deletion step is what keeps such a message.
    RemoveFrom(remoteModifiedMsg, local.size, local.bytes);
    RemoveFrom(localNewMsg, local.size, local.bytes);
    RemoveFrom(localModifiedMsg, local.size, local.bytes);
    // The mirror of the case in LocalMsgDeleted: whichever notice comes second finds the first one
    // queued and removes both the entry and the mapping.
    if (localDelMsg.Find(size, remoteId)) {  // deleted on both sides
        RemoveFrom(localDelMsg, size, remoteId);
        RemoveFrom(remoteDelMsg, local.size, local.bytes);
        (void)eidMap.RemovePair(local.size, local.bytes, size, remoteId);
        return;
    }
    (void)remoteDelMsg.Add(local.size, local.bytes);
}

// Listeners hear of a pair only when eidMap.Add returned S_OK, so a refused or failed mapping is
// not announced. The folder ids in the signal point into this object's own buffers. The job may be
// null, and the pair is then stored silently.
HRESULT FolderSyncObject::AddContentMapping(MsgStoreSyncJob* job, ULONG localSize, const BYTE* localId,
                                            ULONG remoteSize, const BYTE* remoteId, bool forced) {
    const HRESULT hr = eidMap.Add(localSize, localId, remoteSize, remoteId, forced);
    if (hr == S_OK && job != nullptr) {
        SyncObjectSignal signal;
        signal.kind = kSyncObjectMapped;
        signal.messageLocalSize = localSize;
        signal.messageLocal = localId;
        signal.messageRemoteSize = remoteSize;
        signal.messageRemote = remoteId;
        (void)GetLocalEntryId(&signal.folderLocalSize, &signal.folderLocal);
        (void)GetRemoteEntryId(&signal.folderRemoteSize, &signal.folderRemote);
        job->NotifyListeners(signal);
    }
    return hr;
}

// Routes a local notice by its kind. For created, modified and deleted, true means the kind was
// handled, even if the handler chose to queue nothing. For closed it means that work is left in
// the queues. Other kinds, flag changes among them, give false.
bool FolderSyncObject::CheckLocal(SyncEngine* engine, int kind, ULONG size, const BYTE* entryId) {
    switch (static_cast<OfflineChange>(kind)) {
        case OfflineChange::kCreated:
            LocalMsgAdded(size, entryId);
            return true;
        case OfflineChange::kModified:
            LocalMsgModified(size, entryId);
            return true;
        case OfflineChange::kDeleted:
            LocalMsgDeletedByLocalId(size, entryId);
            return true;
        case OfflineChange::kClosed: {
            LookedUp remote;
            const bool mapped =
                eidMap.Lookup(EntryIdSide::kLocal, size, entryId, &remote.size, &remote.bytes) == S_OK &&
                remote.bytes != nullptr;
            // The closed message is of interest if it is mapped, a recorded copy or queued as new;
            // otherwise this folder does not know it.
            if (!mapped && !localCopyMsg.Find(size, entryId) && !localNewMsg.Find(size, entryId)) {
                return false;
            }
            // Needs a mapping because the signal carries the remote id. A copy or a new message
            // that is closed skips the signal and still gets the answer below.
            if (mapped && engine != nullptr && engine->Job() != nullptr) {
                SyncObjectSignal signal;
                signal.kind = kSyncObjectClosed;
                signal.messageLocalSize = size;
                signal.messageLocal = entryId;
                signal.messageRemoteSize = remote.size;
                signal.messageRemote = remote.bytes;
                (void)GetLocalEntryId(&signal.folderLocalSize, &signal.folderLocal);
                (void)GetRemoteEntryId(&signal.folderRemoteSize, &signal.folderRemote);
                engine->Job()->NotifyListeners(signal);
            }
            return !IsSyncIdle();
        }
        default:
            return false;
    }
}

bool FolderSyncObject::CheckRemote(SyncEngine* /*engine*/, int kind, ULONG size, const BYTE* entryId) {
    switch (static_cast<OfflineChange>(kind)) {
        case OfflineChange::kCreated:
            RemoteMsgAdded(size, entryId);
            return true;
        case OfflineChange::kModified:
            // The notice brings no modification id, so 0 is passed and the change is queued
            // without comparing it with the local copy.
            RemoteMsgModified(size, entryId, 0);
            return true;
        case OfflineChange::kFlagsModified:
            RemoteMsgFlagsChanged(size, entryId);
            return true;
        case OfflineChange::kDeleted:
            RemoteMsgDeleted(size, entryId);
            return true;
        default:
            return false;
    }
}

// Raising needContentScan also makes HasPendingCopy true, so asking for a rescan holds back remote
// deletes in the pool.
void FolderSyncObject::RescanLocal() {
    if (syncType != kFolderSyncDisabled) {
        needContentScan = true;
    }
}

void FolderSyncObject::SyncRetryStarting(SyncEngine* /*engine*/, bool /*full*/) {
    ResetSyncErrors();
    contentCountRequested = true;
}

// An upload error weighs more than a download error. It throws away the mapping and the queues and
// returns the folder to the unscanned state. A download error alone keeps them and just repeats
// the initial update.
void FolderSyncObject::ResetSyncErrors() {
    DropReadAhead();
    if (uploadError) {
        ReleaseHeld(localContentsTable);
        syncType = kFolderSyncNotScanned;
        eidMap.Clear();
        // The entries rest on the mapping that was just cleared, so they are dropped with it.
        // localCopyMsg is not in the list and its records survive the reset.
        for (EntryIdList* list : {&localNewMsg, &localModifiedMsg, &localDelMsg, &remoteNewMsg,
                                  &remoteModifiedMsg, &remoteDelMsg, &retryLocalDelMsg}) {
            list->Clear();
        }
        localDelDirty = downloadError = uploadError = false;
        return;
    }
    if (downloadError) {
        // With this bit set and no contents table open, UpdateSyncType goes on to
        // StartInitialUpdate instead of taking the folder as up to date.
        syncType |= kFolderSyncInitialUpdate;
        downloadError = false;
    }
}

// Single retries are dropped because the flag makes ResetSyncErrors repeat the whole update, which
// covers them.
void FolderSyncObject::MarkDownloadError() {
    downloadError = true;
    downloadRetryMsg.Clear();
    downloadRetryTime = 0;
}

// Reads at most 16 rows per call, so that a large folder does not hold up the caller. finished
// turns true only when the table has been closed at its end; as long as it is false,
// UpdateSyncType returns this result at once.
int FolderSyncObject::ReadRemoteBatch(std::uint32_t newSyncType, bool* finished) {
    *finished = false;
    if (newSyncType == 0) {
        ReleaseHeld(remoteContentsTable);
        // The folder is no longer to be synchronised. The bit stays set to show that the update
        // was broken off, so a later request with parts starts it anew.
        syncType = kFolderSyncInitialUpdate;
        return kSyncFinished;
    }
    LPSRowSet rows = nullptr;
    // A failed query takes the same way out as an empty batch and ends the update. The difference
    // is downloadError, for which ResetSyncErrors sets the initial update bit again.
    if (FAILED(remoteContentsTable->QueryRows(16, 0, &rows)) || rows == nullptr) {
        MarkDownloadError();
    } else if (rows->cRows != 0) {
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SRow& row = rows->aRow[i];
            // StartInitialUpdate asks for one or two columns with the entry id first. A row of
            // another shape marks the error and is skipped, while the rest of the batch is still
            // used.
            if ((row.cValues != 1 && row.cValues != 2) || row.lpProps[0].ulPropTag != PR_ENTRYID) {
                MarkDownloadError();
                continue;
            }
            const SBinary& id = row.lpProps[0].Value.bin;
            ULONG modId = 0;
            bool deleted = false;
            if (row.cValues == 2) {
                if (row.lpProps[1].ulPropTag == kMessageModificationIdTag) {
                    modId = row.lpProps[1].Value.ul;
                } else if (row.lpProps[1].ulPropTag ==
                           PROP_TAG(PT_ERROR, PROP_ID(kMessageModificationIdTag))) {
                    deleted = true;  // a tombstone: the message was removed on the server
                }
            }
            if (deleted) {
                RemoteMsgDeleted(id.cb, id.lpb);
            } else {
                RemoteMsgModified(id.cb, id.lpb, modId);
            }
        }
        FreeProws(rows);
        return kSyncInProgress;
    }
    if (rows != nullptr) {
        FreeProws(rows);
    }
    // The bit is cleared only here, at the end of the table, and UpdateSyncType relies on it to
    // store newSyncType as reached.
    syncType &= ~static_cast<std::uint32_t>(kFolderSyncInitialUpdate);
    ReleaseHeld(remoteContentsTable);
    *finished = true;
    return kSyncFinished;
}

// Runs when newSyncType asks for parts that syncType lacks. It walks the local contents and queues
// for download each mapped message whose needed modification ids are missing. empty comes back
// true when the first batch has no rows.
int FolderSyncObject::ScanLocalForParts(std::uint32_t newSyncType, bool* empty) {
    *empty = true;
    IMAPITable* table = nullptr;
    // Shared exit for failures. It sets uploadError as well, so the next reset discards the
    // mapping and scans the folder from the start.
    const auto fail = [&] {
        MarkDownloadError();
        uploadError = true;
        ReleaseHeld(table);
        return static_cast<int>(kSyncError);
    };
    if (localFolder == nullptr || FAILED(localFolder->GetContentsTable(MAPI_UNICODE, &table)) ||
        table == nullptr) {
        return fail();
    }
    // The order matters: the checks below address recipients, properties, body and attachments by
    // the positions 1 to 4.
    SizedSPropTagArray<5> columns = {5,
                                     {PR_ENTRYID, kRcptModificationIdTag, kPropsModificationIdTag,
                                      kBodyModificationIdTag, kAttachModificationIdTag}};
    if (FAILED(table->SetColumns(columns.AsTagArray(), 0))) {
        return fail();
    }
    // Properties and recipients count as present only when both bits are set; with one of them
    // missing, both columns are checked again.
    const bool hadProps =
        (syncType & (kFolderSyncProps | kFolderSyncRecipients)) == (kFolderSyncProps | kFolderSyncRecipients);
    for (bool first = true;; first = false) {
        LPSRowSet rows = nullptr;
        if (FAILED(table->QueryRows(256, 0, &rows)) || rows == nullptr) {
            return fail();
        }
        const ULONG count = rows->cRows;
        if (first && count != 0) {
            *empty = false;
        }
        for (ULONG i = 0; i < count; ++i) {
            const SRow& row = rows->aRow[i];
            if (row.cValues != 5 || row.lpProps[0].ulPropTag != PR_ENTRYID) {
                continue;
            }
            const SBinary& id = row.lpProps[0].Value.bin;
            // An unmapped message has no server counterpart to fetch the missing parts from.
            if (!eidMap.Contains(EntryIdSide::kLocal, id.cb, id.lpb)) {
                continue;
            }
            // A part is missing if its column came back as an error, which changes the tag, or if
            // its modification id is 0.
            const auto lacks = [&](int column, ULONG tag) {
                return row.lpProps[column].ulPropTag != tag || row.lpProps[column].Value.ul == 0;
            };
            bool needs = false;
            if ((newSyncType & (kFolderSyncProps | kFolderSyncRecipients)) != 0 && !hadProps) {
                needs = lacks(1, kRcptModificationIdTag) || lacks(2, kPropsModificationIdTag);
            }
            // Going from properties and recipients to those plus bodies makes hadProps true, so
            // just column 3 is tested. A message with body id 0 is queued, one with body id 5 is
            // left alone.
            if (!needs && (newSyncType & kFolderSyncBodies) != 0 && (syncType & kFolderSyncBodies) == 0) {
                needs = lacks(3, kBodyModificationIdTag);
            }
            if (!needs && (newSyncType & kFolderSyncAttachments) != 0 &&
                (syncType & kFolderSyncAttachments) == 0) {
                needs = lacks(4, kAttachModificationIdTag);
            }
            if (needs) {
                (void)remoteModifiedMsg.Add(id.cb, id.lpb);
            }
        }
        FreeProws(rows);
        if (count == 0) {
            break;
        }
    }
    ReleaseHeld(table);
    return kSyncInProgress;
}

// Compares the folder keys of the two sides and, if they differ, opens the server's table limited
// to what lies after the local key. The rows are not read here but by ReadRemoteBatch in later
// calls.
int FolderSyncObject::StartInitialUpdate(std::uint32_t newSyncType, bool localEmpty) {
    syncType = newSyncType | kFolderSyncInitialUpdate;
    std::uint64_t localKey = 0;
    // An empty local folder starts from 0 whatever key it has stored, since a stored key would
    // leave out older messages that are no longer held locally.
    syncKey = localEmpty || ReadLocalFolderSyncKey(&localKey) != S_OK ? 0 : localKey;
    LPSPropValue remoteKey = nullptr;
    lastRemoteSyncKey = 0;
    if (remoteFolder != nullptr && HrGetOneProp(remoteFolder, kFolderSyncKeyTag, &remoteKey) == S_OK) {
        lastRemoteSyncKey = static_cast<std::uint64_t>(remoteKey->Value.li.QuadPart);
    }
    if (remoteKey != nullptr) {
        MAPIFreeBuffer(remoteKey);
    }
    // The pointer is only tested here, not followed. It shows that the server did give a key:
    // after a failed read both keys could be 0, and their equality would wrongly end the update.
    if (remoteKey != nullptr && lastRemoteSyncKey == syncKey) {
        syncType = newSyncType;  // nothing changed on the server since the last update
        return kSyncFinished;
    }
    if (remoteFolder == nullptr ||
        FAILED(remoteFolder->GetContentsTable(MAPI_UNICODE, &remoteContentsTable)) ||
        remoteContentsTable == nullptr) {
        MarkDownloadError();
        return kSyncError;
    }
    // An interrupted update goes on with the modification ids, so that messages that already
    // arrived are recognised; a new one downloads every mapped message it finds again.
    const bool resume = IsLocalSynchronizing();
    if (!resume) {
        (void)MarkLocalSynchronizing();
    }
    // The array holds both tags and the count decides how many are used. With one column the rows
    // carry no modification id, so RemoteMsgModified gets 0 and queues without comparing.
    SizedSPropTagArray<2> columns = {resume ? 2u : 1u, {PR_ENTRYID, kMessageModificationIdTag}};
    if (FAILED(remoteContentsTable->SetColumns(columns.AsTagArray(), 0))) {
        MarkDownloadError();
        ReleaseHeld(remoteContentsTable);
        return kSyncError;
    }
    const HRESULT restricted = RestrictRemoteTableAfter(syncKey);
    if (FAILED(restricted) && IsSystemOrConnectionError(restricted)) {
        // Read unrestricted, the table lists no removed message: the update would end without
        // the server's deletions and its key would be taken as synchronised. The retry runs the
        // restricted update again.
        MarkDownloadError();
        ReleaseHeld(remoteContentsTable);
        return kSyncError;
    }
    // The table does not support the restriction, so it is removed and the whole table is read. If
    // that fails too, downloadError is set and reading still goes on.
    if (FAILED(restricted) && FAILED(remoteContentsTable->Restrict(nullptr, 0))) {
        MarkDownloadError();
    }
    return kSyncInProgress;
}

// Strictly greater: with a local key of 50 and a server key of 57, rows with keys 51 to 57 pass
// and those at 50 do not. The restriction lives on the stack, which is enough because flag 0 makes
// the call synchronous.
HRESULT FolderSyncObject::RestrictRemoteTableAfter(std::uint64_t key) {
    SPropValue since{};
    since.ulPropTag = kFolderSyncKeyTag;
    since.Value.li.QuadPart = static_cast<LONGLONG>(key);
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty.relop = RELOP_GT;
    restriction.res.resProperty.ulPropTag = kFolderSyncKeyTag;
    restriction.res.resProperty.lpProp = &since;
    return remoteContentsTable->Restrict(&restriction, 0);
}

// Moves the folder one step towards the parts in newSyncType and is meant to be called repeatedly.
// An open server table is read first; then the local contents are checked for missing parts, and
// last an initial update is started if one is still due.
int FolderSyncObject::UpdateSyncType(MsgStoreSyncJob* job, std::uint32_t newSyncType) {
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepUpdateSyncType);
    bool finishedNow = false;
    if (remoteContentsTable != nullptr) {
        const int read = ReadRemoteBatch(newSyncType, &finishedNow);
        if (!finishedNow) {
            return read;
        }
    }
    // When the table was finished in this call, the yield result tells the caller that the batches
    // may have left work behind.
    int result = finishedNow ? kSyncInProgressYield : kSyncFinished;
    bool localEmpty = false;
    // True when at least one wanted part is missing: holding properties and asking for properties
    // and bodies leaves only properties after the mask, which differs from the request. A request
    // of 0 never gets here.
    if ((newSyncType & syncType) != newSyncType) {
        const int scanned = ScanLocalForParts(newSyncType, &localEmpty);
        if (scanned == kSyncError) {
            return kSyncError;
        }
        result = finishedNow ? kSyncInProgressYield : kSyncInProgress;
    }
    if (newSyncType == 0) {
        // Drops the parts but keeps the update bit, so an update that was not completed is still
        // due when parts are wanted again.
        syncType &= kFolderSyncInitialUpdate;
        return result;
    }
    if ((syncType & kFolderSyncInitialUpdate) == 0) {
        syncType = newSyncType;
        return result;
    }
    const int started = StartInitialUpdate(newSyncType, localEmpty);
    // Equal keys mean that no update is needed, but the local scan may have queued downloads, so
    // its result is reported instead of finished.
    return started == kSyncFinished ? result : started;
}

// Compares the message counts of both sides and returns true when the folder needs a scan. False
// means that the counts agree or are still moving. If a count cannot be read, the scan is
// requested without waiting for a second look.
bool FolderSyncObject::CheckContentCount(MsgStoreSyncJob* job) {
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepCheckContent);
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] checkContentCount(%p)", GetLocalShortId(),
                                     GetRemoteShortId(), static_cast<void*>(this));
    ULONG local = 0;
    ULONG remote = 0;
    LPSPropValue value = nullptr;
    HRESULT hr = ReadLocalContentCount(&local);
    bool counted = hr == S_OK;
    if (!counted) {
        LogError("%s: unable to get local content count: %s", header.Text(), FormatResult(hr).Text());
    } else {
        hr =
            remoteFolder != nullptr ? HrGetOneProp(remoteFolder, PR_CONTENT_COUNT, &value) : MAPI_E_NOT_FOUND;
        counted = hr == S_OK && value != nullptr;
        if (counted) {
            remote = value->Value.ul;
        } else {
            LogWarning("%s: unable to get remote content count: %s; local content count=%u", header.Text(),
                       FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text(), static_cast<unsigned>(local));
        }
        MAPIFreeBuffer(value);
    }
    if (counted) {
        // A difference has to stay the same over two checks. With 8 and 12 last time and 10 and 12
        // now, a transfer is probably under way and the method waits; 10 and 12 twice in a row
        // leads to the scan.
        const bool changing = local != lastLocalContentCount || remote != lastRemoteContentCount;
        lastLocalContentCount = local;
        lastRemoteContentCount = remote;
        if (local == remote) {
            LogDebug("%s: content count check ok: %u messages", header.Text(), static_cast<unsigned>(local));
            return false;
        }
        if (changing) {
            LogInfo("%s: content count changing: local=%u; remote=%u", header.Text(),
                    static_cast<unsigned>(local), static_cast<unsigned>(remote));
            return false;  // a later check decides
        }
        LogWarning("%s: different content count: local=%u; remote=%u", header.Text(),
                   static_cast<unsigned>(local), static_cast<unsigned>(remote));
    }
    needContentScan = true;
    // While the keys differ a count difference is to be expected, so no deep scan table is opened,
    // though needContentScan stays set. The log prints each 64-bit key as two 32-bit halves.
    if (syncKey != lastRemoteSyncKey) {
        LogDebug("%s: skip scan - not fully synchronized: syncKey=%08X%08X; lastRemoteSyncKey=%08X%08X",
                 header.Text(), static_cast<unsigned>(syncKey >> 32), static_cast<unsigned>(syncKey),
                 static_cast<unsigned>(lastRemoteSyncKey >> 32), static_cast<unsigned>(lastRemoteSyncKey));
        return true;  // not fully synchronised: the scan waits for the update
    }
    // A scan from an earlier check may still be open; its table goes before GetContentsTable
    // writes a new pointer into the same field.
    ReleaseHeld(deepScanTable);
    SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
    if (remoteFolder == nullptr ||
        FAILED(hr = remoteFolder->GetContentsTable(MAPI_UNICODE, &deepScanTable)) ||
        deepScanTable == nullptr) {
        LogWarning("%s: unable to get remote contents table: %s", header.Text(),
                   FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        MarkDownloadError();
        ReleaseHeld(deepScanTable);
        return true;
    }
    if (FAILED(hr = deepScanTable->SetColumns(columns.AsTagArray(), 0))) {
        LogWarning("%s: unable to set remote contents table columns: %s", header.Text(),
                   FormatResult(hr).Text());
        MarkDownloadError();
        ReleaseHeld(deepScanTable);
        return true;
    }
    deepScanRemoteMsgList.Clear();
    // The list starts with the remote ids of the mapping, to be set against the server's table. If
    // it cannot be filled, the list and the table are both dropped, so that no scan runs on half a
    // list.
    if (FAILED(hr = eidMap.CopyIds(EntryIdSide::kRemote, deepScanRemoteMsgList))) {
        LogError("%s: unable to fill deepScanRemoteMsgList: %s", header.Text(), FormatResult(hr).Text());
        deepScanRemoteMsgList.Clear();
        ReleaseHeld(deepScanTable);
        return true;
    }
    LogDebug("%s: deep remote folder scan initialized; size(deepScanRemoteMsgList)=%u", header.Text(),
             static_cast<unsigned>(deepScanRemoteMsgList.Count()));
    return true;
}

// Writes count only on success, so the caller has to initialise it. A missing local folder is
// reported as MAPI_E_NOT_FOUND.
HRESULT FolderSyncObject::ReadLocalContentCount(ULONG* count) {
    LPSPropValue value = nullptr;
    const HRESULT hr =
        localFolder == nullptr ? MAPI_E_NOT_FOUND : HrGetOneProp(localFolder, PR_CONTENT_COUNT, &value);
    if (hr == S_OK && value != nullptr) {
        *count = value->Value.ul;
    }
    if (value != nullptr) {
        MAPIFreeBuffer(value);
    }
    return hr;
}

// Leaves key untouched unless S_OK is returned; StartInitialUpdate then uses 0 and takes the
// update from the beginning.
HRESULT FolderSyncObject::ReadLocalFolderSyncKey(std::uint64_t* key) {
    LPSPropValue value = nullptr;
    const HRESULT hr =
        localFolder == nullptr ? MAPI_E_NOT_FOUND : HrGetOneProp(localFolder, kFolderSyncKeyTag, &value);
    if (hr == S_OK && value != nullptr) {
        *key = static_cast<std::uint64_t>(value->Value.li.QuadPart);
    }
    if (value != nullptr) {
        MAPIFreeBuffer(value);
    }
    return hr;
}

// Reads the mark that MarkLocalSynchronizing stores on the local folder. Since it is a property of
// the folder and not a member, it outlives this object. A missing folder or property counts as not
// synchronizing.
bool FolderSyncObject::IsLocalSynchronizing() {
    LPSPropValue value = nullptr;
    if (localFolder == nullptr || HrGetOneProp(localFolder, kSynchronizingFolderTag, &value) != S_OK) {
        return false;
    }
    const bool synchronizing = value->Value.b != 0;
    MAPIFreeBuffer(value);
    return synchronizing;
}

HRESULT FolderSyncObject::MarkLocalSynchronizing() {
    if (localFolder == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    SPropValue value{};
    value.ulPropTag = kSynchronizingFolderTag;
    value.Value.b = 1;
    return HrSetOneProp(localFolder, &value);
}

// Opens the local message on each call, which is costly; RemoteMsgModified therefore asks only
// when the server sent an id to compare with. modId is written only on success.
HRESULT FolderSyncObject::ReadLocalPropsModificationId(ULONG size, const BYTE* localId, ULONG* modId) {
    if (localFolder == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    ULONG type = 0;
    IUnknown* unknown = nullptr;
    HRESULT hr = localFolder->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(localId)),
                                        nullptr, 0, &type, &unknown);
    if (FAILED(hr) || unknown == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
    }
    LPSPropValue value = nullptr;
    hr = HrGetOneProp(static_cast<IMAPIProp*>(static_cast<IMessage*>(unknown)), kPropsModificationIdTag,
                      &value);
    if (hr == S_OK && value != nullptr) {
        *modId = value->Value.ul;
    }
    if (value != nullptr) {
        MAPIFreeBuffer(value);
    }
    unknown->Release();
    return hr;
}

// Returns the first folder in the pool with a pending copy, the calling folder included. Through
// HasPendingCopy the folder found is marked as a locker; those after it are not visited and stay
// unmarked. Pool entries of other types are passed over.
FolderSyncObject* FolderSyncObject::FindLocker(SyncEngine* engine) {
    for (std::int32_t i = 0; i < engine->pool.GetCount(); ++i) {
        auto* folder = ::sorvan::CastTo<FolderSyncObject>(engine->pool.AtLocalIndex(i));
        if (folder != nullptr && folder->HasPendingCopy()) {
            return folder;
        }
    }
    return nullptr;
}

// Lifts the hold and puts the folders back into both queues, so that they are looked at again.
// Folders that were not held are left out, and skip names one that needs no queuing because it is
// running already.
void FolderSyncObject::EnableRemoteDeletes(SyncEngine* engine, FolderSyncObject* skip) {
    for (std::int32_t i = 0; i < engine->pool.GetCount(); ++i) {
        auto* folder = ::sorvan::CastTo<FolderSyncObject>(engine->pool.AtLocalIndex(i));
        if (folder == nullptr || folder == skip || !folder->remoteDelDisabled) {
            continue;
        }
        folder->remoteDelDisabled = false;
        (void)engine->contentQueue.PushBack(folder, false, false);
        (void)engine->hierarchyQueue.PushBack(folder, false, false);
    }
}

// Returns true when this folder may carry out remote deletes now. The time of the last look is
// kept on the engine, so a look by one folder also restarts the wait for the others.
bool FolderSyncObject::CheckPendingCopy(SyncEngine* engine) {
    const std::int64_t now = CurrentTimeMillis() / 1000;
    if (remoteDelDisabled) {
        const auto& last = engine->pendingCopyCheckTime;
        // With a last look at second 1000, a held folder is refused at 1299 and looks again at
        // 1300. A clock that was set back makes now smaller than the last time, and the pool is
        // then searched at once instead of waiting for the clock to catch up.
        if (!last.has_value() || (now >= *last && now - *last < kPendingCopyRecheckSeconds)) {
            return false;
        }
    }
    engine->pendingCopyCheckTime = now;
    if (FindLocker(engine) != nullptr) {
        remoteDelDisabled = true;
        return false;
    }
    // This folder was the one waiting and found no locker, so the others held for the same reason
    // are let go with it. It goes on by itself through the true result and is therefore skipped.
    if (remoteDelDisabled) {
        remoteDelDisabled = false;
        EnableRemoteDeletes(engine, this);
    }
    return true;
}

// Lifts the hold on this folder alone and tells whether there was one. Nothing is queued here;
// that is left to the caller.
bool FolderSyncObject::ReleaseRemoteDeletes() {
    const bool held = remoteDelDisabled;
    remoteDelDisabled = false;
    return held;
}

// Called when a folder's copies may be done. A folder that was not marked as a locker has nobody
// waiting on it and returns at once, without searching the pool.
void FolderSyncObject::SignalNoPendingCopy(SyncEngine* engine) {
    if (!isRemoteDelLocker || HasPendingCopy()) {
        return;
    }
    isRemoteDelLocker = false;
    engine->pendingCopyCheckTime = CurrentTimeMillis() / 1000;
    // If another folder still has a pending copy, this search marks it as the next locker, and its
    // own signal later repeats the check. The held folders are thus released when the last locker
    // is done, ahead of the timed recheck.
    if (FindLocker(engine) != nullptr) {
        return;
    }
    EnableRemoteDeletes(engine, nullptr);
}

}  // namespace sorvan
