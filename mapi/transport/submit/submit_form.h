// Which form a submission takes: the MESSAGE form names a copy the server already stores, so the
// message need not be sent again; the DATA form carries the whole MIME text. A message with a Bcc
// recipient always goes in DATA form, whose MIME text leaves the Bcc recipients out of the
// headers, because the server's stored copy would name them.
#pragma once

#include <cstdint>

#include "mapi/values/offline_props.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

// The stored copy a MESSAGE form names.
struct StoredMessage {
    std::uint32_t owner = 0;
    std::uint32_t folder = 0;
    std::uint32_t uid = 0;
};

// True for the MESSAGE form, with *stored set: no recipient is Bcc, and the message's PR_ENTRYID
// (`entryId`) or else its PR_REMOTE_OBJECT_ENTRYID (`remoteEntryId`) is a 36-byte identifier of
// the server store (its provider UID in bytes 4-19): the owner is read from bytes 24-27, the UID
// from 28-31 and the folder from 32-35. False for the DATA form (*stored untouched). Either value
// may be null, or an error value, or of another tag: such a value names no copy.
bool FindStoredCopy(bool hasBcc, const SPropValue* entryId, const SPropValue* remoteEntryId,
                    StoredMessage* stored);

}  // namespace sorvan
