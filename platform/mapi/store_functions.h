// MAPI's functions on a store that a provider calls: wrapping a store provider's entry identifier
// and making a store's standard folders. They live on MAPI's side (the host, bound through the
// stub in a provider library; mapi_stub.h); these are their declarations for both.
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
