/*
 * Turns Internet addresses with a port into text and back, compares them, and converts them to and
 * from the system's sockaddr structures. Parsing runs through ParseInetSocketAddr, which tries the
 * IPv6 form, then the IPv4 form, on a temporary object and assigns the result only on success.
 * Text is built in MakeText; ToString can keep a copy of it in the object, and each member that
 * changes the address or port drops that copy so that it cannot name an old value.
 */
#include "lib/base/net/inet_socket_addr.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/error.h"
#include "platform/win32/winsock.h"

namespace sorvan {

namespace {

// Decimal digits only, at most `limit`.
bool ParseDecimal(const char* begin, const char* end, unsigned long limit, unsigned long* value) {
    // Ten digits are enough for 4294967295, the largest limit passed here. Leading zeros count
    // too, so an eleven-digit 00000000001 is refused.
    if (begin == end || end - begin > 10) {
        return false;
    }
    unsigned long result = 0;
    for (const char* p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        result = result * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (result > limit) {
        return false;
    }
    *value = result;
    return true;
}

// "address", "address%scope", either in brackets; the bare address must be a valid IPv6 text.
bool ParseIpv6Host(const char* begin, const char* end, std::uint8_t* bytes, std::uint32_t* scopeId) {
    // An opening bracket needs its closing one at the very end; both are then cut off, so
    // "[fe80::1%4]" goes on as "fe80::1%4".
    if (begin != end && *begin == '[') {
        if (end - begin < 2 || end[-1] != ']') {
            return false;
        }
        ++begin;
        --end;
    }
    const char* percent =
        static_cast<const char*>(std::memchr(begin, '%', static_cast<std::size_t>(end - begin)));
    const char* addressEnd = percent != nullptr ? percent : end;
    unsigned long scope = 0;
    // An empty scope, as in "fe80::1%", fails here, because ParseDecimal refuses an empty range.
    // Without a percent sign the scope stays 0.
    if (percent != nullptr && !ParseDecimal(percent + 1, end, 0xFFFFFFFFUL, &scope)) {
        return false;
    }
    char text[InetAddr::kTextSize];
    const std::size_t length = static_cast<std::size_t>(addressEnd - begin);
    if (length == 0 || length >= sizeof text) {
        return false;
    }
    // inet_pton needs a terminated string, and the host is only a slice of the caller's text,
    // hence the copy.
    std::memcpy(text, begin, length);
    text[length] = '\0';
    in6_addr address{};
    if (::inet_pton(AF_INET6, text, &address) != 1) {
        return false;
    }
    std::memcpy(bytes, address.s6_addr, 16);
    *scopeId = static_cast<std::uint32_t>(scope);
    return true;
}

// Splits at the last colon, since the address itself contains colons: "fe80::1%4:993" gives host
// "fe80::1%4" and port 993. The port is therefore required, and without brackets a last group is
// taken for it: "fe80::1:2" is fe80::1 with port 2. An IPv4 text also gets this far, but its host
// fails in inet_pton and the caller goes on to the IPv4 form. Port 0 is accepted here.
bool ParseIpv6Form(const char* text, std::size_t length, InetSocketAddr* out) {
    // The longest address with scope and port is 57 characters; brackets add two.
    if (length >= (text[0] == '[' ? 60u : 58u)) {
        return false;
    }
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr) {
        return false;
    }
    std::uint8_t bytes[16];
    std::uint32_t scopeId = 0;
    unsigned long port = 0;
    if (!ParseIpv6Host(text, colon, bytes, &scopeId) ||
        !ParseDecimal(colon + 1, text + length, 65535, &port)) {
        return false;
    }
    out->SetIpv6(bytes, scopeId);
    out->SetPort(static_cast<std::uint16_t>(port));
    return true;
}

// The first colon ends the host, and a host that parses as IPv6 is refused. Unlike the IPv6 form,
// this one does not accept port 0.
bool ParseIpv4Form(const char* text, InetSocketAddr* out) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) {
        return false;
    }
    char host[InetAddr::kTextSize];
    const std::size_t hostLength = static_cast<std::size_t>(colon - text);
    if (hostLength >= sizeof host) {
        return false;
    }
    std::memcpy(host, text, hostLength);
    host[hostLength] = '\0';
    InetAddr address;
    if (InetAddr::Parse(host, &address) != 0 || address.IsIpv6()) {
        return false;
    }
    // strtoul would also take blanks and a sign before the number.
    if (colon[1] < '0' || colon[1] > '9') {
        return false;
    }
    char* end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    // Base 0 lets the prefix choose the base: 143, 0x8F and 0217 are all port 143. In "08" the
    // conversion stops before the 8, so the check of *end refuses it.
    const unsigned long port = std::strtoul(colon + 1, &end, 0);
    if (errno != 0 || *end != '\0' || port < 1 || port > 65535) {
        return false;
    }
    out->SetAddress(address);
    out->SetPort(static_cast<std::uint16_t>(port));
    return true;
}

}  // namespace

// Success leaves the last error as it was; FromString is what sets it to 0.
int ParseInetSocketAddr(const char* text, InetSocketAddr* out) {
    if (text == nullptr || out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    InetSocketAddr parsed;
    if (ParseIpv6Form(text, std::strlen(text), &parsed) || ParseIpv4Form(text, &parsed)) {
        out->Assign(parsed);
        return 0;
    }
    SetLastError(ERROR_BAD_ARGUMENTS);
    return -1;
}

InetSocketAddr::InetSocketAddr() : address_(InetAddrAny()) {}

InetSocketAddr::InetSocketAddr(const InetAddr& address, std::uint16_t port)
    : address_(address), port_(port) {}

// The cached text is not copied; the new object makes its own when asked.
InetSocketAddr::InetSocketAddr(const InetSocketAddr& other) : address_(other.address_), port_(other.port_) {}

InetSocketAddr& InetSocketAddr::operator=(const InetSocketAddr& other) {
    Assign(other);
    return *this;
}

// The difference of two 16-bit ports always fits an int: 80 against 443 gives -363. The cast
// relies on objects of kind kInet being InetSocketAddr.
int InetSocketAddr::Compare(const SocketAddr& other) const {
    if (Kind() != other.Kind()) {
        return static_cast<int>(Kind()) - static_cast<int>(other.Kind());
    }
    const auto& theirs = static_cast<const InetSocketAddr&>(other);
    const int byAddress = address_.Compare(theirs.address_);
    if (byAddress != 0) {
        return byAddress;
    }
    return static_cast<int>(port_) - static_cast<int>(theirs.port_);
}

bool InetSocketAddr::Equals(const SocketAddr& other) const {
    if (other.Kind() != Kind()) {
        return false;
    }
    const auto& theirs = static_cast<const InetSocketAddr&>(other);
    return address_.Equal(theirs.address_) && port_ == theirs.port_;
}

// An address of another kind is ignored without any error, so a caller that needs to know must
// compare Kind() first.
void InetSocketAddr::Assign(const SocketAddr& other) {
    if (&other == this || other.Kind() != Kind()) {
        return;
    }
    const auto& theirs = static_cast<const InetSocketAddr&>(other);
    address_ = theirs.address_;
    port_ = theirs.port_;
    text_.reset();
}

// Dropping the cached text before parsing does no harm when the parse fails: the address is
// unchanged and the same text can be made again. A pointer to the cached text obtained earlier is
// invalid in either case.
void InetSocketAddr::FromString(const char* text) {
    text_.reset();
    if (ParseInetSocketAddr(text, this) == 0) {
        SetLastError(0);
    }
}

int InetSocketAddr::Order(const InetSocketAddr& other) const {
    const InetAddr& mine = address_;
    int order;
    if (mine.Less(other.address_)) {
        order = -1;
    } else if (mine.Greater(other.address_)) {
        order = 1;
    } else {
        order = 0;
    }
    // A result of 0 from the address comparison does not by itself mean equal addresses, as the
    // two may be of different families. Ports break the tie only for equal addresses of one
    // family; otherwise the order stays 0.
    if (order != 0 || mine.IsIpv6() != other.address_.IsIpv6() || !mine.Equal(other.address_)) {
        return order;
    }
    return static_cast<int>(port_) - static_cast<int>(other.port_);
}

void InetSocketAddr::SetAddress(const InetAddr& address) {
    address_ = address;
    text_.reset();
}

void InetSocketAddr::SetPort(std::uint16_t port) {
    port_ = port;
    text_.reset();
}

void InetSocketAddr::SetIpv4(std::uint32_t hostOrder) {
    address_.SetIpv4(hostOrder);
    text_.reset();
}

void InetSocketAddr::SetIpv6(const std::uint8_t* bytes, std::uint32_t scopeId) {
    address_.SetIpv6(bytes);
    address_.SetScopeId(scopeId);
    text_.reset();
}

// Clears the scope on a copy, so that this object keeps its own.
std::unique_ptr<char[]> InetSocketAddr::Ipv6Text() const {
    if (!address_.IsIpv6()) {
        return nullptr;
    }
    char text[InetAddr::kTextSize];
    InetAddr bare(address_);
    bare.SetScopeId(0);
    bare.ToString(text, sizeof text);
    const std::size_t length = std::strlen(text) + 1;
    auto copy = std::make_unique<char[]>(length);
    std::memcpy(copy.get(), text, length);
    return copy;
}

bool InetSocketAddr::MakeText(char* buffer, std::size_t length, int base) {
    // Room beyond the longest text, so that the check below is what refuses a long one.
    char text[kTextSize + 32];
    if (address_.IsIpv6()) {
        InetAddr bare(address_);
        char host[InetAddr::kTextSize];
        if (bare.ToText(host, sizeof host, 10) < 0) {
            return false;
        }
        if (address_.ScopeId() != 0) {
            std::snprintf(text, sizeof text, "%s%%%u:%u", host, address_.ScopeId(), port_);
        } else {
            std::snprintf(text, sizeof text, "%s:%u", host, port_);
        }
    } else {
        const char* format = base == 8    ? "%#o.%#o.%#o.%#o:%#o"
                             : base == 16 ? "%#x.%#x.%#x.%#x:%#x"
                                          : "%u.%u.%u.%u:%u";
        // The value is in host order, so the top byte is the first number of the text: 0x0A010203
        // starts with 10.
        const std::uint32_t value = address_.Ipv4();
        std::snprintf(text, sizeof text, format, value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                      value & 0xFF, static_cast<unsigned>(port_));
    }
    const std::size_t needed = std::strlen(text) + 1;
    if (buffer == nullptr || needed > length) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    std::memcpy(buffer, text, needed);
    return true;
}

// When the text does not fit the caller's buffer, MakeText has already set ERROR_BAD_ARGUMENTS,
// although the cached text is then returned. That pointer belongs to the object and lasts until
// the address is changed or destroyed.
const char* InetSocketAddr::ToString(char* buffer, std::size_t length) {
    if (buffer != nullptr && MakeText(buffer, length, 10)) {
        return buffer;
    }
    if (!text_) {
        char text[kTextSize];
        if (!MakeText(text, sizeof text, 10)) {
            return "";
        }
        const std::size_t size = std::strlen(text) + 1;
        text_ = std::make_unique<char[]>(size);
        std::memcpy(text_.get(), text, size);
    }
    return text_.get();
}

int InetSocketAddr::ToText(char* buffer, std::size_t length, int base) {
    if (!MakeText(buffer, length, base)) {
        return -1;
    }
    return static_cast<int>(std::strlen(buffer) + 1);
}

// The family is not checked here or in ToSockaddrIn6; the caller chooses between them by IsIpv6().
sockaddr_in InetSocketAddr::ToSockaddrIn() const {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port_);
    result.sin_addr.s_addr = address_.Ipv4Network();
    return result;
}

sockaddr_in6 InetSocketAddr::ToSockaddrIn6() const {
    sockaddr_in6 result{};
    result.sin6_family = AF_INET6;
    result.sin6_port = htons(port_);
    std::memcpy(result.sin6_addr.s6_addr, address_.Ipv6Bytes(), 16);
    result.sin6_scope_id = address_.ScopeId();
    return result;
}

// Reads only address and port; the caller must have looked at the family field before choosing
// this or the IPv6 form.
void InetSocketAddr::FromSockaddrIn(const sockaddr_in& address) {
    address_.SetIpv4Network(address.sin_addr.s_addr);
    port_ = ntohs(address.sin_port);
    text_.reset();
}

void InetSocketAddr::FromSockaddrIn6(const sockaddr_in6& address) {
    // SetIpv6 also drops the address's own cached text, which would otherwise name the old one.
    address_.SetIpv6(address.sin6_addr.s6_addr);
    address_.SetScopeId(address.sin6_scope_id);
    port_ = ntohs(address.sin6_port);
    text_.reset();
}

}  // namespace sorvan
