// The 36-byte entry identifier of the server store's objects, which carries the server's numbers
// for the object so that it can be found again from the identifier alone. MAPI clients keep
// these identifiers, so the layout is a persistent format. Also the reader of the address in a
// MAPI one-off identifier, and the short hash the logs print.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// All numbers little-endian.
struct StoreEntryId {
    BYTE flags[4];        // MAPI's entry-identifier flags; 0 when built here, ignored in comparisons
    MAPIUID providerUid;  // kStoreProviderUid
    BYTE version;         // kStoreEntryIdVersion
    BYTE type;            // MAPI object type in bits 0-3; kEntryIdAssociated for associated messages
    WORD attachmentNumber;
    DWORD owner;         // the server's number of the mailbox holding the object
    DWORD objectNumber;  // folder number; message UID; for an attachment its message's UID
    DWORD folderNumber;  // the folder holding a message or attachment; 0 for a folder
};
static_assert(sizeof(StoreEntryId) == 36);
static_assert(offsetof(StoreEntryId, providerUid) == 4 && offsetof(StoreEntryId, version) == 20 &&
              offsetof(StoreEntryId, type) == 21 && offsetof(StoreEntryId, attachmentNumber) == 22 &&
              offsetof(StoreEntryId, owner) == 24 && offsetof(StoreEntryId, objectNumber) == 28 &&
              offsetof(StoreEntryId, folderNumber) == 32);

inline constexpr ULONG kStoreEntryIdSize = sizeof(StoreEntryId);
inline constexpr BYTE kStoreEntryIdVersion = 2;
inline constexpr BYTE kEntryIdTypeMask = 0x0F;
inline constexpr BYTE kEntryIdAssociated = 0x40;

// The store provider's UID {8ED55316-D14C-684B-AE4A-B63428D831EB}, in memory order.
inline constexpr MAPIUID kStoreProviderUid = {
    {0x16, 0x53, 0xD5, 0x8E, 0x4C, 0xD1, 0x4B, 0x68, 0xAE, 0x4A, 0xB6, 0x34, 0x28, 0xD8, 0x31, 0xEB}};

// 1 when the identifier has version 2 and an object type of 1, 3, 4, 5, 6, 7, 8 or 13 (the
// store builds 1, 3, 5 and 7; 4, 6 and 8 are address-book objects), else 0. It reads only the
// version and type bytes, and none of them past `size`: shorter identifiers are refused. The
// size and provider UID are not checked; callers that need a 36-byte identifier of this store
// check them.
int IsValidEntryId(ULONG size, const void* entryId);

// Whether `size` bytes at `bytes` have room for one of this store's identifiers: 36 bytes, not
// null. Nothing of their content is checked.
bool IsStoreEntryIdSized(ULONG size, const void* bytes);
// The identifier in the 36 bytes at `bytes` (any alignment), copied out; the caller has checked
// their size (IsStoreEntryIdSized).
StoreEntryId CopyStoreEntryId(const void* bytes);

// An identifier of `provider`'s store: version 2, the type byte (object type and flags), owner,
// object number and folder number; flags and bytes 22-23 zero.
StoreEntryId MakeStoreEntryId(const MAPIUID& provider, BYTE type, ULONG owner, ULONG number, ULONG folder);
// A folder's identifier: bytes 32-35 are 0.
void MakeFolderEntryId(ULONG owner, ULONG folder, BYTE out[kStoreEntryIdSize]);
// A message's identifier: (owner, folder, UID), the address of a message on the server.
void MakeMessageEntryId(ULONG owner, ULONG folder, ULONG uid, BYTE out[kStoreEntryIdSize]);

// Whether two identifiers of this store name the same object: every field from byte 4 on, the
// type byte by its object type only.
bool IsSameStoreObject(const BYTE first[kStoreEntryIdSize], const BYTE second[kStoreEntryIdSize]);

// The e-mail address in a Unicode MAPI one-off identifier of `size` bytes: the UTF-16 text after
// the 24-byte header (flags, MAPI's one-off UID, version, flags word), the display name and the
// address type. Null when the identifier is shorter than its header, has another provider UID,
// or a text runs past `size` without its 16-bit terminator. The pointer is into `entryId`.
const WCHAR* OneOffEntryIdAddress(ULONG size, const void* entryId);

// The order of entry-identifier lists: negative, zero or positive. The shorter identifier first;
// equal sizes other than 36 by their bytes after the 4 flag bytes; two 36-byte identifiers field
// by field (provider UID, owner, folder of a message, type byte, folder number or UID,
// attachment number, version), so that the messages of one folder sit together, ordinary ones
// before associated ones, each group by UID. The flag bytes never count. Sizes below 4 compare
// by size alone.
int CompareStoreEntryIds(ULONG size1, const void* entryId1, ULONG size2, const void* entryId2);

// The plain order of entry IDs: the shorter first; equal sizes by their bytes after the 4 flag
// bytes, compared as unsigned bytes, so two IDs that differ only in their flags are equal. IDs of
// 4 bytes or fewer (outside any valid ID) compare by all their bytes.
int CompareEntryIds(ULONG size1, const void* entryId1, ULONG size2, const void* entryId2);

// The CRC-32 of an identifier after its 4 flag bytes, printed in logs as the short identifiers
// of objects and used as the key of entry-identifier maps; 0 for 4 bytes or fewer.
std::uint32_t HashEntryId(ULONG size, const void* entryId);

}  // namespace sorvan
