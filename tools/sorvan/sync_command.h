// Cached mode's synchroniser seen from the command line: `sync` (one full pass, watched) and
// `status` (the synchroniser's state per folder). Both run on the store MAPI hands the client of a
// cached profile: the provider library's store wrapper, whose profile context holds the
// synchroniser that the connection checker started at logon; the logoff stops it wherever it is.
// The library is asked through its entry points SorvanStoreSyncState, SorvanStoreSyncFolder and
// SorvanStoreSyncNow.
//
// A pass is complete when a status record shows the three queues (hierarchy, properties, content)
// empty and the profile has counted more than one full round, the test the progress window makes
// before it releases its callers, and no server message waits for a download retry (a receive
// folder's messages of other classes than mail wait one retry round after the round that found
// them). The synchroniser runs in one process a store: another process's
// pass only waits (its job finds the store locked), and says so.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mapi/offline/sync/sync_report.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "platform/mapi/host/session.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan::cli {

struct SyncPassOutcome {
    bool installed = false;  // the store is a cached profile's wrapper with a synchroniser
    bool started = false;    // the synchroniser ran at some point of the pass
    bool ownsStore = false;  // this process's job holds the store's lock
    bool complete = false;
    bool statusRead = false;  // `last` holds a record the job reported
    std::uint32_t fullSyncCount = 0;
    std::uint32_t retryMessages = 0;  // server messages waiting for a download retry
    std::uint32_t retryFolders = 0;
    MsgStoreSyncStatus last;
    SyncMessageCounts counts;
    std::uint32_t sent = 0;     // Outbox messages the transport took after the pass
    std::uint32_t notSent = 0;  // Outbox messages it gave up on (left there, reported)
};

// The lines of the progress display for one status record: the overall line, the step's lines
// and the rows of the folders with the most work left, each with its percent when it has one.
using SyncProgressPrinter = std::function<void(const std::vector<std::string>& lines)>;

// Watches the profile's synchroniser for up to `seconds` (at least 1) until a round completes and
// the download retries it left have run,
// reading its status once a second (the lines to `print` when it is set). The synchroniser's job is
// asked to run at once when it has started; nothing is started or stopped here: the logon started
// the synchroniser and the logoff stops it.
SyncPassOutcome RunSyncPass(IMsgStore* store, int seconds, const SyncProgressPrinter& print);

// One pass of the session's spooler over the server's outgoing queue after a completed pass: the
// messages sent offline, which the pass submitted on the server, go out through the transport
// (a message an earlier process may have sent is checked with the server first, never sent
// blindly). Counts into `outcome`; a session without a transport sends nothing.
void FlushOutbox(mapi::host::MapiSession& session, SyncPassOutcome* outcome);

// What is left when the pass did not complete, in words ("" when it completed).
std::string PendingText(const SyncPassOutcome& outcome);
nlohmann::ordered_json SyncPassJson(const SyncPassOutcome& outcome);
std::string SyncCountsText(const SyncMessageCounts& counts);

// One folder of the local store as the synchroniser sees it.
struct FolderSyncState {
    std::string path;
    std::uint32_t syncType = 0;      // ProfileContext::GetFolderSyncType: 0 nothing, 15 everything
    bool defaultType = false;        // the profile's default decided it
    std::uint64_t syncDate = 0;      // the last synchronisation (FILETIME ticks, UTC); 0: never
    bool known = false;              // the running job holds a sync object for the folder
    std::uint32_t pendingLocal = 0;  // local changes waiting to go up
    std::uint32_t pendingRemote = 0;
    std::uint32_t queues = 0;  // SyncQueueBit
    std::uint32_t retriesWaiting = 0;
};

struct SyncStatusReport {
    bool installed = false;
    bool running = false;
    bool ownsStore = false;
    // Another process holds the store's lock: the rest is this process's own (idle) view.
    bool lockedElsewhere = false;
    bool statusRead = false;
    std::uint32_t fullSyncCount = 0;
    std::uint32_t retryMessages = 0;  // known where this process synchronises the store
    MsgStoreSyncStatus status;
    std::vector<FolderSyncState> folders;
};

// The synchroniser's state and every folder of the local store, in tree order. Fails with the
// folder tree's reading or MAPI_E_NO_SUPPORT when the store is no cached profile's.
[[nodiscard]] HRESULT ReadSyncStatus(IMsgStore* store, SyncStatusReport* report);
nlohmann::ordered_json SyncStatusJson(const SyncStatusReport& report);
std::string SyncStatusText(const SyncStatusReport& report);

}  // namespace sorvan::cli
