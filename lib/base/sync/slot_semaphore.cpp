#include "lib/base/sync/slot_semaphore.h"

#include <utility>

namespace sorvan {

SlotSemaphore::SlotSemaphore(int size)
    : monitor_(1), holders_(size > 0 ? size : 0), order_(size > 0 ? size : 0), size_(size > 0 ? size : 0) {
    for (int i = 0; i < size_; ++i) {
        order_[i] = i;
    }
}

int SlotSemaphore::Acquire() {
    const std::uint64_t caller = GetCurrentThreadId();
    MonitorGuard guard(&monitor_);
    while (used_ >= size_) {
        monitor_.Wait(0, -1);
    }
    const int slot = order_[used_++];
    holders_[slot] = caller;
    return slot;
}

void SlotSemaphore::Release() {
    const std::uint64_t caller = GetCurrentThreadId();
    MonitorGuard guard(&monitor_);
    const int index = FindUsedIndex(caller);
    if (index < 0) {
        return;
    }
    // Wake a waiter on every release, not only when the semaphore was full: two releases in a
    // row would otherwise wake one of two waiters and leave the other asleep beside a free slot.
    monitor_.Signal(0);
    holders_[order_[index]] = 0;
    std::swap(order_[index], order_[used_ - 1]);
    --used_;
}

int SlotSemaphore::FindHolder(std::uint64_t threadId) {
    MonitorGuard guard(&monitor_);
    const int index = FindUsedIndex(threadId);
    return index < 0 ? -1 : order_[index];
}

int SlotSemaphore::FindUsedIndex(std::uint64_t threadId) const {
    for (int i = 0; i < used_; ++i) {
        if (holders_[order_[i]] == threadId) {
            return i;
        }
    }
    return -1;
}

}  // namespace sorvan
