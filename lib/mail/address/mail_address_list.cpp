/*
 * Keeps an owning list of addresses that parsers fill, callers edit and Format turns back into
 * header text. Each parser is built on its first use with a reference to this list and is then
 * reused. The public format and removal calls are thin wrappers over FormatWith and
 * RemoveMatching, which walk the list in order. Ownership passes in through Append, and entries
 * are freed by DeleteAddress.
 */
#include "lib/mail/address/mail_address_list.h"

#include "lib/mail/address/addr_2822_flexer.h"
#include "lib/mail/address/addr_webmail_flexer.h"

namespace sorvan {

namespace {

constexpr std::int32_t kListFanOut = 16;

void DeleteAddress(void* value, std::uintptr_t) {
    delete static_cast<Address*>(value);
}

}  // namespace

MailAddressList::MailAddressList() : addresses_(kListFanOut, DeleteAddress) {}

MailAddressList::~MailAddressList() {
    Clear();
}

int MailAddressList::ParseWebmail(const char* text) {
    if (webmail_ == nullptr) {
        webmail_ = std::make_unique<AddrWebmailFlexer>(*this);
    }
    // Clearing comes before the null test, so a null text still empties the list instead of
    // leaving the previous result.
    Clear();
    return text == nullptr ? -1 : webmail_->Parse(text);
}

int MailAddressList::ParseRfc2822(const char* text, bool clear) {
    if (rfc2822_ == nullptr) {
        rfc2822_ = std::make_unique<Addr2822Flexer>(*this);
    }
    if (clear) {
        Clear();
    }
    return text == nullptr ? -1 : rfc2822_->Parse(text);
}

int MailAddressList::ParseSendmail(const char* text, int limit, const char* defaultDomain, bool allowEmpty) {
    if (sendmail_ == nullptr) {
        sendmail_ = std::make_unique<AddrSendmailFlexer>(*this);
    }
    Clear();
    if (text == nullptr || limit < 0) {
        return -1;
    }
    return sendmail_->Parse(text, limit, defaultDomain, allowEmpty);
}

const char* MailAddressList::Format(bool encode, int count) {
    return FormatWith(false, encode, count);
}

const char* MailAddressList::FormatMembers(bool encode, int count) {
    return FormatWith(true, encode, count);
}

const char* MailAddressList::FormatWith(bool members, bool encode, int count) {
    formatBuffer_.clear();
    const int n = count < Count() ? count : Count();
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            formatBuffer_ += ", ";
        }
        if (members) {
            At(i)->FormatMembers(formatBuffer_, encode);
        } else {
            At(i)->Format(formatBuffer_, encode);
        }
    }
    // The pointers returned by the addresses are ignored because later appends may move the
    // buffer; the result is taken once the text is complete.
    return formatBuffer_.c_str();
}

int MailAddressList::RemoveByName(const char* name, int count) {
    RemoveMatching(name, count, true);
    return 0;
}

int MailAddressList::RemoveByAddress(const char* address, int count) {
    RemoveMatching(address, count, false);
    return 0;
}

int MailAddressList::RemoveMatching(const char* text, int count, bool byName) {
    if (count < 0) {
        return 0;
    }
    int removed = 0;
    const auto find = [&](const Address& address) {
        return byName ? address.FindByName(text) : address.FindByAddress(text);
    };
    // The index advances only when nothing matches: after a removal the next address has moved
    // into slot i, or the same group may hold another match. For "ann" with count 0, a group of
    // Ann, Bob, ann loses member 0, then member 1 of what is left, and only then is passed. With
    // count 1 the loop ends after the first. A group that loses its last member stays in the list.
    for (int i = 0; i < Count() && (count == 0 || removed < count);) {
        Address* address = At(i);
        const int member = find(*address);
        if (member < 0) {
            ++i;
        } else if (address->IsGroup()) {
            address->RemoveMember(member);
            ++removed;
        } else {
            addresses_.RemoveAt(i, true);
            ++removed;
        }
    }
    return removed;
}

void MailAddressList::AppendCopies(const MailAddressList& other) {
    for (int i = 0; i < other.Count(); ++i) {
        const Address* address = other.At(i);
        if (address->IsGroup()) {
            Append(std::make_unique<Group>(*address));
        } else {
            Append(std::make_unique<Single>(static_cast<const Single&>(*address)));
        }
    }
}

void MailAddressList::Append(std::unique_ptr<Address> address) {
    // Null is kept out because FormatWith and RemoveMatching dereference every entry below Count()
    // without a check.
    if (address == nullptr) {
        return;
    }
    addresses_.AppendPointer(address.get());
    address.release();
}

void MailAddressList::Clear() {
    addresses_.Clear(true);
}

}  // namespace sorvan
