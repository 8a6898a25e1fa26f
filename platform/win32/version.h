// Version resources. A library carries its version block as data in its own file: a marker,
// then lines of text ("translation 0409 04B0", "string 040904B0 ProductVersion 8.2.0.1060.3"),
// ended by a NUL, at most 4096 bytes. GetFileVersionInfoSizeW and GetFileVersionInfoW find the
// first such block in a file and turn it into the platform's kind of block, which VerQueryValueW
// answers "\VarFileInfo\Translation" (the (language, code page) pairs, 4 bytes each) and
// "\StringFileInfo\<language><code page>\<name>" (a UTF-16 text; the length in characters with
// its terminator) from. A file without a well-formed block: 0 with ERROR_RESOURCE_DATA_NOT_FOUND
// (ERROR_FILE_NOT_FOUND when it cannot be read).
#pragma once

#include "platform/win32/types.h"

// The marker, as a library writes it before its block (a macro, so a literal can be joined to it).
#define SORVAN_VERSION_BLOCK_MARKER "\x01sorvan-version-block\x01"

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle);
// FALSE with ERROR_INSUFFICIENT_BUFFER when `size` is below what GetFileVersionInfoSizeW gave.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD size, LPVOID data);
// FALSE when the block has no such value (nothing written).
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);
