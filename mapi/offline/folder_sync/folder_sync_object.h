// The sync object of one folder pair: a folder of the offline store and its counterpart on the
// server. It keeps the map between the two sides' message entry IDs and the queues of changes that
// still have to cross from one side to the other; the change events below fill the queues and
// the sync steps drain them.
//
// Which side's IDs a queue holds:
//   localNewMsg, localModifiedMsg, remoteModifiedMsg, remoteDelMsg, localPropsBuildMsg: local IDs;
//   localDelMsg, remoteNewMsg, searchNewMsg, searchDelMsg, retryLocalDelMsg: remote IDs;
//   localCopyMsg: local IDs with the copy's source (LocalCopyData); downloadRetryMsg: remote IDs
//   with a retry count.
// The events never fail towards their callers: a failed allocation or lookup leaves the message
// where it was. A message is "mapped" when eidMap pairs its ID with one of the other side.
//
// Threading: the object lives on the synchroniser's job thread and takes no lock of its own
// (eidMap and the search maps lock themselves).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/protocol/runtime/sync_object.h"
#include "mapi/values/entry_id_list.h"
#include "mapi/values/entry_id_map.h"
#include "mapi/values/entry_id_value_map.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class MapiMessagePtr;
class ProfileContext;
class WrapperRef;

// The folder's sync type: which parts of its messages are synchronised, or its scan state.
enum FolderSyncType : std::uint32_t {
    kFolderSyncNone = 0,     // no message content is synchronised
    kFolderSyncProps = 0x1,  // properties and recipients (tested with 0x2)
    kFolderSyncRecipients = 0x2,
    kFolderSyncBodies = 0x4,
    kFolderSyncAttachments = 0x8,
    kFolderSyncDisabled = 0x200,         // the folder has no content to synchronise
    kFolderSyncInitialUpdate = 0x400,    // scanned locally; the update from the server pending
    kFolderSyncNotScanned = 0xFFFFFFFF,  // the local content has not been scanned yet
};

// A failure after which the work is retried (a lost connection, a broken store) rather than a
// refusal of one object: an error code outside the interface facility, MAPI_E_NETWORK_ERROR and
// MAPI_E_CORRUPT_DATA. E_ACCESSDENIED and E_INVALIDARG carry the Win32 facility but are what the
// server store answers when it refuses one message (a refused right, a message gone), so they
// count as failures of the object: taking them for a lost connection would tell the profile it
// is offline and reset the folder at every round.
bool IsSystemOrConnectionError(HRESULT hr);
// The answers that mean an object is gone (MAPI_E_NOT_FOUND, MAPI_E_INVALID_ENTRYID); any other
// failure to open it says nothing about it.
bool MeansGone(HRESULT hr);

// The source of a local copy of a server message (the value of localCopyMsg).
struct LocalCopyData {
    enum Flags : std::uint32_t {
        kLocalModified = 0x1,     // the local copy changed after it was made
        kLocalDeleted = 0x2,      // the local copy was deleted after the server copy was asked for
        kRemoteCopyCalled = 0x4,  // the server copy has been asked for
    };
    std::uint32_t flags = 0;
    std::vector<BYTE> sourceMessage;  // server entry ID of the message copied
    std::vector<BYTE> sourceFolder;   // server entry ID of its folder
};

class FolderSyncObject : public GenericSyncObject, public SyncFolderRequests {
public:
    // Copies both IDs; opens nothing.
    FolderSyncObject(ULONG localSize, const BYTE* localId, ULONG remoteSize, const BYTE* remoteId,
                     bool isIPMSubtreeRoot, bool isReceiveFolder);
    // Out of every container first, then every queue emptied and the folders released.
    ~FolderSyncObject() override;

    static ClassIdentifier ClassId() { return ClassIdOf<FolderSyncObject>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<FolderSyncObject, GenericSyncObject, ACastable>(this, id);
    }

    // Opens both folders of the pair, once: the local one from the job's offline store for
    // modification (for reading when that is refused: localReadOnly), the server one from the job's
    // list of open server folders (not after a failed download, which may have left it stale) or
    // from the server store for modification, read-only when that is refused or its access
    // property denies modification (remoteReadOnly). A special folder of the job, or a first-level
    // server folder with a standard name (INBOX, Sent, ... in any case), is irremovable. 0, or -1
    // when an entry ID is missing or a folder cannot be opened (nothing is held then). A call with
    // both folders open changes nothing; one open alone is released and both are opened again.
    int Init(MsgStoreSyncJob* job);
    // Lets go of the folders while no update from the server reads through them: the local one,
    // and the server one after a failed download (so that the next Init opens it afresh).
    void CloseFoldersIfIdle();

    // False for a special or first-level standard folder (whose display name is not synchronised).
    virtual bool IsRemovable() { return !isIrremovableFolder; }

    // ---- The properties step (folder_sync_props.cpp)
    // Keeps the folder-level state of the pair in agreement: refreshes the local folder's sync
    // properties (server ID, server parent, access, the synchroniser's start key; a folder paired
    // with another server folder also loses its content sync key), and once the first full
    // property sync was asked for (firstPropertySync clear) uploads the folder properties and
    // search criteria changed offline (downloads them over the offline changes for a read-only
    // server folder; a failed copy gives the records back and answers kSyncError) and replays the
    // read-state changes made offline on the server folder, in batches of equal flags (the list is
    // dropped only when every batch reached the server; a record the reader refuses is skipped).
    // Then the local folder takes the server's name (a clash renames both to "<name>_<n>"), except
    // while a rename made offline waits in the folder's records or after a failed upload. Scans
    // the local contents first when a read-flag list needs the map, and after the first full
    // property sync of a folder never scanned. kSyncInProgress while a scan goes on, kSyncError
    // when the server folder's properties cannot be read or an upload failed, kSyncDestroy without
    // a job or when the folders cannot be opened.
    int SyncProps(SyncEngine* engine, SyncQueue* queue, SyncQueue* errorQueue) override;
    // The names of the set flags joined with ":", "none" when no flag is set.
    std::string FlagsText() const;

    int GetLocalEntryId(ULONG* size, const BYTE** entryId) override;
    int GetRemoteEntryId(ULONG* size, const BYTE** entryId) override;
    std::uint32_t GetPendingLocalChanges() override;
    std::uint32_t GetPendingRemoteChanges() override;
    bool IsLocalScanned() override { return syncType != kFolderSyncNotScanned; }
    bool IsRemoteScanned() override;
    int MapRemoteToLocal(ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out, void* parent) override;
    int MapLocalToRemote(ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out, void* parent) override;

    // Sets isRemoteDelLocker and answers true while this folder may hold a local copy not yet
    // matched with its server message (not scanned, copies or new messages pending, a scan due).
    bool HasPendingCopy();
    // True when no queue, map or copy record holds work.
    bool IsSyncIdle();
    // The job's view of the lock: isRemoteDelLocker, and remoteDelDisabled cleared.
    bool HoldsRemoteDeleteLock() override { return isRemoteDelLocker; }
    bool ReleaseRemoteDeletes() override;

    // The change events.
    void LocalMsgAdded(ULONG size, const BYTE* localId);
    void LocalMsgModified(ULONG size, const BYTE* localId);
    void LocalMsgCopied(ULONG size, const BYTE* localId, ULONG sourceSize, const BYTE* sourceId,
                        ULONG sourceFolderSize, const BYTE* sourceFolderId, bool modified);
    void LocalMsgDeleted(ULONG localSize, const BYTE* localId, ULONG remoteSize, const BYTE* remoteId);
    void LocalMsgDeletedByLocalId(ULONG size, const BYTE* localId);
    void LocalMsgDeletedByRemoteId(ULONG size, const BYTE* remoteId);
    void RemoteMsgAdded(ULONG size, const BYTE* remoteId);
    // `modId` is the server message's modification id, 0 when the caller has none.
    void RemoteMsgModified(ULONG size, const BYTE* remoteId, ULONG modId);
    // Its flags alone changed on the server: as a modification, except for a message whose local
    // deletion is still queued (the deletion goes up; an edit of it would bring it back instead).
    void RemoteMsgFlagsChanged(ULONG size, const BYTE* remoteId);
    void RemoteMsgDeleted(ULONG size, const BYTE* remoteId);
    // Maps the pair (replacing older mappings of either ID when `forced`) and tells the job's
    // listeners (a null job tells nobody). EntryIdMap::Add's result.
    [[nodiscard]] HRESULT AddContentMapping(MsgStoreSyncJob* job, ULONG localSize, const BYTE* localId,
                                            ULONG remoteSize, const BYTE* remoteId, bool forced);

    // Builds the wrapped message flags of the first message of localPropsBuildMsg that lacks them:
    // PR_MESSAGE_FLAGS with the submit flag set for a message submitted offline (PR_OFFLINE_SUBMIT
    // 1 or 2) and the submit and unsent flags cleared for one whose submission was aborted (3).
    // Every entry looked at leaves the queue, also one that cannot be opened or written (the next
    // scan of the folder finds it again). True when one message was written, false when the queue
    // ran empty (or no local folder is open: the queue is kept).
    bool SetLocalWrappedProperties(MsgStoreSyncJob* job);
    // Writes the local folder's list of server IDs removed offline when localDelDirty says it
    // changed: the IDs of retryLocalDelMsg are added to it (they stay queued), through the wrapper
    // the client has open on the folder when there is one (`context` may be null: then through a
    // wrapper of our own). localDelDirty is cleared once the list is saved; false when it could not
    // be (the flag stays, the next call tries again) or no local folder is open.
    bool SaveOfflineRemovedEntries(ProfileContext* context);

    // Deletes on the server the messages of localDelMsg, all in one DeleteMessages call. An entry
    // whose local message is in this folder again is dropped from the queue (the deletion is
    // cancelled; it stays mapped, and leaves the removed-entries list); one whose local message is gone (the
    // local store answers MAPI_E_NOT_FOUND or MAPI_E_INVALID_ENTRYID, or it lives in another folder now) or
    // that was never mapped is unmapped and deleted; one the local store cannot tell about (another open
    // error, an unreadable parent) stays queued for a later call. After a server deletion the
    // IDs leave the folder's removed-entries list (through the client's open wrapper of the
    // folder when the job's profile has one); after a failed one they move to retryLocalDelMsg
    // and the list keeps them. True when a server deletion was attempted; false when deletions
    // are denied (remoteReadOnly: the queue is emptied), nothing is left to delete or no folder
    // is open.
    bool UploadDeletedMsg(MsgStoreSyncJob* job);

    // Uploads one message of localNewMsg, looked at from its head: mapped entries and entries that
    // cannot be opened leave the queue (over kUploadOpenFailureLimit of the latter end the call),
    // messages a client wrapper holds open stay for a later call, a message carrying a server
    // identity is a copy (localCopyMsg). Before anything reaches the server the message gets a
    // PR_INTERNET_MESSAGE_ID when it has none and the upload marker PR_UPLOAD_MESSAGE_ID holding
    // it, saved locally; a message marked by an earlier attempt is first looked for by that
    // Message-ID in the server folder, and a server message found there that nothing is paired
    // with is written into instead of a new one created. Only after the server took the message
    // is the pair mapped and the local message stamped (server IDs set; the marker and the offline
    // records removed); a failed upload maps and stamps nothing and keeps the offline records
    // (uploadError). A message submitted offline (PR_OFFLINE_ACTIONS) is submitted by the
    // upload; one whose server ID cannot be read afterwards is deleted locally. True when a
    // message reached the server step, was handed to the copies or the failure limit ended the
    // call; false when uploads are denied (the queue is emptied), nothing is left or no folder is
    // open.
    bool UploadNewMsg(MsgStoreSyncJob* job);
    // Carries the offline changes of one message of localModifiedMsg to its server copy, looked at
    // from the queue's head: unmapped entries leave the queue, a message whose every open wrapper
    // holds unsaved changes stays for later, one the local store answers as gone becomes a
    // deletion (any other failure to reach it keeps it queued; over kUploadOpenFailureLimit end
    // the call). The offline records of every open wrapper are gathered into one, and only the
    // parts they name travel: read flags, the changed properties, the recipients, or the whole
    // message (after the server's changes to other properties came into it), then a submission or
    // its abort (an abort the server did not hear is kept unless it answers that the message is
    // not queued). A property or part changed on both sides to different values is kept in its
    // server version as a conflict copy (KeepConflictCopy) before the local edit goes up; when
    // that copy cannot be made nothing goes up. A server copy that is gone makes the message new
    // again (the edit wins); one that cannot be opened otherwise keeps the records. The parts'
    // local ids advance only where the local copy was in step (AdvanceModificationIds); the
    // digests of what both sides now hold are agreed. With remoteReadOnly the parts come down
    // instead. True when one message was handled or the failure limit ended the call; false when
    // uploads are denied (localReadOnly: the queue is emptied), nothing is left or no folder is
    // open.
    bool UploadModifiedMsg(MsgStoreSyncJob* job);
    // Keeps the server's version of a message (`server`, opened, with its ID) as a conflict copy
    // in the local folder, made once for the server message's current ids (found by its marker
    // when an earlier pass made it), and queues the copy as new when it is not uploaded yet.
    // Logs under `prefix`; the failure to find or make the copy.
    [[nodiscard]] HRESULT KeepConflictCopy(const char* prefix, LPMESSAGE server,
                                           const std::vector<BYTE>& remoteId, ProfileContext* context);

    // Downloads up to kDownloadBatch messages of remoteNewMsg, the last entries first, opened on the
    // server in one request that reads a window of up to kReadAheadWindow of them ahead (their
    // bodies and, at a level with attachments, the attachments' parts): the following calls take
    // their batches from the window without a request. Each is paired with a local message that already
    // carries its server ID, or with a local message whose upload marker is its Message-ID (an upload
    // interrupted after the server save), or with a queued local copy (CheckNewRemoteMsg); a receive folder's
    // message of another class than IPM.Note waits for a retry pass; any other is created locally,
    // copied (the body and attachments from the local copy of its source when that copy is
    // unchanged since the server copied it), mapped and announced to the wrapper store after the
    // first full synchronisation. A local message whose ID cannot be read, or whose copy failed,
    // is deleted again (never left unmapped to be made twice). True when a batch was handled.
    bool DownloadNewMsg(MsgStoreSyncJob* job);
    // Records a failed download of a server message in downloadRetryMsg: a new entry counts 1
    // (kShortRetryStart with `shortRetry`), a present one one more (a negative count taken as its
    // opposite), until kMaxRetryCount, after which the entry goes; more than kDownloadRetryLimit
    // entries abandon every retry (downloadError). Nothing while downloadError is set.
    void RetryDownloadMsg(ULONG size, const BYTE* remoteId, bool shortRetry);

    static constexpr int kUploadOpenFailureLimit = 50;
    static constexpr std::size_t kDownloadBatch = 10;
    static constexpr std::size_t kReadAheadWindow = 200;
    // The server messages of the read-ahead window in their download order, those not copied yet.
    std::size_t ReadAheadCount() const { return readAhead_.order.size(); }
    // Empties the read-ahead window: its messages are let go (those still queued are opened
    // again by a later window) and the replies read ahead with them are dropped.
    void DropReadAhead();
    static constexpr std::int32_t kShortRetryStart = 95;
    static constexpr std::int32_t kMaxRetryCount = 100;
    static constexpr std::int32_t kDownloadRetryLimit = 1024;
    static constexpr std::int32_t kReceiveDelayLimit = 512;
    static constexpr std::int64_t kDownloadRetryDelay = 30;
    // The open flag that leaves the bodies on the server.
    static constexpr ULONG kOpenWithoutBodies = 0x20000000;

    // Brings a changed server message into its local message, one entry of remoteModifiedMsg a
    // call. The local message is reached through the client's open wrapper without unsaved
    // changes (an entry whose every wrapper holds some waits), else opened from the folder. A
    // message with offline changes (changed tags, or failing that action bits, in a wrapper or
    // stored) gets only its read state and flags: its changes go up first. A server copy the
    // server no longer knows deletes the local message, or demotes it to a new message when it
    // has offline changes; a local deletion still queued in localDelMsg is cancelled (the
    // removed-entries list forgets it) and the server's version comes down again as new. Only
    // MAPI_E_NOT_FOUND and MAPI_E_INVALID_ENTRYID mean gone: an entry another failure meets stays
    // for a later call. True when one message was handled or too many were gone; false when
    // downloads are denied (the queue is emptied), the level is 0 or nothing could be handled.
    bool DownloadModifiedMsg(MsgStoreSyncJob* job);
    // Deletes in one DeleteMessages call the local messages of remoteDelMsg, except those with
    // offline changes (demoted to new messages, unmapped and queued in localNewMsg so that they
    // are made again on the server), those open with unsaved changes only and those the local
    // store cannot open (kept queued). Deleted entries leave the queue and eidMap; after a failed
    // DeleteMessages they leave the queue and stay mapped. True when something was handled.
    bool DownloadDeletedMsg(MsgStoreSyncJob* job);

    // One read of 16 rows of deepScanTable: each server ID met is ticked off
    // deepScanRemoteMsgList or, when it was not there, announced as new (RemoteMsgAdded). The end
    // of the table finalises (true); a failed read ends the scan without finalising (download
    // error, false). False when no deep scan is in progress.
    bool ContinueDeepScan(MsgStoreSyncJob* job);
    // Handles the mapped server IDs the walk never met: an ID of another folder with a local
    // partner is unmapped and its local message queued as new; one the server answers as gone is
    // deleted (RemoteMsgDeleted); one that still opens, or that the server cannot tell about, is
    // kept. Ends the scan.
    void FinalizeDeepScan(MsgStoreSyncJob* job);

    // Asks the server to copy, in one CopyMessages call, the sources of a batch of queued local
    // copies (the first copy not asked for yet and the later ones from its source folder, one
    // copy of each source) into this folder's server folder, then reads the server folder's rows
    // newer than lastRemoteSyncKey and pairs the new server copies (CheckNewRemoteMsg). Copies
    // asked for that no row paired, and copies whose source folder is gone or whose server copy
    // was refused, become new messages (localNewMsg) without their server identity. A lost
    // connection drops the batch from the queue (uploadError: the folder is scanned again); a
    // failed scan (downloadError) leaves the asked-for copies queued. True when a batch was
    // handled; false when uploads are denied (the queue is emptied), nothing is queued, or no
    // folder is open or the job has no server store.
    bool UploadCopyMsg(MsgStoreSyncJob* job);
    // Pairs a new server message (`remote`, opened, with its ID) that is a server copy
    // (PR_SOURCE_ENTRYID) with the local copy of the same source queued in localCopyMsg: the
    // first openable one whose server copy was asked for, else the last openable one. The local
    // copy takes the server copy's identity and, part by part, the copy's modification id where
    // it still matched its source (a part that differs from the source is 0, and queues the server
    // copy as modified when the sync type covers the part); the pair is mapped (replacing) and
    // the entry leaves localCopyMsg (a copy changed locally meanwhile is queued as modified). A
    // match whose local copy the client deleted after asking for the server copy queues the server
    // copy for deletion instead (localDelMsg and the local folder's removed-entries list), never
    // to come down as new. Matches already mapped or that cannot be opened leave the queue. True
    // when the server message was paired or queued for deletion; false otherwise, with
    // *localSource (when given) the local ID of the copy's source when the profile can translate
    // it, else empty.
    bool CheckNewRemoteMsg(IMessage* remote, ULONG remoteSize, const BYTE* remoteId, MsgStoreSyncJob* job,
                           std::vector<BYTE>* localSource);

    // Applies a new sync type (FolderSyncType bits) and runs the update from the server, one
    // batch of 16 rows a call while remoteContentsTable is open: a row whose modification id is
    // an error value is a message deleted on the server (RemoteMsgDeleted), any other a change
    // (RemoteMsgModified with its id). A type asking for more than the folder has scans the local
    // messages for the parts they lack. Starting the update restricts the server contents table
    // to the changes since syncKey (none when the server folder's key equals it); a folder whose
    // earlier update was interrupted (PR_SYNCHRONIZING_FOLDER) also reads the modification ids,
    // so that what arrived already is not downloaded again. A SyncResult.
    int UpdateSyncType(MsgStoreSyncJob* job, std::uint32_t newSyncType);

    // Compares the two folders' message counts. Counts that moved since the last check are
    // "changing" (false: a later check decides); equal counts are fine (false). Counts that stay
    // unequal, or a count that cannot be read, set needContentScan and answer true; when the folder
    // is fully synchronised (syncKey equal to lastRemoteSyncKey) a deep scan of the server folder
    // starts: deepScanTable open on the entry IDs, deepScanRemoteMsgList the mapped remote IDs.
    bool CheckContentCount(MsgStoreSyncJob* job);

    // The first scan of the local folder, which rebuilds eidMap and the queues from its messages:
    // the contents table stays open in localContentsTable between calls, each call reads at most
    // 256 rows. A message without a server ID is new, one whose server copy lives in another
    // folder (PR_REMOTE_PARENT_ENTRYID) or whose server ID is mapped already is a copy, one with
    // offline changes is modified, and the server IDs the folder records as removed offline are
    // deletions. A message without a server parent gets one derived from the folder's server ID
    // and its own (written back), one without attachment names gets them built. False while
    // rows may follow; true when the scan has ended: scanned (syncType 0x400), disabled for a
    // folder that is not a generic one (0x200), or failed. A failure to open or read the table,
    // or to map a message, leaves syncType "not scanned" and sets uploadError, so that the next
    // call starts over from an empty map (never half a map taken for the whole folder).
    bool StartContentSync(MsgStoreSyncJob* job);
    // The rescan asked for by needContentScan: local messages that carry a server ID the object
    // does not know are copies of server messages. False when no rescan was needed or the table
    // cannot be opened, true when it ran; a table that cannot be opened or read sets uploadError.
    bool UpdateLocalContent(MsgStoreSyncJob* job);

    // --- The search-folder scan (folder_sync_search.cpp) ---
    // The local copy of each message a server search folder lists is tagged with the folder's key
    // in PR_MATCH_SEARCH_FOLDER_LIST: "%08X:" of the synchroniser's session key, then a "%04X-"
    // key text per search folder; a value with another session's prefix is stale. A value never
    // grows past kMatchListLimit characters: a key that would not fit is not appended and its hit
    // waits in searchRetryNewMsg.
    static constexpr std::size_t kMatchListLimit = 4095;
    // The profile's key for the server folder (LookupSearchKey; with `give` a folder without one
    // gets one), -1 when it has none. A key above 0xFFFF counts as none (logged): its text would
    // be longer than the five characters an untagging removes, and every untagging would leave a
    // character behind.
    std::int32_t ProfileSearchKey(MsgStoreSyncJob* job, bool give);
    // Takes the profile's key; a changed key restarts the full scan. True when the folder has a
    // key; false without a job.
    bool SynchronizeSearchFolder(MsgStoreSyncJob* job);
    // Opens the server search folder's contents table for the full scan and empties every search
    // queue and map; restartSearchScan is cleared only when the table opened.
    void StartSearchScan();
    // One bounded piece of the scan: 16 rows of the full scan while searchTable is open, else up
    // to 16 untaggings of searchDelMsg and 16 new hits of searchNewMsg. True when work was done
    // and more calls are wanted; false when both queues are empty or the folder has no key.
    bool ContinueSearchScan(MsgStoreSyncJob* job);
    // Moves the retries back into searchNewMsg and searchDelMsg (searchRetryNewMsg keeps its
    // entries: they still hold the real IDs); true when the queues hold work.
    bool CheckSearchScan();
    // A search folder waiting with retries hears of other folders' messages (the job's listener
    // list): a message that got its local copy mapped puts the hit waiting for it back into
    // searchNewMsg; a closed message puts its waiting untagging back into searchDelMsg, and one
    // of this folder's own closed messages every retry. True when the folder has work queued.
    bool Signaled(const SyncObjectSignal& signal) override;
    // Tags the local copy of the real message (owner, folder number, UID) that the search-folder
    // message `searchMsgId` stands for, and maps the pair in searchMsgMap. False when it must be
    // retried: no sync object or local copy of the real message yet, the copy held open, a store
    // failure, or the list full.
    bool SetSearchKey(MsgStoreSyncJob* job, const std::vector<BYTE>& searchMsgId, ULONG realOwnerId,
                      ULONG realMboxId, ULONG realMsgId, const std::string& keyText);
    // Removes `keyText` from the local message's list (the property goes with its last key or
    // when it is stale). True also when the message or the key is gone; false when it must be
    // retried (held open, a store failure).
    bool ClearSearchKey(MsgStoreSyncJob* job, const std::vector<BYTE>& localId, const std::string& keyText);
    // A hit whose tagging failed: out of searchNewMsg and searchMsgMap, into searchRetryNewMsg
    // with the real message's server ID.
    void RetrySearchMsg(const std::vector<BYTE>& searchMsgId, ULONG realOwnerId, ULONG realMboxId,
                        ULONG realMsgId);

    // A change of one of the folder's messages (OfflineChange's values): created, modified and
    // deleted go to the events above and answer true; a message somebody held open was closed:
    // the job's listeners are told when it is mapped (true unless the folder is idle), true for a
    // message still waiting as new or as a copy, false otherwise; any other kind: false.
    bool CheckLocal(SyncEngine* engine, int kind, ULONG size, const BYTE* entryId) override;
    bool CheckRemote(SyncEngine* engine, int kind, ULONG size, const BYTE* entryId) override;
    // The whole local folder is to be compared again (not for a folder whose sync is disabled).
    void RescanLocal() override;
    void SyncRetryStarting(SyncEngine* engine, bool full) override;
    // After a failed upload the folder is scanned again from scratch (sync type "not scanned",
    // map and queues emptied); after a failed download only the update from the server runs again.
    void ResetSyncErrors();

    // ---- Hierarchy step (folder_sync_hierarchy.cpp)
    // Reconciles the subfolders of the pair in one call: pairs get a sync object, one-sided
    // folders go to the job's newLocalFolders or newRemoteFolders, a move on one side is made on
    // the other, a folder deleted offline is deleted on the server unless its server copy changed
    // since its last sync (then it comes back), and a local folder whose server copy is gone
    // (MeansGone; other failures skip it) is deleted unless its subtree holds work the server never
    // saw (then it loses its pairing and goes up again). In the job's initial states only the
    // Outbox, the Calendar and the Tasks folder are looked at. kSyncFinished, kSyncError (a list
    // could not be read or built) or kSyncDestroy (no job, Init failed, a loop in the tree).
    int SyncHierarchy(SyncEngine* engine, SyncQueue* queue, SyncQueue* errorQueue) override;

    // The remote-delete lock. A message moved from folder A to folder B shows on the server as a
    // deletion in A and a new message in B; applied in A before B matched its new message with
    // the local message it came from, the deletion would lose the local copy. True when server
    // deletions may be applied to this folder's local messages now. The engine keeps the time of
    // the last look at the pool; while remote deletes are disabled a folder looks again only 300 s
    // after it.
    bool CheckPendingCopy(SyncEngine* engine);
    // Called by a folder whose own content work is done: when it was the reason for the lock and
    // no folder of the pool may hold a pending copy any more, every disabled folder is enabled
    // and queued for content and hierarchy.
    void SignalNoPendingCopy(SyncEngine* engine);

    // ---- The content driver (folder_sync_content.cpp) ----
    // One bounded piece of the folder's content work a call, in this order: the first property
    // sync, the local scan, the sync type with the update from the server, then one work step
    // (a download or an upload), the removed-entries list, the commit (the first sync key, the
    // server's key read, the count check, the sync date) and the download retries. A search
    // folder drives its search scan instead. A SyncResult; SyncError and SyncDestroy close the
    // folders first.
    int SyncContent(SyncEngine* engine, SyncQueue* queue, SyncQueue* errorQueue) override;
    // Commits lastRemoteSyncKey to the local folder (and clears PR_SYNCHRONIZING_FOLDER) after a
    // round without upload or download trouble and with no download waiting for a retry. With an
    // engine the folder is opened first and a read-only one is left alone; without one the folder
    // is taken to be open.
    void UpdateFolderSyncKey(MsgStoreSyncJob* job, SyncEngine* engine);
    // Queues again for download the entries of downloadRetryMsg re-added since the last rescan
    // (their counts turned negative) and drops the others; nothing before downloadRetryTime. True
    // when a message was queued.
    bool RetryDownloadFolder(SyncEngine* engine);
    // SyncFolderRequests, the job's handling of the folder signals.
    HRESULT CompactLocalFolder(SyncEngine* engine) override;
    bool PrepareDownloadRetry(SyncEngine* engine) override { return RetryDownloadFolder(engine); }
    std::uint32_t DownloadRetriesWaiting() const override {
        return static_cast<std::uint32_t>(downloadRetryMsg.Count());
    }
    bool PrepareSearchFolderSync(SyncEngine* engine) override;
    // The end of a round: the sync key committed when the round was clean, the folders let go.
    void SyncRoundCompleted(SyncEngine* engine) override;

    // Held MAPI objects; the events read the local modification id through localFolder.
    IMAPIFolder* localFolder = nullptr;
    IMAPIFolder* remoteFolder = nullptr;
    IMAPITable* remoteContentsTable = nullptr;
    IMAPITable* localContentsTable = nullptr;
    IMAPITable* deepScanTable = nullptr;
    IMAPITable* searchTable = nullptr;

    EntryIdMap eidMap;
    EntryIdList localNewMsg;
    EntryIdList localModifiedMsg;
    EntryIdList localDelMsg;
    EntryIdList remoteNewMsg;
    EntryIdList remoteModifiedMsg;
    EntryIdList remoteDelMsg;
    EntryIdList searchNewMsg;
    EntryIdList searchDelMsg;
    EntryIdMap searchMsgMap;
    EntryIdMap searchRetryNewMsg;
    EntryIdMap searchRetryDelMsg;
    EntryIdValueMap<LocalCopyData*> localCopyMsg{&DeleteLocalCopyData};
    EntryIdList localPropsBuildMsg;
    EntryIdValueMap<std::int32_t> downloadRetryMsg;
    EntryIdList retryLocalDelMsg;
    EntryIdList deepScanRemoteMsgList;
    std::int64_t downloadRetryTime = 0;
    std::uint32_t syncType = kFolderSyncNotScanned;
    std::uint64_t syncKey = 0;
    std::uint64_t lastRemoteSyncKey = 0;
    std::int32_t searchKey = -1;
    std::uint32_t lastLocalContentCount = 0;
    std::uint32_t lastRemoteContentCount = 0;

    const bool isIPMSubtreeRoot;
    const bool isReceiveFolder;
    bool downloadError = false;
    bool uploadError = false;
    bool localDelDirty = false;
    bool needContentScan = false;
    bool hasLocalCopyMsg = false;
    bool remoteDelDisabled = false;
    bool isRemoteDelLocker = false;
    bool contentCountRequested = false;
    bool restartSearchScan = false;
    bool isIrremovableFolder = false;
    bool isLocalRemoved = false;
    bool localReadOnly = false;
    bool remoteReadOnly = false;
    bool firstPropertySync = true;
    bool firstContentSync = true;
    // The first content sync's key commit was held back (a download waiting for its retry, an
    // error, a deletion not yet sent): each later content step tries it again, so that the key is
    // on disk as soon as the folder's work is done, not only when the round completes (the
    // process may stop between the two, and its next start would read the folder again).
    bool firstCommitHeld = false;

protected:
    // The local message's PR_PROPS_MODIFICATION_ID, read from localFolder. An error when the
    // message cannot be opened or has none.
    virtual HRESULT ReadLocalPropsModificationId(ULONG size, const BYTE* localId, ULONG* modId);
    // The local folder's PR_FOLDER_SYNC_KEY and PR_SYNCHRONIZING_FOLDER, read from localFolder;
    // MarkLocalSynchronizing sets the second.
    virtual HRESULT ReadLocalFolderSyncKey(std::uint64_t* key);
    virtual HRESULT ReadLocalContentCount(ULONG* count);
    virtual bool IsLocalSynchronizing();
    virtual HRESULT MarkLocalSynchronizing();
    // The key the job's profile keeps for this folder's server ID as a search folder
    // (ProfileContext::GetSearchKey; with `give`, GiveSearchKey: a search folder met by its first
    // scan gets one); -1 when it has none or there is no profile.
    virtual std::int32_t LookupSearchKey(MsgStoreSyncJob* job, bool give);
    // The profile whose open wrappers the download steps consult: the job's; null without one.
    virtual ProfileContext* JobContext(MsgStoreSyncJob* job);
    // The sync type the folder is to have now (the content driver): the profile's level for the
    // local folder, everything when it is selected or open in the client; everything without a
    // profile.
    virtual std::uint32_t WantedSyncType(MsgStoreSyncJob* job, const char* prefix);

private:
    enum class LocalPresence {
        kStillHere,  // in this folder
        kGone,       // not in the local store, or in another folder
        kUnknown,    // the local store could not tell
    };
    // Where the local message of a queued deletion is, opened read-only through localFolder;
    // logs under `prefix`.
    LocalPresence LocalPresenceOf(const char* prefix, ULONG size, const BYTE* localId);
    enum class ServerChange {
        kUnchanged,  // no content change since the agreed state, or the server copy is gone
        kChanged,    // edited on the server after the agreed state
        kUnknown,    // the server could not be asked (a dropped connection, a busy store)
    };
    // Whether the server message's content changed after the folder's last agreed state: its
    // content id above `agreedKey` (the local folder's sync key, from the same counter). Flags,
    // among them the deletion mark an interrupted deletion of ours left, move no content id. A
    // message gone from the server (MeansGone) or without a content id is unchanged; any other
    // failure to open it, or a system or connection error reading it, is kUnknown, its result in
    // *error.
    ServerChange ContentChangedOnServer(ULONG size, const BYTE* remoteId, std::uint64_t agreedKey,
                                        HRESULT* error);
    // Queues a server message for deletion: localDelMsg and the local folder's removed-entries
    // list (through the client's open wrapper of the folder when `context` has one); logs under
    // `prefix`.
    void QueueServerDeletion(const char* prefix, ProfileContext* context, ULONG size, const BYTE* remoteId);
    // Turns a local copy into a new message: its seven sync properties deleted, its ID added to
    // localNewMsg; false (uploadError set when the store refused the change) when it could not be.
    bool DemoteCopy(const char* prefix, const std::vector<BYTE>& local);
    // Deletes the seven sync properties of a local message and saves it.
    static HRESULT StripServerIdentity(IMessage* message);
    // Makes a local message with offline changes whose server copy is gone a new message: its
    // server identity stripped, unmapped and queued in localNewMsg. False when the store refused.
    bool DemoteLocal(const char* prefix, IMessage* message, ULONG size, const BYTE* localId);
    // Takes server IDs out of the local folder's removed-entries list (through the client's open
    // wrapper of the folder when `context` has one) and saves it.
    void ForgetRemovedEntries(const char* prefix, ProfileContext* context,
                              const std::vector<std::vector<BYTE>>& ids);
    // The content driver's commit (a level is set): the first sync key, the server's key read, the
    // count check when asked for (true: it goes on next call), the sync date stamped and saved.
    bool CommitStep(MsgStoreSyncJob* job, const char* header);
    // The content driver's branch of a search folder: the scan restarted or continued, the count
    // check, the job's listener list joined or left with the retry queues. A SyncResult.
    int SearchFolderStep(MsgStoreSyncJob* job, const char* header);

    // --- The search-folder scan's steps (folder_sync_search.cpp) ---
    // searchTable opened on the server folder's contents with the four columns of the scan;
    // released and logged under `prefix` on failure.
    HRESULT OpenSearchTable(const char* prefix);
    bool ContinueFullSearchScan(const char* prefix, MsgStoreSyncJob* job, const std::string& keyText);
    // Up to 16 entries of searchDelMsg, and of searchNewMsg (searchTable open), from their heads.
    void UntagDepartedSearchHits(const char* header, MsgStoreSyncJob* job, const std::string& keyText);
    void TagNewSearchHits(const char* header, MsgStoreSyncJob* job, const std::string& keyText);
    void TagNewSearchHit(const char* prefix, MsgStoreSyncJob* job, const std::vector<BYTE>& remote,
                         const std::string& keyText);
    void MapSearchHit(const char* prefix, const std::vector<BYTE>& local,
                      const std::vector<BYTE>& searchMsgId);

    // Empties deepScanRemoteMsgList and releases deepScanTable.
    void EndDeepScan();
    // Erases a local copy's entry from localCopyMsg (nothing when it is not there).
    void EraseCopy(const std::vector<BYTE>& local);
    // The scan of UploadCopyMsg over remoteContentsTable (released again); false after a download
    // error.
    bool PairServerCopies(const char* prefix, MsgStoreSyncJob* job);
    // Restricts remoteContentsTable to the rows whose PR_FOLDER_SYNC_KEY is greater than `key`.
    HRESULT RestrictRemoteTableAfter(std::uint64_t key);
    // One DeleteMessages call on remoteFolder over the IDs.
    HRESULT DeleteOnServer(const std::vector<std::vector<BYTE>>& ids);

    // The upload of one opened message of localNewMsg (the entry is removed by the caller).
    void UploadOne(const char* prefix, MsgStoreSyncJob* job, ProfileContext* context,
                   const std::vector<BYTE>& local, MapiMessagePtr& message);
    // Pairs a marked local message, unchanged since its marker, with the server message an earlier
    // attempt stored (`found`): the server's ids, the mapping and the stamp, nothing sent. False
    // when the server message cannot be read.
    bool PairWithEarlierUpload(const char* prefix, MsgStoreSyncJob* job, ProfileContext* context,
                               const std::vector<BYTE>& local, MapiMessagePtr& message,
                               const std::vector<BYTE>& found);
    // Maps an uploaded message (or one paired with its earlier upload: `how` says which, for the
    // log) and stamps it under the profile's lock of its ID, the marker and offline records gone.
    void MapAndStampUploaded(const char* prefix, MsgStoreSyncJob* job, ProfileContext* context,
                             const std::vector<BYTE>& local, IMessage* message,
                             const std::vector<BYTE>& remote, const char* how);
    // Writes the server identity on a local message and removes its marker (and its offline
    // records with `clearRecords`); saved.
    HRESULT StampLocal(IMessage* local, const std::vector<BYTE>& remoteId, ProfileContext* context,
                       bool clearRecords);
    // The server message of remoteFolder whose PR_INTERNET_MESSAGE_ID is `messageId` exactly;
    // MAPI_E_NOT_FOUND when none is.
    HRESULT FindServerMessageById(const std::u16string& messageId, std::vector<BYTE>* remoteId);
    // The local messages of the folder carrying one of the server IDs (keyed by it) or an upload
    // marker (keyed by MarkerKey of the marker).
    std::map<std::string, std::vector<BYTE>> LocalCarriers(const std::vector<std::vector<BYTE>>& remoteIds);
    static std::string MarkerKey(const std::u16string& messageId);
    // Pairs an unmapped local message with a new server message (stamping it first with
    // `stamp`); false when the local message is mapped already or cannot be stamped. With
    // `serverSubmitted` (the server message was submitted), a local message submitted offline is
    // the one an interrupted upload submitted: its records leave with the stamp, so that nothing
    // submits it a second time. Any other local message whose earlier upload was cut after the
    // server's save is not paired (true, back in localNewMsg): the upload writes it whole.
    bool PairWithLocal(const char* prefix, MsgStoreSyncJob* job, ProfileContext* context,
                       const std::vector<BYTE>& local, const std::vector<BYTE>& remote, bool stamp,
                       bool serverSubmitted = false);
    // The upload of one opened message of localModifiedMsg (the entry is removed by the caller);
    // `first` the wrapper whose PST object `message` is, or empty.
    void UploadModifiedOne(const char* prefix, MsgStoreSyncJob* job, ProfileContext* context,
                           const std::vector<BYTE>& local, const std::vector<BYTE>& remote,
                           MapiMessagePtr& message, WrapperRef& first);
    // Before the upload of `localTags` (`serverTags` as the server names them) and the parts of
    // `actions`: keeps a conflict copy when both sides changed one of them, and for a whole-message
    // upload takes the server's own other changes into the local copy first. False when the
    // upload must wait (the copy or the merge failed).
    bool ResolveConflicts(const char* prefix, ProfileContext* context, MapiMessagePtr& message,
                          MapiMessagePtr& server, const std::vector<BYTE>& remote, ULONG actions,
                          const std::vector<ULONG>& localTags, const std::vector<ULONG>& serverTags,
                          const std::optional<ULONG> (&oldServer)[2],
                          const std::optional<ULONG> (&oldLocal)[4]);
    // The batch opened on the job's server store: one object or null per ID.
    HRESULT OpenRemoteBatch(MsgStoreSyncJob* job, const std::vector<std::vector<BYTE>>& batch,
                            std::vector<IMessage*>* opened);
    // The read-ahead window of DownloadNewMsg: the server messages one request opened, by server
    // ID (null: asked for and not found), in the order they are to be copied, and the store whose
    // connection holds what was read ahead with them (a reference while the window is open).
    struct ReadAheadWindow {
        std::vector<std::vector<BYTE>> order;
        std::map<std::string, IMessage*> opened;
        IMsgStore* store = nullptr;
        ULONG flags = 0;
    };
    ReadAheadWindow readAhead_;
    // Up to kDownloadBatch entries of the window still queued and to be downloaded, taken out of
    // it with their messages (`opened`, references of the caller's).
    void TakeFromReadAhead(std::vector<std::vector<BYTE>>* batch, std::vector<IMessage*>* opened);
    // Drops one server message from the window (changed or deleted on the server).
    void DropFromReadAhead(ULONG size, const BYTE* remoteId);
    // The flags the download opens server messages with at the current level.
    ULONG RemoteOpenFlags() const;
    // Whether a queued server message is to be downloaded now; one that is not leaves the queue.
    bool AdmitNewRemote(const char* header, ULONG size, const BYTE* bytes);
    // The copy of one server message; the copy's failure (S_OK when nothing was copied).
    HRESULT DownloadOne(const char* prefix, MsgStoreSyncJob* job, ProfileContext* context,
                        const std::vector<BYTE>& remote, IMessage* server,
                        const std::map<std::string, std::vector<BYTE>>& carriers);
    // The local copy of a copy's source, when its body and attachments are still those the
    // server copied; null otherwise (a reference of the caller's).
    IMessage* OpenUsableLocalSource(const char* prefix, MsgStoreSyncJob* job, IMessage* server,
                                    const std::vector<BYTE>& sourceId);
    // Deletes the unmapped local message carrying the server ID (uploadError when it stays).
    void DeleteLocalCarrying(const char* prefix, const std::vector<BYTE>& remote);
    static void DeleteLocalCopyData(LocalCopyData* data) { delete data; }
    // Releases a held MAPI object and forgets it (nothing when none is held).
    template <class T>
    static void ReleaseHeld(T*& held) {
        if (held != nullptr) {
            held->Release();
            held = nullptr;
        }
    }
    // The first folder of the pool (this one included) that may hold a pending copy; null when
    // none may. It is marked isRemoteDelLocker.
    FolderSyncObject* FindLocker(SyncEngine* engine);
    // Clears remoteDelDisabled of every folder of the pool that has it (but `skip`) and queues it
    // for content and hierarchy.
    void EnableRemoteDeletes(SyncEngine* engine, FolderSyncObject* skip);
    void MarkDownloadError();
    // Init's last step: whether the server folder is irremovable (`remoteName` null when it has no
    // display name). Always 0.
    int ClassifyRemovable(MsgStoreSyncJob* job, const char* header, const std::string* remoteName);
    // One batch of the update from the server; sets *finished when the table has ended.
    int ReadRemoteBatch(std::uint32_t newSyncType, bool* finished);
    // The local pass: messages lacking the parts newly asked for go to remoteModifiedMsg.
    // kSyncInProgress, or kSyncError (uploadError set) when the local table cannot be read;
    // *empty when its first read gave no row.
    int ScanLocalForParts(std::uint32_t newSyncType, bool* empty);
    // Opens remoteContentsTable restricted to the changes since syncKey.
    int StartInitialUpdate(std::uint32_t newSyncType, bool localEmpty);

    // The scan's steps: one batch of rows (false when a mapping failed), the write of a derived
    // server parent, and the attachment names of the messages that lack them.
    bool ScanBatch(MsgStoreSyncJob* job, const SRowSet& rows);
    void WriteRemoteParent(const SBinary& localId, const std::vector<BYTE>& parent);
    // The writes the first scan owes its messages (derived parents, attachment names, the server
    // IDs of the removed-entries list whose message the scan found in the folder again), made when
    // its table has ended: a message written while the live table is open would move in it and
    // be read a second time.
    void WritePendingScanChanges(MsgStoreSyncJob* job);
    // Fails the scan: the table released, syncType "not scanned", uploadError set.
    bool FailContentScan();
    // The server folder of a message whose row has no PR_REMOTE_PARENT_ENTRYID: the folder's
    // 36-byte server ID with the owner and folder number of the message's 36-byte server ID.
    // Empty when either ID is of another size.
    std::vector<BYTE> DeriveRemoteParent(const SBinary& remoteId) const;

    std::vector<std::pair<std::vector<BYTE>, std::vector<BYTE>>> pendingParents_;
    std::vector<std::vector<BYTE>> pendingNames_;
    // Listed as removed offline, found in the folder again: the deletion is cancelled, and the
    // list forgets them once the scan has ended (else every later scan would queue them again).
    std::vector<std::vector<BYTE>> pendingCancelled_;
    std::vector<BYTE> localEntryId_;
    std::vector<BYTE> remoteEntryId_;
};

// The folder object of the store's root folders: never removable.
class RootFolderSyncObject final : public FolderSyncObject {
public:
    using FolderSyncObject::FolderSyncObject;

    static ClassIdentifier ClassId() { return ClassIdOf<RootFolderSyncObject>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<RootFolderSyncObject, FolderSyncObject, GenericSyncObject, ACastable>(this, id);
    }
    bool IsRemovable() override { return false; }
};

}  // namespace sorvan
