// The pairing of a server message that is a copy with the local copy the client made offline
// (localCopyMsg): the local copy takes the server copy's identity instead of being uploaded, or,
// when the client deleted it meanwhile, the server copy is queued for deletion.
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/offline/message_digests.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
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

// The four parts of a message whose modification ids the two sides keep apart.
struct Part {
    const char* name;
    ULONG localTag;          // the local copy's id of the part
    std::uint32_t syncBits;  // the sync type bits that synchronise the part
};
// The row order is part of the contract: CheckNewRemoteMsg reads the local ids back by row number,
// pairs each row with kAgreedOf by position, and treats row 0 as the one compared by its own pair
// of ids. A reordered or added row needs the same change in those places.
constexpr Part kParts[] = {
    {"Props", PR_PROPS_MODIFICATION_ID, 0x2},
    {"Rcpt", PR_RCPT_MODIFICATION_ID, 0x2},
    {"Body", PR_BODY_MODIFICATION_ID, 0x1 | 0x4},
    {"Attach", PR_ATTACH_MODIFICATION_ID, 0x8},
};

// Equality is left to CompareEntryIds rather than a byte comparison here; 0 is its answer for a
// match.
bool SameId(const Bytes& id, ULONG size, const BYTE* bytes) {
    return CompareEntryIds(static_cast<ULONG>(id.size()), id.data(), size, bytes) == 0;
}

// A long value of a GetProps answer, or `missing` when it is an error or another property.
ULONG LongOr(const SPropValue* values, ULONG count, ULONG index, ULONG tag, ULONG missing) {
    // GetProps keeps a place in its answer for each tag asked for and puts an error type in the
    // tag of a property it can't give, so comparing the whole tag rejects it. Null and the count
    // are tested first, which lets a failed read be passed as (null, 0).
    return values != nullptr && index < count && values[index].ulPropTag == tag ? values[index].Value.ul
                                                                                : missing;
}

}  // namespace

// Looks in localCopyMsg for an entry made from the same source as the server message. True means
// the message is dealt with, by pairing or by a queued deletion, even if a step of the pairing
// failed and was logged. False means no local copy claims it; then localSource, when given,
// receives the offline id of the source message, or is emptied if there is none. The two early
// returns, before the source is known, leave localSource untouched. The caller keeps ownership of
// remote.
bool FolderSyncObject::CheckNewRemoteMsg(IMessage* remote, ULONG remoteSize, const BYTE* remoteId,
                                         MsgStoreSyncJob* job, std::vector<BYTE>* localSource) {
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepCheckNewRemoteMsg);
    ProfileContext* context = job != nullptr ? job->Context() : nullptr;
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X; MREID=%08X] checkNewRemoteMsg(%p)",
                                     GetLocalShortId(), GetRemoteShortId(), HashEntryId(remoteSize, remoteId),
                                     static_cast<void*>(this));
    // The answer is read by position below: 0 is the source's entry id, 1 and 2 the source's
    // modification ids, 3 and 4 the ids of the copy itself.
    SizedSPropTagArray<5> remoteTags = {
        5,
        {PR_SOURCE_ENTRYID, PR_SOURCE_MODIFICATION_ID, PR_SOURCE_SID_MODIFICATION_ID,
         PR_MESSAGE_MODIFICATION_ID, PR_MESSAGE_SID_MODIFICATION_ID}};
    ULONG remoteCount = 0;
    LPSPropValue remoteValues = nullptr;
    // A property that is missing does not fail the call, since MAPI then returns a warning, which
    // FAILED lets through. Hence the separate test of the first tag below.
    const HRESULT read = remote->GetProps(remoteTags.AsTagArray(), 0, &remoteCount, &remoteValues);
    if (FAILED(read) || remoteValues == nullptr) {
        LogWarning("%s: unable to get remote source properties: %s", header.Text(),
                   FormatResult(read).Text());
        MAPIFreeBuffer(remoteValues);
        return false;
    }
    // Without a source entry id the message is not a copy, the ordinary case for new mail, so this
    // is logged for debugging only. The other four values may be missing; LongOr supplies a
    // default for each.
    if (remoteCount != 5 || remoteValues[0].ulPropTag != PR_SOURCE_ENTRYID) {
        LogDebug("%s: no remote source entry id", header.Text());
        MAPIFreeBuffer(remoteValues);
        return false;
    }
    // This refers into remoteValues, so that buffer has to stay allocated until the last use of
    // source, and each way out from here on frees it.
    const SBinary& source = remoteValues[0].Value.bin;
    const FormattedString4096 prefix(
        "[FLEID=%08X; FREID=%08X; MREID=%08X; SMREID=%08X] checkNewRemoteMsg(%p)", GetLocalShortId(),
        GetRemoteShortId(), HashEntryId(remoteSize, remoteId), HashEntryId(source.cb, source.lpb),
        static_cast<void*>(this));

    // The candidate: the first openable match asked of the server, else the last openable one.
    IMessage* candidate = nullptr;
    // The id and flags are kept as copies, because the entry they come from is erased before the
    // last use of them.
    Bytes candidateId;
    std::uint32_t candidateFlags = 0;
    std::int32_t candidateIndex = -1;
    // The index moves on only when an entry stays; after an Erase the same index is looked at
    // again for the entry that follows. Say A, B and C match the source and only B has been asked
    // of the server: A is opened and held, B replaces it and ends the loop, C is not looked at,
    // and A stays in localCopyMsg for another server copy.
    for (std::int32_t index = 0; index < localCopyMsg.Count();) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        if (FAILED(localCopyMsg.GetAt(index, &size, &bytes))) {
            LogError("%s: unable to get local copy msg entry id: %s", prefix.Text(),
                     FormatResult(E_INVALIDARG).Text());
            ++index;
            continue;
        }
        const LocalCopyData* data = localCopyMsg.ValueAt(index);
        if (data == nullptr || !SameId(data->sourceMessage, source.cb, source.lpb)) {
            ++index;
            continue;
        }
        // Copied while the entry still exists, as the id is needed after the map has changed.
        const Bytes local(bytes, bytes + size);
        // A local message that already has a server partner must not be given a second one, so its
        // entry is stale and goes.
        if (eidMap.Contains(EntryIdSide::kLocal, size, bytes)) {
            LogDebug("%s: removed from localCopyMsg - found in eidMap", prefix.Text());
            (void)localCopyMsg.Erase(index);
            continue;
        }
        if ((data->flags & LocalCopyData::kLocalDeleted) != 0) {
            // The client deleted its copy after the server copy was asked for: the server copy is
            // that deletion's to make, never a new message to bring down.
            (void)localCopyMsg.Erase(index);
            // An earlier match may already be open. It is released, but its own entry stays in the
            // map.
            if (candidate != nullptr) {
                candidate->Release();
            }
            MAPIFreeBuffer(remoteValues);
            QueueServerDeletion(prefix.Text(), context, remoteSize, remoteId);
            return true;
        }
        // Opened with MAPI_MODIFY because the candidate is written to and saved further down. A
        // match that can't be opened loses its entry, and the search goes on with the next one.
        ULONG type = 0;
        IMessage* opened = nullptr;
        const HRESULT hr =
            localFolder != nullptr
                ? localFolder->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(bytes)), nullptr,
                                         MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&opened))
                : MAPI_E_NOT_FOUND;
        if (FAILED(hr) || opened == nullptr) {
            LogWarning("%s: removed from localCopyMsg - unable to open local message: %s", prefix.Text(),
                       FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
            (void)localCopyMsg.Erase(index);
            continue;
        }
        // Only one message is held open at a time: the new match takes over, and the earlier
        // reference is released here so that it doesn't leak.
        if (candidate != nullptr) {
            LogDebug("%s: skip previous localCopyMsg #%u", prefix.Text(),
                     static_cast<unsigned>(candidateIndex));
            candidate->Release();
        }
        candidate = opened;
        candidateId = local;
        candidateFlags = data->flags;
        candidateIndex = index;
        if ((data->flags & LocalCopyData::kRemoteCopyCalled) != 0) {
            break;
        }
        ++index;
    }
    // No pairing is possible. The source may still exist in the offline store, so its id is
    // translated for a caller that asked for it; a failed translation, or no context, leaves the
    // vector empty.
    if (candidate == nullptr) {
        if (localSource != nullptr) {
            localSource->clear();
            ULONG size = 0;
            BYTE* translated = nullptr;
            if (context != nullptr &&
                SUCCEEDED(
                    context->ServerToOfflineEntryId(source.cb, source.lpb, &size, &translated, nullptr)) &&
                translated != nullptr) {
                localSource->assign(translated, translated + size);
                LogDebug("%s: not found in localCopyMsg but found local source MLEID=%08X", prefix.Text(),
                         HashEntryId(size, translated));
            } else {
                LogDebug("%s: not found in localCopyMsg nor in local message store", prefix.Text());
            }
            // MAPIFreeBuffer accepts null, so the branch in which nothing was translated needs no
            // test of its own.
            MAPIFreeBuffer(translated);
        } else {
            LogDebug("%s: not found in localCopyMsg", prefix.Text());
        }
        MAPIFreeBuffer(remoteValues);
        return false;
    }
    LogDebug("%s: found in localCopyMsg at index #%u; remoteCopyCalled=%s", prefix.Text(),
             static_cast<unsigned>(candidateIndex),
             (candidateFlags & LocalCopyData::kRemoteCopyCalled) != 0 ? "yes" : "no");

    // The modification ids: the local copy's, the source's as the server copied it, the copy's.
    SizedSPropTagArray<4> localTags = {
        4, {kParts[0].localTag, kParts[1].localTag, kParts[2].localTag, kParts[3].localTag}};
    ULONG localCount = 0;
    LPSPropValue localValues = nullptr;
    // A failed read doesn't stop the pairing. With null and 0 each local id reads as 0, and the
    // parts are then judged as if the copy had no ids recorded.
    if (FAILED(candidate->GetProps(localTags.AsTagArray(), 0, &localCount, &localValues))) {
        MAPIFreeBuffer(localValues);
        localValues = nullptr;
        localCount = 0;
    }
    std::string details;
    // Collects everything written to the local copy in a single SetProps: three identity
    // properties and at most one modification id a part, so three to seven values. The binary
    // values borrow remoteId and remoteEntryId_, which must stay unchanged until that call.
    std::vector<SPropValue> values;
    SPropValue value{};
    value.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
    value.Value.bin = {remoteSize, const_cast<BYTE*>(remoteId)};
    values.push_back(value);
    value.ulPropTag = PR_REMOTE_PARENT_ENTRYID;
    value.Value.bin = {static_cast<ULONG>(remoteEntryId_.size()), remoteEntryId_.data()};
    values.push_back(value);
    value.ulPropTag = PR_OWNED_REMOTE_OBJECT;
    // With no context to ask, the server message is taken to be in the user's own store.
    value.Value.b =
        static_cast<unsigned short>(context == nullptr || context->IsOwnStoreEntryId(remoteSize, remoteId));
    values.push_back(value);
    bool remotelyModified = false;
    constexpr unsigned kAgreedOf[4] = {kAgreeProps, kAgreeRecipients, kAgreeBody, kAgreeAttachments};
    unsigned agreed = 0;  // the parts in which the server copy is what the local copy holds
    // Decides for each part whether the local copy still holds what the server copied. Local body
    // id 7, source id 7 and new id 12: the part agrees and 12 is stored. Local 5 against source 7:
    // the source had changed on the server before it was copied, or the local id is out of date,
    // so 0 is stored and the part may need a download.
    for (ULONG k = 0; k < 4; ++k) {
        const Part& part = kParts[k];
        // The defaults differ on purpose in effect: a missing local id reads as 0 and a missing
        // source id as 0xFFFFFFFF, so two missing ids don't pass for a match.
        const ULONG local = LongOr(localValues, localCount, k, part.localTag, 0);
        // The properties are checked against the plain modification id; recipients, body and
        // attachments share the SID one. A single change of the SID id on the source therefore
        // makes all three of those parts differ at once.
        const ULONG sourceId = k == 0 ? LongOr(remoteValues, 5, 1, PR_SOURCE_MODIFICATION_ID, 0xFFFFFFFF)
                                      : LongOr(remoteValues, 5, 2, PR_SOURCE_SID_MODIFICATION_ID, 0xFFFFFFFF);
        const ULONG fresh = k == 0 ? LongOr(remoteValues, 5, 3, PR_MESSAGE_MODIFICATION_ID, 0)
                                   : LongOr(remoteValues, 5, 4, PR_MESSAGE_SID_MODIFICATION_ID, 0);
        details += " local" + std::string(part.name) + "ModId=" + std::to_string(local) + " remote" +
                   part.name + "ModId=" + std::to_string(sourceId) + " newRemote" + part.name +
                   "ModId=" + std::to_string(fresh);
        value.ulPropTag = part.localTag;
        if (local == sourceId) {
            value.Value.ul = fresh;  // the copy still matches its source: it is the server copy's state
            values.push_back(value);
            agreed |= kAgreedOf[k];
            continue;
        }
        // A difference matters only in a part this folder synchronises. With syncType 0x2 a
        // differing body (bits 0x1 and 0x4) gives 0 and asks for nothing, while a differing
        // recipient list sets the flag.
        if ((syncType & part.syncBits) != 0) {
            remotelyModified = true;
        }
        // The old id described the source and would be misleading next to the new server identity,
        // so it is overwritten with 0. One that already reads as 0 needs no write.
        if (local != 0) {
            value.Value.ul = 0;
            values.push_back(value);
        }
    }
    MAPIFreeBuffer(localValues);
    // Each part adds its text with a leading space; the first one is dropped for the log line.
    if (!details.empty()) {
        details.erase(0, 1);
    }
    // Failing to record the digests is logged and nothing more: the pairing itself doesn't depend
    // on it.
    if (const HRESULT digests = AgreeDigests(remote, candidate, agreed); FAILED(digests)) {
        LogWarning("%s: unable to record the agreed digests: %s", prefix.Text(),
                   FormatResult(digests).Text());
    }
    // The three steps run in order and hr keeps the first failure: set the properties, save them,
    // then map the pair. The mapping comes last so that eidMap doesn't name a pair whose local
    // message was never saved with its server identity. The later test of hr relies on this chain.
    HRESULT hr = candidate->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
    if (FAILED(hr)) {
        LogError("%s: unable to set %u sync properties: %s (%s)", prefix.Text(),
                 static_cast<unsigned>(values.size()), FormatResult(hr).Text(), details.c_str());
    } else if (hr = candidate->SaveChanges(0); FAILED(hr)) {
        LogError("%s: unable to save changes to %u sync properties: %s (%s)", prefix.Text(),
                 static_cast<unsigned>(values.size()), FormatResult(hr).Text(), details.c_str());
    } else if (hr = AddContentMapping(job, static_cast<ULONG>(candidateId.size()), candidateId.data(),
                                      remoteSize, remoteId, true);
               FAILED(hr)) {
        LogError("%s: unable to update eidMap: %s (%s)", prefix.Text(), FormatResult(hr).Text(),
                 details.c_str());
        // The local copy now carries the server identity but the pair is not in eidMap, so both
        // directions are marked as failed for this folder.
        MarkDownloadError();
        uploadError = true;
    } else {
        LogDebug("%s: eidMap updated (%s)", prefix.Text(), details.c_str());
    }
    candidate->Release();
    MAPIFreeBuffer(remoteValues);
    // Only a mapped server copy is queued as modified: for one left unmapped the event would queue
    // a download, a second local message beside the copy.
    if (remotelyModified && SUCCEEDED(hr)) {
        RemoteMsgModified(remoteSize, remoteId, 0);
    }
    // Looked up by id again, because the mapping and event calls above lie between the loop and
    // this point; candidateIndex is good for the log only.
    if (std::int32_t index = 0;
        localCopyMsg.Find(static_cast<ULONG>(candidateId.size()), candidateId.data(), &index)) {
        (void)localCopyMsg.Erase(index);
    }
    // An edit flagged while the copy was waiting is queued now, after the pairing, as a change to
    // an existing message. Both sides may be queued as modified at once, when the source had
    // changed on the server too.
    if ((candidateFlags & LocalCopyData::kLocalModified) != 0) {
        LocalMsgModified(static_cast<ULONG>(candidateId.size()), candidateId.data());
        LogDebug("%s: removed from localCopyMsg and marked as local %smodified", prefix.Text(),
                 remotelyModified ? "and remote " : "");
    } else {
        LogDebug("%s: removed from localCopyMsg%s", prefix.Text(),
                 remotelyModified ? " and marked as remote modified" : "");
    }
    return true;
}

// Queues the server message in localDelMsg and also records it among the local folder's offline
// removed entries. The first happens whatever becomes of the second, and a failure to record is
// only logged, so the caller gets no result.
void FolderSyncObject::QueueServerDeletion(const char* prefix, ProfileContext* context, ULONG size,
                                           const BYTE* remoteId) {
    (void)localDelMsg.Add(size, remoteId);
    localDelDirty = true;
    // Starts as a failure so that a local folder that isn't open ends in the warning below, not in
    // the success message.
    HRESULT hr = E_FAIL;
    if (localFolder != nullptr) {
        GenericFolderWrapper wrapper(localFolder, localEntryId_);
        // With a context the change goes through ApplyToOpenObject as a list of one id; without
        // one the wrapper is used directly, and there the added entry has to be saved by a second
        // call.
        if (context != nullptr) {
            EntryIdList one;
            hr = one.Add(size, remoteId);
            if (SUCCEEDED(hr)) {
                hr = context->ApplyToOpenObject(&wrapper, one, true);
            }
        } else {
            hr = wrapper.AddOfflineRmEntry(size, remoteId);
            if (SUCCEEDED(hr)) {
                hr = wrapper.SaveOfflineRmEntries();
            }
        }
    }
    if (FAILED(hr)) {
        LogWarning(
            "%s: removed from localCopyMsg and added to localDelMsg - local copy deleted; unable to record "
            "the offline removed entry: %s",
            prefix, FormatResult(hr).Text());
    } else {
        LogDebug("%s: removed from localCopyMsg and added to localDelMsg - local copy deleted", prefix);
    }
}

}  // namespace sorvan

namespace sorvan {

namespace {

// The sync properties a local copy loses when it becomes a new message of its own.
SizedSPropTagArray<7> kCopySyncTags = {
    7,
    {PR_REMOTE_OBJECT_ENTRYID, PR_REMOTE_PARENT_ENTRYID, PR_OWNED_REMOTE_OBJECT, PR_RCPT_MODIFICATION_ID,
     PR_BODY_MODIFICATION_ID, PR_ATTACH_MODIFICATION_ID, PR_PROPS_MODIFICATION_ID}};

}  // namespace

// Removes the identity and modification ids that CheckNewRemoteMsg writes when it pairs a copy,
// and saves at once. KEEP_OPEN_READWRITE leaves the message open for the caller, who still has to
// release it. With null for the problem array, MAPI gives no details of single properties it could
// not delete.
HRESULT FolderSyncObject::StripServerIdentity(IMessage* message) {
    const HRESULT hr = message->DeleteProps(kCopySyncTags.AsTagArray(), nullptr);
    return FAILED(hr) ? hr : message->SaveChanges(KEEP_OPEN_READWRITE);
}

// Turns a local copy into an ordinary new message: strips its sync properties, then adds it to
// localNewMsg. True means it was queued there. The localCopyMsg entry is left alone, so each
// caller erases it whatever the result. localFolder must be open; UploadCopyMsg checks that before
// it gets here.
bool FolderSyncObject::DemoteCopy(const char* prefix, const std::vector<BYTE>& local) {
    ULONG type = 0;
    IMessage* message = nullptr;
    HRESULT hr = localFolder->OpenEntry(static_cast<ULONG>(local.size()),
                                        reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(local.data())), nullptr,
                                        MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message));
    if (FAILED(hr) || message == nullptr) {
        LogError("%s: removed from localCopyMsg - unable to open local message: %s", prefix,
                 FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        return false;
    }
    // A copy keeping its server identity would be taken for a copy again by the upload of new
    // messages and come back here for ever.
    hr = StripServerIdentity(message);
    if (FAILED(hr)) {
        LogError("%s: removed from localCopyMsg - unable to delete sync properties: %s", prefix,
                 FormatResult(hr).Text());
    }
    // Released before the result is looked at, so the failing and the succeeding path both give
    // the message up exactly once.
    message->Release();
    if (FAILED(hr)) {
        uploadError = true;  // the next scan finds the copy again
        return false;
    }
    (void)localNewMsg.Add(static_cast<ULONG>(local.size()), local.data());
    LogInfo("%s: removed from localCopyMsg - sync properties deleted and message added to localNewMsg",
            prefix);
    return true;
}

// Erases by id, not by position, since positions shift as entries go. An id that is no longer in
// the map is simply ignored, which covers a copy that was paired or dropped in the meantime.
void FolderSyncObject::EraseCopy(const std::vector<BYTE>& local) {
    std::int32_t index = 0;
    if (localCopyMsg.Find(static_cast<ULONG>(local.size()), local.data(), &index)) {
        (void)localCopyMsg.Erase(index);
    }
}

// Handles one batch a call: asks the server to copy the source messages into the remote folder,
// marks the local copies as asked for, pairs them with what arrived, and demotes those left over
// to new messages. True means a batch was worked on and more may follow; each such return has
// erased or marked at least the first entry, so repeated calls come to an end. False means there
// is nothing to do now.
bool FolderSyncObject::UploadCopyMsg(MsgStoreSyncJob* job) {
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] uploadCopyMsg(%p, size(localCopyMsg)=%u)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this),
                                     static_cast<unsigned>(localCopyMsg.Count()));
    // If either side is read-only the waiting copies are discarded, not kept for later.
    if (remoteReadOnly || localReadOnly) {
        LogDebug("%s: upload denied; remoteReadOnly=%s; localReadOnly=%s", header.Text(),
                 remoteReadOnly ? "yes" : "no", localReadOnly ? "yes" : "no");
        localCopyMsg.Clear();
        hasLocalCopyMsg = false;
        return false;
    }
    // A quick answer kept beside the map. It is also cleared when the map holds only copies
    // already asked for, so false doesn't imply an empty map.
    if (!hasLocalCopyMsg) {
        LogDebug("%s: no local copy msg", header.Text());
        return false;
    }
    if (localCopyMsg.Count() == 0) {
        LogDebug("%s: localCopyMsg is empty", header.Text());
        hasLocalCopyMsg = false;
        return false;
    }
    IMsgStore* store = job != nullptr ? job->RemoteStore() : nullptr;
    if (localFolder == nullptr || remoteFolder == nullptr || store == nullptr) {
        return false;  // not opened: the queue waits for the next call
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepUploadCopyMsg);
    ProfileContext* context = job != nullptr ? job->Context() : nullptr;

    // The batch: the first copy not asked of the server yet, and the later ones from the same
    // source folder, each source once.
    std::int32_t first = 0;
    // Entries asked for by an earlier call may still be waiting for their server copy. They are
    // passed over, since asking again would make a second copy on the server.
    for (; first < localCopyMsg.Count(); ++first) {
        const LocalCopyData* data = localCopyMsg.ValueAt(first);
        if (data != nullptr && (data->flags & LocalCopyData::kRemoteCopyCalled) == 0) {
            break;
        }
        LogDebug("%s: skip message - remote copy called", header.Text());
    }
    if (first >= localCopyMsg.Count()) {
        LogDebug("%s: no more entries in localCopyMsg", header.Text());
        hasLocalCopyMsg = false;
        return false;
    }
    struct Member {
        Bytes local;
        Bytes source;
    };
    std::vector<Member> batch;
    // Not null, because the loop above stops only at an entry with data. The pointer is used just
    // up to the log prefix; the folder id is copied since it is needed after entries have been
    // erased.
    const LocalCopyData* head = localCopyMsg.ValueAt(first);
    const Bytes sourceFolderId = head->sourceFolder;
    {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        (void)localCopyMsg.GetAt(first, &size, &bytes);
        batch.push_back({Bytes(bytes, bytes + size), head->sourceMessage});
    }
    const FormattedString4096 prefix(
        "[FLEID=%08X; FREID=%08X; MLEID=%08X; MREID=%08X; PFREID=%08X] uploadCopyMsg(%p, "
        "size(localCopyMsg)=%u)",
        GetLocalShortId(), GetRemoteShortId(),
        HashEntryId(static_cast<ULONG>(batch[0].local.size()), batch[0].local.data()),
        HashEntryId(static_cast<ULONG>(head->sourceMessage.size()), head->sourceMessage.data()),
        HashEntryId(static_cast<ULONG>(sourceFolderId.size()), sourceFolderId.data()),
        static_cast<void*>(this), static_cast<unsigned>(localCopyMsg.Count()));

    IMAPIFolder* sourceFolder = nullptr;
    {
        ULONG type = 0;
        // An entry with no source folder id is treated like one whose folder is gone: the batch
        // falls back to being uploaded as new messages.
        const HRESULT hr =
            !sourceFolderId.empty()
                ? store->OpenEntry(static_cast<ULONG>(sourceFolderId.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(sourceFolderId.data())),
                                   nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(&sourceFolder))
                : MAPI_E_NOT_FOUND;
        // A lost connection says nothing about whether the folder exists, so the copy is not
        // demoted. Only the first entry is taken out, with uploadError set; the others of the same
        // folder remain in the map.
        if (FAILED(hr) && IsSystemOrConnectionError(hr)) {
            LogWarning(
                "%s: removed from localCopyMsg - unable to open remote parent folder: system or connection "
                "error %s",
                prefix.Text(), FormatResult(hr).Text());
            if (context != nullptr) {
                context->NoteConnectionState(false);
            }
            uploadError = true;
            EraseCopy(batch[0].local);
            return true;
        }
        if (FAILED(hr)) {
            LogDebug("%s: remote parent folder not found: %s", prefix.Text(), FormatResult(hr).Text());
            sourceFolder = nullptr;
        }
    }
    const FormattedString4096 batchPrefix(
        "[FLEID=%08X; FREID=%08X; PFREID=%08X] uploadCopyMsg(%p, size(localCopyMsg)=%u)", GetLocalShortId(),
        GetRemoteShortId(), HashEntryId(static_cast<ULONG>(sourceFolderId.size()), sourceFolderId.data()),
        static_cast<void*>(this), static_cast<unsigned>(localCopyMsg.Count()));
    // Gathers the rest of the batch. Starting after first is enough, as everything before it has
    // already been asked for.
    for (std::int32_t index = first + 1; index < localCopyMsg.Count(); ++index) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        const LocalCopyData* data = localCopyMsg.ValueAt(index);
        if (FAILED(localCopyMsg.GetAt(index, &size, &bytes)) || data == nullptr) {
            LogError("%s: unable to fetch entry id from localCopyMsg: %s", batchPrefix.Text(),
                     FormatResult(E_INVALIDARG).Text());
            continue;
        }
        if ((data->flags & LocalCopyData::kRemoteCopyCalled) != 0) {
            LogDebug("%s: skip message - remote copy called", batchPrefix.Text());
            continue;
        }
        if (CompareEntryIds(static_cast<ULONG>(data->sourceFolder.size()), data->sourceFolder.data(),
                            static_cast<ULONG>(sourceFolderId.size()), sourceFolderId.data()) != 0) {
            LogDebug("%s: skip message - different remote parent folder", batchPrefix.Text());
            continue;
        }
        // Sources are compared only when the server will be asked to copy. Take X and Y, both
        // copies of S: X joins this batch, and Y stays unmarked until a later call finds it. With
        // no source folder both become new messages of their own, so both may join.
        if (sourceFolder != nullptr) {
            bool twice = false;
            for (const Member& member : batch) {
                twice =
                    twice || CompareEntryIds(static_cast<ULONG>(member.source.size()), member.source.data(),
                                             static_cast<ULONG>(data->sourceMessage.size()),
                                             data->sourceMessage.data()) == 0;
            }
            if (twice) {
                continue;  // one copy of a source a batch: the other waits for a later one
            }
            LogDebug("%s: added to remoteEntryIds", batchPrefix.Text());
        } else {
            LogDebug("%s: no remote folder", batchPrefix.Text());
        }
        batch.push_back({Bytes(bytes, bytes + size), data->sourceMessage});
    }

    // Nothing can be copied on the server without the source folder. Each copy becomes a new
    // message, and its entry goes even if DemoteCopy failed, so the same batch isn't met again on
    // the next call.
    if (sourceFolder == nullptr) {
        for (auto member = batch.rbegin(); member != batch.rend(); ++member) {
            (void)DemoteCopy(batchPrefix.Text(), member->local);
            EraseCopy(member->local);
        }
        return true;
    }
    std::vector<SBinary> bins;
    // The list borrows the id bytes held by batch, which must not change until CopyMessages has
    // returned.
    for (auto member = batch.rbegin(); member != batch.rend(); ++member) {
        bins.push_back({static_cast<ULONG>(member->source.size()), member->source.data()});
    }
    ENTRYLIST list{static_cast<ULONG>(bins.size()), bins.data()};
    // The flags are 0, so the messages are copied and the sources stay where they are. A partly
    // completed copy is a MAPI warning, not a failure; sources that gave no server copy are caught
    // by the last loop of this method.
    const HRESULT copied = sourceFolder->CopyMessages(&list, nullptr, remoteFolder, 0, nullptr, 0);
    sourceFolder->Release();
    // Two kinds of failure part here. After a connection error the copies leave the map with their
    // sync properties intact and uploadError set, since the request may work another time. After
    // any other error the server has turned the request down, so the copies are demoted and
    // uploaded as new messages.
    if (FAILED(copied)) {
        if (IsSystemOrConnectionError(copied)) {
            LogWarning(
                "%s: %d messages removed from localCopyMsg - unable to copy remote messages: system or "
                "connection error %s",
                batchPrefix.Text(), static_cast<int>(batch.size()), FormatResult(copied).Text());
            if (context != nullptr) {
                context->NoteConnectionState(false);
            }
            uploadError = true;
            for (auto member = batch.rbegin(); member != batch.rend(); ++member) {
                EraseCopy(member->local);
            }
            return true;
        }
        LogWarning(
            "%s: %d messages removed from localCopyMsg and added to localNewMsg - unable to copy remote "
            "messages: %s",
            batchPrefix.Text(), static_cast<int>(batch.size()), FormatResult(copied).Text());
        for (auto member = batch.rbegin(); member != batch.rend(); ++member) {
            (void)DemoteCopy(batchPrefix.Text(), member->local);
            EraseCopy(member->local);
        }
        return true;
    }
    win32::CrashPoint("upload-copy-copied");
    // Marked only once the server has accepted the request, and before the pairing:
    // CheckNewRemoteMsg prefers a marked entry when several share a source, and the last loop
    // below demotes marked entries only.
    for (const Member& member : batch) {
        std::int32_t index = 0;
        if (localCopyMsg.Find(static_cast<ULONG>(member.local.size()), member.local.data(), &index)) {
            if (LocalCopyData* data = localCopyMsg.ValueAt(index); data != nullptr) {
                data->flags |= LocalCopyData::kRemoteCopyCalled;
            }
        }
    }
    LogDebug("%s: %d messages marked with REMOTE_COPY_CALLED", batchPrefix.Text(),
             static_cast<int>(batch.size()));

    // A false answer means the remote table may not have been read in full. An unpaired copy could
    // then still have a server copy that wasn't seen, and demoting it would upload the message
    // twice.
    if (!PairServerCopies(batchPrefix.Text(), job)) {
        LogWarning("%s: download error", batchPrefix.Text());
        return true;  // the asked-for copies wait for a later scan
    }
    LogDebug("%s: copy complete", batchPrefix.Text());
    // The pairing erased each entry it matched, so one still marked here found no server copy and
    // is demoted. This covers copies marked by earlier calls as well as this batch. The id is
    // copied before the Erase, and the index stays put after one.
    for (std::int32_t index = 0; index < localCopyMsg.Count();) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        const LocalCopyData* data = localCopyMsg.ValueAt(index);
        if (FAILED(localCopyMsg.GetAt(index, &size, &bytes)) || data == nullptr ||
            (data->flags & LocalCopyData::kRemoteCopyCalled) == 0) {
            ++index;
            continue;
        }
        const Bytes local(bytes, bytes + size);
        (void)DemoteCopy(batchPrefix.Text(), local);
        (void)localCopyMsg.Erase(index);
    }
    return true;
}

// Walks the server messages after the last synchronised key and offers each one not in eidMap to
// CheckNewRemoteMsg, which does the pairing. True is returned only if the walk ended without a
// download error. The table is held in the member remoteContentsTable for that time, and
// remoteFolder must be open.
bool FolderSyncObject::PairServerCopies(const char* prefix, MsgStoreSyncJob* job) {
    HRESULT hr = remoteFolder->GetContentsTable(MAPI_UNICODE, &remoteContentsTable);
    if (FAILED(hr) || remoteContentsTable == nullptr) {
        LogWarning("%s: unable to get remote folder contents table: %s", prefix, FormatResult(hr).Text());
        remoteContentsTable = nullptr;
        MarkDownloadError();
        return false;
    }
    // The common way out once the table exists: it releases the table and combines the result with
    // downloadError. As that is a member, an error noted before this call or during a pairing also
    // turns the answer to false.
    const auto done = [&](bool ok) {
        ReleaseHeld(remoteContentsTable);
        return ok && !downloadError;
    };
    // One column is requested, so the row checks below expect exactly one value, the entry id.
    SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
    if (hr = remoteContentsTable->SetColumns(columns.AsTagArray(), 0); FAILED(hr)) {
        LogError("%s: unable set remote contents table columns: %s", prefix, FormatResult(hr).Text());
        MarkDownloadError();
        return done(false);
    }
    // Limits the walk to what is newer than the last synchronised state, as the copies just made
    // must be.
    if (hr = RestrictRemoteTableAfter(lastRemoteSyncKey); SUCCEEDED(hr)) {
        LogDebug("%s: restrict remote contents table using %08X:%08X folder sync key", prefix,
                 static_cast<unsigned>(lastRemoteSyncKey >> 32), static_cast<unsigned>(lastRemoteSyncKey));
    } else {
        LogError("%s: unable to set remote contents table restriction: %s", prefix, FormatResult(hr).Text());
        if (IsSystemOrConnectionError(hr)) {
            // The connection went: what the table reads now may miss the copies the server made,
            // which would then be uploaded a second time as new messages.
            MarkDownloadError();
            return done(false);
        }
        // For other errors the table is read without a restriction. That takes longer but misses
        // nothing, and the eidMap test skips the messages already known.
        if (hr = remoteContentsTable->Restrict(nullptr, 0); FAILED(hr)) {
            LogError("%s: unable to clear remote contents table restriction: %s", prefix,
                     FormatResult(hr).Text());
            MarkDownloadError();
            return done(false);
        }
    }
    // QueryRows moves on through the table by itself, and an empty set marks the end: 40 rows may
    // come as 16, 16, 8 and then 0. An empty set is still allocated and has to be freed.
    for (;;) {
        LPSRowSet rows = nullptr;
        if (hr = remoteContentsTable->QueryRows(16, 0, &rows); FAILED(hr) || rows == nullptr) {
            LogWarning("%s: unable to query remote contents table rows: %s", prefix, FormatResult(hr).Text());
            MarkDownloadError();
            break;
        }
        if (rows->cRows == 0) {
            FreeProws(rows);
            break;
        }
        for (ULONG r = 0; r < rows->cRows; ++r) {
            const SRow& row = rows->aRow[r];
            // A malformed row is skipped and counted as a download error, while the remaining rows
            // are still examined, so other copies can be paired in this pass.
            if (row.cValues != 1) {
                LogError("%s: invalid remote content table row: bad property count", prefix);
                MarkDownloadError();
                continue;
            }
            if (row.lpProps[0].ulPropTag != PR_ENTRYID) {
                LogError("%s: invalid remote content table row: no entry id", prefix);
                MarkDownloadError();
                continue;
            }
            // Points into the row set, so it may be used only until FreeProws below.
            const SBinary& id = row.lpProps[0].Value.bin;
            // Already paired with a local message, so it can't be the partner of a waiting copy.
            if (eidMap.Contains(EntryIdSide::kRemote, id.cb, id.lpb)) {
                continue;
            }
            ULONG type = 0;
            IMessage* message = nullptr;
            hr = remoteFolder->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, &type,
                                         reinterpret_cast<LPUNKNOWN*>(&message));
            if (FAILED(hr) || message == nullptr) {
                LogWarning("%s: unable to open remote message MREID=%08X: %s", prefix,
                           HashEntryId(id.cb, id.lpb),
                           FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
                continue;
            }
            // The result is ignored: a message that no waiting copy claims is left alone here.
            // With null for localSource the lookup of an offline source is skipped. The message
            // opened above is still this method's to release.
            LogDebug("%s: check new remote message MREID=%08X", prefix, HashEntryId(id.cb, id.lpb));
            (void)CheckNewRemoteMsg(message, id.cb, id.lpb, job, nullptr);
            message->Release();
        }
        FreeProws(rows);
    }
    // After a break the answer rests on downloadError alone, whether the table ended or a query
    // failed.
    return done(true);
}

}  // namespace sorvan
