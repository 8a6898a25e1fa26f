// Test support: a parsed address list as one line of text, so that tables can state it.
//   mailbox:  name|address   (a missing name or address as "-")
//   group:    Name:{member, member}
#pragma once

#include <string>

#include "lib/mail/address/mail_address_list.h"

namespace sorvan::testing {

inline std::string DescribeMailbox(const NamedAddress* record) {
    if (record == nullptr) {
        return "(none)";
    }
    const char* name = record->GetName();
    const char* address = record->GetAddress();
    return std::string(name ? name : "-") + "|" + (address ? address : "-");
}

inline std::string DescribeList(const MailAddressList& list) {
    std::string text;
    for (int i = 0; i < list.Count(); ++i) {
        const Address* address = list.At(i);
        if (i > 0) {
            text += ", ";
        }
        if (!address->IsGroup()) {
            text += DescribeMailbox(address->GetMember(0));
            continue;
        }
        text += std::string(address->GetName() ? address->GetName() : "-") + ":{";
        for (int k = 0; k < address->GetCount(); ++k) {
            text += (k > 0 ? ", " : "") + DescribeMailbox(address->GetMember(k));
        }
        text += "}";
    }
    return text;
}

}  // namespace sorvan::testing
