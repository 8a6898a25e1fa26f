#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/win32/error.h"
#include "platform/win32/winsock.h"

namespace {

// A connected pair of local stream sockets.
struct SocketPair {
    SOCKET ends[2] = {INVALID_SOCKET, INVALID_SOCKET};
    SocketPair() {
        int descriptors[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors), 0);
        ends[0] = static_cast<SOCKET>(descriptors[0]);
        ends[1] = static_cast<SOCKET>(descriptors[1]);
    }
    ~SocketPair() {
        for (SOCKET end : ends) {
            if (end != INVALID_SOCKET) {
                closesocket(end);
            }
        }
    }
};

TEST(WinsockAddressTextTest, ParsesTheFamiliesForms) {
    struct Case {
        const char* text;
        int family;
        const char* printed;  // null: refused
    };
    const Case cases[] = {
        {"10.1.2.3", AF_INET, "10.1.2.3"},
        {"10.1.2", AF_INET, "10.1.0.2"},
        {"0x0a.1.2.3", AF_INET, "10.1.2.3"},
        {"1.2.3.4 x", AF_INET, nullptr},
        {"", AF_INET, nullptr},
        {"fe80::1%4", AF_INET6, "fe80::1%4"},
        {"[::1]:80", AF_INET6, "[::1]:80"},
        {"[fe80::1%2]:993", AF_INET6, "[fe80::1%2]:993"},
        {"fe80::1%eth0", AF_INET6, nullptr},
        {"[::1]:65536", AF_INET6, nullptr},
        {"[::1", AF_INET6, nullptr},
        {"10.1.2.3", AF_INET6, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        sockaddr_in6 address{};
        int length = sizeof address;
        const int result = WSAStringToAddressA(text.data(), c.family, nullptr,
                                               reinterpret_cast<sockaddr*>(&address), &length);
        if (c.printed == nullptr) {
            EXPECT_EQ(result, SOCKET_ERROR);
            EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
            continue;
        }
        ASSERT_EQ(result, 0);
        char printed[64];
        DWORD size = sizeof printed;
        ASSERT_EQ(WSAAddressToStringA(reinterpret_cast<sockaddr*>(&address), static_cast<DWORD>(length),
                                      nullptr, printed, &size),
                  0);
        EXPECT_STREQ(printed, c.printed);
        EXPECT_EQ(size, std::strlen(c.printed) + 1);
    }
}

TEST(WinsockAddressTextTest, RefusesABufferTooSmall) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000001U);
    char text[9];
    std::memset(text, 'x', sizeof text);
    DWORD size = sizeof text;
    EXPECT_EQ(
        WSAAddressToStringA(reinterpret_cast<sockaddr*>(&address), sizeof address, nullptr, text, &size),
        SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(size, 10U);
    EXPECT_EQ(text[0], 'x');
}

TEST(WinsockTransferTest, TimeOutsClosedPeersAndWaits) {
    SocketPair pair;
    const DWORD timeout = 30;
    ASSERT_EQ(setsockopt(pair.ends[0], SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                         sizeof timeout),
              0);
    char byte;
    EXPECT_EQ(recv(pair.ends[0], &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);

    WSAEVENT event = WSACreateEvent();
    ASSERT_NE(event, WSA_INVALID_EVENT);
    ASSERT_EQ(WSAEventSelect(pair.ends[0], event, FD_READ), 0);
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, FALSE, 20, FALSE), WSA_WAIT_TIMEOUT);
    ASSERT_EQ(send(pair.ends[1], "x", 1, 0), 1);
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, FALSE, 5000, FALSE), WSA_WAIT_EVENT_0);
    ASSERT_EQ(WSAEventSelect(pair.ends[0], event, 0), 0);
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, FALSE, 0, FALSE), WSA_WAIT_FAILED);
    EXPECT_TRUE(WSACloseEvent(event));

    u_long nonBlocking = 1;
    ASSERT_EQ(ioctlsocket(pair.ends[0], FIONBIO, &nonBlocking), 0);
    EXPECT_EQ(recv(pair.ends[0], &byte, 1, 0), 1);
    EXPECT_EQ(recv(pair.ends[0], &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    // Without MSG_NOSIGNAL this send would end the process with SIGPIPE.
    ASSERT_EQ(closesocket(pair.ends[1]), 0);
    pair.ends[1] = INVALID_SOCKET;
    EXPECT_EQ(send(pair.ends[0], "y", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST(WinsockTransferTest, CloseFromAnotherThreadWakesARecv) {
    SocketPair pair;
    const DWORD timeout = 10000;  // a safety net only
    ASSERT_EQ(setsockopt(pair.ends[0], SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                         sizeof timeout),
              0);
    int result = 1;
    int error = 0;
    const SOCKET reading = pair.ends[0];
    std::thread reader([&] {
        char byte;
        result = recv(reading, &byte, 1, 0);
        error = result < 0 ? WSAGetLastError() : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // shutdown is what wakes the reader; the descriptor is closed once the reader is back.
    ASSERT_EQ(shutdown(pair.ends[0], SD_BOTH), 0);
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_NE(error, WSAETIMEDOUT);
}

TEST(WinsockStartupTest, CountsStartsAndCleanups) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_EQ(WSAStartup(0x0101, &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

}  // namespace
