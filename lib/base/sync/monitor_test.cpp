#include "lib/base/sync/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/sync/thread_annotations.h"
#include "lib/base/testing/eventually.h"
#include "platform/win32/error.h"
#include "platform/win32/test_hooks.h"

namespace sorvan {
namespace {

using testing::Eventually;

int WaitersOf(Monitor& monitor, int channel) {
    MonitorGuard guard(&monitor);
    return monitor.Waiters(channel);
}

// Re-entry by the owner and tries inside assertions are what this test checks; the analysis
// models neither.
NO_THREAD_SAFETY_ANALYSIS_BEGIN
TEST(MonitorTest, ZeroChannelsIsAPlainCriticalSection) {
    Monitor monitor;
    EXPECT_EQ(monitor.ChannelCount(), 0);
    monitor.Enter();
    EXPECT_EQ(monitor.TryEnter(), 0) << "the owner re-enters";
    monitor.Leave();
    int otherResult = 0;
    std::thread([&] { otherResult = monitor.TryEnter(); }).join();
    EXPECT_EQ(otherResult, -1);
    monitor.Leave();
    std::thread([&] {
        otherResult = monitor.TryEnter();
        if (otherResult == 0) {
            monitor.Leave();
        }
    }).join();
    EXPECT_EQ(otherResult, 0);
}
NO_THREAD_SAFETY_ANALYSIS_END

TEST(MonitorTest, ZeroTimeoutWaitTimesOutAndLeavesChannelEmpty) {
    Monitor monitor(1);
    MonitorGuard guard(&monitor);
    SetLastError(0);
    EXPECT_EQ(monitor.Wait(0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(monitor.Waiters(0), 0);
}

TEST(MonitorTest, SignalOnEmptyChannelIsLost) {
    Monitor monitor(1);
    MonitorGuard guard(&monitor);
    monitor.Signal(0);
    monitor.Broadcast(0);
    EXPECT_EQ(monitor.Wait(0, 20), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
}

TEST(MonitorTest, BadChannelIsRefused) {
    Monitor monitor(2);
    MonitorGuard guard(&monitor);
    EXPECT_EQ(monitor.Wait(2, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(monitor.Wait(-1, 0), -1);
    monitor.Signal(7);  // no effect, no crash
}

TEST(MonitorTest, AddChannels) {
    Monitor monitor(1);
    EXPECT_EQ(monitor.AddChannels(-1), -1);
    EXPECT_EQ(monitor.AddChannels(0), 1);
    EXPECT_EQ(monitor.AddChannels(2), 3);
    MonitorGuard guard(&monitor);
    EXPECT_EQ(monitor.Wait(2, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
}

// Waiters queue one after another; each Signal must wake exactly the oldest one.
TEST(MonitorTest, SignalWakesWaitersFirstInFirstOut) {
    constexpr int kWaiters = 5;
    Monitor monitor(2);
    std::vector<int> wakeOrder;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            MonitorGuard guard(&monitor);
            EXPECT_EQ(monitor.Wait(1, 10000), 0);
            wakeOrder.push_back(i);
        });
        ASSERT_TRUE(Eventually([&] { return WaitersOf(monitor, 1) == i + 1; }));
    }
    for (int i = 0; i < kWaiters; ++i) {
        {
            MonitorGuard guard(&monitor);
            monitor.Signal(1);
        }
        ASSERT_TRUE(Eventually([&] {
            MonitorGuard guard(&monitor);
            return static_cast<int>(wakeOrder.size()) == i + 1;
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wakeOrder, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MonitorTest, BroadcastWakesEveryWaiterOfThatChannelOnly) {
    Monitor monitor(2);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            MonitorGuard guard(&monitor);
            if (monitor.Wait(0, 10000) == 0) {
                ++woken;
            }
        });
    }
    std::thread other([&] {
        MonitorGuard guard(&monitor);
        EXPECT_EQ(monitor.Wait(1, 10000), 0);
    });
    ASSERT_TRUE(Eventually([&] { return WaitersOf(monitor, 0) == 3 && WaitersOf(monitor, 1) == 1; }));
    {
        MonitorGuard guard(&monitor);
        monitor.Broadcast(0);
        EXPECT_EQ(monitor.Waiters(0), 0);
        EXPECT_EQ(monitor.Waiters(1), 1);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(woken, 3);
    {
        MonitorGuard guard(&monitor);
        monitor.Signal(1);
    }
    other.join();
}

// The waiter's time-out expires, and before it is back in the Monitor another thread signals
// it. The wake-up must be reported, not lost, and must not leave the recycled node signalled.
TEST(MonitorTest, SignalRacingATimeOutIsNotLost) {
    Monitor monitor(1);
    int result = -2;
    std::thread waiter([&] {
        win32::test::ScopedWaitHooks hooks;
        win32::test::SetAfterTimeoutHook([&] {
            std::thread([&] {
                MonitorGuard guard(&monitor);
                EXPECT_EQ(monitor.Waiters(0), 1) << "the timed-out waiter is still queued";
                monitor.Signal(0);
            }).join();
        });
        MonitorGuard guard(&monitor);
        result = monitor.Wait(0, 1);
        EXPECT_EQ(monitor.Waiters(0), 0);
        win32::test::SetAfterTimeoutHook(nullptr);
        // The same node is reused: it must not wake this wait by itself.
        EXPECT_EQ(monitor.Wait(0, 20), -1);
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    });
    waiter.join();
    EXPECT_EQ(result, 0);
}

// A waiter whose platform wait fails must leave the queue; otherwise the next Signal is spent on
// its dead node and a real waiter sleeps on.
TEST(MonitorTest, FailedPlatformWaitLeavesNoDeadNodeBehind) {
    Monitor monitor(1);
    std::thread failing([&] {
        win32::test::ScopedWaitHooks hooks;
        win32::test::FailNextWaits(1, ERROR_INVALID_HANDLE);
        MonitorGuard guard(&monitor);
        EXPECT_EQ(monitor.Wait(0, 10000), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(monitor.Waiters(0), 0);
    });
    failing.join();

    int result = -2;
    std::thread real([&] {
        MonitorGuard guard(&monitor);
        result = monitor.Wait(0, 10000);
    });
    ASSERT_TRUE(Eventually([&] { return WaitersOf(monitor, 0) == 1; }));
    {
        MonitorGuard guard(&monitor);
        monitor.Signal(0);
    }
    real.join();
    EXPECT_EQ(result, 0);
}

TEST(MonitorTest, TimedOutWaiterInTheMiddleIsUnlinked) {
    Monitor monitor(1);
    std::vector<int> wakeOrder;
    std::atomic<bool> lastQueued{false};
    auto waitFor = [&](int id, int timeout) {
        MonitorGuard guard(&monitor);
        if (monitor.Wait(0, timeout) == 0) {
            wakeOrder.push_back(id);
        }
    };
    std::thread first(waitFor, 1, 10000);
    ASSERT_TRUE(Eventually([&] { return WaitersOf(monitor, 0) == 1; }));
    std::thread middle([&] {
        // Queued second, but its short wait only starts once the third waiter is queued behind
        // it, so that it times out in the middle of the queue however slow the machine is.
        win32::test::ScopedWaitHooks hooks;
        win32::test::SetBeforeWaitHook([&] { Eventually([&] { return lastQueued.load(); }); });
        waitFor(2, 1);
    });
    ASSERT_TRUE(Eventually([&] { return WaitersOf(monitor, 0) == 2; }));
    std::thread last(waitFor, 3, 10000);
    ASSERT_TRUE(Eventually([&] { return WaitersOf(monitor, 0) == 3; }));
    lastQueued = true;
    middle.join();  // timed out and unlinked
    EXPECT_EQ(WaitersOf(monitor, 0), 2);
    // One wake-up at a time: woken threads compete for the Monitor, so two at once could
    // record themselves in either order.
    for (int woken = 1; woken <= 2; ++woken) {
        {
            MonitorGuard guard(&monitor);
            monitor.Signal(0);
        }
        ASSERT_TRUE(Eventually([&] {
            MonitorGuard guard(&monitor);
            return static_cast<int>(wakeOrder.size()) == woken;
        }));
    }
    first.join();
    last.join();
    EXPECT_EQ(wakeOrder, (std::vector<int>{1, 3}));
}

TEST(MonitorTest, WaitReleasesTheMonitorWhileBlocked) {
    Monitor monitor(1);
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        MonitorGuard guard(&monitor);
        EXPECT_EQ(monitor.Wait(0, 10000), 0);
        EXPECT_TRUE(entered);
    });
    ASSERT_TRUE(Eventually([&] { return WaitersOf(monitor, 0) == 1; }));
    {
        MonitorGuard guard(&monitor);
        entered = true;
        monitor.Signal(0);
    }
    waiter.join();
}

// A second Release of the guard is what this test checks; the analysis refuses it.
NO_THREAD_SAFETY_ANALYSIS_BEGIN
TEST(MonitorTest, GuardReleaseLeavesOnce) {
    Monitor monitor;
    {
        MonitorGuard guard(&monitor);
        guard.Release();
        guard.Release();
        int otherResult = 0;
        std::thread([&] {
            otherResult = monitor.TryEnter();
            if (otherResult == 0) {
                monitor.Leave();
            }
        }).join();
        EXPECT_EQ(otherResult, 0);
    }
}
NO_THREAD_SAFETY_ANALYSIS_END

}  // namespace
}  // namespace sorvan
