// The notification-listener registry.
//
// Objects that receive notifications from other threads derive from NotificationListener and
// register with the process-wide registry, which gives them a 32-bit id. Any thread can then
// deliver a payload to the listener holding an id: the registry calls the listener's Notify
// outside its lock and returns its result. It guarantees that a listener is never called after
// unregistering has returned, that calls to one listener are serialised, and that a stale id
// (of a listener that has gone and whose slot was reused) reaches nobody.
//
// Ids: the registry has 2^k - 1 slots (a request of 64 gives 127); a slot id is the slot number
// with the slot's generation above it, which grows each time the slot is freed. When every slot
// is in use, ids with bit 31 set name entries of an overflow table.
//
// Unregistering waits for a callback of the listener running on another thread; from inside the
// listener's own Notify it is completed when Notify returns. Because of that wait, a derived
// listener must unregister first thing in its own destructor:
//
//   class Watcher : public NotificationListener {
//   public:
//       ~Watcher() override { Unregister(this); }  // before any member of Watcher goes
//       int Notify(void* payload) override { ... }
//   };
//
// The base destructor unregisters too, but only as a safety net: by then the derived part is
// gone, and a callback that started meanwhile would have met a half-destroyed object.
//
// The registry is created at start-up and destroyed at the end. Operations find out when there
// is no registry: Register and NotifyListener fail, and Unregister (so a listener destroyed after
// the registry) only clears the listener's id.
#pragma once

#include <atomic>
#include <cstdint>

namespace sorvan {

class NotificationListenerBase {
public:
    NotificationListenerBase() = default;
    NotificationListenerBase(const NotificationListenerBase&) = delete;
    NotificationListenerBase& operator=(const NotificationListenerBase&) = delete;
    // Unregisters a listener that is still registered (see above: derived classes do it first).
    virtual ~NotificationListenerBase();

    // Handles one notification; the result goes back to the notifier. The base (reached only
    // while a listener is being destroyed without having unregistered) returns -1.
    virtual int Notify(void* payload);

    // The registry id, -1 when not registered.
    std::int32_t Id() const { return id_.load(std::memory_order_acquire); }

    // The process-wide registry. Failures: -1 with the thread's last error.
    //
    // CreateRegistry: ERROR_ALREADY_EXISTS, ERROR_BAD_ARGUMENTS (size outside 1..0xFFFFFF),
    // ERROR_OUTOFMEMORY.
    static int CreateRegistry(std::uint32_t requestedSize);
    // Waits for operations in progress on other threads, then frees the registry. -1 with
    // ERROR_INVALID_FUNCTION from inside a registry operation (a Notify), which it would wait
    // for; ERROR_PATH_NOT_FOUND when there is no registry.
    static int DestroyRegistry();
    // The registry's slot count and id mask (2^k - 1), 0 when there is no registry.
    static std::uint32_t RegistryMask();

    // ERROR_ALREADY_EXISTS (already registered), ERROR_NOT_ENOUGH_MEMORY (overflow table full),
    // ERROR_INVALID_FUNCTION (no registry).
    static int Register(NotificationListenerBase* listener);
    // ERROR_PATH_NOT_FOUND (not registered, already unregistering, or no registry: the id is
    // cleared), ERROR_INVALID_FUNCTION (the id names another listener).
    static int Unregister(NotificationListenerBase* listener);
    // The listener's result, or -1 with ERROR_PATH_NOT_FOUND (unknown, stale or unregistering
    // id, or no registry) or ERROR_INVALID_FUNCTION (a notification of the same listener from
    // inside its own Notify).
    static int NotifyListener(std::int32_t id, void* payload);

private:
    friend class NotificationRegistry;

    std::atomic<std::int32_t> id_{-1};
    // The registry the id belongs to (registries are numbered as they are created), so that an
    // id left from a registry that has gone is never looked up in a newer one.
    std::uint64_t registry_ = 0;
};

class NotificationListener : public NotificationListenerBase {};

}  // namespace sorvan
