// The deletion context a folder hands to CopyMessages and DeleteMessages: the messages, the
// deletion flags, and what the back end reports back about the open objects that died.
#pragma once

#include <cstdint>

#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class OpenObjectList;

// A message that died with a deletion (12 bytes, as the folder reads them).
struct DeadMessage {
    BYTE type;  // byte 21 of its entry identifier: type and associated bit
    BYTE zero;
    WORD attachmentNumber;
    DWORD owner;
    DWORD uid;
};
static_assert(sizeof(DeadMessage) == 12);

// A folder that died with a deletion, with the open messages it took along.
struct DeadFolder {
    DWORD owner;
    DWORD folder;
    DWORD count;
    DeadMessage* messages;
};

struct MessageSet {
    // The messages (36-byte entry identifiers); null: every message of the folder.
    const ENTRYLIST* messages = nullptr;
    // Filled on success; the arrays are the caller's to free (FreeDeadObjects). Both are blocks
    // of the private heap; the dead folders' messages lie in the folders' block, after the folders.
    ULONG deadMessageCount = 0;
    DeadMessage* deadMessages = nullptr;
    ULONG deadFolderCount = 0;
    DeadFolder* deadFolders = nullptr;
    // The store's open objects, which a deletion marks dead; may be null.
    OpenObjectList* openObjects = nullptr;
    // The flags of "VYNDELETE" (CImapStub::kDeleteEmpty, kDeleteNotAssociated).
    ULONG deleteFlags = 0;
};

// Frees the dead-message and dead-folder arrays of `set` and zeroes their counts.
inline void FreeDeadObjects(MessageSet* set) {
    HeapFreeBlock(&set->deadMessages);
    HeapFreeBlock(&set->deadFolders);
    set->deadMessageCount = 0;
    set->deadFolderCount = 0;
}

}  // namespace sorvan
