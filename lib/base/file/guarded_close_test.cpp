/*
 * Checks the guarded close functions with the thread system up, against real events, sockets and
 * files. Each test keeps a second copy of the value where it needs one, since a close overwrites
 * the variable; the copy then shows whether the system object is still open. RaceUnderTheLock
 * makes the cross-thread cases repeatable by parking the closing thread at the system lock.
 * Outcomes that abort run as death tests, where a child process dies and its log line is matched.
 */
#include "lib/base/file/guarded_close.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <latch>
#include <thread>

#include "lib/base/sync/recursive_mutex.h"
#include "lib/base/testing/eventually.h"
#include "lib/base/thread/thread.h"
#include "platform/win32/error.h"
#include "platform/win32/sync.h"

namespace sorvan {
namespace {

// Manual-reset, unsignalled and unnamed. SetEvent on a kept copy later tells whether the event is
// still open.
HANDLE NewEvent() {
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// Only EBADF means that the number names no open file; another fcntl error still counts as open.
// errno is read only after a failure, when it is meaningful.
bool IsOpen(int descriptor) {
    return ::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF;
}

int OpenNull() {
    return ::open("/dev/null", O_RDONLY);
}

// Death-test children re-run the binary, so the thread system is up in them as well.
class GuardedCloseDeathTest : public ::testing::Test {
protected:
    // The other style, "fast", only forks: the child would have just the forking thread, with
    // locks held by other threads never released.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Holds the thread system's lock while `close` runs on another thread, so that the test can
// change the variable between that thread's first look and its look under the lock.
template <class Close, class Change>
void RaceUnderTheLock(Close close, Change change) {
    RecursiveMutex* lock = Thread::SystemLock();
    ASSERT_NE(lock, nullptr);
    // Taken before the thread starts, so the closer cannot get past its check under the lock
    // before `change` has run.
    lock->Lock();
    std::thread closer(close);
    // A waiter on the lock means the closer has finished its first look and seen the old value.
    // The result is only stored here: a failing ASSERT would return with the lock held and the
    // thread unjoined, and destroying a joinable std::thread ends the process.
    const bool queued = testing::Eventually([&] { return lock->LockWaiters() > 0; });
    change();
    lock->Unlock();
    closer.join();
    ASSERT_TRUE(queued);
}

TEST(SafeCloseHandleTest, ClosesOnceAndLeavesTheClosedValue) {
    HANDLE handle = NewEvent();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(SafeCloseHandle(&handle));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    // Cleared so that the error read below can only come from the second close.
    SetLastError(0);
    EXPECT_FALSE(SafeCloseHandle(&handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
}

TEST(SafeCloseHandleTest, SentinelsFailWithoutReachingTheSystem) {
    struct Case {
        const char* name;
        HANDLE value;
    };
    // CloseHandle would read the object at these addresses; reaching it would crash the test.
    const Case cases[] = {
        {"closed", INVALID_HANDLE_VALUE},
        {"being closed", kHandleClosing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy, because the call writes to it: kHandleClosing must come back as
        // INVALID_HANDLE_VALUE.
        HANDLE handle = c.value;
        SetLastError(0);
        EXPECT_FALSE(SafeCloseHandle(&handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    }
    SetLastError(0);
    // Here the pointer itself is null, so there is no variable to mark closed.
    EXPECT_FALSE(SafeCloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(SafeCloseHandleTest, SystemRefusalIsPassedOnAndTheVariableIsClosed) {
    // A null handle in a real variable is neither sentinel, so it goes on to CloseHandle. The
    // variable ends up closed even though the system refused.
    HANDLE handle = nullptr;
    SetLastError(0);
    EXPECT_FALSE(SafeCloseHandle(&handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
}

TEST(SafeCloseHandleTest, ValueMarkedBeingClosedMeanwhileIsNotClosedAgain) {
    const HANDLE event = NewEvent();
    HANDLE handle = event;
    // Starts as TRUE, so the test fails if the closer never stores its result.
    BOOL result = TRUE;
    DWORD error = 0;
    RaceUnderTheLock(
        [&] {
            result = SafeCloseHandle(&handle);
            // The last error belongs to each thread, so it has to be read on the closing thread,
            // not after the join.
            error = GetLastError();
        },
        [&] { std::atomic_ref<HANDLE>(handle).store(kHandleClosing); });
    EXPECT_FALSE(result);
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetEvent(event));  // still open
    EXPECT_TRUE(CloseHandle(event));
}

TEST(SafeCloseHandleTest, ValueClosedMeanwhileIsNotClosedAgain) {
    const HANDLE event = NewEvent();
    HANDLE handle = event;
    BOOL result = TRUE;
    RaceUnderTheLock([&] { result = SafeCloseHandle(&handle); },
                     [&] { std::atomic_ref<HANDLE>(handle).store(INVALID_HANDLE_VALUE); });
    EXPECT_FALSE(result);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(CloseHandle(event));
}

TEST(SafeCloseHandleTest, TwoThreadsClosingOneVariableCloseItOnce) {
    // Which thread wins is up to the scheduler, so the race is repeated with a new event each
    // round.
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        HANDLE handle = NewEvent();
        std::latch start(2);
        BOOL results[2] = {};
        DWORD errors[2] = {};
        auto close = [&](int i) {
            // Neither thread passes the latch until both have arrived, which brings the two closes
            // as close together as possible.
            start.arrive_and_wait();
            SetLastError(0);
            results[i] = SafeCloseHandle(&handle);
            errors[i] = GetLastError();
        };
        // A second CloseHandle of the event would touch freed memory, which the sanitizer reports.
        std::thread first(close, 0);
        std::thread second(close, 1);
        first.join();
        second.join();
        // A sum of 1 means one success and one refusal. With results {1, 0} the next line picks
        // errors[1], the loser's.
        ASSERT_EQ(results[0] + results[1], 1) << "round " << round;
        ASSERT_EQ(errors[results[0] ? 1 : 0], ERROR_INVALID_HANDLE) << "round " << round;
        ASSERT_EQ(handle, INVALID_HANDLE_VALUE) << "round " << round;
    }
}

TEST(SafeCloseSocketTest, ClosesAnOpenSocket) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    SOCKET socket = static_cast<SOCKET>(descriptor);
    EXPECT_EQ(SafeCloseSocket(&socket), 0);
    EXPECT_EQ(socket, INVALID_SOCKET);
    // Asked about the saved number, as `socket` no longer holds it.
    EXPECT_FALSE(IsOpen(descriptor));
}

TEST(SafeCloseSocketTest, SentinelsFailWithoutReachingTheSystem) {
    // closesocket would answer these with WSAENOTSOCK.
    for (const SOCKET value : {INVALID_SOCKET, kSocketClosing}) {
        SCOPED_TRACE(value);
        SOCKET socket = value;
        SetLastError(0);
        EXPECT_EQ(SafeCloseSocket(&socket), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(socket, INVALID_SOCKET);
    }
    EXPECT_EQ(SafeCloseSocket(nullptr), -1);
}

TEST(SafeCloseSocketTest, SystemRefusalIsPassedOn) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // A pipe end is an open descriptor but no socket, so closesocket is reached and refuses it.
    // The variable loses the number all the same, and the pipe is closed through the array.
    SOCKET socket = static_cast<SOCKET>(pipeEnds[0]);
    EXPECT_EQ(SafeCloseSocket(&socket), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(socket, INVALID_SOCKET);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(SafeCloseSocketTest, ValueMarkedBeingClosedMeanwhileIsNotClosedAgain) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    SOCKET socket = static_cast<SOCKET>(descriptor);
    int result = 0;
    RaceUnderTheLock([&] { result = SafeCloseSocket(&socket); },
                     [&] { std::atomic_ref<SOCKET>(socket).store(kSocketClosing); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(socket, INVALID_SOCKET);
    // The descriptor being open proves that closesocket was not called for it.
    EXPECT_TRUE(IsOpen(descriptor));
    ::close(descriptor);
}

TEST(DescriptorBitTest, NamesByteAndMask) {
    struct Case {
        int descriptor;
        std::size_t byte;
        std::uint8_t mask;
    };
    // The byte is descriptor / 8 and the mask 1 << (descriptor % 8): 13 gives byte 1 and bit 5,
    // 0x20. 0x1FFFFF is the last number tracked, 0x200000 the first one outside.
    const Case cases[] = {
        {0, 0, 0x01},     {7, 0, 0x80}, {8, 1, 0x01},    {13, 1, 0x20}, {0x1FFFFF, 0x3FFFF, 0x80},
        {0x200000, 0, 0}, {-1, 0, 0},   {INT_MIN, 0, 0},
    };
    for (const Case& c : cases) {
        const DescriptorBitPosition bit = DescriptorBit(c.descriptor);
        EXPECT_EQ(bit.byte, c.byte) << c.descriptor;
        EXPECT_EQ(bit.mask, c.mask) << c.descriptor;
    }
}

TEST(SafeCloseDescriptorTest, RegisteredDescriptorIsTrackedUntilClosed) {
    const int opened = OpenNull();
    ASSERT_GE(opened, 0);
    int descriptor = RegisterDescriptor(opened);
    EXPECT_EQ(descriptor, opened);
    EXPECT_TRUE(IsDescriptorRegistered(descriptor));
    EXPECT_EQ(SafeCloseDescriptor(&descriptor), 0);
    EXPECT_EQ(descriptor, -1);
    EXPECT_FALSE(IsDescriptorRegistered(opened));
    EXPECT_FALSE(IsOpen(opened));

    // The number is free for the next file: opening and registering it again is no double open.
    const int reopened = RegisterDescriptor(OpenNull());
    ASSERT_GE(reopened, 0);
    // The close writes -1 to its argument, so it gets a copy of the number.
    int again = reopened;
    EXPECT_EQ(SafeCloseDescriptor(&again), 0);
}

TEST(SafeCloseDescriptorTest, DescriptorsOutsideTheRegistryAreNotTracked) {
    // Both sides of the range: 0x200000 is the limit itself, 0x3FFFFFFF the largest value below
    // kDescriptorClosingBit. No file needs to be open under these numbers.
    for (const int descriptor : {-1, -7, 0x200000, 0x3FFFFFFF}) {
        EXPECT_EQ(RegisterDescriptor(descriptor), descriptor);
        EXPECT_FALSE(IsDescriptorRegistered(descriptor));
    }
}

TEST(SafeCloseDescriptorTest, NegativeVariableFailsWithAccessDenied) {
    for (const int value : {-1, -2, INT_MIN}) {
        int descriptor = value;
        SetLastError(0);
        EXPECT_EQ(SafeCloseDescriptor(&descriptor), -1) << value;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << value;
        // The value stays as it was; -2 does not become -1. Since -1 and -2 have
        // kDescriptorClosingBit set, the sign must be checked before the mark, or they would abort
        // as a concurrent close.
        EXPECT_EQ(descriptor, value);
    }
    SetLastError(0);
    EXPECT_EQ(SafeCloseDescriptor(nullptr), -1);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(GuardedCloseDeathTest, RegisteringAnOpenDescriptorTwiceAborts) {
    EXPECT_DEATH(
        {
            const int descriptor = OpenNull();
            RegisterDescriptor(descriptor);
            RegisterDescriptor(descriptor);
        },
        "File descriptor [0-9]+ registered while still open: Backtrace Not available");
}

// The file really is open, so the missing registration is the only reason to abort.
TEST_F(GuardedCloseDeathTest, ClosingAnUnregisteredDescriptorAborts) {
    EXPECT_DEATH(
        {
            int descriptor = OpenNull();
            SafeCloseDescriptor(&descriptor);
        },
        "Close of unregistered file descriptor [0-9]+: Backtrace Not available");
}

// The variable holds 0x40000025, and the message names 37: the mark is taken off before logging.
// The abort comes before any close, so 37 need not be open.
TEST_F(GuardedCloseDeathTest, ClosingADescriptorBeingClosedAborts) {
    EXPECT_DEATH(
        {
            int descriptor = 37 | kDescriptorClosingBit;
            SafeCloseDescriptor(&descriptor);
        },
        "Concurrent close on file descriptor 37: Backtrace Not available");
}

// The first look sees a valid number, the look under the lock sees -1. That is fatal, while a
// variable negative from the start only fails with ERROR_ACCESS_DENIED. The message has no number
// because none is left in the variable.
TEST_F(GuardedCloseDeathTest, DescriptorClosedMeanwhileAborts) {
    EXPECT_DEATH(
        {
            int descriptor = RegisterDescriptor(OpenNull());
            RaceUnderTheLock([&] { SafeCloseDescriptor(&descriptor); },
                             [&] { std::atomic_ref<int>(descriptor).store(-1); });
        },
        "Concurrent close on file descriptor: Backtrace Not available");
}

// The registry still tracks the number, so that check passes and the runtime library's close is
// what fails, with EBADF.
TEST_F(GuardedCloseDeathTest, DescriptorTheRuntimeNoLongerKnowsAborts) {
    EXPECT_DEATH(
        {
            const int opened = OpenNull();
            int descriptor = RegisterDescriptor(opened);
            ::close(opened);  // closed behind the registry's back
            SafeCloseDescriptor(&descriptor);
        },
        "Close failed on file descriptor [0-9]+\\(The handle is invalid\\.\\): Backtrace Not available");
}

}  // namespace
}  // namespace sorvan
