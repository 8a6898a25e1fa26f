// What the provider library tells its host of a cached profile's synchroniser, through the entry
// points SorvanStoreSyncState and SorvanStoreSyncFolder (and SorvanStoreSyncNow, the one request
// the host makes of it): plain records, since the host keeps its
// own copy of the code and of every registry (the profile contexts, the wrappers) and can reach the
// library's only through its entry points.
#pragma once

#include <cstdint>

#include "mapi/protocol/runtime/msg_store_sync.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

struct SyncStateReport {
    BOOL installed = FALSE;   // the store is a cached profile's wrapper with a synchroniser
    BOOL running = FALSE;     // the synchroniser is started
    BOOL ownsStore = FALSE;   // its job holds the local store's lock (this process synchronises)
    // Its job found the lock held: another process synchronises the store, and what this record
    // holds besides is this process's own view (its job does no work).
    BOOL lockedElsewhere = FALSE;
    BOOL statusRead = FALSE;  // `status` holds a record the job reported
    std::uint32_t fullSyncCount = 0;
    MsgStoreSyncStatus status;
    SyncMessageCounts counts;
    // Server messages whose download waits for a retry round, and the folders holding them; read
    // only where this process synchronises the store (ownsStore).
    std::uint32_t retryMessages = 0;
    std::uint32_t retryFolders = 0;
    // The progress display's lines when asked for, separated by line feeds; cut to fit, always
    // terminated.
    char progress[2048] = {};
};

// The queues that hold a folder's sync object.
enum SyncQueueBit : std::uint32_t {
    kInHierarchyQueue = 1,
    kInPropertiesQueue = 2,
    kInContentQueue = 4,
    kInHierarchyErrorQueue = 8,
    kInPropertiesErrorQueue = 16,
    kInContentErrorQueue = 32,
};

struct SyncFolderReport {
    std::uint32_t syncType = 0;  // ProfileContext::GetFolderSyncType: 0 nothing, 15 everything
    BOOL defaultType = FALSE;    // the profile's default decided it
    std::uint64_t syncDate = 0;  // the last synchronisation (FILETIME ticks, UTC); 0: never
    BOOL known = FALSE;          // this process's job holds a sync object for the folder
    std::uint32_t pendingLocal = 0;
    std::uint32_t pendingRemote = 0;
    std::uint32_t queues = 0;          // SyncQueueBit
    std::uint32_t retriesWaiting = 0;  // server messages waiting for another download attempt
};

// The synchroniser of the profile of `store` (the client's wrapper store). With `progress`, the
// lines of the synchroniser's text display, which keeps its largest counts from one call to the
// next as the window does. MAPI_E_NO_SUPPORT when the store is no cached profile's wrapper.
[[nodiscard]] HRESULT ReadSyncState(IMsgStore* store, bool progress, SyncStateReport* report);
// One folder of the local store, by the entry ID the wrapper store gives it.
[[nodiscard]] HRESULT ReadSyncFolder(IMsgStore* store, ULONG size, const BYTE* entryId,
                                     SyncFolderReport* report);

// The user's "synchronise now": the synchroniser's job runs at once instead of at its scheduled
// time (a new local store's first run waits half a minute otherwise). MAPI_E_NO_SUPPORT when the
// store is no cached profile's wrapper, MAPI_E_NOT_INITIALIZED while the synchroniser is stopped.
[[nodiscard]] HRESULT SyncNow(IMsgStore* store);

}  // namespace sorvan
