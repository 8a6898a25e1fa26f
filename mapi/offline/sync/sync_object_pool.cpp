/*
 * Keeps sync objects findable by local and by server entry ID, and runs them step by step from
 * ordered queues. Pool and queue share one scheme: two sorted pointer arrays, searched with an ID
 * key, where a missed search yields the place at which the new entry goes in. The pool stores the
 * objects themselves, while a queue stores nodes that also form a doubly linked list, so its
 * running order is independent of ID order. Removal finds both index positions first and changes
 * the arrays only when both lead to the same entry. RunQueueStep takes the first object of a
 * queue, lets it do one step and turns the answer into a move, a discard or a deletion.
 */
#include "mapi/offline/sync/sync_object_pool.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Leading bytes of an entry ID that the comparison leaves out.
constexpr ULONG kFlagBytes = 4;

// Search key for both indices. It borrows the bytes from the object or the caller, so it must not
// outlive them.
struct IdKey {
    ULONG size = 0;
    const BYTE* bytes = nullptr;
};

// An object's id of one side; false (with the object's last error) when it has none.
bool ReadId(GenericSyncObject* object, bool remote, IdKey* key) {
    key->size = 0;
    key->bytes = nullptr;
    const int found = remote ? object->GetRemoteEntryId(&key->size, &key->bytes)
                             : object->GetLocalEntryId(&key->size, &key->bytes);
    if (found != 0) {
        return false;
    }
    // An object that answers success without bytes gets the empty ID, whatever size it reported.
    // Empty IDs compare equal to each other, so one container accepts only one object with an
    // empty ID on a given side.
    if (key->bytes == nullptr) {
        key->size = 0;
    }
    return true;
}

// For comparisons and for lookups of objects already held, where a read failure cannot be passed
// on; callers that must report one use ReadId directly.
IdKey IdOf(GenericSyncObject* object, bool remote) {
    IdKey key;
    (void)ReadId(object, remote, &key);  // an unreadable id sorts as the empty one
    return key;
}

// The stored object's ID is read afresh at each comparison, so a search follows what the objects
// answer now and not what they answered when they were inserted.
int CompareKeyToObject(const IdKey& key, GenericSyncObject* object, bool remote) {
    const IdKey other = IdOf(object, remote);
    return CompareSyncEntryIds(key.size, key.bytes, other.size, other.bytes);
}

// The index passes the search key first and the stored pointer second. The const is cast away
// because the ID getters are called through a non-const object.
int CompareLocalObject(const void* key, const void* value) {
    return CompareKeyToObject(*static_cast<const IdKey*>(key),
                              static_cast<GenericSyncObject*>(const_cast<void*>(value)), false);
}

int CompareRemoteObject(const void* key, const void* value) {
    return CompareKeyToObject(*static_cast<const IdKey*>(key),
                              static_cast<GenericSyncObject*>(const_cast<void*>(value)), true);
}

// InsertAt opens a slot at the position and the pointer is written into it. The position must come
// from a search that missed, with no change to that index since, or the sort order breaks.
void Insert(PointerBTreeArray& index, std::int32_t position, void* value) {
    *static_cast<void**>(index.InsertAt(position)) = value;
}

}  // namespace

// Size decides first, so a 20-byte ID sorts before a 24-byte one whatever the bytes are. With
// equal sizes only the bytes after the flags count: 01 00 00 00 AA BB and 00 00 00 00 AA BB give
// 0, because just AA BB is compared.
int CompareSyncEntryIds(ULONG sizeA, const BYTE* a, ULONG sizeB, const BYTE* b) {
    if (sizeA != sizeB) {
        return sizeA < sizeB ? -1 : 1;
    }
    // With four bytes or fewer nothing is left after the flags, so IDs of the same short size are
    // equal. The test also keeps the subtraction below from wrapping and memcmp from getting a
    // null pointer.
    if (sizeA <= kFlagBytes || a == nullptr || b == nullptr) {
        return 0;
    }
    const int order = std::memcmp(a + kFlagBytes, b + kFlagBytes, sizeA - kFlagBytes);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// ---- GenericSyncObjectPool ----

GenericSyncObjectPool::GenericSyncObjectPool() = default;

// Clearing reports each object still held, so the registered listeners must outlive a pool that is
// not empty.
GenericSyncObjectPool::~GenericSyncObjectPool() {
    Clear();
}

// Both positions must belong to this object and be current. They were found before the listeners
// run, so a listener must not add to or remove from the pool while it handles ObjectRemoved.
void GenericSyncObjectPool::Drop(GenericSyncObject* object, std::int32_t localPosition,
                                 std::int32_t remotePosition, bool destroy) {
    for (GenericSyncObjectPoolListener* listener : listeners_) {
        listener->ObjectRemoved(this, object);
    }
    // The pool leaves the object's container list before the deletion, so the destructor does not
    // ask this pool to remove an object that is already going.
    object->RemoveContainer(this);
    // The larger position first would not matter: the two indices are separate arrays.
    (void)localIndex_.RemoveAt(localPosition, false);
    (void)remoteIndex_.RemoveAt(remotePosition, false);
    if (destroy) {
        delete object;
    }
}

// Checks the local side and then the server side, dropping the holder of each ID when replacing.
// With X (local 1, server A) and Y (local 2, server B) pooled, adding Z (local 1, server B) with
// replace drops X, then Y, and leaves only Z.
int GenericSyncObjectPool::Add(GenericSyncObject* object, bool replace) {
    IdKey local;
    IdKey remote;
    if (object == nullptr) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // Both IDs are read before anything changes, so an unreadable one leaves the pool as it was.
    if (!ReadId(object, false, &local) || !ReadId(object, true, &remote)) {
        return -1;
    }
    std::int32_t localPosition = 0;
    bool replaced = false;
    if (localIndex_.Find(&local, &CompareLocalObject, &localPosition)) {
        auto* old = static_cast<GenericSyncObject*>(localIndex_.PointerAt(localPosition));
        if (old == object) {
            return 0;
        }
        if (!replace) {
            ::SetLastError(ERROR_ALREADY_EXISTS);
            return -1;
        }
        // The old object has its own server ID, which may differ from the new one's, so its place
        // in the other index needs a separate search.
        const IdKey oldRemote = IdOf(old, true);
        std::int32_t oldRemotePosition = 0;
        // The entry found must be this very object; otherwise Drop would take an unrelated object
        // out of the server index.
        if (!remoteIndex_.Find(&oldRemote, &CompareRemoteObject, &oldRemotePosition) ||
            remoteIndex_.PointerAt(oldRemotePosition) != old) {
            ::SetLastError(ERROR_BAD_ARGUMENTS);
            return -1;
        }
        Drop(old, localPosition, oldRemotePosition, true);
        replaced = true;
    }
    // Searched only after the first drop: if the old object also held the new server ID, that ID
    // is free by now and this search misses.
    std::int32_t remotePosition = 0;
    if (remoteIndex_.Find(&remote, &CompareRemoteObject, &remotePosition)) {
        auto* old = static_cast<GenericSyncObject*>(remoteIndex_.PointerAt(remotePosition));
        if (old == object) {
            ::SetLastError(ERROR_BAD_ARGUMENTS);  // pooled under another local id
            return -1;
        }
        if (!replace) {
            ::SetLastError(ERROR_ALREADY_EXISTS);
            return -1;
        }
        // The holder of the server ID sits under a different local ID, so localPosition does not
        // point to it.
        const IdKey oldLocal = IdOf(old, false);
        std::int32_t oldLocalPosition = 0;
        if (!localIndex_.Find(&oldLocal, &CompareLocalObject, &oldLocalPosition) ||
            localIndex_.PointerAt(oldLocalPosition) != old) {
            ::SetLastError(ERROR_BAD_ARGUMENTS);
            return -1;
        }
        Drop(old, oldLocalPosition, remotePosition, true);
        replaced = true;
    }
    // For example, with local IDs 1 and 2 pooled, a new local ID 3 first gets position 2. If the
    // object with local ID 1 is then dropped for holding the same server ID, the right position is
    // 1.
    if (replaced) {
        // A replacement (and what its listeners and destructor did) moved the indices: look the
        // places up again.
        (void)localIndex_.Find(&local, &CompareLocalObject, &localPosition);
        (void)remoteIndex_.Find(&remote, &CompareRemoteObject, &remotePosition);
    }
    object->AddContainer(this);
    Insert(localIndex_, localPosition, object);
    Insert(remoteIndex_, remotePosition, object);
    // Listeners are told last, when the object can already be found in the pool by either ID.
    for (GenericSyncObjectPoolListener* listener : listeners_) {
        listener->ObjectAdded(this, object);
    }
    return 0;
}

// Finds the object by its current IDs in both indices and insists on the same pointer in each, so
// another object with equal IDs is not removed in its place.
int GenericSyncObjectPool::Remove(GenericSyncObject* object) {
    IdKey local;
    IdKey remote;
    if (object == nullptr || !ReadId(object, false, &local) || !ReadId(object, true, &remote)) {
        if (object == nullptr) {
            ::SetLastError(ERROR_BAD_ARGUMENTS);
        }
        return -1;
    }
    std::int32_t localPosition = 0;
    std::int32_t remotePosition = 0;
    if (!localIndex_.Find(&local, &CompareLocalObject, &localPosition) ||
        !remoteIndex_.Find(&remote, &CompareRemoteObject, &remotePosition)) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    if (localIndex_.PointerAt(localPosition) != object || remoteIndex_.PointerAt(remotePosition) != object) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // Without the destroy flag the object survives, and from here on the caller is responsible for
    // it.
    Drop(object, localPosition, remotePosition, false);
    return 0;
}

GenericSyncObject* GenericSyncObjectPool::FindByLocalId(ULONG size, const BYTE* entryId) const {
    const IdKey key{size, entryId};
    std::int32_t position = 0;
    if (!localIndex_.Find(&key, &CompareLocalObject, &position)) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    return static_cast<GenericSyncObject*>(localIndex_.PointerAt(position));
}

GenericSyncObject* GenericSyncObjectPool::FindByRemoteId(ULONG size, const BYTE* entryId) const {
    const IdKey key{size, entryId};
    std::int32_t position = 0;
    if (!remoteIndex_.Find(&key, &CompareRemoteObject, &position)) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    return static_cast<GenericSyncObject*>(remoteIndex_.PointerAt(position));
}

GenericSyncObject* GenericSyncObjectPool::AtLocalIndex(std::int32_t i) const {
    return static_cast<GenericSyncObject*>(localIndex_.PointerAt(i));
}

// The queue receives the objects in reverse ID order: positions 0, 1, 2 are queued as 2, 1, 0. An
// object already queued keeps its place but becomes not owned, and it counts as pushed.
int GenericSyncObjectPool::PushAllBack(SyncQueue* queue) {
    int pushed = 0;
    for (std::int32_t i = localIndex_.Count() - 1; i >= 0; --i) {
        if (queue->PushBack(AtLocalIndex(i), false, false) == 0) {
            ++pushed;
        }
    }
    return pushed;
}

// Null is ignored. A listener added twice is told twice.
void GenericSyncObjectPool::AddListener(GenericSyncObjectPoolListener* listener) {
    if (listener != nullptr) {
        listeners_.push_back(listener);
    }
}

// The count is read again on each pass because a deleted object's destructor or a listener may
// have changed the pool meanwhile.
void GenericSyncObjectPool::Clear() {
    while (localIndex_.Count() > 0) {
        auto* object = static_cast<GenericSyncObject*>(localIndex_.PointerAt(localIndex_.Count() - 1));
        const IdKey remote = IdOf(object, true);
        std::int32_t remotePosition = 0;
        if (!remoteIndex_.Find(&remote, &CompareRemoteObject, &remotePosition) ||
            remoteIndex_.PointerAt(remotePosition) != object) {
            // Not where its id says: find it by address, so that Clear always ends.
            remotePosition = 0;
            while (remotePosition < remoteIndex_.Count() &&
                   remoteIndex_.PointerAt(remotePosition) != object) {
                ++remotePosition;
            }
        }
        if (remotePosition < remoteIndex_.Count()) {
            Drop(object, localIndex_.Count() - 1, remotePosition, true);
        } else {
            // The server index does not hold the object at all, so Drop, which needs both
            // positions, cannot be used. The same steps are done for the local index alone.
            for (GenericSyncObjectPoolListener* listener : listeners_) {
                listener->ObjectRemoved(this, object);
            }
            object->RemoveContainer(this);
            (void)localIndex_.RemoveAt(localIndex_.Count() - 1, false);
            delete object;
        }
    }
    remoteIndex_.Clear(false);
}

// ---- SyncQueue ----

SyncQueue::SyncQueue() = default;

SyncQueue::~SyncQueue() {
    Clear();
}

// The queue's indices hold nodes, not objects, so the pool's comparators would misread the
// entries.
int SyncQueue::CompareLocalNode(const void* key, const void* value) {
    return CompareKeyToObject(*static_cast<const IdKey*>(key), static_cast<const Node*>(value)->object,
                              false);
}

int SyncQueue::CompareRemoteNode(const void* key, const void* value) {
    return CompareKeyToObject(*static_cast<const IdKey*>(key), static_cast<const Node*>(value)->object, true);
}

// Each conditional picks the variable to rewrite: the neighbour's link, or the queue's end pointer
// when there is no neighbour. In A, B, C, unlinking A sets first_ to B and B's previous to null.
// The indices are not touched.
void SyncQueue::Unlink(Node* node) {
    (node->previous != nullptr ? node->previous->next : first_) = node->next;
    (node->next != nullptr ? node->next->previous : last_) = node->previous;
    node->previous = nullptr;
    node->next = nullptr;
}

// In an empty queue last_ is null, so the node becomes first_ as well as last_.
void SyncQueue::LinkBack(Node* node) {
    node->previous = last_;
    node->next = nullptr;
    (last_ != nullptr ? last_->next : first_) = node;
    last_ = node;
}

void SyncQueue::LinkFront(Node* node) {
    node->previous = nullptr;
    node->next = first_;
    (first_ != nullptr ? first_->previous : last_) = node;
    first_ = node;
}

// Shared by PushBack and PushFront. All checks come before the first change, so a refused object
// alters neither the list nor the indices.
int SyncQueue::Push(GenericSyncObject* object, bool owned, bool moveIfPresent, bool front) {
    if (object == nullptr) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    IdKey local;
    if (!ReadId(object, false, &local)) {
        return -1;
    }
    std::int32_t localPosition = 0;
    // A hit means the object is queued already, or that another object holds its local ID; only
    // the pointer tells the two apart.
    if (localIndex_.Find(&local, &CompareLocalNode, &localPosition)) {
        auto* node = static_cast<Node*>(localIndex_.PointerAt(localPosition));
        if (node->object != object) {
            ::SetLastError(ERROR_ALREADY_EXISTS);
            return -1;
        }
        // A move relinks the list only; the index entries stay valid because they point to the
        // node, which is kept. A node already at the wanted end is left alone.
        if (front && node != first_) {
            Unlink(node);
            LinkFront(node);
        } else if (!front && moveIfPresent && node != last_) {
            Unlink(node);
            LinkBack(node);
        }
        // The latest push decides ownership, even when the node did not move.
        node->owned = owned;
        return 0;
    }
    IdKey remote;
    if (!ReadId(object, true, &remote)) {
        return -1;
    }
    std::int32_t remotePosition = 0;
    if (remoteIndex_.Find(&remote, &CompareRemoteNode, &remotePosition)) {
        ::SetLastError(ERROR_ALREADY_EXISTS);
        return -1;
    }
    // Both positions come from the missed searches above, and nothing has changed the indices
    // since.
    auto* node = new Node{object, owned, nullptr, nullptr};
    Insert(localIndex_, localPosition, node);
    Insert(remoteIndex_, remotePosition, node);
    front ? LinkFront(node) : LinkBack(node);
    object->AddContainer(this);
    return 0;
}

int SyncQueue::PushBack(GenericSyncObject* object, bool owned, bool moveIfPresent) {
    return Push(object, owned, moveIfPresent, false);
}

int SyncQueue::PushFront(GenericSyncObject* object, bool owned) {
    return Push(object, owned, true, true);
}

// The object must not be null. The positions hold only until either index changes, so callers use
// them at once or change nothing here in between.
int SyncQueue::Locate(GenericSyncObject* object, Node** node, std::int32_t* localPosition,
                      std::int32_t* remotePosition) const {
    IdKey local;
    IdKey remote;
    if (!ReadId(object, false, &local) || !ReadId(object, true, &remote)) {
        return -1;
    }
    if (!localIndex_.Find(&local, &CompareLocalNode, localPosition) ||
        !remoteIndex_.Find(&remote, &CompareRemoteNode, remotePosition)) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    auto* byLocal = static_cast<Node*>(localIndex_.PointerAt(*localPosition));
    auto* byRemote = static_cast<Node*>(remoteIndex_.PointerAt(*remotePosition));
    if (byLocal != byRemote || byLocal->object != object) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    *node = byLocal;
    return 0;
}

// Deletes only the node. Whether the object goes too is up to the caller, who must read the owned
// flag before this call.
void SyncQueue::Release(Node* node, std::int32_t localPosition, std::int32_t remotePosition) {
    node->object->RemoveContainer(this);
    Unlink(node);
    (void)localIndex_.RemoveAt(localPosition, false);
    (void)remoteIndex_.RemoveAt(remotePosition, false);
    delete node;
}

int SyncQueue::RemoveObject(GenericSyncObject* object, bool* owned) {
    if (object == nullptr || Count() == 0) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    Node* node = nullptr;
    std::int32_t localPosition = 0;
    std::int32_t remotePosition = 0;
    if (Locate(object, &node, &localPosition, &remotePosition) != 0) {
        return -1;
    }
    // Written only on success, and before Release frees the node that carries the flag.
    if (owned != nullptr) {
        *owned = node->owned;
    }
    Release(node, localPosition, remotePosition);
    return 0;
}

int SyncQueue::Remove(GenericSyncObject* object) {
    return RemoveObject(object, nullptr);
}

int SyncQueue::PopFront() {
    if (first_ == nullptr) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    return Discard(first_->object);
}

// The object is deleted only after its node is gone, so its destructor no longer finds this queue
// in its container list. An object that is not in the queue is not deleted.
int SyncQueue::Discard(GenericSyncObject* object) {
    if (first_ == nullptr) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    bool owned = false;
    if (RemoveObject(object, &owned) != 0) {
        return -1;
    }
    if (owned) {
        delete object;
    }
    return 0;
}

int SyncQueue::MoveHeadToBack(SyncQueue* other) {
    if (first_ == nullptr) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    Node* node = nullptr;
    std::int32_t localPosition = 0;
    std::int32_t remotePosition = 0;
    // Located before the push, so that the removal afterwards cannot fail and leave the object in
    // both queues.
    if (Locate(first_->object, &node, &localPosition, &remotePosition) != 0) {
        return -1;
    }
    if (other == nullptr || other == this) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // The object is still linked here while the other queue takes it, so a refusal needs no
    // undoing. If the other queue already holds it, it keeps its place there and takes over this
    // node's owned flag.
    if (other->PushBack(node->object, node->owned, false) != 0) {
        return -1;
    }
    Release(node, localPosition, remotePosition);
    return 0;
}

int SyncQueue::MoveToBack(GenericSyncObject* object, SyncQueue* other) {
    if (first_ == nullptr) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    // The first object can stay in place until the other queue has accepted it; any other object
    // is taken out first and put back on failure.
    if (object == first_->object) {
        return MoveHeadToBack(other);
    }
    if (other == nullptr || other == this) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    bool owned = false;
    if (RemoveObject(object, &owned) != 0) {
        return -1;
    }
    if (other->PushBack(object, owned, false) != 0) {
        // Saved because putting the object back may set the thread's last error, and the caller
        // should see why the other queue refused. The object returns with its owned flag, but at
        // the front and not at its old place.
        const DWORD error = ::GetLastError();
        (void)PushFront(object, owned);  // its ids were just found free here
        ::SetLastError(error);
        return -1;
    }
    return 0;
}

// Counts in local ID order, not in the order in which the queue runs; InOrder gives the latter.
GenericSyncObject* SyncQueue::At(std::int32_t i) const {
    const auto* node = static_cast<const Node*>(localIndex_.PointerAt(i));
    return node != nullptr ? node->object : nullptr;
}

GenericSyncObject* SyncQueue::FindByLocalId(ULONG size, const BYTE* entryId) const {
    const IdKey key{size, entryId};
    std::int32_t position = 0;
    if (!localIndex_.Find(&key, &CompareLocalNode, &position)) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    return static_cast<Node*>(localIndex_.PointerAt(position))->object;
}

GenericSyncObject* SyncQueue::FindByRemoteId(ULONG size, const BYTE* entryId) const {
    const IdKey key{size, entryId};
    std::int32_t position = 0;
    if (!remoteIndex_.Find(&key, &CompareRemoteNode, &position)) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    return static_cast<Node*>(remoteIndex_.PointerAt(position))->object;
}

std::vector<GenericSyncObject*> SyncQueue::InOrder() const {
    std::vector<GenericSyncObject*> objects;
    for (const Node* node = first_; node != nullptr; node = node->next) {
        objects.push_back(node->object);
    }
    return objects;
}

// Walks the list comparing addresses, so it reads no entry IDs and sets no last error. An object
// that is not queued answers false, the same as one queued but not owned.
bool SyncQueue::IsOwned(GenericSyncObject* object) const {
    for (const Node* node = first_; node != nullptr; node = node->next) {
        if (node->object == object) {
            return node->owned;
        }
    }
    return false;
}

void SyncQueue::Clear() {
    // Detach the list first: a deleted object's destructor asks every container it is still in
    // to let it go, and this queue must no longer answer with a node being freed.
    Node* node = first_;
    first_ = nullptr;
    last_ = nullptr;
    localIndex_.Clear(false);
    remoteIndex_.Clear(false);
    while (node != nullptr) {
        // Read before the node is freed at the end of the pass.
        Node* next = node->next;
        // Taken off the object's container list whether owned or not: an object that lives on must
        // not keep a pointer to a queue that has let it go.
        node->object->RemoveContainer(this);
        if (node->owned) {
            delete node->object;
        }
        delete node;
        node = next;
    }
}

// ---- Queue step ----

bool RunQueueStep(SyncEngine* engine, int kind, SyncQueue* queue, SyncQueue* errorQueue) {
    // A null queue is treated like an empty one.
    GenericSyncObject* object = queue != nullptr ? queue->Front() : nullptr;
    if (object == nullptr || kind < kSyncStepProps || kind > kSyncStepContent) {
        return false;
    }
    int result = kSyncFinished;
    switch (kind) {
        case kSyncStepProps:
            result = object->SyncProps(engine, queue, errorQueue);
            break;
        case kSyncStepHierarchy:
            result = object->SyncHierarchy(engine, queue, errorQueue);
            break;
        // Only kSyncStepContent gets here, since the range check above has turned away other
        // values.
        default:
            result = object->SyncContent(engine, queue, errorQueue);
            break;
    }
    // The object is used again below, so a step must not delete its own object; it answers
    // kSyncDestroy instead.
    switch (result) {
        // The object stays first, so the next call on this queue runs it again.
        case kSyncInProgress:
            break;
        case kSyncInProgressYield:
            // With its owned flag: dropping it would leave an object only this queue owned with no
            // owner at all, never deleted once it finished.
            (void)queue->PushBack(object, queue->IsOwned(object), true);
            break;
        case kSyncError:
            // Without a usable error queue the object is dropped, and deleted if this queue owned
            // it, so a failing object does not block those behind it.
            if (errorQueue == nullptr || queue->MoveToBack(object, errorQueue) != 0) {
                (void)queue->Discard(object);
            }
            break;
        case kSyncDestroy:
            delete object;  // its destructor takes it out of every container
            break;
        // Covers kSyncFinished and unknown answers alike: the object leaves the queue, and is
        // deleted only when the queue owned it.
        default:
            (void)queue->Discard(object);
            break;
    }
    return true;
}

bool RetryErrorQueue(SyncEngine* /*engine*/, SyncQueue* errorQueue, SyncQueue* queue) {
    if (errorQueue == nullptr || errorQueue->Count() == 0) {
        return false;
    }
    while (errorQueue->Count() > 0) {
        // Each pass takes the head out one way or the other, so the loop ends. A, B, C arrive
        // behind the queue's present objects in that order. With a null queue each move fails, and
        // the objects are popped instead, the owned ones deleted.
        if (errorQueue->MoveHeadToBack(queue) != 0 && errorQueue->PopFront() != 0) {
            break;  // neither moved nor dropped: the queue's indices disagree
        }
    }
    return true;
}

}  // namespace sorvan
