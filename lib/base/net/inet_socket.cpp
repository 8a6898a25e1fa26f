/*
 * Wraps Winsock sockets for IPv4 and IPv6, with timed connects and a close that can end calls
 * running in other threads. InetSocket creates and connects the handle and passes its traffic to
 * InetSockImpl; Socket's Read and Write turn the results of Recv and Send into stream states and
 * byte counts. The handle is shared state: it is read atomically, and calls on it are counted so
 * that closing can wait for them. Errors travel as -1 plus the last error. WinSockStart has to
 * succeed before sockets are made, and a closed object can be connected again.
 */
#include "lib/base/net/inet_socket.h"

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "lib/base/file/guarded_close.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// The last error a failed send or receive leaves: would-block and time-outs become
// ERROR_TIMEOUT, which is what the stream states tell a slow peer by.
int FailTimedOut() {
    SetLastError(ERROR_TIMEOUT);
    return -1;
}

// Both union members start at the same address, so callers pass a pointer to ipv4 for either
// family. The length tells Winsock which structure is really there.
struct SystemAddress {
    union {
        sockaddr_in ipv4;
        sockaddr_in6 ipv6;
    };
    int length;
};

SystemAddress SystemAddressOf(const InetSocketAddr& address) {
    SystemAddress result{};
    if (address.IsIpv6()) {
        result.ipv6 = address.ToSockaddrIn6();
        result.length = sizeof result.ipv6;
    } else {
        result.ipv4 = address.ToSockaddrIn();
        result.length = sizeof result.ipv4;
    }
    return result;
}

// Copies the bytes into a structure of the right type instead of reading the storage through a
// cast pointer. For any other family it returns false and leaves the output alone.
bool FromSystemAddress(const sockaddr_storage& storage, InetSocketAddr* out) {
    if (storage.ss_family == AF_INET) {
        sockaddr_in address;
        std::memcpy(&address, &storage, sizeof address);
        out->FromSockaddrIn(address);
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 address;
        std::memcpy(&address, &storage, sizeof address);
        out->FromSockaddrIn6(address);
        return true;
    }
    return false;
}

}  // namespace

// --- InetSockImpl ----------------------------------------------------------------------------

InetSockImpl::InetSockImpl(SOCKET socket) : socket_(socket), event_(WSACreateEvent()) {}

InetSockImpl::~InetSockImpl() {
    // Closing can overwrite the last error, and a socket is often destroyed just after a call on
    // it failed. Saving it lets the caller still read that failure.
    const DWORD saved = GetLastError();
    CloseHandle();
    if (event_ != WSA_INVALID_EVENT) {
        WSACloseEvent(event_);
    }
    SetLastError(saved);
}

InetSockImpl::HandleUse::HandleUse(const InetSockImpl& owner) : owner_(owner) {
    // Counted before the handle is read: a Close that marks the handle after this sees the count.
    owner_.calls_.fetch_add(1);
    socket_ = owner_.SocketHandle();
}

InetSockImpl::HandleUse::~HandleUse() {
    owner_.calls_.fetch_sub(1);
}

SOCKET InetSockImpl::SocketHandle() const {
    // atomic_ref needs a non-const object, hence the cast; nothing is written. Other threads may
    // change socket_ at any time, so a method should read it once and keep that value.
    return std::atomic_ref<SOCKET>(const_cast<SOCKET&>(socket_)).load();
}

int InetSockImpl::Create(int type, int family) {
    // The closing mark is not INVALID_SOCKET either, so a new socket is also refused while another
    // thread is still closing the old one.
    if (SocketHandle() != INVALID_SOCKET) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    const SOCKET created = WSASocketA(family, type, 0, nullptr, 0, 0);
    if (created == INVALID_SOCKET) {
        return -1;
    }
    std::atomic_ref<SOCKET>(socket_).store(created);
    return 0;
}

void InetSockImpl::AdoptHandle(SOCKET socket) {
    // Overwrites the field without closing what it held, so the object should have no handle at
    // this point. From here on CloseHandle closes the adopted one.
    std::atomic_ref<SOCKET>(socket_).store(socket);
}

// Waits up to timeout milliseconds for a network event; a negative timeout waits without limit and
// zero just polls. A result of 0 means the caller may go on to its socket call, and it is also the
// answer when the event can't be set up.
int InetSockImpl::WaitEvent(std::int32_t timeout, long networkEvent) {
    if (event_ == WSA_INVALID_EVENT) {
        event_ = WSACreateEvent();
    }
    const HandleUse use(*this);
    // The reset must come before the selection. WSAEventSelect signals at once if the condition
    // already holds, and a later reset would wipe that signal out. Selecting also switches the
    // socket to non-blocking mode.
    if (event_ == WSA_INVALID_EVENT || !WSAResetEvent(event_) ||
        WSAEventSelect(use.Socket(), event_, networkEvent) != 0) {
        return 0;
    }
    const DWORD result = WSAWaitForMultipleEvents(
        1, &event_, FALSE, timeout < 0 ? WSA_INFINITE : static_cast<DWORD>(timeout), FALSE);
    if (result == WSA_WAIT_TIMEOUT) {
        return FailTimedOut();
    }
    if (result == WSA_WAIT_FAILED) {
        return -1;
    }
    return 0;
}

int InetSockImpl::SetNonBlockingMode(bool on) {
    const HandleUse use(*this);
    const SOCKET socket = use.Socket();
    // Winsock refuses to make a socket blocking while an event selection is in force, so the
    // selection is cancelled first.
    if (!on && event_ != WSA_INVALID_EVENT && WSAEventSelect(socket, event_, 0) != 0) {
        return -1;
    }
    u_long argument = on ? 1 : 0;
    return ioctlsocket(socket, FIONBIO, &argument) == 0 ? 0 : -1;
}

// A negative timeout leaves the waiting to a plain blocking connect. Otherwise the socket is made
// non-blocking, the connect is started and WaitEvent bounds the wait. With 500 ms and a refusing
// peer, connect reports WSAEWOULDBLOCK, the event fires and SO_ERROR supplies the refusal, which
// becomes the last error.
int InetSockImpl::ConnectTo(const InetSocketAddr& address, std::int32_t timeout) {
    ipv6_ = address.IsIpv6();
    const SystemAddress target = SystemAddressOf(address);
    const auto* name = reinterpret_cast<const sockaddr*>(&target.ipv4);
    const HandleUse use(*this);
    const SOCKET socket = use.Socket();
    if (timeout < 0) {
        return connect(socket, name, target.length) == 0 ? 0 : -1;
    }
    // Keeps the error code of the attempt, because the calls that restore blocking mode can change
    // the last error before it is reported.
    int outcome = 0;
    u_long nonBlocking = 1;
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        return -1;
    }
    if (connect(socket, name, target.length) != 0) {
        outcome = WSAGetLastError();
        if (outcome == WSAEWOULDBLOCK) {
            outcome = WaitEvent(timeout, FD_CONNECT) == 0 ? 0 : static_cast<int>(GetLastError());
            if (outcome == 0) {
                // The event also fires for a connect that failed (refused, unreachable): its
                // outcome is in SO_ERROR, and without this a refused connect would succeed.
                int error = 0;
                int length = sizeof error;
                if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
                    outcome = WSAGetLastError();
                } else {
                    outcome = error;
                }
            }
        }
    }
    // Later sends and receives expect a blocking socket, so the mode is restored after failure as
    // well as success. As above, the event selection has to go first.
    if (event_ == WSA_INVALID_EVENT || WSAEventSelect(socket, event_, 0) == 0) {
        u_long blocking = 0;
        ioctlsocket(socket, FIONBIO, &blocking);
    }
    if (outcome != 0) {
        SetLastError(static_cast<DWORD>(outcome));
        return -1;
    }
    return 0;
}

int InetSockImpl::GetAddress(InetSocketAddr* out, bool peer) const {
    if (out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    sockaddr_storage storage{};
    // The size of sockaddr_storage on Windows, which is room enough for either family.
    int length = 128;
    auto* name = reinterpret_cast<sockaddr*>(&storage);
    const HandleUse use(*this);
    const int result =
        peer ? getpeername(use.Socket(), name, &length) : getsockname(use.Socket(), name, &length);
    if (result != 0) {
        return -1;
    }
    if (!FromSystemAddress(storage, out)) {
        SetLastError(static_cast<DWORD>(WSAEAFNOSUPPORT));
        return -1;
    }
    return 0;
}

int InetSockImpl::SetOption(int option, const void* value, int length, int level) {
    const HandleUse use(*this);
    return setsockopt(use.Socket(), level, option, static_cast<const char*>(value), length) == 0 ? 0 : -1;
}

int InetSockImpl::GetOption(int option, void* value, int* length, int level) const {
    const HandleUse use(*this);
    return getsockopt(use.Socket(), level, option, static_cast<char*>(value), length) == 0 ? 0 : -1;
}

// Sends what the socket accepts, which may be less than count. If it would block, the call waits
// once for at most sendWait_ milliseconds and tries once more, so one slow peer can't hold it in a
// loop. The first attempt is also needed for the wait: once a socket has been writable, FD_WRITE
// is signalled again only after a send that would have blocked.
int InetSockImpl::SendData(const void* data, int count, int flags) {
    if (count <= 0) {
        return 0;
    }
    const HandleUse use(*this);
    const SOCKET socket = use.Socket();
    int sent = send(socket, static_cast<const char*>(data), count, flags);
    if (sent >= 0) {
        return sent;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
        return -1;
    }
    if (sendWait_ <= 0 || WaitEvent(sendWait_, FD_WRITE) != 0) {
        return FailTimedOut();
    }
    sent = send(socket, static_cast<const char*>(data), count, flags);
    if (sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
        return FailTimedOut();
    }
    return sent;
}

// Zero means that the peer has ended its side, provided count was not zero. Both ways a receive
// can run out of time give ERROR_TIMEOUT; other errors keep the code recv left.
int InetSockImpl::ReceiveData(void* buffer, int count, int flags) {
    const HandleUse use(*this);
    const int received = recv(use.Socket(), static_cast<char*>(buffer), count, flags);
    if (received < 0) {
        const int error = WSAGetLastError();
        if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) {
            return FailTimedOut();
        }
    }
    return received;
}

int InetSockImpl::SendTo(const InetSocketAddr& address, const void* data, int count, int flags) {
    const SystemAddress target = SystemAddressOf(address);
    const HandleUse use(*this);
    return sendto(use.Socket(), static_cast<const char*>(data), count, flags,
                  reinterpret_cast<const sockaddr*>(&target.ipv4), target.length);
}

int InetSockImpl::ReceiveFrom(InetSocketAddr* from, void* buffer, int count, int flags,
                              std::int32_t timeout) {
    // A negative timeout skips the wait, and recvfrom then blocks or not according to the socket's
    // mode.
    if (timeout >= 0 && WaitEvent(timeout, FD_READ) != 0) {
        return -1;
    }
    sockaddr_storage storage{};
    int length = sizeof storage;
    const HandleUse use(*this);
    const int received = recvfrom(use.Socket(), static_cast<char*>(buffer), count, flags,
                                  reinterpret_cast<sockaddr*>(&storage), &length);
    // Winsock also fails a datagram longer than count, with WSAEMSGSIZE, so a cut-off message
    // comes back as -1 and not as a short read.
    if (received < 0) {
        const int error = WSAGetLastError();
        if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) {
            return FailTimedOut();
        }
        return -1;
    }
    if (from != nullptr) {
        FromSystemAddress(storage, from);
    }
    return received;
}

// Moves socket_ from the handle to kSocketClosing and then to INVALID_SOCKET. A thread that holds
// a HandleUse itself must not call this: the wait for the count to reach zero would never end.
int InetSockImpl::CloseHandle() {
    std::atomic_ref<SOCKET> guarded(socket_);
    SOCKET socket = guarded.load();
    // Claimed by one closer only; a second one (or one racing it) finds nothing to close.
    do {
        // A failed exchange reloads socket, so this test runs on the fresh value each round. A
        // second closer returns 0 at once, possibly before the first has finished.
        if (socket == INVALID_SOCKET || socket == kSocketClosing) {
            return 0;
        }
    } while (!guarded.compare_exchange_weak(socket, kSocketClosing));
    // Tells the peer that no more data will come, so that it reads an orderly end of stream.
    shutdown(socket, SD_SEND);
    if (calls_.load() > 0) {
        // Another thread is inside a call on the socket: shutting both directions down ends a
        // blocked recv, send, accept or wait at once.
        shutdown(socket, SD_BOTH);
        // The handle must stay open until the count is zero. Windows can reuse a closed handle
        // value, and a call still running could then act on an unrelated socket.
        while (calls_.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    SOCKET closing = socket;
    const int result = SafeCloseSocket(&closing);
    // Stored last, so that Create can't put in a new handle that this line would then erase.
    guarded.store(INVALID_SOCKET);
    return result;
}

// --- Socket ----------------------------------------------------------------------------------

std::int32_t Socket::Read(void* buffer, std::int32_t count) {
    // Leaves readState_ as it was, so a caller can tell this 0 from the end of the stream, which
    // sets kStreamEnd.
    if (count <= 0) {
        return 0;
    }
    const int result = Recv(buffer, count, -1);
    if (result < 0) {
        readState_ = GetLastError() == ERROR_TIMEOUT ? kStreamTimedOut : kStreamError;
        return -1;
    }
    if (result == 0) {
        readState_ = kStreamEnd;
        return 0;
    }
    bytesRead_ += static_cast<std::uint32_t>(result);
    readState_ = kStreamOk;
    return result;
}

std::int32_t Socket::Write(const void* data, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    // One call may write less than count. The result says how much went out, and sending the rest
    // is up to the caller.
    const int result = Send(data, count, -1);
    if (result < 0) {
        writeState_ = GetLastError() == ERROR_TIMEOUT ? kStreamTimedOut : kStreamError;
        return -1;
    }
    if (result == 0) {
        writeState_ = kStreamEnd;
        return 0;
    }
    bytesWritten_ += static_cast<std::uint32_t>(result);
    writeState_ = kStreamOk;
    return result;
}

std::int32_t Socket::BytesRead(bool reset) {
    const std::uint32_t count = bytesRead_;
    if (reset) {
        bytesRead_ = 0;
    }
    // The count is unsigned but returned signed, so from 2147483648 bytes on it reads as negative.
    // Resetting regularly keeps it in range.
    return static_cast<std::int32_t>(count);
}

std::int32_t Socket::BytesWritten(bool reset) {
    const std::uint32_t count = bytesWritten_;
    if (reset) {
        bytesWritten_ = 0;
    }
    return static_cast<std::int32_t>(count);
}

std::int64_t Socket::Seek(std::int64_t offset, int) {
    // A socket has no position: an offset of 0 is accepted whatever the origin and returns 0, and
    // other offsets fail.
    if (offset == 0) {
        return 0;
    }
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

int Socket::Shutdown(int) {
    return 0;
}

// --- InetSocket ------------------------------------------------------------------------------

InetSocket::InetSocket() : InetSockImpl(INVALID_SOCKET) {}

InetSocket::~InetSocket() = default;

namespace {

int SetTimeoutOption(InetSockImpl& socket, int option, std::int32_t milliseconds) {
    // Winsock takes 0 to mean no time limit, so the values are shifted: -1 becomes 0 and waits for
    // ever, 0 becomes 1 ms as the shortest wait, and 250 stays 250.
    const DWORD value = milliseconds < 0 ? 0 : (milliseconds == 0 ? 1 : static_cast<DWORD>(milliseconds));
    return socket.SetOption(option, &value, sizeof value, SOL_SOCKET);
}

}  // namespace

int InetSocket::SetReadTimeout(std::int32_t milliseconds) {
    return SetTimeoutOption(*this, SO_RCVTIMEO, milliseconds);
}

int InetSocket::SetWriteTimeout(std::int32_t milliseconds) {
    return SetTimeoutOption(*this, SO_SNDTIMEO, milliseconds);
}

int InetSocket::Connect(const SocketAddr& address) {
    // The cast gives null for any other kind of address, which is refused before a handle is
    // created.
    const auto* inet = sorvan::CastTo<InetSocketAddr>(&address);
    if (inet == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return Connect(*inet, -1);
}

int InetSocket::Connect(const InetSocketAddr& address, std::int32_t timeout) {
    // A handle still held (connected, or left by a failed connect) must be closed first: Create
    // refuses it. The family follows the address: a socket made for IPv4 alone never reaches [::1].
    if (Create(SOCK_STREAM, address.IsIpv6() ? AF_INET6 : AF_INET) != 0) {
        return -1;
    }
    return ConnectTo(address, timeout);
}

int InetSocket::Shutdown(int how) {
    const HandleUse use(*this);
    const SOCKET socket = use.Socket();
    // With no socket there is nothing to shut down, and that counts as success. Shutting down does
    // not release the handle; Close is still needed.
    if (socket == INVALID_SOCKET) {
        return 0;
    }
    return shutdown(socket, how);
}

int InetSocket::Close() {
    return CloseHandle();
}

int InetSocket::Send(const void* data, std::int32_t count, std::int32_t) {
    // The last parameter is ignored. Time limits come from SetWriteTimeout and sendWait_, not from
    // the call.
    return SendData(data, count, 0);
}

int InetSocket::Recv(void* buffer, std::int32_t count, std::int32_t) {
    return ReceiveData(buffer, count, 0);
}

// --- process level ---------------------------------------------------------------------------

int WinSockStart(int major, int minor) {
    WSADATA data;
    // The version word has the major number in its low byte and the minor in its high byte: 2 and
    // 1 give 0x0102. WSAStartup returns its error directly, as WSAGetLastError can't be relied on
    // before a successful start.
    const int result = WSAStartup(static_cast<WORD>((major & 0xFF) | ((minor & 0xFF) << 8)), &data);
    if (result != 0) {
        SetLastError(static_cast<DWORD>(result));
        return -1;
    }
    return 0;
}

// Winsock counts its starts, so each successful WinSockStart needs one stop of its own.
int WinSockStop() {
    if (WSACleanup() != 0) {
        SetLastError(static_cast<DWORD>(WSAGetLastError()));
        return -1;
    }
    return 0;
}

// Looks up IPv4 addresses alone and takes the first one in the list. On failure the output is not
// touched.
int ResolveInetAddr(const char* host, InetAddr* out) {
    if (host == nullptr || out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(host, nullptr, &hints, &list);
    if (result != 0 || list == nullptr) {
        // Translates resolver codes into Winsock host errors, so that callers can tell an unknown
        // name from a lookup worth repeating. What remains, including a success with an empty
        // list, becomes WSANO_RECOVERY.
        SetLastError(static_cast<DWORD>(result == EAI_NONAME || result == EAI_NODATA ? WSAHOST_NOT_FOUND
                                        : result == EAI_AGAIN                        ? WSATRY_AGAIN
                                                                                     : WSANO_RECOVERY));
        return -1;
    }
    sockaddr_in address;
    // Copied out before the list is freed, since ai_addr points into memory the list owns.
    std::memcpy(&address, list->ai_addr, sizeof address);
    ::freeaddrinfo(list);
    // s_addr is in network byte order, unlike the host-order numbers that SetIpv4 takes.
    out->SetIpv4Network(address.sin_addr.s_addr);
    return 0;
}

}  // namespace sorvan
