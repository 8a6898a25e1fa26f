// FolderWrapperAdviseSink: how the profile's synchroniser hears of changes on the server while it
// runs. The synchroniser installs one as its server store's notification listener
// (CMsgStore::SetNotificationListener); the store then hands it every notification it sends, on
// whichever thread sends it. The sink turns the store's extended events into calls on the
// synchroniser and the profile:
// - event 4 (a change the folder watcher read from the server) with its 92-byte block: a folder
//   created is a modification of that folder and a hierarchy check of its parent, a folder
//   deleted only the parent's check; a message created, modified or deleted is reported with its
//   parent folder;
// - event 1 (a message submitted): SorvanObjectSubmitted;
// - events 6 and 7 (the watcher's connection lost and back): the profile notes the connection
//   state, so that the time of the first error is kept until the connection returns.
// Everything else (other events, blocks of another size or no block, other object types, a
// folder's modification, ordinary notifications) is ignored. OnNotify always answers 0.
//
// It is a GenericWrapper over no object: no change records, no registration key, the base's
// dump. QueryInterface answers IID_IUnknown and IID_IMAPIAdviseSink with the sink and
// IID_GenericWrapper with its GenericWrapper part, each with a reference; the count is the
// base's, so the last Release destroys it.
//
// Threading: OnNotify takes no lock and keeps no state between calls; it reads only the
// notification array and the two references fixed at construction. The count is atomic.
#pragma once

#include "lib/base/core/castable.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class MsgStoreSync;
class ProfileContext;

class FolderWrapperAdviseSink final : public IMAPIAdviseSink,
                                      public GenericWrapper,
                                      public virtual ACastable {
public:
    // One reference, the caller's. Neither argument is counted: the synchroniser removes the sink
    // from its store before it stops, and the profile outlives its synchroniser.
    FolderWrapperAdviseSink(MsgStoreSync& synchroniser, ProfileContext& context);

    // ---- IUnknown, IMAPIAdviseSink
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return GenericWrapper::AddRef(); }
    ULONG Release() override { return GenericWrapper::Release(); }
    // `notifications` holds `count` entries (null: nothing is read).
    ULONG OnNotify(ULONG count, LPNOTIFICATION notifications) override;

    // ---- ACastable: this class alone.
    static ClassIdentifier ClassId() { return ClassIdOf<FolderWrapperAdviseSink>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<FolderWrapperAdviseSink>(this, id); }

private:
    ~FolderWrapperAdviseSink() override = default;
    void Handle(const NOTIFICATION& notification);
    void ServerChange(const EXTENDED_NOTIFICATION& event);

    MsgStoreSync& synchroniser_;
    ProfileContext& context_;
};

}  // namespace sorvan
