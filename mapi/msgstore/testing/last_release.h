// Test support for reference counting across threads: the last release of an object made on a
// thread of its own, ordered after the other release by the object's count alone.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "platform/win32/types.h"

namespace sorvan::testing {

// Starts a thread that waits until `object`'s count has fallen to 1 (another thread's release)
// and then releases it; the count that release returned, or 99 when the count stayed above 1 for
// 30 s. Nothing but the count orders the two releases, as between a client and a store thread.
template <typename Object>
std::future<ULONG> ReleaseLastOnAnotherThread(Object* object) {
    return std::async(std::launch::async, [object] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (object->Generic().RefCount() != 1) {
            if (std::chrono::steady_clock::now() > deadline) {
                return ULONG{99};
            }
            std::this_thread::yield();
        }
        return object->Release();
    });
}

}  // namespace sorvan::testing
