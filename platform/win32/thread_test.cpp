/*
 * Checks the thread calls against real system threads: exit codes, waits, stack size, refused
 * arguments, priorities and names. Tests that need a thread to stay alive start WaitForRelease,
 * which polls g_release until the test sets it. They set the flag to false before starting the
 * thread, and to true when it may end.
 */
#include "platform/win32/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/win32/error.h"
#include "platform/win32/sync.h"

namespace {

unsigned ReturnArgument(void* argument) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(argument));
}

TEST(BeginThreadTest, RunsAndReportsItsExitCode) {
    unsigned id = 0;
    // The argument 42 travels as a pointer value and comes back as the exit code, which shows that
    // both pass through unchanged.
    auto handle = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 1 << 20, ReturnArgument, reinterpret_cast<void*>(std::uintptr_t{42}), 0, &id));
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(handle, &exitCode));
    EXPECT_EQ(exitCode, 42u);
    EXPECT_TRUE(CloseHandle(handle));
}

std::atomic<bool> g_release{false};

unsigned WaitForRelease(void*) {
    while (!g_release) {
        Sleep(1);
    }
    return 7;
}

TEST(BeginThreadTest, StillActiveUntilItEndsAndClosingEarlyIsSafe) {
    g_release = false;
    auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaitForRelease, nullptr, 0, nullptr));
    ASSERT_NE(handle, nullptr);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(handle, &exitCode));
    EXPECT_EQ(exitCode, STILL_ACTIVE);
    // Takes the timed join; the thread is still polling, so the 10 ms run out and the handle
    // remains usable.
    EXPECT_EQ(WaitForSingleObject(handle, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(handle));  // the thread runs on without its handle
    g_release = true;
}

// Asks the running thread for its real stack size. `out` points at a local of the test, which
// therefore has to wait for the thread before reading it.
unsigned StackProbe(void* out) {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    *static_cast<std::size_t*>(out) = size;
    return 0;
}

TEST(BeginThreadTest, StackIsAtLeastTheRequestedSize) {
    std::size_t size = 0;
    auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 1 << 20, StackProbe, &size, 0, nullptr));
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
    // At least, not equal: a build with a larger stack scale gives more than the 1,048,576 bytes
    // asked for.
    EXPECT_GE(size, std::size_t{1} << 20);
}

// One bad argument per call: a security pointer, a non-zero flag, then a null start function.
// `dummy` just supplies a non-null address.
TEST(BeginThreadTest, UnsupportedArgumentsAreRefused) {
    int dummy = 0;
    EXPECT_EQ(_beginthreadex(&dummy, 0, ReturnArgument, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(_beginthreadex(nullptr, 0, ReturnArgument, nullptr, 4, nullptr), 0u);
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The priority goes downwards only, because raising it again needs a right the test run may lack.
// From a process nice of 0 the thread moves to 5, then to 10.
TEST(ThreadPriorityTest, LoweringWorksAndReadsBack) {
    g_release = false;
    auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaitForRelease, nullptr, 0, nullptr));
    EXPECT_EQ(GetThreadPriority(handle), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(handle, THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(GetThreadPriority(handle), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_TRUE(SetThreadPriority(handle, THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(GetThreadPriority(handle), THREAD_PRIORITY_LOWEST);
    EXPECT_TRUE(SetThreadPriorityBoost(handle, TRUE));
    g_release = true;
    WaitForSingleObject(handle, INFINITE);
    // The wait has returned, so the exit code is stored and RunningId gives 0; both priority calls
    // fail on that before reaching the kernel.
    EXPECT_FALSE(SetThreadPriority(handle, THREAD_PRIORITY_NORMAL)) << "the thread has ended";
    EXPECT_EQ(GetThreadPriority(handle), THREAD_PRIORITY_ERROR_RETURN);
    CloseHandle(handle);
}

// The name has 17 characters, so the last two, "er", are cut. The calling thread takes the
// pthread_setname_np path.
TEST(ThreadNameTest, SystemKeepsFifteenCharacters) {
    EXPECT_TRUE(SetThreadSystemName(GetCurrentThreadId(), "mainCronScheduler"));
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "mainCronSchedul");
}

// Naming by id from outside goes through the thread's comm file, which is read back here; the
// kernel ends its content with a newline.
TEST(ThreadNameTest, AnotherThreadCanBeNamed) {
    g_release = false;
    unsigned id = 0;
    auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaitForRelease, nullptr, 0, &id));
    EXPECT_TRUE(SetThreadSystemName(id, "folderWatcher"));
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", id);
    char name[32] = {};
    if (FILE* file = std::fopen(path, "r")) {
        std::fgets(name, sizeof name, file);
        std::fclose(file);
    }
    EXPECT_STREQ(name, "folderWatcher\n");
    g_release = true;
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
    // Far above the largest thread id Linux gives out, so no such task exists.
    EXPECT_FALSE(SetThreadSystemName(0x7FFFFFF0, "nobody"));
}

}  // namespace
