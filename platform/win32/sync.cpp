/*
 * Implements events, critical sections, waits and sleeping over C++ and POSIX primitives. Event
 * handles are turned back into KernelObject pointers by ObjectFromHandle, after which the public
 * functions reach Event's methods or the object's own Wait and Close. An Event keeps its flag and
 * its watching descriptors under one mutex. WaitForSingleObject also runs test hooks belonging to
 * the calling thread, whereas the sleep hook is shared by the whole process under a lock of its
 * own.
 */
#include "platform/win32/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/event_watch_internal.h"
#include "platform/win32/handle.h"
#include "platform/win32/test_hooks.h"

namespace win32 {

KernelObject::~KernelObject() {
    magic_ = 0;
}

// Null and INVALID_HANDLE_VALUE are ruled out before IsValid, which would need a real object. The
// last error is set here, so callers only return their own failure value.
KernelObject* ObjectFromHandle(HANDLE handle) {
    auto* object = static_cast<KernelObject*>(handle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !object->IsValid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

namespace {

// A flag with waiters: a manual-reset event stays signalled until Reset, an auto-reset one until a
// wait takes the signal. Signals are not counted, so two Sets before a wait release just one
// auto-reset wait.
class Event final : public KernelObject {
public:
    Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock lock(mutex_);
        auto ready = [this] { return signalled_; };
        if (milliseconds == INFINITE) {
            changed_.wait(lock, ready);
        } else if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
            return WAIT_TIMEOUT;
        }
        // Still under the lock, so no second waiter can see the same signal.
        if (!manualReset_) {
            signalled_ = false;
        }
        return WAIT_OBJECT_0;
    }

    void Set() {
        std::lock_guard lock(mutex_);
        signalled_ = true;
        // An eventfd takes an 8-byte number and adds it to its counter. This happens on each Set,
        // even if the event was signalled already.
        for (const int fd : watchers_) {
            const std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        }
        if (manualReset_) {
            changed_.notify_all();
        } else {
            // One is enough, since the first waiter to wake clears the flag for the rest.
            changed_.notify_one();
        }
    }

    void Reset() {
        std::lock_guard lock(mutex_);
        signalled_ = false;
    }

    // Registering and reading the flag under one lock leaves no gap: a Set either came earlier and
    // shows in the result, or comes later and writes to `fd`.
    bool Watch(int fd) {
        std::lock_guard lock(mutex_);
        watchers_.push_back(fd);
        return signalled_;
    }

    // Set writes under the same lock, so once this returns no Set of this event touches `fd` and
    // its owner may close it. Removes each entry of `fd` if it was added more than once.
    void Unwatch(int fd) {
        std::lock_guard lock(mutex_);
        watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), fd), watchers_.end());
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const bool manualReset_;
    bool signalled_;
    std::vector<int> watchers_;  // eventfds told of every Set
};

Event* EventFromHandle(HANDLE handle) {
    KernelObject* object = ObjectFromHandle(handle);
    auto* event = dynamic_cast<Event*>(object);
    // A bad handle already has its error from ObjectFromHandle; this covers a valid object of
    // another kind.
    if (object != nullptr && event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return event;
}

struct WaitHooks {
    int failuresLeft = 0;
    DWORD failureError = 0;
    std::function<void()> afterTimeout;
    std::function<void()> beforeWait;
    // Set while a hook runs, so waits made inside the hook do not start hooks again.
    bool inHook = false;
};

thread_local WaitHooks t_waitHooks;

}  // namespace

namespace test {

void FailNextWaits(int count, DWORD error) {
    t_waitHooks.failuresLeft = count;
    t_waitHooks.failureError = error;
}

void SetAfterTimeoutHook(std::function<void()> hook) {
    t_waitHooks.afterTimeout = std::move(hook);
}

void SetBeforeWaitHook(std::function<void()> hook) {
    t_waitHooks.beforeWait = std::move(hook);
}

ScopedWaitHooks::~ScopedWaitHooks() {
    t_waitHooks.failuresLeft = 0;
    t_waitHooks.afterTimeout = nullptr;
    t_waitHooks.beforeWait = nullptr;
}

}  // namespace test
}  // namespace win32

void InitializeCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Lets the owning thread enter again without blocking itself; each enter then needs its own
    // leave.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD /*spinCount*/) {
    InitializeCriticalSection(section);
    return TRUE;
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_destroy(&section->mutex);
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_lock(&section->mutex);
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
    return pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_unlock(&section->mutex);
}

HANDLE CreateEventA(void* /*attributes*/, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return (new win32::Event(manualReset != FALSE, initialState != FALSE))->ToHandle();
}

namespace win32 {

// Returns -1 when the handle is not an event, 1 when it is signalled already (a state `fd` will
// not report by itself), and 0 when the caller has to wait for a later Set.
int WatchEvent(HANDLE handle, int fd) {
    Event* event = EventFromHandle(handle);
    if (event == nullptr) {
        return -1;
    }
    return event->Watch(fd) ? 1 : 0;
}

void UnwatchEvent(HANDLE handle, int fd) {
    if (Event* event = EventFromHandle(handle); event != nullptr) {
        event->Unwatch(fd);
    }
}

}  // namespace win32

BOOL SetEvent(HANDLE handle) {
    win32::Event* event = win32::EventFromHandle(handle);
    if (event == nullptr) {
        return FALSE;
    }
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    win32::Event* event = win32::EventFromHandle(handle);
    if (event == nullptr) {
        return FALSE;
    }
    event->Reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto& hooks = win32::t_waitHooks;
    // Comes before the handle is looked at, so a forced failure leaves the event's signal untaken.
    // Polls with a time-out of 0 use up the count too.
    if (hooks.failuresLeft > 0) {
        --hooks.failuresLeft;
        SetLastError(hooks.failureError);
        return WAIT_FAILED;
    }
    win32::KernelObject* object = win32::ObjectFromHandle(handle);
    if (object == nullptr) {
        return WAIT_FAILED;
    }
    // Runs before Wait takes the object's mutex, so the hook may set the very event about to be
    // waited for.
    if (milliseconds != 0 && hooks.beforeWait && !hooks.inHook) {
        hooks.inHook = true;
        hooks.beforeWait();
        hooks.inHook = false;
    }
    const DWORD result = object->Wait(milliseconds);
    // The result is already decided: if the hook sets the event, this call still returns
    // WAIT_TIMEOUT and the next wait finds the signal.
    if (result == WAIT_TIMEOUT && milliseconds != 0 && hooks.afterTimeout && !hooks.inHook) {
        hooks.inHook = true;
        hooks.afterTimeout();
        hooks.inHook = false;
    }
    return result;
}

BOOL CloseHandle(HANDLE handle) {
    win32::KernelObject* object = win32::ObjectFromHandle(handle);
    if (object == nullptr) {
        return FALSE;
    }
    object->Close();
    return TRUE;
}

DWORD GetCurrentThreadId() {
    thread_local const DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
    return id;
}

namespace {
std::mutex sleepHookLock;
std::function<DWORD(DWORD)> sleepHook;
}  // namespace

void win32::test::SetSleepHook(std::function<DWORD(DWORD)> hook) {
    const std::lock_guard<std::mutex> hold(sleepHookLock);
    sleepHook = std::move(hook);
}

DWORD win32::SleepDuration(DWORD milliseconds) {
    // Held while the hook runs, and not recursive: a hook must not call Sleep, SleepDuration or
    // SetSleepHook.
    const std::lock_guard<std::mutex> hold(sleepHookLock);
    return sleepHook ? sleepHook(milliseconds) : milliseconds;
}

void Sleep(DWORD milliseconds) {
    // The duration is worked out first, so the hook's lock is released before the thread sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(win32::SleepDuration(milliseconds)));
}
