// Small text, identifier and environment functions the back end and the providers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mapi/com.h"

namespace sorvan {

// Upper-case hexadecimal of `count` bytes with a NUL. 0 with *capacity set to the characters
// written; -1 (nothing written) when bytes or buffer is null or the capacity cannot hold every
// pair and the NUL.
int BytesToHex(const void* bytes, std::size_t count, char* out, std::size_t* capacity);

// The foundation's quoted-printable encoder on a state of its own; *out is released with MemFree.
int QPEncodeBuffer(const void* bytes, std::int32_t length, char** out, std::int32_t* outLength, bool strict,
                   bool binary, bool header);

// A copy in the private heap (released with HeapFreeBlock), or null.
char* HeapStrDup(const char* text);

// 1 when both are non-empty and the text begins with the whole prefix, else 0.
int StartsWith(const char* text, const char* prefix);

// The string without leading and trailing blanks, commas and semicolons.
std::u16string TrimSeparators(const WCHAR* text);

// 1 when non-empty and every character is a decimal digit.
int IsAllDigits(const WCHAR* text);

// The non-empty pieces between separator characters, in order; false for a null separator set
// or a null or empty text.
bool SplitString(const WCHAR* text, const WCHAR* separators, std::vector<std::u16string>* pieces);

// The one-off entry identifier of a display name, address type and address (Unicode, no rich
// information). *size receives the size needed; E_OUTOFMEMORY (nothing written) when the given
// size was smaller, E_INVALIDARG for a null argument, else S_OK.
[[nodiscard]] HRESULT CreateOneOffEntryId(const WCHAR* displayName, const WCHAR* addressType,
                                          const WCHAR* address, ULONG* size, BYTE* entryId);

// Whether this process's image is "explorer.exe" (a path longer than 12 characters ending so,
// without regard to case).
bool IsHostExplorer();

// The long form of the temporary folder, read afresh on every call into a buffer of the calling
// thread (empty when it cannot be read).
const char* GetTempDirectory();

// GetTempDirectory's folder copied into `buffer`: the length without the terminator; 0 when the
// folder cannot be read; the size needed, terminator included, when `length` is too small (then
// nothing is written).
DWORD GetLongTempPath(DWORD length, char* buffer);

// A new, empty file of a unique name ("TMP" and a number) in the long form of the temporary
// folder, its path in `name`, which holds at least MAX_PATH bytes. 1, or 0 on any failure (then
// `name` is empty).
int GetLongTempFileName(char* name);

}  // namespace sorvan
