/*
 * Binds a TCP socket to an IPv4 or IPv6 address, starts it listening and moves accepted
 * connections into sockets the caller supplies. Bind creates the handle and goes on to BindListen,
 * which also works alone on a handle made earlier; Listen completes a socket that was bound with
 * no backlog. Results are 0 or -1 with the reason in the thread's last error, and failures of bind
 * and listen go through one mapping first, so a taken address has a single code.
 */
#include "lib/base/net/listening_socket.h"

#include "lib/base/core/errors.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Both mean another socket has the address, or this process may not have it.
void MapAddressInUse() {
    const int error = WSAGetLastError();
    // Any other error stays as the failed call set it.
    if (error == WSAEADDRINUSE || error == WSAEACCES) {
        SetLastError(HE_LSN_ADDR_IN_USE);
    }
}

}  // namespace

InetSrvSocket::InetSrvSocket() : InetSockImpl(INVALID_SOCKET) {}

InetSrvSocket::~InetSrvSocket() = default;

int InetSrvSocket::Bind(const InetSocketAddr& address, int backlog) {
    if (Create(SOCK_STREAM, address.IsIpv6() ? AF_INET6 : AF_INET) != 0) {
        return -1;
    }
    // A failure in here leaves the new handle held, so another Bind is refused until Close.
    return BindListen(address, backlog, false);
}

int InetSrvSocket::BindListen(const InetSocketAddr& address, int backlog, bool exclusive) {
    SetIpv6(address.IsIpv6());
    const HandleUse use(*this);
    const SOCKET socket = use.Socket();
    // Both structures live outside the branches because `name` points into one of them until bind
    // has run.
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    const sockaddr* name;
    int length;
    if (address.IsIpv6()) {
        // Must precede bind. The IPv6 socket then takes no IPv4 traffic, which leaves the same
        // port free for a separate IPv4 socket.
        const int on = 1;
        if (setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on) !=
            0) {
            return -1;
        }
        ipv6 = address.ToSockaddrIn6();
        name = reinterpret_cast<const sockaddr*>(&ipv6);
        length = sizeof ipv6;
    } else {
        ipv4 = address.ToSockaddrIn();
        name = reinterpret_cast<const sockaddr*>(&ipv4);
        length = sizeof ipv4;
    }
    // Also has to be set before bind; it keeps other sockets from binding the same address through
    // SO_REUSEADDR.
    if (exclusive) {
        const int on = 1;
        if (setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                       sizeof on) != 0) {
            return -1;
        }
    }
    if (bind(socket, name, length) != 0) {
        MapAddressInUse();
        return -1;
    }
    // With a backlog of 0 or less the socket is only bound, and a later Listen opens it to
    // clients.
    if (backlog > 0 && listen(socket, backlog) != 0) {
        MapAddressInUse();
        return -1;
    }
    return 0;
}

int InetSrvSocket::Listen(int backlog) {
    const HandleUse use(*this);
    if (listen(use.Socket(), backlog) != 0) {
        MapAddressInUse();
        return -1;
    }
    return 0;
}

int InetSrvSocket::Accept(InetSocket* socket, std::int32_t timeout) {
    // Checked before any waiting or accepting, so a refused call leaves the pending connection in
    // the queue.
    if (socket == nullptr || socket->SocketHandle() != INVALID_SOCKET) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    if (timeout >= 0) {
        if (SetNonBlockingMode(true) != 0) {
            return -1;
        }
        const int waited = WaitEvent(timeout, FD_ACCEPT);
        // Saved at once, because the switch back to blocking mode may overwrite the last error.
        // That switch comes before the result is examined, so a time-out leaves the socket
        // blocking too.
        const DWORD error = GetLastError();
        SetNonBlockingMode(false);
        if (waited != 0) {
            SetLastError(error);
            return -1;
        }
    }
    sockaddr_storage peer{};
    int length = sizeof peer;
    const HandleUse use(*this);
    const SOCKET accepted = accept(use.Socket(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted == INVALID_SOCKET) {
        return -1;
    }
    socket->AdoptHandle(accepted);
    // An accepted socket has the address family of its listener.
    socket->SetIpv6(IsIpv6());
    return 0;
}

}  // namespace sorvan
