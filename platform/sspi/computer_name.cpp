/*
 * Answers a request for one of the computer's names from the host name the system reports. That
 * name is split at its first dot into host and domain, a process-wide override may replace the
 * domain, and the requested format then picks one part or joins both. The result is copied into
 * the caller's buffer, or the size it needs is reported. The override sits behind a mutex, since
 * any thread may ask for a name while a test sets it.
 */
#include "platform/sspi/computer_name.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "platform/win32/error.h"

namespace sspi {
namespace {

constexpr std::size_t kNetBiosLength = 15;

struct DomainOverride {
    std::mutex mutex;
    std::optional<std::u16string> domain;
};

// Allocated on first use and not deleted, so the mutex still exists for callers that run during
// static destruction.
DomainOverride& Override() {
    static auto* value = new DomainOverride;
    return *value;
}

// Host names are ASCII: anything else is passed through byte by byte.
std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::string SystemHostName() {
    // The last byte is held back from gethostname and stays zero, so the text is terminated even
    // when the system cuts it short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::u16string NameOf(COMPUTER_NAME_FORMAT nameType) {
    const std::string full = SystemHostName();
    // With pc.corp.example the dot is at 2, giving pc and corp.example; without a dot, npos as the
    // count takes the whole name as the host.
    const std::size_t dot = full.find('.');
    const std::u16string host = Widen(full.substr(0, dot));
    std::u16string domain = dot == std::string::npos ? std::u16string() : Widen(full.substr(dot + 1));
    {
        DomainOverride& value = Override();
        std::lock_guard lock(value.mutex);
        // An override that is set but empty still replaces the system's domain.
        if (value.domain) {
            domain = *value.domain;
        }
    }
    switch (nameType) {
        case ComputerNameNetBIOS:
        case ComputerNamePhysicalNetBIOS: {
            std::u16string name = host.substr(0, kNetBiosLength);
            std::transform(name.begin(), name.end(), name.begin(), [](char16_t c) {
                return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
            });
            return name;
        }
        case ComputerNameDnsHostname:
        case ComputerNamePhysicalDnsHostname:
            return host;
        case ComputerNameDnsDomain:
        case ComputerNamePhysicalDnsDomain:
            return domain;
        // The fully qualified formats end here. With no domain the host stands alone, without a
        // trailing dot.
        default:
            return domain.empty() ? host : host + u"." + domain;
    }
}

}  // namespace
}  // namespace sspi

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT nameType, LPWSTR buffer, DWORD* size) {
    if (size == nullptr || nameType < ComputerNameNetBIOS || nameType >= ComputerNameMax) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string name = sspi::NameOf(nameType);
    const auto needed = static_cast<DWORD>(name.size() + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

namespace sspi::test {

void SetComputerDnsDomain(const WCHAR* domain) {
    DomainOverride& value = Override();
    std::lock_guard lock(value.mutex);
    if (domain == nullptr) {
        value.domain.reset();
    } else {
        value.domain = std::u16string(domain);
    }
}

}  // namespace sspi::test
