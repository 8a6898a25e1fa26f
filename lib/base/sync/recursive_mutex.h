// A lock one thread may take several times, with condition channels on which the owner waits
// while giving the lock up. Waiters to acquire are served first in, first out; there is no
// hand-off: a woken thread re-checks and may queue again behind a thread that came in between.
#pragma once

#include <cstdint>

#include "lib/base/sync/monitor.h"

namespace sorvan {

class CAPABILITY("recursive mutex") RecursiveMutex {
public:
    explicit RecursiveMutex(int conditions = 0);
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // Blocks until the lock is free or already the caller's. Never fails.
    void Lock() ACQUIRE();
    // Never blocks: -1 when another thread holds the lock, else 0 with the lock taken.
    int TryLock() TRY_ACQUIRE(0);
    // 0, or -1 with ERROR_NOT_OWNER when the caller does not hold the lock: a stray unlock must
    // not release another thread's lock or drive the count below zero.
    int Unlock() RELEASE();

    // The caller owns the lock. Gives up every recursion level, waits on the condition, then
    // takes the lock back at the same depth. 0 when woken, -1 on time-out (ERROR_TIMEOUT) or
    // failure. A negative timeout waits without limit. -1 with ERROR_NOT_OWNER, without
    // waiting, when the caller does not own the lock.
    int Wait(int condition, int timeoutMs) REQUIRES(this);
    // Wake the first, or every, waiter of a condition; the caller need not hold the lock.
    void Signal(int condition);
    void Broadcast(int condition);

    // The caller's current recursion depth (0 when it does not hold the lock).
    int HeldDepth();
    bool IsHeldByCaller() { return HeldDepth() > 0; }
    // The number of threads queued to acquire the lock, and to wait on a condition.
    int LockWaiters();
    int ConditionWaiters(int condition);

private:
    static constexpr int kAcquireChannel = 0;

    bool OwnedByCaller(std::uint64_t caller) const REQUIRES(monitor_) { return count_ > 0 && owner_ == caller; }
    void WaitUntilFree() REQUIRES(monitor_);

    Monitor monitor_;
    std::uint64_t owner_ GUARDED_BY(monitor_) = 0;
    int count_ GUARDED_BY(monitor_) = 0;
};

// Locks a RecursiveMutex and holds it until Release or the end of the scope.
class SCOPED_CAPABILITY RecursiveMutexGuard {
public:
    explicit RecursiveMutexGuard(RecursiveMutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
    RecursiveMutexGuard(const RecursiveMutexGuard&) = delete;
    RecursiveMutexGuard& operator=(const RecursiveMutexGuard&) = delete;
    ~RecursiveMutexGuard() RELEASE() { Release(); }

    // The analysis cannot see that mutex_ is the lock the constructor took.
    void Release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (mutex_ != nullptr) {
            mutex_->Unlock();
            mutex_ = nullptr;
        }
    }

private:
    RecursiveMutex* mutex_;
};

}  // namespace sorvan
