/*
 * Runs SlotSemaphore on real threads to check which slot number each holder gets, that a full
 * semaphore blocks, and that two quick releases serve two waiters. Atomic flags polled through
 * Eventually order the threads, so a missed wake-up ends in a failed check after a time limit. The
 * short sleeps only give threads time to block; nothing reports that they have.
 */
#include "lib/base/sync/slot_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/testing/eventually.h"

namespace sorvan {
namespace {

using testing::Eventually;

TEST(SlotSemaphoreTest, SlotsAreRecordedPerHolder) {
    SlotSemaphore semaphore(2);
    const int slot = semaphore.Acquire();
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(semaphore.FindHolder(GetCurrentThreadId()), 0);
    std::uint64_t otherId = 0;
    int otherSlot = -1;
    std::thread([&] {
        otherId = GetCurrentThreadId();
        otherSlot = semaphore.Acquire();
        semaphore.Release();
        semaphore.Release();  // holds nothing now: no effect
    }).join();
    // The main thread still holds slot 0, so used_ was 1 and the other thread took order_[1], slot
    // 1.
    EXPECT_EQ(otherSlot, 1);
    EXPECT_EQ(semaphore.FindHolder(otherId), -1);
    semaphore.Release();
    EXPECT_EQ(semaphore.FindHolder(GetCurrentThreadId()), -1);
}

TEST(SlotSemaphoreTest, AcquireBlocksWhileAllSlotsAreHeld) {
    SlotSemaphore semaphore(2);
    semaphore.Acquire();
    std::atomic<bool> secondAcquired{false};
    std::atomic<bool> releaseSecond{false};
    std::thread second([&] {
        semaphore.Acquire();
        secondAcquired = true;
        // Holds this slot while the third thread waits, so that thread depends on the main
        // thread's release.
        Eventually([&] { return releaseSecond.load(); });
        semaphore.Release();
    });
    ASSERT_TRUE(Eventually([&] { return secondAcquired.load(); }));
    std::atomic<bool> thirdAcquired{false};
    std::thread third([&] {
        semaphore.Acquire();
        thirdAcquired = true;
        semaphore.Release();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(thirdAcquired);
    semaphore.Release();
    ASSERT_TRUE(Eventually([&] { return thirdAcquired.load(); }));
    releaseSecond = true;
    second.join();
    third.join();
}

// Two waiters and two releases in a row: both waiters must get a slot.
TEST(SlotSemaphoreTest, EveryReleaseCanWakeAWaiter) {
    SlotSemaphore semaphore(2);
    std::atomic<int> holding{0};
    std::atomic<bool> letGo{false};
    auto holder = [&] {
        semaphore.Acquire();
        ++holding;
        Eventually([&] { return letGo.load(); });
        semaphore.Release();
    };
    std::thread first(holder);
    std::thread second(holder);
    // Both slots must be taken before the waiters start, or one could acquire without waiting.
    ASSERT_TRUE(Eventually([&] { return holding == 2; }));
    std::atomic<int> acquired{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            semaphore.Acquire();
            ++acquired;
            // Each waiter keeps its slot until both have one; otherwise the first one's own
            // Release could wake the second and hide a wake-up missed by the holders' releases.
            Eventually([&] { return acquired == 2; }, std::chrono::milliseconds(10000));
            semaphore.Release();
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    letGo = true;
    first.join();
    second.join();
    EXPECT_TRUE(Eventually([&] { return acquired == 2; }, std::chrono::milliseconds(10000)));
    for (auto& waiter : waiters) {
        waiter.join();
    }
}

}  // namespace
}  // namespace sorvan
