/*
 * Checks closing a socket and reading the host name through the Winsock-style calls. The close
 * tests use real descriptors and ask the system afterwards whether they are still open. The host
 * name tests compare with the C library's own answer, or replace the name for the length of a
 * scope.
 */
#include "platform/win32/winsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/win32/error.h"

namespace {

// Asks for the descriptor's flags, which changes nothing. Only EBADF counts as closed; a failure
// for another reason still means that the descriptor exists.
bool IsOpen(int descriptor) {
    return ::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF;
}

TEST(CloseSocketTest, ClosesAnOpenSocket) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(closesocket(static_cast<SOCKET>(descriptor)), 0);
    EXPECT_FALSE(IsOpen(descriptor));
}

// A pipe end is a valid descriptor but no socket, so the refusal must come before anything is
// closed.
TEST(CloseSocketTest, LeavesADescriptorThatIsNoSocketOpen) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    SetLastError(0);
    EXPECT_EQ(closesocket(static_cast<SOCKET>(pipeEnds[0])), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_TRUE(IsOpen(pipeEnds[0]));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(CloseSocketTest, RefusesValuesThatAreNoDescriptor) {
    // Two values at the top of the range and one that is positive as an int but far above the
    // descriptors a process normally has.
    for (SOCKET value : {INVALID_SOCKET, INVALID_SOCKET - 1, SOCKET{0x7FFFFFF0}}) {
        SCOPED_TRACE(value);
        SetLastError(0);
        EXPECT_EQ(closesocket(value), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    }
}

TEST(GetHostNameTest, ReportsTheNameTheCLibraryReports) {
    char expected[256] = {};
    ASSERT_EQ(::gethostname(expected, sizeof expected), 0);  // the C library's own call
    char name[256] = {};
    ASSERT_EQ(gethostname(name, static_cast<int>(sizeof name)), 0);
    EXPECT_STREQ(name, expected);
}

TEST(GetHostNameTest, RefusesABufferWithoutRoomForTheTerminator) {
    win32::test::ScopedHostName host("mail.example.org");
    // "mail.example.org" has 16 characters, so 17 is the smallest size that works and 16 lacks
    // only the terminator.
    char name[17];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(gethostname(name, 16), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(name[0], 'x');
    ASSERT_EQ(gethostname(name, 17), 0);
    EXPECT_STREQ(name, "mail.example.org");
    EXPECT_EQ(gethostname(nullptr, 17), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(GetHostNameTest, OverrideCanFailAndEndsWithItsScope) {
    char before[256] = {};
    ASSERT_EQ(gethostname(before, 256), 0);
    {
        // A null name makes the call fail for as long as this object lives. The inner block ends
        // it, so that the later call can show the former name is back.
        win32::test::ScopedHostName failing(nullptr);
        char name[256];
        EXPECT_EQ(gethostname(name, 256), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENETDOWN);
    }
    char after[256] = {};
    ASSERT_EQ(gethostname(after, 256), 0);
    EXPECT_STREQ(after, before);
}

}  // namespace
