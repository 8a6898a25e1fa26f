// What the folder object writes to its local folder's messages and to the folder itself outside
// the scans: the wrapped message flags of messages that lack them, and the list of server IDs
// removed offline.
#include "lib/base/core/log_hook.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// PR_OFFLINE_SUBMIT: submitted while offline (1, 2), or its submission aborted (3).
constexpr LONG kOfflineSubmitted = 1;
constexpr LONG kOfflineSubmittedAgain = 2;
// WrappedFlags treats this as the opposite of the two values above: it takes flags away where they
// add one.
constexpr LONG kOfflineSubmitAborted = 3;

// The flags the client is to see: the stored flags corrected by what happened offline.
ULONG WrappedFlags(const SPropValue& flags, const SPropValue& submit) {
    // A property the message lacks comes back from GetProps with the type PT_ERROR, so its value
    // is not a number to use; the flags then start from 0.
    ULONG wrapped = PROP_TYPE(flags.ulPropTag) == PT_LONG ? flags.Value.ul : 0;
    if (PROP_TYPE(submit.ulPropTag) != PT_LONG) {
        return wrapped;
    }
    if (submit.Value.l == kOfflineSubmitted || submit.Value.l == kOfflineSubmittedAgain) {
        // With MSGFLAG_SUBMIT 0x4 and MSGFLAG_UNSENT 0x8, stored flags 0x9 become 0xD here. An
        // aborted submission turns 0xD into 0x1. Any other submit value leaves the flags as
        // stored.
        wrapped |= MSGFLAG_SUBMIT;
    } else if (submit.Value.l == kOfflineSubmitAborted) {
        wrapped &= ~static_cast<ULONG>(MSGFLAG_SUBMIT | MSGFLAG_UNSENT);
    }
    return wrapped;
}

}  // namespace

// Works from the front of the queue and writes to at most one message a call. True means an entry
// was written, so the caller may call again for the next; false means the queue ran out, the front
// entry could not be read or the folder is not open. Entries that need no write or cannot take one
// are dropped on the way without ending the call.
bool FolderSyncObject::SetLocalWrappedProperties(MsgStoreSyncJob* job) {
    if (localPropsBuildMsg.Count() == 0) {
        LogDebug(
            "[FLEID=%08X; FREID=%08X] setLocalWrappedProperties(%p, size(localPropsBuildMsg)=0): "
            "localPropsBuildMsg is empty",
            GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this));
        return false;
    }
    if (localFolder == nullptr) {
        return false;  // not opened: the entries wait for the next call
    }
    // One timer covers the whole call, however many entries it drops. The early returns above are
    // not timed.
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepSetWrappedProps);
    // Entry 0 is read each time, so each path that goes round again must call drop() first, or the
    // loop would meet the same entry for ever.
    while (localPropsBuildMsg.Count() != 0) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        if (FAILED(localPropsBuildMsg.GetAt(0, &size, &bytes))) {
            break;
        }
        // A copy of the ID, so that opening the message and removing the entry do not depend on
        // memory that belongs to the list being changed.
        const std::vector<BYTE> id(bytes, bytes + size);
        const auto drop = [&] { (void)localPropsBuildMsg.Remove(static_cast<ULONG>(id.size()), id.data()); };
        const FormattedString4096 header(
            "[FLEID=%08X; FREID=%08X; MLEID=%08X] setLocalWrappedProperties(%p, size(localPropsBuildMsg)=%u)",
            GetLocalShortId(), GetRemoteShortId(), HashEntryId(size, bytes), static_cast<void*>(this),
            static_cast<unsigned>(localPropsBuildMsg.Count()));

        ULONG type = 0;
        IMessage* message = nullptr;
        HRESULT hr = localFolder->OpenEntry(
            static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
            MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message));
        // An opening can succeed and yield something other than a message. It is released and
        // turned into an error, so the branch below drops the entry as it does for a failed
        // opening.
        if (SUCCEEDED(hr) && (message == nullptr || type != MAPI_MESSAGE)) {
            if (message != nullptr) {
                message->Release();
                message = nullptr;
            }
            hr = MAPI_E_INVALID_ENTRYID;
        }
        if (FAILED(hr)) {
            LogWarning("%s: remove from localPropsBuildMsg - unable to open local message: %s", header.Text(),
                       FormatResult(hr).Text());
            drop();
            continue;
        }
        // The order fixes the indexes used below: 0 the stored flags, 1 the offline submit state,
        // 2 the wrapped flags.
        SizedSPropTagArray<3> tags = {3, {PR_MESSAGE_FLAGS, PR_OFFLINE_SUBMIT, PR_WRAPPED_MESSAGE_FLAGS}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        hr = message->GetProps(tags.AsTagArray(), 0, &count, &values);
        // A property that is merely missing does not lead here: GetProps then succeeds with a
        // warning and marks that value as an error, and the other values are still used.
        if (FAILED(hr) || values == nullptr || count != 3) {
            // Nothing read: the flags are worked out as for a message that has none of them.
            MAPIFreeBuffer(values);
            values = nullptr;
        }
        // The full tag is compared, type included, so a missing property, returned with the type
        // PT_ERROR, does not pass for one already set.
        if (values != nullptr && values[2].ulPropTag == PR_WRAPPED_MESSAGE_FLAGS) {
            LogDebug("%s: remove from localPropsBuildMsg - wrapped message flags already set", header.Text());
            MAPIFreeBuffer(values);
            message->Release();
            drop();
            continue;
        }
        // Stands in for both values when nothing was read. Its error type makes WrappedFlags
        // return 0.
        SPropValue none{};
        none.ulPropTag = PROP_TAG(PT_ERROR, 0);
        // Worked out before the buffer is freed, since WrappedFlags reads the values inside it.
        const ULONG wrapped =
            values != nullptr ? WrappedFlags(values[0], values[1]) : WrappedFlags(none, none);
        MAPIFreeBuffer(values);

        SPropValue value{};
        value.ulPropTag = PR_WRAPPED_MESSAGE_FLAGS;
        value.Value.ul = wrapped;
        // Changes the open message; the store keeps the value once SaveChanges below succeeds. On
        // failure the message is released unsaved and the next entry is tried.
        hr = HrSetOneProp(message, &value);
        if (FAILED(hr)) {
            LogError("%s: remove from localPropsBuildMsg - unable to set wrapped msg flags %u: %s",
                     header.Text(), static_cast<unsigned>(wrapped), FormatResult(hr).Text());
            message->Release();
            drop();
            continue;
        }
        LogDebug("%s: remove from localPropsBuildMsg - wrapped msg flags set to %u", header.Text(),
                 static_cast<unsigned>(wrapped));
        // Dropped before the save, so a message that cannot be saved does not stay at the front
        // and hold up the entries behind it.
        drop();
        hr = message->SaveChanges(0);
        if (FAILED(hr)) {
            // The next scan of the folder finds the message without the flags and queues it again.
            LogError("%s: unable to save wrapped msg flags: %s", header.Text(), FormatResult(hr).Text());
        }
        message->Release();
        // True even when the save failed: the entry is used up either way and the caller can go on
        // to the next.
        return true;
    }
    LogDebug(
        "[FLEID=%08X; FREID=%08X] setLocalWrappedProperties(%p, size(localPropsBuildMsg)=%u): "
        "no more entries in localPropsBuildMsg",
        GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this),
        static_cast<unsigned>(localPropsBuildMsg.Count()));
    return false;
}

// Writes the list when localDelDirty says it changed. True means nothing is left to write; false
// leaves the flag set, so a later call tries again. With a profile context the work goes through
// it, otherwise straight through the wrapper.
bool FolderSyncObject::SaveOfflineRemovedEntries(ProfileContext* context) {
    if (!localDelDirty) {
        return true;
    }
    if (localFolder == nullptr) {
        return false;
    }
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] FolderSyncObjSyncContent(%p)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this));
    HRESULT hr = S_OK;
    {
        GenericFolderWrapper wrapper(localFolder, localEntryId_);
        // The way without a context: add each ID to the wrapper's list, then save once. The first
        // ID that cannot be added ends it before the save. An ID that cannot be read from
        // retryLocalDelMsg is skipped and does not count as a failure.
        const auto addAll = [&](GenericWrapper* target) {
            for (std::int32_t i = 0; i < retryLocalDelMsg.Count(); ++i) {
                ULONG size = 0;
                const BYTE* id = nullptr;
                if (SUCCEEDED(retryLocalDelMsg.GetAt(i, &size, &id))) {
                    if (const HRESULT added = target->AddOfflineRmEntry(size, id); FAILED(added)) {
                        return added;
                    }
                }
            }
            return target->SaveOfflineRmEntries();
        };
        if (retryLocalDelMsg.Count() != 0) {
            hr = context != nullptr ? context->ApplyToOpenObject(&wrapper, retryLocalDelMsg, true)
                                    : addAll(&wrapper);
            if (FAILED(hr)) {
                LogError("%s: unable to add %u entries to offline removed list: %s", header.Text(),
                         static_cast<unsigned>(retryLocalDelMsg.Count()), FormatResult(hr).Text());
            } else {
                LogDebug("%s: %u entries added to offline removed list", header.Text(),
                         static_cast<unsigned>(retryLocalDelMsg.Count()));
            }
        } else {
            // No IDs to add, but the list is marked as changed, so it is saved as it stands.
            hr = context != nullptr ? context->SaveOfflineRmEntriesOfOpenObject(&wrapper)
                                    : wrapper.SaveOfflineRmEntries();
            if (FAILED(hr)) {
                LogError("%s: error saving offline removed list: %s", header.Text(), FormatResult(hr).Text());
            } else {
                LogDebug("%s: offline removed list saved", header.Text());
            }
        }
    }
    if (FAILED(hr)) {
        return false;
    }
    // Reached after a successful save. The IDs stay in retryLocalDelMsg, as this step records them
    // and does not take them off the queue.
    localDelDirty = false;
    return true;
}

}  // namespace sorvan
