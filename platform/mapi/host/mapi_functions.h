// MAPI's functions the providers call that live on MAPI's side: wrapped store entry
// identifiers, notifications counted and copied into one caller's block, advise sinks over a
// callback, and MAPI's start and stop. Each exists once, in the host (mapi_stub.h).
#pragma once

#include "platform/mapi/notify_functions.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/mapi/session_interfaces.h"
#include "platform/mapi/store_functions.h"

// WrapStoreEntryID: store_functions.h.
// ScCountNotifications, ScCopyNotifications and HrAllocAdviseSink: notify_functions.h.

// HrValidateIPMSubtree: store_functions.h.

// MAPIAdminProfiles and MAPILogonEx: session_interfaces.h (client_functions.cpp).

// MAPI's start and stop, counted: each MAPIInitialize is matched by one MAPIUninitialize.
[[nodiscard]] HRESULT MAPIInitialize(LPVOID lpMapiInit);
void MAPIUninitialize();
namespace mapi::host {
// How many MAPIInitialize calls are not yet matched.
ULONG MapiInitializeCount();
}  // namespace mapi::host
