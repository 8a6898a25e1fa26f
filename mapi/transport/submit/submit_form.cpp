#include "mapi/transport/submit/submit_form.h"

#include <cstring>

#include "mapi/values/store_entry_id.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// The identifier's server numbers, when it is one of the server store's.
bool ServerCopy(const SPropValue* value, ULONG tag, StoredMessage* stored) {
    if (value == nullptr || value->ulPropTag != tag || value->Value.bin.cb != kStoreEntryIdSize ||
        value->Value.bin.lpb == nullptr) {
        return false;
    }
    StoreEntryId id;
    std::memcpy(&id, value->Value.bin.lpb, sizeof id);
    if (std::memcmp(&id.providerUid, &kStoreProviderUid, sizeof(MAPIUID)) != 0) {
        return false;
    }
    // The identifier keeps its numbers little-endian, as the structure lays them out here.
    stored->owner = id.owner;
    stored->uid = id.objectNumber;
    stored->folder = id.folderNumber;
    return true;
}

}  // namespace

bool FindStoredCopy(bool hasBcc, const SPropValue* entryId, const SPropValue* remoteEntryId,
                    StoredMessage* stored) {
    if (hasBcc) {
        return false;
    }
    return ServerCopy(entryId, PR_ENTRYID, stored) ||
           ServerCopy(remoteEntryId, PR_REMOTE_OBJECT_ENTRYID, stored);
}

}  // namespace sorvan
