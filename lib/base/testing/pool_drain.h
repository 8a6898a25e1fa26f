// Test support for counting the blocks code gives back to an object pool.
//
// Only a thread the library started has pool caches: on any other thread (the test runner's
// included) a released block goes straight back to the heap, so counting tests run their body
// with OnThreadWithPoolCaches. A PoolDrain empties the pool for the length of a test, so that the
// blocks given back to it can be counted exactly; every block it took goes back at the end.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "lib/base/thread/object_pool.h"
#include "lib/base/thread/thread.h"

namespace sorvan::testing {

// Runs `body` on a thread the library started, and waits for it.
template <class Body>
void OnThreadWithPoolCaches(Body body) {
    class BodyThread : public Thread {
    public:
        explicit BodyThread(Body* body) : body_(body) {}
        unsigned Run() override {
            (*body_)();
            return 0;
        }

    private:
        Body* body_;
    };
    BodyThread thread(&body);
    ASSERT_EQ(thread.Start(), 0);
    thread.Join();
}

class PoolDrain {
public:
    explicit PoolDrain(int poolIndex) : poolIndex_(poolIndex) { TakeAll(); }
    PoolDrain(const PoolDrain&) = delete;
    PoolDrain& operator=(const PoolDrain&) = delete;
    ~PoolDrain() {
        for (void* block : held_) {
            PoolRelease(block, poolIndex_);
        }
    }

    // The number of blocks given back to the pool since the last call (or since the drain began);
    // they are taken out again.
    int Returned() { return TakeAll(); }

private:
    int TakeAll() {
        int taken = 0;
        while (void* block = PoolAcquire(poolIndex_)) {
            held_.push_back(block);
            ++taken;
        }
        return taken;
    }

    int poolIndex_;
    std::vector<void*> held_;
};

}  // namespace sorvan::testing
