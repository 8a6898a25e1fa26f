/*
 * Mounts a drive letter through the Dokan library and keeps the tree of entries shown on it. Start
 * binds the library once per process, checks the letter and runs RunLoop, on the caller's thread
 * or its own; RunLoop creates the root, blocks in the library's main function and tears the tree
 * down afterwards. Stop unmounts and waits for that teardown. One monitor guards the mount state
 * and carries the tree lock, under which entries are looked up, counted and detached. Detached
 * entries wait on a pending ring until their last reference goes, and are deleted when the tree
 * lock is fully released.
 */
#include "lib/fuse/engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "lib/base/core/errors.h"
#include "lib/base/core/hexcept.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/file/library_loader.h"
#include "lib/base/sync/recursive_mutex.h"
#include "lib/fuse/engine_internal.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace sorvan::Rido {
namespace {

// ---- The process-wide binding ----

enum LoadState { kNotLoaded = 0, kLoading = 1, kLoaded = 2 };

// BindLibrary sets exactly one of the three main pointers, and RunLoop picks its options and table
// by whichever is non-null. The tables are handed to the library by address, so they live here
// rather than in an engine.
struct Binding {
    std::atomic<int> state{kNotLoaded};
    // Failure code of the last attempt, written before state drops back to kNotLoaded so that
    // threads waiting on the load read the right one.
    std::uint32_t lastFailure = 0;
    DynamicLibrary* library = nullptr;
    int version = 0;
    dokan::DokanMain372 main372 = nullptr;
    dokan::DokanMain387 main387 = nullptr;
    dokan::DokanMain600 main600 = nullptr;
    dokan::DokanUnmountFunction unmount = nullptr;
    // Stays null unless the 600 interface is bound, and may be null even then; Stop falls back to
    // unmount with the drive letter.
    dokan::DokanRemoveMountPointFunction removeMountPoint = nullptr;
    internal::OperationTables tables;
    std::string folder;
    // Not cleared by the cleanup hook, so binding again after a reset does not register the hook a
    // second time.
    bool hookAdded = false;
};

// The function-local static is built on first use, so the binding does not depend on the order in
// which globals are initialised.
Binding& Bound() {
    static Binding binding;
    return binding;
}

// The lock the binding is taken under: the thread system's, or this file's when none runs.
std::recursive_mutex fallbackLock;

class BindingLock {
public:
    BindingLock() : system_(Thread::SystemLock()) {
        if (system_ != nullptr) {
            system_->Lock();
        } else {
            fallbackLock.lock();
        }
    }
    BindingLock(const BindingLock&) = delete;
    BindingLock& operator=(const BindingLock&) = delete;
    ~BindingLock() NO_THREAD_SAFETY_ANALYSIS {
        if (system_ != nullptr) {
            system_->Unlock();
        } else {
            fallbackLock.unlock();
        }
    }

private:
    // Chosen once at construction, so the destructor releases the same lock that was taken even if
    // the thread system starts or ends in between.
    RecursiveMutex* system_;
};

// Returns the binding to its unbound state. It takes no lock itself; ResetBinding holds one around
// the call. The folder and the operation tables are left as they are.
class FuseCleanupHook final : public Thread::CleanupHook {
public:
    void Invoke() override {
        Binding& b = Bound();
        delete b.library;
        b.library = nullptr;
        b.main372 = nullptr;
        b.main387 = nullptr;
        b.main600 = nullptr;
        b.unmount = nullptr;
        b.removeMountPoint = nullptr;
        b.version = 0;
        // Set last, once the pointers are cleared, because kNotLoaded invites the next BindLibrary
        // to start filling them again.
        b.state = kNotLoaded;
    }
};

FuseCleanupHook cleanupHook;

// A symbol as the function type it has.
template <class Function>
Function As(FARPROC symbol) {
    // The step through a plain void function type is the usual way to keep compilers from warning
    // about a cast between unlike function types.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(symbol));
}

// The folder of the loaded object holding this code; empty when it cannot be told.
std::string OwnFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    const std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    // "/opt/app/engine.so" gives "/opt/app". A path without a slash, or with its only slash at the
    // front, gives an empty string, which BindLibrary takes as no second place to look.
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Binds the library once per process. 0, or -1 with the failure code in *code.
int BindLibrary(bool logging, std::uint32_t* code) {
    Binding& b = Bound();
    bool mine = false;
    {
        // The lock covers only the claim: one thread moves the state from kNotLoaded to kLoading
        // and then loads without holding it. The others see kLoading and poll until the state
        // changes.
        BindingLock hold;
        if (b.state == kLoaded) {
            return 0;
        }
        if (b.state == kNotLoaded) {
            b.state = kLoading;
            mine = true;
        }
    }
    if (!mine) {
        // Another thread loads: wait for it.
        while (b.state == kLoading) {
            ::Sleep(100);
        }
        if (b.state == kLoaded) {
            return 0;
        }
        *code = b.lastFailure;
        return -1;
    }
    // Common exit for the loading thread. The state is released last, since waiting threads read
    // lastFailure as soon as they see it leave kLoading. A later call may try the whole load
    // again.
    auto fail = [&](std::uint32_t failure) {
        delete b.library;
        b.library = nullptr;
        b.lastFailure = failure;
        b.state = kNotLoaded;
        *code = failure;
        return -1;
    };
    b.library = new DynamicLibrary(16);
    // A folder set through SetLibraryFolder is the one place tried: "/t" gives "/t/dokan", and the
    // fallback beside this object is skipped.
    const std::string name = b.folder.empty() ? std::string("dokan") : b.folder + "/dokan";
    HMODULE module = b.library->Load(name.c_str());
    if (module == nullptr && b.folder.empty()) {
        // The loader searches from the object whose code calls it, which may be the hosting
        // program's own copy of the loader: the library also sits beside the object that holds
        // this engine (the provider library, or the program it is linked into).
        if (const std::string own = OwnFolder(); !own.empty()) {
            module = b.library->Load((own + "/dokan").c_str());
        }
    }
    if (module == nullptr) {
        if (logging) {
            LogWarning("Unable to load dokan.dll library (%s)", GetLastErrorText());
        }
        return fail(HE_DOKAN_NOT_FOUND);
    }
    FARPROC main = DynamicLibrary::Symbol(module, "DokanMain");
    if (main == nullptr) {
        if (logging) {
            LogError("Invalid dokan.dll library (missing DokanMain function)");
        }
        return fail(HE_DOKAN_SYMBOL_NOT_FOUND);
    }
    FARPROC unmount = DynamicLibrary::Symbol(module, "DokanUnmount");
    if (unmount == nullptr) {
        if (logging) {
            LogError("Invalid dokan.dll library (missing DokanUnmount function)");
        }
        return fail(HE_DOKAN_SYMBOL_NOT_FOUND);
    }
    FARPROC removeMountPoint = DynamicLibrary::Symbol(module, "DokanRemoveMountPoint");
    FARPROC version = DynamicLibrary::Symbol(module, "DokanVersion");
    // A library without DokanVersion counts as version 0 and so gets the oldest interface, 372.
    const ULONG v = version != nullptr ? As<dokan::DokanVersionFunction>(version)() : 0;
    b.main372 = nullptr;
    b.main387 = nullptr;
    b.main600 = nullptr;
    b.removeMountPoint = nullptr;
    b.unmount = As<dokan::DokanUnmountFunction>(unmount);
    if (v < dokan::kVersion387) {
        b.version = 372;
        b.main372 = As<dokan::DokanMain372>(main);
    } else if (v < dokan::kVersion600) {
        b.version = 387;
        b.main387 = As<dokan::DokanMain387>(main);
    } else {
        b.version = 600;
        b.main600 = As<dokan::DokanMain600>(main);
        b.removeMountPoint = As<dokan::DokanRemoveMountPointFunction>(removeMountPoint);
    }
    // The tables must be complete before the state becomes kLoaded, because other threads return
    // on kLoaded and go straight on to use the binding.
    internal::FillOperationTables(&b.tables);
    {
        BindingLock hold;
        if (!b.hookAdded) {
            Thread::AddCleanupHook(&cleanupHook);
            b.hookAdded = true;
        }
        b.state = kLoaded;
    }
    return 0;
}

// Turns "Z:" into "Z:\", the root form that GetDriveTypeW expects. Callers that need only the
// letter take the first character.
std::u16string WideRoot(const std::string& mountPoint) {
    return win32::Utf8ToUtf16(mountPoint) + u"\\";
}

}  // namespace

namespace test {

// Takes effect at the next load; a library that is already bound stays bound until ResetBinding.
void SetLibraryFolder(const std::string& folder) {
    BindingLock hold;
    Bound().folder = folder;
}

void ResetBinding() {
    BindingLock hold;
    cleanupHook.Invoke();
}

}  // namespace test

std::int64_t Engine::LiveEntries() {
    return LiveEntryCount();
}

// Gives 372, 387 or 600 for the chosen interface, not the exact number the library reports, and 0
// while nothing is bound.
int Engine::BoundVersion() {
    return Bound().state == kLoaded ? Bound().version : 0;
}

// ---- Engine ----

Engine::Engine() = default;

// Stop comes first so that no loop is using the tree. A root can still exist here if it was set
// without a loop having removed it. The pending ring is taken under the monitor but deleted
// outside it, as the entries' destructors run then.
Engine::~Engine() {
    Stop();
    if (root_ != nullptr) {
        RemoveRoot();
    }
    EntryBase* pending = nullptr;
    {
        MonitorGuard hold(&monitor_);
        pending = pending_;
        pending_ = nullptr;
        hasMountPoint_ = false;
        mountPoint_.clear();
    }
    DeleteList(pending);
}

std::uint32_t Engine::LastError() {
    MonitorGuard hold(&monitor_);
    return lastError_;
}

bool Engine::Mounted() {
    MonitorGuard hold(&monitor_);
    return mounted_;
}

// Returns 0 or -1 with the reason in lastError_ and the thread's last error, except that on the
// caller's thread it blocks and returns the library's own result, such as -5 for a mount error. A
// null mount point still binds the library, without logging, and is then refused with
// ERROR_BAD_ARGUMENTS.
int Engine::Start(const char* mountPoint, bool runOnCallerThread, int waitMs) {
    std::uint32_t code = 0;
    if (BindLibrary(mountPoint != nullptr, &code) != 0) {
        MonitorGuard hold(&monitor_);
        lastError_ = code;
        ::SetLastError(code);
        return -1;
    }
    auto refuse = [&](std::uint32_t failure) {
        MonitorGuard hold(&monitor_);
        lastError_ = failure;
        ::SetLastError(failure);
        return -1;
    };
    if (mountPoint == nullptr) {
        return refuse(ERROR_BAD_ARGUMENTS);
    }
    const char first = mountPoint[0];
    const char letter = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
    if (letter < 'A' || letter > 'Z') {
        LogWarning("Invalid mount point (no letter): %s", mountPoint);
        return refuse(HE_DOKAN_DRIVE);
    }
    // Only a letter and a colon pass: "z:" is accepted and becomes "Z:", while "Z:\" and "Z" are
    // refused.
    if (std::strcmp(mountPoint + 1, ":") != 0) {
        LogWarning("Invalid mount point: %s", mountPoint);
        return refuse(HE_DOKAN_DRIVE);
    }
    const std::string normalized{letter, ':'};
    const std::u16string root = WideRoot(normalized);
    // DRIVE_NO_ROOT_DIR means that nothing answers at this root, so the letter is free. Any other
    // drive type means it is taken.
    if (GetDriveTypeW(root.c_str()) != DRIVE_NO_ROOT_DIR) {
        LogWarning("Invalid mount point (no root dir): %s", mountPoint);
        LogWarning("Drive %s is already mounted by another process", normalized.c_str());
        return refuse(HE_DOKAN_DRIVE);
    }
    {
        MonitorGuard hold(&monitor_);
        // hasMountPoint_ outlives the loop: after a loop ends by itself, mounted_ is false but the
        // mount point stays until Stop forgets it. Start therefore needs a Stop before it can be
        // used again.
        if (mounted_ || hasMountPoint_) {
            lastError_ = ERROR_ALREADY_EXISTS;
            ::SetLastError(ERROR_ALREADY_EXISTS);
            return -1;
        }
        // Claimed before the loop or thread starts, so a second Start is refused at once and a
        // Stop has something to wait for.
        mounted_ = true;
        loopFinished_ = false;
        mountPoint_ = normalized;
        hasMountPoint_ = true;
        lastError_ = 0;
    }
    if (runOnCallerThread) {
        return RunLoop();
    }
    if (Thread::Start() != 0) {
        const std::uint32_t failure = ::GetLastError();
        // The claim made above is undone in full, and a Stop already waiting for mounted_ to fall
        // is woken.
        MonitorGuard hold(&monitor_);
        lastError_ = failure;
        mountPoint_.clear();
        hasMountPoint_ = false;
        mounted_ = false;
        monitor_.Signal(kLoopEnded);
        return -1;
    }
    threadStarted_ = true;
    if (waitMs == 0) {
        return 0;
    }
    // The main function blocks for as long as the drive is mounted, so a good mount shows as
    // silence: with waitMs 3000, a loop still running after three seconds leaves lastError_ at 0
    // and counts as success. A failing loop ends the wait early with its code set.
    MonitorGuard hold(&monitor_);
    if (mounted_) {
        monitor_.Wait(kLoopEnded, waitMs);
    }
    if (lastError_ != 0) {
        if (lastError_ == HE_DOKAN_MOUNT) {
            LogWarning("Drive %s is already mounted by another process", normalized.c_str());
        }
        ::SetLastError(lastError_);
        return -1;
    }
    return 0;
}

unsigned Engine::Run() {
    SetName("fuseEngine");
    return static_cast<unsigned>(RunLoop());
}

// Runs one mount from start to end and returns the library's result unchanged, while lastError_
// receives the matching HE_ code. The closing steps are ordered: the result is recorded, the tree
// removed, and only then is mounted_ cleared, so whoever waits on mounted_ finds the teardown
// done.
int Engine::RunLoop() {
    // Stop reads this to tell how young the mount is; 0 means that no loop is running.
    startedAt_ = static_cast<std::int64_t>(std::time(nullptr));
    std::string mountPoint;
    {
        MonitorGuard hold(&monitor_);
        mountPoint = mountPoint_;
    }
    const std::u16string root = WideRoot(mountPoint);
    // The engine's address travels to the library as the global context, so the engine has to
    // outlive the main call.
    const auto global = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
    dokan::DOKAN_OPTIONS_600 options600{};
    options600.Version = 600;
    options600.GlobalContext = global;
    // Points into the local root string, which stays alive because the main call returns before
    // this method does.
    options600.MountPoint = root.c_str();
    dokan::DOKAN_OPTIONS_387 options387{};
    options387.DriveLetter = root[0];
    options387.GlobalContext = global;
    dokan::DOKAN_OPTIONS_372 options372{};
    options372.DriveLetter = root[0];
    options372.GlobalContext = global;

    CreateRoot();
    Binding& b = Bound();
    int result = -1;
    const char* version = "v600";
    if (b.main600 != nullptr) {
        result = b.main600(&options600, &b.tables.v600);
    } else if (b.main387 != nullptr) {
        version = "v387";
        result = b.main387(&options387, &b.tables.v387);
    } else if (b.main372 != nullptr) {
        version = "v372";
        result = b.main372(&options372, &b.tables.v372);
    }
    {
        MonitorGuard hold(&monitor_);
        // Starting from the general code covers -1, unknown results and the case where no main
        // function is bound.
        std::uint32_t code = HE_DOKAN_GENERAL;
        switch (result) {
            case 0:
                code = 0;
                LogDebug("Rido %s loop finalized: no error", version);
                break;
            case -1:
                LogWarning("Rido %s loop finalized: generic error", version);
                break;
            case -2:
                code = HE_DOKAN_DRIVE;
                LogWarning("Rido %s loop finalized: invalid drive letter (%s)", version, win32::Utf16ToUtf8(root).c_str());
                break;
            case -3:
                code = HE_DOKAN_DRIVER;
                LogWarning("Rido %s loop finalized: driver install error", version);
                break;
            case -4:
                code = HE_DOKAN_START;
                LogWarning("Rido %s loop finalized: start error", version);
                break;
            case -5:
                code = HE_DOKAN_MOUNT;
                LogWarning("Rido %s loop finalized: mount error", version);
                break;
            default:
                // Only the 600 interface gives -6 the meaning of a mount point error; from the
                // older ones it is logged as unknown.
                if (result == -6 && b.main600 != nullptr) {
                    code = HE_DOKAN_MOUNT;
                    LogWarning("Rido %s loop finalized: mount point error", version);
                } else {
                    LogWarning("Rido %s loop finalized: unknown error", version);
                }
                break;
        }
        lastError_ = code;
        // From here on Stop no longer unmounts, as the library has already returned, and only
        // waits for mounted_ to clear.
        loopFinished_ = true;
    }
    RemoveRoot();
    OnLoopFinished();
    startedAt_ = 0;
    {
        MonitorGuard hold(&monitor_);
        mounted_ = false;
        // Both Start and Stop may be waiting on kLoopEnded, so all waiters are woken and not just
        // one.
        monitor_.Broadcast(kLoopEnded);
    }
    return result;
}

// Returns 0 after ending a mount and -1 if none was active. Either way the thread is joined and
// the mount point forgotten, which makes a later Start possible.
int Engine::Stop() {
    MonitorGuard hold(&monitor_);
    if (!mounted_) {
        // Given up first because JoinAndForgetMountPoint takes the monitor itself.
        hold.Release();
        JoinAndForgetMountPoint();
        return -1;
    }
    const std::string mountPoint = mountPoint_;
    if (!loopFinished_) {
        // The monitor is not held through the waits and the unmount: the unmount's own
        // callbacks take the tree lock, which lives on the same monitor.
        hold.Release();
        // Holds back the unmount of a very young mount, for ten sleeps of half a second at most. A
        // loop started at second 100 passes once the clock reads 106; one that has not recorded
        // its start uses up all ten sleeps.
        for (int i = 0; i < 10; ++i) {
            const std::int64_t started = startedAt_;
            if (started != 0 && static_cast<std::int64_t>(std::time(nullptr)) - started > 5) {
                break;
            }
            ::Sleep(500);
        }
        Binding& b = Bound();
        const std::u16string root = WideRoot(mountPoint);
        if (b.main600 != nullptr && b.removeMountPoint != nullptr) {
            b.removeMountPoint(root.c_str());
        } else if (b.unmount != nullptr) {
            b.unmount(root[0]);
        }
        MonitorGuard wait(&monitor_);
        // There is no time limit: the wait lasts until RunLoop has removed the tree. The condition
        // is tested again after each wake-up.
        while (mounted_) {
            monitor_.Wait(kLoopEnded, -1);
        }
    } else {
        while (mounted_) {
            monitor_.Wait(kLoopEnded, -1);
        }
        hold.Release();
    }
    JoinAndForgetMountPoint();
    return 0;
}

void Engine::JoinAndForgetMountPoint() {
    if (threadStarted_) {
        // Cleared before the join, so a second Stop or the destructor does not join the same
        // thread again.
        threadStarted_ = false;
        try {
            Join();
        } catch (const hexcept&) {
            // never started, already joined, or the loop ran on the caller's thread
        }
    }
    MonitorGuard done(&monitor_);
    mountPoint_.clear();
    hasMountPoint_ = false;
}

// ---- The tree ----

bool Engine::SetRoot(DirEntry* root) {
    // A root is recognised by being its own parent, which is also what ends the upward walks over
    // parent_. A second root is refused until the first is removed.
    if (root == nullptr || root->GetEngine() != this || root->Parent() != root || root_ != nullptr) {
        return false;
    }
    root_ = root;
    // The root heads the ring of entries reached by lookups. A ring of one points to itself, while
    // null links mean that an entry is on no ring.
    root->ringPrevious_ = root;
    root->ringNext_ = root;
    return true;
}

// A recursive lock built on the monitor: the owning thread only raises the count, and others wait
// until it is 0. The monitor is held just for this bookkeeping, so it stays available while the
// tree is locked.
void Engine::LockTree() {
    MonitorGuard hold(&monitor_);
    const std::uint64_t self = Thread::CurrentId();
    while (lockCount_ != 0 && lockOwner_ != self) {
        monitor_.Wait(kTreeReleased, -1);
    }
    ++lockCount_;
    lockOwner_ = self;
}

void Engine::UnlockTree() {
    EntryBase* pending = nullptr;
    {
        MonitorGuard hold(&monitor_);
        if (lockCount_ <= 0) {
            return;
        }
        if (--lockCount_ == 0) {
            lockOwner_ = static_cast<std::uint64_t>(-1);
            // Deletion waits for the outermost unlock, so an entry queued during an operation
            // stays valid until that operation is over. The ring is detached under the monitor and
            // deleted after it is released.
            pending = pending_;
            pending_ = nullptr;
            monitor_.Signal(kTreeReleased);
        }
    }
    DeleteList(pending);
}

int Engine::PendingCount() {
    MonitorGuard hold(&monitor_);
    if (pending_ == nullptr) {
        return 0;
    }
    int n = 1;
    for (EntryBase* e = pending_->ringNext_; e != pending_; e = e->ringNext_) {
        ++n;
    }
    return n;
}

// Takes a whole ring, not a null-ended list: everything after the head is unlinked and deleted
// until the head points to itself, and then the head goes too.
void Engine::DeleteList(EntryBase* head) {
    if (head == nullptr) {
        return;
    }
    while (head->ringNext_ != head) {
        EntryBase* entry = head->ringNext_;
        Unlink(entry);
        delete entry;
    }
    head->ringNext_ = head->ringPrevious_ = nullptr;
    delete head;
}

// Does nothing for an entry that is on no ring. The null links it leaves are what LinkAfter
// checks.
void Engine::Unlink(EntryBase* entry) {
    if (entry->ringNext_ == nullptr) {
        return;
    }
    entry->ringPrevious_->ringNext_ = entry->ringNext_;
    entry->ringNext_->ringPrevious_ = entry->ringPrevious_;
    entry->ringNext_ = entry->ringPrevious_ = nullptr;
}

void Engine::LinkAfter(EntryBase* at, EntryBase* entry) {
    // An entry that is already linked keeps its place, so Walk can offer the same child on every
    // lookup.
    if (at->ringNext_ == nullptr || entry->ringNext_ != nullptr) {
        return;
    }
    entry->ringPrevious_ = at;
    entry->ringNext_ = at->ringNext_;
    at->ringNext_->ringPrevious_ = entry;
    at->ringNext_ = entry;
}

// Moves the entry from the live ring to the end of the pending ring. The caller holds the monitor,
// which guards pending_; QueueLocked is the form for callers that do not.
void Engine::QueueForDeletion(Rido::Entry* entry) {
    Unlink(entry);
    if (pending_ == nullptr) {
        pending_ = entry;
        entry->ringNext_ = entry->ringPrevious_ = entry;
    } else {
        LinkAfter(pending_->ringPrevious_, entry);
    }
}

void Engine::QueueLocked(Rido::Entry* entry) {
    MonitorGuard hold(&monitor_);
    QueueForDeletion(entry);
}

// A reference counts on the entry and on each ancestor up to the root, so a directory's count
// covers its whole subtree. Opening \a\b twice from rest leaves b, a and the root at 2, with
// OnOpened run once on each.
void Engine::AcquireEntry(Rido::Entry* entry) {
    for (Rido::Entry* e = entry; e != nullptr;) {
        if (e->openCount_++ == 0) {
            e->OnOpened();
        }
        if (e->parent_ == e) {
            break;
        }
        e = e->parent_;
    }
}

// Called with the count at 1. If OnClosed leads to a new reference, the entry is announced as
// opened again. If the count reaches 0 on a detached entry, this was the last thing keeping it,
// and it is queued for deletion.
void Engine::Closed(Rido::Entry* e) {
    // Held at 1 while OnClosed runs, so that a reference taken meanwhile is seen.
    e->OnClosed();
    --e->openCount_;
    if (e->openCount_ != 0) {
        e->OnOpened();
    } else if (e->parent_ == nullptr) {
        QueueLocked(e);
    }
}

void Engine::ReleaseEntry(Rido::Entry* entry) {
    for (Rido::Entry* e = entry; e != nullptr;) {
        // Read before Closed, because the entry's own OnClosed runs there and the walk must still
        // go up the chain it started on. A count already at 0 is left alone and cannot wrap.
        Rido::Entry* parent = e->parent_;
        if (e->openCount_ == 1) {
            Closed(e);
        } else if (e->openCount_ > 1) {
            --e->openCount_;
        }
        if (parent == e) {
            break;
        }
        e = parent;
    }
}

// Cuts an entry and everything below it out of the tree. Entries without references are queued for
// deletion; those still open live on with a null parent until ReleaseEntry drops the last
// reference. The caller holds the tree lock.
void Engine::Detach(Rido::Entry* entry) {
    struct Frame {
        static void Run(Engine* engine, Rido::Entry* entry, bool top) {
            Rido::Entry* parent = entry->parent_;
            const std::uint32_t count = entry->openCount_;
            if (parent != nullptr && parent != entry && count != 0) {
                // The references held below the entry leave with it: every ancestor of the top
                // entry loses them (the nested entries' own parent is the entry itself).
                for (Rido::Entry* a = parent; a != nullptr;) {
                    Rido::Entry* next = a->parent_;
                    // With 2 references on the entry, a parent at 3 drops to 1. A parent at 2
                    // drops to 1 here and Closed takes the last one, so its OnClosed still runs.
                    // The minimum keeps a smaller count from wrapping.
                    const std::uint32_t n = std::min(a->openCount_, count);
                    if (n != 0) {
                        const bool reachesZero = a->openCount_ == n;
                        a->openCount_ -= reachesZero ? n - 1 : n;
                        if (reachesZero) {
                            engine->Closed(a);
                        }
                    }
                    // Only the top entry's pass climbs the whole chain. Its count already includes
                    // the nested references, so letting nested entries climb as well would
                    // subtract them twice.
                    if (!top || next == a) {
                        break;
                    }
                    a = next;
                }
            }
            if (auto* directory = sorvan::CastTo<DirEntry>(entry)) {
                // Collected first because RemoveChild changes the directory that would otherwise
                // be enumerated at the same time.
                std::vector<Rido::Entry*> children;
                FillChildrenIterator collect(&children);
                directory->EnumerateChildren(&collect, true);
                for (auto it = children.rbegin(); it != children.rend(); ++it) {
                    directory->RemoveChild(*it);
                    directory->ClearCacheIf(*it);
                    // A listed child that belongs to another parent is dropped from this directory
                    // but is not detached itself.
                    if ((*it)->parent_ == entry) {
                        Run(engine, *it, false);
                    }
                }
                directory->ClearCache();
            }
            if (parent != nullptr) {
                if (auto* parentDirectory = sorvan::CastTo<DirEntry>(parent)) {
                    parentDirectory->ClearCacheIf(entry);
                }
                // Runs while parent_ is still set, so the entry can see where it was attached.
                entry->OnDetached();
                entry->parent_ = nullptr;
                if (entry->openCount_ == 0) {
                    engine->QueueLocked(entry);
                }
            }
        }
    };
    Frame::Run(this, entry, true);
}

// The entry's parent_ must already be set and lead up to this engine's current root; otherwise
// nothing is added and the last error is ERROR_INVALID_FUNCTION.
bool Engine::AddEntry(Rido::Entry* entry, bool replace) {
    LockTree();
    OnTreeLocked();
    bool added = false;
    auto* parent = entry != nullptr ? sorvan::CastTo<DirEntry>(entry->parent_) : nullptr;
    if (parent != nullptr && entry->GetEngine() == this && root_ != nullptr && entry->Root() == root_) {
        added = parent->AddChild(entry, replace);
    } else {
        ::SetLastError(ERROR_INVALID_FUNCTION);
    }
    OnTreeUnlocked();
    UnlockTree();
    return added;
}

// Removing the root does not leave the engine without a tree: the old one is detached and
// CreateRoot is called at once, under the same lock.
void Engine::RemoveEntry(Rido::Entry* entry) {
    if (entry == nullptr) {
        return;
    }
    LockTree();
    OnTreeLocked();
    const bool wasRoot = entry == root_;
    Rido::Entry* parent = entry->parent_;
    if (wasRoot) {
        root_ = nullptr;
    } else if (auto* directory = sorvan::CastTo<DirEntry>(parent)) {
        directory->RemoveChild(entry);
        directory->ClearCacheIf(entry);
    }
    Detach(entry);
    if (!wasRoot && parent != nullptr && parent != entry && parent->openCount_ == 0 && parent->parent_ == nullptr) {
        QueueLocked(parent);
    }
    if (wasRoot) {
        CreateRoot();
    }
    OnTreeUnlocked();
    UnlockTree();
}

void Engine::RemoveRoot() {
    LockTree();
    OnTreeLocked();
    DirEntry* root = root_;
    if (root == nullptr) {
        OnTreeUnlocked();
        UnlockTree();
        return;
    }
    // The extra reference keeps Detach from queueing the root for deletion; it heads the ring
    // walked below and is deleted by hand at the end.
    ++root->openCount_;
    root_ = nullptr;
    Detach(root);
    // What is still on the ring is held by handles that will not be closed any more.
    while (root->ringNext_ != nullptr && root->ringNext_ != root) {
        EntryBase* entry = root->ringNext_;
        Unlink(entry);
        delete entry;
    }
    Unlink(root);
    OnTreeUnlocked();
    UnlockTree();
    delete root;
}

// Follows a path from a directory, one component at a time. In \docs\x.txt the empty piece before
// the first backslash is skipped, then docs and x.txt are looked up. An empty path returns the
// starting directory. It takes no lock and adds no lasting reference, so the caller must hold the
// tree lock.
Rido::Entry* Engine::Walk(DirEntry* from, const char* path, std::size_t maxLength, bool* failed) {
    Rido::Entry* current = from;
    const std::size_t length = ::strnlen(path, maxLength);
    std::size_t at = 0;
    *failed = false;
    while (at <= length && current != nullptr) {
        std::size_t end = at;
        while (end < length && path[end] != '\\') {
            ++end;
        }
        const std::string component(path + at, end - at);
        at = end + 1;
        if (component.empty() || component == ".") {
            if (end >= length) {
                break;
            }
            continue;
        }
        auto* directory = sorvan::CastTo<DirEntry>(current);
        if (directory == nullptr) {
            *failed = true;
            return nullptr;
        }
        // CachedLookup may change the tree. The raised count keeps the directory from being queued
        // if it is detached meanwhile; in that case the check below queues it, provided nobody
        // else holds it, and the walk fails.
        ++directory->openCount_;
        Rido::Entry* child = directory->CachedLookup(component.c_str());
        --directory->openCount_;
        if (directory->parent_ == nullptr) {
            if (directory->openCount_ == 0) {
                QueueLocked(directory);
            }
            *failed = true;
            return nullptr;
        }
        if (child == nullptr) {
            *failed = true;
            return nullptr;
        }
        // A lookup that yields the directory itself or its parent adds nothing to the ring. Other
        // children are linked so that RemoveRoot can reach them later.
        if (child != directory && child != directory->parent_) {
            LinkAfter(directory, child);
        }
        current = child;
        if (end >= length) {
            break;
        }
    }
    return current;
}

// The returned entry carries a reference that the caller gives back through ReleaseEntry. A failed
// walk is repeated only if the root was replaced during it, up to four attempts; with the same
// root, the path simply does not exist.
Rido::Entry* Engine::Find(const char* path, std::size_t maxLength) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        DirEntry* root = root_;
        if (root == nullptr || path == nullptr) {
            return nullptr;
        }
        bool failed = false;
        Rido::Entry* found = Walk(root, path, maxLength, &failed);
        if (found != nullptr) {
            if (found->GetEngine() != this) {
                return nullptr;
            }
            AcquireEntry(found);
            return found;
        }
        if (root_ == root) {
            return nullptr;
        }
    }
    return nullptr;
}

// Unlike Find, this does not retry, since a directory of a replaced root is no longer a valid
// start. A detached directory is refused by the root check.
Rido::Entry* Engine::FindFrom(DirEntry* directory, const char* path, std::size_t maxLength) {
    if (directory == nullptr || directory->GetEngine() != this || directory->Root() != root_ || path == nullptr) {
        return nullptr;
    }
    bool failed = false;
    Rido::Entry* found = Walk(directory, path, maxLength, &failed);
    if (found != nullptr && found->GetEngine() == this) {
        AcquireEntry(found);
        return found;
    }
    return nullptr;
}

}  // namespace sorvan::Rido
