// Named threads and the thread system.
//
// Thread is the base of every thread the program starts: a subclass supplies Run. The thread
// system keeps a registry of Thread objects by platform thread id, counts running threads so that
// they can be waited for at unload, and gives every thread 256 data slots managed by registered
// SpecificDataManagers. What other files keep per thread (the object pools' block caches, the
// locks a thread holds, its log client) lives in those slots; what they keep per process while
// the thread system runs (the pools' shared lists, the lock stripes) is started and ended
// through thread_system.h. This file knows none of them.
//
// InitThreadSystem runs once before any Thread is created (the thread that calls it becomes
// "mainThread", which has no Thread object); ShutdownThreadSystem undoes it after the started
// threads ended. Both live in thread_system.cpp. Threads the library did not start get an adopted
// Thread record on first use of Self; the record ends with the thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/base/core/castable.h"
#include "lib/base/core/thread_texts.h"
#include "platform/win32/types.h"

namespace sorvan {

class RecursiveMutex;

inline constexpr int kMaxDataManagers = 256;
inline constexpr std::uint32_t kThreadStackSize = 0x100000;  // 1 MiB

// The priorities a thread of ours takes, a step below or above the platform's normal one.
enum ThreadPriority : int {
    kPriorityBelowNormal = 0,
    kPriorityNormal = 1,
    kPriorityAboveNormal = 2,
};

class Thread : public virtual ACastable {
public:
    // Creates and frees one thread's data in a slot of its own. Registered before the thread
    // system starts; each thread's slot is created with its record and freed with it.
    class SpecificDataManager {
    public:
        virtual void* CreateData(Thread* thread);
        virtual void FreeData(Thread* thread, void* data);
        virtual ~SpecificDataManager() = default;
    };

    // Invoked once when the thread system is torn down.
    class CleanupHook {
    public:
        virtual void Invoke() = 0;
        virtual ~CleanupHook() = default;
    };

    // With caches, the thread gets a block cache per registered object pool (every class of the
    // program passes true); the pools' data manager reads HasPoolCaches.
    explicit Thread(bool withCaches = true);
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Joins a started, undetached thread first (unless it runs on that thread).
    ~Thread() override;

    static ClassIdentifier ClassId() { return ClassIdOf<Thread>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<Thread, ACastable>(this, id); }

    // The thread body; its result is the exit code.
    virtual unsigned Run() { return 0; }
    // Overridden by threads that can be asked to stop (work-pool workers).
    virtual bool StopRequested() { return false; }

    // 0 when started; -1 when started before (detached, or a handle exists) or when the system
    // refuses the thread. A detached thread deletes its object when Run returns.
    int Start(bool detached = false);
    // Waits for the thread and returns its exit code. Throws hexcept(HE_THJOIN) for a detached
    // or never-started thread, or hexcept with the platform error when the wait fails.
    unsigned Join();

    // Keeps at most 63 characters; the system is given the first 15.
    void SetName(const char* name);
    const char* Name() const { return texts_.name; }

    // A value outside ThreadPriority counts as kPriorityNormal. 0 or -1.
    int SetPriority(ThreadPriority priority);
    int GetPriority(ThreadPriority* priority) const;

    // The platform thread id, -1 when not running.
    std::uint64_t GetId() const { return id_; }
    bool IsActive() const;
    bool IsDetached() const { return detached_; }

    // The calling thread's object: null on the main thread and before initialisation; a thread
    // the library did not start gets an adopted object on first use.
    static Thread* Self();
    static Thread* FindOrAdopt(std::uint64_t threadId);

    static std::uint64_t CurrentId();
    // The thread that started the thread system (the user-interface thread), or the one a test
    // set with SetMainThreadIdForTesting.
    static std::uint64_t MainThreadId();
    // Tests of code that behaves differently on the user-interface thread name it here; 0 gives
    // the real one back. It only changes what MainThreadId answers.
    static void SetMainThreadIdForTesting(std::uint64_t id);
    static void Sleep(std::uint32_t milliseconds);
    static void SetLastError(std::uint32_t code);

    // Waits until at most n started threads run; each wait on the count lasts up to timeoutMs
    // (negative: no limit). 0 when at most n run, -1 otherwise.
    static int WaitForThreads(int n, int timeoutMs);

    // Registers a data manager (null: the default, which creates nothing) and returns its slot
    // index. Only before initialisation and for at most 256 managers; otherwise -1.
    static int RegisterDataManager(SpecificDataManager* manager);
    static int DataManagerCount();
    // A thread's data slot; a null thread means the main thread. An index that was never
    // registered reads null and is not written.
    static void SetSpecific(Thread* thread, int index, void* data);
    static void* GetSpecific(Thread* thread, int index);

    static void AddCleanupHook(CleanupHook* hook);

    // No call stacks are kept: "Backtrace Not available", formatted into `buffer` when given.
    static const char* Backtrace(char* buffer, std::size_t size);

    // Runs Run, storing its result in *exitCode; an escaping exception is logged at the error
    // level as "Internal server error (%s)" and makes *status -1 (else 0).
    void RunGuarded(unsigned* exitCode, int* status);

    // The thread system's lock (a RecursiveMutex with 4 conditions), null when not initialised.
    static RecursiveMutex* SystemLock();

    // The thread's per-thread texts (error text, name, path buffer).
    ThreadTexts& Texts() { return texts_; }

    // Whether the thread was constructed with pool caches.
    bool HasPoolCaches() const { return withPoolCaches_; }

private:
    struct Adopted {};
    Thread(Adopted, std::uint64_t threadId);

    static unsigned Entry(void* self);
    void ReleaseData();

    bool withPoolCaches_ = true;
    bool active_ = false;
    bool detached_ = false;
    ThreadTexts texts_;
    void* specific_[kMaxDataManagers] = {};
    HANDLE handle_ = nullptr;
    std::uint64_t id_ = static_cast<std::uint64_t>(-1);
};

// The process-wide stop flag: long-running loops (connection checkers, notification threads)
// end when they see it. Raised by ShutdownThreadSystem (before it looks at the running threads,
// so that a shut-down that has to wait for them can be retried once they saw it) and cleared by
// InitThreadSystem.
extern std::atomic<bool> GlobalAbortFlag;

// Defined in thread_system.cpp, which starts and ends the parts other files register there.
void InitThreadSystem();
// Raises GlobalAbortFlag; then does nothing more while started threads still run.
void ShutdownThreadSystem();
bool IsThreadSystemInitialized();

namespace detail {
// The steps of starting and ending the thread system that concern this file's records, for
// thread_system.cpp only, in this order.
//
// Clears GlobalAbortFlag, creates the main thread's data slots, the system lock and the cleanup
// hooks' list.
void OpenThreadSystem();
// Creates the registry and marks the system initialised: from here threads start.
void CompleteThreadSystemStart();
// Raises GlobalAbortFlag; false, changing nothing more, while started threads still run.
// Otherwise marks the system ended and deletes the remaining (adopted) thread records.
bool EndThreadRecords();
// Invokes every cleanup hook and frees their list.
void RunCleanupHooks();
// Frees the system lock and the main thread's data slots, last manager first.
void CloseThreadSystem();
}  // namespace detail

// True when `address` lies on the calling thread's stack. Reference-counted objects never
// release one that does.
bool IsOnStack(const void* address);

}  // namespace sorvan
