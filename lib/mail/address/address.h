// A parsed address: one mailbox (Single) or a named group of mailboxes (Group).
#pragma once

#include <memory>
#include <string>

#include "lib/base/container/btree_array.h"
#include "lib/mail/address/named_address.h"

namespace sorvan {

class Address {
public:
    virtual ~Address() = default;

    virtual bool IsGroup() const = 0;
    // The group's name; null for a Single and for a group without one.
    virtual const char* GetName() const = 0;
    // Replaces the group's name by a copy; -1 for a Single.
    virtual int SetName(const char* name) = 0;
    virtual int GetCount() const = 0;
    // Member i, or null when there is none.
    virtual NamedAddress* GetMember(int i) const = 0;
    // The group takes the record; a Single refuses it (-1) and the record is freed.
    virtual int AddMember(std::unique_ptr<NamedAddress> record) = 0;
    // Removes and frees member i; -1 when out of range and for a Single.
    virtual int RemoveMember(int i) = 0;
    // The index of the first member whose address (or name) equals `text` ignoring the case of
    // ASCII letters, or -1. An absent field or text never matches.
    virtual int FindByAddress(const char* text) const = 0;
    virtual int FindByName(const char* text) const = 0;
    // Append header text to `out` and return its first appended byte: Format writes a group
    // with its name, FormatMembers only its members.
    virtual const char* Format(std::string& out, bool encode) const = 0;
    virtual const char* FormatMembers(std::string& out, bool encode) const = 0;

protected:
    Address() = default;
};

class Single final : public Address {
public:
    // The name is decoded from encoded words; the address is copied.
    Single(const char* name, const char* address);
    explicit Single(std::unique_ptr<NamedAddress> record);
    Single(const Single& other);
    Single& operator=(const Single&) = delete;

    bool IsGroup() const override { return false; }
    const char* GetName() const override { return nullptr; }
    int SetName(const char*) override { return -1; }
    int GetCount() const override { return 1; }
    NamedAddress* GetMember(int i) const override { return i == 0 ? record_.get() : nullptr; }
    int AddMember(std::unique_ptr<NamedAddress>) override { return -1; }
    int RemoveMember(int) override { return -1; }
    int FindByAddress(const char* text) const override;
    int FindByName(const char* text) const override;
    const char* Format(std::string& out, bool encode) const override;
    const char* FormatMembers(std::string& out, bool encode) const override { return Format(out, encode); }

private:
    std::unique_ptr<NamedAddress> record_;
};

class Group final : public Address {
public:
    explicit Group(const char* name);
    // A copy of any address whose IsGroup is true: its name and a copy of each member.
    explicit Group(const Address& group);
    Group(const Group& other) : Group(static_cast<const Address&>(other)) {}
    Group& operator=(const Group&) = delete;

    bool IsGroup() const override { return true; }
    const char* GetName() const override { return name_.get(); }
    int SetName(const char* name) override;
    int GetCount() const override { return members_.Count(); }
    NamedAddress* GetMember(int i) const override;
    int AddMember(std::unique_ptr<NamedAddress> record) override;
    int RemoveMember(int i) override;
    int FindByAddress(const char* text) const override;
    int FindByName(const char* text) const override;
    const char* Format(std::string& out, bool encode) const override;
    const char* FormatMembers(std::string& out, bool encode) const override;

private:
    std::unique_ptr<char[]> name_;
    PointerBTreeArray members_;
};

}  // namespace sorvan
