// The TCP client socket as a Stream, and the handle part it shares with the listening socket.
//
// Reads: one recv per Read; a time-out (SO_RCVTIMEO, set with SetReadTimeout) fails with
// ERROR_TIMEOUT and read state kStreamTimedOut, the peer's close reads 0 with kStreamEnd.
// Writes: one send per Write; a blocking send that runs out of SO_SNDTIMEO is an error
// (kStreamError), not a time-out. Another thread may Close a socket to end a blocked read,
// connect or accept; nothing else about a socket is shared between threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/base/net/inet_socket_addr.h"
#include "lib/base/stream/stream.h"
#include "platform/win32/winsock.h"

namespace sorvan {

// An object that can be waited on.
class SelectableObject : public virtual ACastable {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<SelectableObject>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<SelectableObject>(this, id); }
    ~SelectableObject() override = default;
    virtual SOCKET Handle() const = 0;
};

// The socket handle and its event, with the calls on them. Used by InetSocket and the listening
// socket.
class InetSockImpl {
public:
    // Takes over `socket` (INVALID_SOCKET: none).
    explicit InetSockImpl(SOCKET socket);
    InetSockImpl(const InetSockImpl&) = delete;
    InetSockImpl& operator=(const InetSockImpl&) = delete;
    // Shuts the sending side down and closes a handle still held; keeps the caller's last error.
    virtual ~InetSockImpl();

    // The handle, read atomically: another thread may be closing it.
    SOCKET SocketHandle() const;
    WSAEVENT Event() const { return event_; }
    bool IsIpv6() const { return ipv6_; }
    void SetIpv6(bool ipv6) { ipv6_ = ipv6; }

    // socket(family, type, 0) when there is no handle: 0, or -1; ERROR_INVALID_FUNCTION while a
    // handle is held.
    [[nodiscard]] int Create(int type, int family);
    // Connects; a negative time-out connects blocking, else waits at most that many
    // milliseconds. 0, or -1 with the last error (ERROR_TIMEOUT when the time ran out).
    [[nodiscard]] int ConnectTo(const InetSocketAddr& address, std::int32_t timeout);
    // Waits for one network event (FD_READ, FD_WRITE, FD_ACCEPT or FD_CONNECT): 0, or -1 with
    // ERROR_TIMEOUT or the wait's error.
    [[nodiscard]] int WaitEvent(std::int32_t timeout, long networkEvent);
    // Cancels any event selection before blocking mode, which the platform requires.
    int SetNonBlockingMode(bool on);
    // The peer's (peer true) or the local address; 0 or -1.
    int GetAddress(InetSocketAddr* out, bool peer) const;
    int SetOption(int option, const void* value, int length, int level);
    int GetOption(int option, void* value, int* length, int level) const;
    // One send (recv); a would-block or timed-out transfer fails with ERROR_TIMEOUT as the
    // stream contract asks, except a blocking send that timed out, which stays an error.
    int SendData(const void* data, int count, int flags);
    int ReceiveData(void* buffer, int count, int flags);
    // Datagram forms; ReceiveFrom waits for readability first when `timeout` >= 0 and stores
    // the sender's address in `from` (either family).
    int SendTo(const InetSocketAddr& address, const void* data, int count, int flags);
    int ReceiveFrom(InetSocketAddr* from, void* buffer, int count, int flags, std::int32_t timeout);
    // shutdown(SD_SEND) and the guarded close; 0 without a handle.
    int CloseHandle();
    // Takes over an accepted handle.
    void AdoptHandle(SOCKET socket);

protected:
    // Holds the handle for one call on it: a Close from another thread wakes the call (shutting
    // the socket down) and waits for it to end before the descriptor is closed, so that the call
    // never meets a descriptor number the system has handed out again.
    class HandleUse {
    public:
        explicit HandleUse(const InetSockImpl& owner);
        HandleUse(const HandleUse&) = delete;
        HandleUse& operator=(const HandleUse&) = delete;
        ~HandleUse();
        // The handle, or INVALID_SOCKET / kSocketClosing, which every call refuses.
        SOCKET Socket() const { return socket_; }

    private:
        const InetSockImpl& owner_;
        SOCKET socket_;
    };

private:
    SOCKET socket_;
    mutable std::atomic<int> calls_{0};
    WSAEVENT event_;
    std::int32_t sendWait_ = -1;
    bool ipv6_ = false;
};

// An abstract TCP socket with the stream contract.
class Socket : public Stream, public SelectableObject {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<Socket>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<Socket, SelectableObject>(this, id); }

    std::int32_t Read(void* buffer, std::int32_t count) override;
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    std::int32_t BytesRead(bool reset) override;
    std::int32_t BytesWritten(bool reset) override;
    // Offset 0 succeeds and does nothing; anything else fails with ERROR_INVALID_FUNCTION.
    std::int64_t Seek(std::int64_t offset, int whence) override;
    StreamState ReadState() override { return readState_; }
    StreamState WriteState() override { return writeState_; }
    // A socket does not remember its time-outs.
    std::int32_t GetReadTimeout() override { return -1; }
    std::int32_t GetWriteTimeout() override { return -1; }

    virtual int Connect(const SocketAddr& address) = 0;
    virtual int Shutdown(int how);
    virtual int Close() = 0;
    virtual int Send(const void* data, std::int32_t count, std::int32_t timeout) = 0;
    virtual int Recv(void* buffer, std::int32_t count, std::int32_t timeout) = 0;
    virtual NetKind Kind() const { return NetKind::kAbstract; }
    virtual WSAEVENT EventHandle() const = 0;
    virtual int SetNonBlocking(bool on) = 0;

private:
    StreamState readState_ = kStreamOk;
    StreamState writeState_ = kStreamOk;
    std::uint32_t bytesRead_ = 0;
    std::uint32_t bytesWritten_ = 0;
};

class InetSocket : public Socket, public InetSockImpl {
public:
    InetSocket();
    ~InetSocket() override;

    static ClassIdentifier ClassId() { return ClassIdOf<InetSocket>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<InetSocket, Socket, SelectableObject>(this, id);
    }

    SOCKET Handle() const override { return SocketHandle(); }
    // SO_RCVTIMEO / SO_SNDTIMEO: negative is none, 0 is 1 ms. 0 or -1.
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override;

    // A blocking connect. The address must be an InetSocketAddr (else ERROR_BAD_ARGUMENTS); a
    // handle still held, even one a failed connect left, fails with ERROR_INVALID_FUNCTION.
    int Connect(const SocketAddr& address) override;
    // A connect that waits at most `timeout` milliseconds (negative: blocking).
    int Connect(const InetSocketAddr& address, std::int32_t timeout);
    int Shutdown(int how) override;
    int Close() override;
    int Send(const void* data, std::int32_t count, std::int32_t timeout) override;
    int Recv(void* buffer, std::int32_t count, std::int32_t timeout) override;
    NetKind Kind() const override { return NetKind::kInet; }
    WSAEVENT EventHandle() const override { return Event(); }
    int SetNonBlocking(bool on) override { return SetNonBlockingMode(on); }
};

// WSAStartup with the version (major in the low byte); 0, or -1 with the returned code.
int WinSockStart(int major, int minor);
int WinSockStop();

// The first IPv4 address of `host` into `out`; 0, or -1 with the resolver's error.
int ResolveInetAddr(const char* host, InetAddr* out);

}  // namespace sorvan
