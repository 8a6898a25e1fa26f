/*
 * Runs Win32-style threads on pthreads: creation, waiting, exit codes, priorities and names.
 * _beginthreadex makes a ThreadObject, starts a pthread in its Main and hands out the handle after
 * the new thread has published its id. A wait on that handle ends in a pthread join made by one
 * waiter at a time, while other waiters sleep on the object's condition variable. Priorities go to
 * the kernel as nice values under the thread's id, and are refused once the start function has
 * returned.
 */
#include "platform/win32/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/win32/error.h"
#include "platform/win32/handle.h"
#include "platform/win32/sync.h"

namespace win32 {
namespace {

// How many times the asked stack size a thread gets (the build sets more for sanitized code).
#ifdef SORVAN_THREAD_STACK_SCALE
constexpr std::size_t kThreadStackScale = SORVAN_THREAD_STACK_SCALE;
#else
constexpr std::size_t kThreadStackScale = 1;
#endif

// Shared by the handle and the running thread; whichever lets go last deletes it. The handle is
// signalled once the system thread has ended, its thread-local destructors included, so that a
// waiter never outruns the thread's own clean-up (the pthread is joined, or detached when nobody
// joined it by the time the last reference goes).
class ThreadObject final : public KernelObject {
public:
    ThreadObject(unsigned (*start)(void*), void* argument) : start_(start), argument_(argument) {}

    // Two joins of the same pthread at once are undefined, so one waiter joins and the others wait
    // for its outcome. If that join times out, joining_ falls and a remaining waiter goes round
    // the loop to join with its own deadline: with A waiting 10 ms and B waiting INFINITE, B takes
    // over when A gives up.
    DWORD Wait(DWORD milliseconds) override {
        const bool infinite = milliseconds == INFINITE;
        // Fixed before the lock is taken, so time spent on the mutex or behind another waiter
        // counts against the caller's limit. An infinite wait does not use it.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
        std::unique_lock lock(mutex_);
        for (;;) {
            if (joined_) {
                return WAIT_OBJECT_0;
            }
            if (!joining_) {
                return Join(lock, infinite, deadline);
            }
            // Another waiter is joining: wait for its outcome.
            auto settled = [this] { return joined_ || !joining_; };
            if (infinite) {
                changed_.wait(lock, settled);
            } else if (!changed_.wait_until(lock, deadline, settled)) {
                return WAIT_TIMEOUT;
            }
        }
    }

    void Close() override { Unref(); }

    // The id is published before start_ runs, because _beginthreadex blocks until it is there.
    // Unref comes last: it may delete the object, so nothing may touch `thread` after it.
    static void* Main(void* self) {
        auto* thread = static_cast<ThreadObject*>(self);
        {
            std::lock_guard lock(thread->mutex_);
            thread->id_ = GetCurrentThreadId();
            thread->started_ = true;
        }
        thread->changed_.notify_all();
        const unsigned exitCode = thread->start_(thread->argument_);
        {
            std::lock_guard lock(thread->mutex_);
            thread->exitCode_ = exitCode;
            thread->finished_ = true;
        }
        thread->changed_.notify_all();
        thread->Unref();
        return nullptr;
    }

    // Has to happen before a caller gets the handle, since Join and Unref both read pthread_.
    void SetSystemThread(pthread_t thread) {
        std::lock_guard lock(mutex_);
        pthread_ = thread;
    }

    DWORD WaitForId() {
        std::unique_lock lock(mutex_);
        // The predicate covers a thread that started, and notified, before this wait began.
        changed_.wait(lock, [this] { return started_; });
        return id_;
    }

    // A start function that itself returns 259 looks the same here as a thread still running.
    bool ExitCode(DWORD* exitCode) {
        std::lock_guard lock(mutex_);
        *exitCode = finished_ ? exitCode_ : STILL_ACTIVE;
        return true;
    }

    // The thread id while it runs, or 0.
    DWORD RunningId() {
        std::lock_guard lock(mutex_);
        return started_ && !finished_ ? id_ : 0;
    }

    // fetch_sub gives the count before the subtraction, so 1 marks the last holder. The lock's
    // scope closes before the delete, because destroying a locked mutex is undefined.
    void Unref() {
        if (references_.fetch_sub(1) != 1) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (!joined_ && !joining_) {
                pthread_detach(pthread_);  // nobody will join it: let the system reclaim it
            }
        }
        delete this;
    }

private:
    // Entered and left with `lock` held, but released during the join: Main needs the mutex to
    // store its exit code, so an infinite join that kept it would deadlock.
    DWORD Join(std::unique_lock<std::mutex>& lock, bool infinite,
               std::chrono::steady_clock::time_point deadline) {
        joining_ = true;
        const pthread_t thread = pthread_;
        lock.unlock();
        int result = 0;
        if (infinite) {
            result = pthread_join(thread, nullptr);
        } else {
            // The timed join reads the wall clock; convert what is left of the wait to it.
            const auto left =
                std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
            const auto wall = std::chrono::system_clock::now() +
                              std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
            const auto nanos =
                std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
            // Split into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000
            // ns.
            const timespec until{static_cast<time_t>(nanos / 1000000000),
                                 static_cast<long>(nanos % 1000000000)};
            result = pthread_timedjoin_np(thread, nullptr, &until);
        }
        lock.lock();
        joining_ = false;
        if (result == 0) {
            joined_ = true;
        }
        // Sent after a failed join too; otherwise a waiter with no time limit could sleep on with
        // nobody left joining.
        changed_.notify_all();
        if (result == 0) {
            return WAIT_OBJECT_0;
        }
        if (result == ETIMEDOUT) {
            return WAIT_TIMEOUT;
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }

    unsigned (*const start_)(void*);
    void* const argument_;
    std::mutex mutex_;
    std::condition_variable changed_;
    pthread_t pthread_{};
    bool started_ = false;
    bool finished_ = false;
    bool joining_ = false;
    bool joined_ = false;
    DWORD id_ = 0;
    DWORD exitCode_ = 0;
    // Both references exist before the pthread does, so a thread that ends at once cannot delete
    // the object while _beginthreadex is still using it.
    std::atomic<int> references_{2};
};

// A handle to some other kind of object sets ERROR_INVALID_HANDLE here. When ObjectFromHandle
// gives null, null is passed on and this function sets no error itself.
ThreadObject* ThreadFromHandle(HANDLE handle) {
    KernelObject* object = ObjectFromHandle(handle);
    auto* thread = dynamic_cast<ThreadObject*>(object);
    if (object != nullptr && thread == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return thread;
}

// Priorities are steps from the process's own nice value (read once), so a program started under
// `nice` keeps the same steps; the kernel's bounds clamp them, and the weakest nice reads as lowest.
constexpr int kWeakestNice = 19;
constexpr int kStrongestNice = -20;

// -1 is a valid nice value, so errno is cleared first to tell it from a failure, which counts as
// 0. The static keeps the first reading, so later priority changes do not move the base.
int ProcessNice() {
    static const int base = [] {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        return nice == -1 && errno != 0 ? 0 : nice;
    }();
    return base;
}

// Values beyond the named ones go to the nearest end: -15 acts as LOWEST and 15 as HIGHEST. With a
// base of 15, LOWEST asks for 25 and is clamped to 19.
int NiceOf(int priority) {
    int step = -10;
    if (priority <= THREAD_PRIORITY_LOWEST) {
        step = 10;
    } else if (priority == THREAD_PRIORITY_BELOW_NORMAL) {
        step = 5;
    } else if (priority == THREAD_PRIORITY_NORMAL) {
        step = 0;
    } else if (priority == THREAD_PRIORITY_ABOVE_NORMAL) {
        step = -5;
    }
    return std::clamp(ProcessNice() + step, kStrongestNice, kWeakestNice);
}

// Steps between the named ones read as the milder priority: +7 is BELOW_NORMAL, -7 is
// ABOVE_NORMAL. With a base of 15, BELOW_NORMAL and LOWEST both end at nice 19, a step of 4, and
// read back as LOWEST.
int PriorityOf(int nice) {
    const int step = nice - ProcessNice();
    if (step >= 10 || (nice >= kWeakestNice && step > 0)) {
        return THREAD_PRIORITY_LOWEST;
    }
    if (step > 0) {
        return THREAD_PRIORITY_BELOW_NORMAL;
    }
    if (step == 0) {
        return THREAD_PRIORITY_NORMAL;
    }
    return step > -10 ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_HIGHEST;
}

// EAGAIN is how pthread_create reports a lack of resources; EACCES is how setpriority refuses a
// lower nice value without the right to it.
DWORD ThreadErrorOfErrno(int error) {
    switch (error) {
        case EPERM:
        case EACCES:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
        case EAGAIN:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ESRCH:
            return ERROR_INVALID_HANDLE;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace
}  // namespace win32

std::uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                              unsigned initFlags, unsigned* threadId) {
    if (security != nullptr || initFlags != 0 || start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* thread = new win32::ThreadObject(start, argument);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize != 0) {
        // Sanitizer builds need more stack for the same code.
        std::size_t size = static_cast<std::size_t>(stackSize) * win32::kThreadStackScale;
        // pthread_attr_setstacksize rejects anything below PTHREAD_STACK_MIN, so smaller requests
        // are raised to it.
        if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) {
            size = PTHREAD_STACK_MIN;
        }
        pthread_attr_setstacksize(&attributes, size);
    }
    pthread_t pthread;
    const int error = pthread_create(&pthread, &attributes, win32::ThreadObject::Main, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // Main did not run, so both references are still unclaimed. Unref would not do here: there
        // is no pthread to detach.
        delete thread;
        SetLastError(win32::ThreadErrorOfErrno(error));
        return 0;
    }
    thread->SetSystemThread(pthread);
    // Waiting for the start means that the id is known on return and that a priority call made
    // right away finds a running thread.
    const DWORD id = thread->WaitForId();
    if (threadId != nullptr) {
        *threadId = id;
    }
    return reinterpret_cast<std::uintptr_t>(thread->ToHandle());
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
    win32::ThreadObject* thread = win32::ThreadFromHandle(handle);
    if (thread == nullptr || exitCode == nullptr) {
        return FALSE;
    }
    return thread->ExitCode(exitCode) ? TRUE : FALSE;
}

BOOL SetThreadPriority(HANDLE handle, int priority) {
    win32::ThreadObject* thread = win32::ThreadFromHandle(handle);
    if (thread == nullptr) {
        return FALSE;
    }
    const DWORD id = thread->RunningId();
    if (id == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Linux keeps a nice value per thread, so PRIO_PROCESS with a thread id changes that thread
    // alone.
    if (setpriority(PRIO_PROCESS, id, win32::NiceOf(priority)) != 0) {
        SetLastError(win32::ThreadErrorOfErrno(errno));
        return FALSE;
    }
    return TRUE;
}

int GetThreadPriority(HANDLE handle) {
    win32::ThreadObject* thread = win32::ThreadFromHandle(handle);
    if (thread == nullptr) {
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    const DWORD id = thread->RunningId();
    if (id == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, id);
    if (nice == -1 && errno != 0) {
        SetLastError(win32::ThreadErrorOfErrno(errno));
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return win32::PriorityOf(nice);
}

BOOL SetThreadPriorityBoost(HANDLE handle, BOOL /*disable*/) {
    return win32::ThreadFromHandle(handle) != nullptr ? TRUE : FALSE;
}

BOOL SetThreadSystemName(DWORD threadId, const char* name) {
    // Fifteen characters and the terminator, the most Linux takes: pthread_setname_np refuses a
    // longer name instead of cutting it. A null name becomes an empty one.
    char cut[16];
    std::snprintf(cut, sizeof cut, "%s", name != nullptr ? name : "");
    if (threadId == GetCurrentThreadId()) {
        return pthread_setname_np(pthread_self(), cut) == 0 ? TRUE : FALSE;
    }
    char path[64];
    // /proc/self/task lists this process's own threads, so an id from elsewhere has no file to
    // open and the call returns FALSE.
    std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", threadId);
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool written = std::fputs(cut, file) >= 0;
    // fclose stands first so that the file is closed even when fputs failed. The buffered name
    // reaches the kernel there, so its result also tells whether the write was accepted.
    return std::fclose(file) == 0 && written ? TRUE : FALSE;
}
