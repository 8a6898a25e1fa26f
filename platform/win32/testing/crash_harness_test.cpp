#include "platform/win32/testing/crash_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using win32::test::Announcer;
using win32::test::CrashChild;
using win32::test::CrashRound;
using win32::test::CrashRoundOptions;

// A thread let go while it still held a lock: a fork told to wait for the threads waits for its
// end, so that the child does not find the lock held for ever. The child's own wait for the lock
// is bounded.
TEST(CrashHarnessTest, ForksOnlyOnceALetGoThreadHasEnded) {
    static std::timed_mutex lock;  // outlives the test: the thread may end after it
    static std::atomic<bool> held{false};
    held = false;
    // The threads this process runs for good (a runtime may start one at the first thread made).
    std::thread([] {}).join();
    const std::size_t before = win32::test::ThreadCount();
    std::thread ending([] {
        const std::lock_guard<std::timed_mutex> guard(lock);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    ending.detach();
    while (!held) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CrashRoundOptions options;
    options.timeoutMilliseconds = 60000;
    options.threadWaitMilliseconds = 30000;
    options.threadsAtFork = before;
    const CrashRound round = win32::test::RunCrashRound(
        [](Announcer& announcer) {
            if (lock.try_lock_for(std::chrono::seconds(10))) {
                lock.unlock();
                announcer.Announce("locked");
            } else {
                announcer.Announce("held for ever");
            }
        },
        options);
    EXPECT_FALSE(round.timedOut);
    EXPECT_EQ(round.exitCode, 0);
    EXPECT_EQ(round.announced, std::vector<std::string>{"locked"});
    EXPECT_LE(round.threadsAtFork, before);
}

// A child still running at the time-out: the round says what its threads were doing, through
// RunCrashRound and through CrashChild's wait for a line that never comes.
TEST(CrashHarnessTest, ATimedOutChildIsDescribed) {
    const auto work = [](Announcer& announcer) {
        announcer.Announce("asleep");
        std::this_thread::sleep_for(std::chrono::minutes(2));
    };
    CrashRoundOptions options;
    options.timeoutMilliseconds = 3000;
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "CrashChild" : "RunCrashRound");
        CrashRound round;
        if (beside) {
            CrashChild child(work, options);
            ASSERT_TRUE(child.Started());
            EXPECT_FALSE(child.WaitForLine("awake", 60000));
            round = child.Wait();
        } else {
            round = win32::test::RunCrashRound(work, options);
        }
        EXPECT_TRUE(round.timedOut);
        EXPECT_TRUE(round.killed);
        // One line a thread, with its state and the kernel function it waits in.
        EXPECT_NE(round.atTimeOut.find("thread "), std::string::npos) << round.atTimeOut;
        EXPECT_NE(round.atTimeOut.find(" wchan "), std::string::npos) << round.atTimeOut;
    }
}

}  // namespace
