// The local store: a MAPI message store kept in one SQLite file (README.md gives the tables and
// the value encoding). It is not the platform's personal-folders format and cannot open one.
//
// Contract:
// - OpenLocalStore opens the file, or creates it with its folder tree when it is missing (or
//   empty). A file that is not a store of ours (another SQLite file, a file of another format)
//   or of a newer version: MAPI_E_CORRUPT_STORE, the file untouched. A lock held by another
//   process past the busy time: MAPI_E_BUSY. No failure ever answers MAPI_E_NOT_FOUND except
//   for an entry that is not in the store.
// - Entry identifiers are 24 bytes: 4 flag bytes (0 when made; ignored when compared), the
//   store's 16-byte UID, the object's node number (32-bit little-endian). Node numbers are never
//   reused. The store's own identifier carries node 0; the root folder is node 1 and its own
//   parent.
// - Folders and the store object are not transacted: every SetProps and DeleteProps commits
//   (SaveChanges is accepted). Messages are: SaveChanges writes, in one transaction, only what
//   this instance changed (properties set or deleted, the recipients when ModifyRecipients was
//   called, the attachments saved into it), so that two instances changing different properties
//   keep both (the last writer wins per property; never MAPI_E_OBJECT_CHANGED). A created message
//   has its entry identifier at once and is invisible until its first SaveChanges.
// - Attachments save into their message's pending state, an embedded message into its
//   attachment's; both reach the file with the message's SaveChanges.
// - Every object may be called from any thread; instances of one object are independent.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mapi/provider_interfaces.h"

namespace mapi::localstore {

// The 16-byte identity of this provider kind (PR_MDB_PROVIDER).
inline constexpr MAPIUID kLocalStoreProviderUid = {
    {0x5B, 0x0E, 0x3A, 0x91, 0x27, 0xC4, 0x4D, 0x1F, 0x8A, 0x66, 0x02, 0xD3, 0x7E, 0x19, 0xB4, 0x50}};

// The configuration of the local store service: the file's path (PT_STRING8, UTF-8).
inline constexpr ULONG PR_LOCAL_STORE_PATH = 0x6700001E;

inline constexpr ULONG kEntryIdSize = 24;

struct LocalStoreOptions {
    std::string displayName = "Local Folders";
    // PR_MESSAGE_FLAGS stays settable after the first save (else only SetReadFlag changes it).
    bool messageFlagsWritable = false;
    // How long a write waits for another process's lock before MAPI_E_BUSY.
    int busyMilliseconds = 5000;
    // The change journal's newest rows this store's commits keep in the file (at least 1): a
    // store that reads the journal later than that makes its live views anew from the file.
    std::uint32_t journalRows = 50000;
    // The support object of the logon (may be null): its notifications are not used yet.
    LPMAPISUP support = nullptr;
};

// The store object of the file at `path` (one reference, the caller's).
[[nodiscard]] HRESULT OpenLocalStore(const std::string& path, const LocalStoreOptions& options, LPMDB* store);

// The store's UID of an open local store (for SetProviderUID); false for another object.
bool LocalStoreUid(LPMDB store, MAPIUID* uid);

// Whether `path` names a local store that OpenLocalStore would open (MAPI_E_CORRUPT_STORE when
// not, MAPI_E_NOT_FOUND when there is no file). Nothing is written.
[[nodiscard]] HRESULT ProbeLocalStore(const std::string& path);

// Named points of the code where a crash test may kill the process (crash_points.h).
}  // namespace mapi::localstore
