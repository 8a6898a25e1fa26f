// An address header as a list of addresses, read from one of three syntaxes and written back as
// header text.
//
// - ParseWebmail: the lenient syntax of the address fields the server sends in FETCH replies
//   (only mailboxes; display names with commas; raw UTF-8 names).
// - ParseRfc2822: RFC 2822 address lists with their obsolete forms (groups, routes, comments).
// - ParseSendmail: the RFC 2822 syntax with a default domain for bare local parts, the empty
//   address "<>" and a limit on the mailboxes taken.
//
// Parse results: 0 (ParseSendmail: the number of mailboxes taken) or -1 for an absent text or a
// syntax error. Addresses completed before a syntax error stay in the list. Nothing here throws;
// a list belongs to one thread at a time. The list keeps its parsers (and their string pools)
// between calls.
#pragma once

#include <memory>
#include <string>

#include "lib/base/container/btree_array.h"
#include "lib/mail/address/address.h"

namespace sorvan {

class AddrWebmailFlexer;
class Addr2822Flexer;
class AddrSendmailFlexer;

class MailAddressList {
public:
    MailAddressList();
    ~MailAddressList();
    MailAddressList(const MailAddressList&) = delete;
    MailAddressList& operator=(const MailAddressList&) = delete;

    int Count() const { return addresses_.Count(); }
    // The address at `index`, null out of range.
    Address* At(int index) const { return static_cast<Address*>(addresses_.PointerAt(index)); }

    // Each deletes the addresses first (ParseRfc2822 only with `clear`).
    [[nodiscard]] int ParseWebmail(const char* text);
    [[nodiscard]] int ParseRfc2822(const char* text, bool clear);
    // `limit` 0 takes every mailbox; above 0 the parse stops, successfully, once that many are
    // taken (a group counts its members) and reads no further. A bare local part gets
    // `defaultDomain`, or fails the parse when that is null.
    [[nodiscard]] int ParseSendmail(const char* text, int limit, const char* defaultDomain, bool allowEmpty);

    // The first `count` addresses (all when count is larger; none when it is 0 or negative) as
    // header text separated by ", ", in the list's buffer, valid until the next format call or
    // the list's end. With `encode`, names that are not printable ASCII become encoded words.
    // FormatMembers writes groups as their members only.
    const char* Format(bool encode, int count);
    const char* FormatMembers(bool encode, int count);

    // Remove the mailboxes with that display name (or address), compared ignoring the case of
    // ASCII letters: a matching Single leaves the list, a matching group member leaves its group.
    // `count` 0 removes every match, above 0 at most that many, below 0 none. Both return 0.
    int RemoveByName(const char* name, int count);
    int RemoveByAddress(const char* address, int count);

    // Appends a copy of each of `other`'s addresses.
    void AppendCopies(const MailAddressList& other);

    // Takes ownership of `address` and appends it (null is ignored).
    void Append(std::unique_ptr<Address> address);
    void Clear();

private:
    const char* FormatWith(bool members, bool encode, int count);
    // The number of mailboxes removed.
    int RemoveMatching(const char* text, int count, bool byName);

    PointerBTreeArray addresses_;
    std::string formatBuffer_;
    std::unique_ptr<AddrWebmailFlexer> webmail_;
    std::unique_ptr<Addr2822Flexer> rfc2822_;
    std::unique_ptr<AddrSendmailFlexer> sendmail_;
};

}  // namespace sorvan
