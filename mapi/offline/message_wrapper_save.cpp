// The message wrapper's SaveChanges and change signals: the dirty markers become the message's
// offline-change record, written with the message's content in one commit of the local store;
// the synchroniser is told what was created, changed and closed.
#include <strings.h>

#include <cstring>
#include <shared_mutex>

#include "lib/base/thread/thread.h"
#include "mapi/common/address/shared_sender.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/message_wrapper_frame.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/ui/message_box.h"
#include "platform/win32/time.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

using message_wrapper::Prefix;
using message_wrapper::ReadLong;
using message_wrapper::WriteLong;

// Commits a wrapped offline message together with the record of what the server still has to learn
// about it. SaveChanges drives the work: it refreshes derived properties, prepares a first save,
// then takes one of three routes, for special messages, ordinary modifiable ones and the rest. On
// the first two routes MsgSyncMessage turns the atomic dirty markers into offline actions and
// SaveModProps(false) runs before the store's own save, so the order of these calls matters.
// Signals go out after that save succeeds, and isNew_ then gives way to wasNew_, which
// SignalRelease consults when the message is let go.
constexpr ULONG kMessageFlagSubmit = 0x04;
constexpr ULONG kMessageFlagUnsent = 0x08;
// Compared with the owner field of a remote folder's entry ID; a match ends the sender rewrite
// with nothing changed.
constexpr ULONG kOwnMailboxOwner = 0xFFFFFFFD;
// The low word 001E marks an 8-bit string property, which is why the values are read through
// lpszA.
constexpr ULONG kPrSentRepresentingAddrTypeA = 0x0064001E;
constexpr ULONG kPrSentRepresentingEmailA = 0x0065001E;
constexpr std::uint32_t kTextStickyNoteDenied = 15041;

}  // namespace

// Copies PR_MESSAGE_FLAGS into PR_WRAPPED_MESSAGE_FLAGS with the offline submit state merged in.
// An associated message, an absent offline message or unreadable flags give S_OK with nothing
// written. With save false the write stays pending for the caller's own save; SetReadFlag passes
// true because it has no later save on every route.
HRESULT CMessageWrapper::UpdateWrappedFlags(bool save) {
    if (associated_ || offline_ == nullptr) {
        return S_OK;
    }
    ULONG flags = 0;
    if (!ReadLong(offline_, PR_MESSAGE_FLAGS, &flags)) {
        return S_OK;
    }
    // The submit state overrides the stored bits. Flags 0x09 become 0x0D when the state is 1 or 2,
    // and 0x01 when it is 3, which drops both the submit and the unsent bit. Another value, or no
    // such property, leaves the flags as they were read.
    if (ULONG submit = 0; ReadLong(offline_, PR_OFFLINE_SUBMIT, &submit)) {
        if (submit == 1 || submit == 2) {
            flags |= kMessageFlagSubmit;
        } else if (submit == 3) {
            flags &= ~(kMessageFlagSubmit | kMessageFlagUnsent);
        }
    }
    if (const HRESULT hr = WriteLong(offline_, PR_WRAPPED_MESSAGE_FLAGS, flags); FAILED(hr)) {
        return hr;
    }
    return save ? offline_->SaveChanges(KEEP_OPEN_READWRITE) : S_OK;
}

// Not a pure query: a difference is stored as the new baseline, so a second call with nothing
// changed in between returns false. Call it once per decision and keep the result.
bool CMessageWrapper::HasMessageChanged() {
    const ULONG size = ComputeMessageSize();
    const std::uint64_t time = ModificationTime();
    // Both values must match to count as unchanged; an edit that keeps the size at 2000 bytes but
    // moves the time still reports a change.
    if (size == lastKnownMessageSize_.load() && time == lastModificationTime_.load()) {
        return false;
    }
    lastKnownMessageSize_.store(size);
    lastModificationTime_.store(time);
    return true;
}

// Reduces the dirty markers to offline actions ahead of a save. For an ordinary message it saves
// nothing itself and relies on the caller's SaveModProps and SaveChanges; for an embedded message
// it writes and saves the root at once. Without remote sync it returns early and leaves the
// markers untouched.
void CMessageWrapper::MsgSyncMessage() {
    SORVAN_MESSAGE_PREFIX("MsgSyncMessage");
    if (NoRemoteSync()) {
        return;
    }
    // The attachment markers are only a hint, so size and modification time decide whether
    // anything really changed. Both markers then take the same answer: content dirty alone, once
    // confirmed, also sets hasDirtyAttach_ and so leads to a full sync further down.
    if (AttachContentDirty() || HasDirtyAttach()) {
        const bool changed = HasMessageChanged();
        LogDebug(changed ? "%s: message modification - set dirty flags"
                         : "%s: no message modification - clear dirty flags",
                 prefix.Text());
        attachContentDirty_.store(changed);
        hasDirtyAttach_.store(changed);
    }
    // Unsaved modified properties keep the method going even with every marker clear, because an
    // embedded message must still pass them on to its root as a full sync.
    if (!AttachContentDirty() && !HasDirtyAttach() && !ExternalModified() && !HasUnsavedModProps()) {
        LogDebug("%s: nothing to sync", prefix.Text());
        return;
    }
    const auto clearMarkers = [this] {
        attachContentDirty_.store(false);
        hasDirtyAttach_.store(false);
        externalModified_.store(false);
    };
    if (root_ != nullptr) {
        // The root message is synchronised whole; the embedded message keeps no record.
        ULONG actions = 0;
        (void)ReadLong(root_, PR_OFFLINE_ACTIONS, &actions);
        // A root that already carries the flag needs no second write and save. If the property
        // can't be read, actions stays 0 and the flag is written alone.
        if ((actions & MESSAGE_FULL_SYNC) != 0) {
            LogDebug("%s: MESSAGE_FULL_SYNC flag already set for root OFFLINE_ACTIONS", prefix.Text());
        } else {
            // The OR keeps the actions already recorded on the root.
            HRESULT hr = WriteLong(root_, PR_OFFLINE_ACTIONS, actions | MESSAGE_FULL_SYNC);
            if (SUCCEEDED(hr)) {
                // The root is a separate object from offline_, so the save that follows in
                // SaveChanges would not commit this write.
                hr = root_->SaveChanges(KEEP_OPEN_READWRITE);
            }
            if (SUCCEEDED(hr)) {
                LogInfo("%s: MESSAGE_FULL_SYNC flag set for root OFFLINE_ACTIONS", prefix.Text());
            } else {
                LogError("%s: unable to set MESSAGE_FULL_SYNC flag of root OFFLINE_ACTIONS: %s",
                         prefix.Text(), FormatResult(hr).Text());
            }
        }
        clearMarkers();
        // The root's full sync covers these details, so the embedded message drops its property
        // list and its recipient and read-flag actions, then stores the emptied record.
        ClearModifiedProps(true);
        RemoveOfflineActions(MESSAGE_RCPT_SYNC | MESSAGE_READ_FLAGS_SYNC);
        if (const HRESULT hr = SaveModProps(true); FAILED(hr)) {
            LogError("%s: unable to save modified properties: %s", prefix.Text(), FormatResult(hr).Text());
        }
        return;
    }
    // External modification has no finer description than a full sync. When neither condition
    // holds, what remains is the list of modified properties, which SaveModProps records without
    // an action being added here.
    if (HasDirtyAttach() || ExternalModified()) {
        LogInfo("%s: set MESSAGE_FULL_SYNC action", prefix.Text());
        AddOfflineActions(MESSAGE_FULL_SYNC);
    } else {
        LogDebug("%s: clear dirty markers", prefix.Text());
    }
    clearMarkers();
}

// Ends a save on a read-only sticky note without committing the client's edits. Off the main
// thread it returns MAPI_E_NO_ACCESS; on the main thread it returns S_OK, after a message box if
// the body was edited. S_OK here therefore does not mean the edits were stored.
HRESULT CMessageWrapper::SaveReadOnlyStickyNote(const char* prefix) {
    LPSPropTagArray tags = nullptr;
    ULONG actions = 0;
    const HRESULT taken = TakeModifiedProps(&tags, &actions, true, true);
    // The message box below blocks its thread until it is answered, so other threads get an error
    // code instead.
    if (Thread::CurrentId() != Thread::MainThreadId()) {
        MAPIFreeBuffer(tags);
        LogWarning("%s: reject modifications for read-only sticky notes", prefix);
        return MAPI_E_NO_ACCESS;
    }
    bool body = false;
    // A failed call or a null list skips the loop, and the edit is then treated as one that leaves
    // the body alone.
    for (ULONG i = 0; SUCCEEDED(taken) && tags != nullptr && i < tags->cValues; ++i) {
        // The body is matched by property ID, so its 8-bit and Unicode forms both count; the
        // compressed RTF body is matched by its whole tag.
        body = body || PROP_ID(tags->aulPropTag[i]) == PROP_ID(PR_BODY_W) ||
               tags->aulPropTag[i] == PR_RTF_COMPRESSED;
    }
    MAPIFreeBuffer(tags);
    if (body) {
        LogWarning("%s: reject body modifications for read-only sticky notes", prefix);
        const std::u16string text = win32::Utf8ToUtf16(LoadLanguageString(kTextStickyNoteDenied));
        (void)MessageBoxW(nullptr, reinterpret_cast<LPCWSTR>(text.c_str()), nullptr, MB_OK);
    } else {
        LogInfo("%s: ignore proprty modifications for read-only sticky notes", prefix);
    }
    return S_OK;
}

// Replaces the represented sender of a new message with one resolved from the owner of the shared
// folder it lies in. S_OK also covers the cases with nothing to do: a sender type other than SMTP,
// or a folder in the user's own mailbox. The new properties are left pending on offline_ for
// SaveChanges to commit. Both store pointers are borrowed.
HRESULT CMessageWrapper::RewriteSharedSender(const char* prefix, IMsgStore* local, IMsgStore* remote) {
    // Copied out because the property buffer is released with the block below.
    std::string current;
    {
        SizedSPropTagArray<2> tags = {2, {kPrSentRepresentingAddrTypeA, kPrSentRepresentingEmailA}};
        MapiPropPtr sender;
        (void)sender.GetProps(tags.AsTagArray(), offline_, 0, false);
        const SPropValue& type = sender.At(0);
        // MAPI returns a property it can't read under a tag of error type, so comparing the whole
        // tag proves that a string is there before lpszA is used.
        if (type.ulPropTag != kPrSentRepresentingAddrTypeA || type.Value.lpszA == nullptr ||
            strcasecmp(type.Value.lpszA, "SMTP") != 0) {
            return S_OK;  // not a message sent as somebody
        }
        const SPropValue& email = sender.At(1);
        if (email.ulPropTag == kPrSentRepresentingEmailA && email.Value.lpszA != nullptr) {
            current = email.Value.lpszA;
        }
    }
    if (local == nullptr) {
        LogWarning("%s: reject saving shared message - offline message store not available", prefix);
        return MAPI_E_NO_ACCESS;
    }
    // The owner's name is looked up through the remote store, so such a message can't get its
    // first save while disconnected.
    if (remote == nullptr) {
        LogWarning("%s: reject saving shared message in offline mode", prefix);
        return MAPI_E_NO_ACCESS;
    }
    if (folderEntryId_.empty()) {
        LogError("%s: unknown offline folder for shared message", prefix);
        return MAPI_E_NOT_FOUND;
    }
    MapiFolderPtr folder;
    if (FAILED(folder.OpenFromStore(local, static_cast<ULONG>(folderEntryId_.size()),
                                    reinterpret_cast<LPENTRYID>(folderEntryId_.data()), 0))) {
        LogError("%s: unable to open offline folder for shared message: %s", prefix,
                 FormatResult(folder.Result()).Text());
        return folder.Result();
    }
    MapiPropPtr remoteId;
    if (const HRESULT hr = remoteId.GetOneProp(PR_REMOTE_OBJECT_ENTRYID, folder.Get()); FAILED(hr)) {
        LogError("%s: unable to get remote folder EID for shared message: %s", prefix,
                 FormatResult(hr).Text());
        return hr;
    }
    // This refers to memory held by remoteId, which must stay alive until the owner lookup below
    // is done.
    const SBinary& id = remoteId.At(0).Value.bin;
    const Prefix shared("[MLEID=%08X; MREID=%08X; FLEID=%08X; FREID=%08X; RMLEID=%08X] MsgSaveChanges",
                        Mleid(), Mreid(), Fleid(), HashEntryId(id.cb, id.lpb), Rmleid());
    // The copy below takes exactly kStoreEntryIdSize bytes, so a shorter, longer or null ID is
    // turned away first.
    if (id.cb != kStoreEntryIdSize || id.lpb == nullptr) {
        LogError("%s: invalid remote folder EID for shared message", shared.Text());
        return MAPI_E_CORRUPT_DATA;
    }
    StoreEntryId folderId{};
    std::memcpy(&folderId, id.lpb, kStoreEntryIdSize);
    if (folderId.owner == kOwnMailboxOwner) {
        return S_OK;  // the user's own after all
    }
    std::u16string owner;
    if (const HRESULT hr = FindSharedOwnerName(remote, id.cb, id.lpb, shared.Text(), &owner); FAILED(hr)) {
        LogError("%s: unable to get user name for shared message: %s", shared.Text(),
                 FormatResult(hr).Text());
        return hr;
    }
    LogDebug("%s: found user name for shared message: %s", shared.Text(), win32::Utf16ToUtf8(owner).c_str());
    SharedSender sender;
    LPMAPISUP support = owner_->OwnerSupport();
    if (const HRESULT hr = ResolveSharedSender(SharedSenderAddress(owner, current), {local, remote},
                                               Context(), support, shared.Text(), &sender);
        FAILED(hr)) {
        return hr;
    }
    if (const HRESULT hr = WriteSharedSender(sender, offline_); FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
        LogError("%s: unable to change sender properties for shared message: %s", shared.Text(),
                 FormatResult(hr).Text());
        return hr;
    }
    return S_OK;
}

// The caller's ulFlags reach the store just on the last route; the special and ordinary routes
// always save with KEEP_OPEN_READWRITE, so the message stays usable afterwards.
HRESULT CMessageWrapper::SaveChanges(ULONG ulFlags) {
    Frame frame(this, kSaveChanges);
    SORVAN_MESSAGE_PREFIX("MsgSaveChanges");
    SORVAN_MESSAGE_LIVE();
    // Left pending so that the flags are committed by the same save as the content; a failure here
    // abandons the save.
    if (const HRESULT hr = UpdateWrappedFlags(false); FAILED(hr)) {
        LogWarning("%s: unable to set wrapped message flags: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    if (IsNewMessage() || HasDirtyAttach() || ExternalModified()) {
        if (const HRESULT hr = UpdateAttachmentNames(offline_); FAILED(hr)) {
            LogWarning("%s: unable to update attach filenames list: %s", prefix.Text(),
                       FormatResult(hr).Text());
        }
    }
    // Holds the references returned by LocalStore and RemoteStore and releases them on each return
    // path; either may be null.
    struct Stores {
        IMsgStore* local;
        IMsgStore* remote;
        ~Stores() {
            if (local != nullptr) {
                local->Release();
            }
            if (remote != nullptr) {
                remote->Release();
            }
        }
    } stores{LocalStore(), RemoteStore()};

    // First-save preparation for top-level messages. It precedes the commit because the sender and
    // the submit time are written as pending properties.
    if (IsNewMessage() && !IsSpecialMessage() && root_ == nullptr) {
        if (associated_) {
            ReadClass(false);
        } else {
            if (!ownedFolder_) {
                if (const HRESULT hr = RewriteSharedSender(prefix.Text(), stores.local, stores.remote);
                    FAILED(hr)) {
                    return hr;
                }
            }
            LPSPropValue submitTime = nullptr;
            // An existing submit time is kept; the current time is filled in when none can be
            // read, and failing to set it does not stop the save.
            if (HrGetOneProp(offline_, PR_CLIENT_SUBMIT_TIME, &submitTime) != S_OK) {
                SPropValue now{};
                now.ulPropTag = PR_CLIENT_SUBMIT_TIME;
                GetSystemTimeAsFileTime(&now.Value.ft);
                if (const HRESULT hr = HrSetOneProp(offline_, &now); FAILED(hr)) {
                    LogWarning("%s: unable to set message get property for message: %s", prefix.Text(),
                               FormatResult(hr).Text());
                }
            }
            MAPIFreeBuffer(submitTime);
        }
        // Comes after the class and sender work and before MsgSyncMessage, which checks
        // NoRemoteSync first of all.
        UpdateNoRemoteSync();
    }

    if (IsSpecialMessage()) {
        MsgSyncMessage();
        // Must come before the store's save, or the record would miss the commit that carries the
        // content it describes.
        if (const HRESULT hr = SaveModProps(false); FAILED(hr)) {
            LogError("%s: unable to save modified properties for special message: %s", prefix.Text(),
                     FormatResult(hr).Text());
            return hr;
        }
        const HRESULT hr = offline_->SaveChanges(KEEP_OPEN_READWRITE);
        if (FAILED(hr)) {
            SetLastErrorSource(ErrorSource::kOffline);
            LogError("%s: unable to save changes of modified properties for special message: %s",
                     prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
        // The commit has already succeeded, so trouble with the signal is logged at most and the
        // message still stops being new.
        if (IsNewMessage()) {
            if (stores.local == nullptr) {
                LogWarning(
                    "%s: unable to get store EID for signaling new message: offline message store not "
                    "available",
                    prefix.Text());
            } else {
                MapiPropPtr storeId;
                const HRESULT read = storeId.GetOneProp(PR_STORE_ENTRYID, stores.local);
                ProfileContext* context = Context();
                if (SUCCEEDED(read) && context != nullptr) {
                    LogInfo("%s: signal new message to store EID", prefix.Text());
                    const SBinary& id = storeId.At(0).Value.bin;
                    context->Synchroniser()->CheckOfflineHierarchy(id.cb, id.lpb, false);
                } else if (FAILED(read)) {
                    LogWarning("%s: unable to get store EID for signaling new message: %s", prefix.Text(),
                               FormatResult(read).Text());
                }
            }
            // From here on a further save is signaled as a modification, while wasNew_ remembers
            // the creation until release.
            isNew_.store(false);
            wasNew_.store(true);
        } else {
            LogInfo("%s: signal message modification", prefix.Text());
            ReportChanged(static_cast<int>(OfflineChange::kModified), false);
        }
        return hr;
    }

    // Associated messages and those without modify access skip this block and get the plain save
    // at the end, with no record and no signal.
    if (!associated_ && HasAccess(MAPI_ACCESS_MODIFY)) {
        if (IsReadOnlyStickyNote()) {
            return SaveReadOnlyStickyNote(prefix.Text());
        }
        MsgSyncMessage();
        if (const HRESULT hr = SaveModProps(false); FAILED(hr)) {
            LogError("%s: unable to save modified properties for message: %s", prefix.Text(),
                     FormatResult(hr).Text());
            return hr;
        }
        const HRESULT hr = offline_->SaveChanges(KEEP_OPEN_READWRITE);
        if (FAILED(hr)) {
            SetLastErrorSource(ErrorSource::kOffline);
            LogError("%s: unable to save changes of modified properties for message: %s", prefix.Text(),
                     FormatResult(hr).Text());
            return hr;
        }
        if (IsNewMessage()) {
            // A new message has its entry ID from its first save.
            if (entryId_.empty()) {
                entryId_ = folder_wrapper::ReadBinary(offline_, PR_ENTRYID);
            }
            // Reported after the commit and after the entry ID is filled in, so the synchroniser
            // is not told of a message the store does not hold yet.
            ReportChanged(static_cast<int>(OfflineChange::kCreated), true);
            LogInfo("%s: new message saved and change signaled", prefix.Text());
            isNew_.store(false);
            wasNew_.store(true);
        } else {
            ReportChanged(static_cast<int>(OfflineChange::kModified), true);
            LogInfo("%s: changes saved and signaled", prefix.Text());
        }
        return hr;
    }

    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr = offline_->SaveChanges(ulFlags);
    if (FAILED(hr)) {
        LogError("%s: unable to save offline changes: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogInfo("%s: changes saved in offline store", prefix.Text());
    }
    return hr;
}

// Takes effect once per wrapper: the exchange lets the first caller through and later calls return
// at once. SubmitMessage relies on this to release early.
void CMessageWrapper::SignalRelease() {
    if (objectReleased_.exchange(true)) {
        return;
    }
    ProfileContext* context = Context();
    // Stays false when the wrapper was not registered or has no context, and then no close is
    // reported.
    bool last = false;
    if (registered_ && context != nullptr) {
        last = context->UnregisterOpenObject(this);
        registered_ = false;
    }
    const bool special = IsSpecialMessage();
    if (special || (!associated_ && !folderEntryId_.empty())) {
        // A message still marked new is reported as created whether or not this was the last open
        // object; a close is reported for the last one alone.
        if (IsNewMessage()) {
            ReportChanged(static_cast<int>(OfflineChange::kCreated), !special);
            wasNew_.store(true);
        } else if (last) {
            ReportChanged(static_cast<int>(OfflineChange::kClosed), !special);
        }
    }
    // wasNew_ survives only for the last open object with a context and a server connection. A
    // newly saved message closed while disconnected has it cleared.
    if (!last || context == nullptr || !owner_->HasServerConnection()) {
        wasNew_.store(false);
    }
}

}  // namespace sorvan
