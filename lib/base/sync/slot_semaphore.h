// A counted semaphore of numbered slots that remembers which thread holds which slot.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/sync/monitor.h"

namespace sorvan {

class SlotSemaphore {
public:
    explicit SlotSemaphore(int size);
    SlotSemaphore(const SlotSemaphore&) = delete;
    SlotSemaphore& operator=(const SlotSemaphore&) = delete;

    // Waits without limit for a free slot, records the caller as its holder and returns its number.
    int Acquire();
    // Frees the slot the caller holds; does nothing when it holds none.
    void Release();
    // The slot number held by the thread, or -1.
    int FindHolder(std::uint64_t threadId);

private:
    int FindUsedIndex(std::uint64_t threadId) const REQUIRES(monitor_);

    Monitor monitor_;
    std::vector<std::uint64_t> holders_ GUARDED_BY(monitor_);
    // The first used_ entries are the slots in use, the rest the free ones.
    std::vector<int> order_ GUARDED_BY(monitor_);
    int used_ GUARDED_BY(monitor_) = 0;
    const int size_;
};

}  // namespace sorvan
