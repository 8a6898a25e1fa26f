// Object pools: fixed-size blocks that are allocated and released at a high rate (stream
// sectors, string buffers) are recycled instead of going back to the heap.
//
// A released block goes first to a small cache of the releasing thread (no lock), and overflows
// from there into a free list shared by all threads (one lock per pool). Both are trimmed in
// bulk by limits each pool class chooses, and both are used as stacks. Pools are static objects,
// registered at program start before the thread system. A thread's caches live in a data slot
// of the thread system (a registered data manager creates them with the thread); the shared
// lists are a part of the thread system (thread_system.h), made when it starts for the pools
// registered by then.
#pragma once

#include <cstdint>

namespace sorvan {

class PointerBTreeArray;
class Thread;

inline constexpr int kMaxObjectPools = 256;

class BaseObjectPool {
public:
    // Registers the pool. With 256 pools registered already, writes "ERROR: too many registered
    // object pools" to the standard error stream and keeps index -1 (the pool must not be used).
    BaseObjectPool();
    BaseObjectPool(const BaseObjectPool&) = delete;
    BaseObjectPool& operator=(const BaseObjectPool&) = delete;
    // Clears the registry slot; indexes are never reused.
    virtual ~BaseObjectPool();

    // A thread's cache is cut down to ThreadCacheTrim blocks when it would exceed ThreadCacheMax;
    // the shared list to FreeListTrim when it exceeds FreeListMax.
    virtual int ThreadCacheTrim() const { return 2; }
    virtual int ThreadCacheMax() const { return 4; }
    virtual int FreeListTrim() const { return 256; }
    virtual int FreeListMax() const { return 1024; }
    // Returns a block to the heap.
    virtual void FreeObject(void* block) = 0;

    int index() const { return index_; }

private:
    int index_ = -1;
};

class SizedObjectPool : public BaseObjectPool {
public:
    virtual int ObjectSize() const = 0;
};

// Buffers of N bytes allocated with the global operator new. A thread caches up to 512 KiB of
// them and keeps 128 KiB after a trim; the shared list holds up to 2 MiB and keeps 512 KiB.
template <int N>
class StringObjectPool final : public SizedObjectPool {
public:
    int ObjectSize() const override { return N; }
    int ThreadCacheTrim() const override { return 131072 / N; }
    int ThreadCacheMax() const override { return 524288 / N; }
    int FreeListTrim() const override { return 524288 / N; }
    int FreeListMax() const override { return 2097152 / N; }
    void FreeObject(void* block) override { ::operator delete(block); }

    // The process-wide instance (for the sizes of the string pool table only).
    static StringObjectPool& Instance();
};

// The size classes of the string pools, in registration order.
inline constexpr int kStringPoolSizes[] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16386, 32770};

// The pool of the in-memory file stream's sectors (4024-byte blocks from MemAlloc, freed with
// MemFree), registered after the string pools. It keeps the default limits.
BaseObjectPool& BladderStreamSectorPool();
inline constexpr int kBladderStreamSectorBlockSize = 4024;

// A block from the calling thread's cache or the shared list, or null when both are empty
// (the caller then allocates one itself).
void* PoolAcquire(int poolIndex);
// Hands a block back; null is ignored. A thread without a thread record frees it at once.
void PoolRelease(void* block, int poolIndex);

int RegisteredPoolCount();
BaseObjectPool* PoolAt(int index);
// The number of blocks in the pool's shared list (0 when it has none).
int SharedFreeListCount(int poolIndex);

// The heap, as the foundation reaches it. MemAlloc of a negative size gives null; MemRealloc
// with size 0 frees and gives null, with a null pointer allocates.
void* MemAlloc(std::int32_t size);
void MemFree(void* block);
void* MemRealloc(void* block, std::int32_t size);

// A thread's block cache of a pool, or null when the thread has none for that index (a thread
// constructed without caches, the main thread, a null thread).
PointerBTreeArray* PoolCacheOf(Thread* thread, int poolIndex);

}  // namespace sorvan
