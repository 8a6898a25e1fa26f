// Test support: the nineteen service values of a profile, as the tests of the profile context
// and of the store logons hand them out.
#pragma once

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
