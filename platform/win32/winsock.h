// Sockets as the program sees them: SOCKET values, closing one, and the host's name.
//
// A SOCKET is an unsigned integer as wide as a pointer, so the program's sentinels (INVALID_SOCKET
// and the values just below it) are plain integers. Here a socket is a descriptor of the C
// library. No start-up call is needed before these functions.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/win32/types.h"

using SOCKET = std::uintptr_t;

inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAENETDOWN = 10050;

// The calling thread's last error, which the socket calls set as every other call does.
int WSAGetLastError();

// 0 when the socket is closed; SOCKET_ERROR with WSAENOTSOCK for a value that is not an open
// socket, which is then left alone.
int closesocket(SOCKET socket);

// Copies the host's name with its terminator into `name`. The int length tells it apart from the
// C library's own gethostname, which takes a size_t. 0, or SOCKET_ERROR with WSAEFAULT
// when `name` is null or `nameLength` bytes cannot hold the name and its terminator.
int gethostname(char* name, int nameLength);

// The calls below keep the platform's names and signatures; where the C library has a call of the
// same name, the SOCKET argument makes ours the overload a SOCKET caller gets. Failures set the
// thread's last error to a WSA code (the C library's errno translated). Sends never raise
// SIGPIPE: a closed peer is an error of the send.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// Exclusive use is what a Linux bind gives without SO_REUSEADDR; the option is accepted and kept.
inline constexpr int SO_EXCLUSIVEADDRUSE = ~SO_REUSEADDR;

// The C library's errno as the WSA code the platform reports for it.
int WSAErrorOfErrno(int error);
void WSASetLastError(int error);

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};

// Counted, as the platform counts them; nothing else needs starting here. Versions below 2.0
// fail with WSAVERNOTSUPPORTED (returned, not stored).
int WSAStartup(WORD versionRequested, WSADATA* data);
// SOCKET_ERROR with WSANOTINITIALISED when there was no matching WSAStartup.
int WSACleanup();

// socket() under the platform's other name, for the C library's own socket() cannot be
// overloaded on its result. `protocolInfo`, `group` and `flags` must be null and 0.
SOCKET WSASocketA(int family, int type, int protocol, void* protocolInfo, unsigned int group, DWORD flags);

int connect(SOCKET socket, const sockaddr* name, int nameLength);
int bind(SOCKET socket, const sockaddr* name, int nameLength);
int listen(SOCKET socket, int backlog);
SOCKET accept(SOCKET socket, sockaddr* address, int* addressLength);
int send(SOCKET socket, const char* data, int length, int flags);
int recv(SOCKET socket, char* buffer, int length, int flags);
int sendto(SOCKET socket, const char* data, int length, int flags, const sockaddr* to, int toLength);
int recvfrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
int shutdown(SOCKET socket, int how);
// SO_RCVTIMEO and SO_SNDTIMEO take a DWORD of milliseconds (0: none), as on the platform. A send
// or receive that runs out of that time on a blocking socket fails with WSAETIMEDOUT.
int setsockopt(SOCKET socket, int level, int name, const char* value, int length);
int getsockopt(SOCKET socket, int level, int name, char* value, int* length);
int getsockname(SOCKET socket, sockaddr* name, int* nameLength);
int getpeername(SOCKET socket, sockaddr* name, int* nameLength);
// FIONBIO only: *argument non-zero makes the socket non-blocking.
int ioctlsocket(SOCKET socket, long command, u_long* argument);

// Network events. An event object is set by WSASetEvent (and stays set until WSAResetEvent) or,
// while a socket is selected on it, by that socket's condition: waiting polls the socket for the
// selected events, so a socket event is signalled while the condition holds rather than once per
// edge.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;
inline constexpr int FD_READ_BIT = 0;
inline constexpr int FD_WRITE_BIT = 1;
inline constexpr int FD_OOB_BIT = 2;
inline constexpr int FD_ACCEPT_BIT = 3;
inline constexpr int FD_CONNECT_BIT = 4;
inline constexpr int FD_CLOSE_BIT = 5;
inline constexpr int FD_MAX_EVENTS = 10;

struct WSANETWORKEVENTS {
    long lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};
using LPWSANETWORKEVENTS = WSANETWORKEVENTS*;

struct WSAEventObject;
using WSAEVENT = WSAEventObject*;
inline const WSAEVENT WSA_INVALID_EVENT = nullptr;
inline constexpr DWORD WSA_MAXIMUM_WAIT_EVENTS = 64;
inline constexpr DWORD WSA_WAIT_EVENT_0 = 0;
inline constexpr DWORD WSA_WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD WSA_WAIT_TIMEOUT = 258;
inline constexpr DWORD WSA_INFINITE = 0xFFFFFFFF;

// A manual-reset event, not set; WSA_INVALID_EVENT when the system has no descriptor for it.
WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT event);
// Set and reset may come from any thread, also while another waits on the event.
BOOL WSASetEvent(WSAEVENT event);
BOOL WSAResetEvent(WSAEVENT event);
// Selecting no events (0) detaches the event from the socket.
int WSAEventSelect(SOCKET socket, WSAEVENT event, long networkEvents);
// Any one of 1 to WSA_MAXIMUM_WAIT_EVENTS events (waitAll must be FALSE): WSA_WAIT_EVENT_0 plus
// the lowest index that is set or whose socket is ready for a selected event, has an error or
// was shut down; WSA_WAIT_TIMEOUT after `milliseconds`; WSA_WAIT_FAILED (with
// ERROR_INVALID_PARAMETER) for a bad count, a null event or waitAll, or with the poll's error.
DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable);
// What the socket has for the events selected on `event` (all of FD_READ, FD_WRITE, FD_OOB and
// FD_CLOSE when `event` is null or selects nothing), looked at now: FD_READ when bytes wait,
// FD_CLOSE when the peer closed (error 0) or the connection failed (its WSA code in
// iErrorCode[FD_CLOSE_BIT]), FD_WRITE when a send would not block, FD_OOB for urgent data.
// `event`, when given, is reset. SOCKET_ERROR with WSAEFAULT without an output, WSAENOTSOCK for
// a value that is no socket.
int WSAEnumNetworkEvents(SOCKET socket, WSAEVENT event, LPWSANETWORKEVENTS networkEvents);

// Numeric address texts. AF_INET takes the classic forms (1 to 4 parts, octal and hexadecimal);
// AF_INET6 takes an address with an optional numeric "%scope", or either in brackets followed by
// an optional ":port". The port of a bracketed form goes into the result. WSAEINVAL on failure.
int WSAStringToAddressA(char* text, int family, void* protocolInfo, sockaddr* address, int* addressLength);
// The address (and scope and port when not 0) as text; *textLength is the room in `text` and
// becomes the length with the terminator. WSAEFAULT when it does not fit, WSAEINVAL for a bad
// address.
int WSAAddressToStringA(sockaddr* address, DWORD addressLength, void* protocolInfo, char* text,
                        DWORD* textLength);

namespace win32::test {

// While it lives, gethostname reports `name` instead of the system's, or fails with WSAENETDOWN
// when `name` is null. Process-wide, as the host name is; one at a time.
class ScopedHostName {
public:
    explicit ScopedHostName(const char* name);
    ScopedHostName(const ScopedHostName&) = delete;
    ScopedHostName& operator=(const ScopedHostName&) = delete;
    ~ScopedHostName();
};

}  // namespace win32::test
