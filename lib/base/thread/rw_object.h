// Lockable objects: read/write locks whose whole state is eight bytes inside the object, and
// reference counts with a closed flag.
//
// ASyncObject is the lockable-object interface, every operation a virtual with a trivial default.
// RWObject keeps its lock state in four 16-bit fields and does all its waiting on one of 64
// process-wide lock stripes (a Monitor each, chosen from the object's address), so no object
// owns a platform object. Each thread keeps the list of objects it holds for reading and for
// writing (RWLockObjsManager's per-thread record): that list makes read locks recursive per
// thread, lets a reader upgrade to a writer and answers IsHeld without touching shared state.
//
// Writers are preferred: while any thread waits to write, new readers wait too. A reader that
// asks for the write lock gives its read hold up while it waits, so two upgrading readers never
// deadlock; when the upgrade fails the read hold is taken back before WriteLock returns.
//
// The stripes are a part of the thread system (thread_system.h): InitThreadSystem creates them and
// ShutdownThreadSystem destroys them, before the cleanup hooks run; objects are locked only in
// between.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "lib/base/sync/monitor.h"
#include "lib/base/thread/thread.h"

namespace sorvan {

// What a reference operation takes or gives up together with the reference.
enum LockKind : int {
    kLockNone = 0,
    kLockRead = 1,
    kLockWrite = 2,
};

// Time-outs are in milliseconds: 0 does not wait, a negative value waits without limit.
class ASyncObject {
public:
    virtual ~ASyncObject() = default;

    // 0 when the lock is held, -1 when it is not (the cause in the last error).
    virtual int ReadLock(int timeoutMs) { return 0; }
    virtual void ReadUnlock() {}
    virtual int WriteLock(int timeoutMs) { return 0; }
    virtual void WriteUnlock() {}
    // 0 once nobody holds the object, -1 when that did not happen in time.
    virtual int WaitUnlocked(int timeoutMs) { return 0; }
    // The caller holds the object; it waits for a write release while giving its hold up.
    // 0 when woken, -1 on time-out.
    virtual int Wait(int timeoutMs) { return 0; }
    // Whether the calling thread holds the object (for writing).
    virtual bool IsHeld() { return false; }
    virtual bool IsWriteHeld() { return false; }
    // Whether threads wait to read (with `readers`) or to write (with `writers`).
    virtual bool HasWaiters(bool readers, bool writers) { return false; }

    // Reference counting; see RefObject. True from Release and its kin means the caller
    // dropped the last reference of a closed object and deletes it.
    virtual bool AddRef(LockKind kind) { return true; }
    virtual bool Release(LockKind kind) { return false; }
    virtual bool CloseAndRelease(LockKind kind) { return true; }
    virtual bool Close() { return true; }
    virtual bool ReleaseIfClosed(bool* released, LockKind kind) {
        if (released != nullptr) {
            *released = false;
        }
        return false;
    }

    // Whether the object may be used; every class of the library answers true.
    virtual bool IsUsable() { return true; }
};

class RWObject;

namespace detail {
class LockStripe;
}  // namespace detail

// Hooks the lock algorithms call while they hold the object's stripe; they must be short, must
// not throw and must not lock objects. This base is the library's observer: every hook does
// nothing.
class RWLockObserver {
public:
    virtual void ReadAcquired(RWObject* object) {}
    virtual void ReadFailed(RWObject* object) {}
    virtual void ReadReleased(RWObject* object) {}
    virtual void WriteAcquired(RWObject* object) {}
    virtual void WriteFailed(RWObject* object) {}
    virtual void WriteReleased(RWObject* object) {}
    virtual ~RWLockObserver() = default;

    // The observer ReadLock, ReadUnlock, WriteLock and WriteUnlock pass.
    static RWLockObserver& Silent();
};

// Runs a callback given as a function and its context.
using StripeCallback = void (*)(void* context);

class RWObject : public virtual ASyncObject {
public:
    RWObject() = default;
    RWObject(const RWObject&) = delete;
    RWObject& operator=(const RWObject&) = delete;

    // A thread that holds the object (either way) takes it again for reading at once. Otherwise
    // it waits while the object is write-held or a writer waits. -1 on time-out
    // (ERROR_TIMEOUT) or a failed wait.
    int ReadLock(int timeoutMs) override;
    // Gives up the caller's latest read acquisition. A thread that holds no read lock changes
    // nothing (last error ERROR_NOT_OWNER).
    void ReadUnlock() override;
    // A writer takes the object again at once. A reader upgrades: its read hold is given up
    // while it waits for the object to be free and, when the upgrade fails, taken back before
    // -1 is returned.
    int WriteLock(int timeoutMs) override;
    // Gives up the caller's latest write acquisition. When the caller still holds read
    // acquisitions, the object stays read-held by it (downgrade). Every Wait caller wakes.
    // A thread that holds no write lock changes nothing (last error ERROR_NOT_OWNER).
    void WriteUnlock() override;
    // -1 at once (no error code) when the caller holds the object itself.
    int WaitUnlocked(int timeoutMs) override;
    // Gives the caller's hold up, waits for the next write release by another thread, then
    // takes the same kind of hold back (waiting without limit). The result is that of the wait;
    // -1 with ERROR_NOT_OWNER, without waiting, when the caller holds nothing.
    int Wait(int timeoutMs) override;
    bool IsHeld() override;
    bool IsWriteHeld() override;
    bool HasWaiters(bool readers, bool writers) override;

    // The lock operations with an observer of their own.
    int ObservedReadLock(int timeoutMs, RWLockObserver& observer);
    void ObservedReadUnlock(RWLockObserver& observer);
    int ObservedWriteLock(int timeoutMs, RWLockObserver& observer);
    void ObservedWriteUnlock(RWLockObserver& observer);

    // The run-under operations execute the callback while holding the object's stripe, so it
    // must be short and must not lock or wait on any object (another object may share the
    // stripe). A thread that already holds the object runs it at once, without the stripe.
    //
    // Read access: waits (without limit) while the object is write-held.
    void RunUnderRead(StripeCallback callback, void* context);
    // Exclusive access: a writer runs it at once; any other thread gives up its own read hold,
    // waits (without limit) until the object is free and then runs it with nobody else holding
    // the object. Waiting threads are woken afterwards as at a write release, Wait callers
    // excepted.
    void RunUnderExclusive(StripeCallback callback, void* context);
    // Only the stripe's Monitor, whatever the lock state.
    void RunUnderStripe(StripeCallback callback, void* context);

    template <class F>
    requires std::is_invocable_v<F&>
    void RunUnderRead(F&& callback) {
        RunUnderRead(&Invoke<std::remove_reference_t<F>>, ContextOf(callback));
    }
    template <class F>
    requires std::is_invocable_v<F&>
    void RunUnderExclusive(F&& callback) {
        RunUnderExclusive(&Invoke<std::remove_reference_t<F>>, ContextOf(callback));
    }
    template <class F>
    requires std::is_invocable_v<F&>
    void RunUnderStripe(F&& callback) {
        RunUnderStripe(&Invoke<std::remove_reference_t<F>>, ContextOf(callback));
    }

    // Diagnostics. The lock state: 0 free, n > 0 read-held by n threads, -1 write-held.
    int LockState();
    // Threads waiting on each channel of the object (a woken thread counts until it is back).
    struct WaitingThreads {
        int readers;
        int writers;  // WriteLock, WaitUnlocked and exclusive-access callers
        int waiters;  // Wait callers
    };
    WaitingThreads Waiting();

private:
    static constexpr std::int16_t kFree = 0;
    static constexpr std::int16_t kWriteHeld = -1;

    template <class F>
    static void Invoke(void* callback) {
        (*static_cast<F*>(callback))();
    }

    template <class F>
    static void* ContextOf(F& callback) {
        return const_cast<void*>(static_cast<const void*>(std::addressof(callback)));
    }

    detail::LockStripe& Stripe() const;
    // Wakes whoever may go on now that the state changed or a thread stopped waiting to write.
    // The caller holds the stripe's Monitor.
    void WakeNext(detail::LockStripe& stripe);

    std::int16_t state_ = kFree;
    std::int16_t readersChannel_ = -1;
    std::int16_t writersChannel_ = -1;
    std::int16_t waitersChannel_ = -1;
};

// A reference count with a closed flag in one 32-bit word: the low 28 bits count references,
// bit 28 marks the object closed. The owner deletes the object when an operation reports that
// the last reference of a closed object went.
class RefObject : public virtual ASyncObject {
public:
    static constexpr std::uint32_t kMaxReferences = 0x0FFFFFFF;
    static constexpr std::uint32_t kClosedFlag = 0x10000000;

    // More than kMaxReferences references throw hexcept(ERROR_BAD_ARGUMENTS).
    explicit RefObject(std::uint32_t references = 0);
    RefObject(const RefObject&) = delete;
    RefObject& operator=(const RefObject&) = delete;

    // The lock kind plays no part here; see RefRWObject.
    // False with HE_TEMPORARY_DENIED when the count is at its maximum.
    bool AddRef(LockKind kind) override;
    // True when this was the last reference of a closed object. A count of 0 is left alone:
    // false with ERROR_NOT_OWNER.
    bool Release(LockKind kind) override;
    // Closes, then releases as Release does.
    bool CloseAndRelease(LockKind kind) override;
    // True when the object is closed and no reference is left.
    bool Close() override;
    // An open object: *released false, false. A closed one: releases as Release does and sets
    // *released (true unless there was no reference to release).
    bool ReleaseIfClosed(bool* released, LockKind kind) override;

    std::uint32_t ReferenceWord();

private:
    bool DropReference(std::uint32_t* wordBefore);

    std::uint32_t word_;
};

// A reference together with a lock: AddRef with kLockRead or kLockWrite takes the reference and
// then the lock (waiting without limit); the releasing operations with a lock kind first give
// that lock up, then change the reference word.
class RefRWObject : public RWObject, public RefObject {
public:
    explicit RefRWObject(std::uint32_t references = 0) : RefObject(references) {}

    bool AddRef(LockKind kind) override;
    bool Release(LockKind kind) override;
    bool CloseAndRelease(LockKind kind) override;
    bool ReleaseIfClosed(bool* released, LockKind kind) override;

private:
    void Unlock(LockKind kind);
};

// Keeps, for every thread, the objects it holds: one entry per acquisition, newest last.
class RWLockObjsManager : public Thread::SpecificDataManager {
public:
    struct HeldLocks {
        PointerBTreeArray reads{8};
        PointerBTreeArray writes{4};
    };

    void* CreateData(Thread* thread) override;
    void FreeData(Thread* thread, void* data) override;

    // The calling thread's record. A thread without one (before the thread system starts, or
    // while it ends) gets a list of its own, never the main thread's.
    static HeldLocks& Current();
    // The data slot the manager was registered in.
    static int SlotIndex();
};

namespace detail {

// One of the 64 stripes all objects wait on: a Monitor whose channels are lent to object fields
// while threads wait on them.
class LockStripe {
public:
    static constexpr int kChannelsPerGrowth = 4;
    // Channel numbers live in 16-bit fields.
    static constexpr int kMaxChannels = 32764;

    LockStripe() = default;
    LockStripe(const LockStripe&) = delete;
    LockStripe& operator=(const LockStripe&) = delete;

    Monitor& monitor() RETURN_CAPABILITY(monitor_) { return monitor_; }

    // The Monitor is held by the caller from here on.
    //
    // Waits on the channel lent to `*field`, lending one first when the field has none; the
    // last waiter to leave gives the channel back and resets the field to -1. The result is
    // that of Monitor::Wait; -1 with ERROR_NOT_ENOUGH_MEMORY when every channel is lent.
    int WaitOn(std::int16_t* field, int timeoutMs) REQUIRES(monitor_);
    void Signal(std::int16_t channel) REQUIRES(monitor_);
    void Broadcast(std::int16_t channel) REQUIRES(monitor_);
    // Threads counted on a lent channel (0 for -1).
    int Waiters(std::int16_t channel) const REQUIRES(monitor_);

    // A free channel (growing the stripe by four channels when none is free), or -1 when the
    // stripe is at kMaxChannels.
    int TakeChannel() REQUIRES(monitor_);
    void GiveChannel(int channel) REQUIRES(monitor_);
    int ChannelCount() const REQUIRES(monitor_) { return static_cast<int>(records_.size()); }
    int FreeChannel() const REQUIRES(monitor_) { return freeChannel_; }

private:
    struct ChannelRecord {
        std::int32_t waiters;
        std::int32_t nextFree;
    };

    Monitor monitor_;
    std::vector<ChannelRecord> records_ GUARDED_BY(monitor_);
    int freeChannel_ GUARDED_BY(monitor_) = -1;
};

inline constexpr int kLockStripeCount = 64;

// The stripe of an object, chosen from the address of its ASyncObject part.
LockStripe& StripeOf(const ASyncObject* object);

}  // namespace detail

}  // namespace sorvan
