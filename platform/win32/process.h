// The running process and its image.
#pragma once

#include "platform/win32/types.h"

// The pseudo handle that names the calling process in the calls below; it needs no closing.
HANDLE GetCurrentProcess();

// Copies the path of the process's image file with its terminator into `imageFileName` and
// returns its length, terminator excluded. The platform names it in device form; this one has no
// device namespace of its own, so the path is the absolute file-system path of the running
// program. Only the current process can be asked (others: 0 with ERROR_INVALID_HANDLE); 0 with
// ERROR_INSUFFICIENT_BUFFER when `size` bytes cannot hold path and terminator.
DWORD GetProcessImageFileNameA(HANDLE process, LPSTR imageFileName, DWORD size);
