// Loading libraries at run time and finding their symbols, over the dynamic linker.
//
// Where the platform names a library "<name>.dll", this one names it "lib<name>.so": callers that
// compose a file name from a short name take the two parts from here. The file name is handed to
// the dynamic linker as given, so its search order applies to a name without a directory.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

struct HMODULE__;
using HMODULE = HMODULE__*;
// A symbol's address, to be cast to its real type before it is called.
using FARPROC = std::intptr_t (*)();

namespace win32 {
inline constexpr char kLibraryPrefix[] = "lib";
inline constexpr char kLibrarySuffix[] = ".so";

// A symbol's address as its real function type `Function`, passing through the generic
// function pointer type, which every function pointer converts to and from without a warning.
template <class Function>
Function* ProcAs(FARPROC address) {
    return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(address));
}
}  // namespace win32

// Loads the library (or finds it loaded) and counts one more use of it. Null on failure:
// ERROR_MOD_NOT_FOUND when no library of that name can be found or loaded,
// ERROR_BAD_EXE_FORMAT when a named file exists but is no library, ERROR_INVALID_PARAMETER for a
// null or empty name.
HMODULE LoadLibraryA(LPCSTR fileName);

// Counts one use less; the last unloads the library. FALSE with ERROR_INVALID_HANDLE for a
// handle that LoadLibraryA did not give or that is freed already.
BOOL FreeLibrary(HMODULE module);

// The address of a symbol that the library itself defines: as on the platform, a symbol of a
// library it depends on is not found through it. Null with ERROR_PROC_NOT_FOUND, or
// ERROR_INVALID_HANDLE for a handle that is not loaded. Symbols are found by name only; an
// ordinal (a "name" below 0x10000) is not found.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
