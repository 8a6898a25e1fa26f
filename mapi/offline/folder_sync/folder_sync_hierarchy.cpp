// The hierarchy step of a folder pair: the subfolders of the local folder against those of its
// server folder. Pairs known on both sides keep (or get) a sync object of their own; folders on
// one side only go to the job to be made on the other; a move made on one side is made on the
// other; a folder deleted offline is deleted on the server unless the server's copy changed since
// it was last synchronised; a local folder whose server folder is gone is deleted unless it holds
// work that never reached the server, which goes up again instead.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_wrapper_frame.h"
#include "mapi/offline/read_flag_records.h"
#include "mapi/offline/transform/offline_restrictions.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace folder_hierarchy {
namespace {

using Bytes = std::vector<BYTE>;

// The flag of the server store's own hierarchy table.
constexpr ULONG kServerHierarchyFlag = 0x40000000;
// DeleteFolder of a subtree with its messages.
constexpr ULONG kDeleteSubtree = DEL_FOLDERS | 0x1;
// Used for moves in both directions. FOLDER_MOVE makes CopyFolder move the folder and its content
// instead of leaving the source in place, and MAPI_UNICODE is needed because the names passed
// along are UTF-16 text cast to LPTSTR.
constexpr ULONG kMoveFolder = MAPI_UNICODE | FOLDER_MOVE;

// A 32-bit hash of an entry ID, used in this code for log text only. An empty ID gives 0, so
// FREID=00000000 in a log line means that the ID was not known. Two folders may share a value, so
// it must not decide whether IDs are equal.
std::uint32_t Short(const Bytes& id) {
    return id.empty() ? 0 : HashEntryId(static_cast<ULONG>(id.size()), id.data());
}

// MAPI takes entry IDs through non-const pointers, so the cast only drops const. The result points
// into `id` and is good for as long as that vector lives unchanged.
LPENTRYID AsEntryId(const Bytes& id) {
    return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data()));
}

// Answers a copy, so the bytes stay good when the list changes afterwards. A position that cannot
// be read gives an empty ID.
Bytes At(const EntryIdList& list, std::int32_t i) {
    ULONG size = 0;
    const BYTE* id = nullptr;
    if (list.GetAt(i, &size, &id) != S_OK) {
        return {};
    }
    return Bytes(id, id + size);
}

bool Holds(const EntryIdList& list, const Bytes& id) {
    return list.Find(static_cast<ULONG>(id.size()), id.data());
}

// A collision means that the entry is there already, which is all a caller wants, so adding a
// folder twice counts as success. Other failures are passed on.
HRESULT AddTo(EntryIdList& list, const Bytes& id) {
    const HRESULT hr = list.Add(static_cast<ULONG>(id.size()), id.data());
    return hr == MAPI_E_COLLISION ? S_OK : hr;
}

void Drop(EntryIdList& list, const Bytes& id) {
    (void)list.Remove(static_cast<ULONG>(id.size()), id.data());  // absent: nothing to do
}

// A binary property; MAPI_E_NOT_FOUND when it is absent or empty.
HRESULT ReadBinary(IMAPIProp* object, ULONG tag, Bytes* out) {
    out->clear();
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(object, tag, &value);
    // HrGetOneProp can succeed with a value the caller could not use: one of another type, or a
    // binary of zero bytes. Both are turned into MAPI_E_NOT_FOUND, so after S_OK `out` holds at
    // least one byte and callers need no check of their own.
    if (hr == S_OK && (value == nullptr || value->ulPropTag != tag || value->Value.bin.cb == 0)) {
        hr = MAPI_E_NOT_FOUND;
    }
    if (hr == S_OK) {
        // The bytes belong to the block that `value` points to, so they are copied before that
        // block is freed.
        out->assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return hr;
}

// PR_DISPLAY_NAME_W (the server store may answer 8-bit text).
HRESULT ReadName(IMAPIProp* object, std::u16string* name) {
    name->clear();
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(object, PR_DISPLAY_NAME_W, &value);
    if (hr == S_OK) {
        // The conversion looks at the type of the value that came back, so its result and not that
        // of HrGetOneProp decides whether a name was read.
        hr = value != nullptr ? StringValueToWide(*value, name) : MAPI_E_NOT_FOUND;
    }
    MAPIFreeBuffer(value);
    return hr;
}

// For log lines. The text is passed as a zero-terminated string, so it ends at the first zero
// character.
std::string Utf8(const std::u16string& text) {
    return win32::Utf16ToUtf8(win32::WideView(reinterpret_cast<const WCHAR*>(text.c_str())));
}

// The flags decide the access: 0 asks for reading only, MAPI_MODIFY is passed by callers that will
// move folders in or out.
HRESULT OpenIn(IMsgStore* store, const Bytes& id, ULONG flags, MapiFolderPtr* folder) {
    if (store == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    return folder->OpenFromStore(store, static_cast<ULONG>(id.size()), AsEntryId(id), flags);
}

// A server folder from the job's list of open server folders, else from the server store.
HRESULT OpenServerFolder(MsgStoreSyncJob* job, const Bytes& id, ULONG flags, MapiFolderPtr* folder) {
    IMAPIFolder* cached = nullptr;
    // A listed folder is already open, so `flags` reach only the store path below and a folder
    // from the list keeps the access it was opened with.
    if (job->OpenCachedRemoteFolder(static_cast<ULONG>(id.size()), id.data(), &cached)) {
        return folder->Attach(cached, static_cast<ULONG>(id.size()), id.data(), false);
    }
    return OpenIn(job->RemoteStore(), id, flags, folder);
}

// Answers null for a null object. Callers must also be ready for null when an object is there, as
// RemoteChild is: it keeps the plain object beside the folder view of it.
FolderSyncObject* AsFolder(GenericSyncObject* object) {
    return object != nullptr ? static_cast<FolderSyncObject*>(object->CastTo(FolderSyncObject::ClassId()))
                             : nullptr;
}

// Walks a table's rows over `columns` (the table is released): `row` answers false to stop. S_OK
// or the failure that ended the walk.
template <class Row>
HRESULT ForEachRow(IMAPITable* table, HRESULT opened, const SPropTagArray* columns, Row&& row) {
    // `opened` is the result of the call that produced the table, so callers hand over both
    // without a check between. A success that brought no table is turned into a failure here, or
    // the calls below would go through a null pointer.
    if (SUCCEEDED(opened) && table == nullptr) {
        opened = MAPI_E_CALL_FAILED;
    }
    // Each row's values come in the order of `columns`, so a callback can read v[0], v[1] and so
    // on by position. A property that a row lacks still takes its place, with an error type in its
    // tag, and this is why the callbacks compare ulPropTag before they use a value.
    HRESULT hr = SUCCEEDED(opened) ? table->SetColumns(const_cast<LPSPropTagArray>(columns), 0) : opened;
    bool going = true;
    while (SUCCEEDED(hr) && going) {
        LPSRowSet rows = nullptr;
        // QueryRows may answer fewer rows than asked for before the end is reached, so only an
        // empty batch ends the walk. With full batches, 150 rows take four calls: 64, 64, 22 and
        // then 0.
        hr = table->QueryRows(64, 0, &rows);
        if (SUCCEEDED(hr) && rows == nullptr) {
            hr = MAPI_E_CALL_FAILED;
        }
        if (FAILED(hr)) {
            break;
        }
        const ULONG count = rows->cRows;
        for (ULONG r = 0; r < count && going; ++r) {
            going = rows->aRow[r].cValues == columns->cValues && row(rows->aRow[r].lpProps);
        }
        // Frees the rows with their property values, also when the callback stopped early. A
        // callback that wants to keep an ID must therefore copy its bytes.
        FreeProws(rows);
        going = going && count != 0;
    }
    if (table != nullptr) {
        table->Release();
    }
    return hr;
}

// Whether a local subtree holds work the server never saw: a message without a server identity
// or with offline records, or a subfolder never paired. What cannot be read counts as such work:
// only a subtree known to be clean may be deleted.
bool HoldsUnsyncedWork(IMAPIFolder* folder, ULONG depth, std::string* why) {
    // The starting folder is depth 0 and a folder at exactly kFolderDepthLimit is still looked at.
    // One level deeper the answer is true, which keeps the whole subtree and also bounds the
    // recursion.
    if (depth > kFolderDepthLimit) {
        *why = "subtree too deep";
        return true;
    }
    bool found = false;
    IMAPITable* table = nullptr;
    // The order here is what the callback's v[0], v[1] and v[2] refer to: server identity, offline
    // actions, properties changed offline.
    SizedSPropTagArray<3> messageColumns = {
        3, {PR_REMOTE_OBJECT_ENTRYID, PR_OFFLINE_ACTIONS, PR_OFFLINE_MODIFIED_PROPERTIES}};
    HRESULT hr = folder->GetContentsTable(0, &table);
    hr = ForEachRow(table, hr, messageColumns.AsTagArray(),
                            [&](const SPropValue* v) {
                                // The server identity is tested first, since a message without one
                                // was never uploaded whatever else it carries. For the other two a
                                // missing property, an action value of 0 and an empty list all
                                // mean no change: a message with an identity, actions 0 and no
                                // list passes, and the same message with actions 4 does not.
                                if (v[0].ulPropTag != PR_REMOTE_OBJECT_ENTRYID || v[0].Value.bin.cb == 0) {
                                    *why = "message never uploaded";
                                    found = true;
                                } else if ((v[1].ulPropTag == PR_OFFLINE_ACTIONS && v[1].Value.ul != 0) ||
                                           (v[2].ulPropTag == PR_OFFLINE_MODIFIED_PROPERTIES &&
                                            v[2].Value.MVl.cValues != 0)) {
                                    *why = "message changed offline";
                                    found = true;
                                }
                                // One such message settles the answer for the whole subtree, so
                                // the walk ends at the first.
                                return !found;
                            });
    // `found` goes first in choosing the text, so the precise reason set by the callback is kept.
    // Only a walk that failed without finding anything is reported as unreadable.
    if (found || FAILED(hr)) {
        *why = found ? *why : "contents unreadable";
        return true;
    }
    // ForEachRow has released the first table. Without this, a GetHierarchyTable that fails and
    // leaves the pointer alone would have the old table released a second time.
    table = nullptr;
    // The subfolder IDs are copied out first and visited after the walk, so no table of this level
    // is open while the recursion goes down.
    std::vector<Bytes> children;
    SizedSPropTagArray<3> folderColumns = {3, {PR_ENTRYID, PR_REMOTE_OBJECT_ENTRYID, PR_REMOTE_PARENT_ENTRYID}};
    hr = folder->GetHierarchyTable(0, &table);
    hr = ForEachRow(table, hr, folderColumns.AsTagArray(),
                    [&](const SPropValue* v) {
                        if (v[0].ulPropTag != PR_ENTRYID) {
                            *why = "subfolders unreadable";
                            found = true;
                        } else if (v[1].ulPropTag != PR_REMOTE_OBJECT_ENTRYID ||
                                   v[2].ulPropTag != PR_REMOTE_PARENT_ENTRYID) {
                            *why = "subfolder never paired";
                            found = true;
                        } else {
                            children.emplace_back(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
                        }
                        return !found;
                    });
    if (found || FAILED(hr)) {
        *why = found ? *why : "subfolders unreadable";
        return true;
    }
    for (const Bytes& child : children) {
        ULONG type = 0;
        LPUNKNOWN unknown = nullptr;
        // Opened for reading only, as nothing is changed here. A subfolder that does not open, or
        // an entry that turns out not to be a folder, makes the subtree count as holding work.
        if (FAILED(folder->OpenEntry(static_cast<ULONG>(child.size()), AsEntryId(child), nullptr, 0, &type,
                                     &unknown)) ||
            unknown == nullptr || type != MAPI_FOLDER) {
            // An entry that opened but is no folder still came with a reference, which has to be
            // given back before leaving.
            if (unknown != nullptr) {
                unknown->Release();
            }
            *why = "subfolder unreadable";
            return true;
        }
        auto* sub = static_cast<IMAPIFolder*>(unknown);
        found = HoldsUnsyncedWork(sub, depth + 1, why);
        // Released before the answer is looked at, so both ways on from here leave no folder open.
        sub->Release();
        if (found) {
            return true;
        }
    }
    // Reached only when the messages and subfolders that were read showed no unsynchronised work,
    // at this level and below.
    return false;
}

// One call of the step: the two working lists and what the pass needs of the job.
class HierarchyPass {
public:
    // Runs before SyncHierarchy has checked the job, so that the log header exists for that
    // message too. `engine` and `job` are only stored here: either may be null and must not be
    // used yet. An ID that cannot be read stays empty and shows as 0 in the header.
    HierarchyPass(FolderSyncObject& self, SyncEngine* engine, MsgStoreSyncJob* job)
        : self_(self), engine_(engine), job_(job) {
        ULONG size = 0;
        const BYTE* id = nullptr;
        if (self.GetLocalEntryId(&size, &id) == 0) {
            localId_.assign(id, id + size);
        }
        if (self.GetRemoteEntryId(&size, &id) == 0) {
            remoteId_.assign(id, id + size);
        }
        header_ = FormattedString4096("[FLEID=%08X; FREID=%08X] FolderSyncObjSyncHierarchy(%p)",
                                      Short(localId_), Short(remoteId_), static_cast<void*>(&self))
                      .Text();
    }

    // The pointer refers to header_, which is built once in the constructor, so it holds for the
    // life of the pass.
    const char* Header() const { return header_.c_str(); }
    std::string Flags() const { return self_.FlagsText(); }

    // Fills the working lists; a SyncResult other than kSyncFinished ends the call.
    int Collect();
    // Must run before RemoteChildren. It takes each server folder that it pairs out of
    // remoteChildren_, and what stays in that list is what RemoteChildren treats as new on the
    // server or deleted offline.
    int LocalChildren();
    int RemoteChildren();

private:
    // ---- Initial states: the Outbox, the Calendar and the Tasks folder only
    int CollectOutboxes();
    int CollectCalendarAndTasks();
    // The Outbox of a store when it is a child of `parent`; empty otherwise (logged).
    Bytes OutboxBelow(IMsgStore* store, const Bytes& parent, bool server);

    // ---- The local children
    // One child; a SyncResult other than kSyncFinished ends the call.
    int LocalChild(const Bytes& child);
    // `moved` is text placed in the log messages: empty for a plain pair, a short note when the
    // server folder was moved just before.
    int PairChild(const Bytes& child, const Bytes& remote, const char* prefix, const char* moved);
    // After the server took an offline move: the local child stamped with the server folder's ID
    // now (looked up by name below this folder) and this folder as its server parent; that ID.
    Bytes RestampMoved(MapiFolderPtr& local, const Bytes& remote, const std::u16string* name,
                       const char* prefix);
    // The server child would not open: skipped, or (when gone) the local child deleted or, holding
    // work the server never saw, made new.
    void ServerFolderUnreachable(MapiFolderPtr& local, const Bytes& child, const Bytes& remote,
                                 const std::u16string* name, HRESULT hr, const char* prefix);
    // Called when the server folder is known to be gone and no server child of the same name was
    // found, or when the local name could not be read to search by it.
    void DropOrReupload(MapiFolderPtr& local, const Bytes& child, const char* prefix);
    // `serverName` may be null when the server's name could not be read; the folder is then moved
    // without being renamed.
    void FollowServerMove(MapiFolderPtr& local, const Bytes& child, const Bytes& serverParent,
                          const std::u16string* serverName, const char* prefix);

    // The server lists the IPM subtree's top folders from the container that also holds the
    // store's own hidden tree, the subtree itself below it: a listing read from the server (not
    // the job's list, which leaves them out) drops the subtree and the folders above it, or the
    // hidden tree would be copied below itself and the copy of the subtree take this object's
    // server folder.
    void LeaveOutFoldersAboveRoot();

    // ---- The server children left over
    int RemoteChild(const Bytes& remote);
    // Whether the server copy of a folder deleted offline changed since its last synchronisation:
    // its key moved (known while its sync object lives), or it holds a message the local side
    // never had. Without a sync object, a key kept with the removal record (`keptKey`) that the
    // server still shows means unchanged. A server folder that is gone is unchanged; one that
    // cannot be read is unknown (*failure says why).
    enum class ServerChange { kUnchanged, kChanged, kUnknown };
    ServerChange ChangedSinceSync(const Bytes& remote, FolderSyncObject* known,
                                  std::optional<std::uint64_t> keptKey, const char* prefix, HRESULT* failure);
    void ForgetRemovedFolder(GenericWrapper* wrapper, const Bytes& remote, HRESULT* hr);

    void NoteConnectionFailure() {
        if (ProfileContext* context = job_->Context(); context != nullptr) {
            context->NoteConnectionState(false);
        }
    }
    // Queues a sync object for a hierarchy pass (appended; a queued one keeps its place).
    void QueueHierarchy(GenericSyncObject* object) {
        (void)engine_->hierarchyQueue.PushBack(object, false, false);
    }

    FolderSyncObject& self_;
    SyncEngine* engine_;
    MsgStoreSyncJob* job_;
    // Copies of this folder's two IDs, taken once in the constructor, used for comparing parents
    // and for stamping moved children.
    Bytes localId_;
    Bytes remoteId_;
    std::string header_;
    // Filled by Collect and not changed after that, which is what lets LocalChildren walk it by
    // position.
    EntryIdList localChildren_;
    // Filled by Collect, then shrinks as LocalChild pairs folders. It is also searched by name
    // while it shrinks, so a server folder already taken by one local child is not offered to a
    // later one.
    EntryIdList remoteChildren_;
};

// Fills both lists in one of two ways. In the two initial states only a few special folders are
// collected; in the others all subfolders are listed, the server's from the job's list when it has
// one and from the server otherwise. Both lists must be complete on success, since a folder
// missing from one is acted on as deleted, moved or new.
int HierarchyPass::Collect() {
    const int state = job_->State();
    if (state == kSyncEngineInitial || state == kSyncNewFoldersInitial) {
        if (const int result = CollectOutboxes(); result != kSyncFinished) {
            return result;
        }
        return CollectCalendarAndTasks();
    }
    MapiFolderPtr local;
    // An unreadable local side must end the step. Going on with an empty list would leave all
    // server children over, and they would then be taken as folders to create locally.
    if (FAILED(local.Attach(self_.localFolder, static_cast<ULONG>(localId_.size()), localId_.data(), true)) ||
        ListSubfolders(local, 0, localChildren_) != 0) {
        LogError("%s: list local subfolders failed; SyncError returned (fsoFlags=%s)", Header(),
                 Flags().c_str());
        return kSyncError;
    }
    // With a list kept by the job the server is not asked at all. Methods that change the server's
    // tree clear that cache for this reason, or the next pass would work from the old listing.
    if (job_->GetCachedRemoteChildren(static_cast<ULONG>(remoteId_.size()), remoteId_.data(),
                                      &remoteChildren_)) {
        LogDebug("%s: %u local subfolders found; %u remote subfolders read from cache (fsoFlags=%s)",
                 Header(), static_cast<unsigned>(localChildren_.Count()),
                 static_cast<unsigned>(remoteChildren_.Count()), Flags().c_str());
        return kSyncFinished;
    }
    MapiFolderPtr remote;
    if (FAILED(remote.Attach(self_.remoteFolder, static_cast<ULONG>(remoteId_.size()), remoteId_.data(),
                             true)) ||
        // The server's IPM subtree holds the top folders that the server lists below its own
        // root: its subfolder flag, read from the server's folder, can say none while its table
        // has them all. Trusted, a listing after the tree's cache was cleared finds no top folder
        // there, and every local top folder is paired again by name: a folder renamed offline
        // goes up as a new one beside its original.
        ListSubfolders(remote, kServerHierarchyFlag, remoteChildren_, !self_.isIPMSubtreeRoot) != 0) {
        LogWarning(
            "%s: %u local subfolders found; list remote subfolders failed; SyncError returned (fsoFlags=%s)",
            Header(), static_cast<unsigned>(localChildren_.Count()), Flags().c_str());
        return kSyncError;
    }
    // Only the IPM subtree can list folders that stand above it, so other folders are spared the
    // climb and its server calls.
    if (self_.isIPMSubtreeRoot) {
        LeaveOutFoldersAboveRoot();
    }
    LogDebug("%s: %u local subfolders found; %u remote subfolders found (fsoFlags=%s)", Header(),
             static_cast<unsigned>(localChildren_.Count()), static_cast<unsigned>(remoteChildren_.Count()),
             Flags().c_str());
    return kSyncFinished;
}

void HierarchyPass::LeaveOutFoldersAboveRoot() {
    // The callback names the parent of one folder, which lets the helper climb from this object's
    // server folder upwards. It answers false when the folder does not open or has no parent ID.
    const std::vector<Bytes> above = RootAndFoldersAbove(remoteId_, [&](const Bytes& id, Bytes* parent) {
        MapiFolderPtr folder;
        return SUCCEEDED(OpenServerFolder(job_, id, 0, &folder)) &&
               ReadBinary(folder.Get(), PR_PARENT_ENTRYID, parent) == S_OK;
    });
    for (const Bytes& folder : above) {
        // Drop accepts an absent entry, so the test serves the log line: only folders that were
        // really in the list are reported.
        if (Holds(remoteChildren_, folder)) {
            LogDebug("%s: remote folder %08X above the IPM subtree left out", Header(), Short(folder));
            Drop(remoteChildren_, folder);
        }
    }
}

// Reads the Outbox ID from the store, opens that folder and compares its parent with `parent`. All
// failures give an empty ID, the same as an Outbox that lies elsewhere, so the caller goes on
// without the Outbox instead of ending the step.
Bytes HierarchyPass::OutboxBelow(IMsgStore* store, const Bytes& parent, bool server) {
    const char* side = server ? "remote" : "local";
    // The server side's failures to read are warnings, the rest errors.
    auto failed = [&](const char* verb, const char* what, HRESULT hr) {
        if (server) {
            LogWarning("%s: unable to %s %s Outbox %s: %s", Header(), verb, side, what,
                       FormatResult(hr).Text());
        } else {
            LogError("%s: unable to %s %s Outbox %s: %s", Header(), verb, side, what,
                     FormatResult(hr).Text());
        }
    };
    Bytes outbox;
    HRESULT hr = ReadBinary(store, PR_IPM_OUTBOX_ENTRYID, &outbox);
    if (FAILED(hr)) {
        failed("get", "entry id", hr);
        return {};
    }
    MapiFolderPtr folder;
    if (hr = OpenIn(store, outbox, 0, &folder); FAILED(hr)) {
        failed("open", "folder", hr);
        return {};
    }
    Bytes outboxParent;
    if (hr = ReadBinary(folder.Get(), PR_PARENT_ENTRYID, &outboxParent); FAILED(hr)) {
        failed("get", "folder parent entry id", hr);
        return {};
    }
    ULONG same = 0;
    // The store makes the comparison because one folder can have entry IDs with different bytes;
    // comparing the bytes could miss a true match.
    if (hr = store->CompareEntryIDs(static_cast<ULONG>(parent.size()), AsEntryId(parent),
                                    static_cast<ULONG>(outboxParent.size()), AsEntryId(outboxParent), 0,
                                    &same);
        FAILED(hr)) {
        LogError("%s: unable to compare %s Outbox folder parent entry id: %s", Header(), side,
                 FormatResult(hr).Text());
        return {};
    }
    return same != 0 ? outbox : Bytes{};
}

// The two sides are looked up independently, so an Outbox that cannot be read on one side does not
// keep the other out of its list. Only a failure to add to a list is a kSyncError.
int HierarchyPass::CollectOutboxes() {
    if (const Bytes local = OutboxBelow(job_->OfflineStore(), localId_, false); !local.empty()) {
        if (const HRESULT hr = AddTo(localChildren_, local); FAILED(hr)) {
            LogError("%s: unable to add local Outbox to localChildren: %s; SyncError returned (fsoFlags=%s)",
                     Header(), FormatResult(hr).Text(), Flags().c_str());
            return kSyncError;
        }
        LogDebug("%s: local Outbox folder added to localChildren", Header());
    }
    if (const Bytes remote = OutboxBelow(job_->RemoteStore(), remoteId_, true); !remote.empty()) {
        if (const HRESULT hr = AddTo(remoteChildren_, remote); FAILED(hr)) {
            LogError(
                "%s: unable to add remote Outbox to remoteChildren: %s; SyncError returned (fsoFlags=%s)",
                Header(), FormatResult(hr).Text(), Flags().c_str());
            return kSyncError;
        }
        LogDebug("%s: remote Outbox folder added to remoteChildren", Header());
    }
    return kSyncFinished;
}

// Finds each pair by different means: the local folder through IDs stored on the local receive
// folder, the server folder by its display name below the server's IPM subtree. Trouble while
// looking is logged and answered with kSyncFinished, so the pass continues with what was
// collected; a list that cannot take an entry gives kSyncError.
int HierarchyPass::CollectCalendarAndTasks() {
    IMsgStore* localStore = job_->OfflineStore();
    ULONG receiveSize = 0;
    LPENTRYID receive = nullptr;
    // A null message class asks for the store's default receive folder.
    HRESULT hr = localStore->GetReceiveFolder(nullptr, 0, &receiveSize, &receive, nullptr);
    if (FAILED(hr) || receive == nullptr) {
        MAPIFreeBuffer(receive);
        LogError("%s: unable to get local receive folder entry id: %s", Header(),
                 FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        return kSyncFinished;
    }
    // The buffer came from MAPI and is freed right after its bytes are copied, so none of the many
    // returns below has to think of it.
    const Bytes receiveId(reinterpret_cast<BYTE*>(receive), reinterpret_cast<BYTE*>(receive) + receiveSize);
    MAPIFreeBuffer(receive);
    const std::uint32_t rfleid = Short(receiveId);
    MapiFolderPtr receiveFolder;
    if (hr = OpenIn(localStore, receiveId, 0, &receiveFolder); FAILED(hr)) {
        LogError("%s: unable to open local receive folder RFLEID=%08X: %s", Header(), rfleid,
                 FormatResult(hr).Text());
        return kSyncFinished;
    }
    Bytes receiveParent;
    if (hr = ReadBinary(receiveFolder.Get(), PR_PARENT_ENTRYID, &receiveParent); FAILED(hr)) {
        LogError("%s: unable to get local receive folder RFLEID=%08X parent entry id: %s", Header(), rfleid,
                 FormatResult(hr).Text());
        return kSyncFinished;
    }
    ULONG same = 0;
    if (hr = localStore->CompareEntryIDs(static_cast<ULONG>(localId_.size()), AsEntryId(localId_),
                                         static_cast<ULONG>(receiveParent.size()), AsEntryId(receiveParent),
                                         0, &same);
        FAILED(hr)) {
        LogError("%s: unable to compare local receive folder RFLEID=%08X parent entry id: %s", Header(),
                 rfleid, FormatResult(hr).Text());
        return kSyncFinished;
    }
    // Calendar and Tasks are looked for only when this object's folder is the parent of the
    // receive folder. For other folders the step ends here with nothing added.
    if (same == 0) {
        return kSyncFinished;
    }
    MapiFolderPtr root;
    // The server's root is opened afresh through the store, and the search below runs in its
    // hierarchy table.
    if (hr = root.OpenIPMSubtree(job_->RemoteStore(), 0); FAILED(hr)) {
        LogWarning("%s: unable to open remote root: %s", Header(), FormatResult(hr).Text());
        return kSyncFinished;
    }
    const std::uint32_t rfreid = HashEntryId(root.EntryId().Size(), root.EntryId().Data());
    IMAPITable* table = nullptr;
    if (hr = root.Get()->GetHierarchyTable(0, &table); FAILED(hr) || table == nullptr) {
        LogWarning("%s: unable to get remote root RFREID=%08X hierarchy table: %s", Header(), rfreid,
                   FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
        return kSyncFinished;
    }
    // FindRow matches on the name column, and the entry ID in the first column is the only value
    // read from the row that was found.
    SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_DISPLAY_NAME_A}};
    if (hr = table->SetColumns(columns.AsTagArray(), 0); FAILED(hr)) {
        LogError("%s: unable to set remote root RFREID=%08X hierarchy table columns: %s", Header(), rfreid,
                 FormatResult(hr).Text());
        table->Release();
        return kSyncFinished;
    }
    struct Named {
        const char* name;
        ULONG localTag;
    };
    // `name` is what the server folder must be called, `localTag` the property of the local
    // receive folder that holds the matching local folder's ID.
    const Named kinds[] = {{"Calendar", PR_IPM_APPOINTMENT_ENTRYID}, {"Tasks", PR_IPM_TASK_ENTRYID}};
    int result = kSyncFinished;
    for (const Named& kind : kinds) {
        const char* name = kind.name;
        // The restriction holds a pointer to `wanted` and does not copy it, so both must live
        // until FindRow has returned.
        SPropValue wanted{};
        wanted.ulPropTag = PR_DISPLAY_NAME_A;
        wanted.Value.lpszA = const_cast<LPSTR>(name);
        SRestriction restriction{};
        restriction.rt = RES_PROPERTY;
        restriction.res.resProperty.relop = RELOP_EQ;
        restriction.res.resProperty.ulPropTag = PR_DISPLAY_NAME_A;
        restriction.res.resProperty.lpProp = &wanted;
        Bytes remote;
        // A successful FindRow leaves the table's cursor on the match, and the one-row query below
        // reads it from there. Starting at BOOKMARK_BEGINNING matters for the second kind:
        // otherwise its search would go on from where the first one ended and miss a Tasks row
        // that stands before Calendar.
        if (hr = table->FindRow(&restriction, BOOKMARK_BEGINNING, 0); FAILED(hr)) {
            LogWarning("%s: remote %s folder not found searching remote root folder RFREID=%08X: %s",
                       Header(), name, rfreid, FormatResult(hr).Text());
            continue;
        }
        LPSRowSet rows = nullptr;
        if (hr = table->QueryRows(1, 0, &rows); FAILED(hr) || rows == nullptr) {
            LogWarning("%s: remote %s folder query row failed searching remote root folder RFREID=%08X: %s",
                       Header(), name, rfreid, FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
            continue;
        }
        // Each shape the row must not have is logged separately and leaves `remote` empty. The
        // code after the rows are freed needs to test only that.
        if (rows->cRows != 1) {
            LogError(
                "%s: remote %s folder not found searching remote root folder RFREID=%08X: invalid row count "
                "(%u)",
                Header(), name, rfreid, static_cast<unsigned>(rows->cRows));
        } else if (rows->aRow[0].cValues != 2) {
            LogError(
                "%s: remote %s folder not found searching remote root folder RFREID=%08X: invalid column "
                "count (%u)",
                Header(), name, rfreid, static_cast<unsigned>(rows->aRow[0].cValues));
        } else if (rows->aRow[0].lpProps[0].ulPropTag != PR_ENTRYID) {
            LogError("%s: remote %s folder not found searching remote root folder RFREID=%08X: no entry id",
                     Header(), name, rfreid);
        } else {
            const SBinary& bin = rows->aRow[0].lpProps[0].Value.bin;
            remote.assign(bin.lpb, bin.lpb + bin.cb);
        }
        FreeProws(rows);
        if (remote.empty()) {
            continue;
        }
        Bytes local;
        // Read before either list is touched, so a kind with only one side known enters neither
        // list. If it were in one list alone, the rest of the pass would take it for a folder
        // missing on the other side.
        if (hr = ReadBinary(receiveFolder.Get(), kind.localTag, &local); FAILED(hr)) {
            LogError("%s: local %s folder entry id not found: %s", Header(), name, FormatResult(hr).Text());
            continue;
        }
        if (hr = AddTo(localChildren_, local); FAILED(hr)) {
            LogError("%s: unable to add local %s to localChildren: %s; SyncError returned (fsoFlags=%s)",
                     Header(), name, FormatResult(hr).Text(), Flags().c_str());
            result = kSyncError;
            // Leaves the loop instead of returning, so the table is still released below.
            break;
        }
        if (hr = AddTo(remoteChildren_, remote); FAILED(hr)) {
            LogError(
                "%s: local %s folder added to localChildren; unable to add remote %s to remoteChildren: %s; "
                "SyncError returned (fsoFlags=%s)",
                Header(), name, name, FormatResult(hr).Text(), Flags().c_str());
            result = kSyncError;
            break;
        }
        LogDebug("%s: local and remote %s folders added to localChildren and remoteChildren", Header(), name);
    }
    table->Release();
    return result;
}

// A child that is merely skipped comes back as kSyncFinished and the walk goes on. Other results,
// such as the kSyncDestroy for a child that is this object itself, end it at once with the
// remaining children not looked at.
int HierarchyPass::LocalChildren() {
    // Entries are read by position: the list does not change while it is walked.
    for (std::int32_t i = 0; i < localChildren_.Count(); ++i) {
        if (const int result = LocalChild(At(localChildren_, i)); result != kSyncFinished) {
            return result;
        }
    }
    return kSyncFinished;
}

int HierarchyPass::PairChild(const Bytes& child, const Bytes& remote, const char* prefix, const char* moved) {
    // Asked of the local store, since the new object is told at construction whether its folder is
    // the default receive folder.
    const bool receive =
        IsDefaultReceiveFolder(job_->OfflineStore(), static_cast<ULONG>(child.size()), child.data());
    auto* object = new FolderSyncObject(static_cast<ULONG>(child.size()), child.data(),
                                        static_cast<ULONG>(remote.size()), remote.data(), false, receive);
    // Init comes before the object is given to the job, so on failure nothing else has been told
    // of it here and it is deleted on the spot. The server folder then stays in remoteChildren_.
    if (object->Init(job_) != 0) {
        LogWarning("%s: %snew local child sync obj (%p) check failed; SyncError returned (fsoFlags=%s)",
                   prefix, moved, static_cast<void*>(object), Flags().c_str());
        delete object;
        return kSyncError;
    }
    LogInfo("%s: %snew local child sync obj (%p) created", prefix, moved, static_cast<void*>(object));
    job_->SyncJobAddNewObject(object);
    // Without this RemoteChildren would meet the server folder again and treat it as one left
    // over. After a move the ID may not be in the list at all, which Drop accepts.
    Drop(remoteChildren_, remote);
    return kSyncFinished;
}

// Settles one local child, cheapest case first: a live sync object whose server folder is still
// listed, a folder without server IDs, one whose recorded server folder is listed here. What
// remains has a server folder that is not below this one, and is told apart by opening that
// folder: unreachable or gone, moved offline on this side, or moved on the server.
int HierarchyPass::LocalChild(const Bytes& child) {
    std::string prefix =
        FormattedString4096("[FLEID=%08X; FREID=%08X; CFLEID=%08X] FolderSyncObjSyncProps(%p)",
                            Short(localId_), Short(remoteId_), Short(child), static_cast<void*>(&self_))
            .Text();
    GenericSyncObjectPool& pool = engine_->pool;
    if (GenericSyncObject* existing = pool.FindByLocalId(static_cast<ULONG>(child.size()), child.data());
        existing != nullptr) {
        // A folder that turns up as its own child means that the object's IDs cannot be relied on.
        // It is checked before the deletes below, which would otherwise destroy the object this
        // pass is running in.
        if (existing == &self_) {
            LogError("%s: child sync obj is the same as this; SyncDestroy returned (fsoFlags=%s)",
                     prefix.c_str(), Flags().c_str());
            return kSyncDestroy;
        }
        ULONG size = 0;
        const BYTE* id = nullptr;
        if (existing->GetRemoteEntryId(&size, &id) != 0) {
            LogError("%s: delete invalid local child sync obj (%p)", prefix.c_str(),
                     static_cast<void*>(existing));
            // An object without a server ID cannot be matched with the listing. It is dropped and
            // the child handled below as if it had no object.
            delete existing;
        } else if (remoteChildren_.Find(size, id)) {
            LogDebug("%s: found valid local child sync obj (%p)", prefix.c_str(),
                     static_cast<void*>(existing));
            (void)remoteChildren_.Remove(size, id);
            return kSyncFinished;
        } else {
            LogWarning("%s: delete valid local child sync obj (%p)", prefix.c_str(),
                       static_cast<void*>(existing));
            // The server folder it was paired with is no longer listed here, so the old pair does
            // not hold. The code below finds out from the folder's own properties whether it was
            // moved or deleted.
            delete existing;
        }
    }
    MapiFolderPtr local;
    // Opened for writing because later branches may delete or replace the server IDs stored on the
    // folder.
    HRESULT hr = local.OpenFromFolder(self_.localFolder, static_cast<ULONG>(child.size()), AsEntryId(child),
                                      MAPI_MODIFY);
    if (FAILED(hr)) {
        LogError("%s: unable to open local child folder: %s", prefix.c_str(), FormatResult(hr).Text());
        return kSyncFinished;
    }
    Bytes remote;
    Bytes recordedParent;
    // Both IDs are needed: the server folder's own and that of its parent at the last pairing.
    // With only the first, a move could not be traced to one side, so such a folder is handled as
    // new.
    hr = ReadBinary(local.Get(), PR_REMOTE_OBJECT_ENTRYID, &remote);
    if (SUCCEEDED(hr)) {
        hr = ReadBinary(local.Get(), PR_REMOTE_PARENT_ENTRYID, &recordedParent);
    }
    if (FAILED(hr)) {
        LogInfo("%s: found new local child folder - no remote entry id set: %s", prefix.c_str(),
                FormatResult(hr).Text());
        (void)AddTo(job_->newLocalFolders, child);
        return kSyncFinished;
    }
    // The common case after a restart: no sync object yet, but the recorded server folder is still
    // below this one. The server folder need not be opened for it.
    if (Holds(remoteChildren_, remote)) {
        return PairChild(child, remote, prefix.c_str(), "");
    }
    prefix =
        FormattedString4096(
            "[FLEID=%08X; FREID=%08X; CFLEID=%08X; CFREID=%08X; PCFREID=%08X] FolderSyncObjSyncProps(%p)",
            Short(localId_), Short(remoteId_), Short(child), Short(remote), Short(recordedParent),
            static_cast<void*>(&self_))
            .Text();
    std::u16string localName;
    // A missing name does not stop the child. It is passed on as null, which means no search by
    // name and a move that keeps the server folder's present name.
    const bool hasLocalName = SUCCEEDED(hr = ReadName(local.Get(), &localName));
    if (hasLocalName) {
        LogDebug("%s: local child name: '%s'", prefix.c_str(), Utf8(localName).c_str());
    } else {
        LogError("%s: unable to get local child name: %s", prefix.c_str(), FormatResult(hr).Text());
    }
    MapiFolderPtr server;
    // The folder is absent from the listing, so opening it by ID is what separates a folder that
    // moved from one that is gone.
    if (hr = OpenServerFolder(job_, remote, 0, &server); FAILED(hr)) {
        ServerFolderUnreachable(local, child, remote, hasLocalName ? &localName : nullptr, hr,
                                prefix.c_str());
        return kSyncFinished;
    }
    Bytes serverParent;
    // Where the server copy lives now. Without it no side can be named as the one that moved, so
    // the child is left as it is for a later pass.
    if (hr = ReadBinary(server.Get(), PR_PARENT_ENTRYID, &serverParent); FAILED(hr)) {
        LogWarning("%s: unable to get remote child folder parent entry id: %s (fsoFlags=%s)", prefix.c_str(),
                   FormatResult(hr).Text(), Flags().c_str());
        return kSyncFinished;
    }
    std::u16string serverName;
    const bool hasServerName = SUCCEEDED(hr = ReadName(server.Get(), &serverName));
    if (hasServerName) {
        LogDebug("%s: remote child name: '%s'", prefix.c_str(), Utf8(serverName).c_str());
    } else {
        LogWarning("%s: unable to get remote child name: %s", prefix.c_str(), FormatResult(hr).Text());
    }
    (void)server.Reset();
    // The sync object of the folder that now holds the server copy; null when that folder has no
    // object yet. Its local ID, read next, serves only the log prefix.
    GenericSyncObject* parentObject =
        engine_->pool.FindByRemoteId(static_cast<ULONG>(serverParent.size()), serverParent.data());
    Bytes parentLocal;
    if (parentObject != nullptr) {
        ULONG size = 0;
        const BYTE* id = nullptr;
        if (parentObject->GetLocalEntryId(&size, &id) == 0) {
            parentLocal.assign(id, id + size);
        }
    }
    prefix =
        FormattedString4096(
            "[FLEID=%08X; FREID=%08X; CFLEID=%08X; CFREID=%08X; PCFREID=%08X; RPCFLEID=%08X; RPCFREID=%08X] "
            "FolderSyncObjSyncProps(%p)",
            Short(localId_), Short(remoteId_), Short(child), Short(remote), Short(recordedParent),
            Short(parentLocal), Short(serverParent), static_cast<void*>(&self_))
            .Text();
    if (parentObject == &self_) {
        // The server says the folder is ours although the listing did not show it: it goes up anew.
        SizedSPropTagArray<2> doomed = {2, {PR_REMOTE_OBJECT_ENTRYID, PR_REMOTE_PARENT_ENTRYID}};
        // Both IDs go together. If they stayed, a later pass would read them again and come back
        // to the same contradiction instead of seeing a new folder.
        hr = local.Get()->DeleteProps(doomed.AsTagArray(), nullptr);
        if (SUCCEEDED(hr)) {
            hr = local.Get()->SaveChanges(KEEP_OPEN_READWRITE);
        }
        if (FAILED(hr)) {
            LogWarning(
                "%s: found new local child folder - remote parent sync obj is the same as this; unable to "
                "delete "
                "sync props: %s",
                prefix.c_str(), FormatResult(hr).Text());
        } else {
            LogInfo(
                "%s: found new local child folder - remote parent sync obj is the same as this; delete sync "
                "props "
                "deleted",
                prefix.c_str());
        }
        (void)AddTo(job_->newLocalFolders, child);
        return kSyncFinished;
    }
    // Compares the server parent recorded at the last pairing with the one the server shows now.
    // Say the recorded parent is A and the child now lies below B locally: if the server still
    // says A, the move was made here and the server folder goes to B; if it says C, the server
    // moved it and the local folder follows to C. When both sides moved it, the server's place is
    // taken.
    if (CompareEntryIds(static_cast<ULONG>(recordedParent.size()), recordedParent.data(),
                        static_cast<ULONG>(serverParent.size()), serverParent.data()) == 0) {
        // The server copy has not moved: the local folder was moved here offline.
        MapiFolderPtr oldParent;
        hr = OpenServerFolder(job_, serverParent, MAPI_MODIFY, &oldParent);
        // With the connection down nothing is known about the folder. The child stays where the
        // user put it, with its recorded IDs, so the next pass comes to the same decision.
        if (FAILED(hr) && IsSystemOrConnectionError(hr)) {
            LogWarning(
                "%s: skip local child - unable to open remote child parent folder: system or connection "
                "error %s",
                prefix.c_str(), FormatResult(hr).Text());
            NoteConnectionFailure();
            return kSyncFinished;
        }
        // A refusal for another reason is final. Nothing is returned here, so control runs on to
        // FollowServerMove, which puts the local folder back below the parent that the server
        // shows.
        if (FAILED(hr)) {
            LogWarning("%s: undo local move - unable to open remote child parent folder: %s", prefix.c_str(),
                       FormatResult(hr).Text());
        } else {
            // The local name goes along, so a folder both moved and renamed offline gets its new
            // name in the same call. With null the server keeps the present name.
            hr = oldParent.Get()->CopyFolder(
                static_cast<ULONG>(remote.size()), AsEntryId(remote), nullptr, self_.remoteFolder,
                hasLocalName ? reinterpret_cast<LPTSTR>(localName.data()) : nullptr, 0, nullptr, kMoveFolder);
            if (FAILED(hr) && IsSystemOrConnectionError(hr)) {
                // The server did not say no: the move made offline stays and goes up next pass
                // (had the server run it, the next listing shows the folder in its new place).
                LogWarning(
                    "%s: skip local child - unable to move remote folder: system or connection error %s",
                    prefix.c_str(), FormatResult(hr).Text());
                NoteConnectionFailure();
                return kSyncFinished;
            }
            if (FAILED(hr)) {
                LogWarning("%s: undo local move - unable to move remote folder: %s", prefix.c_str(),
                           FormatResult(hr).Text());
            } else {
                // The lists kept by the job still show the folder below its old parent, and
                // another folder's pass would read them.
                job_->ClearRemoteFolderCache();
                if (parentObject != nullptr) {
                    QueueHierarchy(parentObject);  // it lost a subfolder
                }
                // Comes before the pairing because the move may have changed the server folder's
                // ID, and the new sync object must be built with the present one.
                const Bytes moved =
                    RestampMoved(local, remote, hasLocalName ? &localName : nullptr, prefix.c_str());
                return PairChild(child, moved, prefix.c_str(), "remote folder moved - ");
            }
        }
    }
    // Reached in two ways: the server moved the folder, or it refused the move made offline. In
    // both the server's place is the one to follow.
    FollowServerMove(local, child, serverParent, hasServerName ? &serverName : nullptr, prefix.c_str());
    return kSyncFinished;
}

Bytes HierarchyPass::RestampMoved(MapiFolderPtr& local, const Bytes& remote, const std::u16string* name,
                                  const char* prefix) {
    // A server store may give a moved folder a new entry ID: the one below this folder under the
    // moved name is the folder now.
    Bytes now = remote;
    // Without a name there is nothing to look for, and the old ID is used further. The same holds
    // when the lookup fails.
    if (name != nullptr) {
        MapiFolderPtr moved;
        if (SUCCEEDED(moved.OpenChildByName(self_.remoteFolder, reinterpret_cast<const WCHAR*>(name->c_str()),
                                            0)) &&
            moved.EntryId().Size() != 0) {
            now.assign(moved.EntryId().Data(), moved.EntryId().Data() + moved.EntryId().Size());
        }
    }
    SPropValue values[2]{};
    // The values point into `now` and `remoteId_` without copying, so neither may change before
    // SetProps has returned.
    values[0].ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
    values[0].Value.bin = {static_cast<ULONG>(now.size()), now.data()};
    // The recorded parent has to follow the move. If a folder went from A to B and the record
    // stayed at A, a later offline move from B to C would compare A with the server's B, look like
    // a move made on the server, and be undone.
    values[1].ulPropTag = PR_REMOTE_PARENT_ENTRYID;
    values[1].Value.bin = {static_cast<ULONG>(remoteId_.size()), remoteId_.data()};
    HRESULT hr = local.Get()->SetProps(2, values, nullptr);
    if (SUCCEEDED(hr)) {
        hr = local.Get()->SaveChanges(KEEP_OPEN_READWRITE);
    }
    if (FAILED(hr)) {
        // The next pass finds the folder by its name among this folder's server children.
        LogWarning("%s: remote folder moved; unable to update sync props: %s", prefix,
                   FormatResult(hr).Text());
    }
    // Answered even when the stamp could not be saved: the server move has happened, and the
    // caller has to pair with the ID that is in force now.
    return now;
}

// Moves the local folder below the local counterpart of `serverParent`, found through that
// folder's sync object. No pair is made for it here; the parent is queued instead, and its own
// hierarchy pass then finds the child by its recorded server ID.
void HierarchyPass::FollowServerMove(MapiFolderPtr& local, const Bytes& child, const Bytes& serverParent,
                                     const std::u16string* serverName, const char* prefix) {
    (void)local.Reset();
    GenericSyncObject* parentObject =
        engine_->pool.FindByRemoteId(static_cast<ULONG>(serverParent.size()), serverParent.data());
    // The server's new parent may be a folder that this side has not paired yet. The child stays
    // in place, and the job is told through parentMissing.
    if (parentObject == nullptr) {
        LogDebug("%s: skip local child - remote parent sync obj not found", prefix);
        job_->parentMissing = true;
        return;
    }
    ULONG size = 0;
    const BYTE* id = nullptr;
    if (parentObject->GetLocalEntryId(&size, &id) != 0) {
        LogError(
            "%s: skip local child - cannot determine local parent entry id from remote parent sync obj (%p)",
            prefix, static_cast<void*>(parentObject));
        return;
    }
    MapiFolderPtr target;
    // The target must be writable, since a folder is about to be created below it.
    if (const HRESULT hr = OpenIn(job_->OfflineStore(), Bytes(id, id + size), MAPI_MODIFY, &target);
        FAILED(hr)) {
        LogError("%s: skip local child - unable to open local parent folder: %s", prefix,
                 FormatResult(hr).Text());
        return;
    }
    // A copy, because CopyFolder takes the name through a non-const pointer. Passing the server's
    // name brings a rename made on the server along with the move; with null the local name stays.
    std::u16string name = serverName != nullptr ? *serverName : std::u16string();
    const HRESULT hr = self_.localFolder->CopyFolder(
        static_cast<ULONG>(child.size()), AsEntryId(child), nullptr, target.Get(),
        serverName != nullptr ? reinterpret_cast<LPTSTR>(name.data()) : nullptr, 0, nullptr, kMoveFolder);
    if (FAILED(hr)) {
        LogWarning("%s: unable to move local folder: %s", prefix, FormatResult(hr).Text());
    } else {
        LogInfo("%s: local folder moved", prefix);
    }
    QueueHierarchy(parentObject);  // it gained a subfolder
}

// Sorts the failure before anything is deleted. A connection error or an unexplained one leaves
// the child as it is; only a folder known to be gone goes further. Then a server child of the same
// name is looked for, and only without one may the local folder be dropped.
void HierarchyPass::ServerFolderUnreachable(MapiFolderPtr& local, const Bytes& child, const Bytes& remote,
                                            const std::u16string* name, HRESULT hr, const char* prefix) {
    if (IsSystemOrConnectionError(hr)) {
        LogWarning("%s: skip local child - unable to open remote child folder: system or connection error %s",
                   prefix, FormatResult(hr).Text());
        NoteConnectionFailure();
        return;
    }
    if (!MeansGone(hr)) {
        // A failure says nothing about the server folder; the server's own listing of its tree
        // does: a folder it does not hold is gone. Without a listing the child waits.
        bool listed = true;
        // Two answers make the child wait: the job has no listing to ask, or the listing still
        // holds the folder. `listed` starts as true, so an answer left unset also counts as still
        // there.
        if (!job_->IsRemoteFolderListed(static_cast<ULONG>(remote.size()), remote.data(), &listed) ||
            listed) {
            LogWarning("%s: skip local child - unable to open remote child folder: %s", prefix,
                       FormatResult(hr).Text());
            return;
        }
        LogDebug("%s: unable to open remote child folder: %s; not in the remote folder list", prefix,
                 FormatResult(hr).Text());
        // From here the folder counts as gone, and the log lines below should say that and not
        // repeat the first failure.
        hr = MAPI_E_NOT_FOUND;
    }
    if (name == nullptr) {
        LogWarning("%s: unable to open remote child folder: %s; no local child name; remove local child",
                   prefix, FormatResult(hr).Text());
        DropOrReupload(local, child, prefix);
        return;
    }
    LogDebug("%s: unable to open remote child folder: %s; search for remote child named '%s'", prefix,
             FormatResult(hr).Text(), Utf8(*name).c_str());
    // Only server children not yet paired in this pass are in the list. A match means that the
    // server has a folder of this name under another ID, as after it was deleted and made again
    // there, so the local folder is kept and handed on as new.
    for (std::int32_t i = 0; i < remoteChildren_.Count(); ++i) {
        const Bytes searched = At(remoteChildren_, i);
        MapiFolderPtr candidate;
        if (const HRESULT opened = candidate.OpenFromFolder(
                self_.remoteFolder, static_cast<ULONG>(searched.size()), AsEntryId(searched), 0);
            FAILED(opened)) {
            LogWarning("%s: unable to open searched remote child folder SCFREID=%08X: %s", prefix,
                       Short(searched), FormatResult(opened).Text());
            // A candidate that cannot be read is passed over and the search goes on with the
            // others.
            continue;
        }
        std::u16string candidateName;
        if (const HRESULT read = ReadName(candidate.Get(), &candidateName); FAILED(read)) {
            LogWarning("%s: unable to get searched remote child folder SCFREID=%08X name: %s", prefix,
                       Short(searched), FormatResult(read).Text());
            continue;
        }
        // The names must be equal character by character: 'Projects' does not match 'projects'.
        if (candidateName == *name) {
            LogInfo(
                "%s: found new local child folder - matching folder name '%s' with the searched remote child "
                "folder SCFREID=%08X",
                prefix, Utf8(*name).c_str(), Short(searched));
            (void)AddTo(job_->newLocalFolders, child);
            return;
        }
    }
    DropOrReupload(local, child, prefix);
}

void HierarchyPass::DropOrReupload(MapiFolderPtr& local, const Bytes& child, const char* prefix) {
    std::string why;
    if (HoldsUnsyncedWork(local.Get(), 0, &why)) {
        // The server copy is gone but the folder holds work it never saw: it goes up again, its
        // messages with it.
        SizedSPropTagArray<2> doomed = {2, {PR_REMOTE_OBJECT_ENTRYID, PR_REMOTE_PARENT_ENTRYID}};
        // The stale server IDs must go first. With them the next pass would try to open the
        // missing folder again instead of seeing a new one.
        HRESULT hr = local.Get()->DeleteProps(doomed.AsTagArray(), nullptr);
        if (SUCCEEDED(hr)) {
            hr = local.Get()->SaveChanges(KEEP_OPEN_READWRITE);
        }
        if (FAILED(hr)) {
            LogError("%s: local folder kept (%s); unable to delete sync props: %s", prefix, why.c_str(),
                     FormatResult(hr).Text());
            // The folder is not handed on while it still carries the old IDs. It stays untouched,
            // and a later pass meets it in the same state and tries again.
            return;
        }
        LogInfo("%s: local folder kept (%s); sync props deleted, folder to be created again", prefix,
                why.c_str());
        (void)AddTo(job_->newLocalFolders, child);
        return;
    }
    (void)local.Reset();
    // Reached only when the check found no unsynchronised work, as this removes the messages and
    // subfolders too. The caller's reference to the folder was given up just above, so this method
    // does not hold it open during the deletion.
    if (const HRESULT hr = self_.localFolder->DeleteFolder(static_cast<ULONG>(child.size()), AsEntryId(child),
                                                           0, nullptr, kDeleteSubtree);
        FAILED(hr)) {
        LogError("%s: unable to delete local folder: %s", prefix, FormatResult(hr).Text());
    } else {
        LogInfo("%s: local folder deleted", prefix);
    }
}

// ---- The server children left over

int HierarchyPass::RemoteChildren() {
    // The IDs are copied out first, so handling one folder cannot disturb the walk whatever
    // happens to the list.
    std::vector<Bytes> left;
    for (std::int32_t i = 0; i < remoteChildren_.Count(); ++i) {
        left.push_back(At(remoteChildren_, i));
    }
    for (const Bytes& remote : left) {
        if (const int result = RemoteChild(remote); result != kSyncFinished) {
            return result;
        }
    }
    return kSyncFinished;
}

// Goes from the cheapest evidence to the dearest: whether the folder opens, then its key, then its
// messages one by one. kUnknown comes with the reason in *failure, and RemoteChild must not delete
// on it.
HierarchyPass::ServerChange HierarchyPass::ChangedSinceSync(const Bytes& remote, FolderSyncObject* known,
                                                            std::optional<std::uint64_t> keptKey,
                                                            const char* prefix, HRESULT* failure) {
    *failure = S_OK;
    MapiFolderPtr server;
    if (const HRESULT hr = OpenServerFolder(job_, remote, 0, &server); FAILED(hr)) {
        if (MeansGone(hr)) {
            return ServerChange::kUnchanged;  // nothing left there to keep
        }
        *failure = hr;
        return ServerChange::kUnknown;
    }
    // A syncKey of 0 stands for no key known. A key that differs proves a change, but an equal one
    // does not end the check: the messages are still walked for one that this side never had.
    if (known != nullptr && known->syncKey != 0) {
        const std::optional<std::uint64_t> key = folder_wrapper::ReadSyncKey(server.Get());
        if (key.has_value() && *key != known->syncKey) {
            LogInfo("%s: remote folder changed since its last sync (key moved)", prefix);
            return ServerChange::kChanged;
        }
    } else if (keptKey.has_value()) {
        // Removed by an earlier process: its messages are gone from the local store, so only the
        // key kept with the record tells the server's old content from new.
        if (folder_wrapper::ReadSyncKey(server.Get()) == keptKey) {
            LogInfo("%s: remote folder unchanged since its removal (key kept)", prefix);
            return ServerChange::kUnchanged;
        }
    }
    IMAPITable* table = nullptr;
    SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
    ProfileContext* context = job_->Context();
    bool changed = false;
    HRESULT hr = server.Get()->GetContentsTable(0, &table);
    // A message counts as known when the sync object or the profile can translate its server ID
    // into a local one. The first message that neither knows proves a change and ends the walk. An
    // empty folder is unchanged.
    hr = ForEachRow(table, hr, columns.AsTagArray(), [&](const SPropValue* v) {
            const SPropValue& id = v[0];
            ULONG size = 0;
            BYTE* local = nullptr;
            bool had = id.ulPropTag == PR_ENTRYID && known != nullptr &&
                       known->MapRemoteToLocal(id.Value.bin.cb, id.Value.bin.lpb, &size, &local, nullptr) == 0;
            // Freed and set to null at once, because the second lookup uses the same variable and
            // frees it again.
            MAPIFreeBuffer(local);
            local = nullptr;
            // The second source is asked only when the first has no answer. When there is neither
            // a sync object nor a context, the first message already counts as unknown, which
            // keeps the folder from being deleted.
            if (!had && id.ulPropTag == PR_ENTRYID && context != nullptr) {
                had = SUCCEEDED(
                    context->ServerToOfflineEntryId(id.Value.bin.cb, id.Value.bin.lpb, &size, &local, nullptr));
                MAPIFreeBuffer(local);
            }
            if (!had) {
                LogInfo("%s: remote folder changed since its last sync (a message never synchronised)", prefix);
                changed = true;
            }
            return !changed;
        });
    // A walk that broke off has not seen all messages, so it must not pass for unchanged.
    if (FAILED(hr)) {
        *failure = hr;
        return ServerChange::kUnknown;
    }
    return changed ? ServerChange::kChanged : ServerChange::kUnchanged;
}

// Both parts are needed: taking the record out and saving the list. *hr holds the first failure,
// and the list is saved only after the record was really removed.
void HierarchyPass::ForgetRemovedFolder(GenericWrapper* wrapper, const Bytes& remote, HRESULT* hr) {
    *hr = wrapper->RemoveOfflineRmEntry(static_cast<ULONG>(remote.size()), remote.data());
    if (SUCCEEDED(*hr)) {
        *hr = wrapper->SaveOfflineRmEntries();
    }
}

// Settles one server folder that no local child was paired with. With a removal record it was
// deleted offline and is deleted here too, unless it changed; without one it is new. A folder that
// stays on the server ends up in the job's newRemoteFolders, after any old sync object for it is
// gone.
int HierarchyPass::RemoteChild(const Bytes& remote) {
    const std::string prefix =
        FormattedString4096("[FLEID=%08X; FREID=%08X; CFREID=%08X] FolderSyncObjSyncProps(%p)",
                            Short(localId_), Short(remoteId_), Short(remote), static_cast<void*>(&self_))
            .Text();
    const char* text = prefix.c_str();
    const auto size = static_cast<ULONG>(remote.size());
    GenericSyncObjectPool& pool = engine_->pool;
    GenericWrapper* wrapper = nullptr;
    // The removal records are reached through the wrapper interface of the store. When that
    // interface cannot be had there are no records to ask, and the folder is handled as new.
    if (IMsgStore* store = job_->WrapperStore(); store != nullptr) {
        void* base = nullptr;
        if (SUCCEEDED(store->QueryInterface(IID_GenericWrapper, &base))) {
            wrapper = static_cast<GenericWrapper*>(base);
        }
    }
    // QueryInterface handed over a reference, and the method has many ways out, so it is given to
    // a holder here.
    const WrapperRef held(wrapper);
    if (wrapper != nullptr && wrapper->HasOfflineRmEntry(size, remote.data())) {
        FolderSyncObject* known = AsFolder(pool.FindByRemoteId(size, remote.data()));
        if (GenericSyncObject* object = pool.FindByRemoteId(size, remote.data()); object != nullptr) {
            if (known != nullptr) {
                // Set before the checks below, so the mark stands also when the deletion on the
                // server is put off.
                known->isLocalRemoved = true;
            }
            LogDebug("%s: child remote sync obj (%p) marked as local removed", text,
                     static_cast<void*>(object));
        }
        // While this answers false, nothing is deleted on the server. The removal record stays, so
        // a later pass meets the folder here again.
        if (!self_.CheckPendingCopy(engine_)) {
            LogDebug("%s: skip offline removed folder - remote del disabled", text);
            return kSyncFinished;
        }
        HRESULT failure = S_OK;
        // The key kept with the record is what remains to compare with when the sync object did
        // not survive, as after a restart.
        const ServerChange change =
            ChangedSinceSync(remote, known, wrapper->OfflineRmEntryKey(size, remote.data()), text, &failure);
        if (change == ServerChange::kUnknown) {
            // Deleting what cannot be looked at could lose another client's work: a later pass
            // looks again.
            if (IsSystemOrConnectionError(failure)) {
                LogWarning(
                    "%s: skip offline removed folder - unable to read remote folder: system or connection "
                    "error %s",
                    text, FormatResult(failure).Text());
                NoteConnectionFailure();
            } else {
                LogWarning("%s: skip offline removed folder - unable to read remote folder: %s", text,
                           FormatResult(failure).Text());
            }
            // The record is left in place on this way out, and that is what brings the folder back
            // to this check in a later pass.
            return kSyncFinished;
        }
        HRESULT updated = S_OK;
        if (change == ServerChange::kChanged) {
            // Another client worked in the folder meanwhile: deleting it would lose that work, so
            // it comes back locally with its content.
            ForgetRemovedFolder(wrapper, remote, &updated);
            // A record that could not be removed is only logged. The folder is still handed on as
            // new below, so its changed content comes back to this side.
            if (FAILED(updated)) {
                LogError(
                    "%s: offline removed folder kept on the server; unable to update offlineRemovedEntries: "
                    "%s",
                    text, FormatResult(updated).Text());
            } else {
                LogWarning(
                    "%s: found new remote child folder - offline removed folder changed on the server; "
                    "offlineRemovedEntries updated",
                    text);
            }
        } else {
            const HRESULT deleted =
                self_.remoteFolder->DeleteFolder(size, AsEntryId(remote), 0, nullptr, kDeleteSubtree);
            // No answer from the server says nothing about whether the folder is still there. The
            // record is kept and the deletion tried again in a later pass.
            if (FAILED(deleted) && IsSystemOrConnectionError(deleted)) {
                LogWarning(
                    "%s: skip offline removed folder - unable to delete remote folder: system or connection "
                    "error %s",
                    text, FormatResult(deleted).Text());
                NoteConnectionFailure();
                return kSyncFinished;
            }
            // Runs after a deletion and also after a refusal. In the first case nothing is left to
            // remember; in the second the record would make each later pass try the same deletion
            // again, while the folder is to come back locally.
            ForgetRemovedFolder(wrapper, remote, &updated);
            if (SUCCEEDED(deleted)) {
                if (FAILED(updated)) {
                    LogError("%s: offline removed folder deleted; unable to update offlineRemovedEntries: %s",
                             text, FormatResult(updated).Text());
                } else {
                    LogInfo("%s: offline removed folder deleted; offlineRemovedEntries updated", text);
                }
                // The lists kept by the job still name the deleted folder, and a pass reading them
                // would take it for a new one now that its record is gone.
                job_->ClearRemoteFolderCache();
                return kSyncFinished;
            }
            if (FAILED(updated)) {
                LogError(
                    "%s: found new remote child folder - unable to delete offline removed folder; unable to "
                    "update "
                    "offlineRemovedEntries: %s",
                    text, FormatResult(updated).Text());
            } else {
                LogWarning(
                    "%s: found new remote child folder - unable to delete offline removed folder; "
                    "offlineRemovedEntries updated",
                    text);
            }
        }
    } else {
        LogInfo("%s: found new remote child folder", text);
    }
    // Reached by a new folder, by one that changed after its offline deletion, and by one that the
    // server refused to delete. An object still in the pool for it stands for a pair whose local
    // side is not below this folder any more.
    if (GenericSyncObject* object = pool.FindByRemoteId(size, remote.data()); object != nullptr) {
        if (object == &self_) {
            LogError("%s: child sync obj is the same as this; SyncDestroy returned (fsoFlags=%s)", text,
                     Flags().c_str());
            return kSyncDestroy;
        }
        LogWarning("%s: delete valid local child sync obj (%p) in order to reset it", text,
                   static_cast<void*>(object));
        // `known` may be this same object, so it must not be used after this line. With the object
        // gone, the folder starts as a fresh pair when the job creates it locally.
        delete object;
    }
    (void)AddTo(job_->newRemoteFolders, remote);
    return kSyncFinished;
}

}  // namespace
}  // namespace folder_hierarchy

// Runs the pass in a fixed order: collect both lists, settle the local children, then the server
// folders left over. The first result other than kSyncFinished ends it and is returned. The two
// queue arguments are not used; folders that need another pass go to the engine's own hierarchy
// queue.
int FolderSyncObject::SyncHierarchy(SyncEngine* engine, SyncQueue*, SyncQueue*) {
    MsgStoreSyncJob* job = engine != nullptr ? engine->Job() : nullptr;
    folder_hierarchy::HierarchyPass pass(*this, engine, job);
    if (job == nullptr) {
        LogInfo("%s: no sync job; SyncDestroy returned (fsoFlags=%s)", pass.Header(), pass.Flags().c_str());
        CloseFoldersIfIdle();
        return kSyncDestroy;
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepFolderHierarchy);
    // Must succeed before the pass starts, since Collect and the steps after it work directly on
    // this object's localFolder and remoteFolder.
    if (Init(job) != 0) {
        LogWarning("%s: initialize failed; SyncDestroy returned (fsoFlags=%s)", pass.Header(),
                   pass.Flags().c_str());
        CloseFoldersIfIdle();
        return kSyncDestroy;
    }
    int result = pass.Collect();
    if (result == kSyncFinished) {
        // Needs complete lists, so it is skipped when collecting failed. Half a listing would make
        // existing folders look deleted or moved.
        result = pass.LocalChildren();
    }
    if (result == kSyncFinished) {
        result = pass.RemoteChildren();
    }
    if (result != kSyncFinished) {
        // The ways out that did not finish ask for the folders to be closed if idle. The
        // successful end leaves them as they are.
        CloseFoldersIfIdle();
        return result;
    }
    // The error state is cleared only after all three steps finished, so a pass that stopped
    // halfway keeps what was counted before.
    ResetSyncErrors();
    LogDebug("%s: SyncFinished returned (fsoFlags=%s)", pass.Header(), pass.Flags().c_str());
    return kSyncFinished;
}

}  // namespace sorvan
