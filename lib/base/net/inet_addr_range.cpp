/*
 * Reads and prints address ranges. ParseRange first tries the forms that go through
 * InetAddr::Parse, a prefix length or two IPv6 addresses, and gives any text not accepted there to
 * an IPv4 scanner of its own. The result is put together in a local range and copied out only on
 * success. The second address is either the last of the range or a netmask, and ToText picks the
 * separator by testing which.
 */
#include "lib/base/net/inet_addr_range.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/error.h"

namespace sorvan {

namespace {

std::string WithoutBlanks(const char* begin, const char* end) {
    std::string text;
    for (const char* p = begin; p != end; ++p) {
        if (*p != ' ' && *p != '\t') {
            text += *p;
        }
    }
    return text;
}

bool ParsePrefix(const std::string& text, int limit, int* prefix) {
    // Three digits at most keep the value under 1000, so the sum cannot overflow; leading zeros
    // are accepted.
    if (text.empty() || text.size() > 3) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > limit) {
        return false;
    }
    *prefix = value;
    return true;
}

// Four dotted octets of one to three digits, at most 255 each, from `*at`.
bool ScanOctets(const std::string& text, std::size_t* at, std::uint32_t* value) {
    std::uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*at >= text.size() || text[*at] != '.') {
                return false;
            }
            ++*at;
        }
        std::size_t digits = 0;
        std::uint32_t octet = 0;
        // Digits are decimal even after a zero, so "010" is 10. The scan stops after three, and in
        // "1234.1.1.1" the '4' then fails as the missing dot.
        while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && digits < 3) {
            octet = octet * 10 + static_cast<std::uint32_t>(text[*at] - '0');
            ++*at;
            ++digits;
        }
        if (digits == 0 || octet > 255) {
            return false;
        }
        result = (result << 8) | octet;
    }
    *value = result;
    return true;
}

bool ParseIpv4Forms(const std::string& text, InetAddrRange* range) {
    std::size_t at = 0;
    std::uint32_t first = 0;
    if (!ScanOctets(text, &at, &first) || at >= text.size()) {
        return false;
    }
    const char separator = text[at++];
    if (separator != '/' && separator != '-') {
        return false;
    }
    const std::string rest = text.substr(at);
    // One or two characters without a dot are a prefix length; anything else after the slash must
    // be a full dotted netmask.
    if (separator == '/' && !rest.empty() && rest.size() <= 2 && rest.find('.') == std::string::npos) {
        int prefix = 0;
        if (!ParsePrefix(rest, 32, &prefix) || prefix < 1) {
            return false;
        }
        range->first = InetAddr(first);
        range->second = InetAddr::NetmaskOfPrefix(prefix);
        return true;
    }
    std::uint32_t second = 0;
    if (!ScanOctets(text, &at, &second) || at != text.size()) {
        return false;
    }
    const InetAddr secondAddress(second);
    // After a slash the second address must be a netmask; after a dash it may equal the first but
    // not lie below it.
    if (separator == '/' ? !secondAddress.IsNetmask() : second < first) {
        return false;
    }
    range->first = InetAddr(first);
    range->second = secondAddress;
    return true;
}

void AppendText(const InetAddr& address, char* text, std::size_t length) {
    if (address.IsIpv6()) {
        // kTextSize holds every address; should it not, the text is empty, never unset.
        if (address.ToText(text, length, 10) < 0 && length > 0) {
            text[0] = '\0';
        }
        return;
    }
    const std::uint32_t value = address.Ipv4();
    std::snprintf(text, length, "%u.%u.%u.%u", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                  value & 0xFF);
}

}  // namespace

int InetAddrRange::ToText(char* buffer, std::size_t length) const {
    char firstText[InetAddr::kTextSize];
    char secondText[InetAddr::kTextSize];
    AppendText(first, firstText, sizeof firstText);
    AppendText(second, secondText, sizeof secondText);
    char text[2 * InetAddr::kTextSize + 2];
    // The family is tested first because IsNetmask reads the IPv4 word whatever the family.
    const int written = std::snprintf(text, sizeof text, "%s%c%s", firstText,
                                      !second.IsIpv6() && second.IsNetmask() ? '/' : '-', secondText);
    // The returned length leaves out the terminator, unlike InetAddr::ToText, which counts it.
    if (buffer == nullptr || written < 0 || static_cast<std::size_t>(written) >= length) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    std::memcpy(buffer, text, static_cast<std::size_t>(written) + 1);
    return written;
}

int ParseRange(const char* text, InetAddrRange* range) {
    if (text == nullptr || range == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    const char* end = text + std::strlen(text);
    const char* slash = std::strchr(text, '/');
    const char* dash = std::strchr(text, '-');
    InetAddrRange parsed;
    if (slash != nullptr) {
        const std::string address = WithoutBlanks(text, slash);
        const std::string prefixText = WithoutBlanks(slash + 1, end);
        int prefix = 0;
        InetAddr value;
        if (ParsePrefix(prefixText, 128, &prefix) && InetAddr::Parse(address.c_str(), &value) == 0 &&
            (value.IsIpv6() || prefix <= 32)) {
            parsed.first = value;
            parsed.first.SetHostBits(prefix, false);
            parsed.second = value;
            parsed.second.SetHostBits(prefix, true);
            *range = parsed;
            return 0;
        }
    } else if (dash != nullptr) {
        const std::string firstText = WithoutBlanks(text, dash);
        const std::string secondText = WithoutBlanks(dash + 1, end);
        // Only an IPv6 pair is accepted here. An IPv4 pair goes on to the scanner below, which
        // overwrites both halves of `parsed` when it succeeds.
        if (InetAddr::Parse(firstText.c_str(), &parsed.first) == 0 &&
            InetAddr::Parse(secondText.c_str(), &parsed.second) == 0 && parsed.first.IsIpv6() &&
            parsed.second.IsIpv6()) {
            *range = parsed;
            return 0;
        }
    }
    if (ParseIpv4Forms(WithoutBlanks(text, end), &parsed)) {
        *range = parsed;
        return 0;
    }
    // Replaces whatever code the inner parsers left, so callers see one error for every bad text.
    SetLastError(ERROR_BAD_ARGUMENTS);
    return -1;
}

}  // namespace sorvan
