/*
 * Maps a drive letter to a folder and tells whether a file system is mounted there. The folder
 * comes from the registry value for the letter, or else lies under the runtime folder. Mounts are
 * looked up by comparing paths with /proc/self/mountinfo, so that lookup does not query the
 * mounted file system. GetDriveTypeW joins the parts: it finds the folder, detaches a FUSE mount
 * whose process has gone, and only then looks for a mount, because a dead one would still be
 * listed.
 */
#include "platform/win32/drives.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/win32/registry.h"
#include "platform/win32/runtime_folder_internal.h"

namespace win32 {
namespace {

char DriveLetter(char c) {
    if (c >= 'a' && c <= 'z') {
        return static_cast<char>(c - 'a' + 'A');
    }
    return (c >= 'A' && c <= 'Z') ? c : '\0';
}

// The folder the registry file names for "X:", or empty.
std::string RegistryFolder(char letter) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDosDevicesKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return {};
    }
    const char name[] = {letter, ':', '\0'};
    DWORD type = 0;
    DWORD size = 0;
    std::string folder;
    // The first query passes no buffer and yields only type and size. Anything but a non-empty
    // REG_SZ of at most PATH_MAX bytes leaves the folder empty, so DriveFolder falls back to the
    // runtime folder.
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ && size > 0 &&
        size <= PATH_MAX) {
        std::vector<BYTE> data(size);
        if (RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS && type == REG_SZ) {
            folder.assign(reinterpret_cast<const char*>(data.data()), std::min<size_t>(size, data.size()));
            // A stored string counts its terminator: "/proc/" arrives as 7 bytes and is cut to 6
            // here.
            folder.resize(folder.find('\0') == std::string::npos ? folder.size() : folder.find('\0'));
        }
    }
    RegCloseKey(key);
    // The last character is kept even if it is a slash, so "/" stays the root instead of becoming
    // empty.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// "\040" and the like in /proc/self/mountinfo stand for the byte of that octal value.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // An escape needs three characters after the backslash. For "\040" the sum is 0*64 + 4*8 +
        // 0 = 32, a space; a first digit up to 3 keeps the value within a byte.
        if (field[i] == '\\' && i + 3 < field.size() + 0 && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

}  // namespace

std::string DriveFolder(char letter) {
    letter = DriveLetter(letter);
    if (letter == '\0') {
        return {};
    }
    std::string folder = RegistryFolder(letter);
    if (!folder.empty()) {
        return folder;
    }
    return RuntimeFolder() + "/drive-" + letter;
}

std::string RuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return (runtime != nullptr && *runtime == '/') ? std::string(runtime) + "/sorvan"
                                                   : "/tmp/sorvan-" + std::to_string(::geteuid());
}

// The folder with its parent's links resolved; the folder itself is not looked at, so a file
// system mounted on it (perhaps one this very thread serves) is never asked.
std::string ResolvedFolder(const std::string& folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // For "/run/x" realpath sees "/run" alone and "x" is put back unchecked. A path without a
    // slash, or whose parent does not exist, gives an empty result.
    const std::size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) {
        return {};
    }
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (::realpath(parent.c_str(), resolved) == nullptr) {
        return {};
    }
    std::string out = resolved;
    if (out != "/") {
        out += '/';
    }
    return out + path.substr(slash + 1);
}

namespace {

// The mount table's line of the last file system mounted on `folder` (the one seen there): its
// device and its type (after the optional fields' " - "); false when none is.
bool MountLine(const std::string& folder, std::string* device, std::string* type) {
    const std::string resolved = ResolvedFolder(folder);
    if (resolved.empty()) {
        return false;
    }
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    bool found = false;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, mountDevice, root, point;
        if (fields >> id >> parent >> mountDevice >> root >> point && Unescape(point) == resolved) {
            found = true;
            *device = mountDevice;
            // The number of optional fields varies, so the type is found by the separator and not
            // by position. Clearing it first keeps a value of an earlier match from surviving.
            const std::size_t separator = line.find(" - ");
            type->clear();
            if (separator != std::string::npos) {
                std::istringstream(line.substr(separator + 3)) >> *type;
            }
        }
    }
    return found;
}

bool IsFuseMount(const std::string& folder) {
    std::string device;
    std::string type;
    // Accepts "fuse" and subtypes such as "fuse.x"; the dot keeps out other names with the same
    // beginning, such as "fusectl".
    return MountLine(folder, &device, &type) && (type == "fuse" || type.rfind("fuse.", 0) == 0);
}

}  // namespace

bool MountDevice(const std::string& folder, unsigned* major, unsigned* minor) {
    std::string device;
    std::string type;
    return MountLine(folder, &device, &type) && std::sscanf(device.c_str(), "%u:%u", major, minor) == 2;
}

bool IsMountPoint(const std::string& folder) {
    unsigned major = 0;
    unsigned minor = 0;
    return MountDevice(folder, &major, &minor);
}

bool DetachMount(const std::string& folder) {
    if (::geteuid() == 0) {
        // umount2 reports EINVAL when nothing is mounted there, so a mount already gone counts as
        // detached.
        return ::umount2(folder.c_str(), MNT_DETACH) == 0 || errno == EINVAL;
    }
    const pid_t child = ::fork();
    // If execlp fails, the child leaves through _exit with 127, so the parent's exit handlers and
    // buffered output do not run twice.
    if (child == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", "-z", "-q", folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child < 0) {
        return false;
    }
    int status = 0;
    // Polls 1000 times with 10 ms between, about 10 s, so a stuck helper cannot hold the caller
    // for ever. It is then killed and waited for, which leaves no zombie.
    for (int waited = 0; waited < 1000; ++waited) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (done < 0 && errno != EINTR) {
            return false;
        }
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

bool DetachDeadDrive(const std::string& folder) {
    if (!IsFuseMount(folder)) {
        return false;
    }
    // statfs, not stat: a root's attributes may come from the kernel's cache, its file system's
    // figures always come from its process.
    struct statfs figures {};
    // Only ENOTCONN marks a dead mount. A successful answer or another error leaves the mount
    // alone.
    if (::statfs(folder.c_str(), &figures) == 0 || errno != ENOTCONN) {
        return false;
    }
    return DetachMount(folder);
}

}  // namespace win32

UINT GetDriveTypeW(LPCWSTR rootPathName) {
    // The range test comes before the cast to char: U+0150 would otherwise shrink to 0x50, 'P',
    // and be taken for that drive.
    if (rootPathName == nullptr || rootPathName[0] == 0 || rootPathName[0] > 0x7F || rootPathName[1] != u':' ||
        (rootPathName[2] != u'\0' && (rootPathName[2] != u'\\' || rootPathName[3] != u'\0'))) {
        return DRIVE_NO_ROOT_DIR;
    }
    const std::string folder = win32::DriveFolder(static_cast<char>(rootPathName[0]));
    if (folder.empty()) {
        return DRIVE_NO_ROOT_DIR;
    }
    win32::DetachDeadDrive(folder);
    return win32::IsMountPoint(folder) ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
}
