// The steps that bring the server's changes of messages already synchronised into the local
// folder: remoteModifiedMsg (server copies changed) and remoteDelMsg (server copies deleted).
// Neither overwrites nor deletes what the client changed and has not uploaded yet: a local
// message with offline changes gets only its read state from a changed server copy, and one
// whose server copy was deleted becomes a new message again, to be uploaded with its changes.
#include <utility>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/looked_up.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/crash_point.h"

namespace sorvan {

namespace download_changes {

using Bytes = std::vector<BYTE>;

// Works off two queues of local ids, remoteModifiedMsg and remoteDelMsg, against the local folder.
// Both steps pass each entry to LookAtLocal, and its LocalLook result decides whether the local
// message is updated, deleted, demoted to a new one or left queued. DownloadModifiedMsg stops
// after the first message it has dealt with, while DownloadDeletedMsg sorts its whole queue and
// then deletes in one call. A message obtained from LookAtLocal is handed to LetGo before the step
// moves on. Changes to the queues go together with changes to eidMap, which pairs local ids with
// server ids.
LPENTRYID AsEntryId(const Bytes& id) {
    return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data()));
}

ULONG SizeOf(const Bytes& id) {
    return static_cast<ULONG>(id.size());
}

// Changes the client made offline: changed tags, or failing that non-zero action bits.
bool HasOfflineChanges(const SPropTagArray* tags, ULONG actions) {
    // An empty tag array counts like a null one. Null tags with actions 4 give true, two tags with
    // actions 0 give true, and an empty array with actions 0 gives false.
    return (tags != nullptr && tags->cValues != 0) || actions != 0;
}

// A local message as the download steps find it: through the client's open wrappers of it (the
// local object of the last one without unsaved changes), else opened from the folder.
struct LocalLook {
    MapiMessagePtr message;  // for modification; empty when none could be had
    // This also stays S_OK when nothing was tried because of allUnsaved, so callers test
    // allUnsaved before they read an empty message as a failed open.
    HRESULT openError = S_OK;
    bool throughWrapper = false;
    bool offlineModified = false;  // in a wrapper's records or the stored ones
    bool allUnsaved = false;       // every open wrapper holds unsaved changes: nothing opened
};

// Fills a fresh LocalLook, since the flags are only ever set here and not cleared. Without a
// context there are no wrappers to ask and the message is opened straight from the folder.
void LookAtLocal(const char* prefix, IMAPIFolder* folder, ProfileContext* context, const Bytes& local,
                 LocalLook* look) {
    if (context != nullptr) {
        // The id stays locked while the wrappers are examined. The loop has no return, so the one
        // UnlockEntryId after it is always reached; an early exit added inside the loop would have
        // to unlock first.
        context->LockEntryId(SizeOf(local), local.data());
        std::vector<WrapperRef> open;
        context->GetOpenObjects(SizeOf(local), local.data(), &open);
        // An empty list starts as false, so a message nobody has open is opened from the folder.
        // With wrappers A (unsaved) and B (clean) the flag drops to false at B; with both unsaved
        // it stays true and the message is left alone.
        bool unsavedOnly = !open.empty();
        for (WrapperRef& ref : open) {  // the last one opened first
            LPSPropTagArray tags = nullptr;
            ULONG actions = 0;
            // The records are read before the test for unsaved changes, so a wrapper that is
            // skipped below still counts towards offlineModified.
            if (SUCCEEDED(ref->TakeModifiedProps(&tags, &actions, false, false))) {
                look->offlineModified = look->offlineModified || HasOfflineChanges(tags, actions);
                MAPIFreeBuffer(tags);
            }
            if (ref->HasUnsavedModProps()) {
                continue;
            }
            unsavedOnly = false;
            // One message is enough, and a failed attempt is not repeated with another wrapper.
            // The loop still runs on, because later wrappers can hold records of offline changes.
            if (look->message.Get() != nullptr || look->openError != S_OK) {
                continue;
            }
            // The open objects come as generic wrappers; one that is no CMessageWrapper gives null
            // here and is treated like a detached one.
            auto* wrapper = dynamic_cast<CMessageWrapper*>(ref.Get());
            LPMESSAGE object = wrapper != nullptr ? wrapper->Offline() : nullptr;
            if (object == nullptr) {
                continue;  // detached: the message is opened from the folder below
            }
            LPMESSAGE asked = nullptr;
            HRESULT hr = object->QueryInterface(IID_IMessage, reinterpret_cast<void**>(&asked));
            if (SUCCEEDED(hr) && asked != nullptr) {
                hr = look->message.FromMessage(asked, false, true, true);
            }
            // Success without an interface pointer is recorded as MAPI_E_NO_SUPPORT, so openError
            // is never S_OK after a failed attempt. That error also keeps the folder from being
            // tried below.
            if (FAILED(hr) || asked == nullptr) {
                look->openError = FAILED(hr) ? hr : MAPI_E_NO_SUPPORT;
                LogError("%s: unable to query IMessage interface: %s", prefix,
                         FormatResult(look->openError).Text());
                continue;
            }
            look->throughWrapper = true;
            LogDebug("%s: unchanged open wrapper found", prefix);
        }
        context->UnlockEntryId(SizeOf(local), local.data());
        // Tested after the unlock, and before anything is opened: the caller gets an empty message
        // and leaves the entry queued until the client has saved or dropped its edits.
        if (unsavedOnly) {
            look->allUnsaved = true;
            return;
        }
    }
    if (look->message.Get() == nullptr && look->openError == S_OK) {
        // Opened for modification because the callers write to it, either with the server's
        // content or by removing its sync properties.
        const HRESULT hr = look->message.OpenFromFolder(folder, SizeOf(local), AsEntryId(local), MAPI_MODIFY);
        if (FAILED(hr) || look->message.Get() == nullptr) {
            // Success without an object is reported as not found, so the callers never see an
            // empty message with openError S_OK from this path.
            look->openError = FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
            return;
        }
    }
    // Reached with no message only after a wrapper's object could not be used; there is nothing to
    // read records from.
    if (look->message.Get() == nullptr) {
        return;
    }
    // The stored records count as much as an open wrapper's.
    SizedSPropTagArray<2> recordTags = {2, {PR_OFFLINE_MODIFIED_PROPERTIES, PR_OFFLINE_ACTIONS}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // GetProps still succeeds, with a warning, when a property is missing, and puts an error-typed
    // tag in its slot. The tags are therefore compared before the values are read: with the first
    // property missing and PR_OFFLINE_ACTIONS at 2, tagged is false and acted is true.
    if (SUCCEEDED(look->message.Get()->GetProps(recordTags.AsTagArray(), 0, &count, &values)) &&
        values != nullptr && count == 2) {
        const bool tagged =
            values[0].ulPropTag == PR_OFFLINE_MODIFIED_PROPERTIES && values[0].Value.MVl.cValues != 0;
        const bool acted = values[1].ulPropTag == PR_OFFLINE_ACTIONS && values[1].Value.ul != 0;
        if (tagged || acted) {
            LogDebug("%s: offline modified", prefix);
            // This can only add to what the wrappers reported; stored records without changes do
            // not take back an earlier true.
            look->offlineModified = true;
        }
    }
    MAPIFreeBuffer(values);
}

// Lets a looked-at message go without a save of its own.
void LetGo(LocalLook& look) {
    // The changed mark has to be cleared before Reset, because Reset is the step that lets the
    // message go.
    look.message.SetChanged(false);
    (void)look.message.Reset();
}

}  // namespace download_changes

namespace {
using Bytes = std::vector<BYTE>;
}  // namespace

// A step may run without a job, so users of the result test it for null.
ProfileContext* FolderSyncObject::JobContext(MsgStoreSyncJob* job) {
    return job != nullptr ? job->Context() : nullptr;
}

// Turns a local message whose server copy is gone into one waiting for upload. The server identity
// is removed first; if that fails the method returns false with eidMap and localNewMsg untouched,
// so the caller can keep its queue entry.
bool FolderSyncObject::DemoteLocal(const char* prefix, IMessage* message, ULONG size, const BYTE* localId) {
    const HRESULT hr = StripServerIdentity(message);
    if (FAILED(hr)) {
        LogError("%s: unable to delete sync properties: %s", prefix, FormatResult(hr).Text());
        return false;
    }
    // Killed here, the next scan finds a message without a server identity: new, as wanted.
    win32::CrashPoint("foldersync.remotedel.demoted");
    (void)eidMap.Remove(EntryIdSide::kLocal, size, localId);
    (void)localNewMsg.Add(size, localId);
    LogInfo(
        "%s: server copy deleted; offline changes kept - sync properties deleted and message added to "
        "localNewMsg",
        prefix);
    return true;
}

// Returns true once a message has been dealt with or the call was cut short, and false when no
// entry can be handled now. Index moves only past entries that are kept; after RemoveAt the next
// entry slides into the same position. The next call starts at 0 again, which gives kept entries
// another try.
bool FolderSyncObject::DownloadModifiedMsg(MsgStoreSyncJob* job) {
    const FormattedString4096 header(
        "[FLEID=%08X; FREID=%08X] downloadModifiedMsg(%p, size(remoteModifiedMsg)=%u)", GetLocalShortId(),
        GetRemoteShortId(), static_cast<void*>(this), static_cast<unsigned>(remoteModifiedMsg.Count()));
    // Changes can never be applied to a read-only folder, so the queue is emptied here, while the
    // exits further down leave it as it is.
    if (localReadOnly) {
        LogDebug("%s: download denied - local read-only", header.Text());
        remoteModifiedMsg.Clear();
        return false;
    }
    // Only the low four bits are tested: a syncType of 0x10 counts as nothing to synchronise, 0x12
    // does not.
    if ((syncType & 0xF) == 0) {
        LogDebug("%s: msgSyncNone level", header.Text());
        return false;
    }
    if (remoteModifiedMsg.Count() == 0) {
        LogDebug("%s: remoteModifiedMsg is empty", header.Text());
        return false;
    }
    if (localFolder == nullptr || remoteFolder == nullptr) {
        return false;  // not opened: the queue waits
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepDownloadModifiedMsg);
    ProfileContext* context = JobContext(job);
    // Counts the local messages found gone during this call. Were the limit 3, the fourth such
    // entry would end the call.
    int unreachable = 0;
    std::int32_t index = 0;
    for (;;) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        // False here does not mean an empty queue: with two entries kept and no others, index
        // reaches 2 and the call ends with both still queued.
        if (index >= remoteModifiedMsg.Count() || FAILED(remoteModifiedMsg.GetAt(index, &size, &bytes))) {
            LogDebug("%s: no more entries in remoteModifiedMsg", header.Text());
            return false;
        }
        // The id is copied because it is needed after its entry has left the queue.
        const Bytes local(bytes, bytes + size);
        LookedUp mapped;
        // Without a mapping there is no server copy to read from, so the entry is dropped.
        if (eidMap.Lookup(EntryIdSide::kLocal, size, bytes, &mapped.size, &mapped.bytes) != S_OK ||
            mapped.bytes == nullptr) {
            LogDebug(
                "[FLEID=%08X; FREID=%08X; MLEID=%08X] downloadModifiedMsg(%p, size(remoteModifiedMsg)=%u): "
                "removed from remoteModifiedMsg - no mapping found",
                GetLocalShortId(), GetRemoteShortId(), HashEntryId(size, bytes), static_cast<void*>(this),
                static_cast<unsigned>(remoteModifiedMsg.Count()));
            (void)remoteModifiedMsg.RemoveAt(index);
            continue;
        }
        // Copied as well, since the id is still used after its mapping has been removed from
        // eidMap.
        const Bytes remote(mapped.bytes, mapped.bytes + mapped.size);
        const FormattedString4096 prefix(
            "[FLEID=%08X; FREID=%08X; MLEID=%08X; MREID=%08X] downloadModifiedMsg(%p, "
            "size(remoteModifiedMsg)=%u)",
            GetLocalShortId(), GetRemoteShortId(), HashEntryId(download_changes::SizeOf(local), local.data()),
            HashEntryId(download_changes::SizeOf(remote), remote.data()), static_cast<void*>(this),
            static_cast<unsigned>(remoteModifiedMsg.Count()));
        // Called where the entry is settled: the message was updated, is queued to come down as
        // new, or is gone from the server. Paths that keep the entry or fail do not call it, so a
        // waiting retry survives them.
        const auto eraseRetry = [&] {
            if (downloadRetryMsg.Remove(download_changes::SizeOf(remote), remote.data()) == S_OK) {
                LogDebug("%s: removed from downloadRetryMsg", prefix.Text());
            }
        };

        // localDelMsg holds server ids, unlike remoteModifiedMsg, so it is searched with the
        // mapped id.
        if (localDelMsg.Find(download_changes::SizeOf(remote), remote.data())) {
            // Deleted here, changed on the server: the server's edit wins over the deletion.
            const LocalPresence presence =
                LocalPresenceOf(prefix.Text(), download_changes::SizeOf(local), local.data());
            if (presence == LocalPresence::kUnknown) {
                ++index;  // kept, and the deletion with it, until the local store can tell
                continue;
            }
            (void)localDelMsg.Remove(download_changes::SizeOf(remote), remote.data());
            (void)retryLocalDelMsg.Remove(download_changes::SizeOf(remote), remote.data());
            // The deletion is withdrawn from localDelMsg, retryLocalDelMsg and the removed-entries
            // record alike, so that none of them goes on asking for a server copy that is now
            // wanted.
            ForgetRemovedEntries(prefix.Text(), context, {remote});
            win32::CrashPoint("foldersync.localdel.cancelled");
            // With no local message left to update, the old pair is dissolved and the server id is
            // queued in remoteNewMsg, to be downloaded as a new message.
            if (presence == LocalPresence::kGone) {
                (void)eidMap.Remove(EntryIdSide::kLocal, download_changes::SizeOf(local), local.data());
                (void)remoteModifiedMsg.RemoveAt(index);
                eraseRetry();
                (void)remoteNewMsg.Add(download_changes::SizeOf(remote), remote.data());
                LogInfo(
                    "%s: removed from remoteModifiedMsg and localDelMsg - changed on the server after the "
                    "local deletion; added to remoteNewMsg",
                    prefix.Text());
                return true;
            }
            // The local message still exists, so it goes on below and is updated like any other
            // changed one.
            LogDebug("%s: removed from localDelMsg - local message not removed", prefix.Text());
        }

        download_changes::LocalLook look;
        download_changes::LookAtLocal(prefix.Text(), localFolder, context, local, &look);
        // Writing the server's version now would collide with edits the client has yet to save, so
        // the entry waits.
        if (look.allUnsaved) {
            LogDebug("%s: skip message - all wrappers have unsaved changes", prefix.Text());
            ++index;
            continue;
        }
        if (look.message.Get() == nullptr) {
            LogError("%s: unable to open local message: %s", prefix.Text(),
                     FormatResult(look.openError).Text());
            if (!MeansGone(look.openError)) {
                ++index;  // kept for a later call: a busy store says nothing about the message
                continue;
            }
            LogDebug("%s: removed from remoteModifiedMsg - local message gone", prefix.Text());
            (void)remoteModifiedMsg.RemoveAt(index);
            if (++unreachable > kUploadOpenFailureLimit) {
                LogDebug("%s: too many messages open", prefix.Text());
                return true;
            }
            continue;
        }

        // The server copy is only read, hence no modify flag when it is opened.
        MapiMessagePtr server;
        const HRESULT opened = server.OpenFromFolder(remoteFolder, download_changes::SizeOf(remote),
                                                     download_changes::AsEntryId(remote), 0);
        // Three kinds of failure are kept apart. A system or connection error ends the whole call,
        // a refusal or busy server keeps the entry, and only a message that is really gone leads
        // to demoting or deleting the local one. Success without an object counts as gone.
        if (FAILED(opened) || server.Get() == nullptr) {
            const HRESULT hr = FAILED(opened) ? opened : MAPI_E_NOT_FOUND;
            if (IsSystemOrConnectionError(hr)) {
                LogWarning(
                    "%s: removed from remoteModifiedMsg - unable to open remote message: system or "
                    "connection error %s",
                    prefix.Text(), FormatResult(hr).Text());
                download_changes::LetGo(look);
                // The other entries would meet the same broken connection, so the context is told,
                // the download is marked as failed and the call ends without trying them.
                if (context != nullptr) {
                    context->NoteConnectionState(false);
                }
                MarkDownloadError();
                (void)remoteModifiedMsg.RemoveAt(index);
                return true;
            }
            if (!MeansGone(hr)) {
                // Refused or busy: the server copy is still there. Tried again at a later call.
                LogWarning("%s: kept in remoteModifiedMsg - unable to open remote message: %s", prefix.Text(),
                           FormatResult(hr).Text());
                download_changes::LetGo(look);
                ++index;
                continue;
            }
            (void)remoteModifiedMsg.RemoveAt(index);
            eraseRetry();
            if (look.offlineModified) {
                // The server copy went while the client changed the message: it goes up again.
                (void)DemoteLocal(prefix.Text(), look.message.Get(), download_changes::SizeOf(local),
                                  local.data());
                download_changes::LetGo(look);
                return true;
            }
            // The message is let go before the folder is asked to delete it, so this step does not
            // hold it open during the deletion.
            download_changes::LetGo(look);
            std::vector<SBinary> bins = {{download_changes::SizeOf(local), const_cast<BYTE*>(local.data())}};
            // The list only points at the bytes in local, which therefore has to outlive the call.
            ENTRYLIST list{1, bins.data()};
            const HRESULT deleted = localFolder->DeleteMessages(&list, 0, nullptr, 0);
            // The mapping is removed only after a successful deletion; a local message that could
            // not be deleted keeps its pair in eidMap.
            if (FAILED(deleted)) {
                LogError(
                    "%s: removed from remoteModifiedMsg - remote message not found: %s; unable to delete "
                    "local message: %s",
                    prefix.Text(), FormatResult(hr).Text(), FormatResult(deleted).Text());
            } else {
                LogDebug(
                    "%s: removed from remoteModifiedMsg - remote message not found: %s; local message "
                    "deleted and eidMap updated",
                    prefix.Text(), FormatResult(hr).Text());
                (void)eidMap.Remove(EntryIdSide::kLocal, download_changes::SizeOf(local), local.data());
            }
            return true;
        }

        ULONG whatToSync = syncType;
        // With a syncType of 0xF and changes made offline, only the read state is taken from the
        // server, so the client's edits are not overwritten.
        if (look.offlineModified) {
            whatToSync = kSyncReadState;  // the parts changed offline are uploaded first
        }
        const HRESULT copied = SyncDownloadMsg(server, look.message, whatToSync, context, nullptr);
        if (FAILED(copied)) {
            LogWarning(
                "%s: removed from remoteModifiedMsg - unable to SyncDownloadMessage: %s; added to "
                "downloadRetryMsg",
                prefix.Text(), FormatResult(copied).Text());
            // The entry leaves remoteModifiedMsg below even after a failed copy; queuing the
            // server id for a retry is what keeps the change from being lost.
            RetryDownloadMsg(download_changes::SizeOf(remote), remote.data(), false);
        } else {
            eraseRetry();
            LogDebug("%s: removed from remoteModifiedMsg - local message updated", prefix.Text());
            CountSyncedMessages(job, SyncCount::kDownloaded);
        }
        download_changes::LetGo(look);  // the copy saved it
        (void)server.Reset();
        (void)remoteModifiedMsg.RemoveAt(index);
        // One message per call: the caller gets control back before the next entry is started.
        return true;
    }
}

// Returns true when at least one entry has left the queue. Unlike DownloadModifiedMsg it does not
// look at syncType, so deletions are carried out at each sync level.
bool FolderSyncObject::DownloadDeletedMsg(MsgStoreSyncJob* job) {
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] downloadDeletedMsg(%p, size(remoteDelMsg)=%u)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this),
                                     static_cast<unsigned>(remoteDelMsg.Count()));
    // As in DownloadModifiedMsg, a read-only folder can never take the change and the queue is
    // emptied.
    if (localReadOnly) {
        LogDebug("%s: download denied - local read-only", header.Text());
        remoteDelMsg.Clear();
        return false;
    }
    if (remoteDelMsg.Count() == 0) {
        LogDebug("%s: remoteDelMsg is empty", header.Text());
        return false;
    }
    // The queue is left as it is until the folder has been opened.
    if (localFolder == nullptr) {
        return false;
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepDownloadDeletedMsg);
    ProfileContext* context = JobContext(job);

    // Each entry is looked at before anything is deleted: one with offline changes is demoted,
    // one open with unsaved changes or that the local store cannot tell about stays queued.
    bool handled = false;
    std::vector<Bytes> collected;
    std::int32_t index = 0;
    // Take A with offline changes, B clean and C with unsaved edits. A is demoted and removed, so
    // B moves to position 0 and is collected; index goes to 1 for C, which is kept. Only B is then
    // deleted, and C remains queued.
    while (index < remoteDelMsg.Count()) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        if (FAILED(remoteDelMsg.GetAt(index, &size, &bytes))) {
            // An unreadable entry ends the sorting, but what was collected so far is still deleted
            // below.
            break;
        }
        const Bytes local(bytes, bytes + size);
        const FormattedString4096 prefix(
            "[FLEID=%08X; FREID=%08X; MLEID=%08X] downloadDeletedMsg(%p, size(remoteDelMsg)=%u)",
            GetLocalShortId(), GetRemoteShortId(), HashEntryId(size, bytes), static_cast<void*>(this),
            static_cast<unsigned>(remoteDelMsg.Count()));
        download_changes::LocalLook look;
        download_changes::LookAtLocal(prefix.Text(), localFolder, context, local, &look);
        if (look.allUnsaved) {
            LogDebug("%s: kept in remoteDelMsg - all wrappers have unsaved changes", prefix.Text());
            ++index;
            continue;
        }
        if (look.message.Get() == nullptr) {
            // The deletion has already happened locally, so only the mapping and the queue entry
            // are left to clear.
            if (MeansGone(look.openError)) {
                LogDebug("%s: removed from remoteDelMsg - local message already gone", prefix.Text());
                (void)eidMap.Remove(EntryIdSide::kLocal, download_changes::SizeOf(local), local.data());
                (void)remoteDelMsg.RemoveAt(index);
                handled = true;
                continue;
            }
            LogError("%s: kept in remoteDelMsg - unable to open local message: %s", prefix.Text(),
                     FormatResult(look.openError).Text());
            ++index;
            continue;
        }
        // Changes made offline outweigh the server's deletion: such a message never reaches the
        // collected list.
        if (look.offlineModified) {
            const bool demoted =
                DemoteLocal(prefix.Text(), look.message.Get(), download_changes::SizeOf(local), local.data());
            download_changes::LetGo(look);
            // If the server identity could not be removed, the entry stays queued. The message is
            // neither deleted nor lost from view, and demotion is tried again at a later call.
            if (!demoted) {
                ++index;
                continue;
            }
            (void)remoteDelMsg.RemoveAt(index);
            handled = true;
            continue;
        }
        // Let go now, so that no message is still held here when the batch is deleted.
        download_changes::LetGo(look);
        LogDebug("%s: remote deleted message added to remoteDeletedList", prefix.Text());
        collected.push_back(local);
        // A collected entry stays in the queue until the deletion has been tried, so index has to
        // step over it.
        ++index;
    }
    // With nothing to delete the result depends on the first pass: true if an entry was demoted or
    // found already gone, false if all were kept.
    if (collected.empty()) {
        return handled;
    }
    std::vector<SBinary> bins;
    bins.reserve(collected.size());
    for (const Bytes& id : collected) {
        // Each item points at bytes owned by collected, which must not be changed before
        // DeleteMessages has returned.
        bins.push_back({download_changes::SizeOf(id), const_cast<BYTE*>(id.data())});
    }
    ENTRYLIST list{static_cast<ULONG>(bins.size()), bins.data()};
    // One call covers the whole batch, and its single result decides for all collected messages
    // whether their mappings go.
    const HRESULT deleted = localFolder->DeleteMessages(&list, 0, nullptr, 0);
    if (FAILED(deleted)) {
        LogError("%s: %u messages removed from remoteDelMsg - unable to delete local messages: %s",
                 header.Text(), static_cast<unsigned>(collected.size()), FormatResult(deleted).Text());
    } else {
        LogDebug("%s: %u messages removed from remoteDelMsg - local messages removed and eidMap updated",
                 header.Text(), static_cast<unsigned>(collected.size()));
        // Demoted messages and those found already gone are not in this count.
        CountSyncedMessages(job, SyncCount::kDeleted, static_cast<std::uint32_t>(collected.size()));
    }
    // Entries are removed by id and not by position, because kept ones can lie between them. They
    // leave the queue after a failed deletion too, but their mappings then stay, as the local
    // messages may still exist.
    for (const Bytes& id : collected) {
        if (SUCCEEDED(deleted)) {
            (void)eidMap.Remove(EntryIdSide::kLocal, download_changes::SizeOf(id), id.data());
        }
        (void)remoteDelMsg.Remove(download_changes::SizeOf(id), id.data());
    }
    return true;
}

}  // namespace sorvan
