#include "platform/win32/time.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/win32/file_time_internal.h"
#include "platform/win32/time_zone.h"

namespace {

std::atomic<win32::ClockFunction> clockHook{nullptr};

ULONGLONG MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000ULL + static_cast<ULONGLONG>(now.tv_nsec) / 1000000ULL;
}

// A step of the clock for a crash or fault test's child process: SORVAN_CLOCK_STEP=<seconds>@<ms>
// moves the time GetSystemTimeAsFileTime answers by <seconds> (either way) once <ms> milliseconds
// have passed since the process first read it, as a clock set back or forward during a
// synchronisation would. Read once; anything unreadable leaves the clock alone.
struct ClockStep {
    long long seconds = 0;
    ULONGLONG at = 0;  // monotonic milliseconds
    bool set = false;

    ClockStep() {
        const char* value = std::getenv("SORVAN_CLOCK_STEP");
        if (value == nullptr) {
            return;
        }
        char* end = nullptr;
        errno = 0;
        const long long step = std::strtoll(value, &end, 10);
        if (errno != 0 || end == value || *end != '@' || step < -kMaxStep || step > kMaxStep) {
            return;
        }
        const char* delay = end + 1;
        const unsigned long long after = std::strtoull(delay, &end, 10);
        if (errno != 0 || end == delay || *end != '\0' || *delay == '-' || after > kMaxDelay) {
            return;
        }
        seconds = step;
        at = MonotonicMilliseconds() + after;
        set = true;
    }
    long long Now() const { return set && MonotonicMilliseconds() >= at ? seconds : 0; }

    static constexpr long long kMaxStep = 100LL * 366 * 24 * 3600;
    static constexpr unsigned long long kMaxDelay = 24ULL * 3600 * 1000;
};

long long SteppedSeconds() {
    static const ClockStep step;
    return step.Now();
}

}  // namespace

namespace win32 {

void SetClock(ClockFunction clock) {
    clockHook.store(clock);
}

}  // namespace win32

void GetSystemTimeAsFileTime(FILETIME* time) {
    if (const win32::ClockFunction clock = clockHook.load()) {
        const ULONGLONG ticks = clock();
        time->dwLowDateTime = static_cast<DWORD>(ticks);
        time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const ULONGLONG ticks = win32::kUnixEpochTicks +
                            static_cast<ULONGLONG>(now.tv_sec + SteppedSeconds()) * win32::kTicksPerSecond +
                            static_cast<ULONGLONG>(now.tv_nsec) / 100;
    time->dwLowDateTime = static_cast<DWORD>(ticks);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

ULONGLONG GetTickCount64() {
    return MonotonicMilliseconds();
}

DWORD GetTickCount() {
    return static_cast<DWORD>(GetTickCount64());
}
