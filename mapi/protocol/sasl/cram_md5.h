// The client's answer in CRAM-MD5 (RFC 2195).
#pragma once

#include <string>
#include <string_view>

namespace sorvan::sasl {

// The answer to the decoded `challenge`: "user digest", the digest being the HMAC-MD5 of the
// challenge under the password as 32 lower-case hexadecimal digits, base64-encoded on one line.
// User and password are taken as the bytes given (the logon gives UTF-8); the answer has no
// length limit. False, with `response` cleared and the cause in the last error, for a challenge
// or password holding a NUL (ERROR_INVALID_DATA: the keyed digest takes texts) or when MD5 is not
// available (the digest's own cause).
bool doCramMD5(std::string_view challenge, std::string_view user, std::string_view password,
               std::string* response);

}  // namespace sorvan::sasl
