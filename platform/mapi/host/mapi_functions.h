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

// The folders of a store's IPM subtree made where missing: the IPM subtree (under the root),
// Deleted Items below it and Finder (under the root); with MAPI_FULL_IPM_TREE also Inbox, Outbox
// and Sent Items below the subtree and Views and Common Views under the root. Their entry
// identifiers go into the store's PR_IPM_SUBTREE_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID,
// PR_FINDER_ENTRYID, PR_IPM_OUTBOX_ENTRYID, PR_IPM_SENTMAIL_ENTRYID, PR_VIEWS_ENTRYID and
// PR_COMMON_VIEWS_ENTRYID, the Inbox becomes the receive folder of "" and "IPM", and
// PR_VALID_FOLDER_MASK says which are there. A tree whose entry identifiers are all set is left
// alone unless MAPI_FORCE_CREATE, which opens each folder and makes again those that do not
// open. *lpcValues and *lppValues (when given) receive the store properties set (one block);
// *lppMAPIError is set to null.
inline constexpr ULONG MAPI_FORCE_CREATE = 0x00000001;
inline constexpr ULONG MAPI_FULL_IPM_TREE = 0x00000002;
inline constexpr ULONG FOLDER_IPM_SUBTREE_VALID = 0x00000001;
inline constexpr ULONG FOLDER_IPM_INBOX_VALID = 0x00000002;
inline constexpr ULONG FOLDER_IPM_OUTBOX_VALID = 0x00000004;
inline constexpr ULONG FOLDER_IPM_WASTEBASKET_VALID = 0x00000008;
inline constexpr ULONG FOLDER_IPM_SENTMAIL_VALID = 0x00000010;
inline constexpr ULONG FOLDER_VIEWS_VALID = 0x00000020;
inline constexpr ULONG FOLDER_COMMON_VIEWS_VALID = 0x00000040;
inline constexpr ULONG FOLDER_FINDER_VALID = 0x00000080;
[[nodiscard]] HRESULT HrValidateIPMSubtree(LPMDB lpMDB, ULONG ulFlags, ULONG* lpcValues,
                                           LPSPropValue* lppValues, LPMAPIERROR* lppMAPIError);

// MAPIAdminProfiles and MAPILogonEx: session_interfaces.h (client_functions.cpp).

// MAPI's start and stop, counted: each MAPIInitialize is matched by one MAPIUninitialize.
[[nodiscard]] HRESULT MAPIInitialize(LPVOID lpMapiInit);
void MAPIUninitialize();
namespace mapi::host {
// How many MAPIInitialize calls are not yet matched.
ULONG MapiInitializeCount();
}  // namespace mapi::host
