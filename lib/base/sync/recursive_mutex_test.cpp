/*
 * Exercises RecursiveMutex from several threads: recursion depth, calls refused to non-owners, the
 * order of acquisition, and condition waits. Tests that need a thread to be blocked first poll
 * LockWaiters or ConditionWaiters through Eventually until it is queued, because a Signal on an
 * empty condition is lost. What helper threads record is read after they are joined, so the plain
 * variables need no lock of their own.
 */
#include "lib/base/sync/recursive_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/sync/thread_annotations.h"
#include "lib/base/testing/eventually.h"
#include "platform/win32/error.h"

// The lock is taken here in every way the analysis refuses on purpose: re-entry, which it has no
// model of, stray unlocks and waits without the lock, which the lock must answer with an error.
NO_THREAD_SAFETY_ANALYSIS_BEGIN

namespace sorvan {
namespace {

using testing::Eventually;

// Probes from a new thread, since the owner's own TryLock would re-enter and return 0. A
// successful probe unlocks again before its thread ends, so the mutex is left as it was found.
int TryLockFromOtherThread(RecursiveMutex& mutex) {
    int result = 0;
    std::thread([&] {
        result = mutex.TryLock();
        if (result == 0) {
            mutex.Unlock();
        }
    }).join();
    return result;
}

TEST(RecursiveMutexTest, RecursionCountsLocksAndUnlocks) {
    RecursiveMutex mutex;
    mutex.Lock();
    mutex.Lock();
    EXPECT_EQ(mutex.TryLock(), 0);
    // Two Locks and one TryLock make 3; the two Unlocks below leave 1, which must still shut other
    // threads out.
    EXPECT_EQ(mutex.HeldDepth(), 3);
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(mutex.HeldDepth(), 1);
    EXPECT_EQ(TryLockFromOtherThread(mutex), -1);
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(TryLockFromOtherThread(mutex), 0);
}

// A stray Unlock must neither release another thread's lock nor push the count below zero
// (which would make the lock look held forever).
TEST(RecursiveMutexTest, UnlockByANonOwnerIsRefused) {
    RecursiveMutex mutex;
    SetLastError(0);
    EXPECT_EQ(mutex.Unlock(), -1) << "unlock of a free lock";
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // A count driven to -1 would be nonzero with a foreign owner_, and TryLock would return -1
    // here.
    EXPECT_EQ(TryLockFromOtherThread(mutex), 0) << "the count stayed at zero";

    mutex.Lock();
    int strayResult = 0;
    DWORD strayError = 0;
    std::thread([&] {
        strayResult = mutex.Unlock();
        // The last error is kept per thread, so it has to be read in the thread whose Unlock
        // failed.
        strayError = GetLastError();
    }).join();
    EXPECT_EQ(strayResult, -1);
    EXPECT_EQ(strayError, ERROR_NOT_OWNER);
    EXPECT_EQ(mutex.HeldDepth(), 1);
    EXPECT_EQ(TryLockFromOtherThread(mutex), -1) << "still held by its owner";
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(TryLockFromOtherThread(mutex), 0);
}

TEST(RecursiveMutexTest, LockWaitersAcquireFirstInFirstOut) {
    constexpr int kThreads = 4;
    RecursiveMutex mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    mutex.Lock();
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            RecursiveMutexGuard guard(&mutex);
            order.push_back(i);
        });
        // Starting the next thread only once this one is queued makes the queue order equal to i.
        ASSERT_TRUE(Eventually([&] { return mutex.LockWaiters() == i + 1; }));
    }
    // Wakes only thread 0; each guard's Unlock then wakes the next in the queue. The pushes to
    // order happen under the mutex.
    mutex.Unlock();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(RecursiveMutexTest, MutualExclusionUnderContention) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    RecursiveMutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                RecursiveMutexGuard outer(&mutex);
                RecursiveMutexGuard inner(&mutex);
                // A plain long, incremented at depth 2. The inner guard's release must only bring
                // the count to 1; all 4 * 5000 = 20000 increments survive only if no two threads
                // overlap.
                ++counter;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(RecursiveMutexTest, WaitGivesUpEveryLevelAndRestoresThem) {
    RecursiveMutex mutex(1);
    std::atomic<bool> otherHadTheLock{false};
    int result = -2;
    int depthAfter = 0;
    std::thread waiter([&] {
        mutex.Lock();
        mutex.Lock();
        mutex.Lock();
        // Wait saves the count of 3, sets it to 0 so that others can lock, and puts 3 back once
        // the lock is free again.
        result = mutex.Wait(0, 10000);
        depthAfter = mutex.HeldDepth();
        for (int i = 0; i < depthAfter; ++i) {
            mutex.Unlock();
        }
    });
    ASSERT_TRUE(Eventually([&] { return mutex.ConditionWaiters(0) == 1; }));
    {
        RecursiveMutexGuard guard(&mutex);  // free while the owner waits
        otherHadTheLock = true;
        // Sent with the lock held, so the woken waiter cannot return from Wait before this guard
        // lets go.
        mutex.Signal(0);
    }
    waiter.join();
    EXPECT_TRUE(otherHadTheLock);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(depthAfter, 3);
}

TEST(RecursiveMutexTest, WaitTimesOutWithTheLockHeldAgain) {
    RecursiveMutex mutex(2);
    mutex.Lock();
    mutex.Lock();
    // Condition 1 is the last of two and maps to monitor channel 2, as channel 0 serves acquirers.
    // Wait sets the last error again after retaking the lock, so ERROR_TIMEOUT survives that step.
    EXPECT_EQ(mutex.Wait(1, 10), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(mutex.HeldDepth(), 2);
    EXPECT_EQ(TryLockFromOtherThread(mutex), -1);
    mutex.Unlock();
    mutex.Unlock();
}

TEST(RecursiveMutexTest, WaitWithoutTheLockIsRefused) {
    RecursiveMutex mutex(1);
    // Returns at the ownership check without sleeping; the error code tells this -1 from a
    // time-out.
    EXPECT_EQ(mutex.Wait(0, 1000), -1);
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

// A waiter that finds the lock taken by a third thread after its condition wait waits for it
// rather than sharing it.
TEST(RecursiveMutexTest, WokenWaiterWaitsForTheLockToBeFree) {
    RecursiveMutex mutex(1);
    std::atomic<bool> holderDone{false};
    std::atomic<bool> sawHolderDone{false};
    std::thread waiter([&] {
        RecursiveMutexGuard guard(&mutex);
        EXPECT_EQ(mutex.Wait(0, 10000), 0);
        sawHolderDone = holderDone.load();
    });
    ASSERT_TRUE(Eventually([&] { return mutex.ConditionWaiters(0) == 1; }));
    mutex.Lock();
    mutex.Signal(0);
    // Gives the woken waiter time to run on if it wrongly shared the lock. The expected result
    // does not depend on the length of the sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before Unlock, so a waiter that returns only when the lock is free must read true.
    holderDone = true;
    mutex.Unlock();
    waiter.join();
    EXPECT_TRUE(sawHolderDone);
}

TEST(RecursiveMutexTest, ProducerConsumerOnConditions) {
    constexpr int kItems = 2000;
    constexpr int kNotEmpty = 0;
    constexpr int kNotFull = 1;
    RecursiveMutex mutex(2);
    std::vector<int> queue;
    std::vector<int> consumed;
    std::thread consumer([&] {
        RecursiveMutexGuard guard(&mutex);
        while (static_cast<int>(consumed.size()) < kItems) {
            if (queue.empty()) {
                // The result is ignored: after a wake-up or a time-out alike the loop tests the
                // queue again, as another thread may have held the lock in between.
                mutex.Wait(kNotEmpty, 1000);
                continue;
            }
            consumed.push_back(queue.front());
            queue.erase(queue.begin());
            mutex.Signal(kNotFull);
        }
    });
    for (int i = 0; i < kItems; ++i) {
        // Taken anew for each item, so the lock is free between pushes. The consumer keeps its
        // guard throughout and gives the lock up only inside Wait.
        RecursiveMutexGuard guard(&mutex);
        // Holds the queue to 4 items, so the producer cannot finish 2000 without the consumer's
        // kNotFull signals or its own time-outs to recheck.
        while (queue.size() >= 4) {
            mutex.Wait(kNotFull, 1000);
        }
        queue.push_back(i);
        mutex.Signal(kNotEmpty);
    }
    consumer.join();
    ASSERT_EQ(static_cast<int>(consumed.size()), kItems);
    for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(consumed[i], i);
    }
}

}  // namespace
}  // namespace sorvan

NO_THREAD_SAFETY_ANALYSIS_END
