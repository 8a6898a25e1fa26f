/*
 * Keeps an address as an IPv4 word in network order beside 16 IPv6 bytes, with a flag telling
 * which of the two counts. IPv4 arithmetic reads the word through Ipv4() in host order and writes
 * it back through SetIpv4. Changes to the address bytes drop the cached text, which ToString
 * builds again when the caller's buffer will not do. The functions at the end gather the
 * interfaces' IPv4 addresses in a sorted array and look an address up there.
 */
#include "lib/base/net/inet_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/base/container/btree_array.h"
#include "lib/base/text/text_checks.h"
#include "platform/win32/error.h"
#include "platform/win32/winsock.h"

namespace sorvan {

namespace {

std::unique_ptr<char[]> CopyText(const char* text) {
    const std::size_t length = std::strlen(text) + 1;
    auto copy = std::make_unique<char[]>(length);
    std::memcpy(copy.get(), text, length);
    return copy;
}

// The dotted-decimal text of an IPv4 value in network order, as the C library prints it.
void Ipv4Text(std::uint32_t networkOrder, char* buffer, std::size_t length) {
    in_addr value{};
    value.s_addr = networkOrder;
    ::inet_ntop(AF_INET, &value, buffer, static_cast<socklen_t>(length));
}

}  // namespace

InetAddr::InetAddr(std::uint32_t ipv4) : ipv4_(htonl(ipv4)) {}

InetAddr::InetAddr(const InetAddr& other)
    : ipv4_(other.ipv4_), isIpv6_(other.isIpv6_), scopeId_(other.scopeId_) {
    std::memcpy(ipv6_, other.ipv6_, sizeof ipv6_);
}

InetAddr& InetAddr::operator=(const InetAddr& other) {
    // Assigning an address to itself must not drop the text, since a caller may still hold the
    // pointer ToString returned.
    if (this != &other) {
        ipv4_ = other.ipv4_;
        std::memcpy(ipv6_, other.ipv6_, sizeof ipv6_);
        isIpv6_ = other.isIpv6_;
        scopeId_ = other.scopeId_;
        DropText();
    }
    return *this;
}

void InetAddr::SetIpv4(std::uint32_t hostOrder) {
    SetIpv4Network(htonl(hostOrder));
}

void InetAddr::SetIpv4Network(std::uint32_t networkOrder) {
    ipv4_ = networkOrder;
    std::memset(ipv6_, 0, sizeof ipv6_);
    isIpv6_ = false;
    scopeId_ = 0;
    DropText();
}

// The IPv4 word keeps its earlier value, so Ipv4() and the tests built on it say nothing about an
// IPv6 address; ask IsIpv6() first.
void InetAddr::SetIpv6(const std::uint8_t* bytes) {
    std::memcpy(ipv6_, bytes, sizeof ipv6_);
    isIpv6_ = true;
    DropText();
}

std::uint32_t InetAddr::Ipv4() const {
    return ntohl(ipv4_);
}

int InetAddr::Compare(const InetAddr& other) const {
    if (isIpv6_ != other.isIpv6_) {
        return isIpv6_ ? 1 : -1;
    }
    if (isIpv6_) {
        return std::memcmp(ipv6_, other.ipv6_, sizeof ipv6_);
    }
    const std::uint32_t mine = Ipv4();
    const std::uint32_t theirs = other.Ipv4();
    return mine < theirs ? -1 : (mine > theirs ? 1 : 0);
}

bool InetAddr::Equal(const InetAddr& other) const {
    if (isIpv6_ != other.isIpv6_) {
        return false;
    }
    return isIpv6_ ? std::memcmp(ipv6_, other.ipv6_, sizeof ipv6_) == 0 : ipv4_ == other.ipv4_;
}

// Meaningful within one family, because the other side's flag is not looked at; Compare is the one
// that ranks mixed families.
int InetAddr::OrderBySelf(const InetAddr& other) const {
    if (isIpv6_) {
        return std::memcmp(ipv6_, other.ipv6_, sizeof ipv6_);
    }
    const std::uint32_t mine = Ipv4();
    const std::uint32_t theirs = other.Ipv4();
    return mine < theirs ? -1 : (mine > theirs ? 1 : 0);
}

int InetAddr::Parse(const char* text, InetAddr* out) {
    if (text == nullptr || out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // Brackets belong to the socket-address notation (and may carry a port), not to an address.
    if (text[0] != '[') {
        char copy[InetAddr::kTextSize];
        const std::size_t length = std::strlen(text);
        // The parser takes a non-const string, hence the copy. A text too long for it falls
        // through to the IPv4 part, whose own length check refuses it.
        if (length < sizeof copy) {
            std::memcpy(copy, text, length + 1);
            sockaddr_in6 ipv6{};
            int size = sizeof ipv6;
            if (WSAStringToAddressA(copy, AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&ipv6), &size) ==
                0) {
                // Only the address bytes are taken over, so a scope in the text is lost and `out`
                // keeps the scope id it had.
                out->SetIpv6(ipv6.sin6_addr.s6_addr);
                return 0;
            }
        }
    }
    char copy[InetAddr::kTextSize];
    const std::size_t length = std::strlen(text);
    if (length >= sizeof copy) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    std::memcpy(copy, text, length + 1);
    sockaddr_in ipv4{};
    int size = sizeof ipv4;
    if (WSAStringToAddressA(copy, AF_INET, nullptr, reinterpret_cast<sockaddr*>(&ipv4), &size) != 0) {
        return -1;
    }
    char canonical[INET_ADDRSTRLEN];
    Ipv4Text(ipv4.sin_addr.s_addr, canonical, sizeof canonical);
    if (std::strcmp(canonical, text) != 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    out->SetIpv4Network(ipv4.sin_addr.s_addr);
    return 0;
}

bool InetAddr::MakeText(char* buffer, std::size_t length) const {
    // The text is made in a local buffer first, so the caller's buffer stays untouched when it is
    // too small.
    char text[kTextSize];
    if (isIpv6_) {
        // The scope id stays zero here and never shows in the text, which is why SetScopeId need
        // not drop the cached one.
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        std::memcpy(address.sin6_addr.s6_addr, ipv6_, sizeof ipv6_);
        DWORD size = sizeof text;
        if (WSAAddressToStringA(reinterpret_cast<sockaddr*>(&address), sizeof address, nullptr, text,
                                &size) != 0) {
            return false;
        }
    } else {
        Ipv4Text(ipv4_, text, sizeof text);
    }
    const std::size_t needed = std::strlen(text) + 1;
    if (needed > length) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    std::memcpy(buffer, text, needed);
    return true;
}

// A pointer to the cached text belongs to this object and dies with the next change of the
// address. A buffer that is too small sets ERROR_BAD_ARGUMENTS even though a text is still
// returned.
const char* InetAddr::ToString(char* buffer, std::size_t length) {
    if (buffer != nullptr && MakeText(buffer, length)) {
        return buffer;
    }
    if (!text_) {
        char text[kTextSize];
        if (!MakeText(text, sizeof text)) {
            return "";
        }
        text_ = CopyText(text);
    }
    return text_.get();
}

int InetAddr::ToText(char* buffer, std::size_t length, int base) const {
    if (buffer == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    char text[66];
    if (isIpv6_) {
        if (!MakeText(text, sizeof text)) {
            return -1;
        }
    } else {
        const char* format = base == 8 ? "%#o.%#o.%#o.%#o" : (base == 16 ? "%#x.%#x.%#x.%#x" : "%u.%u.%u.%u");
        const std::uint32_t value = Ipv4();
        std::snprintf(text, sizeof text, format, value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                      value & 0xFF);
    }
    const std::size_t textLength = std::strlen(text);
    if (textLength >= length) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    std::memcpy(buffer, text, textLength + 1);
    return static_cast<int>(textLength + 1);
}

bool InetAddr::IsLoopback() const {
    return (Ipv4() >> 24) == 127;
}

bool InetAddr::IsHostAddress() const {
    const std::uint32_t value = Ipv4();
    if (value == 0) {
        return true;
    }
    if (value < 0x80000000U) {
        const std::uint32_t host = value & 0x00FFFFFFU;
        return host != 0 && host != 0x00FFFFFFU;
    }
    if (value < 0xC0000000U) {
        const std::uint32_t host = value & 0xFFFFU;
        return host != 0 && host != 0xFFFFU;
    }
    if (value < 0xE0000000U) {
        const std::uint32_t host = value & 0xFFU;
        return host != 0 && host != 0xFFU;
    }
    return false;
}

bool InetAddr::IsBroadcastAddress() const {
    const std::uint32_t value = Ipv4();
    if (value == 0xFFFFFFFFU) {
        return true;
    }
    if (value < 0x80000000U) {
        return (value & 0x00FFFFFFU) == 0x00FFFFFFU;
    }
    if (value < 0xC0000000U) {
        return (value & 0xFFFFU) == 0xFFFFU;
    }
    if (value < 0xE0000000U) {
        return (value & 0xFFU) == 0xFFU;
    }
    return false;
}

bool InetAddr::IsNetmask() const {
    const std::uint32_t value = Ipv4();
    if ((value >> 24) != 0xFF) {
        return false;
    }
    // Contiguous ones from the top: the complement is one less than a power of two.
    const std::uint32_t inverse = ~value;
    return (inverse & (inverse + 1)) == 0;
}

InetAddr InetAddr::ClassfulNetwork() const {
    const std::uint32_t value = Ipv4();
    if (value < 0x80000000U) {
        return InetAddr(value & 0xFF000000U);
    }
    if (value < 0xC0000000U) {
        return InetAddr(value & 0xFFFF0000U);
    }
    if (value < 0xE0000000U) {
        return InetAddr(value & 0xFFFFFF00U);
    }
    // From 224 to 254 in the first byte there is no host part to clear, so the address comes back
    // whole; a first byte of 255 gives 0.0.0.0.
    if (value < 0xFF000000U) {
        return InetAddr(value);
    }
    return InetAddrAny();
}

InetAddr InetAddr::NetmaskOfPrefix(int bits) {
    if (bits <= 0) {
        return InetAddr(0U);
    }
    if (bits >= 32) {
        return InetAddr(0xFFFFFFFFU);
    }
    // For 24 bits, 1 << 8 less one is 0xFF, and its complement is 255.255.255.0. The early returns
    // keep the shift between 1 and 31, since shifting by 32 is undefined.
    return InetAddr(~((1U << (32 - bits)) - 1U));
}

void InetAddr::SetHostBits(int prefix, bool on) {
    if (prefix < 0) {
        prefix = 0;
    }
    if (isIpv6_) {
        for (int bit = prefix; bit < 128; ++bit) {
            SetIpv6Bit(bit, on);
        }
        return;
    }
    if (prefix >= 32) {
        return;
    }
    const std::uint32_t hostMask = prefix == 0 ? 0xFFFFFFFFU : ((1U << (32 - prefix)) - 1U);
    const std::uint32_t value = Ipv4();
    SetIpv4(on ? (value | hostMask) : (value & ~hostMask));
}

void InetAddr::Reverse() {
    if (isIpv6_) {
        // Built aside because each byte is still needed after its mirror position is filled.
        // Swapping the nibbles as well reverses the address digit by digit, the order
        // ReverseLookupName prints.
        std::uint8_t reversed[16];
        for (int k = 0; k < 16; ++k) {
            const std::uint8_t byte = ipv6_[15 - k];
            reversed[k] = static_cast<std::uint8_t>((byte << 4) | (byte >> 4));
        }
        SetIpv6(reversed);
        return;
    }
    const std::uint32_t value = Ipv4();
    SetIpv4(((value & 0xFF) << 24) | ((value & 0xFF00) << 8) | ((value >> 8) & 0xFF00) | (value >> 24));
}

void InetAddr::SetIpv6Bit(int index, bool on) {
    if (index < 0 || index > 127) {
        return;
    }
    // Index 9 is the second bit of byte 1, so the mask is 0x80 >> 1, or 0x40.
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (index % 8));
    if (on) {
        ipv6_[index / 8] |= mask;
    } else {
        ipv6_[index / 8] &= static_cast<std::uint8_t>(~mask);
    }
    DropText();
}

std::unique_ptr<char[]> InetAddr::ReverseLookupName() const {
    char text[72];
    if (isIpv6_) {
        std::size_t at = 0;
        for (int k = 15; k >= 0; --k) {
            text[at++] = kLowerHexDigits[ipv6_[k] & 15];
            text[at++] = '.';
            text[at++] = kLowerHexDigits[ipv6_[k] >> 4];
            // Each byte takes four characters, 64 in all; the last one is the terminator in place
            // of a dot. A final byte of 0x1f starts the name with "f.1.".
            text[at++] = k == 0 ? '\0' : '.';
        }
    } else {
        const std::uint32_t value = Ipv4();
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", value & 0xFF, (value >> 8) & 0xFF,
                      (value >> 16) & 0xFF, value >> 24);
    }
    return CopyText(text);
}

const InetAddr& InetAddrAny() {
    // Built on first use, which C++ makes once even with several threads, so other static
    // initialisers can call this too.
    static const InetAddr address(0U);
    return address;
}

const InetAddr& InetAddrBroadcast() {
    static const InetAddr address(0xFFFFFFFFU);
    return address;
}

const InetAddr& InetAddrLoopback() {
    static const InetAddr address(0x7F000001U);
    return address;
}

int LocalAddresses(BTreeArray* sorted) {
    if (sorted == nullptr || sorted->ElementSize() < static_cast<std::int32_t>(sizeof(std::uint32_t))) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // The interfaces' addresses: the host name's lookup may give only the loopback.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        SetLastError(static_cast<DWORD>(WSAErrorOfErrno(errno)));
        return -1;
    }
    int result = 0;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        sockaddr_in address;
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        std::uint32_t value = ntohl(address.sin_addr.s_addr);
        std::int32_t position = 0;
        if (sorted->FindKey(value, &position)) {
            continue;
        }
        // The failed search left the place where the value belongs, so inserting there keeps the
        // array ascending, as later searches need.
        void* slot = sorted->InsertAt(position);
        if (slot == nullptr) {
            // Leaves the loop instead of returning, so that the interface list is still freed;
            // values already inserted remain.
            result = -1;
            break;
        }
        std::memcpy(slot, &value, sizeof value);
    }
    ::freeifaddrs(list);
    return result;
}

// The result has three values, and -1 would also count as true, so compare it with 1. Loopbacks
// are answered without asking the system.
int IsLocalAddress(const InetAddr& address) {
    if (address.IsLoopback()) {
        return 1;
    }
    BTreeArray addresses(16, 8);
    if (LocalAddresses(&addresses) != 0) {
        return -1;
    }
    std::uint32_t value = address.Ipv4();
    std::int32_t position = 0;
    return addresses.FindKey(value, &position) ? 1 : 0;
}

bool IsAddressSpecialCharacter(int c) {
    // The cast maps a negative char into 0x80..0xFF, so non-ASCII bytes count as special here and
    // as not printable below.
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte == '"' || byte == '%' || byte == '*' || byte == '~' || byte < 0x20 || byte >= 0x7F;
}

bool IsAddressPrintableCharacter(int c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte == '&' || (byte >= 0x20 && byte < 0x7F);
}

}  // namespace sorvan
