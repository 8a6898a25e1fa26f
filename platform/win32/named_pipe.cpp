/*
 * Carries one-way messages between processes of one user over Unix sockets that keep message
 * bounds. A pipe name is hashed to a socket path in a private folder; creating the pipe binds and
 * listens there, and a writer connects to the same path. The server then cycles through Connect,
 * Read and Disconnect, holding one client at a time, and both its waits go through WaitReadable,
 * which the stop event can end. Each side checks its peer's user before it reads or sends. The
 * reason for a failure is left in the last error.
 */
#include "platform/win32/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/win32/error.h"
#include "platform/win32/event_watch_internal.h"
#include "platform/win32/file.h"
#include "platform/win32/last_error_internal.h"
#include "platform/win32/named_pipe_internal.h"
#include "platform/win32/runtime_folder_internal.h"

namespace win32 {

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// 64-bit FNV-1a: names of different pipes get different files with overwhelming odds.
std::uint64_t HashName(std::string_view name) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        // Where char is signed, a byte such as 0xE9 would otherwise be sign-extended and flip the
        // upper 56 bits as well, so the file name would depend on the platform.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The user's folder of pipe sockets, made when missing; "" with the last error.
std::string UserFolder() {
    const std::string folder = RuntimeFolder();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return {};
    }
    // Another user could have made the folder first (in /tmp) or put a link there: a socket in it
    // would be theirs to replace, and they would read our messages.
    struct stat status;
    // lstat does not follow links, so a link shows up as one and fails the directory test even
    // when it points to a good folder.
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    // 077 picks the rights of group and others: 0755 leaves 055 and is narrowed, 0700 leaves 0 and
    // passes.
    if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    return folder;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The terminating zero has to fit too: with the 108 bytes of sun_path the longest path is 107
    // characters.
    if (path.size() >= sizeof address->sun_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool PeerIsUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel records these credentials when the peer connects or listens, so the check works
    // from both ends.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == ::geteuid();
}

// Waits until `fd` is readable, the stop event is set or `milliseconds` pass (-1: no limit).
// 1 readable, 0 timeout, -1 stopped or failed (last error set).
int WaitReadable(int fd, HANDLE stopEvent, int milliseconds) {
    int wake = -1;
    if (stopEvent != nullptr) {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        const int state = WatchEvent(stopEvent, wake);
        // A positive state is an event already set: the watch is taken back and no wait begins. A
        // negative one returns without unwatching.
        if (state != 0) {
            if (state > 0) {
                UnwatchEvent(stopEvent, wake);
                SetLastError(ERROR_OPERATION_ABORTED);
            }
            ::close(wake);
            return -1;
        }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // Fixed before the loop, so that a signal interrupting poll does not start the time anew. With
    // -1 it is never consulted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    int result = -1;
    for (;;) {
        int slice = -1;
        if (milliseconds >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast cuts fractions: with 0.6 ms left the slice is 0 and poll looks once more
            // without waiting.
            slice = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = ::poll(fds, wake >= 0 ? 2 : 1, slice);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else if (ready > 0 && wake >= 0 && (fds[1].revents & POLLIN) != 0) {
            // The stop is tested first, so it wins when a message or writer is ready as well.
            SetLastError(ERROR_OPERATION_ABORTED);
        } else if (ready > 0) {
            // Hang-up and error count as readable, since the accept or recv that follows reports
            // them.
            result = 1;
        } else {
            result = 0;
        }
        break;
    }
    if (wake >= 0) {
        // Unwatched before closing: the number could be reused at once, and a later signal would
        // go to a stranger's descriptor.
        UnwatchEvent(stopEvent, wake);
        ::close(wake);
    }
    return result;
}

// The reading end: owns the listening socket, its file and at most one client, with client_ at -1
// when there is none. The stop event is only borrowed and not closed here.
class PipeServer final : public PipeEnd {
public:
    PipeServer(int listener, std::string path, dev_t device, ino_t inode)
        : listener_(listener), path_(std::move(path)), device_(device), inode_(inode) {}
    ~PipeServer() override {
        Drop();
        ::close(listener_);
        // Only our own socket file goes: a server that replaced it keeps its name.
        struct stat status;
        if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
            ::unlink(path_.c_str());
        }
    }

    void SetStopEvent(HANDLE event) { stopEvent_ = event; }

    BOOL Connect() {
        if (client_ >= 0) {
            return Fail(ERROR_PIPE_CONNECTED);
        }
        for (;;) {
            if (WaitReadable(listener_, stopEvent_, -1) != 1) {
                return FALSE;
            }
            // The listener does not block, so a writer that vanished after poll gives an error and
            // a new wait instead of a hang. On Linux the accepted socket does not inherit this,
            // which is why Read passes MSG_DONTWAIT.
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
                    continue;
                }
                return Fail(ERROR_INVALID_HANDLE);
            }
            if (!PeerIsUser(client)) {
                ::close(client);  // another user's process: never read
                continue;
            }
            client_ = client;
            return TRUE;
        }
    }

    BOOL Disconnect() {
        if (client_ < 0) {
            return Fail(ERROR_PIPE_NOT_CONNECTED);
        }
        Drop();
        return TRUE;
    }

    BOOL Read(void* buffer, DWORD size, DWORD* read) override {
        if (client_ < 0) {
            return Fail(ERROR_PIPE_NOT_CONNECTED);
        }
        const int ready = WaitReadable(client_, stopEvent_, static_cast<int>(kPipeReadMilliseconds));
        if (ready == 0) {
            return Fail(ERROR_TIMEOUT);
        }
        if (ready < 0) {
            return FALSE;
        }
        ssize_t got;
        do {
            // MSG_TRUNC gives the message's whole length: a longer one is dropped, not cut.
            got = ::recv(client_, buffer, size, MSG_TRUNC | MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return Fail(errno == EAGAIN ? ERROR_TIMEOUT : ERROR_BROKEN_PIPE);
        }
        // Example: a 1029-byte message into a 1028-byte buffer gives got = 1029. The buffer
        // already holds the first 1028 bytes by then, but *read is left alone.
        if (static_cast<std::uint64_t>(got) > size) {
            return Fail(ERROR_MORE_DATA);
        }
        *read = static_cast<DWORD>(got);
        return TRUE;
    }

    BOOL Write(const void*, DWORD, DWORD*) override { return Fail(ERROR_ACCESS_DENIED); }

private:
    void Drop() {
        if (client_ >= 0) {
            ::close(client_);
            client_ = -1;
        }
    }

    const int listener_;
    const std::string path_;
    const dev_t device_;
    const ino_t inode_;
    int client_ = -1;
    HANDLE stopEvent_ = nullptr;
};

class PipeWriter final : public PipeEnd {
public:
    explicit PipeWriter(int fd) : fd_(fd) {}
    ~PipeWriter() override { ::close(fd_); }

    BOOL Read(void*, DWORD, DWORD*) override { return Fail(ERROR_ACCESS_DENIED); }

    BOOL Write(const void* buffer, DWORD size, DWORD* written) override {
        ssize_t put;
        do {
            // Without MSG_NOSIGNAL a send to a server that has gone would raise SIGPIPE, which
            // ends the process by default.
            put = ::send(fd_, buffer, size, MSG_NOSIGNAL);
        } while (put < 0 && errno == EINTR);
        if (put < 0) {
            // A send that hits the timeout set in OpenPipeWriter fails with EAGAIN and lands in
            // ERROR_NO_DATA, like a lost server.
            return Fail(errno == EMSGSIZE ? ERROR_MORE_DATA : ERROR_NO_DATA);
        }
        *written = static_cast<DWORD>(put);
        return TRUE;
    }

private:
    const int fd_;
};

PipeServer* ServerFromHandle(HANDLE handle) {
    KernelObject* object = ObjectFromHandle(handle);
    auto* server = dynamic_cast<PipeServer*>(object);
    // A null object keeps whatever last error ObjectFromHandle left; only a handle of another kind
    // is reported here.
    if (object != nullptr && server == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return server;
}

// Binds a listening socket at `path`, replacing a socket that no server listens on.
int Listen(const std::string& path, dev_t* device, ino_t* inode) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        return -1;
    }
    // The first round may find a dead server's file and remove it, the second then binds. If the
    // name is taken again in between, the result is ERROR_PIPE_BUSY.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
            return -1;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            struct stat status;
            // bind made the file; its device and inode are kept so that the destructor can tell it
            // from a successor at the same path.
            if (::listen(fd, kPipeBacklog) != 0 || ::lstat(path.c_str(), &status) != 0) {
                ::close(fd);
                SetLastError(ERROR_ACCESS_DENIED);
                return -1;
            }
            *device = status.st_dev;
            *inode = status.st_ino;
            return fd;
        }
        // Saved because close may change errno.
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE) {
            SetLastError(ERROR_ACCESS_DENIED);
            return -1;
        }
        // A live server answers (or has a full backlog); a dead one's file refuses.
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool live = probe >= 0 && (::connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                                   sizeof address) == 0 ||
                                         errno == EAGAIN);
        if (probe >= 0) {
            ::close(probe);
        }
        struct stat status;
        // Only a socket is ever removed: another kind of file at the path stays and the name
        // counts as busy.
        if (live || ::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
            SetLastError(ERROR_PIPE_BUSY);
            return -1;
        }
        ::unlink(path.c_str());
    }
    SetLastError(ERROR_PIPE_BUSY);
    return -1;
}

}  // namespace

bool IsPipeName(std::string_view name) {
    // The size is tested first, which keeps the comparison inside the view; the prefix has 9
    // characters and matches in either case.
    return name.size() > kPipePrefix.size() &&
           ::strncasecmp(name.data(), kPipePrefix.data(), kPipePrefix.size()) == 0;
}

std::string PipeSocketPath(std::string_view name) {
    if (!IsPipeName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return {};
    }
    std::string folder = UserFolder();
    if (folder.empty()) {
        return {};
    }
    char file[32];
    // Slash, 16 hex digits and ".pipe" make 22 characters whatever the name, so only the folder's
    // length matters below: 85 characters still fit (107 in all), 86 do not.
    std::snprintf(file, sizeof file, "/%016llx.pipe", static_cast<unsigned long long>(HashName(name)));
    std::string path = folder + file;
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return {};
    }
    return path;
}

PipeEnd* PipeFromHandle(HANDLE handle) {
    // Neither value points to an object, so both are sorted out before the handle is dereferenced.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    auto* object = static_cast<KernelObject*>(handle);
    return object->IsValid() ? dynamic_cast<PipeEnd*>(object) : nullptr;
}

HANDLE OpenPipeWriter(const char* name, DWORD desiredAccess, DWORD creationDisposition) {
    if (creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);  // the pipes are inbound: a writer reads nothing
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = PipeSocketPath(name);
    sockaddr_un address;
    if (path.empty() || !FillAddress(path, &address)) {
        return INVALID_HANDLE_VALUE;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    // A full backlog refuses at once (EAGAIN): try again for a short while, then give up, so that
    // a writer never hangs on a server that stopped reading.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPipeConnectMilliseconds);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN) {
            ::close(fd);
            // No file and a file nobody listens on both mean that there is no server.
            SetLastError(error == ENOENT || error == ECONNREFUSED ? ERROR_FILE_NOT_FOUND
                                                                  : ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // Tested after the attempt, so connect is tried at least once; with 2 ms sleeps that makes
        // about 50 tries at most.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            SetLastError(ERROR_PIPE_BUSY);
            return INVALID_HANDLE_VALUE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!PeerIsUser(fd)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Sends block no longer than a connect may: each writer has its own queue at the server, so
    // only a server that ran out of memory makes one wait.
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // 100 ms become 100000 microseconds. tv_usec has to stay below one million, so a limit of a
    // second or more would need tv_sec.
    timeval timeout{0, static_cast<suseconds_t>(kPipeConnectMilliseconds * 1000)};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SetLastError(NO_ERROR);
    return (new PipeWriter(fd))->ToHandle();
}

BOOL SetNamedPipeStopEvent(HANDLE pipe, HANDLE event) {
    PipeServer* server = ServerFromHandle(pipe);
    if (server == nullptr) {
        return FALSE;
    }
    server->SetStopEvent(event);
    return TRUE;
}

}  // namespace win32

HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD /*outBufferSize*/, DWORD /*inBufferSize*/, DWORD /*defaultTimeOut*/,
                        void* securityAttributes) {
    if (name == nullptr || securityAttributes != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Only the message bit of pipeMode is looked at: 4 | 2 | 0 | 8 = 14 passes, and the read mode
    // and remote flags change nothing.
    if (openMode != PIPE_ACCESS_INBOUND || (pipeMode & PIPE_TYPE_MESSAGE) == 0 || maxInstances != 1) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = win32::PipeSocketPath(name);
    if (path.empty()) {
        return INVALID_HANDLE_VALUE;
    }
    dev_t device = 0;
    ino_t inode = 0;
    const int listener = win32::Listen(path, &device, &inode);
    if (listener < 0) {
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(NO_ERROR);
    return (new win32::PipeServer(listener, path, device, inode))->ToHandle();
}

BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped) {
    win32::PipeServer* server = win32::ServerFromHandle(pipe);
    if (server == nullptr) {
        return FALSE;
    }
    if (overlapped != nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    return server->Connect();
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    win32::PipeServer* server = win32::ServerFromHandle(pipe);
    return server != nullptr ? server->Disconnect() : FALSE;
}
