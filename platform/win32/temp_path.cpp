/*
 * Finds the temporary folder and makes temporary file names, building each path as a std::string
 * before copying it to the caller's buffer. Numbers for new files come from a counter shared by
 * all threads, while the exclusive creation of the file decides who owns a name.
 */
#include "platform/win32/temp_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/error.h"

namespace {

// A result below `size` means the path was copied; otherwise it is the size needed and the buffer
// is untouched. "/var/tmp/" returns 9 when it fits, and 10 for a size of 5.
DWORD CopyPath(const std::string& path, LPSTR buffer, DWORD size) {
    if (buffer == nullptr || size < path.size() + 1) {
        return static_cast<DWORD>(path.size() + 1);
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

std::atomic<UINT> nextNumber{0};

}  // namespace

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
    const char* folder = std::getenv("TMPDIR");
    std::string path = folder != nullptr && *folder != 0 ? folder : "/tmp";
    if (path.back() != '/') {
        path.push_back('/');
    }
    return CopyPath(path, buffer, size);
}

DWORD GetLongPathNameA(LPCSTR shortPath, LPSTR longPath, DWORD size) {
    if (shortPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    struct stat info {};
    if (stat(shortPath, &info) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return CopyPath(shortPath, longPath, size);
}

UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
    if (pathName == nullptr || tempFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string folder = pathName;
    if (!folder.empty() && folder.back() != '/') {
        folder.push_back('/');
    }
    const std::string start = folder + std::string(prefix != nullptr ? prefix : "").substr(0, 3);
    // Nine covers four hex digits, ".TMP" and the terminator, so the copies below stay within a
    // buffer of MAX_PATH, which the caller must supply.
    if (start.size() + 9 >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    auto nameOf = [&](UINT number) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X.TMP", number & 0xFFFF);
        return start + hex;
    };
    if (unique != 0) {
        const std::string name = nameOf(unique);
        std::memcpy(tempFileName, name.c_str(), name.size() + 1);
        return unique & 0xFFFF;
    }
    if (nextNumber.load() == 0) {
        nextNumber.store(static_cast<UINT>(getpid()) ^ static_cast<UINT>(std::rand()));
    }
    // Enough attempts to go through the 16-bit numbers once. 0 is skipped because as a result it
    // means failure.
    for (int attempt = 0; attempt < 0x10000; ++attempt) {
        UINT number = nextNumber.fetch_add(1) & 0xFFFF;
        if (number == 0) {
            continue;
        }
        const std::string name = nameOf(number);
        // O_EXCL checks and creates in one step: a taken name fails with EEXIST and the next
        // number is tried, while another error ends the search.
        const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            std::memcpy(tempFileName, name.c_str(), name.size() + 1);
            return number;
        }
        if (errno != EEXIST) {
            SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}
