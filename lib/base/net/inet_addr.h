// One IPv4 or IPv6 address: its value, ordering, text forms and the address arithmetic of
// classful networks, netmasks and host bits.
//
// Texts: an IPv4 address is accepted only in its canonical dotted-decimal form (what it prints
// as), so that one address has one text and 010.1.2.3 is not silently read as 8.1.2.3. An IPv6
// address may carry a "%scope" suffix, which Parse accepts but does not keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sorvan {

class InetAddr {
public:
    // Room for any text ToString makes, terminator included.
    static constexpr std::size_t kTextSize = 64;

    // 0.0.0.0.
    InetAddr() = default;
    // From an IPv4 value in host order.
    explicit InetAddr(std::uint32_t ipv4);
    // The copy starts without cached text.
    InetAddr(const InetAddr& other);
    InetAddr& operator=(const InetAddr& other);
    ~InetAddr() = default;

    // Both drop the cached text and clear the IPv6 part.
    void SetIpv4(std::uint32_t hostOrder);
    void SetIpv4Network(std::uint32_t networkOrder);
    // Sets the 16 bytes (network order) and the IPv6 flag; keeps the scope id.
    void SetIpv6(const std::uint8_t* bytes);
    void SetScopeId(std::uint32_t scopeId) { scopeId_ = scopeId; }

    std::uint32_t Ipv4() const;
    std::uint32_t Ipv4Network() const { return ipv4_; }
    const std::uint8_t* Ipv6Bytes() const { return ipv6_; }
    bool IsIpv6() const { return isIpv6_; }
    std::uint32_t ScopeId() const { return scopeId_; }

    // IPv4 sorts before IPv6; IPv4 by host-order value, IPv6 by the bytes (memcmp's sign).
    int Compare(const InetAddr& other) const;
    // Same family and same address bytes; the scope id is not compared.
    bool Equal(const InetAddr& other) const;
    bool NotEqual(const InetAddr& other) const { return !Equal(other); }
    // Decided by this address's family alone: IPv6 compares the bytes, IPv4 the IPv4 values.
    bool Less(const InetAddr& other) const { return OrderBySelf(other) < 0; }
    bool Greater(const InetAddr& other) const { return OrderBySelf(other) > 0; }
    bool LessOrEqual(const InetAddr& other) const { return OrderBySelf(other) <= 0; }
    bool GreaterOrEqual(const InetAddr& other) const { return OrderBySelf(other) >= 0; }

    // 0, or -1 with the last error (ERROR_BAD_ARGUMENTS for a non-canonical IPv4 text, else the
    // parser's code). `out` is left alone on failure.
    [[nodiscard]] static int Parse(const char* text, InetAddr* out);

    // The text into `buffer` of `length` bytes, returning the buffer; when the buffer is null or
    // too small, the address's cached text (built on first use, kept until the address changes).
    const char* ToString(char* buffer, std::size_t length);
    // The text in base 8 ("%#o." ...), 16 ("%#x." ...) or decimal (any other base; IPv6 is always
    // its usual text) into `buffer` of `length` bytes: the length plus one, or -1 with
    // ERROR_BAD_ARGUMENTS when it does not fit.
    [[nodiscard]] int ToText(char* buffer, std::size_t length, int base) const;

    // The first byte is 127 (IPv4 only).
    bool IsLoopback() const;
    // IPv4 address classes, on the host-order value.
    bool IsHostAddress() const;
    bool IsBroadcastAddress() const;
    bool IsNetmask() const;
    // The address with the classful host part cleared; see the source for the classes above C.
    InetAddr ClassfulNetwork() const;
    // The top `bits` bits set (32 or more: all ones; 0 or less: none).
    static InetAddr NetmaskOfPrefix(int bits);
    // Sets or clears every bit after the first `prefix` bits (32 for IPv4, 128 for IPv6).
    void SetHostBits(int prefix, bool on);
    // IPv4: the four bytes reversed; IPv6: the 16 bytes reversed and the nibbles of each swapped.
    void Reverse();
    // Bit `index` of the IPv6 bytes, 0 being the top bit of the first byte; outside 0..127 nothing.
    void SetIpv6Bit(int index, bool on);
    // The reverse-lookup name without domain suffix (4.3.2.1 for 1.2.3.4; 32 nibbles for IPv6).
    std::unique_ptr<char[]> ReverseLookupName() const;

private:
    int OrderBySelf(const InetAddr& other) const;
    bool MakeText(char* buffer, std::size_t length) const;
    void DropText() { text_.reset(); }

    std::uint32_t ipv4_ = 0;  // network order
    std::uint8_t ipv6_[16] = {};
    bool isIpv6_ = false;
    std::uint32_t scopeId_ = 0;
    std::unique_ptr<char[]> text_;
};

// The process-wide constants 0.0.0.0, 255.255.255.255 and 127.0.0.1. Callers copy them to
// format them: a constant shared by threads never builds a cached text.
const InetAddr& InetAddrAny();
const InetAddr& InetAddrBroadcast();
const InetAddr& InetAddrLoopback();

// The system's own IPv4 addresses (host order, ascending, no duplicates) into `sorted`, whose
// element size must be at least 4; 0, or -1 with the system's error.
class BTreeArray;
int LocalAddresses(BTreeArray* sorted);
// 1 when the IPv4 address is a loopback or one of the system's own, 0 when not, -1 when the
// system's addresses cannot be had.
int IsLocalAddress(const InetAddr& address);

// The two character tests of the address texts: one true for '"', '%', '*', '~' and every
// non-printable character, one true for '&' and every printable character.
bool IsAddressSpecialCharacter(int c);
bool IsAddressPrintableCharacter(int c);

}  // namespace sorvan
