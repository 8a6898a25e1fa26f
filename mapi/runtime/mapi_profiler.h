// The per-thread profiler that brackets every MAPI method of the store objects, every wait for an
// object's lock and every read, write and command of the server connection.
//
// Enter(code) opens a bracket for one operation and Leave(value) closes it (0 for MAPI methods,
// the bytes moved for the connection's operations). Brackets nest. A thread without a profiler of
// its own gets a shared one that does nothing, so callers never test for null; a thread's
// profiler is seen by that thread only. The slot does not own the profiler.
#pragma once

#include <cstdint>

namespace sorvan {

// The operation codes: a profiler picks its counter by the code, and MapiProfilerCodeName gives
// the counter's name. The store-object codes belong to the methods of the same names.
enum MapiProfilerCode : int {
    kProfileNetworkRead = 0,   // socketRead: a read from the network
    kProfileNetworkWrite = 1,  // socketWrite: a write to the network
    kProfileReplayRead = 2,    // socketPrefetchRead: a read of a replayed (prefetched) reply
    kProfileReplayStart = 3,   // socketPrefetchWrite: a prefetched reply starts to be replayed
    kProfileReadFailed = 4,    // socketReadFailed
    kProfileWriteFailed = 5,   // socketWriteFailed
    kProfileDisconnect = 6,    // connectionDropped
    kProfileFetchBodies = 7,   // imapPrefetchMsgBody: message bodies fetched in one batch
    kProfileLockWait = 8,      // msgStoreLock: the wait for an object's lock
    kProfileMsgStoreGetProps = 9,
    kProfileMsgStoreGetPropList,
    kProfileMsgStoreOpenProperty,
    kProfileMsgStoreSetProps,
    kProfileMsgStoreDeleteProps,
    kProfileMsgStoreGetNamesFromIds,
    kProfileMsgStoreGetIdsFromNames,
    kProfileMsgStoreOpenEntry,
    kProfileMsgStoreSetReceiveFolder,
    kProfileMsgStoreGetReceiveFolder,
    kProfileMsgStoreGetReceiveFolderTable,
    kProfileMsgStoreGetOutgoingQueue,
    kProfileMsgStoreOpenAllFolders,
    kProfileMsgStoreOpenEntries,
    kProfileFldGetProps = 23,
    kProfileFldGetPropList,
    kProfileFldOpenProperty,
    kProfileFldSetProps,
    kProfileFldDeleteProps,
    kProfileFldCopyTo,
    kProfileFldCopyProps,
    kProfileFldGetNamesFromIds,
    kProfileFldGetIdsFromNames,
    kProfileFldGetContentsTable,
    kProfileFldGetHierarchyTable,
    kProfileFldOpenEntry,
    kProfileFldSetSearchCriteria,
    kProfileFldGetSearchCriteria,
    kProfileFldCreateMessage,
    kProfileFldCopyMessages,
    kProfileFldDeleteMessages,
    kProfileFldCreateFolder,
    kProfileFldCopyFolder,
    kProfileFldDeleteFolder,
    kProfileFldSetReadFlags,
    kProfileFldGetMessageStatus,
    kProfileFldSetMessageStatus,
    kProfileFldEmptyFolder,
    kProfileFldIsDescendantOf,
    kProfileMsgSaveChanges = 48,
    kProfileMsgGetProps,
    kProfileMsgGetPropList,
    kProfileMsgOpenProperty,
    kProfileMsgSetProps,
    kProfileMsgDeleteProps,
    kProfileMsgCopyTo,
    kProfileMsgCopyProps,
    kProfileMsgGetNamesFromIds,
    kProfileMsgGetIdsFromNames,
    kProfileMsgGetAttachmentTable,
    kProfileMsgOpenAttach,
    kProfileMsgCreateAttach,
    kProfileMsgDeleteAttach,
    kProfileMsgGetRecipientTable,
    kProfileMsgModifyRecipients,
    kProfileMsgSubmitMessage,
    kProfileMsgSetReadFlag,
    kProfileMsgGetMimePart,
    kProfileAttachSaveChanges = 67,
    kProfileAttachGetProps,
    kProfileAttachGetPropList,
    kProfileAttachOpenProperty,
    kProfileAttachSetProps,
    kProfileAttachDeleteProps,
    kProfileAttachCopyTo,
    kProfileAttachCopyProps,
    kProfileAttachGetNamesFromIds,
    kProfileAttachGetIdsFromNames,
    kMapiProfilerCodeCount  // 77
};
static_assert(kProfileFldGetProps == 23 && kProfileMsgSaveChanges == 48 && kProfileAttachSaveChanges == 67);
static_assert(kMapiProfilerCodeCount == 77);

// The counter name of `code` ("socketRead" ... "attachGetIdsFromNames"); null outside 0 to 76.
const char* MapiProfilerCodeName(int code);

class MapiProfiler {
public:
    MapiProfiler() = default;
    MapiProfiler(const MapiProfiler&) = delete;
    MapiProfiler& operator=(const MapiProfiler&) = delete;
    virtual ~MapiProfiler() = default;

    virtual int Enter(int code) = 0;
    virtual int Leave(std::int64_t value) = 0;

    // Closes the innermost bracket when the scope ends, on the profiler the thread has then.
    class LeaveGuard {
    public:
        LeaveGuard() = default;
        LeaveGuard(const LeaveGuard&) = delete;
        LeaveGuard& operator=(const LeaveGuard&) = delete;
        ~LeaveGuard();
    };
};

// The profiler of a thread that has none: Enter and Leave do nothing. One instance serves all.
class DummyMapiProfiler final : public MapiProfiler {
public:
    int Enter(int code) override;
    int Leave(std::int64_t value) override;
};

// The calling thread's profiler, or the shared DummyMapiProfiler.
MapiProfiler& GetThreadMapiProfiler();

// Installs `profiler` (not owned, not null) for the calling thread. False, and nothing changes,
// when the thread already has one.
[[nodiscard]] bool SetThreadMapiProfiler(MapiProfiler* profiler);

// Removes the calling thread's profiler; the profiler itself is not touched.
void ClearThreadMapiProfiler();

// Enter(code) now and Leave(0) when the scope ends, each on the thread's profiler of the moment.
class MapiProfilerBracket {
public:
    explicit MapiProfilerBracket(int code) { GetThreadMapiProfiler().Enter(code); }
    MapiProfilerBracket(const MapiProfilerBracket&) = delete;
    MapiProfilerBracket& operator=(const MapiProfilerBracket&) = delete;

private:
    MapiProfiler::LeaveGuard leave_;
};

}  // namespace sorvan
