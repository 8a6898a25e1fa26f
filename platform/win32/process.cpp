/*
 * Answers for the running process alone: a fixed pseudo handle names it, and the path of its image
 * is read from the link /proc/self/exe.
 */
#include "platform/win32/process.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/win32/error.h"

namespace {

constexpr std::size_t kMaxImagePath = 4096;

}  // namespace

HANDLE GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

DWORD GetProcessImageFileNameA(HANDLE process, LPSTR imageFileName, DWORD size) {
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (imageFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char path[kMaxImagePath];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    // A result that fills the whole buffer may have been cut.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // readlink writes no terminator, so one byte must stay free for it: a path of 10 bytes is
    // refused at size 10 and fits at size 11.
    if (static_cast<std::size_t>(length) >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(imageFileName, path, static_cast<std::size_t>(length));
    imageFileName[length] = '\0';
    return static_cast<DWORD>(length);
}
