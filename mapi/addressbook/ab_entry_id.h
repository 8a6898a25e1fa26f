// The address book's entry identifiers: the 36-byte identifier of its containers, mail users and
// distribution lists (the server store's layout with the address book's own provider UID and
// object types), and MAPI's one-off identifier of an address outside every container.
#pragma once

#include <string>

#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

// {A53E6147-76E6-B94A-83F1-EF7B91D4DA57}, in memory order.
inline constexpr MAPIUID kABProviderUid = {
    {0x47, 0x61, 0x3E, 0xA5, 0xE6, 0x76, 0x4A, 0xB9, 0x83, 0xF1, 0xEF, 0x7B, 0x91, 0xD4, 0xDA, 0x57}};

// Object types of the type byte (21).
inline constexpr BYTE kABContainerType = 4;  // MAPI_ABCONT
inline constexpr BYTE kABMailUserType = 6;   // MAPI_MAILUSER
inline constexpr BYTE kABDistListType = 8;   // MAPI_DISTLIST

// An address book identifier: flags 0, the address book UID, version 2, `type`, then the owner
// and the numbers at offsets 28 and 32.
StoreEntryId MakeABEntryId(ULONG owner, ULONG numberAt32, ULONG numberAt28, BYTE type);

// The store's identifier of the same server object: container 4 becomes folder 3, mail user and
// distribution list become message 5, and the UID the store's; every other byte stays.
StoreEntryId ABToStoreEntryId(const StoreEntryId& abId);
// The way back: folder 3 becomes container 4, message 5 becomes `messageType` (6 or 8).
StoreEntryId StoreToABEntryId(const StoreEntryId& storeId, BYTE messageType = kABMailUserType);

// The container cache's key of an identifier: "<owner>l_<number at 32>l_<number at 28>l".
std::u16string ContainerKey(const StoreEntryId& abId);

// Whether two 36-byte address book identifiers name one object: bytes 4-19, the version, the low
// four bits of the type, the 16-bit value at 22 and the numbers at 24, 28 and 32.
bool SameABEntry(const BYTE first[kStoreEntryIdSize], const BYTE second[kStoreEntryIdSize]);

// A one-off identifier of (display name, "SMTP", address), UTF-16 strings, flags 0x8001.
// `wide` tells whether the two inputs are UTF-16 (else 8-bit text in the ANSI code page,
// widened first). Its size is 30 + 2 x (characters of the name, of "SMTP" and of the address).
// With *size non-zero the identifier is written into *buffer when it fits (*size becomes its
// size); with *size 0 a buffer of the exact size is allocated (MAPIAllocateBuffer) and handed out
// in *buffer. 0 on success; 1 for a missing buffer pointer, a missing text, a buffer too small or
// a failed allocation.
int BuildOneOffEntryId(const void* displayName, const void* address, bool wide, BYTE** buffer, ULONG* size);

// The three strings of a one-off identifier, as UTF-16.
struct OneOffFields {
    std::u16string displayName;
    std::u16string addressType;
    std::u16string address;
};

// Reads a one-off identifier of `size` bytes. False when it is missing, is 24 bytes or shorter,
// or any of its three strings lacks a terminator inside the identifier; with the UTF-16 flag
// (0x8000) its size must also be even. The UID is not checked (any identifier that is not a
// 36-byte address book identifier is read as a one-off).
bool ParseOneOffEntryId(ULONG size, const void* entryId, OneOffFields* fields);

}  // namespace sorvan
