// Where the sync job spends its time. Every step of the job, of its sync objects and of the MAPI
// and socket calls they make is bracketed by Enter (counter id) and Leave (bytes); nested brackets
// form a path (one counter id per byte of a 64-bit key, the innermost in the lowest byte, eight
// levels at most), and the profiler keeps, per path, the number of calls, the time spent and the
// bytes moved. Time outside every bracket is counted as idle (the root record, key 0). When the
// outermost bracket closes and 300 seconds have passed since the last dump (or the clock went
// back), the whole tree is logged as "ProfilingData" with the socket, lock and overall totals.
//
// Every "now" is CurrentTimeMicros (the platform clock, which tests replace).
//
// Threads: Enter and Leave are called by the thread that runs the job. Walk may be called from
// another thread (the mailbox drive's status view): the counter records are guarded by a lock
// that Leave's update and Walk take (uncontended on the job's thread), and the names by another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "lib/base/sync/monitor.h"
#include "mapi/runtime/mapi_profiler.h"

namespace sorvan {

class Stream;
class SyncProfiler;

class SyncProfilerReader {
public:
    virtual ~SyncProfilerReader() = default;
    virtual void Visit(SyncProfiler* profiler, int depth, std::uint64_t key, std::int32_t count,
                       std::uint64_t microseconds, std::uint64_t bytes) = 0;
};

class SyncProfiler {
public:
    static constexpr int kMaxDepth = 8;
    static constexpr int kMaxNames = 255;
    static constexpr std::int64_t kDumpIntervalSeconds = 300;

    // Both arrays empty, times 0: Reset before the first Enter.
    SyncProfiler();
    SyncProfiler(const SyncProfiler&) = delete;
    SyncProfiler& operator=(const SyncProfiler&) = delete;
    virtual ~SyncProfiler();

    // A new measurement: times now, every counter and name dropped, one root record.
    void Reset();
    // The new name's id (1, 2, ...); 0 once 255 names are registered (such a counter is "idle").
    int RegisterCounter(const char* name);
    // "idle" for 0, the id-th name, or "unknown".
    std::string CounterName(int id);
    // The number of registered names + 1: ids run from 0 below it.
    int CounterIdLimit();

    void Enter(int id);
    // Closes the innermost bracket. Without an open bracket it changes nothing (logged once).
    void Leave(std::uint64_t bytes);

    // Visits the root at depth 0, then depth-first every path in ascending id order.
    void Walk(SyncProfilerReader* reader);
    // Logs the tree when the last dump is 300 s old (or in the future); called by Leave when the
    // outermost bracket closes.
    void DumpIfDue();
    // 0 makes the next closing of the outermost bracket write a dump (end of a sync round).
    void SetLastDump(std::int64_t seconds);
    int Depth() const { return depth_; }
    // The number of path records (for tests and the status view).
    std::int32_t RecordCount();

private:
    struct Record {
        std::uint64_t key;
        std::int32_t count;
        std::uint64_t microseconds;
        std::uint64_t bytes;
    };
    // The record of `key`, appended at its place when absent.
    Record* RecordOf(std::uint64_t key) REQUIRES(countersLock_);

    std::uint64_t lastTime_ = 0;
    Monitor countersLock_;
    BTreeArray counters_ GUARDED_BY(countersLock_);
    // Path state: the job's thread only.
    std::uint64_t key_ = 0;
    int depth_ = 0;
    std::uint64_t startTimes_[kMaxDepth] = {};
    Monitor namesLock_;
    std::vector<std::string> names_ GUARDED_BY(namesLock_);
    std::int64_t lastDump_ = 0;
    bool unbalancedLogged_ = false;
};

// The bracket of one counter for a scope: Enter at construction, Leave(0) at destruction. A null
// profiler or a counter id of 0 (not registered, or the job not initialised) times nothing.
class SyncProfilerScope {
public:
    SyncProfilerScope(SyncProfiler* profiler, int id) : profiler_(id > 0 ? profiler : nullptr) {
        if (profiler_ != nullptr) {
            profiler_->Enter(id);
        }
    }
    SyncProfilerScope(const SyncProfilerScope&) = delete;
    SyncProfilerScope& operator=(const SyncProfilerScope&) = delete;
    ~SyncProfilerScope() {
        if (profiler_ != nullptr) {
            profiler_->Leave(0);
        }
    }

private:
    SyncProfiler* profiler_;
};

// Writes the tree to the log (information for depths 0 and 1, debug deeper), or as lines ended by
// CR LF to `out` when given (a status view), and sums the socket and store-lock counters for the
// totals.
class LogSyncProfileReader final : public SyncProfilerReader {
public:
    explicit LogSyncProfileReader(Stream* out = nullptr) : out_(out) {}
    void Visit(SyncProfiler* profiler, int depth, std::uint64_t key, std::int32_t count,
               std::uint64_t microseconds, std::uint64_t bytes) override;
    // The totals lines ("Total socket read" ... "Total synchronization time").
    void LogTotals();

    struct Sum {
        std::uint64_t bytes = 0;
        std::int64_t count = 0;
        std::uint64_t microseconds = 0;
    };
    enum SocketCounter {
        kSocketRead = 0,
        kSocketWrite,
        kSocketPrefetchRead,
        kSocketPrefetchWrite,
        kSocketCounters
    };

    std::uint64_t idle = 0;
    std::uint64_t running = 0;
    Sum sockets[kSocketCounters];
    Sum storeLock;

private:
    void Emit(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Timed(int level, const std::string& label, std::int64_t count, std::uint64_t microseconds);
    void TimedBytes(int level, const std::string& label, std::int64_t count, std::uint64_t microseconds,
                    std::uint64_t bytes);

    Stream* out_;
    int socketIds_[kSocketCounters] = {-1, -1, -1, -1};
    int storeLockId_ = -1;
};

// Feeds the MAPI layer's per-thread profiling points into a job's profiler: the 77 operation
// counters are registered by Init, in code order.
class SyncProfiler2MapiProfiler final : public MapiProfiler {
public:
    void Init(SyncProfiler* profiler);
    int Enter(int code) override;
    int Leave(std::int64_t value) override;
    int CounterId(int code) const { return code >= 0 && code < kMapiProfilerCodeCount ? ids_[code] : 0; }

private:
    SyncProfiler* profiler_ = nullptr;
    int ids_[kMapiProfilerCodeCount] = {};
};

}  // namespace sorvan
