// MAPI's functions the providers call that live on MAPI's side: wrapped store entry
// identifiers, notifications counted and copied into one caller's block, advise sinks over a
// callback, and MAPI's start and stop. Each exists once, in the host (mapi_stub.h).
#pragma once

#include "platform/mapi/provider_interfaces.h"

using NOTIFCALLBACK = LONG(LPVOID lpvContext, ULONG cNotification, LPNOTIFICATION lpNotifications);
using LPNOTIFCALLBACK = NOTIFCALLBACK*;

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

// The bytes ScCopyNotifications needs for the notifications and everything they point to.
[[nodiscard]] SCODE ScCountNotifications(int cNotifications, LPNOTIFICATION lpNotifications, ULONG* lpcb);
// Copies the notifications into the caller's block `lpvDst` (the array first, then what they
// point to); the bytes used go to *lpcb when it is given. MAPI_E_NOT_ENOUGH_MEMORY when they
// do not fit in *lpcb bytes (with a null lpcb the caller vouches for ScCountNotifications' size).
[[nodiscard]] SCODE ScCopyNotifications(int cNotification, LPNOTIFICATION lpNotifications, LPVOID lpvDst,
                                        ULONG* lpcb);

// An advise sink whose OnNotify calls `lpfnCallback(lpvContext, ...)`.
[[nodiscard]] HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext,
                                        LPMAPIADVISESINK* lppAdviseSink);

// MAPI's start and stop, counted: each MAPIInitialize is matched by one MAPIUninitialize.
[[nodiscard]] HRESULT MAPIInitialize(LPVOID lpMapiInit);
void MAPIUninitialize();
namespace mapi::host {
// How many MAPIInitialize calls are not yet matched.
ULONG MapiInitializeCount();
}  // namespace mapi::host
