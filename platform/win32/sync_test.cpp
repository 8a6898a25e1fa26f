/*
 * Checks events, handles, critical sections, wait hooks, thread ids and the system time through
 * the public functions, with real threads where blocking or ownership matters. Most event checks
 * poll with a time-out of 0, which shows the state without delay but also takes the signal of an
 * auto-reset event, so the order of the waits matters. Tests that install hooks hold a
 * ScopedWaitHooks, which clears them on leaving the scope.
 */
#include "platform/win32/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/win32/error.h"
#include "platform/win32/test_hooks.h"
#include "platform/win32/time.h"

namespace {

TEST(EventTest, AutoResetReleasesOneWaitThenResets) {
    HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    // The event starts signalled; this wait takes the signal, which is why the next one times out.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    // Nobody waited since the Set, so the reset drops that signal and the timed wait finds none.
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
}

TEST(EventTest, ManualResetStaysSignalled) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // Returns at once, because the wait before it left the flag set; otherwise the test would hang
    // here.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(EventTest, SetWakesABlockedWaiter) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
    // Gives the waiter time to block first. Should it start late, the flag is still set and the
    // result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST(EventTest, TimedWaitLastsAboutItsTimeout) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const ULONGLONG before = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
    // One millisecond of slack below the time-out, and no upper bound, since a busy machine may
    // wake the thread later.
    EXPECT_GE(GetTickCount64() - before, 29u);
    CloseHandle(event);
}

TEST(HandleTest, BadHandlesAreRefused) {
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        // Cleared so that the code read below must come from this wait.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_FALSE(CloseHandle(bad));
    }
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(CriticalSectionTest, RecursiveWithTryEnter) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    // The second entry by the owner, hence the two leaves further down.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    BOOL other = TRUE;
    // Ownership belongs to a thread, so the refusal can only be seen from another one. The join
    // makes `other` ready to read.
    std::thread([&] { other = TryEnterCriticalSection(&section); }).join();
    EXPECT_FALSE(other);
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    std::thread([&] {
        other = TryEnterCriticalSection(&section);
        if (other) {
            // Must happen on the thread that entered, before it ends, or the section would stay
            // locked.
            LeaveCriticalSection(&section);
        }
    }).join();
    EXPECT_TRUE(other);
    DeleteCriticalSection(&section);
}

TEST(WaitHooksTest, ForcedFailuresAreCountedPerThread) {
    HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    {
        win32::test::ScopedWaitHooks hooks;
        win32::test::FailNextWaits(2, ERROR_ACCESS_DENIED);
        DWORD otherResult = 0;
        std::thread([&] { otherResult = WaitForSingleObject(event, 0); }).join();
        EXPECT_EQ(otherResult, WAIT_OBJECT_0) << "another thread is not affected";
        // The other thread's wait took the auto-reset signal, so it is set again. The two forced
        // failures leave it alone, and the third wait gets it.
        SetEvent(event);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the event was never consumed";
    }
    CloseHandle(event);
}

TEST(WaitHooksTest, AfterTimeoutHookRunsBeforeTheWaitReturns) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    win32::test::ScopedWaitHooks hooks;
    int calls = 0;
    win32::test::SetAfterTimeoutHook([&] {
        ++calls;
        SetEvent(event);
    });
    // The hook sets the event only after the time-out was decided, so the signal is left for the
    // next wait.
    EXPECT_EQ(WaitForSingleObject(event, 1), WAIT_TIMEOUT);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "set by the hook";
    // Had this poll run the hook, the event would be signalled again and `calls` would be 2.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(calls, 1) << "zero time-outs do not run the hook";
    CloseHandle(event);
}

TEST(WaitHooksTest, BeforeWaitHookRunsBeforeTheWait) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    win32::test::ScopedWaitHooks hooks;
    int calls = 0;
    win32::test::SetBeforeWaitHook([&] {
        ++calls;
        SetEvent(event);
    });
    // The second is only a limit: the hook has set the event before the wait begins, so it returns
    // at once.
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0) << "set by the hook before waiting";
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(calls, 1) << "zero time-outs do not run the hook";
    CloseHandle(event);
}

TEST(ThreadIdTest, DistinctPerThreadAndStable) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    DWORD other = mine;
    // Both threads are alive when the id is taken, so the system cannot have reused `mine`.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, mine);
    EXPECT_NE(mine, 0u);
}

TEST(SystemTimeTest, FileTimeMatchesTheUnixClock) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // A FILETIME is a 64-bit count of 100-nanosecond ticks since 1601, split in two halves. Taking
    // off the ticks up to 1970 and dividing by ten million gives Unix seconds.
    const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const auto unixSeconds = static_cast<long long>((ticks - 116444736000000000ULL) / 10000000ULL);
    const long long expected =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The two clocks are read one after the other, so a second may turn in between.
    EXPECT_LE(std::llabs(unixSeconds - expected), 1);
}

}  // namespace
