// Test and benchmark support: a MapiProfiler that records what its thread did. Every Enter and
// Leave is kept in order (as "enter <code>" and "leave <value>" events, and as the lists of codes
// and values), each code is counted, and the time from an Enter to its Leave is summed per code;
// Leave answers `leaveResult`.
// Round-trip tests count codes (kProfileNetworkWrite per command); benchmarks read the times.
// One thread's profiler: not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mapi/runtime/mapi_profiler.h"

namespace sorvan::testing {

class CountingProfiler : public MapiProfiler {
public:
    int Enter(int code) override {
        events.push_back("enter " + std::to_string(code));
        codes.push_back(code);
        open_.emplace_back(code, std::chrono::steady_clock::now());
        if (code >= 0 && code < kMapiProfilerCodeCount) {
            ++counts_[static_cast<std::size_t>(code)];
        }
        return 0;
    }
    int Leave(std::int64_t value) override {
        events.push_back("leave " + std::to_string(value));
        values.push_back(value);
        if (!open_.empty()) {
            const auto [code, started] = open_.back();
            open_.pop_back();
            if (code >= 0 && code < kMapiProfilerCodeCount) {
                times_[static_cast<std::size_t>(code)] += std::chrono::steady_clock::now() - started;
            }
        }
        return leaveResult;
    }

    // How often `code` was entered.
    int Count(int code) const {
        return code >= 0 && code < kMapiProfilerCodeCount ? counts_[static_cast<std::size_t>(code)] : 0;
    }
    // The time spent inside the brackets of `code`.
    std::chrono::nanoseconds Time(int code) const {
        return code >= 0 && code < kMapiProfilerCodeCount ? times_[static_cast<std::size_t>(code)]
                                                           : std::chrono::nanoseconds{0};
    }
    // The events recorded since the last Take.
    std::vector<std::string> Take() { return std::exchange(events, {}); }

    std::vector<std::string> events;
    std::vector<int> codes;
    std::vector<std::int64_t> values;
    // What Leave answers: callers that pass it on (the connection's Disconnect) are seen to.
    int leaveResult = 0;

private:
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> open_;
    std::array<int, kMapiProfilerCodeCount> counts_{};
    std::array<std::chrono::nanoseconds, kMapiProfilerCodeCount> times_{};
};

// Installs a profiler for the calling thread while it lives.
class ScopedProfiler {
public:
    explicit ScopedProfiler(MapiProfiler* profiler) { EXPECT_TRUE(SetThreadMapiProfiler(profiler)); }
    ScopedProfiler(const ScopedProfiler&) = delete;
    ScopedProfiler& operator=(const ScopedProfiler&) = delete;
    ~ScopedProfiler() { ClearThreadMapiProfiler(); }
};

}  // namespace sorvan::testing
