// Resource libraries: LoadLibraryEx as a data file over our own resource file form
// (resource_file.h), the strings of its string table and the icons of its file.
//
// A resource library's handle is an HMODULE with its lowest bit set, as the platform marks a
// library loaded as data; FreeLibrary frees it. Its strings stay where LoadStringW's read-only
// form points until it is freed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/loader.h"
#include "platform/win32/types.h"

using HINSTANCE = HMODULE;
struct HICON__;
using HICON = HICON__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
using HGDIOBJ = void*;

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// With one of the data-file flags: reads `fileName` as a resource file. Null with
// ERROR_FILE_NOT_FOUND when it cannot be read, ERROR_BAD_EXE_FORMAT when it is no resource file
// (the reason logged to the standard error). Without them: LoadLibraryA of the same name.
// `file` must be null.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);

// Copies string `id` into `buffer` (at most bufferMax - 1 characters, then a terminator) and
// returns the characters copied. With bufferMax 0, *(LPCWSTR*)buffer gets a read-only pointer
// to the string (not terminated) and its length is returned. 0 for a missing string (last error
// ERROR_RESOURCE_NAME_NOT_FOUND) or an empty one; 0 with ERROR_INVALID_HANDLE for a handle that
// is no resource library.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);
// The same string in UTF-8 (this stand-in's narrow form), cut at a character boundary to fit.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);

// The icon `index` of the resource file `fileName` (the instance is not used); null when the
// file has no such icon, (HICON)1 when it is no resource file. Index 0xFFFFFFFF (UINT(-1))
// answers the number of icons instead.
HICON ExtractIconW(HINSTANCE instance, LPCWSTR fileName, UINT index);
BOOL DestroyIcon(HICON icon);

// Images by number: an integer resource id in place of a name.
inline constexpr UINT IMAGE_BITMAP = 0;
inline constexpr UINT IMAGE_ICON = 1;
inline constexpr UINT LR_DEFAULTSIZE = 0x00000040;
inline LPCWSTR MAKEINTRESOURCEW(UINT id) {
    return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id & 0xFFFF));
}
// The icon ("icon N") or bitmap ("bitmap N") numbered `name` (MAKEINTRESOURCEW) of the resource
// library; sizes and flags are not used. Null with ERROR_INVALID_HANDLE for a handle that is no
// resource library, ERROR_RESOURCE_TYPE_NOT_FOUND for another type, ERROR_RESOURCE_NAME_NOT_FOUND
// when there is no such image. Icons go with DestroyIcon, bitmaps with DeleteObject (platform/ui's
// drawing stand-in, which frees them with win32::DeleteBitmap).
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);

namespace win32 {
// Whether the handle is one LoadLibraryEx gave for a resource file; FreeLibrary uses it.
bool IsResourceLibrary(HMODULE module);
// The name of the resource file's line an icon or bitmap came from; "" for a handle of none (a
// handle of another copy of this stand-in included).
std::string ImageName(HICON icon);
std::string ImageName(HBITMAP bitmap);
// Frees a bitmap of LoadImageW; FALSE (ERROR_INVALID_HANDLE) for another handle.
BOOL DeleteBitmap(HGDIOBJ bitmap);
BOOL FreeResourceLibrary(HMODULE module);
}  // namespace win32

// ---- A library's own resources (those it is built with rather than read from a resource file).
// A library registers each one when it loads (RegisterModuleResource from a static initialiser,
// naming an address of its own) and takes them back when it unloads. Its module handle, from
// GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, is the base address its code is
// loaded at; FindResourceW finds a resource by that handle, its integer id and its type's name.
struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// Only with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS (and UNCHANGED_REFCOUNT, the handle is not
// counted): `name` is an address inside the module. FALSE with ERROR_INVALID_PARAMETER otherwise,
// ERROR_MOD_NOT_FOUND for an address of no loaded object.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);
// `name`: MAKEINTRESOURCEW(id); `type`: the type's name ("XML"). Null with ERROR_INVALID_HANDLE
// for a null module, ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// The resource's handle; LockResource gives its bytes (read-only, while the library stays
// loaded), SizeofResource their count (0 for a null resource).
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
DWORD SizeofResource(HMODULE module, HRSRC resource);
const void* LockResource(HGLOBAL data);

namespace win32 {
// Registers resource `id` of `type` for the module `addressInModule` lies in (a second
// registration of the same id and type replaces the first). False for an address of no object.
bool RegisterModuleResource(const void* addressInModule, const char16_t* type, UINT id, std::string bytes);
// Takes back every resource of that module (its static destructor, when the library unloads).
void UnregisterModuleResources(const void* addressInModule);
}  // namespace win32
