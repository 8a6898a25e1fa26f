// Host-name helpers around the numeric address parser: dropping a known domain from a host name,
// and bracketing a numeric host in a "host:port" text.
#pragma once

#include <string>

namespace sorvan {

// The host name without ".domain" at its end (compared without case) into *out; a name that
// does not end so is copied whole. False, with *out untouched, for a null or empty name, a
// numeric address, a null `out`, or a name equal to the domain.
bool StripDomainSuffix(const char* name, const char* domain, std::string* out);

// "10.1.2.3:143" becomes "[10.1.2.3]:143" and "2001:db8::1:993" "[2001:db8::1]:993": when the
// text begins with a digit and the part before its last ':' is a numeric address. Otherwise the
// text is left as it is.
void BracketNumericHost(std::string* text);

}  // namespace sorvan
