/*
 * Tests the mutexes through their public calls alone: ownership by thread, nesting, sharing by
 * name and the life of a name. Ownership belongs to a thread and not to a handle, so each attempt
 * by a stranger runs on a thread of its own, joined before its result is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win32/error.h"
#include "platform/win32/sync.h"

namespace {

TEST(NamedMutexTest, IsRecursiveForItsOwnerAndRefusesOthersUntilReleased) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"SORVAN_TEST_MUTEX_A");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // recursive

    // Asks for ownership but finds the name in use, so the depth stays 2; had it been taken here,
    // the two releases below would leave it owned.
    HANDLE second = CreateMutexW(nullptr, TRUE, u"SORVAN_TEST_MUTEX_A");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    DWORD other = 0;
    BOOL otherRelease = TRUE;
    std::thread([&] {
        other = WaitForSingleObject(second, 50);
        otherRelease = ReleaseMutex(second);
    }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
    EXPECT_FALSE(otherRelease);

    ASSERT_TRUE(ReleaseMutex(mutex));
    std::thread([&] { other = WaitForSingleObject(second, 0); }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT) << "one release of two waits keeps it owned";
    ASSERT_TRUE(ReleaseMutex(mutex));
    // The depth is 0 by now, so even the last owner is refused.
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    // A waiter blocked without limit takes it when the owner lets go.
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    std::atomic<bool> taken{false};
    // The waiter may start before or after the release; its wait succeeds either way.
    std::thread waiter([&] {
        taken = WaitForSingleObject(second, INFINITE) == WAIT_OBJECT_0;
        ReleaseMutex(second);
    });
    ASSERT_TRUE(ReleaseMutex(mutex));
    waiter.join();
    EXPECT_TRUE(taken);
    CloseHandle(second);
    CloseHandle(mutex);
}

TEST(NamedMutexTest, OpenFindsOnlyLiveNames) {
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"SORVAN_TEST_MUTEX_B"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE created = CreateMutexW(nullptr, TRUE, u"SORVAN_TEST_MUTEX_B");
    HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, u"SORVAN_TEST_MUTEX_B");
    ASSERT_NE(opened, nullptr);
    // Owned from creation by this thread: the opened handle names the same mutex.
    EXPECT_TRUE(ReleaseMutex(opened));
    CloseHandle(created);
    CloseHandle(opened);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"SORVAN_TEST_MUTEX_B"), nullptr);
    // Unnamed mutexes are each their own.
    HANDLE a = CreateMutexW(nullptr, TRUE, nullptr);
    // The first is owned by this thread, so a stranger getting this one at once shows that they
    // share no state.
    HANDLE b = CreateMutexW(nullptr, FALSE, nullptr);
    DWORD result = 0;
    std::thread([&] { result = WaitForSingleObject(b, 0); ReleaseMutex(b); }).join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
}

}  // namespace
