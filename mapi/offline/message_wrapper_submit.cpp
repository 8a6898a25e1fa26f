// The message wrapper's attachment, recipient, submission and read-flag methods. Changes need
// MAPI_ACCESS_MODIFY; attachments come back as attachment wrappers whose changes mark this
// message; SubmitMessage marks the message submitted offline, saves it and lets the synchroniser
// take its folder first; SetReadFlag records the change for the server, on the folder when it
// can, else on the message.
#include <algorithm>
#include <vector>

#include "mapi/offline/attach_wrapper.h"
#include "mapi/offline/folder_wrapper.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/message_wrapper_frame.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/read_flag_records.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/sync.h"

namespace sorvan {

namespace {

using folder_wrapper::Logged;
using message_wrapper::ReadLong;
using message_wrapper::WriteLong;

// Passes attachment, recipient, submit and read-flag calls to the offline message and notes
// afterwards what has to be synchronised. Methods that check access do so before touching the
// store, and RefusedNoAccess gives them one logged refusal. Attachment changes set
// hasDirtyAttach_, which a later SaveChanges weighs, whereas recipient and read-flag changes name
// their offline action directly. SubmitMessage builds on SaveChanges and SignalRelease and then
// polls the local store outside its frame. SetReadFlag tries the open folder, then a freshly
// opened one, and falls back to the message itself.
HRESULT RefusedNoAccess(const char* prefix) {
    LogInfo("%s: failed: MAPI_E_NO_ACCESS", prefix);
    return MAPI_E_NO_ACCESS;
}

}  // namespace

HRESULT CMessageWrapper::GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    Frame frame(this, kGetAttachmentTable);
    SORVAN_MESSAGE_PREFIX("MsgGetAttachmentTable(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    HRESULT hr = offline_->GetAttachmentTable(ulFlags, lppTable);
    // The wrapping step receives the store's result too, so a failure passes through it. An owned
    // message gets an access mask with all bits set; others are limited to AllowedAccess.
    hr = owner_->WrapLocalTable(hr, lppTable, IsAssociatedMessage(), OwnedMessage() ? 0xFFFFFFFF : AllowedAccess(),
                                this);
    return Logged(prefix.Text(), hr);
}

HRESULT CMessageWrapper::OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) {
    Frame frame(this, kOpenAttach);
    SORVAN_MESSAGE_PREFIX("MsgOpenAttach(attachNum=%u, flags=%08X)", static_cast<unsigned>(ulAttachmentNum),
                          static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    // Without modify access an explicit request to write is refused, but best access is merely
    // stripped. Otherwise the local store could grant a writable attachment: flags 0x10 become 0
    // and the attachment opens for reading.
    if (!HasAccess(MAPI_ACCESS_MODIFY)) {
        if ((ulFlags & MAPI_MODIFY) != 0) {
            return RefusedNoAccess(prefix.Text());
        }
        ulFlags &= ~static_cast<ULONG>(MAPI_BEST_ACCESS);
    }
    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr = offline_->OpenAttach(ulAttachmentNum, lpInterface, ulFlags, lppAttach);
    // The raw attachment is swapped for a wrapper before the client sees it, so later edits to it
    // can mark this message.
    return Logged(prefix.Text(), HandOutAttachment(hr, lppAttach));
}

// Marks the message as soon as the attachment exists, without waiting for the client to fill or
// save it; MsgSyncMessage later checks whether the message really changed.
HRESULT CMessageWrapper::CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum,
                                      LPATTACH* lppAttach) {
    Frame frame(this, kCreateAttach);
    SORVAN_MESSAGE_PREFIX("MsgCreateAttach(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    if (!HasAccess(MAPI_ACCESS_MODIFY)) {
        return RefusedNoAccess(prefix.Text());
    }
    const HRESULT hr = offline_->CreateAttach(lpInterface, ulFlags, lpulAttachmentNum, lppAttach);
    // A success code without an attachment also ends here, returned as it came and with no marker
    // set.
    if (FAILED(hr) || lppAttach == nullptr || *lppAttach == nullptr) {
        SetLastErrorSource(ErrorSource::kOffline);
        return Logged(prefix.Text(), hr);
    }
    // Used for the log alone; a caller that passes no number pointer sees 0 there.
    const unsigned number = lpulAttachmentNum != nullptr ? static_cast<unsigned>(*lpulAttachmentNum) : 0u;
    // A message that is not synchronised gets no marker, since no record will be made from it.
    if (NoRemoteSync()) {
        LogInfo("%s: ok (attachNum=%u)", prefix.Text(), number);
    } else {
        LogInfo("%s: ok - message marked as dirty (attachNum=%u)", prefix.Text(), number);
        hasDirtyAttach_.store(true, std::memory_order_release);
    }
    return HandOutAttachment(hr, lppAttach);
}

// Replaces the pointer in place and keeps the store's success code, including warnings. Failures
// and null outputs pass through untouched, so callers need not check first.
HRESULT CMessageWrapper::HandOutAttachment(HRESULT hr, LPATTACH* attach) {
    if (FAILED(hr) || attach == nullptr || *attach == nullptr) {
        return hr;
    }
    // An associated message keeps no record: its attachments mark nothing.
    *attach = CAttachWrapper::Create(*attach, owner_, associated_ ? nullptr : this);
    // A null wrapper becomes an out-of-memory error, so the client does not get success with a
    // null attachment.
    return *attach != nullptr ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
}

// Deletes in the offline message first and sets the marker on success, so a failed deletion
// requests no synchronisation. The change is committed by a later save.
HRESULT CMessageWrapper::DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                      ULONG ulFlags) {
    Frame frame(this, kDeleteAttach);
    SORVAN_MESSAGE_PREFIX("MsgDeleteAttach(attachNum=%u, flags=%08X)", static_cast<unsigned>(ulAttachmentNum),
                          static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    if (!HasAccess(MAPI_ACCESS_MODIFY)) {
        return RefusedNoAccess(prefix.Text());
    }
    const HRESULT hr = offline_->DeleteAttach(ulAttachmentNum, ulUIParam, lpProgress, ulFlags);
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
        return Logged(prefix.Text(), hr);
    }
    if (NoRemoteSync()) {
        LogInfo("%s: ok", prefix.Text());
    } else {
        LogInfo("%s: ok - message marked as dirty", prefix.Text());
        hasDirtyAttach_.store(true, std::memory_order_release);
    }
    return hr;
}

HRESULT CMessageWrapper::GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    Frame frame(this, kGetRecipientTable);
    SORVAN_MESSAGE_PREFIX("MsgGetRecipientTable(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    HRESULT hr = offline_->GetRecipientTable(ulFlags, lppTable);
    // Same access rule as for the attachment table: the wrapped rows are limited unless the
    // message is owned.
    hr = owner_->WrapLocalTable(hr, lppTable, IsAssociatedMessage(), OwnedMessage() ? 0xFFFFFFFF : AllowedAccess(),
                                this);
    return Logged(prefix.Text(), hr);
}

// Applies the change locally, then adds the action that describes it. No save happens here, so
// change and action wait for the client's SaveChanges.
HRESULT CMessageWrapper::ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) {
    Frame frame(this, kModifyRecipients);
    SORVAN_MESSAGE_PREFIX("MsgModifyRecipients(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    if (!HasAccess(MAPI_ACCESS_MODIFY)) {
        return RefusedNoAccess(prefix.Text());
    }
    const HRESULT hr = offline_->ModifyRecipients(ulFlags, lpMods);
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
        return Logged(prefix.Text(), hr);
    }
    // Tested before NoRemoteSync, so a special message asks for a full sync whatever that says. An
    // ordinary message gets by with the narrower recipient sync.
    if (IsSpecialMessage()) {
        AddOfflineActions(MESSAGE_FULL_SYNC);
        LogInfo("%s: ok - full sync requested", prefix.Text());
    } else if (NoRemoteSync()) {
        LogInfo("%s: ok - no sync requested", prefix.Text());
    } else {
        LogInfo("%s: ok - rcpt sync requested", prefix.Text());
        AddOfflineActions(MESSAGE_RCPT_SYNC);
    }
    return hr;
}

// Marks, saves, releases and then waits, in that order. The result is that of the local save:
// being disconnected, or a wait that runs out, still returns success, since the submission is
// already recorded in the offline store.
HRESULT CMessageWrapper::SubmitMessage(ULONG ulFlags) {
    Frame frame(this, kSubmitMessage);
    SORVAN_MESSAGE_PREFIX("MsgSubmitMessage(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    if (associated_ || root_ != nullptr) {
        LogWarning("%s: only non-associated root messages can be submitted", prefix.Text());
        return MAPI_E_NO_SUPPORT;
    }
    if (IsNewMessage()) {
        // Whatever the client copied in of the private properties goes: the submission writes its
        // own.
        std::vector<ULONG> words(kSyncPropertySet.size() + 1);
        // Builds a property tag array by hand: a count followed by the tags, each one ULONG wide.
        // Three tags make four words, the first holding 3.
        words[0] = static_cast<ULONG>(kSyncPropertySet.size());
        std::copy(kSyncPropertySet.begin(), kSyncPropertySet.end(), words.begin() + 1);
        LPSPropProblemArray problems = nullptr;
        (void)offline_->DeleteProps(reinterpret_cast<LPSPropTagArray>(words.data()), &problems);
        // Individual deletion problems are not acted on; the array just has to be freed, and null
        // is accepted.
        MAPIFreeBuffer(problems);
        LogDebug("%s: new message sync properties deleted", prefix.Text());
    }
    // The failure steps: the submission's action taken back and the record saved with the
    // message.
    const auto failed = [&](HRESULT hr) {
        // Taking the action back and saving the record keeps a failed submission from being left
        // queued under MESSAGE_SUBMITED.
        RemoveOfflineActions(MESSAGE_SUBMITED);
        (void)SaveModProps(true);
        return hr;
    };
    // Must precede UpdateWrappedFlags, which reads this value back and turns the submit bit on for
    // 1.
    HRESULT hr = WriteLong(offline_, PR_OFFLINE_SUBMIT, 1);
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
        LogError("%s: unable to set offline submit property: %s", prefix.Text(), FormatResult(hr).Text());
        return failed(hr);
    }
    // Added before SaveChanges so that the action is part of the record committed with the
    // message.
    AddOfflineActions(MESSAGE_SUBMITED);
    if (const HRESULT flags = UpdateWrappedFlags(false); FAILED(flags)) {
        LogWarning("%s: unable to update wrapped message flags: %s", prefix.Text(),
                   FormatResult(flags).Text());
    }
    // Runs the whole save, including first-save preparation and its signals; for a new message it
    // is also what fills entryId_, needed by the wait below.
    hr = SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) {
        LogError("%s: unable to save offline changes: %s", prefix.Text(), FormatResult(hr).Text());
        return failed(hr);
    }
    if (ProfileContext* context = Context(); context != nullptr) {
        context->SetSubmitQueueFlag(false);
    }
    // Unregisters the wrapper now, though the client may still hold it. The later release finds
    // objectReleased_ set and signals nothing twice.
    SignalRelease();
    InterfacePtr remote;
    remote.Attach(RemoteStore(), false);
    // No remote store means no connection; the saved record stays in place and nothing is hurried.
    if (remote.Get() == nullptr) {
        LogInfo("%s: ok - not connected", prefix.Text());
    } else if (!folderEntryId_.empty()) {
        LogInfo("%s: ok - increase folder sync priority", prefix.Text());
        if (ProfileContext* context = Context(); context != nullptr) {
            context->Synchroniser()->OfflineObjChanged(
                OfflineChange::kSelected, static_cast<ULONG>(folderEntryId_.size()), folderEntryId_.data());
        }
    } else {
        LogInfo("%s: ok - unkown parent folder", prefix.Text());
    }
    // The synchroniser takes the message exclusively to submit the server copy: wait without
    // the locks, a bounded number of polls.
    frame.Leave();
    InterfacePtr local;
    local.Attach(LocalStore(), false);
    // Waiting makes sense only when a server can take the message and it can be found again by
    // entry ID. The poll count is ignored.
    if (remote.Get() != nullptr && local.Get() != nullptr && !entryId_.empty()) {
        WaitForServerSubmission(local.As<IMsgStore>());
    }
    return hr;
}

// Reopens the message from the store on each pass to read the submit state as stored there, not as
// this wrapper holds it. It stops when the message can't be opened, the property can't be read or
// the value is no longer 1, and returns the number of polls made.
int CMessageWrapper::WaitForServerSubmission(IMsgStore* local) {
    int polls = 0;
    while (polls < kSubmitWaitPolls) {
        ++polls;
        MapiMessagePtr message;
        ULONG submit = 0;
        if (FAILED(message.OpenFromStore(local, static_cast<ULONG>(entryId_.size()),
                                         reinterpret_cast<LPENTRYID>(entryId_.data()), 0)) ||
            !ReadLong(message.Get(), PR_OFFLINE_SUBMIT, &submit) || submit != 1) {
            break;
        }
        // No pause follows the last poll: with a limit of 3 and a state that stays 1, there are
        // three opens and two sleeps.
        if (polls < kSubmitWaitPolls) {
            ::Sleep(kSubmitWaitPollMs);
        }
    }
    return polls;
}

// Changes the local message first and then records the change for the server. Once the local steps
// have succeeded, trouble with the record is logged or passed over and the caller still gets
// success.
HRESULT CMessageWrapper::SetReadFlag(ULONG ulFlags) {
    Frame frame(this, kSetReadFlag);
    SORVAN_MESSAGE_PREFIX("MsgSetReadFlag(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    HRESULT hr = offline_->SetReadFlag(ulFlags);
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
        LogError("%s: failed: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    // True saves the refreshed flags at once, because the folder routes below make no further save
    // of the message.
    hr = UpdateWrappedFlags(true);
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
        LogError("%s: failed to update message flags: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    // As with recipients, special messages are handled before NoRemoteSync is looked at.
    if (IsSpecialMessage()) {
        AddOfflineActions(MESSAGE_FULL_SYNC);
        LogInfo("%s: ok - full sync requested", prefix.Text());
        return hr;
    }
    if (NoRemoteSync()) {
        LogInfo("%s: ok - no sync requested", prefix.Text());
        return hr;
    }
    // Deferred errors concern how the call reports failure, not the read state, so the bit is kept
    // out of the record: 0x0C is recorded as 0x04.
    const ULONG recorded = ulFlags & ~static_cast<ULONG>(MAPI_DEFERRED_ERRORS);
    // The folder's record lists messages by entry ID, so a message that is new or has no ID
    // carries the record itself.
    if (IsNewMessage() || entryId_.empty()) {
        RecordReadFlagOnMessage(prefix.Text(), recorded);
        // Cleared after the call above, which reads the new state to choose between a created and
        // a modified report.
        isNew_.store(false, std::memory_order_release);
        LogInfo("%s: ok - read flags sync requested for new offline message", prefix.Text());
        return hr;
    }
    // The list points to id, and id points into entryId_, so nothing is copied; both must stay
    // unchanged until the folder calls return.
    SBinary id{static_cast<ULONG>(entryId_.size()), entryId_.data()};
    const ENTRYLIST list{1, &id};
    ProfileContext* context = Context();
    // Names the folder, not the message, as modified, because the folder holds the record on these
    // routes.
    const auto signal = [&] {
        if (context != nullptr && !folderEntryId_.empty()) {
            context->Synchroniser()->OfflineObjChanged(
                OfflineChange::kModified, static_cast<ULONG>(folderEntryId_.size()), folderEntryId_.data());
        }
    };
    // The folder as the client holds it open, else opened here.
    if (context != nullptr && !folderEntryId_.empty()) {
        // Keeps the open objects referenced while the folder is used below.
        std::vector<WrapperRef> open;
        context->GetOpenObjects(static_cast<ULONG>(folderEntryId_.size()), folderEntryId_.data(), &open);
        // The cast gives null when the first open object is not a folder wrapper, and the folder
        // is then opened afresh.
        auto* folder = open.empty() ? nullptr : dynamic_cast<CMAPIFolderWrapper*>(open.front().Get());
        if (folder != nullptr && folder->Offline() != nullptr) {
            MapiFolderPtr held;
            // If attaching fails, control falls through to opening the folder from the local
            // store.
            if (SUCCEEDED(held.Attach(folder->Offline(), static_cast<ULONG>(folderEntryId_.size()),
                                      folderEntryId_.data(), true))) {
                (void)FldSetLastReadFlags(held, &list, recorded);
                // Signaled after the record is written, so the synchroniser can find it when it
                // looks.
                signal();
                LogInfo("%s: ok - last read flags set for opened offline folder", prefix.Text());
                return hr;
            }
        }
    }
    // Starts as not found so that the warning below has a result to show when there is no local
    // store or folder ID and no open is tried.
    HRESULT opened = MAPI_E_NOT_FOUND;
    InterfacePtr local;
    local.Attach(LocalStore(), false);
    if (local.Get() != nullptr && !folderEntryId_.empty()) {
        MapiFolderPtr folder;
        // Opened for modification because the read-flag record is written to the folder.
        opened = folder.OpenFromStore(local.As<IMsgStore>(), static_cast<ULONG>(folderEntryId_.size()),
                                      reinterpret_cast<LPENTRYID>(folderEntryId_.data()), MAPI_MODIFY);
        if (SUCCEEDED(opened)) {
            (void)FldSetLastReadFlags(folder, &list, recorded);
            signal();
            LogInfo("%s: ok - last read flags set for offline folder", prefix.Text());
            return hr;
        }
    }
    LogWarning("%s: unable to open offline folder; read flags sync requested: %s", prefix.Text(),
               FormatResult(opened).Text());
    // The last resort when no folder could be reached: the message carries the record, and hr
    // keeps the success of the local change.
    RecordReadFlagOnMessage(prefix.Text(), recorded);
    return hr;
}

// Writes the flags to the offline message, adds the action and commits both through
// SaveModProps(true) before reporting, so the report follows the stored record. A failed save is
// logged and the report still goes out. Callers must leave isNew_ alone until this returns.
void CMessageWrapper::RecordReadFlagOnMessage(const char* prefix, ULONG flags) {
    (void)MsgSetLastReadFlags(offline_, mleid_, flags);
    AddOfflineActions(MESSAGE_READ_FLAGS_SYNC);
    if (const HRESULT saved = SaveModProps(true); FAILED(saved)) {
        LogError("%s: unable to save the read flags record: %s", prefix, FormatResult(saved).Text());
    }
    ReportChanged(static_cast<int>(IsNewMessage() ? OfflineChange::kCreated : OfflineChange::kModified),
                  true);
}

}  // namespace sorvan
