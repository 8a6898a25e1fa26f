// The step that carries the offline changes of an already synchronised message to the server:
// only the parts the message's offline records name travel (read flags, the changed properties,
// the recipients, or the whole message), a submission or its abort requested offline follows,
// and the parts' modification ids advance only where the local copy was in step with the server.
// A property or part the server changed meanwhile to another value than the local one is a
// conflict: the server's version is kept first as a conflict copy, then the local edit wins.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/folder_sync/folder_sync_conflicts.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/looked_up.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/message_digests.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/transform/offline_transformers.h"
#include "mapi/offline/transform/sync_props.h"
#include "mapi/offline/transform/sync_tag_lists.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/named_prop_tag.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/crash_point.h"

namespace sorvan {

// Takes queued edits of local messages to their server counterparts, handling at most one message
// per call. The queue loop finds a usable local message, through an open wrapper or from the
// folder, and hands it to a second method. That one opens the counterpart, takes the recorded
// changes, sends them, saves the server copy, then updates records, ids and digests on the local
// message. Before edits overwrite the server, a third method compares digests or ids and keeps a
// conflict copy where needed. Parts that fail to travel return to the message's records, since the
// queue entry goes either way.
std::vector<std::pair<ULONG, ULONG>> AdvanceModificationIds(const ModificationIds& ids) {
    std::vector<std::pair<ULONG, ULONG>> out;
    const auto& [oldServerMod, oldServerSid] = ids.oldServer;
    const auto& [newServerMod, newServerSid] = ids.newServer;
    // The properties id moves forward only if the local id equalled the server's id before the
    // upload. With server 10 to 11 and local 10, the result is 11. With local 9 nothing is
    // written, so the local copy still shows that it missed a server change.
    if (oldServerMod && newServerMod && *oldServerMod != *newServerMod && ids.oldLocal[0] &&
        *ids.oldLocal[0] == *oldServerMod) {
        out.emplace_back(PR_PROPS_MODIFICATION_ID, *newServerMod);
    }
    // One server id stands against three local part ids, and each part is judged by itself. With
    // the server going from 20 to 21 and local recipients 20, body 19 and attachments 20,
    // recipients and attachments advance to 21 while the body stays at 19.
    if (oldServerSid && newServerSid && *oldServerSid != *newServerSid) {
        constexpr ULONG kSidTags[3] = {PR_RCPT_MODIFICATION_ID, PR_BODY_MODIFICATION_ID,
                                       PR_ATTACH_MODIFICATION_ID};
        // The offset 1 + part relies on oldLocal holding properties, recipients, body and
        // attachments in that order, and on kSidTags following the same order for the last three.
        // Changing one list without the other would stamp an id on the wrong part.
        for (int part = 0; part < 3; ++part) {
            if (ids.oldLocal[1 + part] && *ids.oldLocal[1 + part] == *oldServerSid) {
                out.emplace_back(kSidTags[part], *newServerSid);
            }
        }
    }
    return out;
}

namespace upload_modified {

using Bytes = std::vector<BYTE>;
using OptionalId = std::optional<ULONG>;

// MAPI takes entry ids through non-const pointers, hence the cast. The result points into the
// vector, so the vector must outlive the call and stay unmodified.
LPENTRYID AsEntryId(const Bytes& id) {
    return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data()));
}

// Only these answers mean the message is not there any more; anything else (busy, refused,
// short of memory) says nothing about it.
bool MeansGone(HRESULT hr) {
    return hr == MAPI_E_NOT_FOUND || hr == MAPI_E_INVALID_ENTRYID;
}

// Reads longs, each empty when missing; false when the object cannot be asked at all.
bool ReadIds(LPMAPIPROP object, std::initializer_list<ULONG> tags, OptionalId* out) {
    // SPropTagArray is a count followed by the tags, so a vector one element longer than the list
    // can be laid out as one. The caller's out array needs room for as many entries as there are
    // tags.
    std::vector<ULONG> list(tags);
    SPropTagArray* array = nullptr;
    std::vector<ULONG> storage(list.size() + 1);
    storage[0] = static_cast<ULONG>(list.size());
    std::copy(list.begin(), list.end(), storage.begin() + 1);
    array = reinterpret_cast<SPropTagArray*>(storage.data());
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const HRESULT hr = object->GetProps(array, 0, &count, &values);
    // On failure the out array is left untouched, so a caller that goes on regardless sees
    // whatever it held before.
    if (FAILED(hr)) {
        return false;
    }
    for (std::size_t k = 0; k < list.size(); ++k) {
        // GetProps still succeeds with a warning when some properties are missing, and returns
        // those entries with an error type in the tag. Comparing the full tag therefore turns a
        // missing property into an empty value instead of reading its error code as an id.
        out[k] = values != nullptr && k < count && values[k].ulPropTag == list[k]
                     ? OptionalId(values[k].Value.ul)
                     : std::nullopt;
    }
    MAPIFreeBuffer(values);
    return true;
}

// Used for log text only: an id of 5 gives name=5, and an empty one gives name=error.
std::string IdText(const char* name, const OptionalId& id) {
    return id ? std::string(name) + "=" + std::to_string(*id) : std::string(name) + "=error";
}

// The seven properties that make a local message the counterpart of a server message, and the
// digests agreed with it: they go when the server copy is gone and the message is new again.
SizedSPropTagArray<8> kCounterpartTags = {
    8,
    {PR_REMOTE_OBJECT_ENTRYID, PR_REMOTE_PARENT_ENTRYID, PR_OWNED_REMOTE_OBJECT, PR_RCPT_MODIFICATION_ID,
     PR_BODY_MODIFICATION_ID, PR_ATTACH_MODIFICATION_ID, PR_PROPS_MODIFICATION_ID, PR_AGREED_DIGESTS}};

// A tag array over a vector (count first).
struct TagArray {
    // Slot 0 holds the count and the tags follow, so two tags A and B are stored as 2, A, B. The
    // pointer from Get refers to this vector and is valid only while the struct lives.
    std::vector<ULONG> storage;
    explicit TagArray(const std::vector<ULONG>& tags) : storage(tags.size() + 1) {
        storage[0] = static_cast<ULONG>(tags.size());
        std::copy(tags.begin(), tags.end(), storage.begin() + 1);
    }
    LPSPropTagArray Get() { return reinterpret_cast<LPSPropTagArray>(storage.data()); }
};

}  // namespace upload_modified

namespace {
using Bytes = std::vector<BYTE>;
using OptionalId = std::optional<ULONG>;
}  // namespace

// Keeps the server's version at most once per state of the server message. The marker built from
// the remote id and the two server ids is looked up first, so a repeated pass over the same
// version finds the earlier copy. Any failure is returned, and the caller must then not overwrite
// the server.
HRESULT FolderSyncObject::KeepConflictCopy(const char* prefix, LPMESSAGE server, const Bytes& remoteId,
                                           ProfileContext* context) {
    OptionalId ids[2];
    if (!upload_modified::ReadIds(server, {PR_MESSAGE_MODIFICATION_ID, PR_MESSAGE_SID_MODIFICATION_ID},
                                  ids)) {
        ids[0] = ids[1] = std::nullopt;
    }
    // An id that could not be read enters the marker as 0. The marker stays the same for the same
    // inputs, which is what lets the lookup below recognise a copy from an earlier pass.
    const Bytes marker = EncodeConflictSource({remoteId, ids[0].value_or(0), ids[1].value_or(0)});
    Bytes copy;
    HRESULT hr = FindConflictCopy(localFolder, marker, &copy);
    // Only a definite not-found leads to a new copy. Another lookup error falls through to the
    // failure return, because making a copy then could duplicate one that exists.
    if (hr == MAPI_E_NOT_FOUND) {
        hr = MakeConflictCopy(localFolder, server, marker, context, &copy);
        if (SUCCEEDED(hr)) {
            LogInfo("%s: conflict copy MLEID=%08X made of the server's version", prefix,
                    HashEntryId(static_cast<ULONG>(copy.size()), copy.data()));
            CountSyncedMessages(context, SyncCount::kConflictCopy);
        }
    } else if (SUCCEEDED(hr)) {
        LogDebug("%s: conflict copy MLEID=%08X made earlier", prefix,
                 HashEntryId(static_cast<ULONG>(copy.size()), copy.data()));
    }
    if (FAILED(hr)) {
        LogError("%s: unable to keep the server's version as a conflict copy: %s", prefix,
                 FormatResult(hr).Text());
        return hr;
    }
    // The copy is a local message of its own and has to be queued as new. This runs for an earlier
    // copy as well, so one that has no counterpart yet is queued again, while one already in the
    // id map is left alone.
    if (!eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(copy.size()), copy.data())) {
        (void)localNewMsg.Add(static_cast<ULONG>(copy.size()), copy.data());
    }
    return S_OK;
}

// Returns true after one message has been processed or after too many messages could not be
// opened. It returns false when the queue holds nothing more to try, when uploading is denied, or
// when a folder is not open. False does not mean the queue is empty: skipped entries stay in it.
bool FolderSyncObject::UploadModifiedMsg(MsgStoreSyncJob* job) {
    const FormattedString4096 header(
        "[FLEID=%08X; FREID=%08X] uploadModifiedMsg(%p, size(localModifiedMsg)=%u)", GetLocalShortId(),
        GetRemoteShortId(), static_cast<void*>(this), static_cast<unsigned>(localModifiedMsg.Count()));
    if (localReadOnly) {
        LogDebug("%s: upload denied; remoteReadOnly=%s; localReadOnly=%s", header.Text(),
                 YesNo(remoteReadOnly), YesNo(localReadOnly));
        localModifiedMsg.Clear();
        return false;
    }
    if (localModifiedMsg.Count() == 0) {
        LogDebug("%s: localModifiedMsg is empty", header.Text());
        return false;
    }
    if (localFolder == nullptr || remoteFolder == nullptr) {
        return false;  // not opened: the queue waits for the next call
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepUploadModifiedMsg);
    ProfileContext* context = job != nullptr ? job->Context() : nullptr;
    // Counts failed opens within this call only; it starts again at zero with the next one.
    int unreachable = 0;
    // The loop header has no increment on purpose. Removing an entry moves the next one into the
    // same index, so index grows only past entries that stay. With A, B, C queued, dropping A
    // leaves B at 0; if B is skipped, index becomes 1 and C is next.
    for (std::int32_t index = 0;;) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        if (index >= localModifiedMsg.Count() || FAILED(localModifiedMsg.GetAt(index, &size, &bytes))) {
            LogDebug("%s: no more entries in localModifiedMsg", header.Text());
            return false;
        }
        // A copy of the id is taken because it is still needed when the entry is being removed
        // from the queue, and for the signal and the upload in between.
        const Bytes local(bytes, bytes + size);
        LookedUp mapped;
        // An entry without a mapped counterpart cannot be uploaded as a modification, so it leaves
        // the queue. The test is for exactly S_OK, so a success code that is not S_OK also counts
        // as not found.
        if (eidMap.Lookup(EntryIdSide::kLocal, size, bytes, &mapped.size, &mapped.bytes) != S_OK ||
            mapped.bytes == nullptr) {
            (void)localModifiedMsg.RemoveAt(index);
            continue;
        }
        const Bytes remote(mapped.bytes, mapped.bytes + mapped.size);
        const FormattedString4096 prefix(
            "[FLEID=%08X; FREID=%08X; MLEID=%08X; MREID=%08X] uploadModifiedMsg(%p, "
            "size(localModifiedMsg)=%u)",
            GetLocalShortId(), GetRemoteShortId(), HashEntryId(size, bytes),
            HashEntryId(static_cast<ULONG>(remote.size()), remote.data()), static_cast<void*>(this),
            static_cast<unsigned>(localModifiedMsg.Count()));

        WrapperRef first;
        MapiMessagePtr message;
        HRESULT opened = MAPI_E_NOT_FOUND;
        bool allUnsaved = false;
        bool hadWrappers = false;
        if (context != nullptr) {
            // The entry id stays locked while the open wrappers are listed and one is chosen.
            // Every path through this block must reach the unlock at its end.
            context->LockEntryId(size, bytes);
            std::vector<WrapperRef> open;
            context->GetOpenObjects(size, bytes, &open);
            hadWrappers = !open.empty();
            // Last registered first: the latest wrapper without unsaved changes serves.
            auto chosen = std::find_if(open.begin(), open.end(),
                                       [](const WrapperRef& ref) { return !ref->HasUnsavedModProps(); });
            if (hadWrappers && chosen == open.end()) {
                allUnsaved = true;
            } else if (hadWrappers) {
                // A wrapper of another kind, or one without an offline message, ends as
                // MAPI_E_INVALID_OBJECT. That code is not among those meaning the message is gone,
                // so the entry stays queued and no deletion is reported.
                auto* wrapper = dynamic_cast<CMessageWrapper*>(chosen->Get());
                LPMESSAGE pst = wrapper != nullptr ? wrapper->Offline() : nullptr;
                void* asked = nullptr;
                opened = pst == nullptr ? MAPI_E_INVALID_OBJECT : pst->QueryInterface(IID_IMessage, &asked);
                if (SUCCEEDED(opened) && asked != nullptr) {
                    opened = message.FromMessage(static_cast<LPMESSAGE>(asked), false, true);
                    // The chosen reference is moved out of the list, so this wrapper stays alive
                    // after the list is cleared. It later serves as the place where the records of
                    // all open wrappers are gathered.
                    first = std::move(*chosen);
                } else if (SUCCEEDED(opened)) {
                    opened = MAPI_E_INVALID_OBJECT;
                }
                if (FAILED(opened)) {
                    LogError("%s: unable to query message interface: %s", prefix.Text(),
                             FormatResult(opened).Text());
                }
            }
            // The remaining references are dropped while the id is still locked, before the
            // unlock.
            open.clear();
            context->UnlockEntryId(size, bytes);
        }
        // Each open wrapper holds edits not yet saved, so the stored message is still in flux. The
        // entry is passed over but kept, and a later entry may be handled in this call.
        if (allUnsaved) {
            LogDebug("%s: all open wrappers have uncommited changes", prefix.Text());
            ++index;
            continue;
        }
        // With no wrapper open, the message is opened straight from the folder, writable because
        // ids and records are stamped on it later. The listeners get the closed signal even if
        // this open fails.
        if (!hadWrappers) {
            opened =
                message.OpenFromFolder(localFolder, size, upload_modified::AsEntryId(local), MAPI_MODIFY);
            if (FAILED(opened)) {
                LogError("%s: unable to open local message: %s", prefix.Text(), FormatResult(opened).Text());
            }
            if (job != nullptr) {
                // The signal carries raw pointers into local, remote and the folder's own ids.
                // They are valid for the duration of the notification because those buffers
                // outlive it.
                SyncObjectSignal signal;
                signal.kind = kSyncObjectClosed;
                signal.messageLocalSize = size;
                signal.messageLocal = local.data();
                signal.messageRemoteSize = static_cast<ULONG>(remote.size());
                signal.messageRemote = remote.data();
                signal.folderLocalSize = static_cast<ULONG>(localEntryId_.size());
                signal.folderLocal = localEntryId_.data();
                signal.folderRemoteSize = static_cast<ULONG>(remoteEntryId_.size());
                signal.folderRemote = remoteEntryId_.data();
                job->NotifyListeners(signal);
            }
        }
        if (FAILED(opened)) {
            if (!upload_modified::MeansGone(opened)) {
                // A busy or refusing store says nothing about the message: a later round tries again.
                LogWarning("%s: kept in localModifiedMsg - local message not reachable now: %s",
                           prefix.Text(), FormatResult(opened).Text());
                ++index;
            } else {
                LogError(
                    "%s: removed from localModifiedMsg and added to localDelMsg - local message gone: %s",
                    prefix.Text(), FormatResult(opened).Text());
                // The message is gone locally, so the deletion is registered with both ids before
                // the queue entry goes. Index is not advanced, as the next entry slides into this
                // place.
                LocalMsgDeleted(size, local.data(), static_cast<ULONG>(remote.size()), remote.data());
                (void)localModifiedMsg.Remove(size, local.data());
            }
            // Both kinds of failure count, whether the entry was kept or removed. The limit itself
            // is still tolerated; the first failure beyond it ends the call with true, so entries
            // further on wait for another call.
            if (++unreachable > kUploadOpenFailureLimit) {
                LogDebug("%s: too many messages open", header.Text());
                return true;
            }
            continue;
        }
        // This returns nothing, and the entry is removed whatever happened inside. Work that did
        // not get through survives only in the message's offline records and in uploadError, so
        // every failure path in there has to keep one of them.
        UploadModifiedOne(prefix.Text(), job, context, local, remote, message, first);
        (void)localModifiedMsg.Remove(size, local.data());
        return true;
    }
}

// The order of steps matters. Ids are read before anything is copied, records are taken before
// sending, the server is saved before records are written back, and ids and digests come last
// because they describe what the server then holds. If first is empty, no wrapper is open and a
// temporary one holds the records.
void FolderSyncObject::UploadModifiedOne(const char* prefix, MsgStoreSyncJob* job, ProfileContext* context,
                                         const Bytes& local, const Bytes& remote, MapiMessagePtr& message,
                                         WrapperRef& first) {
    const ULONG localSize = static_cast<ULONG>(local.size());
    // The counterpart's identity on the local message.
    {
        SizedSPropTagArray<2> tags = {2, {PR_REMOTE_OBJECT_ENTRYID, PR_REMOTE_PARENT_ENTRYID}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        const HRESULT read = message.Get()->GetProps(tags.AsTagArray(), 0, &count, &values);
        // S_OK means both properties were returned; one missing gives a warning code and both
        // checks fail. The tag test comes before the comparison so that the binary value is read
        // only when it is really there.
        const bool objectOk = read == S_OK && count == 2 && values[0].ulPropTag == PR_REMOTE_OBJECT_ENTRYID &&
                              CompareEntryIds(values[0].Value.bin.cb, values[0].Value.bin.lpb,
                                              static_cast<ULONG>(remote.size()), remote.data()) == 0;
        const bool parentOk =
            read == S_OK && count == 2 && values[1].ulPropTag == PR_REMOTE_PARENT_ENTRYID &&
            CompareEntryIds(values[1].Value.bin.cb, values[1].Value.bin.lpb,
                            static_cast<ULONG>(remoteEntryId_.size()), remoteEntryId_.data()) == 0;
        MAPIFreeBuffer(values);
        if (!objectOk || !parentOk) {
            LogDebug("%s: invalid or missing remote entry ids; written again", prefix);
            // Without a profile context ownership cannot be asked, and the counterpart is then
            // treated as owned.
            const bool owned = context == nullptr ||
                               context->IsOwnStoreEntryId(static_cast<ULONG>(remote.size()), remote.data());
            SPropValue stamp[3] = {};
            stamp[0].ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
            stamp[0].Value.bin = {static_cast<ULONG>(remote.size()), const_cast<BYTE*>(remote.data())};
            stamp[1].ulPropTag = PR_REMOTE_PARENT_ENTRYID;
            stamp[1].Value.bin = {static_cast<ULONG>(remoteEntryId_.size()), remoteEntryId_.data()};
            stamp[2].ulPropTag = PR_OWNED_REMOTE_OBJECT;
            stamp[2].Value.b = static_cast<unsigned short>(owned);
            if (const HRESULT hr = message.Get()->SetProps(3, stamp, nullptr); FAILED(hr)) {
                LogError("%s: unable to set sync properties: %s", prefix, FormatResult(hr).Text());
            }
            message.SetChanged(true);
        }
    }

    const char* access = remoteReadOnly ? "read-only" : "read-write";
    MapiMessagePtr server;
    // A read-only remote folder is opened without MAPI_MODIFY. The failures are sorted into three
    // cases: connection trouble, message gone, and anything else, and only the second one changes
    // what the local message is.
    if (const HRESULT hr =
            server.OpenFromFolder(remoteFolder, static_cast<ULONG>(remote.size()),
                                  upload_modified::AsEntryId(remote), remoteReadOnly ? 0 : MAPI_MODIFY);
        FAILED(hr)) {
        if (IsSystemOrConnectionError(hr)) {
            LogWarning(
                "%s: removed from localModifiedMsg - unable to %s open remote message: system or connection "
                "error %s",
                prefix, access, FormatResult(hr).Text());
            if (context != nullptr) {
                context->NoteConnectionState(false);
            }
            // The queue entry is removed by the caller even now. The flag records that the upload
            // is unfinished, while the offline records have not been taken yet and remain on the
            // message.
            uploadError = true;
        } else if (upload_modified::MeansGone(hr)) {
            // Deleted on the server while edited here: the edit wins and the message goes up again
            // as a new one (its counterpart's identity dropped).
            HRESULT demoted =
                message.Get()->DeleteProps(upload_modified::kCounterpartTags.AsTagArray(), nullptr);
            // The identity is deleted and saved before the id map and the new-message queue are
            // touched. If either step fails, the mapping stays as it was and the message is not
            // queued as new while still carrying its old counterpart.
            if (SUCCEEDED(demoted)) {
                demoted = message.Get()->SaveChanges(KEEP_OPEN_READWRITE);
            }
            // Clearing the mark keeps the save at the end of this branch from running: the message
            // was either just saved, or its demotion failed and should not be written half done.
            message.SetChanged(false);
            if (FAILED(demoted)) {
                LogWarning(
                    "%s: removed from localModifiedMsg - remote message gone: %s; unable to make the local "
                    "message new: %s",
                    prefix, FormatResult(hr).Text(), FormatResult(demoted).Text());
                uploadError = true;  // the next scan finds it again
            } else {
                (void)eidMap.Remove(EntryIdSide::kLocal, localSize, local.data());
                (void)localNewMsg.Add(localSize, local.data());
                LogWarning(
                    "%s: removed from localModifiedMsg - remote message gone: %s; added to localNewMsg",
                    prefix, FormatResult(hr).Text());
            }
        } else {
            // Refused or busy: the message is still there; its offline records stay for a later pass.
            LogWarning("%s: unable to %s open remote message: %s; kept for a later pass", prefix, access,
                       FormatResult(hr).Text());
            uploadError = true;
        }
        // The identity stamped above is saved even though the server message could not be opened,
        // so that repair does not have to be made again.
        if (message.Changed()) {
            (void)message.Get()->SaveChanges(KEEP_OPEN_READWRITE);
            message.SetChanged(false);
        }
        return;
    }

    // The ids before any copy.
    OptionalId oldServer[2];
    // The order follows the tag list below: properties, recipients, body, attachments. Both the id
    // advance and the conflict check index this array by position.
    OptionalId oldLocal[4];
    const bool oldServerRead = upload_modified::ReadIds(
        server.Get(), {PR_MESSAGE_MODIFICATION_ID, PR_MESSAGE_SID_MODIFICATION_ID}, oldServer);
    const bool oldLocalRead = upload_modified::ReadIds(message.Get(),
                                                       {PR_PROPS_MODIFICATION_ID, PR_RCPT_MODIFICATION_ID,
                                                        PR_BODY_MODIFICATION_ID, PR_ATTACH_MODIFICATION_ID},
                                                       oldLocal);

    // Every open wrapper's records gathered into the first one.
    GenericWrapper* temporary = nullptr;
    // No wrapper was open, so one is created over the message just to read and write its offline
    // records. It is released at the very end, after its last use.
    if (first.Get() == nullptr) {
        temporary = new GenericWrapper(message.Get());
    }
    GenericWrapper* into = first.Get() != nullptr ? first.Get() : temporary;
    // Leaves out the gathering wrapper so that it is never merged into itself. The result holds
    // plain pointers, so it may be used only while the list of references it was built from is
    // alive.
    const auto othersOf = [&](std::vector<WrapperRef>& open) {
        std::vector<GenericWrapper*> others;
        for (WrapperRef& ref : open) {
            if (ref.Get() != into) {
                others.push_back(ref.Get());
            }
        }
        return others;
    };
    // Several open wrappers on one message can each hold part of the edits. Under the entry lock
    // their actions and tags are added to the first wrapper, so that the single take below sees
    // them all.
    if (context != nullptr && first.Get() != nullptr) {
        context->LockEntryId(localSize, local.data());
        std::vector<WrapperRef> open;
        context->GetOpenObjects(localSize, local.data(), &open);
        for (GenericWrapper* other : othersOf(open)) {
            LPSPropTagArray tags = nullptr;
            ULONG actions = 0;
            // A wrapper whose records cannot be read is skipped with a log line, and the others
            // are still gathered.
            if (const HRESULT hr = other->TakeModifiedProps(&tags, &actions, true, true); FAILED(hr)) {
                LogError("%s: error reading open wrapper modified properties: %s", prefix,
                         FormatResult(hr).Text());
                continue;
            }
            if (actions != 0) {
                into->AddOfflineActions(actions);
            }
            if (tags != nullptr) {
                into->AddModifiedPropTags(tags);
            }
            MAPIFreeBuffer(tags);
        }
        open.clear();
        context->UnlockEntryId(localSize, local.data());
    }

    // From here on the recorded work is held in actions and changed. Each step below that fails
    // must hand its share back to the wrapper, or the edit would no longer be known as pending.
    LPSPropTagArray takenTags = nullptr;
    ULONG actions = 0;
    const HRESULT taken = into->TakeModifiedProps(&takenTags, &actions, true, false);
    std::vector<ULONG> changed;
    for (ULONG k = 0; takenTags != nullptr && k < takenTags->cValues; ++k) {
        changed.push_back(takenTags->aulPropTag[k]);
    }
    MAPIFreeBuffer(takenTags);
    // What the copies could not carry goes back to the records.
    const auto putBackTags = [&](const std::vector<ULONG>& tags) {
        if (!tags.empty()) {
            into->AddModifiedPropTags(static_cast<ULONG>(tags.size()), tags.data());
        }
    };

    // True when the wrapper's records have to be written to the message again, because something
    // was taken from them or put back.
    bool merge = actions != 0;
    unsigned agreeParts = 0;              // parts the server now holds as the local copy has them
    std::vector<ULONG> agreedServerTags;  // properties uploaded one by one (server tags)
    bool serverReleased = false;
    bool fullUploaded = false;  // SyncUploadMsg agreed the digests itself
    // Without the records nobody can tell which parts changed, so the whole message is
    // synchronised instead: down from the server when the remote side is read-only, up to it
    // otherwise.
    if (FAILED(taken)) {
        if (remoteReadOnly) {
            LogError(
                "%s: error reading first wrapper modified properties: %s; syncDownloadMsg(%08X) because "
                "remoteReadOnly",
                prefix, FormatResult(taken).Text(), static_cast<unsigned>(syncType));
            message.SetChanged(false);
            if (const HRESULT hr = SyncDownloadMsg(server, message, kSyncEverything, context, nullptr);
                FAILED(hr)) {
                LogError("%s: sync error: %s", prefix, FormatResult(hr).Text());
                uploadError = true;
            }
        } else {
            LogError("%s: error reading first wrapper modified properties: %s; syncUploadMsg", prefix,
                     FormatResult(taken).Text());
            server.SetChanged(false);
            if (const HRESULT hr = SyncUploadMsg(message, server, context, false); FAILED(hr)) {
                LogError("%s: sync error: %s", prefix, FormatResult(hr).Text());
                uploadError = true;
            }
        }
    } else {
        // The local tags as the server names them (named properties mapped by name).
        const SyncTagList& excluded = MessageModifiedExcludeTags();
        // The two lists run in parallel: position k in both is the same property, once under its
        // local tag and once under its server tag. ResolveConflicts depends on this to get from a
        // server tag back to the local one.
        std::vector<ULONG> uploadTags;
        std::vector<ULONG> serverTags;
        for (ULONG tag : changed) {
            if (excluded.ContainsId(tag)) {
                continue;
            }
            ULONG onServer = tag;
            // Property ids from 0x8000 up are named properties, whose numbers are assigned per
            // store. A local 0x8005001F may carry another number on the server, so it is mapped by
            // name; 0x0037001F is fixed and keeps its tag.
            if (PROP_ID(tag) >= 0x8000) {
                (void)TryMapNamedPropTag(tag, message.Get(), server.Get(), &onServer);
            }
            uploadTags.push_back(tag);
            serverTags.push_back(onServer);
        }
        // Tested on changed and not on uploadTags, because excluded tags were taken from the
        // records too. If only excluded tags were recorded, nothing is sent but the records still
        // have to be saved.
        if (!changed.empty()) {
            merge = true;
        }

        bool keepGoing = true;
        // The check is made only when properties, recipients or the whole message would overwrite
        // something on a writable server. Read flags or a submission alone do not trigger it.
        if (!remoteReadOnly &&
            (!uploadTags.empty() ||
             (actions & (GenericWrapper::MESSAGE_FULL_SYNC | GenericWrapper::MESSAGE_RCPT_SYNC)) != 0)) {
            keepGoing = ResolveConflicts(prefix, context, message, server, remote, actions, uploadTags,
                                         serverTags, oldServer, oldLocal);
            if (!keepGoing) {
                // Nothing goes up before the server's version is safe: the records wait for a
                // later pass.
                putBackTags(changed);
                into->AddOfflineActions(actions);
                uploadError = true;
            }
        }

        // The upload of read flags is tried even on a read-only remote folder. If it fails there,
        // the server's flags are taken over locally; the action goes back to the records only when
        // no direction worked.
        if (keepGoing && (actions & GenericWrapper::MESSAGE_READ_FLAGS_SYNC) != 0) {
            if (const HRESULT hr = SyncReadFlags(message, server, true); SUCCEEDED(hr)) {
                LogDebug("%s: syncReadFlags upload succeeded", prefix);
                message.SetChanged(true);
            } else if (remoteReadOnly) {
                LogWarning("%s: syncReadFlags upload failed: %s; try syncReadFlags download", prefix,
                           FormatResult(hr).Text());
                if (const HRESULT down = SyncReadFlags(server, message, false); SUCCEEDED(down)) {
                    LogDebug("%s: syncReadFlags download succeeded", prefix);
                    message.SetChanged(true);
                } else {
                    LogWarning("%s: syncReadFlags download failed: %s", prefix, FormatResult(down).Text());
                    into->AddOfflineActions(GenericWrapper::MESSAGE_READ_FLAGS_SYNC);
                }
            } else {
                LogWarning("%s: syncReadFlags upload failed: %s", prefix, FormatResult(hr).Text());
                into->AddOfflineActions(GenericWrapper::MESSAGE_READ_FLAGS_SYNC);
            }
        }
        // A full sync covers properties and recipients, so the piecewise branch is the alternative
        // to it and never runs in the same pass.
        if (keepGoing && (actions & GenericWrapper::MESSAGE_FULL_SYNC) != 0) {
            if (remoteReadOnly) {
                const HRESULT hr = SyncDownloadMsg(server, message, kSyncEverything, context, nullptr);
                message.SetChanged(false);
                if (FAILED(hr)) {
                    LogWarning("%s: full sync SyncDownloadMsg(syncType=%08X) failed: %s", prefix,
                               static_cast<unsigned>(syncType), FormatResult(hr).Text());
                    into->AddOfflineActions(GenericWrapper::MESSAGE_FULL_SYNC);
                } else {
                    LogDebug("%s: full sync SyncDownloadMsg(syncType=%08X) succeeded", prefix,
                             static_cast<unsigned>(syncType));
                }
            } else {
                const bool submit = (actions & GenericWrapper::MESSAGE_SUBMITED) != 0;
                const HRESULT hr = SyncUploadMsg(message, server, context, submit);
                // The submission went along with the full upload, so its bit is cleared here. Left
                // in place, it would make the submission step below submit the message a second
                // time.
                actions &= ~GenericWrapper::MESSAGE_SUBMITED;
                server.SetChanged(false);
                if (FAILED(hr)) {
                    LogWarning("%s: full sync SyncUploadMsg(submit=%s) failed: %s", prefix,
                               YesNo(submit), FormatResult(hr).Text());
                    // Both requests go back together. The submit bit was cleared from actions
                    // above, so the saved copy in submit is what restores it.
                    into->AddOfflineActions(GenericWrapper::MESSAGE_FULL_SYNC |
                                            (submit ? GenericWrapper::MESSAGE_SUBMITED : 0));
                    putBackTags(changed);
                } else {
                    LogDebug("%s: full sync SyncUploadMsg(submit=%s) succeeded", prefix,
                             YesNo(submit));
                    fullUploaded = true;
                }
            }
        } else if (keepGoing) {
            if (!uploadTags.empty()) {
                upload_modified::TagArray only(uploadTags);
                HRESULT hr = S_OK;
                // On a read-only remote folder the direction turns round: the server's values for
                // the changed properties replace the local edits, and the local message is the one
                // marked as changed.
                if (remoteReadOnly) {
                    VynToOfflineTransformer transformer(context, false);
                    hr = ::sorvan::SyncProps(server.Get(), message.Get(), &transformer, excluded.Array(),
                                             only.Get(), false, false, true);
                    message.SetChanged(true);
                } else {
                    OfflineToVynTransformer transformer(context, false);
                    hr = ::sorvan::SyncProps(message.Get(), server.Get(), &transformer, excluded.Array(),
                                             only.Get(), false, false, false);
                    server.SetChanged(true);
                }
                const char* direction = remoteReadOnly ? "download" : "upload";
                if (FAILED(hr)) {
                    LogWarning("%s: %u properties sync %s failed: %s", prefix,
                               static_cast<unsigned>(changed.size()), direction, FormatResult(hr).Text());
                    putBackTags(changed);
                } else {
                    LogDebug("%s: %u properties sync %s succeeded", prefix,
                             static_cast<unsigned>(changed.size()), direction);
                    // Only an upload makes the server hold the local values. The server tags are
                    // remembered so that digests can be agreed for just these properties, even if
                    // the rest of the message was not in step.
                    if (!remoteReadOnly) {
                        agreedServerTags = serverTags;
                    }
                }
            }
            if ((actions & GenericWrapper::MESSAGE_RCPT_SYNC) != 0) {
                const char* direction = remoteReadOnly ? "download" : "upload";
                // The first argument is the source and the second the target, so swapping them
                // turns an upload into a download.
                const HRESULT hr = remoteReadOnly ? SyncRecipientTable(server, message, context)
                                                  : SyncRecipientTable(message, server, context);
                if (SUCCEEDED(hr)) {
                    LogDebug("%s: rcpt sync %s succeeded", prefix, direction);
                    (remoteReadOnly ? message : server).SetChanged(true);
                    if (!remoteReadOnly) {
                        agreeParts |= kAgreeRecipients;
                    }
                } else {
                    LogWarning("%s: rcpt sync %s failed: %s", prefix, direction, FormatResult(hr).Text());
                    into->AddOfflineActions(GenericWrapper::MESSAGE_RCPT_SYNC);
                }
            }
        }
        // Reached only if the full sync did not already consume the submit bit. The message is
        // sent whole with the submit flag, and on failure the request returns to the records.
        if (keepGoing && (actions & GenericWrapper::MESSAGE_SUBMITED) != 0) {
            if (const HRESULT hr = SyncUploadMsg(message, server, context, true); SUCCEEDED(hr)) {
                LogDebug("%s: remote msg submited; call OfflineObjectSubmitted", prefix);
                server.SetChanged(false);
                (void)remoteModifiedMsg.Add(localSize, local.data());
            } else {
                LogWarning("%s: remote msg submit failed: %s", prefix, FormatResult(hr).Text());
                into->AddOfflineActions(GenericWrapper::MESSAGE_SUBMITED);
            }
        } else if (keepGoing && (actions & GenericWrapper::MESSAGE_SUBMIT_ABORTED) != 0) {
            // The server message is saved if changed and then let go before the store is asked to
            // abort the submission.
            if (server.Changed()) {
                (void)server.Get()->SaveChanges(0);
                server.SetChanged(false);
            }
            (void)server.Reset();
            // From here the server object must not be used. The flag makes the later save, the id
            // update and the digest step pass it by.
            serverReleased = true;
            // Without a job or a remote store the result is MAPI_E_NOT_INITIALIZED, which lands in
            // the last branch below, so the abort request is kept.
            IMsgStore* store = job != nullptr ? job->RemoteStore() : nullptr;
            const HRESULT hr = store == nullptr ? MAPI_E_NOT_INITIALIZED
                                                : store->AbortSubmit(static_cast<ULONG>(remote.size()),
                                                                     upload_modified::AsEntryId(remote), 0);
            if (SUCCEEDED(hr)) {
                LogDebug("%s: remote msg submit aborted", prefix);
            } else if (hr == MAPI_E_NOT_IN_QUEUE) {
                // The message is not in the queue, so there is nothing left to abort. The request
                // is not put back, since repeating it would bring the same answer.
                LogWarning("%s: remote msg abort submit failed: %s; not queued on the server", prefix,
                           FormatResult(hr).Text());
            } else {
                // The user's abort stays until the server has heard it.
                LogWarning("%s: remote msg abort submit failed: %s; kept for a later pass", prefix,
                           FormatResult(hr).Text());
                into->AddOfflineActions(GenericWrapper::MESSAGE_SUBMIT_ABORTED);
            }
        }
    }
    // The server keeps nothing it did not save: what went into the unsaved copy goes back to the
    // records, for a later pass.
    if (!serverReleased && server.Changed()) {
        // The object is kept open for writing because its new modification ids and digests are
        // read from it further down.
        if (const HRESULT hr = server.Get()->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
            LogWarning("%s: error saving changes to remote msg: %s; changes kept for a later pass", prefix,
                       FormatResult(hr).Text());
            // The tag list is non-empty only if the property upload had succeeded. If that upload
            // had failed, its tags were already put back at that point and are not added twice.
            if (!agreedServerTags.empty()) {
                putBackTags(changed);
            }
            if ((agreeParts & kAgreeRecipients) != 0) {
                into->AddOfflineActions(GenericWrapper::MESSAGE_RCPT_SYNC);
            }
            // The server does not hold the sent values, so nothing may count as agreed. Otherwise
            // the next comparison would take the old server values for a new change on the server.
            agreeParts = 0;
            agreedServerTags.clear();
            merge = true;
            uploadError = true;
        } else {
            CountSyncedMessages(job, SyncCount::kUploaded);
        }
        server.SetChanged(false);
    }
    // Writes what is still pending back to the message. The list of open wrappers is fetched again
    // under the lock, because the lock was released after the gathering and the set may have
    // changed since. With no wrapper open, the temporary one saves alone.
    if (merge) {
        HRESULT hr = S_OK;
        if (context != nullptr && first.Get() != nullptr) {
            context->LockEntryId(localSize, local.data());
            std::vector<WrapperRef> open;
            context->GetOpenObjects(localSize, local.data(), &open);
            const std::vector<GenericWrapper*> others = othersOf(open);
            hr = into->MergeAndSaveModProps(others, false);
            open.clear();
            context->UnlockEntryId(localSize, local.data());
        } else {
            hr = into->SaveModProps(false);
        }
        if (FAILED(hr)) {
            LogError("%s: error saving modified props: %s", prefix, FormatResult(hr).Text());
        }
        // Saving the records only marks the message here; the SaveChanges near the end is what
        // commits them together with the ids and digests.
        message.SetChanged(true);
    }
    // At this point the server copy has been saved, while the local message still lacks the new
    // ids and digests and its final save.
    win32::CrashPoint("upload-modified-saved");

    // The ids advance only where the local copy was in step (the conflict rule); the digests of
    // what the server now holds as the local copy has it are agreed.
    if (serverReleased) {
        LogDebug(
            "%s: removed from localModifiedMsg - no sync modification property needs update (remote msg "
            "closed)",
            prefix);
    } else if (!oldServerRead) {
        LogWarning("%s: removed from localModifiedMsg - unable to get original remoteModProps", prefix);
    } else if (!oldLocalRead) {
        LogWarning("%s: removed from localModifiedMsg - unable to get original localModProps", prefix);
    } else {
        OptionalId newServer[2];
        // Read from the same open object after its save, so a difference to oldServer shows that
        // the server's ids moved during this step.
        if (!upload_modified::ReadIds(
                server.Get(), {PR_MESSAGE_MODIFICATION_ID, PR_MESSAGE_SID_MODIFICATION_ID}, newServer)) {
            LogWarning("%s: removed from localModifiedMsg - unable to get new remoteModProps", prefix);
        } else {
            const std::string details = upload_modified::IdText("orgRemoteMsgModId", oldServer[0]) +
                                        upload_modified::IdText("orgRemoteMsgSIDModId", oldServer[1]) +
                                        upload_modified::IdText("orgLocalPropsModId", oldLocal[0]) +
                                        upload_modified::IdText("orgLocalRcptModId", oldLocal[1]) +
                                        upload_modified::IdText("orgLocalBodyModId", oldLocal[2]) +
                                        upload_modified::IdText("orgLocalAttachModId", oldLocal[3]) +
                                        upload_modified::IdText("newRemoteMsgModId", newServer[0]) +
                                        upload_modified::IdText("newRemoteMsgSIDModId", newServer[1]);
            ModificationIds ids;
            ids.oldServer = {oldServer[0], oldServer[1]};
            ids.oldLocal = {oldLocal[0], oldLocal[1], oldLocal[2], oldLocal[3]};
            ids.newServer = {newServer[0], newServer[1]};
            const std::vector<std::pair<ULONG, ULONG>> advanced = AdvanceModificationIds(ids);
            // The tag and value pairs become property values for a single SetProps call. An empty
            // list is normal: either the server's ids did not move, or the local copy was already
            // behind.
            std::vector<SPropValue> values;
            for (const auto& [tag, value] : advanced) {
                SPropValue v{};
                v.ulPropTag = tag;
                v.Value.ul = value;
                values.push_back(v);
                // A part whose id advances was in step before the upload, so its digest can be
                // agreed as a whole. If only the properties id advances, just kAgreeProps is added
                // to what the recipient upload may have set.
                agreeParts |= tag == PR_PROPS_MODIFICATION_ID  ? kAgreeProps
                              : tag == PR_RCPT_MODIFICATION_ID ? kAgreeRecipients
                              : tag == PR_BODY_MODIFICATION_ID ? kAgreeBody
                                                               : kAgreeAttachments;
            }
            if (values.empty()) {
                LogDebug(
                    "%s: removed from localModifiedMsg - no sync modification property needs update (%s)",
                    prefix, details.c_str());
            } else if (const HRESULT hr =
                           message.Get()->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
                       FAILED(hr)) {
                LogError(
                    "%s: removed from localModifiedMsg - error updating %u sync modfication properties: %s "
                    "(%s)",
                    prefix, static_cast<unsigned>(values.size()), FormatResult(hr).Text(), details.c_str());
            } else {
                LogDebug("%s: removed from localModifiedMsg - %u sync modification properties updated (%s)",
                         prefix, static_cast<unsigned>(values.size()), details.c_str());
                message.SetChanged(true);
            }
        }
    }
    // Digests need an open server copy that took the local edits. They are skipped when it was
    // released, when the remote side is read-only, or when the full upload has recorded them
    // itself.
    if (!serverReleased && !remoteReadOnly && !fullUploaded) {
        const unsigned whole = agreeParts;
        HRESULT hr = S_OK;
        if (whole != 0) {
            hr = AgreeDigests(server.Get(), message.Get(), whole);
        }
        // Agreement per property is the narrower fallback for a local copy that was behind. Only
        // the uploaded tags are agreed, so other properties changed on the server still differ
        // from the old digests and are noticed later. If the whole set was agreed, this would add
        // nothing.
        if (SUCCEEDED(hr) && (whole & kAgreeProps) == 0 && !agreedServerTags.empty()) {
            hr = AgreeDigests(server.Get(), message.Get(), kAgreeProps, &agreedServerTags);
        }
        if (FAILED(hr)) {
            LogWarning("%s: unable to record the agreed digests: %s", prefix, FormatResult(hr).Text());
        } else if (whole != 0 || !agreedServerTags.empty()) {
            message.SetChanged(true);
        }
    }
    // One final save commits the stamped identity, the records, the ids and the digests that were
    // marked as changed along the way.
    if (message.Changed()) {
        if (const HRESULT hr = message.Get()->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
            LogError("%s: error saving changes to local msg: %s", prefix, FormatResult(hr).Text());
        }
        message.SetChanged(false);
    }
    // Must stay after the records have been saved, because into points to this wrapper when no
    // other was open.
    if (temporary != nullptr) {
        temporary->Release();
    }
}

// Decides whether the upload may overwrite the server. True means there is no conflict, or the
// server's version has been kept. False means nothing may be sent, and the caller puts all records
// back. For a full upload it also brings server-only changes into the local message first. The
// lists localTags and serverTags must match position by position.
bool FolderSyncObject::ResolveConflicts(const char* prefix, ProfileContext* context, MapiMessagePtr& message,
                                        MapiMessagePtr& server, const Bytes& remote, ULONG actions,
                                        const std::vector<ULONG>& localTags,
                                        const std::vector<ULONG>& serverTags,
                                        const std::optional<ULONG> (&oldServer)[2],
                                        const std::optional<ULONG> (&oldLocal)[4]) {
    const bool full = (actions & GenericWrapper::MESSAGE_FULL_SYNC) != 0;
    const bool recipients = (actions & GenericWrapper::MESSAGE_RCPT_SYNC) != 0;
    MessageDigests agreed;
    // Digests that cannot be read are treated like digests that were never recorded, and the
    // coarser comparison of ids is used.
    const bool haveAgreed = SUCCEEDED(ReadAgreedDigests(message.Get(), &agreed));
    bool conflict = false;
    std::vector<ULONG> mergeDown;  // server-only changes a whole upload would overwrite
    bool recipientsDown = false;
    if (!haveAgreed) {
        // Without digests a moved id is all there is to go by.
        const bool propsMoved = !oldServer[0] || !oldLocal[0] || *oldServer[0] != *oldLocal[0];
        // A missing server id counts as moved, and the loop condition then keeps the body from
        // running, so the empty value is not dereferenced. One local part id that is missing or
        // different is enough to call it moved.
        bool sidMoved = !oldServer[1];
        for (int part = 1; part < 4 && !sidMoved; ++part) {
            sidMoved = !oldLocal[part] || *oldLocal[part] != *oldServer[1];
        }
        // A moved id matters only for what is about to be sent. With server id 12 against local
        // 10, changed properties make a conflict, but a change of recipients alone does not unless
        // the other id moved too.
        conflict = (propsMoved && (!localTags.empty() || full)) || (sidMoved && (recipients || full));
    } else {
        MessageDigests onServer;
        MessageDigests onLocal;
        // Without the server's digests it is unknown what an upload would overwrite, so the whole
        // pass is held back.
        if (FAILED(ComputeMessageDigests(server.Get(), &onServer))) {
            return false;
        }
        (void)ComputeMessageDigests(message.Get(), &onLocal);
        // A property whose server value moved away from the agreed one and differs from the
        // local value: both sides changed it.
        std::vector<ULONG> candidates = serverTags;
        // Body and attachments are compared only for a full upload, since the piecewise path sends
        // neither of them as a part. Recipients are compared when they were edited here, and a
        // full upload adds them below.
        unsigned parts = (recipients ? kAgreeRecipients : 0) | (full ? kAgreeBody | kAgreeAttachments : 0);
        if (full) {
            // Both lists are needed. A property added on the server appears only in its current
            // digests, while one removed there appears only in the agreed ones. Duplicates are
            // harmless here, as the tags to merge are made unique afterwards.
            for (const auto& [tag, crc] : onServer.props) {
                candidates.push_back(tag);
            }
            for (const auto& [tag, crc] : agreed.props) {
                candidates.push_back(tag);
            }
            parts |= kAgreeRecipients;
        }
        const DigestChanges moved = CompareDigests(agreed, onServer, candidates, parts);
        // Goes through the properties whose server value moved away from the agreed one. Those
        // also edited here are checked for conflict; the others can occur only in a full upload,
        // where the candidates go beyond the edited tags.
        for (ULONG tag : moved.tags) {
            const auto mine = std::find(serverTags.begin(), serverTags.end(), tag);
            if (mine == serverTags.end()) {
                mergeDown.push_back(tag);  // only the server changed it
                continue;
            }
            // The position in serverTags leads to the local tag of the same property, which
            // differs for named properties.
            const ULONG localTag = localTags[static_cast<std::size_t>(mine - serverTags.begin())];
            // Moving on both sides to the same value is no conflict. With an agreed digest of 5
            // and the server at 9, a local 9 passes while a local 7 makes a conflict.
            if (onLocal.Property(localTag) != onServer.Property(tag)) {
                conflict = true;
            }
        }
        // The order has to match the positions in MessageDigests::parts, since the same index is
        // used for the bit and for the digest.
        constexpr unsigned kPartBits[MessageDigests::kParts] = {kAgreeRecipients, kAgreeBody,
                                                                kAgreeAttachments};
        for (int part = 0; part < MessageDigests::kParts; ++part) {
            if ((moved.parts & kPartBits[part]) == 0) {
                continue;
            }
            // Recipients moved on the server while no recipient edit is recorded here, so they are
            // taken down instead of being called a conflict. Body and attachments have no such
            // record in actions, so for them a plain difference between the two sides counts as
            // one.
            if (kPartBits[part] == kAgreeRecipients && !recipients) {
                recipientsDown = true;
            } else if (onLocal.parts[part] != onServer.parts[part]) {
                conflict = true;
            }
        }
        std::sort(mergeDown.begin(), mergeDown.end());
        mergeDown.erase(std::unique(mergeDown.begin(), mergeDown.end()), mergeDown.end());
    }
    // The copy is made before any merge or upload, and only for a conflict. If it cannot be kept,
    // the upload is refused, because the server's version would then be lost.
    if (conflict && FAILED(KeepConflictCopy(prefix, server.Get(), remote, context))) {
        return false;
    }
    // A full upload replaces everything on the server, including properties only the server
    // changed. Taking those into the local copy first means they go back up unchanged. A failure
    // stops the upload, as going on would overwrite them with old local values.
    if (full && !mergeDown.empty()) {
        // The server's own changes come into the local copy before the whole of it goes up.
        upload_modified::TagArray only(mergeDown);
        VynToOfflineTransformer transformer(context, false);
        if (const HRESULT hr =
                ::sorvan::SyncProps(server.Get(), message.Get(), &transformer,
                                    MessageSyncExcludeTags().Array(), only.Get(), false, false, true);
            FAILED(hr)) {
            LogWarning("%s: unable to take the server's other changes first: %s", prefix,
                       FormatResult(hr).Text());
            return false;
        }
        message.SetChanged(true);
    }
    // The same reasoning holds for recipients: the server's table replaces the local one before
    // the whole message goes up, and a failure holds the upload back.
    if (full && recipientsDown) {
        if (const HRESULT hr = SyncRecipientTable(server, message, context); FAILED(hr)) {
            LogWarning("%s: unable to take the server's recipients first: %s", prefix,
                       FormatResult(hr).Text());
            return false;
        }
        message.SetChanged(true);
    }
    return true;
}

}  // namespace sorvan
