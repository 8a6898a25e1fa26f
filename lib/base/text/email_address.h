// The syntax check of an e-mail address: a user name, an '@' and a domain name.
#pragma once

namespace sorvan {

// False for null or a text of fewer than three bytes. The text is split at its last '@', which
// must not be the first character nor follow a backslash; the part after it must be a domain
// name and the part before it a user name of at most 256 bytes (text/name_matchers.h).
bool IsValidEmailAddress(const char* address);

}  // namespace sorvan
