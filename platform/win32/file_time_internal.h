// Shared by this library's sources, not part of its interface.
#pragma once

#include "platform/win32/types.h"

namespace win32 {

// A FILETIME counts 100-ns ticks from 1601-01-01 UTC.
inline constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
// The ticks from 1601-01-01 to 1970-01-01, where Unix time starts.
inline constexpr ULONGLONG kUnixEpochTicks = 116444736000000000ULL;

}  // namespace win32
