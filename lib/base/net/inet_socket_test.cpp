/*
 * Exercises InetSocket against real kernel sockets on the loopback interface: transfers,
 * time-outs, connects, closing and datagrams. Most tests start from a Pair, which binds a server
 * to a free port, connects a client and accepts it, all in one thread. The expected results depend
 * on the order of calls, because stream states, byte counts and the last error carry over from one
 * call to the next. Several tests use short real waits, so their time limits are part of what they
 * check.
 */
#include "lib/base/net/inet_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "lib/base/net/listening_socket.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

// Port 0 asks the system for a free port when the address is bound, so tests running side by side
// do not collide.
InetSocketAddr Loopback(bool ipv6, std::uint16_t port) {
    InetSocketAddr address;
    if (ipv6) {
        const std::uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        address.SetIpv6(bytes, 0);
    } else {
        address.SetIpv4(0x7F000001U);
    }
    address.SetPort(port);
    return address;
}

// A listening socket on a free loopback port, and one accepted connection to it.
struct Pair {
    InetSrvSocket server;
    InetSocket client;
    InetSocket accepted;
    InetSocketAddr address;

    // The order matters: the port is known only after Bind, so GetAddress must fetch it before the
    // client can connect. Connect completes before Accept is called because the kernel finishes
    // the handshake for a listening socket by itself. EXPECT is used since the ASSERT macros
    // return from the function, which a constructor does not allow; a failed setup therefore
    // carries on into the test.
    explicit Pair(bool ipv6 = false) {
        EXPECT_EQ(server.Bind(Loopback(ipv6, 0), 16), 0) << GetLastError();
        EXPECT_EQ(server.GetAddress(&address, false), 0);
        EXPECT_EQ(client.Connect(address, 5000), 0) << GetLastError();
        EXPECT_EQ(server.Accept(&accepted, 5000), 0) << GetLastError();
    }
};

// TCP keeps no message boundaries, so a single Read may return fewer bytes than were written.
std::string ReadExactly(Stream& stream, std::size_t count) {
    std::string text(count, '\0');
    EXPECT_EQ(stream.ReadFully(text.data(), static_cast<std::int32_t>(count)),
              static_cast<std::int32_t>(count));
    return text;
}

TEST(InetSocketTest, MovesDataBothWaysAndCountsIt) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "[::1]" : "127.0.0.1");
        Pair pair(ipv6);
        EXPECT_EQ(pair.client.WriteFully("hello", 5), 5);
        EXPECT_EQ(ReadExactly(pair.accepted, 5), "hello");
        EXPECT_EQ(pair.accepted.WriteFully("world!", 6), 6);
        EXPECT_EQ(ReadExactly(pair.client, 6), "world!");
        EXPECT_EQ(pair.client.ReadState(), kStreamOk);
        EXPECT_EQ(pair.client.BytesWritten(false), 5);
        // Passing true returns the count and then clears it, which the next call shows by
        // answering 0.
        EXPECT_EQ(pair.client.BytesRead(true), 6);
        EXPECT_EQ(pair.client.BytesRead(false), 0);

        InetSocketAddr peer;
        ASSERT_EQ(pair.client.GetAddress(&peer, true), 0);
        // The client's peer is the address the server was bound to, including the port the system
        // chose.
        EXPECT_TRUE(peer.Equals(pair.address));
        EXPECT_EQ(peer.IsIpv6(), ipv6);
        EXPECT_EQ(pair.accepted.IsIpv6(), ipv6);
    }
}

// The time-out first puts the read state at a value other than its initial kStreamOk; otherwise a
// zero-length read that reset the state would go unnoticed.
TEST(InetSocketTest, ReadOfNothingLeavesTheState) {
    Pair pair;
    char byte;
    ASSERT_EQ(pair.client.SetReadTimeout(20), 0);
    EXPECT_EQ(pair.client.Read(&byte, 1), -1);
    EXPECT_EQ(pair.client.ReadState(), kStreamTimedOut);
    EXPECT_EQ(pair.client.Read(&byte, 0), 0);
    EXPECT_EQ(pair.client.ReadState(), kStreamTimedOut);
}

TEST(InetSocketTest, ReadTimeOutIsStateTwoAndPeerCloseIsStateOne) {
    Pair pair;
    char buffer[8];
    ASSERT_EQ(pair.client.SetReadTimeout(50), 0);
    // Clearing the last error shows that ERROR_TIMEOUT comes from this Read and not from an
    // earlier call.
    SetLastError(0);
    EXPECT_EQ(pair.client.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(pair.client.ReadState(), kStreamTimedOut);

    // The byte is sent before the close, so the client must get it first, with the state back at
    // kStreamOk, and only then see the end of the stream.
    ASSERT_EQ(pair.accepted.WriteFully("x", 1), 1);
    ASSERT_EQ(pair.accepted.Close(), 0);
    EXPECT_EQ(pair.client.Read(buffer, sizeof buffer), 1);
    EXPECT_EQ(pair.client.ReadState(), kStreamOk);
    EXPECT_EQ(pair.client.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(pair.client.ReadState(), kStreamEnd);
}

TEST(InetSocketTest, TimeOutValuesFollowTheRules) {
    Pair pair;
    // The kernel keeps time-outs in clock ticks, so what it reports is rounded up to one.
    struct Case {
        std::int32_t set;
        DWORD low;
        DWORD high;
    };
    // Zero is stored as 1 ms because a 0 in the option means no time-out; a negative value such as
    // -5 is what reads back as 0.
    for (const Case c : {Case{0, 1, 20}, Case{-5, 0, 0}, Case{250, 250, 270}}) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(pair.client.SetReadTimeout(c.set), 0);
        ASSERT_EQ(pair.client.SetWriteTimeout(c.set), 0);
        for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            // 99 lies outside all three expected ranges, so a GetOption that stored nothing would
            // fail the test.
            DWORD value = 99;
            int length = sizeof value;
            ASSERT_EQ(pair.client.GetOption(option, &value, &length, SOL_SOCKET), 0);
            EXPECT_GE(value, c.low);
            EXPECT_LE(value, c.high);
        }
    }
    EXPECT_EQ(pair.client.GetReadTimeout(), -1);
    EXPECT_EQ(pair.client.GetWriteTimeout(), -1);
}

TEST(InetSocketTest, BlockingSendThatTimesOutIsAnError) {
    Pair pair;
    // Small buffers on both sides make the sender block sooner.
    const int small = 4096;
    ASSERT_EQ(pair.client.SetOption(SO_SNDBUF, &small, sizeof small, SOL_SOCKET), 0);
    ASSERT_EQ(pair.accepted.SetOption(SO_RCVBUF, &small, sizeof small, SOL_SOCKET), 0);
    ASSERT_EQ(pair.client.SetWriteTimeout(30), 0);
    std::string block(65536, 'z');
    int result = 0;
    // The peer reads nothing, so the buffers fill within a few megabytes at most.
    for (int k = 0; k < 4096 && result >= 0; ++k) {
        result = pair.client.Write(block.data(), static_cast<std::int32_t>(block.size()));
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(pair.client.WriteState(), kStreamError);
    // The code is WSAETIMEDOUT and not ERROR_TIMEOUT, which is how a blocking send that ran out of
    // time differs from a read that did.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAETIMEDOUT));
}

TEST(InetSocketTest, WriteToAClosedPeerFailsWithoutASignal) {
    Pair pair;
    ASSERT_EQ(pair.accepted.Close(), 0);
    int result = 0;
    // The first send may still be taken; the peer's reset makes a later one fail. Without
    // MSG_NOSIGNAL the process would die of SIGPIPE here.
    for (int k = 0; k < 100 && result >= 0; ++k) {
        result = pair.client.Write("data", 4);
        if (result >= 0) {
            // Gives the peer's reset time to arrive; 100 rounds of 5 ms allow it about half a
            // second.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(pair.client.WriteState(), kStreamError);
}

TEST(InetSocketTest, SeekOnlyToZero) {
    InetSocket socket;
    EXPECT_EQ(socket.Seek(0, kSeekBegin), 0);
    SetLastError(0);
    EXPECT_EQ(socket.Seek(1, kSeekBegin), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(socket.Kind(), NetKind::kInet);
    // Casting from the Stream base must lead back to the same object, even though Socket has
    // several bases.
    EXPECT_EQ(sorvan::CastTo<Socket>(static_cast<Stream*>(&socket)), &socket);
}

TEST(InetSocketTest, RefusedConnectFailsAndNeedsACloseBeforeTheNext) {
    // A port nobody listens on: bound without listening, and held, so that no server of a test
    // running beside can take it and see the connects.
    InetSocketAddr address;
    InetSrvSocket probe;
    ASSERT_EQ(probe.Bind(Loopback(false, 0), 0), 0);
    ASSERT_EQ(probe.GetAddress(&address, false), 0);
    // -1 takes the blocking connect and 2000 the one that waits with a limit; both must report the
    // refusal alike.
    for (const std::int32_t timeout : {-1, 2000}) {
        SCOPED_TRACE(timeout);
        InetSocket socket;
        SetLastError(0);
        EXPECT_EQ(socket.Connect(address, timeout), -1);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
        // The refused connect left its handle in place, so this call fails before it reaches the
        // network. Close then clears the handle, and a second Close with nothing to close still
        // returns 0.
        EXPECT_EQ(socket.Connect(address, timeout), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        EXPECT_EQ(socket.Close(), 0);
        EXPECT_EQ(socket.Handle(), INVALID_SOCKET);
        EXPECT_EQ(socket.Close(), 0);
    }
}

TEST(InetSocketTest, ConnectThatCannotCompleteTimesOut) {
    // A listener with a full backlog holds further connects pending (no SYN answer).
    InetSrvSocket server;
    ASSERT_EQ(server.Bind(Loopback(false, 0), 1), 0);
    InetSocketAddr address;
    ASSERT_EQ(server.GetAddress(&address, false), 0);
    // Holds on to the earlier clients, as destroying one would close its connection while the
    // backlog has to stay full. How many connects succeed first is up to the kernel, hence up to
    // 16 tries.
    std::vector<std::unique_ptr<InetSocket>> clients;
    int result = 0;
    for (int k = 0; k < 16 && result == 0; ++k) {
        clients.push_back(std::make_unique<InetSocket>());
        result = clients.back()->Connect(address, 200);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // Back to blocking after the wait.
    EXPECT_EQ(::fcntl(static_cast<int>(clients.back()->Handle()), F_GETFL) & O_NONBLOCK, 0);
}

TEST(InetSocketTest, CloseFromAnotherThreadEndsABlockedRead) {
    Pair pair;
    // A safety net only: the close must end the read long before this.
    ASSERT_EQ(pair.client.SetReadTimeout(10000), 0);
    // Starts at 1 so that a reader that never stored a result fails the check below. The main
    // thread reads both variables only after join, which makes the access free of a data race.
    std::int32_t result = 1;
    StreamState state = kStreamOk;
    std::thread reader([&] {
        char byte;
        result = pair.client.Read(&byte, 1);
        state = pair.client.ReadState();
    });
    // Gives the reader time to enter its blocking recv before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pair.client.Close(), 0);
    reader.join();
    // The woken read may end as a closed stream (0) or as an error (-1). Only a time-out is ruled
    // out, since that would mean the close did not wake it.
    EXPECT_LE(result, 0);
    EXPECT_NE(state, kStreamTimedOut);
}

TEST(InetSocketTest, ResolvesIpv4Only) {
    InetAddr address;
    ASSERT_EQ(ResolveInetAddr("localhost", &address), 0);
    EXPECT_FALSE(address.IsIpv6());
    EXPECT_TRUE(address.IsLoopback());
    InetAddr untouched;
    EXPECT_EQ(ResolveInetAddr("::1", &untouched), -1);
    // The top-level name "invalid" is reserved and never resolves, so this fails on any properly
    // set up network.
    EXPECT_EQ(ResolveInetAddr("name.invalid", &untouched), -1);
}

TEST(InetSocketTest, WinSockStartAndStopPair) {
    EXPECT_EQ(WinSockStart(2, 2), 0);
    EXPECT_EQ(WinSockStop(), 0);
    // A refused start has nothing to undo, so no WinSockStop follows it.
    EXPECT_EQ(WinSockStart(1, 1), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAVERNOTSUPPORTED));
}

TEST(InetSocketTest, DatagramsCarryTheSenderAddress) {
    InetSrvSocket receiverBinding;  // only for its handle helpers: bound without listening
    InetSocket sender;
    ASSERT_EQ(receiverBinding.Create(SOCK_DGRAM, AF_INET), 0);
    ASSERT_EQ(receiverBinding.BindListen(Loopback(false, 0), 0, false), 0);
    InetSocketAddr target;
    ASSERT_EQ(receiverBinding.GetAddress(&target, false), 0);
    ASSERT_EQ(sender.Create(SOCK_DGRAM, AF_INET), 0);
    // The sender is neither bound nor connected; the system gives it a port on this first send.
    // That port is not known to the test, so only the address of the sender is checked below.
    ASSERT_EQ(sender.SendTo(target, "ping", 4, 0), 4);
    char buffer[16];
    InetSocketAddr from;
    ASSERT_EQ(receiverBinding.ReceiveFrom(&from, buffer, sizeof buffer, 0, 2000), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(from.Address().Ipv4(), 0x7F000001U);
    // The one datagram has been taken, so this call finds nothing and must give up after 20 ms.
    EXPECT_EQ(receiverBinding.ReceiveFrom(&from, buffer, sizeof buffer, 0, 20), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
}

}  // namespace
}  // namespace sorvan
