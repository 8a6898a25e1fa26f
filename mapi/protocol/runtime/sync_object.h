// What the profile context uses of the synchroniser's sync objects (the synchroniser comes with
// the offline store): the object's own entry IDs on both sides and, for a folder, the translation
// of its messages' entry IDs. The context registers folder objects under their offline entry ID
// and never owns them.
#pragma once

#include "platform/mapi/mapi_types.h"

namespace sorvan {

class GenericSyncObject {
public:
    virtual ~GenericSyncObject() = default;

    // The object's entry ID in the offline store and on the server; size 0 when it has none.
    // The bytes stay valid while the object is registered.
    virtual void LocalEntryId(ULONG* size, const BYTE** entryId) = 0;
    virtual void RemoteEntryId(ULONG* size, const BYTE** entryId) = 0;
    // A message of this folder: its server entry ID from its offline one, and back. The answer
    // is MAPI memory (more memory of `parent` when given), the caller's. 0, or -1 when the folder
    // cannot translate it.
    virtual int LocalToRemoteMessageId(ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out,
                                       void* parent) = 0;
    virtual int RemoteToLocalMessageId(ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out,
                                       void* parent) = 0;
};

class GenericSyncObjectPool;

// Told by the synchroniser's object pool of every object that enters it and, before it drops one,
// of every object that leaves it. The store wrapper listens and keeps the profile's entry-ID map
// and sync-object registry in step.
class GenericSyncObjectPoolListener {
public:
    virtual ~GenericSyncObjectPoolListener() = default;
    virtual void ObjectAdded(GenericSyncObjectPool* pool, GenericSyncObject* object) = 0;
    virtual void ObjectRemoved(GenericSyncObjectPool* pool, GenericSyncObject* object) = 0;
};

}  // namespace sorvan
