// A listening TCP socket that hands each accepted connection to an InetSocket.
//
// An address in use (or a port that may not be used) is always HE_LSN_ADDR_IN_USE, so callers
// can tell it apart and try another port. Another thread may Close a listening socket, which ends
// a blocked or waiting Accept.
#pragma once

#include <cstdint>

#include "lib/base/net/inet_socket.h"

namespace sorvan {

class SrvSocket : public SelectableObject {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<SrvSocket>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<SrvSocket, SelectableObject>(this, id); }
    ~SrvSocket() override = default;

    virtual int Bind(const InetSocketAddr& address, int backlog) = 0;
    virtual int Listen(int backlog) = 0;
    virtual int Accept(InetSocket* socket, std::int32_t timeout) = 0;
    virtual int Close() = 0;
    virtual NetKind Kind() const { return NetKind::kAbstractListening; }
    virtual WSAEVENT EventHandle() const = 0;
    virtual int SetNonBlocking(bool on) = 0;
};

class InetSrvSocket : public SrvSocket, public InetSockImpl {
public:
    InetSrvSocket();
    ~InetSrvSocket() override;

    static ClassIdentifier ClassId() { return ClassIdOf<InetSrvSocket>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<InetSrvSocket, SrvSocket, SelectableObject>(this, id);
    }

    SOCKET Handle() const override { return SocketHandle(); }
    // Creates the handle (for the address's family), binds and, for a positive backlog, listens.
    // ERROR_INVALID_FUNCTION while a handle is held.
    int Bind(const InetSocketAddr& address, int backlog) override;
    int Listen(int backlog) override;
    // One connection into `socket`, which must have no handle (else ERROR_INVALID_FUNCTION). A
    // time-out >= 0 waits at most that long (ERROR_TIMEOUT); a negative one blocks.
    int Accept(InetSocket* socket, std::int32_t timeout) override;
    int Close() override { return CloseHandle(); }
    NetKind Kind() const override { return NetKind::kInetListening; }
    WSAEVENT EventHandle() const override { return Event(); }
    int SetNonBlocking(bool on) override { return SetNonBlockingMode(on); }

    // The bind-and-listen step on a handle the caller created.
    int BindListen(const InetSocketAddr& address, int backlog, bool exclusive);
};

}  // namespace sorvan
