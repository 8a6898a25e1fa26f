// The base of every lock: a critical section plus numbered wait channels whose waiters are
// woken strictly first in, first out. A Monitor of zero channels is a plain critical section.
#pragma once

#include "lib/base/sync/thread_annotations.h"
#include "platform/win32/sync.h"

namespace sorvan {

class CAPABILITY("monitor") Monitor {
public:
    // channels <= 0 gives a plain critical section.
    explicit Monitor(int channels = 0);
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    ~Monitor();

    void Enter() ACQUIRE();
    // 0 when entered, -1 when another thread holds the Monitor.
    int TryEnter() TRY_ACQUIRE(0);
    void Leave() RELEASE();

    // The caller holds the Monitor; it is released while blocked and held again on return,
    // whatever the result. 0 after a wake-up; -1 on time-out (ERROR_TIMEOUT) or when the
    // platform wait fails (its error stays). A negative timeout waits without limit.
    int Wait(int channel, int timeoutMs) REQUIRES(this);
    // The caller holds the Monitor. Wakes the first waiter of the channel; a wake-up on an
    // empty channel is lost.
    void Signal(int channel) REQUIRES(this);
    void Broadcast(int channel) REQUIRES(this);

    // n < 0: -1. n = 0: the channel count. Otherwise adds n empty channels and returns the new
    // count. The caller holds the Monitor (or no other thread uses it yet).
    int AddChannels(int n);
    // Makes sure one idle wait node is ready, so that the next Wait allocates nothing. The caller
    // holds the Monitor.
    void ReserveNode() REQUIRES(this);

    int ChannelCount() const { return channelCount_; }
    // The number of threads queued on the channel. The caller holds the Monitor.
    int Waiters(int channel) const REQUIRES(this);

private:
    struct WaitNode {
        HANDLE event = nullptr;
        WaitNode* next = nullptr;
    };

    WaitNode* TakeNode();
    void PutNode(WaitNode* node);
    static void DestroyNode(WaitNode* node);
    void Enqueue(int channel, WaitNode* node);
    // Removes a node that is still queued; false when a waker dequeued it already.
    bool Unlink(int channel, WaitNode* node);
    void Grow(int newCount);

    int channelCount_ = 0;
    CRITICAL_SECTION section_;
    WaitNode* freeList_ = nullptr;
    WaitNode** heads_ = nullptr;
    WaitNode** tails_ = nullptr;
};

// Holds a Monitor from construction until Release or the end of the scope.
class SCOPED_CAPABILITY MonitorGuard {
public:
    explicit MonitorGuard(Monitor* monitor) ACQUIRE(monitor) : monitor_(monitor) { monitor_->Enter(); }
    MonitorGuard(const MonitorGuard&) = delete;
    MonitorGuard& operator=(const MonitorGuard&) = delete;
    ~MonitorGuard() RELEASE() { Release(); }

    // The analysis cannot see that monitor_ is the Monitor the constructor took.
    void Release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (monitor_ != nullptr) {
            monitor_->Leave();
            monitor_ = nullptr;
        }
    }

private:
    Monitor* monitor_;
};

}  // namespace sorvan
