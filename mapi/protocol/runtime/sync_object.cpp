#include "mapi/protocol/runtime/sync_object.h"

#include "mapi/values/store_entry_id.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Containers are kept in address order.
int CompareContainer(const void* key, const void* value) {
    const auto a = reinterpret_cast<std::uintptr_t>(key);
    const auto b = reinterpret_cast<std::uintptr_t>(value);
    return a < b ? -1 : (a > b ? 1 : 0);
}

std::uint32_t ShortId(int found, ULONG size, const BYTE* entryId) {
    return found == 0 && entryId != nullptr ? HashEntryId(size, entryId) : 0;
}

}  // namespace

const char* SyncResultName(int result) {
    static const char* const names[] = {"SyncFinished", "SyncInProgress", "SyncInProgressYield", "SyncError",
                                        "SyncDestroy"};
    return result >= 0 && result < 5 ? names[result] : "SyncUnknownResult";
}

const char* SyncChangeName(int kind) {
    static const char* const names[] = {
        "SyncObjectCreated",         "SyncObjectModified",      "SyncObjectDeleted",
        "SyncObjectContentModified", "SyncObjectLevelModified", "SyncObjectSelected",
        "SyncObjectClosed",          "SyncObjectNotChanged",    "SyncObjectFlagsModified"};
    return kind >= 0 && kind < 9 ? names[kind] : "SyncObjectUnknownChange";
}

const char* SyncSignalName(int kind) {
    switch (kind) {
        case kSyncObjectMapped:
            return "SyncObjectMapped";
        case kSyncObjectClosed:
            return "SyncObjectClosed";
        default:
            return "SyncObjectUnknownSignal";
    }
}

GenericSyncObject::GenericSyncObject() = default;

GenericSyncObject::~GenericSyncObject() {
    RemoveFromAllContainers();
}

int GenericSyncObject::SyncProps(SyncEngine*, SyncQueue*, SyncQueue*) {
    return kSyncFinished;
}

int GenericSyncObject::SyncHierarchy(SyncEngine*, SyncQueue*, SyncQueue*) {
    return kSyncFinished;
}

int GenericSyncObject::SyncContent(SyncEngine*, SyncQueue*, SyncQueue*) {
    return kSyncFinished;
}

std::uint32_t GenericSyncObject::GetLocalShortId() {
    ULONG size = 0;
    const BYTE* entryId = nullptr;
    const int found = GetLocalEntryId(&size, &entryId);
    return ShortId(found, size, entryId);
}

std::uint32_t GenericSyncObject::GetRemoteShortId() {
    ULONG size = 0;
    const BYTE* entryId = nullptr;
    const int found = GetRemoteEntryId(&size, &entryId);
    return ShortId(found, size, entryId);
}

int GenericSyncObject::MapRemoteToLocal(ULONG, const BYTE*, ULONG*, BYTE**, void*) {
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

int GenericSyncObject::MapLocalToRemote(ULONG, const BYTE*, ULONG*, BYTE**, void*) {
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

void GenericSyncObject::AddContainer(GenericSyncObjectContainer* container) {
    std::int32_t position = 0;
    if (container == nullptr || containers_.Find(container, &CompareContainer, &position)) {
        return;
    }
    *static_cast<void**>(containers_.InsertAt(position)) = container;
}

void GenericSyncObject::RemoveContainer(GenericSyncObjectContainer* container) {
    std::int32_t position = 0;
    if (containers_.Find(container, &CompareContainer, &position)) {
        (void)containers_.RemoveAt(position, false);  // the position was just found
    }
}

bool GenericSyncObject::HasContainer(GenericSyncObjectContainer* container) const {
    std::int32_t position = 0;
    return containers_.Find(container, &CompareContainer, &position);
}

void GenericSyncObject::RemoveFromAllContainers() {
    // Each Remove takes the container out of the list itself; one that does not (it no longer
    // knows the object) is dropped here, so that the walk always ends.
    while (containers_.Count() > 0) {
        const std::int32_t last = containers_.Count() - 1;
        auto* container = static_cast<GenericSyncObjectContainer*>(containers_.PointerAt(last));
        (void)container->Remove(this);
        if (containers_.Count() > last && containers_.PointerAt(last) == container) {
            (void)containers_.RemoveAt(last, false);
        }
    }
}

}  // namespace sorvan
