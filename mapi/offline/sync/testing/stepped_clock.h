// Test support: the platform clock replaced by one the test steps (seconds since 1970, with
// microseconds), for code that reads CurrentTimeMicros or a cron's default clock. One at a time;
// the destructor gives the system clock back.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32/time_zone.h"

namespace sorvan::testing {

class SteppedClock {
public:
    // 100 ns ticks from 1601 to 1970.
    static constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;

    explicit SteppedClock(std::int64_t seconds = 1800000000) {
        SetMicros(seconds * 1000000);
        win32::SetClock(&Read);
    }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;
    ~SteppedClock() { win32::SetClock(nullptr); }

    static void SetMicros(std::int64_t micros) {
        Ticks().store(kEpochTicks + static_cast<std::uint64_t>(micros) * 10, std::memory_order_release);
    }
    static std::int64_t Micros() {
        return static_cast<std::int64_t>((Ticks().load(std::memory_order_acquire) - kEpochTicks) / 10);
    }
    static std::int64_t Seconds() { return Micros() / 1000000; }
    static void AdvanceMicros(std::int64_t micros) { SetMicros(Micros() + micros); }
    static void AdvanceSeconds(std::int64_t seconds) { AdvanceMicros(seconds * 1000000); }

private:
    static std::atomic<std::uint64_t>& Ticks() {
        static std::atomic<std::uint64_t> ticks{kEpochTicks};
        return ticks;
    }
    static ULONGLONG Read() { return Ticks().load(std::memory_order_acquire); }
};

}  // namespace sorvan::testing
