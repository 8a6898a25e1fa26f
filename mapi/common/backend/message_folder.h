// The folder of a message or attachment, named by the object's own entry identifier.
#pragma once

#include "mapi/values/store_entry_id.h"

namespace sorvan {

// A folder entry identifier with the provider UID and owner of `entryId`, type 3 with the
// associated bit `associated` (kEntryIdAssociated or 0), and the folder of bytes 32-35.
inline StoreEntryId FolderOfMessage(const StoreEntryId& entryId, BYTE associated) {
    StoreEntryId folder{};
    folder.providerUid = entryId.providerUid;
    folder.version = kStoreEntryIdVersion;
    folder.type = static_cast<BYTE>(3 | (associated & kEntryIdAssociated));
    folder.owner = entryId.owner;
    folder.objectNumber = entryId.folderNumber;
    return folder;
}

// The same with the object's own associated bit.
inline StoreEntryId FolderOfMessage(const StoreEntryId& entryId) {
    return FolderOfMessage(entryId, entryId.type);
}

}  // namespace sorvan
