/*
 * Implements recursive mutexes, named or unnamed, behind Win32 handles. Each handle object shares
 * ownership of a state, and handles of one name reach the same state through a process-wide table
 * of weak references, so a name resolves only while something still holds its state. Waits on a
 * handle go to Acquire and ReleaseMutex goes to Release, both under the state's own lock; the
 * table's lock makes finding and adding a name one step.
 */
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/handle.h"
#include "platform/win32/sync.h"

namespace win32 {
namespace {

class MutexState {
public:
    DWORD Acquire(DWORD milliseconds) {
        const DWORD self = GetCurrentThreadId();
        std::unique_lock lock(mutex_);
        // The owner passes at once, which makes the mutex recursive: two waits by one thread leave
        // depth_ at 2 and take two releases to undo.
        auto free = [&] { return depth_ == 0 || owner_ == self; };
        if (milliseconds == INFINITE) {
            released_.wait(lock, free);
        } else if (!released_.wait_for(lock, std::chrono::milliseconds(milliseconds), free)) {
            // The condition is tested even for 0 milliseconds, so a zero wait is a plain try.
            return WAIT_TIMEOUT;
        }
        owner_ = self;
        ++depth_;
        return WAIT_OBJECT_0;
    }

    bool Release() {
        std::lock_guard lock(mutex_);
        if (depth_ == 0 || owner_ != GetCurrentThreadId()) {
            return false;
        }
        if (--depth_ == 0) {
            owner_ = 0;
            // Reached only at depth 0; one waiter is enough, since only one can take the mutex.
            released_.notify_one();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    DWORD owner_ = 0;
    unsigned depth_ = 0;
};

class MutexHandle final : public KernelObject {
public:
    explicit MutexHandle(std::shared_ptr<MutexState> state) : state_(std::move(state)) {}
    DWORD Wait(DWORD milliseconds) override { return state_->Acquire(milliseconds); }
    MutexState& State() { return *state_; }

private:
    std::shared_ptr<MutexState> state_;
};

struct NameTable {
    std::mutex mutex;
    std::map<std::u16string, std::weak_ptr<MutexState>> names;
};

NameTable& Names() {
    // Never deleted, so that threads still running while statics are destroyed can use it.
    static auto* table = new NameTable;
    return *table;
}

}  // namespace
}  // namespace win32

HANDLE CreateMutexW(void* /*attributes*/, BOOL initialOwner, LPCWSTR name) {
    std::shared_ptr<win32::MutexState> state;
    bool existed = false;
    if (name != nullptr && *name != u'\0') {
        win32::NameTable& table = win32::Names();
        std::lock_guard lock(table.mutex);
        std::weak_ptr<win32::MutexState>& entry = table.names[name];
        state = entry.lock();
        existed = state != nullptr;
        // An entry whose mutex is gone stays in the map and reads as null here, so the name starts
        // anew.
        if (!existed) {
            state = std::make_shared<win32::MutexState>();
            entry = state;
        }
    } else {
        state = std::make_shared<win32::MutexState>();
    }
    // An existing mutex is never taken here, even on request: the caller sees ERROR_ALREADY_EXISTS
    // and has to wait for it.
    if (initialOwner != FALSE && !existed) {
        state->Acquire(0);
    }
    HANDLE handle = (new win32::MutexHandle(std::move(state)))->ToHandle();
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenMutexW(DWORD /*access*/, BOOL /*inheritHandle*/, LPCWSTR name) {
    if (name == nullptr || *name == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    win32::NameTable& table = win32::Names();
    std::lock_guard lock(table.mutex);
    const auto found = table.names.find(name);
    std::shared_ptr<win32::MutexState> state = found == table.names.end() ? nullptr : found->second.lock();
    if (state == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return (new win32::MutexHandle(std::move(state)))->ToHandle();
}

BOOL ReleaseMutex(HANDLE handle) {
    auto* mutex = dynamic_cast<win32::MutexHandle*>(win32::ObjectFromHandle(handle));
    if (mutex == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!mutex->State().Release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}
