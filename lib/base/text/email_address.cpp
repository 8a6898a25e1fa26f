#include "lib/base/text/email_address.h"

#include <cstring>
#include <string>

#include "lib/base/text/name_matchers.h"

namespace sorvan {

bool IsValidEmailAddress(const char* address) {
    if (address == nullptr || std::strlen(address) < 3) {
        return false;
    }
    const char* at = std::strrchr(address, '@');
    if (at == nullptr || at == address || at[-1] == '\\') {
        return false;
    }
    if (!IsValidDomainName(at + 1)) {
        return false;
    }
    // A copy of the local part, so that the caller's text is never written to.
    const std::string user(address, static_cast<std::size_t>(at - address));
    return IsValidUserName(user.c_str(), 256);
}

}  // namespace sorvan
