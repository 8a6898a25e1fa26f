/*
 * Checks the Winsock-style calls of this platform layer by running them against local stream
 * socket pairs made with the POSIX call. The plain tests each build what they need, while the
 * event tests share a fixture holding one pair and three events, the last of them tied to one end
 * of the pair. Data is written into the other end to make that event fire. Failures are checked in
 * two steps: the call's return value, then the last error, which has to be read before another
 * call can replace it.
 */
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
            // A test that closes an end itself stores INVALID_SOCKET in its place, and the
            // destructor then passes over it.
            if (end != INVALID_SOCKET) {
                closesocket(end);
            }
        }
    }
};

// Each text makes a round trip: it is parsed into an address, and the address is printed again.
// Comparing the printed form shows what was understood, not just that the text was accepted.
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
        // The IPv6 structure is larger than the IPv4 one, so this single buffer serves both
        // families.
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
    // Winsock takes this timeout as a DWORD of milliseconds, where POSIX takes a timeval.
    const DWORD timeout = 30;
    ASSERT_EQ(setsockopt(pair.ends[0], SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                         sizeof timeout),
              0);
    char byte;
    // Nothing has been sent yet, so only the timeout can end this blocking call.
    EXPECT_EQ(recv(pair.ends[0], &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);

    WSAEVENT event = WSACreateEvent();
    ASSERT_NE(event, WSA_INVALID_EVENT);
    ASSERT_EQ(WSAEventSelect(pair.ends[0], event, FD_READ), 0);
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, FALSE, 20, FALSE), WSA_WAIT_TIMEOUT);
    ASSERT_EQ(send(pair.ends[1], "x", 1, 0), 1);
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, FALSE, 5000, FALSE), WSA_WAIT_EVENT_0);
    // An empty mask ends the link between event and socket. The byte sent above is still unread
    // here, so an event that was still linked would be set and the next wait would not time out.
    ASSERT_EQ(WSAEventSelect(pair.ends[0], event, 0), 0);
    // Detached from the socket, the event is a plain one again: not set, the wait times out.
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
    EXPECT_TRUE(WSACloseEvent(event));

    // The first recv below takes the byte left over from the event steps. The second finds nothing
    // and must fail at once with WSAEWOULDBLOCK, not with the timeout error that the 30 ms limit
    // gave in blocking mode.
    u_long nonBlocking = 1;
    ASSERT_EQ(ioctlsocket(pair.ends[0], FIONBIO, &nonBlocking), 0);
    EXPECT_EQ(recv(pair.ends[0], &byte, 1, 0), 1);
    EXPECT_EQ(recv(pair.ends[0], &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    // Without MSG_NOSIGNAL this send would end the process with SIGPIPE.
    ASSERT_EQ(closesocket(pair.ends[1]), 0);
    // Keeps the destructor from closing the same number twice, which could hit a descriptor opened
    // since.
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
    // Starts at a value the test does not expect, so a reader that never stored its result would
    // be noticed.
    int result = 1;
    int error = 0;
    const SOCKET reading = pair.ends[0];
    std::thread reader([&] {
        char byte;
        result = recv(reading, &byte, 1, 0);
        // The last error belongs to the thread that made the call, so it is read here and not
        // after the join.
        error = result < 0 ? WSAGetLastError() : 0;
    });
    // Gives the reader time to block in recv. Should it come later than the shutdown, recv still
    // returns 0, so the outcome does not depend on this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // shutdown is what wakes the reader; the descriptor is closed once the reader is back.
    ASSERT_EQ(shutdown(pair.ends[0], SD_BOTH), 0);
    // The results are written by the reader without a lock, and the join makes them readable here.
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_NE(error, WSAETIMEDOUT);
}

// The first start is accepted and the second, for version 1.1, is refused and must not count. One
// cleanup therefore balances the books and the next one fails. This holds only while no other
// start is outstanding in the process.
TEST(WinsockStartupTest, CountsStartsAndCleanups) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_EQ(WSAStartup(0x0101, &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

// Events as a waiter over a stop event, a change event and a socket sees them.
class WinsockEventsTest : public testing::Test {
protected:
    // Events 0 and 1 are plain ones that the tests set by hand. Event 2 follows reads and the
    // close on ends[0], so the tests drive it by acting on ends[1].
    WinsockEventsTest() {
        for (WSAEVENT& event : events_) {
            event = WSACreateEvent();
            EXPECT_NE(event, WSA_INVALID_EVENT);
        }
        EXPECT_EQ(WSAEventSelect(pair_.ends[0], events_[2], FD_READ | FD_CLOSE), 0);
    }
    ~WinsockEventsTest() override {
        // Runs before the members are destroyed, so the events are closed while the sockets are
        // still open.
        for (WSAEVENT event : events_) {
            EXPECT_TRUE(WSACloseEvent(event));
        }
    }
    // Waits for any one of the three; the result is WSA_WAIT_EVENT_0 plus the index of the lowest
    // event set.
    DWORD Wait(DWORD milliseconds) {
        return WSAWaitForMultipleEvents(3, events_, FALSE, milliseconds, FALSE);
    }

    SocketPair pair_;
    WSAEVENT events_[3] = {};
};

TEST_F(WinsockEventsTest, TheLowestSetEventWinsAndStaysSetUntilReset) {
    EXPECT_EQ(Wait(0), WSA_WAIT_TIMEOUT);
    ASSERT_EQ(send(pair_.ends[1], "x", 1, 0), 1);
    // The byte is left unread, so event 2 remains set beneath the lower events and shows again
    // once those are reset.
    EXPECT_EQ(Wait(5000), WSA_WAIT_EVENT_0 + 2);
    ASSERT_TRUE(WSASetEvent(events_[1]));
    ASSERT_TRUE(WSASetEvent(events_[1]));  // twice is once
    EXPECT_EQ(Wait(5000), WSA_WAIT_EVENT_0 + 1);
    // The same answer twice: a wait that succeeds does not reset the event.
    EXPECT_EQ(Wait(5000), WSA_WAIT_EVENT_0 + 1);
    ASSERT_TRUE(WSASetEvent(events_[0]));
    EXPECT_EQ(Wait(5000), WSA_WAIT_EVENT_0);
    ASSERT_TRUE(WSAResetEvent(events_[0]));
    ASSERT_TRUE(WSAResetEvent(events_[1]));
    ASSERT_TRUE(WSAResetEvent(events_[1]));  // resetting an unset event leaves it unset
    EXPECT_EQ(Wait(5000), WSA_WAIT_EVENT_0 + 2);
    char byte = 0;
    // Event 2 is not reset by hand in this test; taking the only byte out of the socket is enough
    // to clear it.
    ASSERT_EQ(recv(pair_.ends[0], &byte, 1, 0), 1);
    EXPECT_EQ(Wait(0), WSA_WAIT_TIMEOUT);
}

TEST_F(WinsockEventsTest, ASetFromAnotherThreadEndsAWaitWithoutTimeOut) {
    // The set may come before or after the wait begins. Since an event stays set until it is
    // reset, both orders end the wait.
    std::thread setter([this] { EXPECT_TRUE(WSASetEvent(events_[0])); });
    EXPECT_EQ(Wait(WSA_INFINITE), WSA_WAIT_EVENT_0);
    setter.join();
}

TEST_F(WinsockEventsTest, BadArgumentsFailTheWait) {
    // The first entry is valid, so a wait that looked no further than that would miss the null
    // one.
    WSAEVENT withNull[2] = {events_[0], nullptr};
    struct Case {
        const char* name;
        DWORD count;
        const WSAEVENT* events;
        BOOL waitAll;
    };
    // The case with too many events passes a count beyond the three entries that the array really
    // has, so the count must be refused before the entries are read. The last case has three valid
    // events and fails for asking to wait for all of them.
    const Case cases[] = {
        {"no events", 0, events_, FALSE},   {"too many", WSA_MAXIMUM_WAIT_EVENTS + 1, events_, FALSE},
        {"null array", 1, nullptr, FALSE},  {"null event", 2, withNull, FALSE},
        {"wait for all", 3, events_, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the error found below must come from this wait and not from the case
        // before it.
        SetLastError(0);
        EXPECT_EQ(WSAWaitForMultipleEvents(c.count, c.events, c.waitAll, 0, FALSE), WSA_WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_FALSE(WSASetEvent(nullptr));
}

TEST_F(WinsockEventsTest, EnumNetworkEventsReportsReadsBeforeTheCloseAndResetsTheEvent) {
    WSANETWORKEVENTS found{};
    ASSERT_EQ(WSAEnumNetworkEvents(pair_.ends[0], events_[2], &found), 0);
    EXPECT_EQ(found.lNetworkEvents, 0);  // FD_WRITE is not selected

    ASSERT_EQ(send(pair_.ends[1], "ab", 2, 0), 2);
    // Ends the stream behind the two bytes, so that data and close are both pending at the next
    // enumeration.
    ASSERT_EQ(shutdown(pair_.ends[1], SD_SEND), 0);
    ASSERT_TRUE(WSASetEvent(events_[2]));
    ASSERT_EQ(WSAEnumNetworkEvents(pair_.ends[0], events_[2], &found), 0);
    // An exact comparison: while bytes are unread, the close must not be reported yet.
    EXPECT_EQ(found.lNetworkEvents, FD_READ);
    EXPECT_EQ(found.iErrorCode[FD_READ_BIT], 0);
    char bytes[2];
    ASSERT_EQ(recv(pair_.ends[0], bytes, 2, 0), 2);

    // With both bytes taken only the end of the stream is left, and now the close is reported.
    ASSERT_EQ(WSAEnumNetworkEvents(pair_.ends[0], events_[2], &found), 0);
    EXPECT_EQ(found.lNetworkEvents, FD_CLOSE);
    EXPECT_EQ(found.iErrorCode[FD_CLOSE_BIT], 0);

    // Without an event every kind is looked at: the socket can still send.
    ASSERT_EQ(WSAEnumNetworkEvents(pair_.ends[1], nullptr, &found), 0);
    // Only the FD_WRITE bit is tested, as other kinds may be reported along with it.
    EXPECT_NE(found.lNetworkEvents & FD_WRITE, 0);
}

// In each call only one argument is bad, so each error code can be laid to that argument.
TEST_F(WinsockEventsTest, EnumNetworkEventsRejectsBadArguments) {
    WSANETWORKEVENTS found{};
    EXPECT_EQ(WSAEnumNetworkEvents(pair_.ends[0], events_[2], nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(WSAEnumNetworkEvents(INVALID_SOCKET, events_[2], &found), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

}  // namespace
