// Socket addresses: the abstract SocketAddr and the Internet one, an address with a port.
//
// Texts: "10.1.2.3:143" (the port also in hexadecimal after 0x or in octal after a leading 0),
// "fe80::1%4:993" or "[fe80::1%4]:993" (scope id and port decimal).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/base/core/castable.h"
#include "lib/base/net/inet_addr.h"

namespace sorvan {

// What Kind() answers for the addresses and sockets: the abstract classes and the internet
// (IPv4 and IPv6) ones, a listening socket's kind having bit 0 set. Compare orders addresses of
// different kinds by these numbers.
enum class NetKind : int {
    kAbstract = 0,
    kAbstractListening = 1,
    kInet = 4,
    kInetListening = 5,
};

class SocketAddr : public virtual ACastable {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<SocketAddr>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<SocketAddr>(this, id); }

    // Kinds first (this kind minus the other's), then the values; negative, zero or positive.
    virtual int Compare(const SocketAddr& other) const = 0;
    ~SocketAddr() override = default;
    // The text into `buffer` of `length` bytes, returning the buffer; when the buffer is null or
    // the text does not fit, the object's cached text.
    virtual const char* ToString(char* buffer, std::size_t length) = 0;
    virtual void Assign(const SocketAddr& other) = 0;
    // Last error 0 on success, ERROR_BAD_ARGUMENTS on failure (the address is then unchanged).
    virtual void FromString(const char* text) = 0;
    virtual bool Equals(const SocketAddr& other) const = 0;
    virtual bool NotEquals(const SocketAddr& other) const { return !Equals(other); }
    virtual NetKind Kind() const { return NetKind::kAbstract; }
};

class InetSocketAddr : public SocketAddr {
public:
    // Room for any text ToString makes, terminator included.
    static constexpr std::size_t kTextSize = 64;

    // 0.0.0.0, port 0.
    InetSocketAddr();
    InetSocketAddr(const InetAddr& address, std::uint16_t port);
    InetSocketAddr(const InetSocketAddr& other);
    InetSocketAddr& operator=(const InetSocketAddr& other);
    ~InetSocketAddr() override = default;

    static ClassIdentifier ClassId() { return ClassIdOf<InetSocketAddr>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<InetSocketAddr, SocketAddr>(this, id); }

    int Compare(const SocketAddr& other) const override;
    const char* ToString(char* buffer, std::size_t length) override;
    void Assign(const SocketAddr& other) override;
    void FromString(const char* text) override;
    // Same family, address and port.
    bool Equals(const SocketAddr& other) const override;
    NetKind Kind() const override { return NetKind::kInet; }

    // The text of address and port in base 8, 16 or decimal (IPv6 always as ToString makes it)
    // into `buffer` of `length` bytes: the length plus one, or -1 with ERROR_BAD_ARGUMENTS when
    // it does not fit.
    [[nodiscard]] int ToText(char* buffer, std::size_t length, int base);

    const InetAddr& Address() const { return address_; }
    void SetAddress(const InetAddr& address);
    std::uint16_t Port() const { return port_; }
    void SetPort(std::uint16_t port);
    bool IsIpv6() const { return address_.IsIpv6(); }
    std::uint32_t ScopeId() const { return address_.ScopeId(); }
    void SetIpv4(std::uint32_t hostOrder);
    void SetIpv6(const std::uint8_t* bytes, std::uint32_t scopeId);
    // The IPv6 address text without port or scope, as a new string; null for IPv4.
    std::unique_ptr<char[]> Ipv6Text() const;

    // The address first, decided by this address's family; the ports only when both addresses
    // are of one family and equal.
    bool Less(const InetSocketAddr& other) const { return Order(other) < 0; }
    bool Greater(const InetSocketAddr& other) const { return Order(other) > 0; }
    bool LessOrEqual(const InetSocketAddr& other) const { return Order(other) <= 0; }
    bool GreaterOrEqual(const InetSocketAddr& other) const { return Order(other) >= 0; }

    sockaddr_in ToSockaddrIn() const;
    sockaddr_in6 ToSockaddrIn6() const;
    void FromSockaddrIn(const sockaddr_in& address);
    void FromSockaddrIn6(const sockaddr_in6& address);

private:
    int Order(const InetSocketAddr& other) const;
    bool MakeText(char* buffer, std::size_t length, int base);

    InetAddr address_;
    std::uint16_t port_ = 0;
    std::unique_ptr<char[]> text_;
};

// Parses "host:port" as InetSocketAddr::FromString does; 0, or -1 with ERROR_BAD_ARGUMENTS and
// `out` unchanged.
[[nodiscard]] int ParseInetSocketAddr(const char* text, InetSocketAddr* out);

}  // namespace sorvan
