#include "lib/base/sync/recursive_mutex.h"

#include "platform/win32/error.h"

namespace sorvan {

RecursiveMutex::RecursiveMutex(int conditions) : monitor_(conditions + 1) {}

void RecursiveMutex::WaitUntilFree() {
    while (count_ != 0) {
        // A failed wait (no event could be made) only means we try again.
        monitor_.Wait(kAcquireChannel, -1);
    }
}

// The lock itself: the analysis checks its state under monitor_, not the capability it models.
void RecursiveMutex::Lock() NO_THREAD_SAFETY_ANALYSIS {
    const std::uint64_t caller = GetCurrentThreadId();
    MonitorGuard guard(&monitor_);
    if (!OwnedByCaller(caller)) {
        WaitUntilFree();
    }
    ++count_;
    owner_ = caller;
}

// The lock itself: the analysis checks its state under monitor_, not the capability it models.
int RecursiveMutex::TryLock() NO_THREAD_SAFETY_ANALYSIS {
    const std::uint64_t caller = GetCurrentThreadId();
    MonitorGuard guard(&monitor_);
    if (count_ != 0 && owner_ != caller) {
        return -1;
    }
    ++count_;
    owner_ = caller;
    return 0;
}

// The lock itself: the analysis checks its state under monitor_, not the capability it models.
int RecursiveMutex::Unlock() NO_THREAD_SAFETY_ANALYSIS {
    const std::uint64_t caller = GetCurrentThreadId();
    MonitorGuard guard(&monitor_);
    if (!OwnedByCaller(caller)) {
        SetLastError(ERROR_NOT_OWNER);
        return -1;
    }
    if (--count_ == 0) {
        monitor_.Signal(kAcquireChannel);
    }
    return 0;
}

// The lock itself: the analysis checks its state under monitor_, not the capability it models.
int RecursiveMutex::Wait(int condition, int timeoutMs) NO_THREAD_SAFETY_ANALYSIS {
    const std::uint64_t caller = GetCurrentThreadId();
    MonitorGuard guard(&monitor_);
    if (!OwnedByCaller(caller)) {
        SetLastError(ERROR_NOT_OWNER);
        return -1;
    }
    const int savedCount = count_;
    count_ = 0;
    monitor_.Signal(kAcquireChannel);

    const int result = monitor_.Wait(condition + 1, timeoutMs);
    const DWORD waitError = GetLastError();

    WaitUntilFree();
    owner_ = caller;
    count_ = savedCount;
    SetLastError(waitError);
    return result;
}

void RecursiveMutex::Signal(int condition) {
    MonitorGuard guard(&monitor_);
    monitor_.Signal(condition + 1);
}

void RecursiveMutex::Broadcast(int condition) {
    MonitorGuard guard(&monitor_);
    monitor_.Broadcast(condition + 1);
}

int RecursiveMutex::HeldDepth() {
    const std::uint64_t caller = GetCurrentThreadId();
    MonitorGuard guard(&monitor_);
    return OwnedByCaller(caller) ? count_ : 0;
}

int RecursiveMutex::LockWaiters() {
    MonitorGuard guard(&monitor_);
    return monitor_.Waiters(kAcquireChannel);
}

int RecursiveMutex::ConditionWaiters(int condition) {
    MonitorGuard guard(&monitor_);
    return monitor_.Waiters(condition + 1);
}

}  // namespace sorvan
