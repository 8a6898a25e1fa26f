#include "mapi/offline/folder_wrapper_advise_sink.h"

#include <cstddef>
#include <cstring>

#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/wrapper_query.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan {

namespace {

// The block of event 4 as the server store fills it: the object's and its parent's server entry
// IDs, then the change (fnevObjectCreated, fnevObjectDeleted, fnevObjectModified) and the object
// type. The sink reads it at these offsets; a store writing another layout must fail to compile.
static_assert(sizeof(ServerObjectEvent) == 92);
static_assert(offsetof(ServerObjectEvent, entry) == 0 && offsetof(ServerObjectEvent, parent) == 36);
static_assert(offsetof(ServerObjectEvent, kind) == 76 && offsetof(ServerObjectEvent, type) == 80);
static_assert(kObjectCreated == fnevObjectCreated && kObjectDeleted == fnevObjectDeleted &&
              kObjectModified == fnevObjectModified);

const BYTE* AsBytes(const StoreEntryId& id) {
    return reinterpret_cast<const BYTE*>(&id);
}

// The watcher names a folder with its number repeated in bytes 32-35, where the store's own folder
// entry IDs (PR_ENTRYID, and so the synchroniser's maps) hold 0: as sent, no folder it names would
// compare equal to the folder the synchroniser knows.
void AsStoreNamesIt(StoreEntryId& id) {
    if ((id.type & kEntryIdTypeMask) == MAPI_FOLDER) {
        id.folderNumber = 0;
    }
}

}  // namespace

FolderWrapperAdviseSink::FolderWrapperAdviseSink(MsgStoreSync& synchroniser, ProfileContext& context)
    : GenericWrapper(nullptr), synchroniser_(synchroniser), context_(context) {}

HRESULT FolderWrapperAdviseSink::QueryInterface(REFIID riid, void** object) {
    return QueryWrapperInterface(static_cast<GenericWrapper*>(this), static_cast<IMAPIAdviseSink*>(this),
                                 IID_IMAPIAdviseSink, riid, object);
}

ULONG FolderWrapperAdviseSink::OnNotify(ULONG count, LPNOTIFICATION notifications) {
    if (notifications == nullptr) {
        return 0;
    }
    for (ULONG i = 0; i < count; ++i) {
        Handle(notifications[i]);
    }
    return 0;
}

void FolderWrapperAdviseSink::Handle(const NOTIFICATION& notification) {
    if (notification.ulEventType != fnevExtended) {
        return;
    }
    const EXTENDED_NOTIFICATION& event = notification.info.ext;
    switch (event.ulEvent) {
        case kEventWatcherLost:
            context_.NoteConnectionState(false);
            return;
        case kEventWatcherRestored:
            context_.NoteConnectionState(true);
            return;
        case kEventMessageSubmitted:
            synchroniser_.SorvanObjectSubmitted();
            return;
        case kEventWatcherChange:
            ServerChange(event);
            return;
        default:
            return;
    }
}

void FolderWrapperAdviseSink::ServerChange(const EXTENDED_NOTIFICATION& event) {
    // Every store of the mailbox hears every other's events: only a whole block is read.
    if (event.cb != sizeof(ServerObjectEvent) || event.pbEventParameters == nullptr) {
        return;
    }
    ServerObjectEvent change;
    std::memcpy(&change, event.pbEventParameters, sizeof change);
    AsStoreNamesIt(change.entry);
    AsStoreNamesIt(change.parent);
    const BYTE* object = AsBytes(change.entry);
    const BYTE* parent = AsBytes(change.parent);
    // The type word carries the associated bit too: associated objects are never synchronised
    // from the server, so their changes match no row here.
    if (change.type == MAPI_FOLDER) {
        switch (change.kind) {
            case kObjectCreated:
                synchroniser_.RemoteObjChanged(OfflineChange::kModified, kStoreEntryIdSize, object);
                synchroniser_.CheckRemoteHierarchy(kStoreEntryIdSize, parent, false);
                return;
            case kObjectDeleted:
                synchroniser_.CheckRemoteHierarchy(kStoreEntryIdSize, parent, false);
                return;
            default:
                return;
        }
    }
    if (change.type != MAPI_MESSAGE) {
        return;
    }
    OfflineChange kind = OfflineChange::kNotChanged;
    switch (change.kind) {
        case kObjectCreated:
            kind = OfflineChange::kCreated;
            break;
        case kObjectDeleted:
            kind = OfflineChange::kDeleted;
            break;
        case kObjectModified:
            // A line without its properties' mark changed the flags alone.
            kind = (change.flags & kObjectPropsChanged) != 0 ? OfflineChange::kModified
                                                             : OfflineChange::kFlagsModified;
            break;
        default:
            return;
    }
    synchroniser_.RemoteObjChanged(kind, kStoreEntryIdSize, object, kStoreEntryIdSize, parent);
}

}  // namespace sorvan
