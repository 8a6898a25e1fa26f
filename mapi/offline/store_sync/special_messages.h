// The special messages the synchroniser keeps equal between the offline store and the server:
// hidden (associated) messages in known folders that hold client configuration rather than mail.
// A handler knows how to find and how to create one kind of them in a store; the store's sync
// object pairs the two sides' messages through the handlers and then keeps one
// SpecialMessageSyncObject per pair, whose properties step uploads what changed offline or copies
// the server message down.
//
// The one kind there is: the master category list, the associated message of class
// "IPM.Configuration.CategoryList" in the calendar folder (CategoriesSpecialHandler).
//
// isLocal is true for the offline store and false for the server store: it picks the letter of
// log identifiers ('L' or 'R') and the level of failures (an error offline, a warning on the
// server).
//
// Threading: everything here runs on the sync job's worker.
#pragma once

#include <cstdint>

#include "mapi/offline/message_wrapper.h"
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
    // Finds the special message in `store` and opens it for writing into *message; true when
    // *message then holds it.
    virtual bool OpenSpecialMessage(LPMDB store, MapiMessagePtr* message, bool isLocal) = 0;
    // Creates an empty special message (not saved) in its place in `store`; true when created.
    // Its class and contents come with the copy the caller makes next.
    virtual bool CreateSpecialMessage(LPMDB store, MapiMessagePtr* message, bool isLocal) = 0;
    // The kind's name for logs.
    virtual const char* GetName() const = 0;
};

class CategoriesSpecialHandler final : public SpecialMessageHandler {
public:
    bool OpenSpecialMessage(LPMDB store, MapiMessagePtr* message, bool isLocal) override;
    bool CreateSpecialMessage(LPMDB store, MapiMessagePtr* message, bool isLocal) override;
    const char* GetName() const override { return "Categories"; }
};

// The store's calendar folder (PR_IPM_APPOINTMENT_ENTRYID of the default receive folder), opened
// for writing into *folder; true when held.
bool OpenCalendarFolder(LPMDB store, MapiFolderPtr* folder, bool isLocal);
// The category list of the calendar folder's associated contents, opened for writing; true only
// when found and of exactly the list's class.
bool OpenSpecialCategoriesMsg(LPMDB store, MapiMessagePtr* message, bool isLocal);
// A new, unsaved associated message in the calendar folder; true when created.
bool CreateSpecialCategoriesMsg(LPMDB store, MapiMessagePtr* message, bool isLocal);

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

// The sync object of one special message pair. It sits in the pool and the properties queue;
// each properties step opens both messages, and uploads the changes made offline (the whole
// message when it is marked for a full sync, else the recorded tags) or, when the pair was not
// linked yet (firstSync) or the offline message is linked to another server message (or to none)
// and has no offline changes, copies the server message down and links it. An offline message
// linked to another server message (the server's was made again), or to none, that carries
// offline changes uploads them into this pair's server message and is linked to it; while the link
// cannot be compared the step fails and keeps them: offline changes are never overwritten.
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

private:
    // Opens both messages for writing from the job's stores: 0, or -1 (nothing held).
    int Init(MsgStoreSyncJob* job);
    // Lets go of both messages, each saved first when marked changed.
    void ReleaseMessages();

    MapiBufferPtr localEntryId_;
    MapiBufferPtr remoteEntryId_;
    MapiMessagePtr localMessage_;
    MapiMessagePtr remoteMessage_;
    bool firstSync_;
};

}  // namespace sorvan
