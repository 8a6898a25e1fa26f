// Sockets as the program sees them: SOCKET values, closing one, and the host's name.
//
// A SOCKET is an unsigned integer as wide as a pointer, so the program's sentinels (INVALID_SOCKET
// and the values just below it) are plain integers. Here a socket is a descriptor of the C
// library. No start-up call is needed before these functions.
#pragma once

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
