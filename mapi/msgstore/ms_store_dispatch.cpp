// The processor's dispatch: what a notification taken off the store's queue does to the open
// folders (through OpenFolderEvents) and which MAPI notifications the store raises for it.
#include <cstring>
#include <string>

#include "lib/base/core/log_hook.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

// The session start's rows of the IPM subtree and of the Inbox.
// The flags a new message's notification carries beyond its own (unmodified, unsent).
constexpr ULONG kNewMailFlags = 0x10800;
constexpr ULONG kNewMailDefaultFlags = 0x2;
constexpr char kNewMailDefaultClass[] = "IPM.Note";
// The narrow class of a new-mail notification, with its terminator.
constexpr std::size_t kNewMailClassSize = 256;

// The mask takes off the bits beside the object type, such as the associated mark, before the
// comparison.
bool IsFolder(const StoreEntryId& entry) {
    return (entry.type & kEntryIdTypeMask) == MAPI_FOLDER;
}

}  // namespace

// Decides from the event number, the side and the block size what is to be done, and touches no
// store state. Each case sets an action only once its checks have passed, so a block of another
// size leaves the action at its initial value. The spooler side and the store side see the sent
// and submitted events in mirrored roles: what one acts on, the other marks kOtherSide.
DecodedExtendedEvent DecodeExtendedEvent(const EXTENDED_NOTIFICATION& event, bool spoolerSide) {
    DecodedExtendedEvent decoded;
    // The size must match exactly, so a block one byte too long is refused like one that is too
    // short. The copies below read a fixed number of bytes from the pointer, which is why it is
    // tested for null here too.
    const auto sized = [&](ULONG size) { return event.cb == size && event.pbEventParameters != nullptr; };
    switch (event.ulEvent) {
        case kEventMessageSent:
            if (spoolerSide) {
                decoded.action = ExtendedAction::kOtherSide;
            } else if (sized(kMessageBlockSize)) {
                // The sent message left its folder: as if the server had reported it deleted.
                decoded.action = ExtendedAction::kMessageSent;
                // The message's entry ID comes first in the block and its folder's follows
                // directly. The type set below carries no associated bit, so the change is later
                // applied to the folder's ordinary contents.
                decoded.change.entry = CopyStoreEntryId(event.pbEventParameters);
                decoded.change.parent = CopyStoreEntryId(event.pbEventParameters + kStoreEntryIdSize);
                decoded.change.kind = kObjectDeleted;
                decoded.change.type = MAPI_MESSAGE;
            }
            break;
        case kEventWatcherChange:
            if (sized(sizeof(ServerObjectEvent))) {
                decoded.action = ExtendedAction::kServerChange;
                std::memcpy(&decoded.change, event.pbEventParameters, sizeof decoded.change);
            }
            break;
        // Carries no data that is used, so the block's size is not checked; an empty one refreshes
        // as well.
        case kEventConnectionRestored:
            decoded.action = ExtendedAction::kRefresh;
            break;
        case kEventMessageSubmitted:
            // The outgoing queue of the spooler side takes it.
            if (!spoolerSide) {
                decoded.action = ExtendedAction::kOtherSide;
            } else if (sized(kMessageBlockSize)) {
                decoded.action = ExtendedAction::kQueueMessage;
                std::memcpy(&decoded.submitted, event.pbEventParameters, sizeof decoded.submitted);
            }
            break;
        case kEventReceiveFolderSet:
            if (sized(kReceiveFolderBlockSize)) {
                decoded.action = ExtendedAction::kReceiveFolder;
                std::memcpy(&decoded.receiveFolder, event.pbEventParameters, sizeof decoded.receiveFolder);
            }
            break;
        case kEventWatcherLost:
        case kEventWatcherRestored:
            // For the notification listener alone, which heard them when they were published.
            decoded.action = ExtendedAction::kOtherSide;
            break;
        default:
            break;
    }
    return decoded;
}

// Takes the lock that HandleServerObjectEvent and RefreshOpenFolders hold while they call through
// the pointer, so a change of it waits for them to finish. With null both return without doing
// anything. The store does not take ownership: the caller keeps the object alive until it has set
// another pointer or null.
void CMsgStore::SetOpenFolderEvents(OpenFolderEvents* folders) {
    CBackEnd::ScopedLock lock(BackEnd());
    openFolders_ = folders;
}

// Handles new mail and completed searches directly and sends extended events through
// DecodeExtendedEvent; other event types are ignored. The copy is there because
// RaiseObjectNotification takes a pointer to a changeable notification. It is shallow: its entry
// IDs are still those of the notification passed in.
void CMsgStore::DispatchNotification(const NOTIFICATION& notification) {
    NOTIFICATION copy = notification;
    switch (notification.ulEventType) {
        case fnevNewMail: {
            // Store-wide subscribers hear of the new mail as it was published.
            (void)RaiseObjectNotification(nullptr, 1, &copy);
            const NEWMAIL_NOTIFICATION& mail = notification.info.newmail;
            // Both IDs are copied below as whole StoreEntryIds, so their sizes are checked first.
            // By now the store-wide subscribers have been told, and only the work on the folders
            // is left out.
            if (!IsStoreEntryIdSized(mail.cbEntryID, mail.lpEntryID) ||
                !IsStoreEntryIdSized(mail.cbParentID, mail.lpParentID)) {
                LogDebug("CMsgStore %p: new mail without a message and folder of this store",
                         static_cast<void*>(this));
                return;
            }
            // New mail is handed on as the creation of an unread message. If it lies in the Inbox
            // and the contents update succeeds, that path ends in NewMailStep, so a second
            // new-mail notification follows the published one, this time with the class and flags
            // of the contents row or the defaults.
            ServerObjectEvent event{};
            event.entry = CopyStoreEntryId(mail.lpEntryID);
            event.parent = CopyStoreEntryId(mail.lpParentID);
            event.flags = mail.ulMessageFlags;
            event.kind = kObjectCreated;
            event.type = MAPI_MESSAGE;
            event.value1 = 0;  // unread
            HandleServerObjectEvent(event);
            return;
        }
        case fnevSearchComplete: {
            const OBJECT_NOTIFICATION& object = notification.info.obj;
            if (!IsStoreEntryIdSized(object.cbEntryID, object.lpEntryID)) {
                return;
            }
            // The searched folder serves twice: as the folder to mark and as the key its
            // subscribers are notified under. The notification goes out even when no open folders
            // are registered.
            const StoreEntryId folder = CopyStoreEntryId(object.lpEntryID);
            if (openFolders_ != nullptr) {
                openFolders_->MarkSearchComplete(folder);
            }
            (void)RaiseObjectNotification(&folder, 1, &copy);
            return;
        }
        case fnevExtended:
            break;
        default:
            return;
    }
    const DecodedExtendedEvent decoded = DecodeExtendedEvent(notification.info.ext, SpoolerSide());
    switch (decoded.action) {
        // A sent message goes straight to the common handler. A watcher's change takes the way
        // through HandleWatcherEvent, which may first have to exchange the folder numbers in it.
        case ExtendedAction::kMessageSent:
            HandleServerObjectEvent(decoded.change);
            return;
        case ExtendedAction::kServerChange:
            HandleWatcherEvent(decoded.change);
            return;
        case ExtendedAction::kRefresh:
            RefreshOpenFolders();
            return;
        case ExtendedAction::kDrop:
            LogDebug("CMsgStore %p: extended event %lu with %lu bytes dropped", static_cast<void*>(this),
                     static_cast<unsigned long>(notification.info.ext.ulEvent),
                     static_cast<unsigned long>(notification.info.ext.cb));
            return;
        case ExtendedAction::kQueueMessage:
            (void)AddToOutgoingQueue(decoded.submitted);
            return;
        case ExtendedAction::kReceiveFolder:
            (void)AddReceiveFolderRow(decoded.receiveFolder);
            return;
        case ExtendedAction::kOtherSide:
            return;
    }
}

// Exchanges the server's container number for that of the session's IPM subtree, then passes the
// event on. Open folders are looked up by entry ID, so a change reported under the container would
// otherwise miss the open subtree. The event is taken by value because its numbers are rewritten
// in place; without a profile context it goes on unchanged.
void CMsgStore::HandleWatcherEvent(ServerObjectEvent event) {
    if (context_ != nullptr) {
        const std::uint32_t user = context_->Identifier(ProfileId::kUser);
        const std::uint32_t container = context_->Identifier(ProfileId::kContainer);
        const std::uint32_t subtree = context_->SessionFolderId(kIpmSubtreeRow);
        // 0 is no folder: an unknown container number replaces nothing.
        const auto present = [&](std::uint32_t& number, const StoreEntryId& entry) {
            // The owner must be the profile's user as well, so an equal folder number under
            // another owner stays as it is.
            if (container != 0 && entry.owner == user && number == container) {
                number = subtree;
            }
        };
        if (IsFolder(event.parent)) {
            present(event.parent.objectNumber, event.parent);
        }
        // A folder is known by its own object number, while a message names the folder it lies in
        // by folderNumber. A message's object number is left alone, even if it happens to equal
        // the container's.
        if (IsFolder(event.entry)) {
            present(event.entry.objectNumber, event.entry);
        } else {
            present(event.entry.folderNumber, event.entry);
        }
    }
    HandleServerObjectEvent(event);
}

// Builds an object notification around local copies of the IDs, since its pointers are not const.
// Those pointers, and tags, are good only until this call returns. With storeWideOnly the key is
// null instead of the object's ID, which is how creations are raised. A null tags names no
// particular properties.
void CMsgStore::RaiseObjectEvent(ULONG eventType, const StoreEntryId& entry, const StoreEntryId& parent,
                                 ULONG objectType, bool storeWideOnly, LPSPropTagArray tags) {
    StoreEntryId object = entry;
    StoreEntryId container = parent;
    NOTIFICATION notification{};
    notification.ulEventType = eventType;
    notification.info.obj.cbEntryID = kStoreEntryIdSize;
    notification.info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(&object);
    notification.info.obj.ulObjType = objectType;
    notification.info.obj.cbParentID = kStoreEntryIdSize;
    notification.info.obj.lpParentID = reinterpret_cast<LPENTRYID>(&container);
    notification.info.obj.lpPropTagArray = tags;
    (void)RaiseObjectNotification(storeWideOnly ? nullptr : &object, 1, &notification);
}

// Applies one server change under the back end's lock: first the open folders are updated, then
// the notification is raised, and only if the update succeeded. Subscribers who look at the folder
// in answer thus find the new state, and a failed update is not announced.
void CMsgStore::HandleServerObjectEvent(const ServerObjectEvent& event) {
    CBackEnd::ScopedLock lock(BackEnd());
    OpenFolderEvents* folders = openFolders_;
    const ULONG objectType = event.type & kEntryIdTypeMask;
    const bool associated = (event.type & kEntryIdAssociated) != 0;
    if (folders == nullptr || (objectType != MAPI_FOLDER && objectType != MAPI_MESSAGE)) {
        return;
    }
    const bool folder = objectType == MAPI_FOLDER;
    const StoreEntryId& entry = event.entry;
    const StoreEntryId& parent = event.parent;
    // A change in a folder that is not open concerns no one here. A folder's counts concern the
    // folder itself as well: its message lines move no count when their block's counts came
    // first, so counts that reached only an open parent would leave the folder's own behind.
    const bool counts = folder && event.kind == kObjectModified && (event.flags & kObjectPropsChanged) == 0;
    if (!folders->IsOpen(parent) && !(counts && folders->IsOpen(entry))) {
        return;
    }
    // A message line after its block's counts: the folder's counts, set from the server's
    // figures, hold its change already and must not move once more.
    const bool counted = !folder && (event.flags & kObjectCountedByFolder) != 0;
    // Sets countsFromServer_ just for the length of one update and puts it back to false whatever
    // the result. It takes the value of counted, so a message line that came without its block's
    // counts runs with false and moves the counts as usual.
    const auto withServerCounts = [&](auto&& update) -> HRESULT {
        countsFromServer_ = counted;
        const HRESULT result = update();
        countsFromServer_ = false;
        return result;
    };
    switch (event.kind) {
        case kObjectDeleted:
            if (!folder) {
                if (SUCCEEDED(withServerCounts(
                        [&] { return folders->UpdateContents(parent, 4, associated, false, entry); }))) {
                    RaiseObjectEvent(fnevObjectDeleted, entry, parent, MAPI_MESSAGE, false, nullptr);
                }
                return;
            }
            // The order matters: the subfolder leaves its parent's list, the watched folders are
            // told of the change, the deletion is raised, and last the parent is refreshed, which
            // may raise a modification of its own.
            if (FAILED(folders->RemoveSubfolder(parent, entry))) {
                return;
            }
            WatchedFolderChanged();
            RaiseObjectEvent(fnevObjectDeleted, entry, parent, MAPI_FOLDER, false, nullptr);
            RefreshParent(parent);
            return;
        case kObjectModified:
            // Changed properties are looked at before folder and message part ways: both are read
            // again from the server. Without this flag the event's two values hold the new state
            // themselves.
            if ((event.flags & kObjectPropsChanged) != 0) {
                const HRESULT updated = folder ? folders->ReloadFolder(entry)
                                               : folders->UpdateContents(parent, 0, associated, false, entry);
                if (SUCCEEDED(updated)) {
                    RaiseObjectEvent(fnevObjectModified, entry, parent, objectType, false, nullptr);
                }
                return;
            }
            // Bit 0 of value1 is the read state and value2 the follow-up state: 1 and 4 mean read
            // with follow-up 4. This step raises no notification itself.
            if (!folder) {
                (void)withServerCounts([&] {
                    return folders->SetMessageState(parent, entry, associated, event.value2,
                                                    (event.value1 & 1) != 0);
                });
                return;
            }
            if (SUCCEEDED(
                    folders->UpdateFolderCounts(parent, entry, associated, event.value1, event.value2))) {
                // Names the three count properties, so that a subscriber can tell a change of
                // counts from a folder read again, which is raised without tags.
                SizedSPropTagArray<3> counts{3,
                                             {PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_ASSOC_CONTENT_COUNT}};
                RaiseObjectEvent(fnevObjectModified, entry, parent, MAPI_FOLDER, false, counts.AsTagArray());
            }
            return;
        case kObjectCreated:
            if (!folder) {
                // A clear bit 0 in value1 means unread. On failure neither the creation nor the
                // new mail is announced.
                if (FAILED(withServerCounts([&] {
                        return folders->UpdateContents(parent, 3, associated, (event.value1 & 1) == 0, entry);
                    }))) {
                    return;
                }
                RaiseObjectEvent(fnevObjectCreated, entry, parent, MAPI_MESSAGE, true, nullptr);
                // Runs after the contents update because NewMailStep asks the open folders for
                // details of this message. Associated messages are no new mail.
                if (!associated) {
                    NewMailStep(event);
                }
                return;
            }
            if (FAILED(folders->AddSubfolder(parent, entry))) {
                return;
            }
            WatchedFolderChanged();
            RaiseObjectEvent(fnevObjectCreated, entry, parent, MAPI_FOLDER, true, nullptr);
            RefreshParent(parent);
            return;
        default:
            return;
    }
}

// Called by HandleServerObjectEvent after a subfolder was added or removed, with the lock held and
// openFolders_ known not to be null. It refreshes the parent and raises a modification for
// PR_SUBFOLDERS. That notification must name the parent's own parent; if none is known, the
// refresh stands but nothing is raised.
void CMsgStore::RefreshParent(const StoreEntryId& parent) {
    if (FAILED(openFolders_->RefreshFolder(parent))) {
        return;
    }
    StoreEntryId grandParent{};
    if (!openFolders_->ParentOf(parent, &grandParent)) {
        return;
    }
    SizedSPropTagArray<1> subfolders{1, {PR_SUBFOLDERS}};
    RaiseObjectEvent(fnevObjectModified, parent, grandParent, MAPI_FOLDER, false, subfolders.AsTagArray());
}

// Raises new mail for a message created in the session's Inbox, read or unread. An Inbox number of
// 0 means it is not known, and then no folder counts as the Inbox.
void CMsgStore::NewMailStep(const ServerObjectEvent& event) {
    const std::uint32_t inbox = context_ != nullptr ? context_->SessionFolderId(kInboxRow) : 0;
    if (inbox == 0 || event.parent.objectNumber != inbox) {
        return;
    }
    ULONG flags = kNewMailDefaultFlags;
    std::string messageClass = kNewMailDefaultClass;
    ULONG rowFlags = 0;
    std::string rowClass;
    if (openFolders_->NewMailDetails(event.parent, event.entry, &rowFlags, &rowClass)) {
        flags = rowFlags;
        // Cut to 255 characters, which leaves one of the 256 for the terminator: a class of 300
        // characters loses its last 45.
        messageClass = rowClass.substr(0, kNewMailClassSize - 1);
    }
    StoreEntryId entry = event.entry;
    StoreEntryId parent = event.parent;
    NOTIFICATION notification{};
    notification.ulEventType = fnevNewMail;
    NEWMAIL_NOTIFICATION& mail = notification.info.newmail;
    mail.cbEntryID = kStoreEntryIdSize;
    mail.lpEntryID = reinterpret_cast<LPENTRYID>(&entry);
    mail.cbParentID = kStoreEntryIdSize;
    mail.lpParentID = reinterpret_cast<LPENTRYID>(&parent);
    mail.ulFlags = 0;
    // Points into the local string, which with the two ID copies must outlive both calls below. A
    // row's flags of 0x1 go out as 0x10801.
    mail.lpszMessageClass = messageClass.data();
    mail.ulMessageFlags = flags | kNewMailFlags;
    (void)RaiseObjectNotification(&parent, 1, &notification);
    // The spooler gets the very notification the folder's subscribers got, if there is a support
    // object to pass it on.
    if (support_ != nullptr) {
        (void)support_->SpoolerNotify(NOTIFY_NEWMAIL_RECEIVED, &notification);
    }
}

// Catches up after the watcher's connection is restored: what changed meanwhile was not reported
// piece by piece, so every open folder is read again under the lock.
void CMsgStore::RefreshOpenFolders() {
    CBackEnd::ScopedLock lock(BackEnd());
    if (openFolders_ == nullptr) {
        return;
    }
    for (const StoreEntryId& folder : openFolders_->OpenFolders()) {
        // Read again whether its parent is open or not: handled as a server change of the folder,
        // an open folder whose parent is closed (the Inbox, as a rule) would keep the counts it
        // had before the watcher went away.
        StoreEntryId parent{};
        // The modification is raised only if the folder was read and its parent is known, as the
        // notification has to name one. Neither failure keeps the tables below from being reloaded
        // or the loop from going on.
        if (SUCCEEDED(openFolders_->ReloadFolder(folder)) && openFolders_->ParentOf(folder, &parent)) {
            RaiseObjectEvent(fnevObjectModified, folder, parent, MAPI_FOLDER, false, nullptr);
        }
        // The hierarchy too: folders made or removed while the watcher was away would be
        // missing from (or left in) an open folder list for good.
        (void)openFolders_->ReloadTables(folder);
    }
}

}  // namespace sorvan
