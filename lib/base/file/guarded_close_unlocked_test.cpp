// Guarded close while the thread system is down: no lock, nothing tracked across threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/file/guarded_close.h"
#include "lib/base/thread/thread.h"
#include "platform/win32/error.h"
#include "platform/win32/sync.h"

namespace sorvan {
namespace {

TEST(GuardedCloseUnlockedTest, ThereIsNoLock) {
    EXPECT_EQ(Thread::SystemLock(), nullptr);
}

TEST(GuardedCloseUnlockedTest, HandlesCloseAndSentinelsStillFail) {
    HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(SafeCloseHandle(&handle));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    for (const HANDLE value : {INVALID_HANDLE_VALUE, kHandleClosing}) {
        handle = value;
        SetLastError(0);
        EXPECT_FALSE(SafeCloseHandle(&handle));  // CloseHandle of either would crash here
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    }
}

TEST(GuardedCloseUnlockedTest, SocketSentinelsFailWithoutReachingTheSystem) {
    for (const SOCKET value : {INVALID_SOCKET, kSocketClosing}) {
        SOCKET socket = value;
        SetLastError(0);
        EXPECT_EQ(SafeCloseSocket(&socket), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);  // closesocket would say WSAENOTSOCK
        EXPECT_EQ(socket, INVALID_SOCKET);
    }
}

TEST(GuardedCloseUnlockedTest, DescriptorsAreNotTrackedAndCloseWithoutChecks) {
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    int descriptor = RegisterDescriptor(opened);
    EXPECT_EQ(descriptor, opened);
    EXPECT_FALSE(IsDescriptorRegistered(opened));
    // Registering twice and closing an unregistered descriptor only abort with the lock.
    EXPECT_EQ(RegisterDescriptor(opened), opened);
    EXPECT_EQ(SafeCloseDescriptor(&descriptor), 0);
    EXPECT_EQ(descriptor, -1);

    // A runtime failure is returned, not fatal, without the lock.
    descriptor = opened;
    errno = 0;
    EXPECT_EQ(SafeCloseDescriptor(&descriptor), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(descriptor, -1);

    SetLastError(0);
    EXPECT_EQ(SafeCloseDescriptor(&descriptor), -1);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace sorvan
