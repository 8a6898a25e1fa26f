/*
 * Times nested brackets of work and logs the sums as a tree. Enter and Leave keep the path of open
 * counters in a 64-bit key, one byte per level, and add count, time and bytes to one record per
 * path in a table sorted by key. When the outermost bracket closes and the interval has passed, a
 * copy of the table is walked, parents before children, by a reader that prints lines and collects
 * totals. Names and records have a lock each, but path, depth and start times have none, so
 * brackets of one profiler must not run on several threads at once.
 */
#include "mapi/offline/sync/sync_profiler.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/stream_print.h"
#include "lib/base/time/clock.h"
#include "mapi/common/log/log_service.h"

namespace sorvan {

namespace {

// A negative clock value would turn into a huge unsigned number and spoil the differences taken
// later, so it becomes 0.
std::uint64_t NowMicros() {
    const std::int64_t now = CurrentTimeMicros();
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// The key must stay at the start of Record: the table passes raw element bytes, and the comparison
// reads the first eight of them.
int CompareRecordKey(const void* element, void* context) {
    std::uint64_t key = 0;
    std::memcpy(&key, element, sizeof key);  // the record's first field
    const std::uint64_t wanted = *static_cast<const std::uint64_t*>(context);
    // Compared rather than subtracted, because the difference of two 64-bit keys does not fit an
    // int.
    return wanted < key ? -1 : (wanted > key ? 1 : 0);  // the sought key against the element
}

constexpr std::uint64_t kMicrosPerSecond = 1000000;

}  // namespace

SyncProfiler::SyncProfiler() : counters_(64, sizeof(Record)) {}

SyncProfiler::~SyncProfiler() = default;

// Starts a new measurement. A bracket still open at this point loses its Leave: the depth is 0
// again, so that Leave is ignored.
void SyncProfiler::Reset() {
    const std::uint64_t now = NowMicros();
    {
        MonitorGuard guard(&countersLock_);
        // The root record with key 0 collects the idle time. No key sorts below 0, so appending it
        // to the empty table makes it the first element, where Enter and Walk look for it.
        counters_.Clear();
        *static_cast<Record*>(counters_.Append()) = Record{0, 0, 0, 0};
    }
    {
        MonitorGuard guard(&namesLock_);
        // Ids handed out earlier lose their names here and may later stand for other ones, so
        // counters have to be registered after Reset.
        names_.clear();
    }
    lastTime_ = now;
    lastDump_ = static_cast<std::int64_t>(now / kMicrosPerSecond);
    key_ = 0;
    depth_ = 0;
    unbalancedLogged_ = false;
}

// An id is the position in the list plus one, since 0 stands for idle. A full list also gives 0.
// The same name registered twice gets two ids.
int SyncProfiler::RegisterCounter(const char* name) {
    MonitorGuard guard(&namesLock_);
    if (names_.size() >= kMaxNames) {
        return 0;
    }
    names_.emplace_back(name != nullptr ? name : "");
    return static_cast<int>(names_.size());
}

std::string SyncProfiler::CounterName(int id) {
    if (id == 0) {
        return "idle";
    }
    MonitorGuard guard(&namesLock_);
    if (id < 0 || static_cast<std::size_t>(id) > names_.size()) {
        return "unknown";
    }
    return names_[static_cast<std::size_t>(id) - 1];
}

int SyncProfiler::CounterIdLimit() {
    MonitorGuard guard(&namesLock_);
    // An exclusive bound: with three names it is 4, and a loop from 1 up to it visits 1, 2 and 3.
    return static_cast<int>(names_.size()) + 1;
}

// The caller must hold countersLock_, and should use the pointer before the next insertion, which
// may move the elements. On a miss the search leaves the place where the key belongs, so inserting
// there keeps the table sorted.
SyncProfiler::Record* SyncProfiler::RecordOf(std::uint64_t key) {
    std::int32_t position = 0;
    if (counters_.BinarySearch(&CompareRecordKey, &key, 0, counters_.Count(), &position)) {
        return static_cast<Record*>(counters_.At(position));
    }
    auto* record = static_cast<Record*>(counters_.InsertAt(position));
    *record = Record{key, 0, 0, 0};
    return record;
}

void SyncProfiler::Enter(int id) {
    const std::uint64_t now = NowMicros();
    // With no bracket open, the time since the last outermost Leave was idle and goes to the root.
    // If the clock was set back, the unsigned difference would wrap, so the interval is skipped.
    if (depth_ == 0 && lastTime_ < now) {
        MonitorGuard guard(&countersLock_);
        if (counters_.Count() > 0) {
            auto* root = static_cast<Record*>(counters_.At(0));
            if (root->key == 0) {
                ++root->count;
                root->microseconds += now - lastTime_;
            }
        }
    }
    if (depth_ < kMaxDepth) {
        // Appends one byte to the path: counter 2 and then counter 5 inside it give 2 * 256 + 5 =
        // 517. Just the low eight bits of an id fit.
        key_ = (key_ << 8) | static_cast<std::uint8_t>(id);
        startTimes_[depth_] = now;
    }
    // Counted beyond kMaxDepth as well, so that each Leave still meets its own Enter; such deep
    // brackets have no key byte and no start time.
    ++depth_;
    lastTime_ = now;
}

void SyncProfiler::Leave(std::uint64_t bytes) {
    const std::uint64_t now = NowMicros();
    if (depth_ <= 0) {
        // A Leave without its Enter would index the start time before the first and unbalance
        // every later path: ignore it.
        if (!unbalancedLogged_) {
            unbalancedLogged_ = true;
            LogWarning("SyncProfiler::Leave: no open bracket; ignored");
        }
        return;
    }
    --depth_;
    // Enter stored nothing for a bracket this deep, so there is no record to update and no byte to
    // shift off the key.
    if (depth_ >= kMaxDepth) {
        lastTime_ = now;
        return;
    }
    {
        MonitorGuard guard(&countersLock_);
        Record* record = RecordOf(key_);
        ++record->count;
        // After a clock step backwards the time is left out, while the count and the bytes are
        // still recorded.
        if (startTimes_[depth_] < now) {
            record->microseconds += now - startTimes_[depth_];
        }
        record->bytes += bytes;
    }
    // Back to the parent's path: 517 becomes 2.
    key_ >>= 8;
    // Reached after the lock is released, since the dump takes it again and writes to the log. The
    // time stored below was read before the dump, so the dump itself counts as idle time at the
    // next Enter.
    if (depth_ == 0) {
        DumpIfDue();
    }
    lastTime_ = now;
}

std::int32_t SyncProfiler::RecordCount() {
    MonitorGuard guard(&countersLock_);
    return counters_.Count();
}

void SyncProfiler::SetLastDump(std::int64_t seconds) {
    // In seconds, compared with the clock in DumpIfDue. A value at least kDumpIntervalSeconds in
    // the past makes the next outermost Leave write a dump.
    lastDump_ = seconds;
}

void SyncProfiler::Walk(SyncProfilerReader* reader) {
    // A copy taken under the lock: the reader runs without it (it may log, or ask for names).
    std::vector<Record> records;
    {
        MonitorGuard guard(&countersLock_);
        records.reserve(static_cast<std::size_t>(counters_.Count()));
        for (std::int32_t i = 0; i < counters_.Count(); ++i) {
            records.push_back(*static_cast<const Record*>(counters_.At(i)));
        }
    }
    // The reader still gets its visit at depth 0, where it may set itself up.
    if (records.empty()) {
        reader->Visit(this, 0, 0, 0, 0, 0);
        return;
    }
    const Record& root = records.front();
    reader->Visit(this, 0, root.key, root.count, root.microseconds, root.bytes);
    // The children of `parent` have keys parent * 256 + 0..255, contiguous in key order.
    std::function<void(std::uint64_t, int)> children = [&](std::uint64_t parent, int depth) {
        if (depth > kMaxDepth) {
            return;
        }
        // For parent 2 the children are the keys 512 to 767. The search finds the first of them,
        // and the loop stops at the first key whose upper bytes are no longer 2.
        const std::uint64_t low = parent << 8;
        auto it = std::lower_bound(records.begin(), records.end(), low,
                                   [](const Record& r, std::uint64_t k) { return r.key < k; });
        for (; it != records.end() && (it->key >> 8) == parent; ++it) {
            // The root's key shifted by 8 is 0 again, so the root looks like its own child;
            // without this test it would be visited again and its children with it.
            if (it->key == 0) {
                continue;
            }
            const Record record = *it;
            reader->Visit(this, depth, record.key, record.count, record.microseconds, record.bytes);
            children(record.key, depth + 1);
        }
    };
    children(0, 1);
}

void SyncProfiler::DumpIfDue() {
    const auto now = static_cast<std::int64_t>(NowMicros() / kMicrosPerSecond);
    // Quiet within the interval after the last dump. A clock set back to before that dump falls
    // outside the range and causes a dump, rather than silence until the old time is reached
    // again.
    if (now >= lastDump_ && now < lastDump_ + kDumpIntervalSeconds) {
        return;
    }
    lastDump_ = now;
    if (RecordCount() == 0) {
        return;
    }
    LogInfo("%-22s:%22s   count /      seconds /     bytes", "ProfilingData", "");
    // A new reader for each dump, while the table is not cleared: the figures printed are sums
    // since the last Reset.
    LogSyncProfileReader reader;
    Walk(&reader);
    std::uint32_t lines = 0;
    std::uint64_t microseconds = 0;
    if (MAPILogService::GetStatistics(&lines, &microseconds)) {
        LogInfo("    %-40s= %7d / %5" PRIu64 ".%06u", "log", static_cast<int>(lines),
                microseconds / kMicrosPerSecond, static_cast<unsigned>(microseconds % kMicrosPerSecond));
    }
    reader.LogTotals();
}

// ---- LogSyncProfileReader ----

void LogSyncProfileReader::Emit(int level, const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // The finished line is passed as an argument of "%s", so a percent sign in a counter name is
    // not read as a format again. With a stream set, the level has no effect.
    if (out_ != nullptr) {
        (void)StreamPrintLine(*out_, "%s", line);
    } else {
        LogHookPrint(level, "%s", line);
    }
}

void LogSyncProfileReader::Timed(int level, const std::string& label, std::int64_t count,
                                 std::uint64_t microseconds) {
    // Seconds and the six-digit rest are printed apart: 1000042 microseconds become 1.000042, the
    // padding keeping the zeros.
    Emit(level, "    %-40s= %7d / %5" PRIu64 ".%06u", label.c_str(), static_cast<int>(count),
         microseconds / kMicrosPerSecond, static_cast<unsigned>(microseconds % kMicrosPerSecond));
}

void LogSyncProfileReader::TimedBytes(int level, const std::string& label, std::int64_t count,
                                      std::uint64_t microseconds, std::uint64_t bytes) {
    Emit(level, "    %-40s= %7d / %5" PRIu64 ".%06u / %13" PRIu64, label.c_str(), static_cast<int>(count),
         microseconds / kMicrosPerSecond, static_cast<unsigned>(microseconds % kMicrosPerSecond), bytes);
}

void LogSyncProfileReader::Visit(SyncProfiler* profiler, int depth, std::uint64_t key, std::int32_t count,
                                 std::uint64_t microseconds, std::uint64_t bytes) {
    // The root has to be visited first: this is where the ids of the socket and lock counters are
    // looked up, and the sums below depend on them.
    if (depth == 0) {
        idle = microseconds;
        static const char* const socketNames[kSocketCounters] = {"socketRead", "socketWrite",
                                                                 "socketPrefetchRead", "socketPrefetchWrite"};
        const int limit = profiler->CounterIdLimit();
        for (int id = 1; id < limit; ++id) {
            const std::string name = profiler->CounterName(id);
            for (int s = 0; s < kSocketCounters; ++s) {
                // Names are compared without case, and the first counter registered under a name
                // keeps the place.
                if (strcasecmp(name.c_str(), socketNames[s]) == 0 && socketIds_[s] < 0) {
                    socketIds_[s] = id;
                }
            }
            if (strcasecmp(name.c_str(), "msgStoreLock") == 0 && storeLockId_ < 0) {
                storeLockId_ = id;
            }
        }
    } else if (depth == 1) {
        // Just the outermost brackets are added, because deeper ones are already contained in
        // their parents' time.
        running += microseconds;
    }
    // The lowest byte is the innermost counter: 517 gives 5. The sums below thus gather a counter
    // from whichever path it was reached by.
    const int id = static_cast<int>(key & 0xFF);
    bool socket = false;
    for (int s = 0; s < kSocketCounters; ++s) {
        if (id == socketIds_[s]) {
            sockets[s].bytes += bytes;
            sockets[s].count += count;
            sockets[s].microseconds += microseconds;
            socket = true;
        }
    }
    if (id == storeLockId_) {
        storeLock.count += count;
        storeLock.microseconds += microseconds;
    }
    // Two spaces for each level below the first: none at depth 1, four at depth 3.
    std::string label(depth > 1 ? static_cast<std::size_t>(2 * (depth - 1)) : 0, ' ');
    label += profiler->CounterName(id);
    if (label.size() > 255) {
        label.resize(255);
    }
    const int level = depth <= 1 ? kLogInfo : kLogDebug;
    // Socket counters keep their byte column even when it is zero.
    if (bytes != 0 || socket) {
        TimedBytes(level, label, count, microseconds, bytes);
    } else {
        Timed(level, label, count, microseconds);
    }
}

void LogSyncProfileReader::LogTotals() {
    const Sum& read = sockets[kSocketRead];
    const Sum& prefetchRead = sockets[kSocketPrefetchRead];
    const Sum& write = sockets[kSocketWrite];
    const Sum& prefetchWrite = sockets[kSocketPrefetchWrite];
    TimedBytes(kLogInfo, "Total socket read", read.count, read.microseconds, read.bytes);
    TimedBytes(kLogInfo, "Total socket prefetched read", prefetchRead.count, prefetchRead.microseconds,
               prefetchRead.bytes);
    TimedBytes(kLogInfo, "Total socket write", write.count, write.microseconds, write.bytes);
    TimedBytes(kLogInfo, "Total socket prefetched write", prefetchWrite.count, prefetchWrite.microseconds,
               prefetchWrite.bytes);
    Timed(kLogInfo, "Total msgStoreLock", storeLock.count, storeLock.microseconds);
    const std::uint64_t socketIo = read.microseconds + write.microseconds;
    // Inner brackets are timed on their own: after a clock step an outer one can hold less than
    // its socket and lock children, and an unsigned difference would print centuries.
    const std::uint64_t taken = socketIo + storeLock.microseconds;
    // With 10 seconds running, 3 in sockets and 1 in the lock, 6 are shown as running. The total
    // is taken from idle and running directly, so it stays right when this part is cut to 0.
    const std::uint64_t busy = running > taken ? running - taken : 0;
    const std::uint64_t total = idle + running;
    const auto s = [](std::uint64_t v) { return v / kMicrosPerSecond; };
    const auto u = [](std::uint64_t v) { return static_cast<unsigned>(v % kMicrosPerSecond); };
    Emit(kLogInfo,
         "    %-40s= %" PRIu64 ".%06u (idle) + %" PRIu64 ".%06u (running) + %" PRIu64
         ".%06u (socket io) + %" PRIu64 ".%06u (lock) = %" PRIu64 ".%06u seconds",
         "Total synchronization time", s(idle), u(idle), s(busy), u(busy), s(socketIo), u(socketIo),
         s(storeLock.microseconds), u(storeLock.microseconds), s(total), u(total));
}

// ---- SyncProfiler2MapiProfiler ----

void SyncProfiler2MapiProfiler::Init(SyncProfiler* profiler) {
    profiler_ = profiler;
    for (int code = 0; code < kMapiProfilerCodeCount; ++code) {
        // Without a profiler the ids are 0 and Enter and Leave do nothing. The names are
        // registered anew on each Init, so this must follow a Reset of the profiler.
        ids_[code] = profiler != nullptr ? profiler->RegisterCounter(MapiProfilerCodeName(code)) : 0;
    }
}

int SyncProfiler2MapiProfiler::Enter(int code) {
    if (profiler_ != nullptr) {
        profiler_->Enter(CounterId(code));
    }
    return 0;
}

int SyncProfiler2MapiProfiler::Leave(std::int64_t value) {
    if (profiler_ != nullptr) {
        // A negative value would become an enormous byte count when converted, so it is recorded
        // as 0 bytes; the bracket is closed all the same.
        profiler_->Leave(value > 0 ? static_cast<std::uint64_t>(value) : 0);
    }
    return 0;
}

}  // namespace sorvan
