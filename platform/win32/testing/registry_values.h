// Test support: writing one value into the registry file a test installed, its key made when
// missing.
#pragma once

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

}  // namespace win32::test
