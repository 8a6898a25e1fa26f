// Address keys (the HKey comparisons over an address) and address ranges written as an address
// with a prefix length ("192.168.1.0/24"), with a netmask ("192.168.1.7/255.255.255.0") or as a
// first and a last address ("10.0.0.1-10.0.0.9").
#pragma once

#include <cstddef>
#include <memory>

#include "lib/base/net/inet_addr.h"
#include "lib/base/net/inet_socket_addr.h"

namespace sorvan {

class HKey {
public:
    virtual bool Less(const HKey& other) const { return Compare(other) < 0; }
    virtual bool Equal(const HKey& other) const { return Compare(other) == 0; }
    virtual ~HKey() = default;
    virtual std::unique_ptr<HKey> Clone() const = 0;
    virtual bool NotEqual(const HKey& other) const { return Compare(other) != 0; }
    virtual bool Greater(const HKey& other) const { return Compare(other) > 0; }
    virtual bool GreaterOrEqual(const HKey& other) const { return Compare(other) >= 0; }
    virtual bool LessOrEqual(const HKey& other) const { return Compare(other) <= 0; }
    // Keys of one class only: a key of another class compares as unequal (non-zero).
    virtual int Compare(const HKey& other) const = 0;
};

// Equal and Compare of the two address kinds, so that one key template serves both.
inline bool KeyEqual(const InetAddr& a, const InetAddr& b) {
    return a.Equal(b);
}
inline bool KeyEqual(const InetSocketAddr& a, const InetSocketAddr& b) {
    return a.Equals(b);
}

// A key holding its own copy of an address; the relations are the address's own. A key of
// another kind is unequal and orders after.
template <class Address>
class AddressKey : public HKey {
public:
    explicit AddressKey(const Address& address) : address_(address) {}
    const Address& Value() const { return address_; }

    bool Less(const HKey& other) const override {
        const auto* key = SameKind(other);
        return key != nullptr && address_.Less(key->address_);
    }
    bool Equal(const HKey& other) const override {
        const auto* key = SameKind(other);
        return key != nullptr && KeyEqual(address_, key->address_);
    }
    std::unique_ptr<HKey> Clone() const override { return std::make_unique<AddressKey>(address_); }
    bool NotEqual(const HKey& other) const override { return !Equal(other); }
    bool Greater(const HKey& other) const override {
        const auto* key = SameKind(other);
        return key != nullptr && address_.Greater(key->address_);
    }
    bool GreaterOrEqual(const HKey& other) const override {
        const auto* key = SameKind(other);
        return key != nullptr && address_.GreaterOrEqual(key->address_);
    }
    bool LessOrEqual(const HKey& other) const override {
        const auto* key = SameKind(other);
        return key != nullptr && address_.LessOrEqual(key->address_);
    }
    int Compare(const HKey& other) const override {
        const auto* key = SameKind(other);
        return key != nullptr ? address_.Compare(key->address_) : 1;
    }

private:
    static const AddressKey* SameKind(const HKey& other) { return dynamic_cast<const AddressKey*>(&other); }

    Address address_;
};

using InetAddrKey = AddressKey<InetAddr>;
using InetSocketAddrKey = AddressKey<InetSocketAddr>;

// Two addresses: the first and the last of a range, or an address and its netmask.
struct InetAddrRange {
    InetAddr first;
    InetAddr second;

    // "first/second" when the second is a netmask, else "first-second", into `buffer` of `length`
    // bytes; the length of the text, or -1 with ERROR_BAD_ARGUMENTS when it does not fit.
    [[nodiscard]] int ToText(char* buffer, std::size_t length) const;
};

// 0, or -1 with ERROR_BAD_ARGUMENTS (`range` then unchanged). An IPv4 address with a prefix
// length from 33 to 128 is refused.
[[nodiscard]] int ParseRange(const char* text, InetAddrRange* range);

}  // namespace sorvan
