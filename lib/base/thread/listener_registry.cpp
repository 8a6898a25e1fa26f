/*
 * Keeps listeners under integer ids and runs their callbacks, with one registry for the process.
 * The static calls take a counted hold on that registry, then work under its own monitor, which is
 * left while a callback runs. A slot id carries a slot number and a generation, so an id kept
 * after its listener has gone can be told from the slot's next one; when the slots are used up,
 * listeners go to an ordered overflow array under negative ids. Unregistering waits for a callback
 * running on another thread, and is finished after the callback when called from inside it.
 */
#include "lib/base/thread/listener_registry.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/sync/monitor.h"
#include "platform/win32/error.h"
#include "platform/win32/thread.h"

namespace sorvan {

namespace {

// Flags in the low bits of an entry's word while it is in use.
constexpr std::uint32_t kUnregistering = 1;
// The smallest mask is 15, so the three flags stay clear of the generation bits, which lie above
// the mask.
constexpr std::uint32_t kCallbackRunning = 2;
constexpr std::uint32_t kRemoveAfterCallback = 4;

// Makes overflow ids negative as 32-bit signed values, which is how Locate tells them from slot
// ids.
constexpr std::uint32_t kOverflowBit = 0x80000000u;
constexpr std::int32_t kOverflowLimit = 0x3FFFFFFF;
constexpr std::uint32_t kSlotGrowth = 16;

std::uint64_t CurrentThreadId() {
    return GetCurrentThreadId();
}

}  // namespace

// The table behind the static calls. mask_ is a power of two less one and has three uses: it
// separates the slot bits of an id from the generation bits, it is the number of slots, and as a
// slot number it means none. With mask 15 there are slots 0 to 14, and id 0x23 is slot 3 in
// generation 0x20.
class NotificationRegistry {
public:
    NotificationRegistry(std::uint32_t mask, std::uint64_t number)
        : mask_(mask),
          number_(number),
          primaryHead_(mask),
          primaryTail_(mask),
          secondaryHead_(mask),
          secondaryTail_(mask) {}

    std::uint32_t Mask() const { return mask_; }
    std::uint64_t Number() const { return number_; }

    int Register(NotificationListenerBase* listener);
    int Unregister(NotificationListenerBase* listener);
    int NotifyListener(std::int32_t id, void* payload);

private:
    // A slot entry, and an overflow entry (ordered by id, its first four bytes).
    struct Slot {
        NotificationListenerBase* listener;
        // In use: generation above the mask and flags below. Free: generation above, and below it
        // the number of the next free slot, or mask_ at the end of the list.
        std::uint32_t word;
        // The thread running the callback, 0 while none runs.
        std::uint64_t thread;
    };
    struct Overflow {
        std::uint32_t id;
        std::uint32_t word;
        NotificationListenerBase* listener;
        std::uint64_t thread;
    };
    static_assert(sizeof(Slot) == 24 && sizeof(Overflow) == 24);

    // The entry an id names, as the three fields both kinds share. Valid until the Monitor is
    // left or an entry is added or removed.
    struct Ref {
        NotificationListenerBase** listener = nullptr;
        std::uint32_t* word = nullptr;
        std::uint64_t* thread = nullptr;
        bool overflow = false;
        std::uint32_t slot = 0;
    };
    // False when the id names no entry: no such overflow entry, or a slot number out of range.
    bool Locate(std::int32_t id, Ref* ref) REQUIRES(monitor_);

    std::uint32_t TakeFreeSlot() REQUIRES(monitor_);
    void AppendFree(std::uint32_t slot) REQUIRES(monitor_);
    // Frees the entry of an unregistered listener (the slot's generation grows).
    void Remove(std::int32_t id, const Ref& ref) REQUIRES(monitor_);

    const std::uint32_t mask_;
    const std::uint64_t number_;
    Monitor monitor_{1};  // channel 0: a callback finished
    std::vector<Slot> slots_ GUARDED_BY(monitor_);
    BTreeArray overflow_ GUARDED_BY(monitor_){64, sizeof(Overflow)};
    // Slots fresh_ .. mask_ - 1 have never been used; they lead the primary free list, in
    // ascending order, ahead of its explicit part.
    std::uint32_t fresh_ GUARDED_BY(monitor_) = 0;
    // Two queues linked through the free slots; mask_ in head and tail means empty.
    std::uint32_t primaryHead_ GUARDED_BY(monitor_);
    std::uint32_t primaryTail_ GUARDED_BY(monitor_);
    std::uint32_t secondaryHead_ GUARDED_BY(monitor_);
    std::uint32_t secondaryTail_ GUARDED_BY(monitor_);
    std::uint32_t lastOverflowId_ GUARDED_BY(monitor_) = 0x7FFFFFFF;
};

bool NotificationRegistry::Locate(std::int32_t id, Ref* ref) {
    if (id < 0) {
        std::int32_t position = 0;
        if (!overflow_.FindKey(static_cast<std::uint32_t>(id), &position)) {
            return false;
        }
        auto* entry = static_cast<Overflow*>(overflow_.At(position));
        *ref = Ref{&entry->listener, &entry->word, &entry->thread, true, 0};
        return true;
    }
    // The generation is not compared here; callers that depend on it compare it, or the listener
    // pointer, themselves.
    const std::uint32_t slot = static_cast<std::uint32_t>(id) & mask_;
    if (slot == mask_ || slot >= slots_.size()) {
        return false;
    }
    Slot& entry = slots_[slot];
    *ref = Ref{&entry.listener, &entry.word, &entry.thread, false, slot};
    return true;
}

std::uint32_t NotificationRegistry::TakeFreeSlot() {
    std::uint32_t slot = mask_;
    if (fresh_ < mask_) {
        slot = fresh_++;
        if (slot >= slots_.size()) {
            // Storage grows by 16 at a time and is capped at mask_, so mask 15 gets its 15 slots
            // at once.
            const std::size_t size = std::min<std::size_t>(mask_, slots_.size() + kSlotGrowth);
            slots_.resize(size, Slot{nullptr, 0, 0});
        }
        return slot;
    }
    std::uint32_t* head = &primaryHead_;
    std::uint32_t* tail = &primaryTail_;
    // Slots whose generation has wrapped are taken after the others have run out, which puts off
    // the reuse of old ids.
    if (*head == mask_) {
        head = &secondaryHead_;
        tail = &secondaryTail_;
    }
    if (*head == mask_) {
        return mask_;
    }
    slot = *head;
    *head = slots_[slot].word & mask_;
    // Taking the last slot empties the list, so the tail must be reset too, or AppendFree would
    // link behind a slot in use.
    if (*head == mask_) {
        *tail = mask_;
    }
    return slot;
}

void NotificationRegistry::AppendFree(std::uint32_t slot) {
    Slot& entry = slots_[slot];
    entry.word = (entry.word & ~mask_) | mask_;  // end marker
    const bool wrapped = (entry.word & ~mask_) == 0;
    std::uint32_t* head = wrapped ? &secondaryHead_ : &primaryHead_;
    std::uint32_t* tail = wrapped ? &secondaryTail_ : &primaryTail_;
    if (*tail == mask_) {
        *head = slot;
    } else {
        slots_[*tail].word = (slots_[*tail].word & ~mask_) | slot;
    }
    *tail = slot;
}

void NotificationRegistry::Remove(std::int32_t id, const Ref& ref) {
    if (ref.overflow) {
        std::int32_t position = 0;
        if (overflow_.FindKey(static_cast<std::uint32_t>(id), &position)) {
            std::int32_t offset = position;
            BTreeNode* leaf = overflow_.LeafAt(&offset);
            overflow_.EraseAt(leaf, offset);
        }
        return;
    }
    // With mask 15 the generation goes from 0x20 to 0x30, so slot 3 has id 0x33 next after 0x23.
    // From 0x7FFFFFF0 it wraps to 0; the top bit stays clear, as it marks overflow ids.
    Slot& entry = slots_[ref.slot];
    entry.listener = nullptr;
    entry.thread = 0;
    // The next generation; 0 after it wraps, when the slot goes to the secondary list.
    entry.word = ((entry.word & ~mask_) + mask_ + 1) & 0x7FFFFFFFu;
    AppendFree(ref.slot);
}

int NotificationRegistry::Register(NotificationListenerBase* listener) {
    MonitorGuard guard(&monitor_);
    // A listener still holding an id of an earlier registry passes, as the registry number
    // differs.
    if (listener->id_.load(std::memory_order_relaxed) != -1 && listener->registry_ == number_) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return -1;
    }
    std::uint32_t slot = mask_;
    try {
        slot = TakeFreeSlot();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_OUTOFMEMORY);
        return -1;
    }
    std::uint32_t id = 0;
    if (slot != mask_) {
        Slot& entry = slots_[slot];
        entry.listener = listener;
        entry.word &= ~mask_;
        entry.thread = 0;
        id = (entry.word & ~mask_) | slot;
    } else {
        if (overflow_.Count() > kOverflowLimit) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        std::int32_t position = 0;
        do {
            // The top bit is put back if the addition wraps, and ids still in use are passed over.
            // On a miss, position is where the new id belongs in the order.
            lastOverflowId_ = (lastOverflowId_ + 1) | kOverflowBit;
        } while (overflow_.FindKey(lastOverflowId_, &position));
        id = lastOverflowId_;
        try {
            auto* entry = static_cast<Overflow*>(overflow_.InsertAt(position));
            *entry = Overflow{id, id & ~mask_, listener, 0};
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
    }
    // The number goes in before the release store of the id, so a thread that reads the id with
    // acquire also sees the registry it belongs to.
    listener->registry_ = number_;
    listener->id_.store(static_cast<std::int32_t>(id), std::memory_order_release);
    return 0;
}

int NotificationRegistry::Unregister(NotificationListenerBase* listener) {
    MonitorGuard guard(&monitor_);
    const std::int32_t id = listener->id_.load(std::memory_order_acquire);
    if (id == -1) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    if (listener->registry_ != number_) {
        listener->id_.store(-1, std::memory_order_release);  // an id of a registry that has gone
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    Ref ref;
    if (id >= 0 && (static_cast<std::uint32_t>(id) & mask_) == mask_) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    // The pointer comparison does the work of a generation check: it shows that the entry still
    // belongs to this listener.
    if (!Locate(id, &ref) || *ref.listener != listener) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    if ((*ref.word & kUnregistering) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    *ref.word |= kUnregistering;
    // The flag set above makes NotifyListener refuse new calls, so there is at most one callback
    // to wait for.
    if ((*ref.word & kCallbackRunning) != 0) {
        // The callback cannot end while this call waits for it, so removal is left to
        // NotifyListener.
        if (*ref.thread == CurrentThreadId()) {
            // From inside the listener's own Notify: completed when it returns.
            *ref.word |= kRemoveAfterCallback;
            listener->id_.store(-1, std::memory_order_release);
            return 0;
        }
        for (;;) {
            monitor_.Wait(0, -1);
            // Waiting gives up the monitor, and entries may move or go meanwhile, so the pointers
            // in ref are fetched again.
            if (!Locate(id, &ref) || *ref.listener != listener) {
                SetLastError(ERROR_INVALID_FUNCTION);
                return -1;
            }
            if ((*ref.word & kCallbackRunning) == 0) {
                break;
            }
        }
    }
    // No callback is running now, so after this return the listener gets no further Notify through
    // this id.
    listener->id_.store(-1, std::memory_order_release);
    Remove(id, ref);
    return 0;
}

int NotificationRegistry::NotifyListener(std::int32_t id, void* payload) {
    MonitorGuard guard(&monitor_);
    Ref ref;
    if (!Locate(id, &ref)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    // One callback at a time runs per entry; other threads wait here, and a wake-up repeats the
    // checks because the listener may have been unregistered.
    for (;;) {
        const std::uint32_t word = *ref.word;
        // For slot 3 reused with generation 0x30, the old id 0x23 is refused. Overflow ids are
        // found by their full value and need no such test.
        const bool staleGeneration =
            !ref.overflow && (word & ~mask_) != (static_cast<std::uint32_t>(id) & ~mask_);
        if (*ref.listener == nullptr || staleGeneration || (word & kUnregistering) != 0) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return -1;
        }
        if ((word & kCallbackRunning) == 0) {
            break;
        }
        if (*ref.thread == CurrentThreadId()) {
            SetLastError(ERROR_INVALID_FUNCTION);  // a nested notification of the same listener
            return -1;
        }
        monitor_.Wait(0, -1);
        if (!Locate(id, &ref)) {
            SetLastError(ERROR_INVALID_FUNCTION);  // the overflow entry went meanwhile
            return -1;
        }
    }
    NotificationListenerBase* listener = *ref.listener;
    *ref.word |= kCallbackRunning;
    *ref.thread = CurrentThreadId();
    // The callback runs outside the monitor, so it may use the registry itself and other listeners
    // are not held up. The running flag keeps the entry in place: an Unregister elsewhere waits
    // for it, and one from inside the callback is deferred.
    monitor_.Leave();
    const int result = listener->Notify(payload);
    monitor_.Enter();
    // The listener may be gone now (it may have unregistered and been deleted inside Notify):
    // only the entry is touched from here on.
    if (!Locate(id, &ref)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return result;
    }
    *ref.word &= ~kCallbackRunning;
    *ref.thread = 0;
    // Wakes threads waiting to unregister as well as those waiting to notify, since both use
    // channel 0.
    monitor_.Broadcast(0);
    if ((*ref.word & kRemoveAfterCallback) != 0) {
        *ref.word &= ~kRemoveAfterCallback;
        *ref.listener = nullptr;
        Remove(id, ref);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The process-wide registry and its guard.

namespace {

// Guards the registry pointer and counts the operations using it; channel 0 wakes a destroyer
// when the last one ends. Never destroyed, so listeners destroyed at exit still find it.
Monitor& Guard() {
    static Monitor* guard = new Monitor(1);
    return *guard;
}

// These three are read and changed under Guard().
NotificationRegistry* g_registry = nullptr;
int g_users = 0;
std::uint64_t g_registryNumber = 0;
// Registry operations in progress on this thread (a Notify may call into the registry).
thread_local int t_depth = 0;

// Holds the registry for one operation; null when there is none.
class RegistryUse {
public:
    RegistryUse() {
        Guard().Enter();
        // Reading the pointer and counting the use happen under one lock, so DestroyRegistry
        // cannot delete the registry between them.
        registry_ = g_registry;
        if (registry_ != nullptr) {
            ++g_users;
            ++t_depth;
        }
        Guard().Leave();
    }
    ~RegistryUse() {
        if (registry_ == nullptr) {
            return;
        }
        Guard().Enter();
        --t_depth;
        if (--g_users == 0) {
            Guard().Broadcast(0);
        }
        Guard().Leave();
    }
    RegistryUse(const RegistryUse&) = delete;
    RegistryUse& operator=(const RegistryUse&) = delete;

    NotificationRegistry* get() const { return registry_; }

private:
    NotificationRegistry* registry_;
};

}  // namespace

int NotificationListenerBase::CreateRegistry(std::uint32_t requestedSize) {
    MonitorGuard guard(&Guard());
    if (g_registry != nullptr) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return -1;
    }
    if (requestedSize < 1 || requestedSize > 0xFFFFFF) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // Rounds up to a power of two less one: 15 stays, 100 gives 127. The upper limit 0xFFFFFF
    // leaves seven generation bits below the sign.
    std::uint32_t mask = 15;
    while (mask < requestedSize) {
        mask = 2 * mask + 1;
    }
    // The new number differs from those of earlier registries, so ids left in listeners are
    // recognised as stale.
    auto* registry = new (std::nothrow) NotificationRegistry(mask, g_registryNumber + 1);
    if (registry == nullptr) {
        SetLastError(ERROR_OUTOFMEMORY);
        return -1;
    }
    ++g_registryNumber;
    g_registry = registry;
    return 0;
}

int NotificationListenerBase::DestroyRegistry() {
    if (t_depth > 0) {
        SetLastError(ERROR_INVALID_FUNCTION);  // it would wait for this thread's own operation
        return -1;
    }
    NotificationRegistry* registry = nullptr;
    {
        MonitorGuard guard(&Guard());
        registry = g_registry;
        if (registry == nullptr) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return -1;
        }
        g_registry = nullptr;  // no new operation starts
        while (g_users > 0) {
            Guard().Wait(0, -1);
        }
    }
    // Listeners still registered are not told; they keep an id that Register and Unregister
    // recognise by the registry number.
    delete registry;
    return 0;
}

std::uint32_t NotificationListenerBase::RegistryMask() {
    RegistryUse use;
    return use.get() != nullptr ? use.get()->Mask() : 0;
}

int NotificationListenerBase::Register(NotificationListenerBase* listener) {
    if (listener == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    RegistryUse use;
    if (use.get() == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    return use.get()->Register(listener);
}

int NotificationListenerBase::Unregister(NotificationListenerBase* listener) {
    if (listener == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (listener->id_.load(std::memory_order_acquire) == -1) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    RegistryUse use;
    if (use.get() == nullptr) {
        // The registry has gone (the runtime's shut-down order): nothing refers to the listener.
        listener->id_.store(-1, std::memory_order_release);
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    return use.get()->Unregister(listener);
}

int NotificationListenerBase::NotifyListener(std::int32_t id, void* payload) {
    RegistryUse use;
    if (use.get() == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    return use.get()->NotifyListener(id, payload);
}

int NotificationListenerBase::Notify(void*) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

NotificationListenerBase::~NotificationListenerBase() {
    // The derived part is already destroyed here, so a Notify arriving before the Unregister below
    // would no longer reach the derived class.
    if (id_.load(std::memory_order_acquire) != -1) {
        if (Unregister(this) == 0) {
            LogHookPrint(kLogWarning,
                         "notification listener %p unregistered by the base destructor; its class "
                         "must unregister in its own destructor",
                         static_cast<void*>(this));
        }
    }
}

}  // namespace sorvan
