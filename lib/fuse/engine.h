// The file-system engine: makes a tree of entries (entry.h) appear as a drive letter through the
// user-mode file-system library "dokan" (platform/dokan/dokan.h), loaded at run time in one of
// three interface versions.
//
// An engine is a thread ("fuseEngine") whose body runs the library's request loop; the library
// calls the engine's callbacks (callbacks.cpp) on its own worker threads, each holding the tree
// lock, a recursive lock on the engine's monitor. The engine owns the tree: the root (made by the
// subclass's CreateRoot), the lookup of '\'-separated paths, the open counts and the deletion of
// entries that left the tree, which waits until the tree lock is fully released.
//
// Start and Stop are called by one controlling thread (the connection checker).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lib/base/sync/monitor.h"
#include "lib/base/thread/thread.h"
#include "lib/fuse/entry.h"

namespace sorvan::Rido {

class Engine : public Thread {
public:
    Engine();
    // Stops a running mount and deletes what is left of the tree.
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    static ClassIdentifier ClassId() { return ClassIdOf<Engine>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<Engine, Thread, ACastable>(this, id); }

    // Mounts the tree on `mountPoint` ("X:"). With `runOnCallerThread` the loop runs on the
    // calling thread and its result is returned; otherwise the engine's thread runs it and Start
    // waits up to `waitMs` (0: not at all) for an early failure. 0, or -1 with the last error:
    // ERROR_BAD_ARGUMENTS, ERROR_ALREADY_EXISTS, HE_DOKAN_NOT_FOUND, HE_DOKAN_SYMBOL_NOT_FOUND,
    // HE_DOKAN_DRIVE or the loop's code. Virtual so that the checker's tests can stand in for it.
    virtual int Start(const char* mountPoint, bool runOnCallerThread, int waitMs);
    // Unmounts and waits for the loop to end. 0 when a mount was running, else -1.
    virtual int Stop();

    unsigned Run() override;

    // After the loop has ended and the tree is gone.
    virtual void OnLoopFinished() {}
    // Builds the root directory and installs it with SetRoot.
    virtual bool CreateRoot() = 0;
    // Right after the tree lock is taken and right before it is released, in every callback.
    virtual void OnTreeLocked() {}
    virtual void OnTreeUnlocked() {}

    // Installs the root once: refused for a root of another engine, one that is not its own
    // parent, or when a root is set.
    bool SetRoot(DirEntry* root);
    DirEntry* Root() const { return root_; }

    void LockTree();
    void UnlockTree();

    // The entry at a '\'-separated path of at most `maxLength` bytes from the root, with one
    // reference taken; null when there is none.
    Rido::Entry* Find(const char* path, std::size_t maxLength);
    // The same from `directory`, which must be in this engine's tree.
    Rido::Entry* FindFrom(DirEntry* directory, const char* path, std::size_t maxLength);
    void AcquireEntry(Rido::Entry* entry);
    void ReleaseEntry(Rido::Entry* entry);
    // Adds `entry` to its parent under the tree lock; only for entries of the current tree.
    bool AddEntry(Rido::Entry* entry, bool replace);
    // Takes `entry` (and what is below it) out of the tree under the tree lock.
    void RemoveEntry(Rido::Entry* entry);
    // Takes the whole tree down.
    void RemoveRoot();

    // Seconds since 1970 when the loop began; 0 while none runs.
    std::int64_t StartedAt() const { return startedAt_; }
    // The code of the last failed start or loop end; 0 after a good start.
    std::uint32_t LastError();
    bool Mounted();
    // The interface version bound for this process (372, 387 or 600), 0 before binding.
    static int BoundVersion();

    // ---- For tests ----
    // Entries waiting for deletion (under the tree lock only).
    int PendingCount();
    // Live entry objects of every engine (constructed and not yet destroyed).
    static std::int64_t LiveEntries();

private:
    friend class Rido::Entry;
    friend class DirEntry;
    friend struct EngineAccess;

    enum Channel { kLoopEnded = 0, kTreeReleased = 1 };

    Rido::Entry* Walk(DirEntry* from, const char* path, std::size_t maxLength, bool* rootChanged);
    void QueueForDeletion(Rido::Entry* entry) REQUIRES(monitor_);
    // Stop's end: joins the loop's thread when one was started and clears the mount point. Called
    // without the monitor.
    void JoinAndForgetMountPoint() EXCLUDES(monitor_);
    void QueueLocked(Rido::Entry* entry);
    void Detach(Rido::Entry* entry);
    void LinkAfter(EntryBase* at, EntryBase* entry);
    static void Unlink(EntryBase* entry);
    void Closed(Rido::Entry* entry);
    static void DeleteList(EntryBase* head);
    int RunLoop();

    std::atomic<std::int64_t> startedAt_{0};
    DirEntry* root_ = nullptr;
    bool mounted_ GUARDED_BY(monitor_) = false;
    bool loopFinished_ GUARDED_BY(monitor_) = false;
    std::string mountPoint_ GUARDED_BY(monitor_);
    bool hasMountPoint_ GUARDED_BY(monitor_) = false;
    Monitor monitor_{2};
    std::int32_t lockCount_ GUARDED_BY(monitor_) = 0;
    std::uint64_t lockOwner_ GUARDED_BY(monitor_) = static_cast<std::uint64_t>(-1);
    EntryBase* pending_ GUARDED_BY(monitor_) = nullptr;
    std::uint32_t lastError_ GUARDED_BY(monitor_) = 0;
    bool threadStarted_ = false;
};

namespace test {
// The folder "dokan" is loaded from (empty: the library's own search); for tests.
void SetLibraryFolder(const std::string& folder);
// Forgets the bound library so that the next Start binds again (tests of the binding only; no
// engine may run).
void ResetBinding();
}  // namespace test

}  // namespace sorvan::Rido
