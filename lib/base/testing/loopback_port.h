// Test support: loopback ports for a server to bind, and ports held that refuse connections or
// never answer them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace sorvan::testing {

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be found.
inline std::uint16_t FreeLoopbackPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(probe);
    return port;
}

// A loopback port held while the object lives, nobody else's meanwhile. With no backlog it
// refuses every connection (bound, never listening); with one it listens and never accepts: the
// system completes the TCP handshake, then nothing ever answers. A port bound and let go at once
// will not do for either: a server of a test running beside may bind it in between, and the
// connect meant to fail becomes a stray client of that server.
class HeldLoopbackPort {
public:
    static constexpr int kRefusing = 0;

    explicit HeldLoopbackPort(int backlog) {
        descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (descriptor_ >= 0 &&
            ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            (backlog == kRefusing || ::listen(descriptor_, backlog) == 0) &&
            ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    HeldLoopbackPort(const HeldLoopbackPort&) = delete;
    HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
    ~HeldLoopbackPort() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }

    // 0 when no port could be bound.
    std::uint16_t Port() const { return port_; }
    // The socket itself: a listener (a backlog given) accepts on it.
    int Descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace sorvan::testing
