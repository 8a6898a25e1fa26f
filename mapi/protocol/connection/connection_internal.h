// What the connection's stream sources share. Only the sources of this folder include it.
#pragma once

#include "platform/win32/error.h"

namespace sorvan {

// The answer of an operation the stream does not support (or cannot, while it is not attached):
// -1 with ERROR_INVALID_FUNCTION as the thread's last error.
inline int StreamCallUnsupported() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

}  // namespace sorvan
