// Some client settings live in a hidden (associated) message of a default folder rather than in a
// folder of their own; we keep such a message equal on both sides. For each kind, a handler can
// find it in a store or make a new one there. The store's sync object pairs the local and the
// server copy through the handlers and queues one SpecialMessageSyncObject per pair; that object's
// properties step sends local edits up or brings the server's version down.
//
// The only kind so far is the category list (CategoriesSpecialHandler), a hidden message of class
// "IPM.Configuration.CategoryList" in the calendar folder.
//
// `isLocal` says which store a call is about (true: ours). Log prefixes show it as 'L' or 'R', and
// a failure on our own store is logged as an error, on the server only as a warning.
//
// Everything here runs on the sync job's worker thread.
#pragma once

#include <cstdint>
#include <optional>

#include "mapi/offline/message_classes.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/sync_object.h"
#include "mapi/values/mapi_buffer_ptr.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_message_ptr.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class MsgStoreSyncJob;

class SpecialMessageHandler {
public:
    virtual ~SpecialMessageHandler() = default;
    // True with *message open read-write when `store` has a message of this kind.
    virtual bool OpenSpecialMessage(LPMDB store, MapiMessagePtr* message, bool isLocal) = 0;
    // Makes a blank, unsaved message of this kind where it belongs in `store`; the caller's copy
    // then gives it its class and contents. False when it could not be made.
    virtual bool CreateSpecialMessage(LPMDB store, MapiMessagePtr* message, bool isLocal) = 0;
    // The kind's label in logs.
    virtual const char* GetName() const = 0;
    // A key of where this kind lives in `store` that moves with every change made there; nothing
    // when unreadable. A pair last in step at the key the server still shows is not
    // looked up or opened again.
    virtual std::optional<std::uint64_t> ReadChangeKey(LPMDB /*store*/, bool /*isLocal*/) {
        return std::nullopt;
    }
};

class CategoriesSpecialHandler final : public SpecialMessageHandler {
public:
    bool OpenSpecialMessage(LPMDB store, MapiMessagePtr* message, bool isLocal) override;
    bool CreateSpecialMessage(LPMDB store, MapiMessagePtr* message, bool isLocal) override;
    const char* GetName() const override { return "Categories"; }
    // The calendar folder's sync key.
    std::optional<std::uint64_t> ReadChangeKey(LPMDB store, bool isLocal) override;
};

// The store's calendar folder (PR_IPM_APPOINTMENT_ENTRYID of the default receive folder), opened
// for writing into *folder; true when held.
bool OpenCalendarFolder(LPMDB store, MapiFolderPtr* folder, bool isLocal);
// The category list of the calendar folder's associated contents, opened for writing; true only
// when found and of exactly the list's class.
bool OpenSpecialCategoriesMsg(LPMDB store, MapiMessagePtr* message, bool isLocal);
// Makes the list's message among the calendar folder's hidden contents, not yet saved; true
// when made.
bool CreateSpecialCategoriesMsg(LPMDB store, MapiMessagePtr* message, bool isLocal);

// The server's change key an offline special message was last in step with its server message
// at (kept on the offline message; none when never recorded), and its write (saved at once). The
// reader answers a folder's sync key too (the same tag).
std::optional<std::uint64_t> ReadInStepKey(LPMAPIPROP object);
[[nodiscard]] HRESULT WriteInStepKey(LPMAPIPROP local, std::uint64_t key);

// Gives back to a wrapper the offline changes taken from it for an upload that failed: the tags
// and the action flags, so that the next attempt uploads them again. Null tags or no actions add
// nothing of that kind.
void GiveBackOfflineChanges(GenericWrapper* wrapper, const SPropTagArray* tags, ULONG actions);

// Links an offline object to its server counterpart: PR_REMOTE_OBJECT_ENTRYID set to
// `remoteId`, then SaveChanges(KEEP_OPEN_READWRITE). The first failure (*saveFailed tells which:
// false for the write, true for the save; may be null).
[[nodiscard]] HRESULT LinkToRemoteObject(LPMAPIPROP object, ULONG remoteSize, const BYTE* remoteId,
                                         bool* saveFailed = nullptr);

// A plain wrapper over an offline message for the span of one piece of work, so that its records of
// offline changes are read and written as a client's message wrapper would. It lives on the stack
// and is never counted away; the caller keeps the message open meanwhile.
class StepMessageWrapper final : public GenericWrapper {
public:
    explicit StepMessageWrapper(IMessage* message) : GenericWrapper(message) {}
    ~StepMessageWrapper() override = default;

protected:
    void Destroy() override {}
};

// One matched local/server pair of special messages, kept in the pool and run from the properties
// queue. The rule its step follows: local edits win. When the local copy has recorded changes they
// go up (everything if it is marked for a full sync, else only the recorded tags), also when its
// link points nowhere or at an older server copy (another client deleted and re-created it); then
// the link is set to this pair's server message. Without local changes the server copy comes down
// for a new pair (firstSync) or a missing or stale link, and an up-to-date pair is left alone
// without opening the server message. An unreadable link fails the step and keeps the edits.
class SpecialMessageSyncObject final : public GenericSyncObject {
public:
    // Copies both IDs (HoldsIds tells whether the copies were made); opens nothing.
    SpecialMessageSyncObject(ULONG localSize, const BYTE* localId, ULONG remoteSize, const BYTE* remoteId,
                             bool firstSync);
    // Out of every container first, then both messages released.
    ~SpecialMessageSyncObject() override;

    static ClassIdentifier ClassId() { return ClassIdOf<SpecialMessageSyncObject>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<SpecialMessageSyncObject, GenericSyncObject, ACastable>(this, id);
    }

    // kSyncFinished, kSyncInProgress (a client holds the offline message open with unsaved
    // changes: nothing written, tried again later), kSyncError (offline changes unreadable, an
    // upload, a download or the link failed; changes taken for a failed upload are given back)
    // or kSyncDestroy (no job, or a message cannot be opened).
    int SyncProps(SyncEngine* engine, SyncQueue* queue, SyncQueue* errorQueue) override;
    // Lets go of both messages.
    void SyncRoundCompleted(SyncEngine* engine) override;

    int GetLocalEntryId(ULONG* size, const BYTE** entryId) override;
    int GetRemoteEntryId(ULONG* size, const BYTE** entryId) override;
    std::uint32_t GetLocalShortId() override { return localEntryId_.HashEntryId(); }
    std::uint32_t GetRemoteShortId() override { return remoteEntryId_.HashEntryId(); }

    bool HoldsIds() const { return localEntryId_.Size() != 0 && remoteEntryId_.Size() != 0; }
    bool FirstSync() const { return firstSync_; }
    // The server's change key read before the pair was matched (none: unknown). A properties step
    // that leaves the pair in step records it on the offline message.
    std::optional<std::uint64_t> ServerKey() const { return serverKey_; }
    void SetServerKey(std::optional<std::uint64_t> key) { serverKey_ = key; }

private:
    // Opens the offline message for writing from the job's offline store: 0, or -1 (nothing held).
    int Init(MsgStoreSyncJob* job);
    // Opens the server's message for writing, unless held: 0, or -1 (both let go).
    int OpenRemote(MsgStoreSyncJob* job);
    // Lets go of both messages, each saved first when marked changed.
    void ReleaseMessages();

    MapiBufferPtr localEntryId_;
    MapiBufferPtr remoteEntryId_;
    MapiMessagePtr localMessage_;
    MapiMessagePtr remoteMessage_;
    bool firstSync_;
    std::optional<std::uint64_t> serverKey_;
};

}  // namespace sorvan
