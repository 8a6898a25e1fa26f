/*
 * Runs the listening socket against real loopback connections: address conflicts, time-outs,
 * refused targets, delayed listening and a close from another thread. Servers bind port 0, for
 * which the system picks a free port, and BoundAddress reads the chosen one back for the client.
 * The backlog completes a connection before Accept is called, so client and server can share one
 * thread except where Accept itself has to be interrupted.
 */
#include "lib/base/net/listening_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/core/errors.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

InetSocketAddr LoopbackPort(std::uint16_t port) {
    InetSocketAddr address;
    address.SetIpv4(0x7F000001U);
    address.SetPort(port);
    return address;
}

InetSocketAddr BoundAddress(InetSrvSocket& server) {
    InetSocketAddr address;
    // False asks for the socket's own address; the tests pass true for the peer's.
    EXPECT_EQ(server.GetAddress(&address, false), 0);
    return address;
}

TEST(ListeningSocketTest, AddressInUseIsTheFoundationCode) {
    InetSrvSocket first;
    ASSERT_EQ(first.Bind(LoopbackPort(0), 16), 0);
    InetSrvSocket second;
    // Cleared so that a code left by an earlier call cannot satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(second.Bind(BoundAddress(first), 16), -1);
    EXPECT_EQ(GetLastError(), HE_LSN_ADDR_IN_USE);
    // Bind created the handle: a second Bind refuses while it is held.
    EXPECT_EQ(second.Bind(LoopbackPort(0), 16), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(second.Close(), 0);
    EXPECT_EQ(second.Bind(LoopbackPort(0), 16), 0);
}

TEST(ListeningSocketTest, AcceptTimesOutAndIsBlockingAgain) {
    InetSrvSocket server;
    ASSERT_EQ(server.Bind(LoopbackPort(0), 16), 0);
    InetSocket target;
    SetLastError(0);
    EXPECT_EQ(server.Accept(&target, 100), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(target.Handle(), INVALID_SOCKET);
    // Accept turns non-blocking mode on for its wait, so a clear O_NONBLOCK bit shows that the
    // time-out path turned it off again.
    EXPECT_EQ(::fcntl(static_cast<int>(server.Handle()), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ListeningSocketTest, AcceptRefusesATargetWithAHandle) {
    InetSrvSocket server;
    ASSERT_EQ(server.Bind(LoopbackPort(0), 16), 0);
    InetSocket client;
    ASSERT_EQ(client.Connect(BoundAddress(server), 2000), 0);
    SetLastError(0);
    // The connected client already has a handle, which makes it an invalid target.
    EXPECT_EQ(server.Accept(&client, 1000), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // The pending connection was not taken.
    InetSocket accepted;
    EXPECT_EQ(server.Accept(&accepted, 2000), 0);
    InetSocketAddr peer;
    ASSERT_EQ(accepted.GetAddress(&peer, true), 0);
    InetSocketAddr local;
    ASSERT_EQ(client.GetAddress(&local, false), 0);
    // The accepted peer is the client's own local address, so this is the very connection that the
    // refused call left queued.
    EXPECT_TRUE(peer.Equals(local));
}

TEST(ListeningSocketTest, BacklogZeroBindsWithoutListening) {
    InetSrvSocket server;
    ASSERT_EQ(server.Bind(LoopbackPort(0), 0), 0);
    const InetSocketAddr address = BoundAddress(server);
    InetSocket refused;
    // The port is bound, but nothing listens on it yet, so the connection is refused.
    EXPECT_EQ(refused.Connect(address, 2000), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
    ASSERT_EQ(server.Listen(16), 0);
    InetSocket client;
    EXPECT_EQ(client.Connect(address, 2000), 0);
    InetSocket accepted;
    // A negative time-out blocks, but the client is already queued and the call can return.
    EXPECT_EQ(server.Accept(&accepted, -1), 0);
    EXPECT_EQ(accepted.WriteFully("ok", 2), 2);
    char text[2];
    EXPECT_EQ(client.ReadFully(text, 2), 2);
}

TEST(ListeningSocketTest, CloseFromAnotherThreadEndsAnAccept) {
    // The two values take different paths: -1 blocks in accept, 10000 waits for the event first.
    for (const std::int32_t timeout : {-1, 10000}) {
        SCOPED_TRACE(timeout);
        InetSrvSocket server;
        ASSERT_EQ(server.Bind(LoopbackPort(0), 16), 0);
        int result = 0;
        DWORD error = 0;
        InetSocket target;
        std::thread acceptor([&] {
            result = server.Accept(&target, timeout);
            // The last error belongs to the thread, so it has to be read in the one that called
            // Accept.
            error = GetLastError();
        });
        // Gives the acceptor time to enter its wait before the close.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(server.Close(), 0);
        // The join comes before `result` and `error` are read, since the acceptor writes them
        // without a lock.
        acceptor.join();
        EXPECT_EQ(result, -1);
        EXPECT_NE(error, ERROR_TIMEOUT);
    }
}

TEST(ListeningSocketTest, KindsAndCasts) {
    InetSrvSocket server;
    EXPECT_EQ(server.Kind(), NetKind::kInetListening);
    EXPECT_EQ(sorvan::CastTo<SrvSocket>(static_cast<SelectableObject*>(&server)), &server);
}

}  // namespace
}  // namespace sorvan
