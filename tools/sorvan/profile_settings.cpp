/*
 * Keeps a registry key of text values for each profile beside the profile that mapi::host holds,
 * and makes or deletes the two together. Strings arrive as UTF-8 and pass through SetText and
 * GetText, which convert to and from the registry's UTF-16; a registry failure is put into words
 * by RegistryError and returned as false. Creating makes the MAPI profile first and writes the
 * values second, while reading looks only at the registry key. The install path is one
 * machine-wide value under another root that uses the same two helpers.
 */
#include "tools/sorvan/profile_settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace sorvan::cli {
namespace {

// Ends with the separator because SettingsPath appends the profile name directly; a backslash
// inside a name would reach a deeper key.
constexpr char16_t kSettingsKey[] = u"Software\\Sorvan Raruderiz\\Tarnid\\Profiles\\";

std::u16string SettingsPath(const std::string& profile) {
    return kSettingsKey + win32::Utf8ToUtf16(profile);
}

LSTATUS SetText(HKEY key, const char16_t* name, const std::string& text) {
    const std::u16string wide = win32::Utf8ToUtf16(text);
    // The size is in bytes and counts the terminating NUL: "abc" is written as (3 + 1) * 2 = 8
    // bytes.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                          static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
}

// Gives "" alike for a missing value, a value that is not REG_SZ and an empty text, so callers
// cannot tell these apart. The first query only learns the type and the size, the second fetches
// the data.
std::string GetText(HKEY key, const char16_t* name) {
    DWORD size = 0;
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) {
        return {};
    }
    // The extra unit leaves room for an odd byte count, which the division rounds down: 7 bytes
    // get 4 units.
    std::u16string wide(size / 2 + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(wide.data()), &size) != ERROR_SUCCESS) {
        return {};
    }
    // The stored size counts the terminator, so "abc" comes back as 8 bytes, 4 units, and the loop
    // trims it to 3. Text stored without a terminator passes through unchanged.
    wide.resize(size / 2);
    while (!wide.empty() && wide.back() == u'\0') {
        wide.pop_back();
    }
    return win32::Utf16ToUtf8(wide);
}

std::string RegistryError(LSTATUS status) {
    if (status == ERROR_BADDB) {
        return "the registry file does not parse (" + win32::RegistryFileError() + "): " + win32::RegistryFile();
    }
    return "the registry answered error " + std::to_string(status);
}

}  // namespace

// Splits at the last colon, so the colons of a bracketed IPv6 address stay in the host:
// "[::1]:993" gives "::1" and 993. The outputs are written only on success.
bool SplitServer(const std::string& server, std::string* host, unsigned* port) {
    const size_t colon = server.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == server.size()) {
        return false;
    }
    // Digits only: strtoul alone would take a blank, a sign ("-18446744073709551615" wraps to 1)
    // or a NUL inside the text for part of a port.
    unsigned long value = 0;
    for (size_t k = colon + 1; k < server.size(); ++k) {
        if (server[k] < '0' || server[k] > '9') {
            return false;
        }
        // Capping at 65536 keeps a long run of digits from overflowing while still marking it out
        // of range: once there, another digit gives at least 655360, which is cut back to 65536
        // and refused below.
        value = std::min(value * 10 + static_cast<unsigned long>(server[k] - '0'), 65536ul);
    }
    if (value == 0 || value > 65535) {
        return false;
    }
    *host = server.substr(0, colon);
    // The brackets only separate the address from the port, so they are dropped; "[]" holds
    // nothing and stays as it is.
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
    }
    *port = static_cast<unsigned>(value);
    return true;
}

bool CreateProfileSettings(const std::string& profile, const ProfileSettings& settings, std::string* error) {
    const HRESULT hr = mapi::host::CreateProfile(profile);
    if (hr == MAPI_E_COLLISION) {
        *error = "a profile named " + profile + " exists";
        return false;
    }
    if (hr == MAPI_E_INVALID_PARAMETER) {
        *error = "a profile name is 1 to 64 characters without a backslash or a control character";
        return false;
    }
    if (FAILED(hr)) {
        *error = "the profile could not be made";
        return false;
    }
    if (!UpdateProfileSettings(profile, settings, error)) {
        // Takes back the MAPI profile made above, so that a second try with this name does not
        // meet a collision. Its result is ignored because the caller needs the reason the write
        // failed, already in *error.
        static_cast<void>(mapi::host::DeleteProfile(profile));
        return false;
    }
    return true;
}

// Opens the key or creates it when missing, which is why CreateProfileSettings can use it for the
// first write too. It does not ask whether MAPI knows the profile.
bool UpdateProfileSettings(const std::string& profile, const ProfileSettings& settings, std::string* error) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, SettingsPath(profile).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        // A cleared flag is written as empty text, not skipped, so a "1" from an earlier write
        // cannot survive. The array below holds pointers, so this string has to outlive the loop.
        const std::string tls = settings.tls ? "1" : "";
        const std::pair<const char16_t*, const std::string*> values[] = {{u"Server", &settings.server},
                                                                        {u"User", &settings.user},
                                                                        {u"Password", &settings.password},
                                                                        {u"CAFile", &settings.caFile},
                                                                        {u"Pin", &settings.pin},
                                                                        {u"Tls", &tls}};
        for (const auto& [name, text] : values) {
            // The first failure stops further writes and its status is the one reported; values
            // written before it stay written.
            if (status == ERROR_SUCCESS) {
                status = SetText(key, name, *text);
            }
        }
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        *error = RegistryError(status);
        return false;
    }
    return true;
}

bool ReadProfileSettings(const std::string& profile, ProfileSettings* settings, std::string* error) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, SettingsPath(profile).c_str(), 0, KEY_READ, &key);
    // A path the registry refuses as invalid is reported like a missing key. On either failure
    // *settings is left untouched.
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_INVALID_PARAMETER) {
        *error = "no profile named " + profile + " (make one with: profile create " + profile + " ...)";
        return false;
    }
    if (status != ERROR_SUCCESS) {
        *error = RegistryError(status);
        return false;
    }
    // A value that is missing reads as "", so an absent "Server" means the embedded server and an
    // absent "Tls" means false.
    settings->server = GetText(key, u"Server");
    settings->user = GetText(key, u"User");
    settings->password = GetText(key, u"Password");
    settings->caFile = GetText(key, u"CAFile");
    settings->pin = GetText(key, u"Pin");
    settings->tls = GetText(key, u"Tls") == "1";
    RegCloseKey(key);
    return true;
}

bool DeleteProfileSettings(const std::string& profile, std::string* error) {
    const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, SettingsPath(profile).c_str());
    const HRESULT hr = mapi::host::DeleteProfile(profile);
    // Both deletions have run by now, so a profile with only one half left can still be removed;
    // it counts as unknown only when neither half was there.
    if (status == ERROR_FILE_NOT_FOUND && hr == MAPI_E_NOT_FOUND) {
        *error = "no profile named " + profile;
        return false;
    }
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        *error = RegistryError(status);
        return false;
    }
    return true;
}

bool ListProfileNames(std::vector<std::string>* names, std::string* error) {
    // The names come from MAPI's own list, not from the settings keys, so a listed profile may
    // still have no settings to read.
    const HRESULT hr = mapi::host::ListProfiles(*names);
    if (FAILED(hr)) {
        *error = win32::RegistryFileError().empty() ? "the profiles could not be listed"
                                                    : RegistryError(ERROR_BADDB);
        return false;
    }
    return true;
}

void EnsureInstallPath(const std::string& path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sorvan Raruderiz\\Tarnid", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    DWORD size = 0;
    // A folder that is gone was an installation since removed (the home outlives the program's
    // folder): every logon would fail to load its library, so this program's folder takes its place.
    // A folder that is there is kept, whatever it holds.
    std::error_code failed;
    // This query only asks whether the value exists. Passing the error code makes is_directory
    // answer false on failure instead of throwing.
    if (RegQueryValueExW(key, u"InstallPath", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS ||
        !std::filesystem::is_directory(GetText(key, u"InstallPath"), failed)) {
        // File names are appended to it directly, so it ends with the separator.
        static_cast<void>(SetText(key, u"InstallPath", path.empty() || path.back() == '/' ? path : path + "/"));
    }
    RegCloseKey(key);
}

// Opens for reading only, so asking never creates the key; a missing key and a missing value both
// give "".
std::string ReadInstallPath() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sorvan Raruderiz\\Tarnid", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return {};
    }
    std::string path = GetText(key, u"InstallPath");
    RegCloseKey(key);
    return path;
}

}  // namespace sorvan::cli
