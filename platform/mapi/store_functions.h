// MAPI's function for wrapping a store provider's entry identifier, as a provider calls it. It
// lives on MAPI's side (the host, bound through the stub in a provider library; mapi_stub.h);
// this is its declaration for both.
#pragma once

#include "platform/mapi/provider_interfaces.h"

// MAPI's store-wrapping UID, which begins every wrapped store entry identifier.
inline constexpr MAPIUID kStoreWrapUid = {
    {0x38, 0xA1, 0xBB, 0x10, 0x05, 0xE5, 0x10, 0x1A, 0xA1, 0xBB, 0x08, 0x00, 0x2B, 0x2A, 0x56, 0xC2}};

// The store entry identifier wrapped with the provider library's name: 4 flag bytes, the
// store-wrapping UID, a version and a flag byte, the name and its NUL padded to 4 bytes, then
// the original identifier. The name is narrow, or UTF-16 with MAPI_UNICODE (kept as UTF-8). A
// MAPIAllocateBuffer block in *lppWrappedEntry; MAPI_E_INVALID_PARAMETER for a null name or
// identifier.
[[nodiscard]] HRESULT WrapStoreEntryID(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry,
                                       LPENTRYID lpOrigEntry, ULONG* lpcbWrappedEntry,
                                       LPENTRYID* lppWrappedEntry);
