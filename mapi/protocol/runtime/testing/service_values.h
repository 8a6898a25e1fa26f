// Test support: the nineteen service values of a profile, as the tests of the profile context
// and of the store logons hand them out.
#pragma once

#include <cstdint>
#include <string>

#include "mapi/protocol/runtime/service_props.h"
#include "mapi/values/prop_copy.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan::testing {

// The nineteen values of a whole profile (ann on imap.example:143, a PST path but not cached,
// digest-md5), with a few changed.
struct ProfileServiceValues {
    SPropValue values[kServicePropCount]{};
    std::u16string texts[kServicePropCount];

    ProfileServiceValues() {
        for (int i = 0; i < kServicePropCount; ++i) {
            values[i].ulPropTag = kServicePropTags[i];
        }
        Text(kServerName, u"imap.example");
        values[kServerPorts].Value.ul = (25u << 16) | 143u;
        Text(kUserAccountName, u"ann");
        Text(kUserPassword, u"secret");
        Text(kUserDisplayName, u"");
        Text(kUserEmailAddress, u"");
        values[kSecureAuth].Value.b = 1;
        values[kCacheSyncInterval].Value.ul = 1;
        Text(kPstFilePath, u"C:\\Mail\\a.pst");
        Text(kAliasEmails, u"   ");
    }
    void Text(int index, const std::u16string& text) {
        texts[index] = text;
        values[index].Value.lpszW = const_cast<LPWSTR>(texts[index].c_str());
    }
    // The account of the test peers' alice on 127.0.0.1:`port` (IMAP over TLS when `tls`), her
    // address `address`.
    void LocalAccount(std::uint16_t port, bool tls, const std::u16string& address) {
        Text(kServerName, u"127.0.0.1");
        values[kServerPorts].Value.ul = port;
        values[kServerSslConnection].Value.ul = tls ? 1 : 0;
        Text(kUserAccountName, u"alice");
        Text(kUserPassword, u"alicepw");
        Text(kUserEmailAddress, address);
    }
    // A copy in MAPI memory, as the reading service hands it out.
    LPSPropValue Copy() const {
        LPSPropValue copy = nullptr;
        if (CopyPropArray(values, kServicePropCount, &copy, nullptr) != S_OK) {
            return nullptr;
        }
        return copy;
    }
};

}  // namespace sorvan::testing
