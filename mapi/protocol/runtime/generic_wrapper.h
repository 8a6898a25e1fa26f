// What the profile context uses of the offline side's folder and message wrappers (the wrappers
// themselves come with the offline store): their server entry ID, the calls that take them
// online, offline or away from the server, their list of entries removed offline, a reference
// count that refuses a wrapper already being destroyed, and an access lock with four ways of
// taking it.
//
// The count and the lock are the same for every wrapper, so they are built here; the operations
// are the wrapper's. A wrapper starts with one reference; the Release that drops the last one
// marks it dying (its count then stays negative, so TryAddRef refuses it) and calls Destroy,
// which unregisters it from its context and deletes it. Every operation may be called from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/base/sync/monitor.h"
#include "lib/base/sync/thread_annotations.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

// The ways of taking a wrapper's access lock; the values are those the synchroniser passes.
enum class WrapperLockKind : int {
    kNone = 0,
    kShared = 1,        // waits while a writer holds it
    kTryShared = 2,     // fails while a writer holds it
    kExclusive = 3,     // waits until nobody holds it
    kTryExclusive = 4,  // fails while anybody holds it
};

class GenericWrapper {
public:
    GenericWrapper(const GenericWrapper&) = delete;
    GenericWrapper& operator=(const GenericWrapper&) = delete;

    // Told by the context when the profile goes offline, comes back online, or drops its server
    // stores; a wrapper lets go of (or reopens) its server object.
    virtual HRESULT GoOffline() = 0;
    virtual HRESULT GoOnline() = 0;
    virtual HRESULT ReleaseRemote() = 0;
    // The server entry ID; size 0 when the wrapper has none. Fixed for the wrapper's life.
    virtual ULONG RemoteEntryIdSize() = 0;
    virtual const BYTE* RemoteEntryIdBytes() = 0;
    // The list of entry IDs removed offline (loaded from the object first when it is not
    // loaded), under the wrapper's own lock: add one, remove one (marking the list changed when
    // it was there), write the list.
    virtual HRESULT AddOfflineRmEntry(ULONG size, const BYTE* entryId) = 0;
    virtual HRESULT RemoveOfflineRmEntry(ULONG size, const BYTE* entryId) = 0;
    virtual HRESULT SaveOfflineRmEntries() = 0;

    // A reference on a wrapper the caller knows to be alive; the new count.
    ULONG AddRef();
    // A reference unless the wrapper is dying: false then, and the count is as it was.
    bool TryAddRef();
    // Drops one reference; the last one marks the wrapper dying and calls Destroy.
    ULONG Release();
    std::int32_t ReferenceCount() const { return references_.load(std::memory_order_acquire); }

    // Takes the access lock in the given way; true when it is held (kNone: false).
    bool LockAccess(WrapperLockKind kind);
    // Gives back a lock taken in a shared or an exclusive way.
    void UnlockShared();
    void UnlockExclusive();
    // Whether threads wait for the access lock.
    bool HasLockWaiters();
    // The lock's state for tests and logs: readers, and whether a writer holds it.
    int AccessReaders();
    bool AccessWriteHeld();

protected:
    GenericWrapper() = default;
    virtual ~GenericWrapper() = default;
    // Runs once, after the last Release. The default deletes the wrapper.
    virtual void Destroy() { delete this; }

private:
    // The count of a dying wrapper: far enough below zero that no number of racing TryAddRef
    // calls brings it back above.
    static constexpr std::int32_t kDying = INT32_MIN / 2;

    std::atomic<std::int32_t> references_{1};
    Monitor access_{1};
    int readers_ GUARDED_BY(access_) = 0;
    bool writer_ GUARDED_BY(access_) = false;
};

// One counted reference to a wrapper, given back when the holder goes.
class WrapperRef {
public:
    WrapperRef() = default;
    // Takes over a reference the caller holds.
    explicit WrapperRef(GenericWrapper* adopted) : wrapper_(adopted) {}
    WrapperRef(WrapperRef&& other) noexcept : wrapper_(other.wrapper_) { other.wrapper_ = nullptr; }
    WrapperRef& operator=(WrapperRef&& other) noexcept;
    ~WrapperRef() { Reset(); }

    GenericWrapper* Get() const { return wrapper_; }
    GenericWrapper* operator->() const { return wrapper_; }
    void Reset();

private:
    GenericWrapper* wrapper_ = nullptr;
};

// A wrapper's access lock and a reference, given back (the lock first) when the holder goes.
class WrapperLock {
public:
    WrapperLock() = default;
    // Takes over a reference the caller holds and tries to take the lock in the given way.
    WrapperLock(WrapperRef reference, WrapperLockKind kind);
    WrapperLock(WrapperLock&& other) noexcept;
    WrapperLock& operator=(WrapperLock&& other) noexcept;
    ~WrapperLock() { Reset(); }

    // What is held: kNone, kShared or kExclusive.
    WrapperLockKind Held() const { return held_; }
    GenericWrapper* Get() const { return reference_.Get(); }
    // Gives the lock back at once, keeping the reference.
    void Unlock();
    void Reset();

private:
    WrapperRef reference_;
    WrapperLockKind held_ = WrapperLockKind::kNone;
};

}  // namespace sorvan
