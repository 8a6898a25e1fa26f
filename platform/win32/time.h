// The system clock and tick counts.
#pragma once

#include "platform/win32/types.h"

// The current UTC time in 100-nanosecond intervals since 1601-01-01.
void GetSystemTimeAsFileTime(FILETIME* time);

// Milliseconds since an arbitrary start (the monotonic clock); the 32-bit form wraps.
ULONGLONG GetTickCount64();
DWORD GetTickCount();
