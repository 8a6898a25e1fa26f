// MAPI's functions the providers call that live on MAPI's side: wrapped store entry
// identifiers, notifications counted and copied into one caller's block, advise sinks over a
// callback, and MAPI's start and stop. Each exists once, in the host (mapi_stub.h).
#pragma once

#include "platform/mapi/notify_functions.h"
#include "platform/mapi/provider_interfaces.h"

// MAPI's store-wrapping UID, which begins every wrapped store entry identifier.
inline constexpr MAPIUID kStoreWrapUid = {
    {0x38, 0xA1, 0xBB, 0x10, 0x05, 0xE5, 0x10, 0x1A, 0xA1, 0xBB, 0x08, 0x00, 0x2B, 0x2A, 0x56, 0xC2}};

// The store entry identifier wrapped with the provider library's name: 4 flag bytes, the
// store-wrapping UID, a version and a flag byte, the name and its NUL padded to 4 bytes, then
// the original identifier. The name is narrow, or UTF-16 with MAPI_UNICODE (kept as UTF-8). A
// MAPIAllocateBuffer block in *lppWrappedEntry; MAPI_E_INVALID_PARAMETER for a null name or
// identifier.
[[nodiscard]] HRESULT WrapStoreEntryID(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry, LPENTRYID lpOrigEntry,
                                       ULONG* lpcbWrappedEntry, LPENTRYID* lppWrappedEntry);

// ScCountNotifications, ScCopyNotifications and HrAllocAdviseSink: notify_functions.h.

// MAPI's start and stop, counted: each MAPIInitialize is matched by one MAPIUninitialize.
[[nodiscard]] HRESULT MAPIInitialize(LPVOID lpMapiInit);
void MAPIUninitialize();
namespace mapi::host {
// How many MAPIInitialize calls are not yet matched.
ULONG MapiInitializeCount();
}  // namespace mapi::host
