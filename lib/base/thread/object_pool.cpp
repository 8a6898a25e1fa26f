#include "lib/base/thread/object_pool.h"

#include <cstdio>
#include <cstdlib>

#include "lib/base/container/btree_array.h"
#include "lib/base/sync/monitor.h"
#include "lib/base/thread/thread.h"

namespace sorvan {

namespace {

// Zero-initialised, so that pools of other files can register from their static initialisers.
BaseObjectPool* g_pools[kMaxObjectPools];
int g_poolCount;

// The shared free lists and their locks, created by the thread system for the pools registered
// when it started.
struct SharedList {
    Monitor lock;
    PointerBTreeArray blocks;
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
        if (PointerBTreeArray* cache = self->PoolCache(poolIndex); cache != nullptr && cache->Count() > 0) {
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
    Thread* self = Thread::Self();
    SharedList* list = SharedListOf(poolIndex);
    if (self == nullptr || !self->poolCacheEnabled || list == nullptr) {
        pool->FreeObject(block);
        return;
    }
    PointerBTreeArray* cache = self->PoolCache(poolIndex);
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
    self->poolCacheEnabled = false;
    list->blocks.AppendPointer(block);
    if (list->blocks.Count() > pool->FreeListMax()) {
        while (list->blocks.Count() > pool->FreeListTrim()) {
            list->blocks.RemoveAt(list->blocks.Count() - 1, true);
        }
    }
    guard.Release();
    self->poolCacheEnabled = true;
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

namespace detail {

void CreatePoolLists() {
    g_sharedListCount = g_poolCount;
    g_sharedLists = new SharedList*[g_sharedListCount];
    for (int i = 0; i < g_sharedListCount; ++i) {
        g_sharedLists[i] = new SharedList(i);
    }
}

void DestroyPoolLists() {
    for (int i = 0; i < g_sharedListCount; ++i) {
        delete g_sharedLists[i];  // hands every cached block back to its pool
    }
    delete[] g_sharedLists;
    g_sharedLists = nullptr;
    g_sharedListCount = 0;
}

void MoveToSharedList(void* block, std::uintptr_t poolIndex) {
    SharedList* list = SharedListOf(static_cast<int>(poolIndex));
    if (list == nullptr) {
        SharedList::FreeToHeap(block, poolIndex);
        return;
    }
    list->blocks.AppendPointer(block);
}

void WithPoolLock(int poolIndex, void (*action)(void* context), void* context) {
    SharedList* list = SharedListOf(poolIndex);
    if (list == nullptr) {
        action(context);
        return;
    }
    MonitorGuard guard(&list->lock);
    action(context);
}

}  // namespace detail

}  // namespace sorvan
