// The synchroniser's sync objects: the base every scheduled object derives from (the store, each
// folder pair, each special message), the answers of their three sync steps, the change kinds and
// object signals they are told of, and the containers (pool, queues, the job's listener list) that
// hold them. The profile context uses the entry-ID accessors and the message-ID translation; it
// registers folder objects under their offline entry ID and never owns them.
//
// Ownership: an object knows every container that holds it (its container list); every
// destructor of a sync class first calls RemoveFromAllContainers, so that no container keeps a
// pointer to a deleted object. The base takes no lock: objects live on the synchroniser's job
// thread (the containers are used only while the job runs or handles a signal).
#pragma once

#include <cstdint>

#include "lib/base/container/btree_array.h"
#include "lib/base/core/castable.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class GenericSyncObject;
class GenericSyncObjectPool;
class SyncEngine;
class SyncQueue;

// The answer of SyncProps, SyncHierarchy and SyncContent; what the queue step does with the
// object is given in sync_object_pool.h. Any other value counts as kSyncFinished.
enum SyncResult : int {
    kSyncFinished = 0,
    kSyncInProgress = 1,
    kSyncInProgressYield = 2,
    kSyncError = 3,
    kSyncDestroy = 4,
};
// "SyncFinished" ... "SyncDestroy", "SyncUnknownResult" for any other value.
const char* SyncResultName(int result);
// The change kinds of CheckLocal and CheckRemote (OfflineChange's values): "SyncObjectCreated" ...
// "SyncObjectFlagsModified", "SyncObjectUnknownChange" for any other value.
const char* SyncChangeName(int kind);

// What a folder object tells the objects on the job's listener list (Signaled).
enum SyncSignalKind : int {
    kSyncObjectMapped = 0,  // a message got its local-to-remote mapping
    kSyncObjectClosed = 1,  // a message somebody held open was closed
};
// "SyncObjectMapped", "SyncObjectClosed", "SyncObjectUnknownSignal".
const char* SyncSignalName(int kind);

// The record handed to Signaled: the kind, the message's two entry IDs and the sending folder's
// two entry IDs (size 0 for an ID the sender does not know). Read during the call only.
struct SyncObjectSignal {
    int kind = kSyncObjectMapped;
    ULONG messageLocalSize = 0;
    const BYTE* messageLocal = nullptr;
    ULONG messageRemoteSize = 0;
    const BYTE* messageRemote = nullptr;
    ULONG folderLocalSize = 0;
    const BYTE* folderLocal = nullptr;
    ULONG folderRemoteSize = 0;
    const BYTE* folderRemote = nullptr;
};

// A pool, a queue or the job's listener list. Remove takes the object out without deleting it:
// 0, or -1 with the thread's last error when the container does not hold it.
class GenericSyncObjectContainer {
public:
    virtual ~GenericSyncObjectContainer() = default;
    [[nodiscard]] virtual int Remove(GenericSyncObject* object) = 0;
};

class GenericSyncObject : public virtual ACastable {
public:
    GenericSyncObject();
    GenericSyncObject(const GenericSyncObject&) = delete;
    GenericSyncObject& operator=(const GenericSyncObject&) = delete;
    // Takes the object out of the containers that still hold it. A subclass calls
    // RemoveFromAllContainers first itself, so that no container asks it for its entry IDs once
    // its own fields are gone.
    ~GenericSyncObject() override;

    static ClassIdentifier ClassId() { return ClassIdOf<GenericSyncObject>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<GenericSyncObject, ACastable>(this, id); }

    // The three sync steps, with the engine, the queue the object was taken from and that
    // queue's error queue. The base has nothing to do: kSyncFinished.
    virtual int SyncProps(SyncEngine* engine, SyncQueue* queue, SyncQueue* errorQueue);
    virtual int SyncHierarchy(SyncEngine* engine, SyncQueue* queue, SyncQueue* errorQueue);
    virtual int SyncContent(SyncEngine* engine, SyncQueue* queue, SyncQueue* errorQueue);
    // At the end of every complete round; before a restart (full false) or a full sync (true).
    virtual void SyncRoundCompleted(SyncEngine* engine) {}
    virtual void SyncRetryStarting(SyncEngine* engine, bool full) {}

    // The object's entry ID in the offline store and on the server: 0, or -1 (size 0) when it
    // has none. The bytes stay valid and unchanged while any container holds the object (the
    // containers' indices are ordered by them).
    virtual int GetLocalEntryId(ULONG* size, const BYTE** entryId) = 0;
    virtual int GetRemoteEntryId(ULONG* size, const BYTE** entryId) = 0;
    // HashEntryId of those IDs; 0 when there is none.
    virtual std::uint32_t GetLocalShortId();
    virtual std::uint32_t GetRemoteShortId();

    // A changed message of this folder (change kind, its entry ID): true when the object is to
    // be queued for content. The base: false.
    virtual bool CheckLocal(SyncEngine* engine, int kind, ULONG size, const BYTE* entryId) { return false; }
    virtual bool CheckRemote(SyncEngine* engine, int kind, ULONG size, const BYTE* entryId) { return false; }
    // The folder's contents changed wholesale on that side.
    virtual void RescanLocal() {}
    virtual void RescanRemote() {}

    // Progress figures of the status report; the base reports nothing.
    virtual std::uint32_t GetPendingLocalChanges() { return 0; }
    virtual std::uint32_t GetPendingRemoteChanges() { return 0; }
    virtual bool IsLocalScanned() { return false; }
    virtual bool IsRemoteScanned() { return false; }
    virtual std::uint32_t GetLocalRowCount() { return 0; }
    virtual std::uint32_t GetRemoteRowCount() { return 0; }
    virtual std::uint32_t GetLocalRowPosition() { return 0; }
    virtual std::uint32_t GetRemoteRowPosition() { return 0; }

    // A message of this folder: its entry ID on the other side. The answer is MAPI memory (more
    // memory of `parent` when given), the caller's. 0, or -1 with the thread's last error; the
    // base cannot translate: ERROR_INVALID_FUNCTION.
    virtual int MapRemoteToLocal(ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out, void* parent);
    virtual int MapLocalToRemote(ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out, void* parent);

    // A signal of the job's listener list: true when the object is to be queued for content.
    virtual bool Signaled(const SyncObjectSignal& signal) { return false; }

    // The remote-delete lock of the folder objects, as the job sees it. A folder that may hold a
    // local copy not yet matched with its server message holds the lock (its deletions-pending
    // mark); the others keep the server's deletions back meanwhile. The job asks a leaving object
    // whether it held the lock and then lets every held-back folder look again. The base takes no
    // part: false.
    virtual bool HoldsRemoteDeleteLock() { return false; }
    // Clears the object's held-back mark; true when it was set (the folder is then due for content).
    virtual bool ReleaseRemoteDeletes() { return false; }

    // The container list. Add lists a container once; Remove drops it when listed.
    void AddContainer(GenericSyncObjectContainer* container);
    void RemoveContainer(GenericSyncObjectContainer* container);
    // Asks every container, the last listed first, to let the object go.
    void RemoveFromAllContainers();
    int ContainerCount() const { return containers_.Count(); }
    bool HasContainer(GenericSyncObjectContainer* container) const;

private:
    // Sorted by the containers' addresses; owns nothing. An object sits in a handful of
    // containers: a small fan-out keeps its one leaf small (a 64-wide leaf per object made
    // allocation most of the cost of adding objects to the pool).
    PointerBTreeArray containers_{8};
};

// Told by the synchroniser's object pool of every object that enters it and, before it drops one,
// of every object that leaves it. The store wrapper listens and keeps the profile's entry-ID map
// and sync-object registry in step.
class GenericSyncObjectPoolListener {
public:
    virtual ~GenericSyncObjectPoolListener() = default;
    virtual void ObjectAdded(GenericSyncObjectPool* pool, GenericSyncObject* object) = 0;
    virtual void ObjectRemoved(GenericSyncObjectPool* pool, GenericSyncObject* object) = 0;
};

}  // namespace sorvan
