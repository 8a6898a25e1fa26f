// What the file's commits changed, told to this process: the live tables (contents, hierarchy and
// search folder tables, each the engine's table data kept current) and the advise sinks of the
// store. Every change comes from the change journal in the file (README.md), this process's own
// commits as much as another's: the committing thread reads it at once (after its commit, no store
// lock held), and a watcher thread reads it when PRAGMA data_version moves, so another process's
// commits reach the views and sinks within a poll interval.
//
// Threading: every method may be called from any thread. Journal rows are told in order, one
// batch at a time; table sinks are called by the engine on the thread that tells (no store lock
// held; a sink's own commit is told when the batch that called it ends); object events go through
// the support object's Notify (or a hub of the store's own without one), on its delivery thread.
// Internal to the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/mapi/localstore/store_db.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/mapi/table/table_data.h"

namespace mapi::host {
class NotificationHub;
}

namespace mapi::localstore {

enum class TableKind { Contents, Associated, Hierarchy, DeepHierarchy, Search };

struct RowBuilder;

// What a running search finds in the file now: its restriction (decoded; the caller frees it with
// MAPIFreeBuffer, on failure too), the folders it looks in (its containers, and every folder below
// them when recursive) and the contents rows of their normal messages that match. db locked.
[[nodiscard]] HRESULT SearchMatches(StoreDb& db, const SearchRecord& record, LPSRestriction* restriction,
                                    std::set<std::uint32_t>* scope, RowBuilder* rows);

class ChangeNotifier : public std::enable_shared_from_this<ChangeNotifier> {
public:
    // Starts after what the journal holds now.
    [[nodiscard]] static HRESULT Create(std::shared_ptr<StoreDb> db, LPMAPISUP support,
                                        std::shared_ptr<ChangeNotifier>* notifier);
    ~ChangeNotifier();
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    // Object events of the node (StoreDb::kStoreNode: of every object) to the sink.
    [[nodiscard]] HRESULT Advise(std::uint32_t node, ULONG mask, LPMAPIADVISESINK sink, ULONG_PTR* connection);
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR connection);

    // A view of the folder's live table of that kind (made when none is open).
    [[nodiscard]] HRESULT OpenTable(TableKind kind, std::uint32_t folder, LPMAPITABLE* table);

    // Tells what the journal holds past what was told.
    void Pump();
    // Ends the watcher, waiting for a round it is in. The watcher holds the notifier (and with it
    // the file's connection) through a round, so the store's last Release calls this first: once
    // the caller released every object the file is closed, not at the end of a round on another
    // thread (a fork of the caller's in between would give its child a process image that counts
    // locks on the file the child does not hold, and the late close would then take the child's
    // write-ahead log from under it).
    void Stop();
    // Waits (at most `milliseconds`) until the store's own hub delivered what it was given.
    bool Drain(DWORD milliseconds);

    // How often the watcher looks at PRAGMA data_version.
    static constexpr DWORD kPollMilliseconds = 25;

private:
    struct LiveTable;
    struct Batch;
    struct WatchState {
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;
    };

    explicit ChangeNotifier(std::shared_ptr<StoreDb> db, LPMAPISUP support);
    void Watch();
    static void ViewReleased(ULONG_PTR data, LPTABLEDATA, LPMAPITABLE);
    HRESULT Build(LiveTable& table, Batch& batch);  // db locked
    HRESULT Read(Batch& batch, bool* more);          // db locked
    void Apply(Batch& batch);
    std::vector<std::shared_ptr<LiveTable>> Tables();

    std::shared_ptr<StoreDb> db_;
    LPMAPISUP support_;
    std::unique_ptr<mapi::host::NotificationHub> hub_;  // without a support object; made once
    std::atomic<int> advised_{0};                       // sinks advised now: none, no events made

    std::recursive_mutex pumpMutex_;  // one teller at a time; tables are made under it too
    bool pumping_ = false;            // guarded by pumpMutex_
    std::int64_t told_ = 0;           // the last journal row told; guarded by pumpMutex_
    std::int64_t dataVersion_ = 0;    // guarded by pumpMutex_

    std::mutex tablesMutex_;
    std::map<LiveTable*, std::shared_ptr<LiveTable>> tables_;

    std::shared_ptr<WatchState> watch_ = std::make_shared<WatchState>();
    std::once_flag watching_;
    std::thread watcher_;
};

}  // namespace mapi::localstore
