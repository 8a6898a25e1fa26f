#include "platform/win32/time.h"

#include <time.h>

#include <atomic>

#include "platform/win32/file_time_internal.h"
#include "platform/win32/time_zone.h"

namespace {

std::atomic<win32::ClockFunction> clockHook{nullptr};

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
                            static_cast<ULONGLONG>(now.tv_sec) * win32::kTicksPerSecond +
                            static_cast<ULONGLONG>(now.tv_nsec) / 100;
    time->dwLowDateTime = static_cast<DWORD>(ticks);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

ULONGLONG GetTickCount64() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000ULL + static_cast<ULONGLONG>(now.tv_nsec) / 1000000ULL;
}

DWORD GetTickCount() {
    return static_cast<DWORD>(GetTickCount64());
}
