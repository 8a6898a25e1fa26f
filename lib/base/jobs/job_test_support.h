// Test support for the work-pool, cron and registry tests: a gate threads wait at, jobs made of
// functions, and a counter of destroyed objects.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "lib/base/jobs/work_pool.h"
#include "lib/base/sync/monitor.h"

namespace sorvan::testing {

// Closed until opened; waiting is bounded so that a broken test fails instead of hanging.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_; });
    }
    bool IsOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A job whose Run is a function; counts its destruction and remembers its state then.
class FunctionJob : public Job {
public:
    explicit FunctionJob(std::function<void()> body, std::atomic<int>* deleted = nullptr,
                         std::atomic<std::uint32_t>* stateAtDeletion = nullptr)
        : body_(std::move(body)), deleted_(deleted), stateAtDeletion_(stateAtDeletion) {}
    ~FunctionJob() override {
        if (stateAtDeletion_ != nullptr) {
            stateAtDeletion_->store(State());
        }
        if (deleted_ != nullptr) {
            ++*deleted_;
        }
    }
    void Run() override { body_(); }

private:
    std::function<void()> body_;
    std::atomic<int>* deleted_;
    std::atomic<std::uint32_t>* stateAtDeletion_;
};

// The number of threads waiting on a channel of a pool's Monitor.
inline int WaitersOn(WorkPool& pool, int channel) {
    MonitorGuard guard(pool.Lock());
    return pool.Lock()->Waiters(channel);
}

}  // namespace sorvan::testing
