// Shared by this library's sources, not part of its interface.
#pragma once

#include "platform/win32/error.h"
#include "platform/win32/types.h"

namespace win32 {

// Records `error` as the thread's last error and returns FALSE, the way a failing BOOL call ends.
inline BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace win32
