#include "mapi/offline/sync/sync_progress_listener.h"

#include "lib/base/core/log_hook.h"
#include "lib/base/time/clock.h"
#include "platform/win32/sync.h"

namespace sorvan {

SyncProgressListener::~SyncProgressListener() {
    // Released first: unregistering waits for a callback under way, which may be a held caller.
    Release();
    (void)Unregister(this);
}

int SyncProgressListener::Notify(void* payload) {
    auto* castable = static_cast<ACastable*>(payload);
    if (castable == nullptr) {
        return -1;
    }
    if (auto* visible = CastTo<SyncDialogVisibleSignal>(castable); visible != nullptr) {
        visible->visible = Countdown() <= 0;
        return 0;
    }
    auto* request = CastTo<SyncProgressSignal>(castable);
    if (request == nullptr) {
        return -1;
    }
    // A window that holds its callers keeps holding; a manual request makes it manual for good.
    if (Released()) {
        released_.store(request->released, std::memory_order_release);
    }
    if (!request->automatic) {
        automatic_.store(false, std::memory_order_release);
    }
    std::int32_t current = Countdown();
    while (request->countdown >= 0 && request->countdown < current &&
           !countdown_.compare_exchange_weak(current, request->countdown + 1, std::memory_order_acq_rel)) {
    }
    if (!request->released) {
        Hold(Countdown());
    }
    request->handled = true;
    return 0;
}

void SyncProgressListener::Hold(std::int32_t countdown) {
    const std::int64_t limitMillis = (std::int64_t{countdown > 0 ? countdown : 0} + kHoldSlackSeconds) * 1000;
    const std::int64_t start = CurrentTimeMillis();
    // Two measures of the time held, the clock's and the steps': a clock set back cannot make
    // the wait endless.
    std::int64_t stepped = 0;
    while (!Released()) {
        const std::int64_t elapsed = CurrentTimeMillis() - start;
        if (elapsed >= limitMillis || stepped >= limitMillis) {
            LogWarning("SyncProgress: caller released after %lld s without the window's release",
                       static_cast<long long>(limitMillis / 1000));
            return;
        }
        Sleep(kHoldStepMilliseconds);
        stepped += kHoldStepMilliseconds;
    }
}

bool IsSyncDialogVisible(std::int32_t listenerId) {
    if (listenerId == -1) {
        return false;
    }
    SyncDialogVisibleSignal signal;
    if (NotificationListenerBase::NotifyListener(listenerId, static_cast<ACastable*>(&signal)) != 0) {
        return false;
    }
    return signal.visible;
}

}  // namespace sorvan
