// The step that deletes on the server the messages deleted from the local folder while offline:
// localDelMsg holds their server IDs, and the local folder's removed-entries list records them
// until the server has deleted them.
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/offline/folder_sync/looked_up.h"
#include "mapi/offline/sync/store_synchroniser.h"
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

namespace {

using Bytes = std::vector<BYTE>;

}  // namespace

FolderSyncObject::LocalPresence FolderSyncObject::LocalPresenceOf(const char* prefix, ULONG size,
                                                                  const BYTE* localId) {
    ULONG type = 0;
    IMessage* message = nullptr;
    HRESULT hr = localFolder->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(localId)),
                                        nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(&message));
    if (SUCCEEDED(hr) && message == nullptr) {
        hr = MAPI_E_NOT_FOUND;
    }
    if (FAILED(hr)) {
        if (MeansGone(hr)) {
            LogDebug(
                "%s: remove from eidMap and add message to localDeletedList - local message not found: %08X",
                prefix, static_cast<unsigned>(hr));
            return LocalPresence::kGone;
        }
        // A busy or broken local store says nothing about the message: deleting its server copy
        // on such an answer would lose a message the client still holds.
        LogError("%s: kept in localDelMsg - unable to open local message: %s", prefix,
                 FormatResult(hr).Text());
        return LocalPresence::kUnknown;
    }
    LPSPropValue parent = nullptr;
    hr = HrGetOneProp(message, PR_PARENT_ENTRYID, &parent);
    message->Release();
    if (FAILED(hr) || parent == nullptr || PROP_TYPE(parent->ulPropTag) != PT_BINARY) {
        MAPIFreeBuffer(parent);
        // It is there but nobody can say where: it may well be in this folder.
        LogError("%s: kept in localDelMsg - unable to get local parent entry id: %s", prefix,
                 FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        return LocalPresence::kUnknown;
    }
    const SBinary& where = parent->Value.bin;
    const bool here = CompareEntryIds(where.cb, where.lpb, static_cast<ULONG>(localEntryId_.size()),
                                      localEntryId_.data()) == 0;
    if (!here) {
        LogDebug(
            "%s: remove from eidMap and add message to localDeletedList - local message moved to PFLEID=%08X",
            prefix, HashEntryId(where.cb, where.lpb));
    }
    MAPIFreeBuffer(parent);
    return here ? LocalPresence::kStillHere : LocalPresence::kGone;
}

bool FolderSyncObject::UploadDeletedMsg(MsgStoreSyncJob* job) {
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] uploadDeletedMsg(%p, size(localDelMsg)=%u)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this),
                                     static_cast<unsigned>(localDelMsg.Count()));
    if (remoteReadOnly) {
        LogDebug("%s: upload denied; remoteReadOnly=%s; localReadOnly=%s", header.Text(),
                 YesNo(remoteReadOnly), YesNo(localReadOnly));
        localDelMsg.Clear();
        return false;
    }
    if (localDelMsg.Count() == 0) {
        LogDebug("%s: localDelMsg is empty", header.Text());
        return false;
    }
    if (localFolder == nullptr || remoteFolder == nullptr) {
        return false;  // not opened: the queue waits for the next call
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepUploadDeletedMsg);
    ProfileContext* context = job != nullptr ? job->Context() : nullptr;

    // The local folder's key of the last agreed state: a message whose content id is above it was
    // edited on the server after the client last saw it. A folder never agreed on has none; a key
    // the local store could not read holds every deletion back, as no edit could be told.
    std::uint64_t agreedKey = 0;
    const HRESULT keyRead = ReadLocalFolderSyncKey(&agreedKey);
    if (FAILED(keyRead) && keyRead != MAPI_E_NOT_FOUND) {
        LogError("%s: kept in localDelMsg - unable to read the local folder's sync key: %s", header.Text(),
                 FormatResult(keyRead).Text());
        return false;
    }
    const bool keyKnown = keyRead == S_OK && agreedKey != 0;

    // The server IDs to delete, in queue order; they stay queued until the server has answered.
    std::vector<Bytes> collected;
    std::int32_t index = 0;
    while (index < localDelMsg.Count()) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        if (FAILED(localDelMsg.GetAt(index, &size, &bytes))) {
            break;
        }
        Bytes remote(bytes, bytes + size);
        const std::uint32_t remoteHash = HashEntryId(size, bytes);
        // The server changed it after the local deletion was made: the edit wins, the deletion is
        // dropped and the server's version comes down again as new.
        const auto cancel = [&](const char* why) {
            LogDebug(
                "[FLEID=%08X; FREID=%08X; MREID=%08X] uploadDeletedMsg(%p, size(localDelMsg)=%u): removed "
                "from localDelMsg - %s",
                GetLocalShortId(), GetRemoteShortId(), remoteHash, static_cast<void*>(this),
                static_cast<unsigned>(localDelMsg.Count()), why);
            ForgetRemovedEntries(header.Text(), context, {remote});
            // Killed here, the next scan no longer queues the deletion: the server's version comes
            // down as new.
            win32::CrashPoint("foldersync.localdel.cancelled");
            (void)retryLocalDelMsg.Remove(size, bytes);
            (void)eidMap.Remove(EntryIdSide::kRemote, static_cast<ULONG>(remote.size()), remote.data());
            if (!remoteNewMsg.Find(size, bytes)) {
                (void)remoteNewMsg.Add(static_cast<ULONG>(remote.size()), remote.data());
            }
            (void)localDelMsg.RemoveAt(index);
        };
        if (remoteNewMsg.Find(size, bytes)) {
            // Reported changed while the local message is gone (no longer mapped).
            cancel("remote message changed");
            continue;
        }
        // Changed while this process was away: the update lists it among the changes, which the
        // download of new messages set aside for the deletion; its content id tells an edit from
        // flags.
        if (keyKnown) {
            HRESULT error = S_OK;
            const ServerChange change = ContentChangedOnServer(size, bytes, agreedKey, &error);
            if (change == ServerChange::kChanged) {
                cancel("remote message content changed since the last agreed state");
                continue;
            }
            if (change == ServerChange::kUnknown) {
                // Unasked is not unchanged: the deletion waits for a round that can read the
                // server's copy (the folder's key stays at the agreed state meanwhile).
                LogError(
                    "[FLEID=%08X; FREID=%08X; MREID=%08X] uploadDeletedMsg(%p, size(localDelMsg)=%u): "
                    "kept in localDelMsg - unable to read the remote message: %s",
                    GetLocalShortId(), GetRemoteShortId(), remoteHash, static_cast<void*>(this),
                    static_cast<unsigned>(localDelMsg.Count()), FormatResult(error).Text());
                if (IsSystemOrConnectionError(error)) {
                    if (context != nullptr) {
                        context->NoteConnectionState(false);
                    }
                    uploadError = true;
                }
                ++index;
                continue;
            }
        }
        LookedUp local;
        if (eidMap.Lookup(EntryIdSide::kRemote, size, bytes, &local.size, &local.bytes) != S_OK ||
            local.bytes == nullptr) {
            LogDebug(
                "[FLEID=%08X; FREID=%08X; MREID=%08X] uploadDeletedMsg(%p, size(localDelMsg)=%u): add "
                "message "
                "to localDeletedList - remote entry id not found in eidMap: %s",
                GetLocalShortId(), GetRemoteShortId(), remoteHash, static_cast<void*>(this),
                static_cast<unsigned>(localDelMsg.Count()), FormatResult(MAPI_E_NOT_FOUND).Text());
            collected.push_back(std::move(remote));
            ++index;
            continue;
        }
        const FormattedString4096 prefix(
            "[FLEID=%08X; FREID=%08X; MLEID=%08X; MREID=%08X] uploadDeletedMsg(%p, size(localDelMsg)=%u)",
            GetLocalShortId(), GetRemoteShortId(), HashEntryId(local.size, local.bytes), remoteHash,
            static_cast<void*>(this), static_cast<unsigned>(localDelMsg.Count()));
        if (remoteModifiedMsg.Find(local.size, local.bytes)) {
            // Changed on the server since the client last saw it: the edit wins, and the download of
            // changes brings it back rather than the deletion going up over it.
            LogDebug("%s: kept in localDelMsg - remote message changed", prefix.Text());
            ++index;
            continue;
        }
        const LocalPresence state = LocalPresenceOf(prefix.Text(), local.size, local.bytes);
        if (state == LocalPresence::kStillHere) {
            LogWarning("%s: removed from localDelMsg - local message not removed", prefix.Text());
            // Cancelled for good: left in the removed-entries list, every later scan would queue
            // it again, and a deletion of it could still go up one day.
            ForgetRemovedEntries(prefix.Text(), context, {remote});
            (void)retryLocalDelMsg.Remove(size, bytes);
            localDelDirty = true;
            (void)localDelMsg.RemoveAt(index);
            continue;  // the same index holds the next entry
        }
        if (state == LocalPresence::kUnknown) {
            ++index;  // kept: only a message known gone loses its server copy
            continue;
        }
        (void)eidMap.Remove(EntryIdSide::kRemote, static_cast<ULONG>(remote.size()), remote.data());
        collected.push_back(std::move(remote));
        ++index;
    }
    if (collected.empty()) {
        LogDebug("%s: no more entries in localDelMsg", header.Text());
        return false;
    }

    localDelDirty = true;
    const HRESULT deleted = DeleteOnServer(collected);
    const auto unqueue = [&] {
        for (const Bytes& id : collected) {
            (void)localDelMsg.Remove(static_cast<ULONG>(id.size()), id.data());
        }
    };
    if (FAILED(deleted)) {
        if (IsSystemOrConnectionError(deleted)) {
            LogError(
                "%s: %u messages removed from localDelMsg and added to retryLocalDelMsg - unable to delete "
                "remote messages: system or connection error %s",
                header.Text(), static_cast<unsigned>(collected.size()), FormatResult(deleted).Text());
            if (context != nullptr) {
                context->NoteConnectionState(false);
            }
            uploadError = true;
        } else {
            LogError(
                "%s: %u messages removed from localDelMsg and added to retryLocalDelMsg - unable to delete "
                "remote messages: %s",
                header.Text(), static_cast<unsigned>(collected.size()), FormatResult(deleted).Text());
        }
        for (const Bytes& id : collected) {
            (void)retryLocalDelMsg.Add(static_cast<ULONG>(id.size()), id.data());
        }
        unqueue();
        return true;
    }
    LogDebug(
        "%s: %u messages removed from localDelMsg - remote messages removed and deleted offline removed "
        "entry",
        header.Text(), static_cast<unsigned>(collected.size()));
    // Killed here, the list still names the deleted messages: the next run finds them gone on
    // both sides and deletes nothing more.
    CountSyncedMessages(job, SyncCount::kDeleted, static_cast<std::uint32_t>(collected.size()));
    win32::CrashPoint("foldersync.delete.removed");
    ForgetRemovedEntries(header.Text(), context, collected);
    unqueue();
    return true;
}

void FolderSyncObject::ForgetRemovedEntries(const char* prefix, ProfileContext* context,
                                            const std::vector<Bytes>& ids) {
    GenericFolderWrapper wrapper(localFolder, localEntryId_);
    for (const Bytes& id : ids) {
        const ULONG size = static_cast<ULONG>(id.size());
        const HRESULT removed = context != nullptr
                                    ? context->RemoveOfflineRmEntryFromOpenObject(&wrapper, size, id.data())
                                    : wrapper.RemoveOfflineRmEntry(size, id.data());
        if (FAILED(removed) && removed != MAPI_E_NOT_FOUND) {
            LogWarning("%s: unable to delete offline removed entry MREID=%08X: %s", prefix,
                       HashEntryId(size, id.data()), FormatResult(removed).Text());
        }
    }
    const HRESULT saved = context != nullptr ? context->SaveOfflineRmEntriesOfOpenObject(&wrapper)
                                             : wrapper.SaveOfflineRmEntries();
    if (FAILED(saved)) {
        // localDelDirty stays set: the content pass writes the list again.
        LogWarning("%s: error saving offline removed list: %s", prefix, FormatResult(saved).Text());
    }
}

FolderSyncObject::ServerChange FolderSyncObject::ContentChangedOnServer(ULONG size, const BYTE* remoteId,
                                                                        std::uint64_t agreedKey,
                                                                        HRESULT* error) {
    MapiMessagePtr server;
    HRESULT hr = server.OpenFromFolder(remoteFolder, size,
                                       reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(remoteId)), 0);
    if (SUCCEEDED(hr) && server.Get() == nullptr) {
        hr = MAPI_E_NOT_FOUND;
    }
    if (FAILED(hr)) {
        *error = hr;
        return MeansGone(hr) ? ServerChange::kUnchanged : ServerChange::kUnknown;
    }
    LPSPropValue content = nullptr;
    hr = HrGetOneProp(server.Get(), PR_MESSAGE_SID_MODIFICATION_ID, &content);
    ServerChange change = ServerChange::kUnchanged;
    if (hr == S_OK && content != nullptr && content->ulPropTag == PR_MESSAGE_SID_MODIFICATION_ID) {
        if (static_cast<std::uint64_t>(content->Value.ul) > agreedKey) {
            change = ServerChange::kChanged;
        }
    } else if (IsSystemOrConnectionError(hr)) {
        *error = hr;
        change = ServerChange::kUnknown;
    }
    MAPIFreeBuffer(content);
    return change;
}

HRESULT FolderSyncObject::DeleteOnServer(const std::vector<std::vector<BYTE>>& ids) {
    LPENTRYLIST list = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(sizeof(ENTRYLIST) + ids.size() * sizeof(SBinary)),
                                  reinterpret_cast<void**>(&list)))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    list->cValues = static_cast<ULONG>(ids.size());
    list->lpbin = reinterpret_cast<SBinary*>(list + 1);
    for (std::size_t k = 0; k < ids.size(); ++k) {
        list->lpbin[k].cb = static_cast<ULONG>(ids[k].size());
        list->lpbin[k].lpb = const_cast<BYTE*>(ids[k].data());
    }
    const HRESULT hr = remoteFolder->DeleteMessages(list, 0, nullptr, 0);
    MAPIFreeBuffer(list);
    return hr;
}

}  // namespace sorvan
