// The user's temporary folder and unique temporary file names.
#pragma once

#include "platform/win32/path.h"
#include "platform/win32/types.h"

// $TMPDIR when set and not empty, else "/tmp", always ending in '/'. Returns the length without
// the terminator, or the size needed (terminator included) when `size` is too small.
DWORD GetTempPathA(DWORD size, LPSTR buffer);

// The long form of a path: the path itself here, which has no short names. 0 with
// ERROR_FILE_NOT_FOUND when it does not exist; the size needed when `size` is too small.
DWORD GetLongPathNameA(LPCSTR shortPath, LPSTR longPath, DWORD size);

// "<folder>/<first three characters of prefix><hex>.TMP". With `unique` 0 a number is chosen and
// the empty file created (exclusively, so no two callers share one); otherwise the name of
// `unique` is only formed. Returns the number used, 0 on failure with the last error.
UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName);
