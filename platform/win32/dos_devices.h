// MS-DOS device names: drive letters ("C:") and the device paths they stand for.
//
// This platform has no drives of its own: a process starts with none, and the names it defines
// with DefineDosDeviceA are its own. Targets are kept as given, with or without
// DDD_RAW_TARGET_PATH, since there is no object namespace to translate them into.
#pragma once

#include "platform/win32/types.h"

inline constexpr DWORD DDD_RAW_TARGET_PATH = 0x00000001;
inline constexpr DWORD DDD_REMOVE_DEFINITION = 0x00000002;
inline constexpr DWORD DDD_EXACT_MATCH_ON_REMOVE = 0x00000004;
inline constexpr DWORD DDD_NO_BROADCAST_SYSTEM = 0x00000008;

// Defines `deviceName` (compared without case) as `targetPath`, in front of its earlier
// definitions. With DDD_REMOVE_DEFINITION it removes a definition instead: the newest one for a
// null target, else the newest one whose target equals `targetPath` (DDD_EXACT_MATCH_ON_REMOVE)
// or begins with it. FALSE with ERROR_INVALID_PARAMETER for a null or empty name or a null target
// to define, or ERROR_FILE_NOT_FOUND when there is nothing to remove.
BOOL DefineDosDeviceA(DWORD flags, LPCSTR deviceName, LPCSTR targetPath);

// Stores the targets of `deviceName`, newest first, each ended by a zero and the list by one
// more, and returns the number of characters stored. 0 with ERROR_FILE_NOT_FOUND for a name
// without definition, ERROR_INSUFFICIENT_BUFFER when `max` characters cannot hold the list, or
// ERROR_NOT_SUPPORTED for a null name (the listing of every name is not served).
DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max);
