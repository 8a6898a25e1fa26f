// MAPI's notification functions as a provider calls them: notifications counted and copied into
// one caller's block, and advise sinks over a callback. They live on MAPI's side (the host, bound
// through the stub in a provider library; mapi_stub.h); this is their declaration for both.
#pragma once

#include "platform/mapi/provider_interfaces.h"

using NOTIFCALLBACK = LONG(LPVOID lpvContext, ULONG cNotification, LPNOTIFICATION lpNotifications);
using LPNOTIFCALLBACK = NOTIFCALLBACK*;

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
