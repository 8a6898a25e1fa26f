/*
 * Runs platform threads behind Thread objects and keeps a registry of them, sorted by thread id,
 * under one system lock. Start counts a thread and creates it; Entry registers it, calls Run
 * through RunGuarded, unregisters it and counts it down, which is what WaitForThreads and
 * EndThreadRecords look at. Self answers from a thread-local pointer when that is current and
 * otherwise searches the registry, adopting the calling thread if it has no record. The functions
 * in detail must run in the order OpenThreadSystem, CompleteThreadSystemStart, EndThreadRecords,
 * RunCleanupHooks, CloseThreadSystem, because each relies on what the earlier ones created or
 * stopped.
 */
#include "lib/base/thread/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "lib/base/container/btree_array.h"
#include "lib/base/core/errors.h"
#include "lib/base/core/hexcept.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/sync/recursive_mutex.h"
#include "platform/win32/error.h"
#include "platform/win32/sync.h"
#include "platform/win32/thread.h"

namespace sorvan {

namespace {

// Conditions of the system lock.
constexpr int kAllThreadsEnded = 0;
constexpr int kHoldReleased = 2;
constexpr int kSystemConditions = 4;

// Zero-initialised, so that managers can register from static initialisers of other files.
Thread::SpecificDataManager* g_managers[kMaxDataManagers];
// Grows only in RegisterDataManager, which refuses while the system is initialised, so the loops
// over the managers read it without a lock.
int g_managerCount;

// The pointers are set and cleared by InitThreadSystem and ShutdownThreadSystem, while no other
// thread of ours runs; what they point at is used under `lock`.
struct ThreadSystem {
    std::uint64_t mainThreadId = 0;
    RecursiveMutex* lock = nullptr;
    // Covers a thread from Start until the last locked block of Entry, which comes after a
    // detached object was deleted.
    int runningCount GUARDED_BY(lock) = 0;
    int holdCount GUARDED_BY(lock) = 0;
    Monitor* plainMonitor = nullptr;
    PointerBTreeArray* cleanupHooks PT_GUARDED_BY(lock) = nullptr;
    // Thread objects sorted by ascending thread id.
    PointerBTreeArray* registry PT_GUARDED_BY(lock) = nullptr;
    // The main thread has no Thread object to hold its slots, so SetSpecific and GetSpecific use
    // these when given a null thread.
    void* mainSlots[kMaxDataManagers] = {};
};

ThreadSystem g_system;
// Set once the lock and the registry exist and cleared before either is deleted; code here checks
// it before following those pointers.
std::atomic<bool> g_initialized{false};
// Changes at every start and end of the thread system, so that a thread's remembered record
// from an earlier generation is never used again.
std::atomic<std::uint64_t> g_generation{1};
// What MainThreadId answers instead of the real main thread; 0 for none.
std::atomic<std::uint64_t> g_mainThreadIdForTesting{0};

// Valid only while t_selfGeneration equals g_generation; after a restart of the thread system it
// may point at a deleted record.
thread_local Thread* t_self = nullptr;
thread_local std::uint64_t t_selfGeneration = 0;
// Set when the thread's AdoptedRecordOwner is destroyed. Self then returns null instead of
// adopting the ending thread a second time.
thread_local bool t_exiting = false;

// Compares instead of subtracting, because a 64-bit difference would not fit the int result: ids 5
// and 9 give -1, 9 and 5 give 1, equal ids give 0.
int CompareThreadId(const void* key, const void* value) {
    const std::uint64_t id = *static_cast<const std::uint64_t*>(key);
    const std::uint64_t other = static_cast<const Thread*>(value)->GetId();
    return id < other ? -1 : (id > other ? 1 : 0);
}

// Looks a thread id up in the registry; the caller holds the system lock.
Thread* FindRegistered(std::uint64_t id, std::int32_t* position) REQUIRES(g_system.lock) {
    // Find fills in a position even when the id is absent: the place where a new record must be
    // inserted to keep the ids ascending. Entry, Self and FindOrAdopt insert there, so the lock
    // must stay held between the lookup and the insertion.
    std::int32_t found = 0;
    const bool present = g_system.registry->Find(&id, CompareThreadId, &found);
    if (position != nullptr) {
        *position = found;
    }
    return present ? static_cast<Thread*>(g_system.registry->PointerAt(found)) : nullptr;
}

// Handed to the cleanupHooks list, which calls it for its pointers when the list is deleted. It
// invokes the hook but does not delete it.
void InvokeCleanupHook(void* hook, std::uintptr_t) {
    static_cast<Thread::CleanupHook*>(hook)->Invoke();
}

// Ends the adopted record of a thread the library did not start when that thread ends, so a
// later thread that gets the same id (Linux reuses them quickly) starts with a record of its own.
class AdoptedRecordOwner {
public:
    void Own(Thread* thread) {
        thread_ = thread;
        generation_ = g_generation.load();
    }

    ~AdoptedRecordOwner() {
        t_exiting = true;
        t_self = nullptr;
        if (thread_ == nullptr || !g_initialized.load() || generation_ != g_generation.load()) {
            return;  // the thread system ended meanwhile and deleted the record
        }
        // The record leaves the registry under the lock but is deleted after the guard has gone,
        // so the managers' FreeData calls do not run inside this locked block.
        Thread* record = nullptr;
        {
            RecursiveMutexGuard guard(g_system.lock);
            std::int32_t position = 0;
            if (FindRegistered(thread_->GetId(), &position) == thread_) {
                g_system.registry->RemoveAt(position, false);
                record = thread_;
            }
        }
        delete record;
    }

private:
    Thread* thread_ = nullptr;
    std::uint64_t generation_ = 0;
};

thread_local AdoptedRecordOwner t_adoptedOwner;

// Half-open range. If the bounds cannot be read both ends stay 0, and IsOnStack then answers false
// for any address.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

StackBounds ReadStackBounds() {
    StackBounds bounds;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return bounds;
    }
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
        // The reported address is the lowest one of the stack: 0x7000 with size 0x1000 gives low
        // 0x7000 and high 0x8000, the first address past it.
        bounds.low = reinterpret_cast<std::uintptr_t>(address);
        bounds.high = bounds.low + size;
    }
    pthread_attr_destroy(&attributes);
    return bounds;
}

}  // namespace

namespace detail {

// Unlike Self, this does not adopt the calling thread or take the lock; without a current record
// it answers null.
ThreadTexts* RecordTexts() {
    if (t_self != nullptr && t_selfGeneration == g_generation.load(std::memory_order_relaxed)) {
        return &t_self->Texts();
    }
    return nullptr;
}

}  // namespace detail

void* Thread::SpecificDataManager::CreateData(Thread*) {
    return nullptr;
}

void Thread::SpecificDataManager::FreeData(Thread*, void*) {}

// Managers create their data on the thread that constructs the object, not on the one that will
// run it. Slots fill in ascending order, so a manager can find the data of lower indexes already
// in place, while the default name is written only afterwards.
Thread::Thread(bool withCaches) : withPoolCaches_(withCaches) {
    for (int i = 0; i < g_managerCount; ++i) {
        specific_[i] = g_managers[i] != nullptr ? g_managers[i]->CreateData(this) : nullptr;
    }
    std::snprintf(texts_.name, sizeof texts_.name, "thread[%p]", static_cast<void*>(this));
}

// Marked detached with a null handle, so Start refuses the record, Join throws and the destructor
// does not wait for a thread the library did not create.
Thread::Thread(Adopted, std::uint64_t threadId) : Thread(true) {
    active_ = true;
    detached_ = true;
    id_ = threadId;
}

Thread::~Thread() {
    // The handle is null for adopted, unstarted and already joined objects, and Entry clears it
    // before deleting a detached one, so none of these wait here.
    if (handle_ != nullptr && id_ != CurrentId()) {
        try {
            Join();
        } catch (...) {
            // A failed join is reported by Join itself; the object goes all the same.
        }
    }
    ReleaseData();
}

// Frees in the reverse order of creation, so a manager's data goes before that of the lower
// indexes it may have been built on.
void Thread::ReleaseData() {
    for (int i = g_managerCount - 1; i >= 0; --i) {
        if (g_managers[i] != nullptr) {
            g_managers[i]->FreeData(this, specific_[i]);
        }
        specific_[i] = nullptr;
    }
}

bool Thread::IsActive() const {
    // Pairs with the release stores in Start and Entry: a caller that reads false after a run also
    // sees what Run wrote.
    return __atomic_load_n(&active_, __ATOMIC_ACQUIRE);
}

int Thread::Start(bool detached) {
    // Join clears the handle, so an object that was joined passes this check and can be started
    // again.
    if (detached_ || handle_ != nullptr) {
        return -1;
    }
    if (!g_initialized.load()) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    // The new thread registers itself under this lock, so it cannot run (and, detached, delete
    // this object) before its handle and id are stored here.
    RecursiveMutexGuard guard(g_system.lock);
    detached_ = detached;
    // Counted here and not in Entry, so that once Start has returned, WaitForThreads and
    // EndThreadRecords include the thread even if it has not been scheduled yet.
    ++g_system.runningCount;
    __atomic_store_n(&active_, true, __ATOMIC_RELEASE);
    unsigned threadId = 0;
    auto handle =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, kThreadStackSize, Entry, this, 0, &threadId));
    // Takes back the flag, the count and the detached mark, so that the object is as before and
    // Start can be tried again.
    if (handle == nullptr) {
        __atomic_store_n(&active_, false, __ATOMIC_RELEASE);
        if (--g_system.runningCount == 0) {
            g_system.lock->Broadcast(kAllThreadsEnded);
        }
        detached_ = false;
        return -1;
    }
    handle_ = handle;
    id_ = threadId;
    SetThreadPriorityBoost(handle_, TRUE);
    // Started threads begin below normal priority; a caller that wants another one sets it after
    // Start returns.
    SetPriority(kPriorityBelowNormal);
    return 0;
}

// Body of each started thread. The sequence matters: register, run, unregister, clear active_,
// delete a detached object, and only then lower the running count.
unsigned Thread::Entry(void* object) {
    auto* thread = static_cast<Thread*>(object);
    const std::uint64_t id = CurrentId();
    t_self = thread;
    t_selfGeneration = g_generation.load();
    SetThreadSystemName(static_cast<DWORD>(id), thread->texts_.name);

    Thread* replaced = nullptr;
    {
        RecursiveMutexGuard guard(g_system.lock);
        while (g_system.holdCount != 0) {
            g_system.lock->Wait(kHoldReleased, -1);
        }
        std::int32_t position = 0;
        // The same id means the same sorted position, so an old record is overwritten in place and
        // the registry keeps one entry per id.
        replaced = FindRegistered(id, &position);
        if (replaced != nullptr) {
            *static_cast<void**>(g_system.registry->At(position)) = thread;
        } else {
            *static_cast<void**>(g_system.registry->InsertAt(position)) = thread;
        }
    }
    delete replaced;  // an adopted record left by an earlier thread with the same id

    unsigned exitCode = 0;
    int status = 0;
    thread->RunGuarded(&exitCode, &status);

    {
        RecursiveMutexGuard guard(g_system.lock);
        std::int32_t position = 0;
        // Unregistered before the object can be deleted, so a lookup by id cannot return a pointer
        // to a destroyed Thread.
        if (FindRegistered(id, &position) == thread) {
            g_system.registry->RemoveAt(position, false);
        }
    }
    t_self = nullptr;
    // An exception that escaped Run ends the whole process, after RunGuarded has logged it.
    if (status == -1) {
        std::abort();
    }
    __atomic_store_n(&thread->active_, false, __ATOMIC_RELEASE);
    HANDLE keptHandle = nullptr;
    // The handle is moved out first because deleting the object would lose it; it is closed at the
    // very end. The object's slots are freed by this delete, on the thread itself.
    if (thread->detached_) {
        keptHandle = thread->handle_;
        thread->handle_ = nullptr;
        delete thread;
    }
    {
        // Counted down only after a detached object is gone. Otherwise EndThreadRecords could see
        // zero and the shutdown go on while managers still free this thread's data.
        RecursiveMutexGuard guard(g_system.lock);
        if (--g_system.runningCount == 0) {
            g_system.lock->Broadcast(kAllThreadsEnded);
        }
    }
    if (keptHandle != nullptr) {
        CloseHandle(keptHandle);
    }
    return exitCode;
}

unsigned Thread::Join() {
    // A thread waiting for its own end would block for ever, so that case is refused along with
    // the ones that have nothing to wait for.
    if (detached_ || handle_ == nullptr || id_ == CurrentId()) {
        throw hexcept(static_cast<std::int32_t>(HE_THJOIN));
    }
    if (WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) {
        throw hexcept();
    }
    DWORD exitCode = 0;
    if (!GetExitCodeThread(handle_, &exitCode)) {
        throw hexcept();
    }
    // Resetting handle and id makes a second Join throw HE_THJOIN and keeps the destructor from
    // waiting again.
    CloseHandle(handle_);
    handle_ = nullptr;
    id_ = static_cast<std::uint64_t>(-1);
    return exitCode;
}

void Thread::SetName(const char* name) {
    std::snprintf(texts_.name, sizeof texts_.name, "%s", name != nullptr ? name : "");
    // Before the thread runs only the stored text changes; Entry passes it to the system when the
    // thread begins. A null name is stored as an empty one.
    if (IsActive() && id_ != static_cast<std::uint64_t>(-1)) {
        SetThreadSystemName(static_cast<DWORD>(id_), texts_.name);
    }
}

int Thread::SetPriority(ThreadPriority priority) {
    int platformPriority = THREAD_PRIORITY_NORMAL;
    if (priority == kPriorityBelowNormal) {
        platformPriority = THREAD_PRIORITY_BELOW_NORMAL;
    } else if (priority == kPriorityAboveNormal) {
        platformPriority = THREAD_PRIORITY_ABOVE_NORMAL;
    }
    return SetThreadPriority(handle_, platformPriority) ? 0 : -1;
}

int Thread::GetPriority(ThreadPriority* priority) const {
    // Only the sign of the platform's value counts: 2 reads as above normal, -2 as below. On
    // failure *priority is left unwritten.
    const int platformPriority = GetThreadPriority(handle_);
    if (platformPriority == THREAD_PRIORITY_ERROR_RETURN) {
        return -1;
    }
    *priority = platformPriority == 0 ? kPriorityNormal
                                      : (platformPriority > 0 ? kPriorityAboveNormal : kPriorityBelowNormal);
    return 0;
}

Thread* Thread::Self() {
    if (!g_initialized.load(std::memory_order_acquire) || t_exiting) {
        return nullptr;
    }
    // The usual path, without the lock: the pointer was set by Entry or by an earlier call on this
    // thread.
    if (t_self != nullptr && t_selfGeneration == g_generation.load(std::memory_order_relaxed)) {
        return t_self;
    }
    const std::uint64_t id = CurrentId();
    if (id == g_system.mainThreadId) {
        return nullptr;
    }
    bool adopted = false;
    Thread* thread = nullptr;
    {
        RecursiveMutexGuard guard(g_system.lock);
        std::int32_t position = 0;
        // A record may exist although this thread never called Self, because another thread can
        // have adopted it through FindOrAdopt.
        thread = FindRegistered(id, &position);
        if (thread == nullptr) {
            // Constructing the record calls the managers' CreateData while the system lock is
            // held, so those must not wait for a thread that needs this lock.
            thread = new Thread(Adopted{}, id);
            g_system.registry->InsertAt(position);
            *static_cast<void**>(g_system.registry->At(position)) = thread;
            adopted = true;
        }
    }
    t_self = thread;
    t_selfGeneration = g_generation.load();
    if (adopted) {
        t_adoptedOwner.Own(thread);
    }
    return thread;
}

Thread* Thread::FindOrAdopt(std::uint64_t threadId) {
    // The calling thread goes through Self, which also remembers the record and arranges for its
    // removal when the thread ends.
    if (threadId == CurrentId()) {
        return Self();
    }
    if (!g_initialized.load() || threadId == g_system.mainThreadId) {
        return nullptr;
    }
    RecursiveMutexGuard guard(g_system.lock);
    std::int32_t position = 0;
    Thread* thread = FindRegistered(threadId, &position);
    if (thread == nullptr) {
        // The managers' CreateData runs here on the calling thread, not on the one that threadId
        // names, and under the system lock.
        thread = new Thread(Adopted{}, threadId);
        *static_cast<void**>(g_system.registry->InsertAt(position)) = thread;
    }
    return thread;
}

std::uint64_t Thread::CurrentId() {
    return GetCurrentThreadId();
}

std::uint64_t Thread::MainThreadId() {
    // Self and FindOrAdopt compare with g_system.mainThreadId directly, so an injected id does not
    // change which thread goes without a record.
    const std::uint64_t injected = g_mainThreadIdForTesting.load(std::memory_order_acquire);
    return injected != 0 ? injected : g_system.mainThreadId;
}

void Thread::SetMainThreadIdForTesting(std::uint64_t id) {
    g_mainThreadIdForTesting.store(id, std::memory_order_release);
}

void Thread::Sleep(std::uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

void Thread::SetLastError(std::uint32_t code) {
    ::SetLastError(code);
}

int Thread::WaitForThreads(int n, int timeoutMs) {
    if (!g_initialized.load()) {
        return 0;
    }
    RecursiveMutexGuard guard(g_system.lock);
    while (g_system.runningCount > n) {
        if (g_system.lock->Wait(kAllThreadsEnded, timeoutMs) != 0) {
            break;
        }
    }
    // The count is read again after a timed-out wait: with n = 1, a count that fell from 2 to 1 in
    // the meantime still gives 0.
    return g_system.runningCount <= n ? 0 : -1;
}

int Thread::RegisterDataManager(SpecificDataManager* manager) {
    if (g_initialized.load() || g_managerCount >= kMaxDataManagers) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    // A null manager also takes up a slot. The index is the count before the increment, so the
    // first registration gets 0 and the next 1.
    g_managers[g_managerCount] = manager;
    return g_managerCount++;
}

int Thread::DataManagerCount() {
    return g_managerCount;
}

void Thread::SetSpecific(Thread* thread, int index, void* data) {
    if (index < 0 || index >= g_managerCount) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return;
    }
    if (thread != nullptr) {
        // The former pointer is overwritten without FreeData; the manager is later given whatever
        // the slot holds when the record ends. No lock is taken here.
        thread->specific_[index] = data;
    } else if (g_initialized.load()) {
        g_system.mainSlots[index] = data;
    }
}

void* Thread::GetSpecific(Thread* thread, int index) {
    if (index < 0 || index >= g_managerCount) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    if (thread != nullptr) {
        return thread->specific_[index];
    }
    return g_initialized.load() ? g_system.mainSlots[index] : nullptr;
}

void Thread::AddCleanupHook(CleanupHook* hook) {
    // Before initialisation the list does not exist and the hook is dropped silently. Only the
    // pointer is passed on, so the hook must live until RunCleanupHooks.
    if (!g_initialized.load() || hook == nullptr) {
        return;
    }
    RecursiveMutexGuard guard(g_system.lock);
    g_system.cleanupHooks->AppendPointer(hook);
}

const char* Thread::Backtrace(char* buffer, std::size_t size) {
    static const char kText[] = "Backtrace Not available";
    if (buffer == nullptr) {
        return kText;
    }
    // With size 0 the buffer is left untouched; a small one gets a terminated prefix, so size 10
    // yields "Backtrace".
    if (size > 0) {
        std::snprintf(buffer, size, "%s", kText);
    }
    return buffer;
}

void Thread::RunGuarded(unsigned* exitCode, int* status) {
    *status = 0;
    // When Run throws, *exitCode keeps the value the caller gave it, so *status has to be checked
    // first.
    try {
        *exitCode = Run();
    } catch (const std::exception& e) {
        LogHookPrint(kLogError, "Internal server error (%s)", e.what());
        *status = -1;
    } catch (...) {
        LogHookPrint(kLogError, "Internal server error (%s)", GetLastErrorText());
        *status = -1;
    }
}

RecursiveMutex* Thread::SystemLock() {
    return g_initialized.load() ? g_system.lock : nullptr;
}

std::atomic<bool> GlobalAbortFlag{false};

namespace detail {

// Runs before any thread of ours, so nothing else can hold the lock it creates.
void OpenThreadSystem() NO_THREAD_SAFETY_ANALYSIS {
    GlobalAbortFlag = false;
    for (int i = 0; i < g_managerCount; ++i) {
        // The main thread's data is created before the lock exists and while SystemLock still
        // answers null, so CreateData cannot rely on either for a null thread.
        g_system.mainSlots[i] = g_managers[i] != nullptr ? g_managers[i]->CreateData(nullptr) : nullptr;
    }
    g_system.mainThreadId = Thread::CurrentId();
    g_system.runningCount = 0;
    g_system.holdCount = 0;
    g_system.lock = new RecursiveMutex(kSystemConditions);
    g_system.plainMonitor = new Monitor(0);
    g_system.cleanupHooks = new PointerBTreeArray(16, InvokeCleanupHook);
}

void CompleteThreadSystemStart() {
    g_system.registry = new PointerBTreeArray(64);
    // The new generation is in place before the flag is raised, so a thread that sees the system
    // initialised does not accept a pointer remembered from an earlier run.
    g_generation.fetch_add(1);
    g_initialized.store(true, std::memory_order_release);
    SetCurrentThreadName("mainThread");
    CurrentThreadTexts().pathBuffer[0] = '\0';
}

// Past the check under the lock no thread of ours runs: the records go without it.
bool EndThreadRecords() NO_THREAD_SAFETY_ANALYSIS {
    GlobalAbortFlag = true;
    {
        RecursiveMutexGuard guard(g_system.lock);
        if (g_system.runningCount > 0) {
            return false;
        }
    }
    // Lowering the flag first makes Start and Self refuse new work. The generation change then
    // invalidates remembered pointers and tells AdoptedRecordOwner that its record is no longer
    // its own to delete.
    g_initialized.store(false);
    g_generation.fetch_add(1);
    for (std::int32_t i = g_system.registry->Count() - 1; i >= 0; --i) {
        // These deletes run FreeData on the thread that shuts the system down, not on the threads
        // the records stood for.
        delete static_cast<Thread*>(g_system.registry->PointerAt(i));
    }
    delete g_system.registry;
    g_system.registry = nullptr;
    return true;
}

void RunCleanupHooks() {
    // The system is already marked as ended, so a hook that calls AddCleanupHook adds nothing to
    // the list being deleted.
    delete g_system.cleanupHooks;  // invokes every hook
    g_system.cleanupHooks = nullptr;
}

void CloseThreadSystem() {
    // The lock goes before the main thread's data, so FreeData with a null thread runs without a
    // system lock; SystemLock answers null by then.
    delete g_system.lock;
    g_system.lock = nullptr;
    delete g_system.plainMonitor;
    g_system.plainMonitor = nullptr;
    for (int i = g_managerCount - 1; i >= 0; --i) {
        if (g_managers[i] != nullptr) {
            g_managers[i]->FreeData(nullptr, g_system.mainSlots[i]);
        }
        g_system.mainSlots[i] = nullptr;
    }
}

}  // namespace detail

bool IsThreadSystemInitialized() {
    return g_initialized.load();
}

bool IsOnStack(const void* address) {
    // Read once per thread and kept, since a thread's stack does not move; later calls cost only
    // the two comparisons.
    thread_local const StackBounds bounds = ReadStackBounds();
    const auto p = reinterpret_cast<std::uintptr_t>(address);
    return p >= bounds.low && p < bounds.high;
}

}  // namespace sorvan
