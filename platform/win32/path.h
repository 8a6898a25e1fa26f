// The path separator and the longest path of this platform, chosen once here. Paths in the program
// are joined with the separator; the other platform's backslash is not a separator here.
#pragma once

#include "platform/win32/types.h"

inline constexpr char kPathSeparator = '/';

// The longest path, terminator included, that the platform's fixed-size path buffers hold.
inline constexpr DWORD MAX_PATH = 260;
