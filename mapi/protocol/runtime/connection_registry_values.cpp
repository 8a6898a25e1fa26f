#include "mapi/protocol/runtime/connection_registry_values.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "mapi/protocol/runtime/addin_services.h"

namespace sorvan {
namespace {

constexpr std::string_view kProfileKeyTail = "\\0a0d020000000000c000000000000046";
constexpr std::string_view kSubsystemProfiles =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Raruderiz Subsystem\\Profiles\\";
constexpr std::string_view kOffice15Profiles = "Software\\Microsoft\\Office\\15.0\\Outlook\\Profiles\\";
constexpr std::string_view kOffice16Profiles = "Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\";
constexpr std::size_t kWorkOfflineValueLimit = 256;

bool IsAsciiLetter(BYTE c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string KeyName(std::string_view profiles, std::string_view profileName) {
    std::string name(profiles);
    name += profileName;
    name += kProfileKeyTail;
    return name;
}

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};

}  // namespace

FuseDriveSetting ParseFuseDriveValue(DWORD type, std::span<const BYTE> data) {
    FuseDriveSetting setting;
    if (type != REG_SZ) {
        return setting;
    }
    std::size_t length = 0;
    while (length < data.size() && data[length] != 0) {
        ++length;
    }
    if (length == 0) {
        setting.action = FuseDriveSetting::Action::kNoDrive;
        return setting;
    }
    if (!IsAsciiLetter(data[0]) || length > 2 || (length == 2 && data[1] != ':')) {
        return setting;
    }
    setting.action = FuseDriveSetting::Action::kDrive;
    setting.letter = static_cast<char>(data[0] & ~0x20);  // ASCII upper case
    return setting;
}

FuseDriveSetting ReadFuseDriveSetting(HKEY key) {
    FuseDriveSetting none;
    none.action = FuseDriveSetting::Action::kNoDrive;
    if (key == nullptr) {
        return none;
    }
    BYTE data[kFuseDriveValueLimit];
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegQueryValueExA(key, "FuseDrive", nullptr, &type, data, &size) != ERROR_SUCCESS) {
        return none;
    }
    // The size the registry reports is not trusted beyond the buffer.
    return ParseFuseDriveValue(type, std::span<const BYTE>(data, std::min<std::size_t>(size, sizeof data)));
}

bool IsWorkOfflineValueSet(std::span<const BYTE> data) {
    return !data.empty() && data[0] == 1;
}

std::vector<std::string> WorkOfflineKeyNames(std::string_view profileName, int outlookVersion) {
    if (profileName.empty()) {
        return {};
    }
    for (const char c : profileName) {
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return {};
        }
    }
    switch (outlookVersion) {
        case 3:
            return {KeyName(kOffice15Profiles, profileName)};
        case 4:
            return {KeyName(kOffice16Profiles, profileName)};
        case 5:
        case kOutlookVersionUnknown:
            return {KeyName(kSubsystemProfiles, profileName), KeyName(kOffice15Profiles, profileName),
                    KeyName(kOffice16Profiles, profileName)};
        default:
            return {KeyName(kSubsystemProfiles, profileName)};
    }
}

bool ReadWorkOfflineSwitch(std::string_view profileName, int outlookVersion) {
    if (const char* run = std::getenv(kWorkOfflineVariable); run != nullptr && std::string_view(run) == "1") {
        return true;
    }
    for (const std::string& name : WorkOfflineKeyNames(profileName, outlookVersion)) {
        HKEY opened = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, name.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
            continue;
        }
        const std::unique_ptr<HKEY__, KeyCloser> key(opened);
        BYTE data[kWorkOfflineValueLimit];
        DWORD size = sizeof data;
        if (RegQueryValueExA(key.get(), "00030398", nullptr, nullptr, data, &size) != ERROR_SUCCESS) {
            return false;
        }
        return IsWorkOfflineValueSet(std::span<const BYTE>(data, std::min<std::size_t>(size, sizeof data)));
    }
    return false;
}

}  // namespace sorvan
