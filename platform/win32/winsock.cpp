/*
 * Gives Winsock's calls over POSIX descriptors: a SOCKET is the descriptor's number, and an errno
 * is translated into the platform's code and left where WSAGetLastError reads it. A typical call
 * checks the SOCKET, then the pointers and lengths, calls the C library and translates the
 * outcome. An event is an eventfd together with the socket and mask WSAEventSelect stored in it;
 * WSAWaitForMultipleEvents polls both, and WSAEnumNetworkEvents polls the socket again to tell
 * what happened. Startups are counted, but the socket calls do not consult the count. A test can
 * replace the host name.
 */
#include "platform/win32/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/win32/error.h"

namespace {

// `active` is kept apart from `name` so that an override can also stand for a failure: active
// without a name makes CurrentHostName return nullopt. `mutex` guards both.
struct HostNameOverride {
    std::mutex mutex;
    bool active = false;
    std::optional<std::string> name;
};

// Built on first use, so it is ready whenever a caller comes, even during static initialization;
// the language makes that construction thread-safe.
HostNameOverride& Override() {
    static HostNameOverride instance;
    return instance;
}

// Returns SOCKET_ERROR so that a caller can set the error and leave in one statement. Functions
// that return a SOCKET drop the result and return INVALID_SOCKET themselves.
int FailWith(int error) {
    SetLastError(static_cast<DWORD>(error));
    return SOCKET_ERROR;
}

// The system's host name, or the one a test put in its place; nullopt when it cannot be had.
std::optional<std::string> CurrentHostName() {
    HostNameOverride& override = Override();
    {
        // The name is copied while the lock is held, because a ScopedHostName ending on another
        // thread resets it.
        std::lock_guard lock(override.mutex);
        if (override.active) {
            return override.name;
        }
    }
    utsname system{};
    if (::uname(&system) != 0) {
        return std::nullopt;
    }
    return std::string(system.nodename);
}

}  // namespace

// Socket errors share one value with the platform's other errors, so it has to be read before
// another call sets it.
int WSAGetLastError() {
    return static_cast<int>(GetLastError());
}

int closesocket(SOCKET socket) {
    // Values above INT_MAX, INVALID_SOCKET among them, cannot be descriptors and would change
    // their value in the cast below.
    if (socket > static_cast<SOCKET>(INT_MAX)) {
        return FailWith(WSAENOTSOCK);
    }
    const int descriptor = static_cast<int>(socket);
    struct stat status {};
    // Files, pipes and eventfds are numbered in the same table as sockets; without the type check
    // a wrong SOCKET would close one of those.
    if (::fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return FailWith(WSAENOTSOCK);
    }
    // A close alone does not wake a thread blocked in recv, accept or poll on this socket (the
    // platform's close does); shutting both directions down first does. It fails harmlessly on a
    // socket that is not connected.
    ::shutdown(descriptor, SHUT_RDWR);
    // The descriptor is released even when close reports an error, so there is nothing to retry.
    ::close(descriptor);
    return 0;
}

int gethostname(char* name, int nameLength) {
    if (name == nullptr || nameLength <= 0) {
        return FailWith(WSAEFAULT);
    }
    const std::optional<std::string> hostName = CurrentHostName();
    if (!hostName) {
        return FailWith(WSAENETDOWN);
    }
    // `>=` keeps room for the NUL: a name of 8 characters needs a buffer of 9. A name that does
    // not fit is refused, not cut, and nothing is written.
    if (hostName->size() >= static_cast<std::size_t>(nameLength)) {
        return FailWith(WSAEFAULT);
    }
    std::memcpy(name, hostName->c_str(), hostName->size() + 1);
    return 0;
}

namespace win32::test {

// A null `name` makes gethostname fail with WSAENETDOWN for as long as the object lives.
ScopedHostName::ScopedHostName(const char* name) {
    HostNameOverride& override = Override();
    std::lock_guard lock(override.mutex);
    override.active = true;
    override.name = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
}

// There is one slot and not a stack: the end of an object brings back the system's name, not that
// of an object around it.
ScopedHostName::~ScopedHostName() {
    HostNameOverride& override = Override();
    std::lock_guard lock(override.mutex);
    override.active = false;
    override.name.reset();
}

}  // namespace win32::test

// ---------------------------------------------------------------------------------------------
// Sockets over the C library's descriptors.

// The set state is an eventfd's counter (readable while set), so that a poll over sockets sees a
// WSASetEvent from another thread.
struct WSAEventObject {
    // Takes over `descriptor`, which the destructor closes; a copy would close it a second time,
    // hence no copying.
    explicit WSAEventObject(int descriptor) : setState(descriptor) {}
    ~WSAEventObject() { ::close(setState); }
    WSAEventObject(const WSAEventObject&) = delete;
    WSAEventObject& operator=(const WSAEventObject&) = delete;

    int setState;
    // The socket and FD_ mask from WSAEventSelect, INVALID_SOCKET and 0 when there are none. They
    // are atomic because one thread may select while another waits. The socket is not owned and
    // stays open when the event goes.
    std::atomic<SOCKET> socket{INVALID_SOCKET};
    std::atomic<long> events{0};
};

namespace {

// Startups that no WSACleanup has matched yet; does not go below 0.
std::atomic<int> startupCount{0};

// Reads errno, so it must come directly after the failed call, before another library call can
// change it.
int FailWithErrno() {
    return FailWith(WSAErrorOfErrno(errno));
}

// A descriptor from a SOCKET, or -1 (WSAENOTSOCK set) for a value no descriptor can have.
int DescriptorOf(SOCKET socket) {
    if (socket > static_cast<SOCKET>(INT_MAX)) {
        SetLastError(static_cast<DWORD>(WSAENOTSOCK));
        return -1;
    }
    return static_cast<int>(socket);
}

bool IsNonBlocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    // Flags that cannot be read count as a blocking socket.
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

// A send or receive that would block: on a blocking socket it ran out of its SO_RCVTIMEO or
// SO_SNDTIMEO time, which the platform reports as WSAETIMEDOUT.
int FailTransfer(int descriptor) {
    // Saved first, since the fcntl in IsNonBlocking may itself change errno.
    const int error = errno;
    // An expired timeout and a non-blocking socket that is not ready give the same errno; only the
    // socket's mode tells them apart.
    if ((error == EAGAIN || error == EWOULDBLOCK) && !IsNonBlocking(descriptor)) {
        return FailWith(WSAETIMEDOUT);
    }
    return FailWith(WSAErrorOfErrno(error));
}

// These options hold a DWORD of milliseconds on the platform and a timeval here, so setsockopt and
// getsockopt have to convert them.
bool IsTimeoutOption(int level, int name) {
    return level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO);
}

// Several FD_ bits fall on one poll event: data, a waiting connection and the peer's close all
// show as POLLIN. A mask of 0 gives 0, with which poll still reports errors and hang-ups.
short PollEventsOf(long networkEvents) {
    short events = 0;
    if ((networkEvents & (FD_READ | FD_ACCEPT | FD_CLOSE)) != 0) {
        events |= POLLIN;
    }
    if ((networkEvents & FD_OOB) != 0) {
        events |= POLLPRI;
    }
    if ((networkEvents & (FD_WRITE | FD_CONNECT)) != 0) {
        events |= POLLOUT;
    }
    return events;
}

// An empty range is no number, which is why `[::1]:` and `fe80::1%` are refused.
bool AllDigits(const char* begin, const char* end) {
    if (begin == end) {
        return false;
    }
    for (const char* p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// Decimal digits only, up to `limit`; false otherwise.
bool ParseDecimal(const char* begin, const char* end, unsigned long limit, unsigned long* value) {
    // Ten digits are enough for 4294967295 and keep the sum at 9999999999 or less, which a 64-bit
    // `unsigned long` holds, so the limit can wait until after the loop. Longer texts are refused
    // even when they only have leading zeros.
    if (!AllDigits(begin, end) || end - begin > 10) {
        return false;
    }
    unsigned long result = 0;
    for (const char* p = begin; p != end; ++p) {
        result = result * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (result > limit) {
        return false;
    }
    *value = result;
    return true;
}

// "address" or "address%scope".
bool ParseIpv6Text(const char* begin, const char* end, in6_addr* address, unsigned long* scope) {
    // Searches the range rather than up to a NUL: for a bracketed text `end` is the `]`, and the
    // string goes on after it.
    const char* percent =
        static_cast<const char*>(std::memchr(begin, '%', static_cast<std::size_t>(end - begin)));
    const char* addressEnd = percent != nullptr ? percent : end;
    *scope = 0;
    // The scope must be a number: `fe80::1%3` gives 3, while an interface name as in
    // `fe80::1%eth0` is refused.
    if (percent != nullptr && !ParseDecimal(percent + 1, end, 0xFFFFFFFFUL, scope)) {
        return false;
    }
    char text[INET6_ADDRSTRLEN];
    const std::size_t length = static_cast<std::size_t>(addressEnd - begin);
    // inet_pton needs a NUL-terminated text, hence the copy. INET6_ADDRSTRLEN has room for the
    // longest address and its NUL, so a part that does not fit is no address.
    if (length == 0 || length >= sizeof text) {
        return false;
    }
    std::memcpy(text, begin, length);
    text[length] = '\0';
    return ::inet_pton(AF_INET6, text, address) == 1;
}

}  // namespace

// A code without a case gives WSAEINVAL, and so does 0: callers must know that there was an error
// before they ask.
int WSAErrorOfErrno(int error) {
    switch (error) {
        case EINTR:
            return WSAEINTR;
        // A descriptor that is closed or was never opened is reported as a handle that is no
        // socket.
        case EBADF:
            return WSAENOTSOCK;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        // EWOULDBLOCK is the same number as EAGAIN on Linux, so a case of its own would not
        // compile.
        case EAGAIN:
            return WSAEWOULDBLOCK;
        // A non-blocking connect that has begun gives EINPROGRESS here, where Winsock's callers
        // expect WSAEWOULDBLOCK.
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EALREADY:
            return WSAEALREADY;
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ECONNABORTED:
            return WSAECONNABORTED;
        // Sending after the connection has gone gives EPIPE, which callers get as a reset like
        // ECONNRESET.
        case ECONNRESET:
        case EPIPE:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            return WSAEINVAL;
    }
}

void WSASetLastError(int error) {
    SetLastError(static_cast<DWORD>(error));
}

// Returns its error directly and leaves the last error alone, unlike the socket calls. Only a
// success is counted.
int WSAStartup(WORD versionRequested, WSADATA* data) {
    if (data == nullptr) {
        return WSAEFAULT;
    }
    // The low byte is the major version: 0x0101 asks for 1.1 and is refused, 0x0202 asks for 2.2.
    // A major version above 2 is answered with 2.2 as well.
    if ((versionRequested & 0xFF) < 2) {
        return WSAVERNOTSUPPORTED;
    }
    std::memset(data, 0, sizeof *data);
    data->wVersion = 0x0202;
    data->wHighVersion = 0x0202;
    std::snprintf(data->szDescription, sizeof data->szDescription, "%s", "POSIX sockets");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "%s", "Running");
    startupCount.fetch_add(1);
    return 0;
}

int WSACleanup() {
    int count = startupCount.load();
    // A failed exchange loads the current count into `count`, so the test is made again on the new
    // value. A plain test followed by a decrement would let two threads take the count below 0.
    while (count > 0 && !startupCount.compare_exchange_weak(count, count - 1)) {
    }
    // After an exchange `count` still holds the value before it, so the last cleanup, from 1 to 0,
    // passes this test.
    if (count <= 0) {
        return FailWith(WSANOTINITIALISED);
    }
    return 0;
}

SOCKET WSASocketA(int family, int type, int protocol, void* protocolInfo, unsigned int group, DWORD flags) {
    // Protocol records, groups and flags, WSA_FLAG_OVERLAPPED included, are refused rather than
    // ignored, so a caller does not count on something it did not get.
    if (protocolInfo != nullptr || group != 0 || flags != 0) {
        FailWith(WSAEINVAL);
        return INVALID_SOCKET;
    }
    // SOCK_CLOEXEC keeps a program started by this process from inheriting the socket and holding
    // the connection open.
    const int descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (descriptor < 0) {
        FailWithErrno();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(descriptor);
}

int connect(SOCKET socket, const sockaddr* name, int nameLength) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || nameLength <= 0) {
        return FailWith(WSAEFAULT);
    }
    // The C library's function has the same name and differs only in its parameter types: the
    // `int` descriptor and the socklen_t cast choose it, while the SOCKET itself with an `int`
    // length would call this function again. The same holds for the other calls here. An
    // interrupted connect is not repeated, because the attempt goes on by itself.
    if (::connect(descriptor, name, static_cast<socklen_t>(nameLength)) != 0) {
        return FailWithErrno();
    }
    return 0;
}

int bind(SOCKET socket, const sockaddr* name, int nameLength) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || nameLength <= 0) {
        return FailWith(WSAEFAULT);
    }
    if (::bind(descriptor, name, static_cast<socklen_t>(nameLength)) != 0) {
        return FailWithErrno();
    }
    return 0;
}

int listen(SOCKET socket, int backlog) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    if (::listen(descriptor, backlog) != 0) {
        return FailWithErrno();
    }
    return 0;
}

SOCKET accept(SOCKET socket, sockaddr* address, int* addressLength) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return INVALID_SOCKET;
    }
    // Both pointers or neither: a length without a buffer, or a buffer without its length, is
    // refused.
    if ((address == nullptr) != (addressLength == nullptr) ||
        (addressLength != nullptr && *addressLength < 0)) {
        FailWith(WSAEFAULT);
        return INVALID_SOCKET;
    }
    // A copy, since `*addressLength` must keep the buffer's size for the comparison after the
    // call.
    socklen_t length = addressLength != nullptr ? static_cast<socklen_t>(*addressLength) : 0;
    int accepted;
    do {
        // Flags do not pass from the listening socket on Linux, so SOCK_CLOEXEC is asked for
        // again, and the new socket starts out blocking. A signal only starts the wait anew.
        accepted = ::accept4(descriptor, address, addressLength != nullptr ? &length : nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
        FailWithErrno();
        return INVALID_SOCKET;
    }
    if (addressLength != nullptr) {
        // The C library reports the full size even when it cut the address to fit.
        *addressLength =
            static_cast<int>(std::min<socklen_t>(length, static_cast<socklen_t>(*addressLength)));
    }
    return static_cast<SOCKET>(accepted);
}

int send(SOCKET socket, const char* data, int length, int flags) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    // A negative length would become a huge size in the cast below. Null data goes with length 0
    // only.
    if (length < 0 || (data == nullptr && length > 0)) {
        return FailWith(WSAEFAULT);
    }
    ssize_t sent;
    do {
        // Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process; with it the call fails with EPIPE.
        sent = ::send(descriptor, static_cast<const void*>(data), static_cast<std::size_t>(length),
                      flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return FailTransfer(descriptor);
    }
    // May be less than `length`: a stream socket can take a part, and sending the rest is up to
    // the caller.
    return static_cast<int>(sent);
}

int recv(SOCKET socket, char* buffer, int length, int flags) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    if (length < 0 || (buffer == nullptr && length > 0)) {
        return FailWith(WSAEFAULT);
    }
    ssize_t received;
    do {
        received = ::recv(descriptor, static_cast<void*>(buffer), static_cast<std::size_t>(length), flags);
    } while (received < 0 && errno == EINTR);
    // Goes through FailTransfer so that an expired SO_RCVTIMEO becomes WSAETIMEDOUT and an empty
    // non-blocking socket WSAEWOULDBLOCK.
    if (received < 0) {
        return FailTransfer(descriptor);
    }
    // On a stream socket, 0 for a nonzero `length` means that the peer has finished sending; it is
    // not an error.
    return static_cast<int>(received);
}

int sendto(SOCKET socket, const char* data, int length, int flags, const sockaddr* to, int toLength) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    // A null `to` is for a connected socket; `toLength` is then ignored and 0 passed on.
    if (length < 0 || (data == nullptr && length > 0) || (to != nullptr && toLength <= 0)) {
        return FailWith(WSAEFAULT);
    }
    ssize_t sent;
    do {
        sent = ::sendto(descriptor, static_cast<const void*>(data), static_cast<std::size_t>(length),
                        flags | MSG_NOSIGNAL, to, static_cast<socklen_t>(to != nullptr ? toLength : 0));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return FailTransfer(descriptor);
    }
    return static_cast<int>(sent);
}

int recvfrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    if (length < 0 || (buffer == nullptr && length > 0) || (from == nullptr) != (fromLength == nullptr) ||
        (fromLength != nullptr && *fromLength < 0)) {
        return FailWith(WSAEFAULT);
    }
    // Comes back as the sender's full address size. With 16 bytes offered for a 28-byte IPv6
    // address, the smaller number, 16, is what the caller is told.
    socklen_t size = fromLength != nullptr ? static_cast<socklen_t>(*fromLength) : 0;
    ssize_t received;
    do {
        received = ::recvfrom(descriptor, static_cast<void*>(buffer), static_cast<std::size_t>(length), flags,
                              from, fromLength != nullptr ? &size : nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return FailTransfer(descriptor);
    }
    if (fromLength != nullptr) {
        *fromLength = static_cast<int>(std::min<socklen_t>(size, static_cast<socklen_t>(*fromLength)));
    }
    return static_cast<int>(received);
}

int shutdown(SOCKET socket, int how) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    int direction;
    // The directions are mapped by name, so an unknown `how` is refused before the C library sees
    // it.
    switch (how) {
        case SD_RECEIVE:
            direction = SHUT_RD;
            break;
        case SD_SEND:
            direction = SHUT_WR;
            break;
        case SD_BOTH:
            direction = SHUT_RDWR;
            break;
        default:
            return FailWith(WSAEINVAL);
    }
    if (::shutdown(descriptor, direction) != 0) {
        return FailWithErrno();
    }
    return 0;
}

int setsockopt(SOCKET socket, int level, int name, const char* value, int length) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    if (value == nullptr || length <= 0) {
        return FailWith(WSAEFAULT);
    }
    // Accepted without effect, whatever the value: by default Linux already refuses a second bind
    // to an address in use.
    if (level == SOL_SOCKET && name == SO_EXCLUSIVEADDRUSE) {
        return 0;
    }
    if (IsTimeoutOption(level, name)) {
        if (length < static_cast<int>(sizeof(DWORD))) {
            return FailWith(WSAEFAULT);
        }
        DWORD milliseconds;
        // Copied bytewise because a `char` pointer promises no alignment for a DWORD.
        std::memcpy(&milliseconds, value, sizeof milliseconds);
        timeval time{};
        // 1500 ms become 1 s and 500000 µs; the split keeps the microseconds below one million, as
        // a timeval requires. 0 means no time limit on both sides.
        time.tv_sec = static_cast<time_t>(milliseconds / 1000);
        time.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
        if (::setsockopt(descriptor, level, name, &time, sizeof time) != 0) {
            return FailWithErrno();
        }
        return 0;
    }
    if (::setsockopt(descriptor, level, name, static_cast<const void*>(value),
                     static_cast<socklen_t>(length)) != 0) {
        return FailWithErrno();
    }
    return 0;
}

int getsockopt(SOCKET socket, int level, int name, char* value, int* length) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    if (value == nullptr || length == nullptr || *length <= 0) {
        return FailWith(WSAEFAULT);
    }
    if (IsTimeoutOption(level, name)) {
        if (*length < static_cast<int>(sizeof(DWORD))) {
            return FailWith(WSAEFAULT);
        }
        timeval time{};
        socklen_t size = sizeof time;
        if (::getsockopt(descriptor, level, name, &time, &size) != 0) {
            return FailWithErrno();
        }
        // The way back: 1 s and 500000 µs give 1500 ms. Fractions of a millisecond are dropped.
        const DWORD milliseconds = static_cast<DWORD>(time.tv_sec * 1000 + time.tv_usec / 1000);
        std::memcpy(value, &milliseconds, sizeof milliseconds);
        *length = sizeof milliseconds;
        return 0;
    }
    socklen_t size = static_cast<socklen_t>(*length);
    if (::getsockopt(descriptor, level, name, static_cast<void*>(value), &size) != 0) {
        return FailWithErrno();
    }
    // The stored value is an errno, while callers compare it with WSA codes: a refused connect
    // must read WSAECONNREFUSED. 0, no error, is kept apart because WSAErrorOfErrno would make it
    // WSAEINVAL.
    if (level == SOL_SOCKET && name == SO_ERROR && size >= sizeof(int)) {
        int error;
        std::memcpy(&error, value, sizeof error);
        error = error != 0 ? WSAErrorOfErrno(error) : 0;
        std::memcpy(value, &error, sizeof error);
    }
    *length = static_cast<int>(size);
    return 0;
}

namespace {

// Shared by getsockname and getpeername, which hand in the C library's call. `*nameLength` is the
// buffer's size on entry and the address's size after a success; a failure leaves it as it was.
template <class Call>
int GetName(SOCKET socket, sockaddr* name, int* nameLength, Call call) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || nameLength == nullptr || *nameLength <= 0) {
        return FailWith(WSAEFAULT);
    }
    socklen_t size = static_cast<socklen_t>(*nameLength);
    if (call(descriptor, name, &size) != 0) {
        return FailWithErrno();
    }
    if (size > static_cast<socklen_t>(*nameLength)) {
        // The platform refuses a buffer too small rather than cutting the address.
        return FailWith(WSAEFAULT);
    }
    *nameLength = static_cast<int>(size);
    return 0;
}

}  // namespace

int getsockname(SOCKET socket, sockaddr* name, int* nameLength) {
    // The lambda settles which of the two functions named getsockname is meant; the bare name
    // could not be passed to a template parameter.
    return GetName(socket, name, nameLength,
                   [](int d, sockaddr* a, socklen_t* s) { return ::getsockname(d, a, s); });
}

int getpeername(SOCKET socket, sockaddr* name, int* nameLength) {
    return GetName(socket, name, nameLength,
                   [](int d, sockaddr* a, socklen_t* s) { return ::getpeername(d, a, s); });
}

int ioctlsocket(SOCKET socket, long command, u_long* argument) {
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    if (argument == nullptr) {
        return FailWith(WSAEFAULT);
    }
    // Switching between blocking and non-blocking is the one command offered.
    if (command != static_cast<long>(FIONBIO)) {
        return FailWith(WSAEINVAL);
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags == -1) {
        return FailWithErrno();
    }
    // F_SETFL replaces the status flags together, so the present ones are read first and only
    // O_NONBLOCK is changed. Any nonzero argument turns it on.
    const int wanted = *argument != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(descriptor, F_SETFL, wanted) == -1) {
        return FailWithErrno();
    }
    return 0;
}

WSAEVENT WSACreateEvent() {
    // The counter starts at 0, unset. EFD_NONBLOCK lets WSAResetEvent read an unset event, and
    // WSASetEvent write to a full one, without hanging.
    const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (descriptor == -1) {
        FailWithErrno();
        return WSA_INVALID_EVENT;
    }
    // With nothrow a failed allocation gives null instead of an exception that would skip the
    // close below; no object owns the descriptor yet at that point.
    WSAEVENT event = new (std::nothrow) WSAEventObject(descriptor);
    if (event == nullptr) {
        ::close(descriptor);
        FailWith(WSAENOBUFS);
    }
    return event;
}

BOOL WSACloseEvent(WSAEVENT event) {
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Closes the eventfd too, so no thread may still be waiting on the event or using it.
    delete event;
    return 1;
}

BOOL WSASetEvent(WSAEVENT event) {
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // An eventfd takes eight bytes and adds them to its counter, so setting twice gives 2, which
    // is still just "set".
    const std::uint64_t one = 1;
    // A counter that cannot take more is set already.
    if (::write(event->setState, &one, sizeof one) == -1 && errno != EAGAIN) {
        SetLastError(static_cast<DWORD>(WSAErrorOfErrno(errno)));
        return 0;
    }
    return 1;
}

BOOL WSAResetEvent(WSAEVENT event) {
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // One read takes the whole counter and leaves 0, so a single reset undoes any number of sets.
    std::uint64_t count = 0;
    // Non-blocking: reading an unset event fails with EAGAIN, which leaves it unset.
    (void)!::read(event->setState, &count, sizeof count);
    return 1;
}

// Only records the choice for later waits; a wait already running keeps the entries it has built.
// An event holds one socket, so selecting another replaces the first.
int WSAEventSelect(SOCKET socket, WSAEVENT event, long networkEvents) {
    if (DescriptorOf(socket) < 0) {
        return SOCKET_ERROR;
    }
    if (event == nullptr) {
        return FailWith(WSAEINVAL);
    }
    // A mask of 0 ends the association, and waits then look at the set state alone.
    event->socket.store(networkEvents != 0 ? socket : INVALID_SOCKET);
    event->events.store(networkEvents);
    return 0;
}

DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD milliseconds, BOOL) {
    // Waiting until all events are set is refused, so a return always stands for one event.
    if (count == 0 || count > WSA_MAXIMUM_WAIT_EVENTS || events == nullptr || waitAll != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WSA_WAIT_FAILED;
    }
    // Two entries an event: its set state, then its socket (-1, which poll skips, when none).
    pollfd entries[2 * WSA_MAXIMUM_WAIT_EVENTS];
    for (DWORD i = 0; i < count; ++i) {
        if (events[i] == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WSA_WAIT_FAILED;
        }
        entries[2 * i] = pollfd{events[i]->setState, POLLIN, 0};
        // Loaded once, so that the test and the descriptor agree even if another thread selects a
        // different socket in between.
        const SOCKET socket = events[i]->socket.load();
        const int descriptor = socket == INVALID_SOCKET ? -1 : DescriptorOf(socket);
        entries[2 * i + 1] = pollfd{descriptor, PollEventsOf(events[i]->events.load()), 0};
    }
    using Clock = std::chrono::steady_clock;
    const bool forever = milliseconds == WSA_INFINITE;
    // A fixed point in time, so that a signal or an early return does not start the whole wait
    // again.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    for (;;) {
        int wait = -1;
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // A remainder below 0 becomes 0, a poll that does not wait. A DWORD can ask for some
            // 49 days but INT_MAX milliseconds are some 24, so longer waits are made in pieces.
            wait = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        for (DWORD i = 0; i < 2 * count; ++i) {
            entries[i].revents = 0;
        }
        const int ready = ::poll(entries, 2 * count, wait);
        if (ready > 0) {
            // An error, a hang-up or a descriptor closed under the wait also end it: the call the
            // caller makes next reports what happened.
            for (DWORD i = 0; i < 2 * count; ++i) {
                if (entries[i].revents != 0) {
                    // Entries 2i and 2i + 1 belong to event i: a hit in entry 5 reports event 2.
                    // When several are ready, the lowest index is reported.
                    return WSA_WAIT_EVENT_0 + i / 2;
                }
            }
        }
        if (ready == 0) {
            // The remainder is cut to whole milliseconds, so poll can return just before the
            // deadline; the loop then goes round until it has passed.
            if (!forever && Clock::now() >= deadline) {
                return WSA_WAIT_TIMEOUT;
            }
            continue;
        }
        // EINTR falls through to the next round, which works out the remaining time again.
        if (ready < 0 && errno != EINTR) {
            SetLastError(static_cast<DWORD>(WSAErrorOfErrno(errno)));
            return WSA_WAIT_FAILED;
        }
    }
}

// Tells what holds for the socket at this moment; nothing is remembered from the wait. Every
// failure returns before the event is reset and before `networkEvents` is written.
int WSAEnumNetworkEvents(SOCKET socket, WSAEVENT event, LPWSANETWORKEVENTS networkEvents) {
    if (networkEvents == nullptr) {
        return FailWith(WSAEFAULT);
    }
    const int descriptor = DescriptorOf(socket);
    if (descriptor < 0) {
        return SOCKET_ERROR;
    }
    long selected = event != nullptr ? event->events.load() : 0;
    // Without an event, or with one whose mask is 0, these four kinds are let through the filter
    // at the end.
    if (selected == 0) {
        selected = FD_READ | FD_WRITE | FD_OOB | FD_CLOSE;
    }
    pollfd entry{descriptor, static_cast<short>(POLLIN | POLLPRI | POLLOUT | POLLRDHUP), 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return FailWithErrno();
    }
    // poll succeeds even for a closed descriptor and says so only in `revents`.
    if ((entry.revents & POLLNVAL) != 0) {
        return FailWith(WSAENOTSOCK);
    }
    // Empties the eventfd only. The socket's own readiness stays, so a new wait for FD_READ ends
    // at once while data is unread.
    if (event != nullptr) {
        (void)WSAResetEvent(event);
    }
    WSANETWORKEVENTS found{};
    // POLLIN stands for data as well as for the peer's end. Peeking at one byte tells them apart
    // and leaves the byte for the caller; MSG_DONTWAIT keeps a blocking socket from hanging if the
    // data has gone meanwhile.
    if ((entry.revents & POLLIN) != 0) {
        char byte = 0;
        const ssize_t peeked =
            ::recv(descriptor, static_cast<void*>(&byte), std::size_t{1}, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0) {
            found.lNetworkEvents |= FD_READ;
        } else if (peeked == 0) {
            found.lNetworkEvents |= FD_CLOSE;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            found.lNetworkEvents |= FD_CLOSE;
            found.iErrorCode[FD_CLOSE_BIT] = WSAErrorOfErrno(errno);
        }
    }
    // While data is unread the hang-up is held back, so the caller reads the rest first and a
    // later call reports the close.
    if ((entry.revents & (POLLERR | POLLHUP)) != 0 && (found.lNetworkEvents & FD_READ) == 0) {
        int error = 0;
        socklen_t length = sizeof error;
        (void)::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length);
        found.lNetworkEvents |= FD_CLOSE;
        // The peek above may already have taken the pending error, and SO_ERROR then reads 0; the
        // code stored there must stay.
        if (error != 0) {
            found.iErrorCode[FD_CLOSE_BIT] = WSAErrorOfErrno(error);
        }
    }
    if ((entry.revents & POLLPRI) != 0) {
        found.lNetworkEvents |= FD_OOB;
    }
    // poll can call a broken connection writable, because a send would fail at once instead of
    // waiting; that is not reported as FD_WRITE.
    if ((entry.revents & POLLOUT) != 0 && (entry.revents & (POLLERR | POLLHUP)) == 0) {
        found.lNetworkEvents |= FD_WRITE;
    }
    // Clears the bits not selected but leaves `iErrorCode` alone, so a code counts only together
    // with its bit.
    found.lNetworkEvents &= selected;
    *networkEvents = found;
    return 0;
}

// IPv4 text is an address alone and leaves the port 0. IPv6 text may be `::1`, `fe80::1%3`,
// `[::1]` or `[::1]:443`. When the buffer is too small, `*addressLength` receives the size needed.
int WSAStringToAddressA(char* text, int family, void* protocolInfo, sockaddr* address, int* addressLength) {
    if (text == nullptr || address == nullptr || addressLength == nullptr || protocolInfo != nullptr) {
        return FailWith(WSAEFAULT);
    }
    const char* end = text + std::strlen(text);
    if (family == AF_INET) {
        if (*addressLength < static_cast<int>(sizeof(sockaddr_in))) {
            *addressLength = sizeof(sockaddr_in);
            return FailWith(WSAEFAULT);
        }
        // The C library's parser accepts trailing blanks and whatever follows them.
        for (const char* p = text; p != end; ++p) {
            if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
                return FailWith(WSAEINVAL);
            }
        }
        in_addr value{};
        // inet_aton, unlike inet_pton, also takes the short forms: `127.1` is 127.0.0.1.
        if (text == end || ::inet_aton(text, &value) == 0) {
            return FailWith(WSAEINVAL);
        }
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_addr = value;
        // Built in a local record and copied whole, so a text that fails to parse leaves the
        // caller's buffer untouched.
        std::memcpy(address, &result, sizeof result);
        *addressLength = sizeof result;
        return 0;
    }
    if (family != AF_INET6) {
        return FailWith(WSAEINVAL);
    }
    if (*addressLength < static_cast<int>(sizeof(sockaddr_in6))) {
        *addressLength = sizeof(sockaddr_in6);
        return FailWith(WSAEFAULT);
    }
    sockaddr_in6 result{};
    result.sin6_family = AF_INET6;
    unsigned long scope = 0;
    unsigned long port = 0;
    // Brackets are what allow a port: in `[fe80::1%3]:443` the inner part gives the address and
    // scope 3, the rest port 443.
    if (*text == '[') {
        const char* close =
            static_cast<const char*>(std::memchr(text, ']', static_cast<std::size_t>(end - text)));
        if (close == nullptr || !ParseIpv6Text(text + 1, close, &result.sin6_addr, &scope)) {
            return FailWith(WSAEINVAL);
        }
        // After the bracket comes nothing or a colon and a port, so `[::1]443` and `[::1]:65536`
        // are refused.
        if (close + 1 != end && (close[1] != ':' || !ParseDecimal(close + 2, end, 65535, &port))) {
            return FailWith(WSAEINVAL);
        }
    } else if (!ParseIpv6Text(text, end, &result.sin6_addr, &scope)) {
        return FailWith(WSAEINVAL);
    }
    result.sin6_scope_id = static_cast<std::uint32_t>(scope);
    // The port is stored in network byte order, the scope in the machine's. Both were limited
    // while parsing, so the casts lose nothing.
    result.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(address, &result, sizeof result);
    *addressLength = sizeof result;
    return 0;
}

int WSAAddressToStringA(sockaddr* address, DWORD addressLength, void* protocolInfo, char* text,
                        DWORD* textLength) {
    if (address == nullptr || textLength == nullptr || protocolInfo != nullptr) {
        return FailWith(WSAEFAULT);
    }
    // The longest form, `[address%scope]:port`, adds at most 19 characters to the address: four
    // signs, ten digits of scope and five of port.
    char result[INET6_ADDRSTRLEN + 32];
    char bare[INET6_ADDRSTRLEN];
    // The length is checked together with the family, so the copy does not read past a short
    // address; such an address ends in WSAEINVAL.
    if (address->sa_family == AF_INET && addressLength >= sizeof(sockaddr_in)) {
        sockaddr_in ipv4;
        std::memcpy(&ipv4, address, sizeof ipv4);
        ::inet_ntop(AF_INET, &ipv4.sin_addr, bare, sizeof bare);
        // Port 0 counts as no port and is left out.
        if (ipv4.sin_port != 0) {
            std::snprintf(result, sizeof result, "%s:%u", bare, ntohs(ipv4.sin_port));
        } else {
            std::snprintf(result, sizeof result, "%s", bare);
        }
    } else if (address->sa_family == AF_INET6 && addressLength >= sizeof(sockaddr_in6)) {
        sockaddr_in6 ipv6;
        std::memcpy(&ipv6, address, sizeof ipv6);
        ::inet_ntop(AF_INET6, &ipv6.sin6_addr, bare, sizeof bare);
        char scoped[sizeof bare + 12];
        if (ipv6.sin6_scope_id != 0) {
            std::snprintf(scoped, sizeof scoped, "%s%%%u", bare, ipv6.sin6_scope_id);
        } else {
            std::snprintf(scoped, sizeof scoped, "%s", bare);
        }
        if (ipv6.sin6_port != 0) {
            // The brackets keep the port apart from the address's own colons: `::1:443` would read
            // as a different address.
            std::snprintf(result, sizeof result, "[%s]:%u", scoped, ntohs(ipv6.sin6_port));
        } else {
            std::snprintf(result, sizeof result, "%s", scoped);
        }
    } else {
        return FailWith(WSAEINVAL);
    }
    const DWORD needed = static_cast<DWORD>(std::strlen(result) + 1);
    if (text == nullptr || *textLength < needed) {
        *textLength = needed;
        return FailWith(WSAEFAULT);
    }
    std::memcpy(text, result, needed);
    *textLength = needed;
    return 0;
}
