#include "platform/win32/winsock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/win32/error.h"

namespace {

struct HostNameOverride {
    std::mutex mutex;
    bool active = false;
    std::optional<std::string> name;
};

HostNameOverride& Override() {
    static HostNameOverride instance;
    return instance;
}

int FailWith(int error) {
    SetLastError(static_cast<DWORD>(error));
    return SOCKET_ERROR;
}

// The system's host name, or the one a test put in its place; nullopt when it cannot be had.
std::optional<std::string> CurrentHostName() {
    HostNameOverride& override = Override();
    {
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

int WSAGetLastError() {
    return static_cast<int>(GetLastError());
}

int closesocket(SOCKET socket) {
    if (socket > static_cast<SOCKET>(INT_MAX)) {
        return FailWith(WSAENOTSOCK);
    }
    const int descriptor = static_cast<int>(socket);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return FailWith(WSAENOTSOCK);
    }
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
    if (hostName->size() >= static_cast<std::size_t>(nameLength)) {
        return FailWith(WSAEFAULT);
    }
    std::memcpy(name, hostName->c_str(), hostName->size() + 1);
    return 0;
}

namespace win32::test {

ScopedHostName::ScopedHostName(const char* name) {
    HostNameOverride& override = Override();
    std::lock_guard lock(override.mutex);
    override.active = true;
    override.name = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
}

ScopedHostName::~ScopedHostName() {
    HostNameOverride& override = Override();
    std::lock_guard lock(override.mutex);
    override.active = false;
    override.name.reset();
}

}  // namespace win32::test
