// Test support: bounded waiting for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace sorvan::testing {

// Polls `condition` until it holds or `limit` passes; returns its last value.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace sorvan::testing
