/*
 * Reads, writes and restores the registry values that lead Outlook to the free/busy provider.
 * Publishing first saves Outlook's own URL under a second name and then overwrites it; restoring
 * undoes that, or hands the value back to another server that still answers. The saved copy is
 * made once and deleted only after it has been written back, so it outlasts several servers that
 * start and stop in turn. The caller keeps the displaced values between the two calls, and their
 * slots must match the version list by index.
 */
#include "mapi/freebusy/freebusy_registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace sorvan {

namespace {

// Upper limits for a value read: a longer one is not cut to the buffer, the registry call fails
// and the read counts as failed.
constexpr DWORD kValueBuffer = 512;
constexpr DWORD kUrlBuffer = 1024;
constexpr char kSmtpValue[] = "SMTP";
constexpr char kSavedSmtpValue[] = "PRE_VYN_SMTP";

// The key opened in the native view, else in the 32-bit view; null when neither opens.
HKEY OpenBothViews(HKEY root, const char* subKey, REGSAM access) {
    // The second view is tried whenever the first open fails, whatever the cause. The caller owns
    // the key that comes back and must close it.
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subKey, 0, access, &key) == ERROR_SUCCESS) {
        return key;
    }
    key = nullptr;
    if (RegOpenKeyExA(root, subKey, 0, access | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
        return key;
    }
    return nullptr;
}

// Works on existing keys only, and the value lands in whichever view opened. Creating a key is
// left to RegCreateStringValue.
int SetValue(HKEY root, const char* subKey, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = OpenBothViews(root, subKey, KEY_SET_VALUE);
    if (key == nullptr) {
        return 0;
    }
    const LSTATUS status = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 1 : 0;
}

// The value as text: the bytes read, without the terminators a REG_SZ may carry.
bool ReadText(HKEY root, const char* subKey, const char* name, std::string* text) {
    char buffer[kUrlBuffer] = {};
    DWORD size = sizeof buffer;
    if (RegReadStringValue(root, subKey, name, buffer, &size) == 0) {
        return false;
    }
    // Goes by the byte count, not by a terminator, as a stored string may lack one. Stored bytes
    // "ab" plus a zero give size 3 and come out as "ab", so the text compares equal to a plain URL
    // or CLSID.
    text->assign(buffer, std::min<DWORD>(size, sizeof buffer));
    while (!text->empty() && text->back() == '\0') {
        text->pop_back();
    }
    return true;
}

}  // namespace

// The value's type is not looked at and its bytes come back raw, so a caller has to use the size
// it gets and must not count on a terminator.
int RegReadStringValue(HKEY root, const char* subKey, const char* name, char* buffer, DWORD* size) {
    HKEY key = OpenBothViews(root, subKey, KEY_QUERY_VALUE);
    if (key == nullptr) {
        return 0;
    }
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 1 : 0;
}

// Exactly size bytes are stored and no terminator is added, so the caller decides whether one is
// in the value.
int RegWriteStringValue(HKEY root, const char* subKey, const char* name, const char* text, DWORD size) {
    return SetValue(root, subKey, name, REG_SZ, text, size);
}

int RegWriteDwordValue(HKEY root, const char* subKey, const char* name, DWORD value) {
    return SetValue(root, subKey, name, REG_DWORD, &value, sizeof value);
}

int RegCreateStringValue(HKEY root, const char* subKey, const char* name, const char* text, DWORD size) {
    HKEY key = nullptr;
    // Creates missing parent keys too and opens the key if it is already there. PublishReadUrl
    // relies on this: the Internet Free/Busy key need not exist below an installed Outlook.
    if (RegCreateKeyExA(root, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return 0;
    }
    const LSTATUS status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 1 : 0;
}

void RegDeleteNamedValue(HKEY root, const char* subKey, const char* name) {
    HKEY key = OpenBothViews(root, subKey, KEY_SET_VALUE);
    if (key != nullptr) {
        (void)RegDeleteValueA(key, name);
        RegCloseKey(key);
    }
}

// A key that exists but cannot be opened for reading values counts as missing.
int RegKeyExists(HKEY root, const char* subKey) {
    HKEY key = OpenBothViews(root, subKey, KEY_QUERY_VALUE);
    if (key == nullptr) {
        return 0;
    }
    RegCloseKey(key);
    return 1;
}

std::string OutlookKey(const char* version) {
    return std::string("SOFTWARE\\Microsoft\\Office\\") + version + "\\Outlook";
}

std::string InternetFreeBusyKey(const char* version) {
    return OutlookKey(version) + "\\Options\\Calendar\\Internet Free/Busy";
}

std::string FreeBusySupportKey(const char* version) {
    return OutlookKey(version) + "\\SchedulingInformation\\FreeBusySupport";
}

void PublishReadUrl(std::string_view url, DisplacedReadUrls* displaced) {
    const std::string text(url);
    // One slot per version, skipped ones included, so that RestoreReadUrl finds its value at the
    // same index.
    displaced->assign(std::size(kOfficeVersions), std::nullopt);
    for (std::size_t index = 0; index < std::size(kOfficeVersions); ++index) {
        const char* version = kOfficeVersions[index];
        if (RegKeyExists(HKEY_CURRENT_USER, OutlookKey(version).c_str()) == 0) {
            continue;
        }
        const std::string key = InternetFreeBusyKey(version);
        std::string previous;
        if (!ReadText(HKEY_CURRENT_USER, key.c_str(), kReadUrlValue, &previous)) {
            previous.clear();
        }
        char buffer[kUrlBuffer] = {};
        DWORD size = sizeof buffer;
        // An existing saved value is kept, because the current URL may belong to another server.
        // Say Outlook had X: server A saves X and writes A; server B finds X saved, notes A as
        // displaced and writes B. When B ends while A answers, A goes back, and when A ends, X
        // does.
        if (RegReadStringValue(HKEY_CURRENT_USER, key.c_str(), kSavedReadUrlValue, buffer, &size) == 0) {
            // The failed read may have changed the size, so it is set again before the buffer is
            // reused.
            size = sizeof buffer;
            if (RegReadStringValue(HKEY_CURRENT_USER, key.c_str(), kReadUrlValue, buffer, &size) == 0) {
                // Outlook had no URL of its own: an empty text is saved, which still marks the
                // version as taken over and is what a restore will write.
                buffer[0] = '\0';
                size = 0;
            }
            if (RegCreateStringValue(HKEY_CURRENT_USER, key.c_str(), kSavedReadUrlValue, buffer, size) == 0) {
                // Without a saved copy the overwrite below would lose Outlook's own value, so the
                // version is left as it is.
                continue;
            }
        }
        if (RegWriteStringValue(HKEY_CURRENT_USER, key.c_str(), kReadUrlValue, text.c_str(),
                                static_cast<DWORD>(text.size())) != 0) {
            (*displaced)[index] = previous;
        }
    }
}

void RestoreReadUrl(std::string_view url, const DisplacedReadUrls& displaced) {
    for (std::size_t index = 0; index < std::size(kOfficeVersions); ++index) {
        const std::string key = InternetFreeBusyKey(kOfficeVersions[index]);
        // Another process's server has taken the value since: it restores it at its own end.
        std::string current;
        if (!ReadText(HKEY_CURRENT_USER, key.c_str(), kReadUrlValue, &current) || current != url) {
            continue;
        }
        // This server took the value over from another one that still runs: it goes back to it.
        if (index < displaced.size() && displaced[index] && *displaced[index] != url &&
            LoopbackServerAnswers(*displaced[index])) {
            (void)RegWriteStringValue(HKEY_CURRENT_USER, key.c_str(), kReadUrlValue,
                                      displaced[index]->c_str(),
                                      static_cast<DWORD>(displaced[index]->size()));
            continue;
        }
        char buffer[kUrlBuffer] = {};
        DWORD size = sizeof buffer;
        if (RegReadStringValue(HKEY_CURRENT_USER, key.c_str(), kSavedReadUrlValue, buffer, &size) == 0) {
            continue;
        }
        if (RegWriteStringValue(HKEY_CURRENT_USER, key.c_str(), kReadUrlValue, buffer, size) != 0) {
            // Once the saved copy is gone, the next PublishReadUrl saves whatever Outlook holds by
            // then.
            RegDeleteNamedValue(HKEY_CURRENT_USER, key.c_str(), kSavedReadUrlValue);
        }
    }
}

bool LoopbackServerAnswers(std::string_view url) {
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    if (url.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    url.remove_prefix(kPrefix.size());
    std::uint32_t port = 0;
    std::size_t digits = 0;
    // Six digits are read at most, so the number cannot overflow. 100000 is then refused as over
    // 65535, and a seventh digit fails the test for the slash.
    while (digits < url.size() && digits < 6 && url[digits] >= '0' && url[digits] <= '9') {
        port = port * 10 + static_cast<std::uint32_t>(url[digits] - '0');
        ++digits;
    }
    if (digits == 0 || digits >= url.size() || url[digits] != '/' || port == 0 || port > 65535) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket does not block, so a connect in progress is given up to 500 ms, which also bounds
    // the delay of a shutdown per version. A refused connection makes the socket writable too;
    // only SO_ERROR tells the two apart.
    bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!answers && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        answers = ::poll(&entry, 1, 500) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    return answers;
}

void RestoreOutlookFreeBusySupport() {
    for (const char* version : kOfficeVersions) {
        const std::string key = FreeBusySupportKey(version);
        char buffer[kValueBuffer] = {};
        DWORD size = sizeof buffer;
        if (RegReadStringValue(HKEY_LOCAL_MACHINE, key.c_str(), kSavedSmtpValue, buffer, &size) != 0) {
            // The saved value goes only once it is back in place.
            if (RegWriteStringValue(HKEY_LOCAL_MACHINE, key.c_str(), kSmtpValue, buffer, size) != 0) {
                RegDeleteNamedValue(HKEY_LOCAL_MACHINE, key.c_str(), kSavedSmtpValue);
            }
            continue;
        }
        // Nothing was saved, so the value goes only if it names this provider exactly; another
        // provider's entry stays.
        std::string smtp;
        if (ReadText(HKEY_LOCAL_MACHINE, key.c_str(), kSmtpValue, &smtp) && smtp == kProviderClsid) {
            RegDeleteNamedValue(HKEY_LOCAL_MACHINE, key.c_str(), kSmtpValue);
        }
    }
}

}  // namespace sorvan
