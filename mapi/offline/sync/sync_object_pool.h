// The containers of the synchroniser's sync objects: the pool of every live object, indexed by its
// local and its server entry ID, and the work queues (an ordered list with the same two
// indices), with the queue step by which the sync job runs the first object of a queue.
//
// Results: pool, queue and step operations answer 0 (or an object, or true) and -1 (or null, or
// false) with the thread's last error: ERROR_PATH_NOT_FOUND for an absent object or an empty
// container, ERROR_ALREADY_EXISTS for an id held by another object, ERROR_BAD_ARGUMENTS for an
// object found under one id and not the other. A failure to read an object's entry ID leaves the
// last error the object set.
//
// Ownership: the pool owns its objects (it deletes them when cleared, replaced or destroyed); a
// queue owns an object only through a node's owned flag. Every container enters itself in the
// object's container list while it holds the object, so that deleting an object anywhere takes it
// out of every container (sync_object.h).
//
// Entry IDs order the indices (by size, then by the bytes after the four flag bytes); the indices
// do not copy them, so an object's IDs must not change while a container holds it. No lock: the
// sync job uses the containers only while it runs or handles a signal, which the cron serialises;
// Count may be read from another thread only as an estimate.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "mapi/protocol/runtime/sync_object.h"

namespace sorvan {

// -1, 0 or 1 as entry ID a sorts before, with or after b.
int CompareSyncEntryIds(ULONG sizeA, const BYTE* a, ULONG sizeB, const BYTE* b);

class GenericSyncObjectPool final : public GenericSyncObjectContainer {
public:
    GenericSyncObjectPool();
    GenericSyncObjectPool(const GenericSyncObjectPool&) = delete;
    GenericSyncObjectPool& operator=(const GenericSyncObjectPool&) = delete;
    // Clears (deleting every object).
    ~GenericSyncObjectPool() override;

    // Takes the object over. Adding the pooled object again answers 0 and tells nobody. Another
    // object under the same local or server id: ERROR_ALREADY_EXISTS, or with `replace` that
    // object is reported removed and deleted (two of them when the ids meet two objects). The
    // object pooled under another local id with the same server id: ERROR_BAD_ARGUMENTS. On
    // failure the object stays the caller's.
    [[nodiscard]] int Add(GenericSyncObject* object, bool replace);
    // Lets the object go without deleting it (the listeners hear of it first).
    [[nodiscard]] int Remove(GenericSyncObject* object) override;
    GenericSyncObject* FindByLocalId(ULONG size, const BYTE* entryId) const;
    GenericSyncObject* FindByRemoteId(ULONG size, const BYTE* entryId) const;
    // The object at position i of the local index; null outside [0, GetCount).
    GenericSyncObject* AtLocalIndex(std::int32_t i) const;
    std::int32_t GetCount() const { return localIndex_.Count(); }
    // Pushes every object, from the last of the local index to the first, to the back of the
    // queue, not owned; the number pushed.
    int PushAllBack(SyncQueue* queue);
    // Listeners are told in the order they were added; not owned.
    void AddListener(GenericSyncObjectPoolListener* listener);
    // Reports every object removed and deletes it, the last of the local index first.
    void Clear();

private:
    void Drop(GenericSyncObject* object, std::int32_t localPosition, std::int32_t remotePosition,
              bool destroy);

    PointerBTreeArray localIndex_{64};
    PointerBTreeArray remoteIndex_{64};
    std::vector<GenericSyncObjectPoolListener*> listeners_;
};

class SyncQueue final : public GenericSyncObjectContainer {
public:
    SyncQueue();
    SyncQueue(const SyncQueue&) = delete;
    SyncQueue& operator=(const SyncQueue&) = delete;
    // Clears.
    ~SyncQueue() override;

    // Appends the object. Already queued: only its owned flag changes (and with `moveIfPresent`
    // it goes to the back). Another object under the same local or server id:
    // ERROR_ALREADY_EXISTS. A failed push leaves the queue unchanged.
    [[nodiscard]] int PushBack(GenericSyncObject* object, bool owned, bool moveIfPresent);
    // As PushBack, but a queued object always moves to the front and a new one goes first.
    [[nodiscard]] int PushFront(GenericSyncObject* object, bool owned);
    // Takes the object out without deleting it, whatever its owned flag.
    [[nodiscard]] int Remove(GenericSyncObject* object) override;
    // The same, answering the node's owned flag.
    [[nodiscard]] int RemoveObject(GenericSyncObject* object, bool* owned);
    // Takes the first object out, deleting it when owned.
    [[nodiscard]] int PopFront();
    // Takes the object out, deleting it when owned.
    [[nodiscard]] int Discard(GenericSyncObject* object);
    // Moves the first object (or the given one) to the back of `other` with its owned flag. When
    // `other` refuses it, MoveHeadToBack leaves it first here and MoveToBack puts it back first
    // here; -1 either way.
    [[nodiscard]] int MoveHeadToBack(SyncQueue* other);
    [[nodiscard]] int MoveToBack(GenericSyncObject* object, SyncQueue* other);
    std::int32_t Count() const { return localIndex_.Count(); }
    // The object at position i of the local index, or with that id; null when there is none.
    GenericSyncObject* At(std::int32_t i) const;
    GenericSyncObject* FindByLocalId(ULONG size, const BYTE* entryId) const;
    GenericSyncObject* FindByRemoteId(ULONG size, const BYTE* entryId) const;
    GenericSyncObject* Front() const { return first_ != nullptr ? first_->object : nullptr; }
    // The objects from first to last (for status and tests).
    std::vector<GenericSyncObject*> InOrder() const;
    bool IsOwned(GenericSyncObject* object) const;
    // Empties the queue, deleting the objects of owned nodes.
    void Clear();

private:
    struct Node {
        GenericSyncObject* object = nullptr;
        bool owned = false;
        Node* previous = nullptr;
        Node* next = nullptr;
    };

    // The indices' comparators: an id key against a node's object.
    static int CompareLocalNode(const void* key, const void* value);
    static int CompareRemoteNode(const void* key, const void* value);
    int Push(GenericSyncObject* object, bool owned, bool moveIfPresent, bool front);
    // The node of `object` with its two index positions: 0, or -1 with the last error.
    int Locate(GenericSyncObject* object, Node** node, std::int32_t* localPosition,
               std::int32_t* remotePosition) const;
    void Unlink(Node* node);
    void LinkBack(Node* node);
    void LinkFront(Node* node);
    // Out of the list and both indices, the queue out of the object's list; the node freed.
    void Release(Node* node, std::int32_t localPosition, std::int32_t remotePosition);

    Node* first_ = nullptr;
    Node* last_ = nullptr;
    PointerBTreeArray localIndex_{64};
    PointerBTreeArray remoteIndex_{64};
};

// The step kinds of RunQueueStep.
enum SyncStepKind : int {
    kSyncStepProps = 0,
    kSyncStepHierarchy = 1,
    kSyncStepContent = 2,
};

// Runs one step of the queue's first object and applies its answer: finished (or an unknown
// value) discards it from the queue, in progress keeps it first, yield moves it behind the others
// (keeping its owned flag), error moves it to the back of the error queue (discarding it when that fails),
// destroy deletes it. False when the queue is empty or the kind is unknown.
bool RunQueueStep(SyncEngine* engine, int kind, SyncQueue* queue, SyncQueue* errorQueue);
// Moves every object of the error queue back to the back of the queue, in order; an object the
// queue refuses is dropped from the error queue. False when the error queue was empty.
bool RetryErrorQueue(SyncEngine* engine, SyncQueue* errorQueue, SyncQueue* queue);

}  // namespace sorvan
