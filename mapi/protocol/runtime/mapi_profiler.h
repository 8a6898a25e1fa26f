// The per-thread profiler that brackets every read, write and command of the server connection.
//
// Enter(code) opens a bracket for one operation and Leave(value) closes it with the bytes moved
// (or another value the operation chooses). A thread without a profiler of its own gets a shared
// one that does nothing, so callers never test for null.
#pragma once

#include <cstdint>

namespace sorvan {

// What the server connection brackets.
enum MapiProfilerCode : int {
    kProfileNetworkRead = 0,   // a read from the network
    kProfileNetworkWrite = 1,  // a write to the network
    kProfileReplayRead = 2,    // a read of a replayed (prefetched) reply
    kProfileReplayStart = 3,   // a prefetched reply starts to be replayed
    kProfileReadFailed = 4,    // a read failed
    kProfileWriteFailed = 5,   // a write failed
    kProfileDisconnect = 6,    // the connection is closed
    kProfileFetchBodies = 7,   // message bodies fetched in one batch
};

class MapiProfiler {
public:
    MapiProfiler() = default;
    MapiProfiler(const MapiProfiler&) = delete;
    MapiProfiler& operator=(const MapiProfiler&) = delete;
    virtual ~MapiProfiler() = default;

    // Both answer 0; a profiler that records overrides them.
    virtual int Enter(int code);
    virtual int Leave(std::int64_t value);
};

// The calling thread's profiler, or the shared one that does nothing.
MapiProfiler& GetThreadMapiProfiler();

// Installs `profiler` (not owned; null removes it) for the calling thread and returns the one it
// replaces.
MapiProfiler* SetThreadMapiProfiler(MapiProfiler* profiler);

}  // namespace sorvan
