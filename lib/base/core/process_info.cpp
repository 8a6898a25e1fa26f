/*
 * Keeps the host's names for the rest of the program and turns device-form paths into drive-letter
 * form. InitHostNames fills two static buffers that the getters return without a lock, so it has
 * to finish before other threads read them. For paths, ProcessImageDosPath fetches the image path
 * and passes it to DevicePathToDosPath, which tries the drives in letter order, then the path
 * itself if it is absolute, then the fallback. Every result is written by CopyPath, which refuses
 * to shorten it.
 */
#include "lib/base/core/process_info.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "lib/base/core/thread_texts.h"
#include "platform/win32/dos_devices.h"
#include "platform/win32/error.h"
#include "platform/win32/path.h"
#include "platform/win32/process.h"
#include "platform/win32/winsock.h"

namespace sorvan {

namespace {

char g_shortHostName[kHostNameSize];
char g_fullHostName[kHostNameSize];
constexpr char kNoHostName[] = "localhost";

constexpr char kNetworkDevicePrefix[] = "\\Device\\LanmanRedirector";
// Without the terminator, so the comparison covers only the visible characters.
constexpr std::size_t kNetworkDevicePrefixLength = sizeof kNetworkDevicePrefix - 1;
constexpr std::size_t kDeviceTargetSize = 1024;
constexpr std::size_t kImagePathSize = 4096;

bool IsSeparator(char c) {
    return c == '\\' || c == kPathSeparator;
}

// Writes drive and rest whole into output, or empties it and fails: a cut path would name another file.
int CopyPath(const char* drive, const char* rest, char* output, std::size_t size) {
    // snprintf returns the length the whole text needs, without the terminator. A length equal to
    // size is therefore already too long: "C:\app.exe" has 10 characters and needs 11 bytes.
    const int length = std::snprintf(output, size, "%s%s", drive, rest);
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        output[0] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    return 0;
}

// The part of `path` after `target` when the target begins it as whole path components, else null.
const char* RestAfterTarget(const char* path, const char* target, std::size_t targetLength) {
    // An empty target would claim every path.
    if (targetLength == 0 || ::strncasecmp(path, target, targetLength) != 0) {
        return nullptr;
    }
    const char* rest = path + targetLength;
    // The match must end at a component boundary: the end of the path, a separator that follows,
    // or a separator that closes the target. With target "\Device\HarddiskVolume1" and path
    // "\Device\HarddiskVolume10\bin", the rest starts with '0' and the drive is refused.
    if (rest[0] != '\0' && !IsSeparator(rest[0]) && !IsSeparator(target[targetLength - 1])) {
        return nullptr;
    }
    return rest;
}

// The rest of `path` after the drive's target, or null when the drive does not claim it.
const char* RestAfterDrive(const char* path, const char* drive) {
    char target[kDeviceTargetSize];
    if (QueryDosDeviceA(drive, target, sizeof target) == 0) {
        return nullptr;
    }
    // The first target of the list is the drive's current one.
    const std::size_t length = std::strlen(target);
    if (const char* rest = RestAfterTarget(path, target, length)) {
        return rest;
    }
    // Requiring more than the prefix also keeps the search below, which starts one character after
    // it, inside the string.
    if (length <= kNetworkDevicePrefixLength ||
        ::strncasecmp(target, kNetworkDevicePrefix, kNetworkDevicePrefixLength) != 0) {
        return nullptr;
    }
    // "\Device\LanmanRedirector\;Z:0000...\server\share" names "\Device\LanmanRedirector\server\share".
    const char* next = std::strchr(target + kNetworkDevicePrefixLength + 1, '\\');
    if (next == nullptr) {
        return nullptr;
    }
    // Closes the gap in place: "\;Z:0000...\server\share" after the prefix becomes
    // "\server\share". The two ranges overlap in one buffer, which rules out memcpy, and the extra
    // byte moves the terminator along.
    std::memmove(target + kNetworkDevicePrefixLength, next, std::strlen(next) + 1);
    return RestAfterTarget(path, target, std::strlen(target));
}

bool IsDriveRoot(const char* path) {
    // The checks run left to right and stop at the first mismatch, so a string shorter than three
    // characters is not read past its terminator.
    return path != nullptr && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':' &&
           IsSeparator(path[2]);
}

}  // namespace

void InitHostNames() {
    char hostName[kHostNameSize] = {};
    if (gethostname(hostName, static_cast<int>(sizeof hostName)) != 0 || hostName[0] == '\0') {
        std::snprintf(g_shortHostName, sizeof g_shortHostName, "%s", kNoHostName);
        std::snprintf(g_fullHostName, sizeof g_fullHostName, "%s.localdomain", kNoHostName);
        return;
    }
    hostName[sizeof hostName - 1] = '\0';
    std::snprintf(g_fullHostName, sizeof g_fullHostName, "%s", hostName);
    // strcspn gives the full length when there is no dot, so a plain name such as "gateway" serves
    // as both names.
    const std::size_t shortLength = std::strcspn(hostName, ".");
    std::snprintf(g_shortHostName, sizeof g_shortHostName, "%.*s", static_cast<int>(shortLength), hostName);
}

const char* ShortHostName() {
    return g_shortHostName;
}

const char* FullHostName() {
    return g_fullHostName;
}

int ProcessImageDosPath(const char* fallback, char* output, std::size_t size) {
    if (output == nullptr || size < 1) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    char imagePath[kImagePathSize];
    // Without an image path no drive can claim it, and the fallback decides.
    if (GetProcessImageFileNameA(GetCurrentProcess(), imagePath, sizeof imagePath) == 0) {
        imagePath[0] = '\0';
    }
    return DevicePathToDosPath(imagePath, fallback, output, size);
}

int DevicePathToDosPath(const char* devicePath, const char* fallback, char* output, std::size_t size) {
    if (output == nullptr || size < 1) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // A null path is treated as empty: no target can begin it and it is not absolute, so only the
    // fallback is left.
    const char* path = devicePath != nullptr ? devicePath : "";
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const char drive[] = {letter, ':', '\0'};
        if (const char* rest = RestAfterDrive(path, drive)) {
            // The first drive that claims the path decides, even if its result does not fit; later
            // drives and the fallback are not tried then.
            return CopyPath(drive, rest, output, size);
        }
    }
    if (path[0] != '\0' && IsAbsolutePath(path)) {
        return CopyPath("", path, output, size);
    }
    if (IsDriveRoot(fallback)) {
        return CopyPath("", fallback, output, size);
    }
    output[0] = '\0';
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
}

int CountLimitStub(int count) {
    if (count > 64) {
        SetLastError(ERROR_BAD_ARGUMENTS);
    }
    return -1;
}

}  // namespace sorvan
