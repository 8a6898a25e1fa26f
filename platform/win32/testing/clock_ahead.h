// Test support: the clock GetSystemTimeAsFileTime reads (SetClock), running with the system's but
// moved ahead by a number of seconds a test or benchmark sets, so that what keeps answers for a
// time (minutes, as the server back end keeps its users' details) sees them pass at once. One at
// a time in a process; the system's clock again when it ends.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "platform/win32/time_zone.h"

namespace win32::test {

class ClockAhead {
public:
    ClockAhead() { SetClock(&Now); }
    ~ClockAhead() {
        SetClock(nullptr);
        Seconds() = 0;
    }
    ClockAhead(const ClockAhead&) = delete;
    ClockAhead& operator=(const ClockAhead&) = delete;

    // The seconds the clock runs ahead of the system's from now on.
    void Set(std::int64_t seconds) { Seconds() = seconds; }
    void Add(std::int64_t seconds) { Seconds() += seconds; }

private:
    static std::atomic<std::int64_t>& Seconds() {
        static std::atomic<std::int64_t> seconds{0};
        return seconds;
    }
    // Ticks of 100 ns since 1601.
    static ULONGLONG Now() {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t seconds = now.tv_sec + Seconds().load() + 11644473600LL;
        return static_cast<ULONGLONG>(seconds) * 10000000u + static_cast<ULONGLONG>(now.tv_nsec / 100);
    }
};

}  // namespace win32::test
