/*
 * Edits host names as plain text and relies on InetAddr::Parse to tell numeric addresses from
 * names.
 */
#include "lib/base/net/host_names.h"

#include <cstring>

#include "lib/base/net/inet_addr.h"
#include "lib/base/text/ascii_case.h"

namespace sorvan {

bool StripDomainSuffix(const char* name, const char* domain, std::string* out) {
    if (name == nullptr || name[0] == '\0' || out == nullptr) {
        return false;
    }
    InetAddr numeric;
    if (InetAddr::Parse(name, &numeric) == 0) {
        return false;
    }
    const std::size_t nameLength = std::strlen(name);
    const std::size_t domainLength = domain != nullptr ? std::strlen(domain) : 0;
    if (domainLength == 0 || nameLength < domainLength ||
        !AsciiEqualIgnoreCase(std::string_view(name + nameLength - domainLength, domainLength), domain)) {
        out->assign(name);
        return true;
    }
    if (nameLength == domainLength) {
        return false;
    }
    // The match must start at a label: before "example.com" in "badexample.com" stands 'd', so the
    // name stays whole. The name is longer than the domain here, so the index cannot wrap.
    if (name[nameLength - domainLength - 1] == '.') {
        out->assign(name, nameLength - domainLength - 1);
    } else {
        out->assign(name);
    }
    return true;
}

void BracketNumericHost(std::string* text) {
    if (text == nullptr || text->empty() || (*text)[0] < '0' || (*text)[0] > '9') {
        return;
    }
    // The last colon, because an IPv6 host has colons of its own.
    const std::size_t colon = text->rfind(':');
    if (colon == std::string::npos) {
        return;
    }
    const std::string host = text->substr(0, colon);
    InetAddr numeric;
    if (InetAddr::Parse(host.c_str(), &numeric) != 0) {
        return;
    }
    *text = "[" + host + "]" + text->substr(colon);
}

}  // namespace sorvan
