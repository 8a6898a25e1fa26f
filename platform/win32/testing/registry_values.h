// Test support: writing one value into the registry file a test installed, its key made when
// missing, and reading one back as text.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/registry.h"

namespace win32::test {

// ERROR_SUCCESS, or the first failing call's status.
inline LSTATUS SetRegistryValue(HKEY root, const std::string& keyName, const char* value, DWORD type,
                                const std::vector<BYTE>& data) {
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExA(root, keyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    status = RegSetValueExA(key, value, 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return status;
}

// The value `name` of `path` as text: a DWORD in decimal, any other type as the bytes it holds up
// to its first zero; "(no key)" or "(no value)" when missing.
inline std::string RegistryValueText(HKEY root, const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return "(no key)";
    }
    char buffer[1024] = {};
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    (void)RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return "(no value)";
    }
    if (type == REG_DWORD) {
        DWORD number = 0;
        std::memcpy(&number, buffer, sizeof number);
        return std::to_string(number);
    }
    return buffer;
}

}  // namespace win32::test
