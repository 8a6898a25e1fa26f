#include "lib/base/thread/object_pool.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "lib/base/sync/monitor.h"
#include "lib/base/thread/thread.h"
#include "lib/base/thread/thread_system.h"

namespace sorvan {

namespace {

// Zero-initialised, so that pools of other files can register from their static initialisers.
BaseObjectPool* g_pools[kMaxObjectPools];
int g_poolCount;

// The shared free lists and their locks, created by the thread system for the pools registered
// when it started.
struct SharedList {
    Monitor lock;
    PointerBTreeArray blocks GUARDED_BY(lock);
    explicit SharedList(int poolIndex)
        : blocks(
              64, [](void* block, std::uintptr_t index) { FreeToHeap(block, index); }, poolIndex) {}

    static void FreeToHeap(void* block, std::uintptr_t index) {
        if (BaseObjectPool* pool = g_pools[index]; pool != nullptr) {
            pool->FreeObject(block);
        }
    }
};

SharedList** g_sharedLists;
int g_sharedListCount;

SharedList* SharedListOf(int poolIndex) {
    return poolIndex >= 0 && poolIndex < g_sharedListCount ? g_sharedLists[poolIndex] : nullptr;
}

// The element callback of a thread's cache: moves a block to the pool's shared list. The caller
// holds the pool's lock, which the analysis cannot follow through the cache's callback.
void MoveToSharedList(void* block, std::uintptr_t poolIndex) NO_THREAD_SAFETY_ANALYSIS {
    SharedList* list = SharedListOf(static_cast<int>(poolIndex));
    if (list == nullptr) {
        SharedList::FreeToHeap(block, poolIndex);
        return;
    }
    list->blocks.AppendPointer(block);
}

// Runs `action` with the pool's lock held (or without a lock when there are no shared lists).
template <class Action>
void WithPoolLock(int poolIndex, Action action) {
    SharedList* list = SharedListOf(poolIndex);
    if (list == nullptr) {
        action();
        return;
    }
    MonitorGuard guard(&list->lock);
    action();
}

// The shared lists, made for the pools registered when the thread system starts. They end after
// the cleanup hooks ran, and after the remaining thread records handed their caches over.
class SharedLists final : public ThreadSystemPart {
public:
    void Start() override {
        g_sharedListCount = g_poolCount;
        g_sharedLists = new SharedList*[g_sharedListCount];
        for (int i = 0; i < g_sharedListCount; ++i) {
            g_sharedLists[i] = new SharedList(i);
        }
    }

    void Stop() override {
        for (int i = 0; i < g_sharedListCount; ++i) {
            delete g_sharedLists[i];  // hands every cached block back to its pool
        }
        delete[] g_sharedLists;
        g_sharedLists = nullptr;
        g_sharedListCount = 0;
    }
};

// A thread's caches, one per pool registered when the thread was made (none for a thread made
// without caches), and the flag that sends releases straight to the heap while this thread moves
// blocks into a shared list. Only the thread itself touches them, except when they are freed.
struct ThreadCaches {
    std::vector<std::unique_ptr<PointerBTreeArray>> caches;
    bool enabled = true;
};

class CacheManager final : public Thread::SpecificDataManager {
public:
    void* CreateData(Thread* thread) override {
        if (thread == nullptr) {
            return nullptr;  // the main thread has no Thread object and no caches
        }
        auto* data = new ThreadCaches;
        if (thread->HasPoolCaches()) {
            const int count = g_poolCount;
            data->caches.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                data->caches.push_back(std::make_unique<PointerBTreeArray>(32, MoveToSharedList,
                                                                           static_cast<std::uintptr_t>(i)));
            }
        }
        return data;
    }

    // Every cached block goes to its pool's shared list, under that pool's lock.
    void FreeData(Thread*, void* data) override {
        auto* caches = static_cast<ThreadCaches*>(data);
        if (caches == nullptr) {
            return;
        }
        for (std::size_t i = 0; i < caches->caches.size(); ++i) {
            PointerBTreeArray* cache = caches->caches[i].get();
            WithPoolLock(static_cast<int>(i), [cache] { cache->Clear(true); });
        }
        delete caches;
    }
};

// Never destroyed: a thread's record may be freed after static destructors ran.
CacheManager* const g_cacheManager = new CacheManager();
const int g_cacheSlot = Thread::RegisterDataManager(g_cacheManager);
SharedLists* const g_sharedListsPart = new SharedLists();
[[maybe_unused]] const int g_sharedListsRegistered =
    RegisterThreadSystemPart(g_sharedListsPart, ThreadSystemPart::End::kAfterCleanupHooks);

ThreadCaches* CachesOf(Thread* thread) {
    if (thread == nullptr || g_cacheSlot < 0) {
        return nullptr;
    }
    return static_cast<ThreadCaches*>(Thread::GetSpecific(thread, g_cacheSlot));
}

// The string pools, then the sector pool: registered in this order at program start.
StringObjectPool<32> g_stringPool32;
StringObjectPool<64> g_stringPool64;
StringObjectPool<128> g_stringPool128;
StringObjectPool<256> g_stringPool256;
StringObjectPool<512> g_stringPool512;
StringObjectPool<1024> g_stringPool1024;
StringObjectPool<2048> g_stringPool2048;
StringObjectPool<4096> g_stringPool4096;
StringObjectPool<8192> g_stringPool8192;
StringObjectPool<16386> g_stringPool16386;
StringObjectPool<32770> g_stringPool32770;

class SectorPool final : public BaseObjectPool {
public:
    void FreeObject(void* block) override { MemFree(block); }
};

SectorPool g_sectorPool;

}  // namespace

template <>
StringObjectPool<32>& StringObjectPool<32>::Instance() {
    return g_stringPool32;
}
template <>
StringObjectPool<64>& StringObjectPool<64>::Instance() {
    return g_stringPool64;
}
template <>
StringObjectPool<128>& StringObjectPool<128>::Instance() {
    return g_stringPool128;
}
template <>
StringObjectPool<256>& StringObjectPool<256>::Instance() {
    return g_stringPool256;
}
template <>
StringObjectPool<512>& StringObjectPool<512>::Instance() {
    return g_stringPool512;
}
template <>
StringObjectPool<1024>& StringObjectPool<1024>::Instance() {
    return g_stringPool1024;
}
template <>
StringObjectPool<2048>& StringObjectPool<2048>::Instance() {
    return g_stringPool2048;
}
template <>
StringObjectPool<4096>& StringObjectPool<4096>::Instance() {
    return g_stringPool4096;
}
template <>
StringObjectPool<8192>& StringObjectPool<8192>::Instance() {
    return g_stringPool8192;
}
template <>
StringObjectPool<16386>& StringObjectPool<16386>::Instance() {
    return g_stringPool16386;
}
template <>
StringObjectPool<32770>& StringObjectPool<32770>::Instance() {
    return g_stringPool32770;
}

BaseObjectPool& BladderStreamSectorPool() {
    return g_sectorPool;
}

BaseObjectPool::BaseObjectPool() {
    if (g_poolCount >= kMaxObjectPools) {
        std::fputs("ERROR: too many registered object pools\n", stderr);
        return;
    }
    index_ = g_poolCount++;
    g_pools[index_] = this;
}

BaseObjectPool::~BaseObjectPool() {
    if (index_ >= 0) {
        g_pools[index_] = nullptr;
    }
}

int RegisteredPoolCount() {
    return g_poolCount;
}

BaseObjectPool* PoolAt(int index) {
    return index >= 0 && index < kMaxObjectPools ? g_pools[index] : nullptr;
}

PointerBTreeArray* PoolCacheOf(Thread* thread, int poolIndex) {
    ThreadCaches* caches = CachesOf(thread);
    if (caches == nullptr || poolIndex < 0 || static_cast<std::size_t>(poolIndex) >= caches->caches.size()) {
        return nullptr;
    }
    return caches->caches[static_cast<std::size_t>(poolIndex)].get();
}

int SharedFreeListCount(int poolIndex) {
    SharedList* list = SharedListOf(poolIndex);
    if (list == nullptr) {
        return 0;
    }
    MonitorGuard guard(&list->lock);
    return list->blocks.Count();
}

void* PoolAcquire(int poolIndex) {
    if (Thread* self = Thread::Self(); self != nullptr) {
        if (PointerBTreeArray* cache = PoolCacheOf(self, poolIndex); cache != nullptr && cache->Count() > 0) {
            void* block = cache->PointerAt(cache->Count() - 1);
            cache->RemoveAt(cache->Count() - 1, false);
            return block;
        }
    }
    SharedList* list = SharedListOf(poolIndex);
    if (list == nullptr) {
        return nullptr;
    }
    MonitorGuard guard(&list->lock);
    const std::int32_t count = list->blocks.Count();
    if (count == 0) {
        return nullptr;
    }
    void* block = list->blocks.PointerAt(count - 1);
    list->blocks.RemoveAt(count - 1, false);
    return block;
}

void PoolRelease(void* block, int poolIndex) {
    if (block == nullptr) {
        return;
    }
    BaseObjectPool* pool = PoolAt(poolIndex);
    if (pool == nullptr) {
        return;  // not a registered pool: the block's owner is unknown, so it cannot be freed
    }
    ThreadCaches* caches = CachesOf(Thread::Self());
    SharedList* list = SharedListOf(poolIndex);
    if (caches == nullptr || !caches->enabled || list == nullptr) {
        pool->FreeObject(block);
        return;
    }
    PointerBTreeArray* cache = static_cast<std::size_t>(poolIndex) < caches->caches.size()
                                   ? caches->caches[poolIndex].get()
                                   : nullptr;
    if (cache != nullptr && cache->Count() < pool->ThreadCacheMax()) {
        cache->AppendPointer(block);
        return;
    }
    MonitorGuard guard(&list->lock);
    if (cache != nullptr) {
        while (cache->Count() > pool->ThreadCacheTrim()) {
            cache->RemoveAt(cache->Count() - 1, true);  // moves it to the shared list
        }
    }
    // Blocks freed below may release pooled blocks of their own: those go straight to the heap.
    caches->enabled = false;
    list->blocks.AppendPointer(block);
    if (list->blocks.Count() > pool->FreeListMax()) {
        while (list->blocks.Count() > pool->FreeListTrim()) {
            list->blocks.RemoveAt(list->blocks.Count() - 1, true);
        }
    }
    guard.Release();
    caches->enabled = true;
}

void* MemAlloc(std::int32_t size) {
    return size < 0 ? nullptr : std::malloc(static_cast<std::size_t>(size));
}

void MemFree(void* block) {
    std::free(block);
}

void* MemRealloc(void* block, std::int32_t size) {
    if (size <= 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, static_cast<std::size_t>(size));
}

}  // namespace sorvan
