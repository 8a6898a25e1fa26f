// The platform's own IStream objects: a growable memory stream (CreateStreamOnHGlobal) and a
// file stream (MAPI's OpenStreamOnFile). Clones share the bytes and keep a position of their own.
#pragma once

#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"

using HGLOBAL = void*;

inline constexpr DWORD STGM_DELETEONRELEASE = 0x04000000;
inline constexpr ULONG SOF_UNIQUEFILENAME = 0x80000000;

// A new, empty memory stream that grows as it is written; SetSize pre-sizes it, new bytes read as
// zero. Only a null block is served (E_INVALIDARG otherwise); the block always goes with the
// last reference.
[[nodiscard]] HRESULT CreateStreamOnHGlobal(HGLOBAL global, BOOL deleteOnRelease, IStream** stream);

// Opens `fileName` with STGM_READWRITE (else read-only) and STGM_CREATE (create or empty it).
// With SOF_UNIQUEFILENAME, `fileName` is a folder and a new empty file with a unique name is made
// there (`prefix`, or "SOF"). With STGM_DELETEONRELEASE the file is removed when the last
// reference to the stream or its clones goes. MAPI_E_NOT_FOUND for a missing file,
// MAPI_E_NO_ACCESS when it cannot be opened.
[[nodiscard]] HRESULT OpenStreamOnFile(LPALLOCATEBUFFER allocateBuffer, LPFREEBUFFER freeBuffer, ULONG flags,
                                       const char* fileName, const char* prefix, IStream** stream);
