/*
 * Closes through the system call and keeps its errno across SetLastError, which only EBADF
 * reaches.
 */
#include "platform/win32/io.h"

#include <unistd.h>

#include <cerrno>

#include "platform/win32/error.h"

int _close(int descriptor) {
    if (::close(descriptor) == 0) {
        return 0;
    }
    const int error = errno;
    if (error == EBADF) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    errno = error;
    return -1;
}
