// Test support: a parsed address list as one line of text, so that tables can state it.
//   mailbox:  name|address   (a missing name or address as `absent`, "-" unless given)
//   group:    Name:{member, member}
// The peer tests use "" for absent texts, as Python's email package shows them.
#pragma once

#include <string>

#include "lib/mail/address/mail_address_list.h"

namespace sorvan::testing {

inline std::string DescribeMailbox(const NamedAddress* record, const char* absent = "-") {
    if (record == nullptr) {
        return "(none)";
    }
    const char* name = record->GetName();
    const char* address = record->GetAddress();
    return std::string(name ? name : absent) + "|" + (address ? address : absent);
}

inline std::string DescribeList(const MailAddressList& list, const char* absent = "-") {
    std::string text;
    for (int i = 0; i < list.Count(); ++i) {
        const Address* address = list.At(i);
        if (i > 0) {
            text += ", ";
        }
        if (!address->IsGroup()) {
            text += DescribeMailbox(address->GetMember(0), absent);
            continue;
        }
        text += std::string(address->GetName() ? address->GetName() : absent) + ":{";
        for (int k = 0; k < address->GetCount(); ++k) {
            text += (k > 0 ? ", " : "") + DescribeMailbox(address->GetMember(k), absent);
        }
        text += "}";
    }
    return text;
}

}  // namespace sorvan::testing
