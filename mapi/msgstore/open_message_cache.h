// OpenMessageCache: the message a store or folder opened last, with the flags it was opened with,
// so that opening it again (a client that releases and reopens the message it shows) needs no
// server request. It is handed out only while nobody but the cache holds it: a message that
// somebody else still holds is never given to a second caller.
//
// Guarded by the store's critical section (given at construction); messages are released outside it.
#pragma once

#include "mapi/common/object/generic.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class CMessage;

class OpenMessageCache {
public:
    explicit OpenMessageCache(CGeneric* storeLock) : lock_(storeLock) {}
    OpenMessageCache(const OpenMessageCache&) = delete;
    OpenMessageCache& operator=(const OpenMessageCache&) = delete;
    // Releases the held message.
    ~OpenMessageCache() { Reset(); }

    bool IsEmpty();
    // Takes the held message out and releases it.
    void Reset();
    // Keeps `message` (a reference of the cache's own is added) with `flags`; the message held
    // before is released.
    void Store(CMessage* message, ULONG flags);
    // The held message with a reference added for the caller, when the flags are the kept ones,
    // the entry IDs are equal from byte 4 on, and the cache and the caller are then its only
    // holders; null otherwise.
    CMessage* Find(const StoreEntryId* entryId, ULONG flags);
    // Whether the held message has this UID (bytes 28-31 of its entry ID).
    bool HoldsUid(ULONG uid);
    // Releases the held message when `list` names its UID (entries of 36 bytes; others are
    // passed over) or is null (every message of a folder): a message read-marked or deleted on
    // the server since it was kept must not be handed out as it was.
    void DropIfListed(const ENTRYLIST* list);

private:
    CGeneric* lock_;
    CMessage* message_ = nullptr;
    ULONG flags_ = 0;
};

}  // namespace sorvan
