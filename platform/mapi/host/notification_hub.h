// MAPI's notification engine for the providers: subscriptions by exact key bytes and event mask;
// Notify copies the notifications and returns at once; one thread of the hub's own delivers them
// to the matching sinks, in the order Notify was called, each subscription getting the
// notifications its mask takes in one OnNotify.
//
// Unsubscribe takes the subscription out and, when its callback is running on the delivery
// thread, waits until it returns, unless it is called from that very callback (which would wait
// for itself); the sink is released after its last callback in either case.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/mapi/provider_interfaces.h"

namespace mapi::host {

class NotificationHub {
public:
    NotificationHub();
    NotificationHub(const NotificationHub&) = delete;
    NotificationHub& operator=(const NotificationHub&) = delete;
    // Stops the thread; what is still queued is dropped; every sink is released.
    ~NotificationHub();

    [[nodiscard]] HRESULT Subscribe(const NOTIFKEY* key, ULONG eventMask, LPMAPIADVISESINK sink,
                                    ULONG_PTR* connection);
    [[nodiscard]] HRESULT Unsubscribe(ULONG_PTR connection);
    // MAPI_E_INVALID_PARAMETER for a null key or notifications, MAPI_E_NOT_ENOUGH_MEMORY when
    // the copy cannot be made; nothing is queued then.
    [[nodiscard]] HRESULT Notify(const NOTIFKEY* key, ULONG count, const NOTIFICATION* notifications);

    // Waits (at most `milliseconds`) until everything queued so far is delivered; for tests and
    // for an orderly stop.
    bool Drain(DWORD milliseconds);

private:
    struct Subscription {
        std::vector<BYTE> key;
        ULONG mask = 0;
        LPMAPIADVISESINK sink = nullptr;
    };
    struct Pending {
        std::vector<BYTE> key;
        ULONG count = 0;
        LPNOTIFICATION notifications = nullptr;  // one MAPI block with everything chained to it
    };

    void Run();
    void Deliver(const Pending& pending);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<ULONG_PTR, Subscription> subscriptions_;
    std::deque<Pending> queue_;
    ULONG_PTR nextConnection_ = 1;
    ULONG_PTR running_ = 0;  // the connection whose callback runs now
    std::vector<LPMAPIADVISESINK> deferredReleases_;  // unsubscribed from their own callback
    bool delivering_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// A deep copy of notifications into one MAPIAllocateBuffer block (with MAPIAllocateMore for
// their parts): entry identifiers, message classes, property tag arrays, table rows, status
// values and extended parameters. MAPI_E_INVALID_PARAMETER for an event type it does not know.
[[nodiscard]] HRESULT CopyNotifications(ULONG count, const NOTIFICATION* notifications, LPNOTIFICATION* copy);

// The parts of one notification copied into `target`, each allocated with `more` chained to
// `parent`; MAPI_E_INVALID_PARAMETER for an event type it does not know.
[[nodiscard]] HRESULT CopyNotification(const NOTIFICATION& source, LPVOID parent, LPALLOCATEMORE more,
                                       NOTIFICATION& target);

}  // namespace mapi::host
