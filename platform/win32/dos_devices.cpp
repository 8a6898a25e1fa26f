/*
 * Keeps the device names the process defines, each with a stack of targets, in one static table.
 * Both entry points check the name first, then hold the table's mutex for the rest of the call;
 * FindDevice and RemoveDefinition take no lock and rely on that. Failures set the last error and
 * return FALSE or 0.
 */
#include "platform/win32/dos_devices.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/last_error_internal.h"

namespace {

struct Device {
    std::string name;
    std::vector<std::string> targets;  // newest first
};

struct DeviceTable {
    std::mutex mutex;
    std::vector<Device> devices;
};

DeviceTable& Table() {
    static DeviceTable table;
    return table;
}

// The pointer is good only until `devices` gains or loses an entry.
Device* FindDevice(std::vector<Device>& devices, const char* name) {
    for (Device& device : devices) {
        if (::strcasecmp(device.name.c_str(), name) == 0) {
            return &device;
        }
    }
    return nullptr;
}

bool RemovesTarget(const std::string& target, const char* targetPath, DWORD flags) {
    if (targetPath == nullptr) {
        return true;
    }
    if ((flags & DDD_EXACT_MATCH_ON_REMOVE) != 0) {
        return target == targetPath;
    }
    // "/srv/on" matches "/srv/one" but not "/srv/two". A path longer than the target does not
    // match, and an empty one matches any target.
    return target.compare(0, std::strlen(targetPath), targetPath) == 0;
}

BOOL RemoveDefinition(std::vector<Device>& devices, DWORD flags, const char* deviceName,
                      const char* targetPath) {
    Device* device = FindDevice(devices, deviceName);
    if (device == nullptr) {
        return win32::Fail(ERROR_FILE_NOT_FOUND);
    }
    for (auto target = device->targets.begin(); target != device->targets.end(); ++target) {
        if (RemovesTarget(*target, targetPath, flags)) {
            device->targets.erase(target);
            // A device left without targets is dropped, so a later query reports an unknown name
            // and not an empty list. Its index is worked out from the pointer.
            if (device->targets.empty()) {
                devices.erase(devices.begin() + (device - devices.data()));
            }
            return TRUE;
        }
    }
    return win32::Fail(ERROR_FILE_NOT_FOUND);
}

}  // namespace

BOOL DefineDosDeviceA(DWORD flags, LPCSTR deviceName, LPCSTR targetPath) {
    if (deviceName == nullptr || deviceName[0] == '\0') {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    DeviceTable& table = Table();
    std::lock_guard lock(table.mutex);
    if ((flags & DDD_REMOVE_DEFINITION) != 0) {
        return RemoveDefinition(table.devices, flags, deviceName, targetPath);
    }
    if (targetPath == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    Device* device = FindDevice(table.devices, deviceName);
    if (device == nullptr) {
        // The new entry has no target for a moment, but the insert below follows under the same
        // lock.
        device = &table.devices.emplace_back(Device{deviceName, {}});
    }
    device->targets.insert(device->targets.begin(), targetPath);
    return TRUE;
}

DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max) {
    if (deviceName == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    DeviceTable& table = Table();
    std::lock_guard lock(table.mutex);
    const Device* device = FindDevice(table.devices, deviceName);
    if (device == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // Targets "ab" and "c" need 1 + 3 + 2 = 6 characters.
    std::size_t needed = 1;  // the list's own terminator
    for (const std::string& target : device->targets) {
        needed += target.size() + 1;
    }
    // Checked before the first copy, so a buffer that is too small is left untouched.
    if (targetPath == nullptr || needed > max) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char* out = targetPath;
    for (const std::string& target : device->targets) {
        std::memcpy(out, target.c_str(), target.size() + 1);
        out += target.size() + 1;
    }
    *out = '\0';
    return static_cast<DWORD>(needed);
}
