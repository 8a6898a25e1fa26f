/*
 * Checks the pools at both levels, a thread's own cache and the shared list, by counting blocks
 * and comparing the pointers handed back. The main thread has no cache, so work that needs one
 * runs on another thread, while the main thread drains the shared list before and after. The
 * static counting pool serves several tests, so each one that expects exact list counts must start
 * from an empty list. At the end, equal allocation and free counts show that no block was lost.
 */
#include "lib/base/thread/object_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "lib/base/testing/pool_drain.h"
#include "lib/base/thread/thread.h"

namespace sorvan {
namespace {

// A pool with the default limits whose blocks are counted in and out. Static, so it registers
// before the thread system starts, as every pool does.
class CountingPool final : public BaseObjectPool {
public:
    void* NewBlock() {
        ++allocated;
        return std::malloc(16);
    }
    void FreeObject(void* block) override {
        ++freed;
        std::free(block);
    }
    // Atomic because the concurrency test allocates on four threads at once.
    std::atomic<int> allocated{0};
    std::atomic<int> freed{0};
};

CountingPool g_pool;

using testing::OnThreadWithPoolCaches;

// Empties the pool's shared list into the heap.
void Drain(CountingPool& pool) {
    // Called on the main thread, this reaches only the shared list. Blocks still in a live
    // thread's cache stay there, so such threads must have ended first.
    while (void* block = PoolAcquire(pool.index())) {
        pool.FreeObject(block);
    }
}

// The limits are integer quotients, so the two odd sizes round down: for 16386, 131072 / 16386
// gives 7, 524288 / 16386 gives 31 and 2097152 / 16386 gives 127.
TEST(ObjectPoolTest, StringPoolLimitsFollowTheirSize) {
    struct Case {
        SizedObjectPool* pool;
        int size, cacheTrim, cacheMax, listTrim, listMax;
    };
    const Case cases[] = {
        {&StringObjectPool<32>::Instance(), 32, 4096, 16384, 16384, 65536},
        {&StringObjectPool<64>::Instance(), 64, 2048, 8192, 8192, 32768},
        {&StringObjectPool<128>::Instance(), 128, 1024, 4096, 4096, 16384},
        {&StringObjectPool<256>::Instance(), 256, 512, 2048, 2048, 8192},
        {&StringObjectPool<512>::Instance(), 512, 256, 1024, 1024, 4096},
        {&StringObjectPool<1024>::Instance(), 1024, 128, 512, 512, 2048},
        {&StringObjectPool<2048>::Instance(), 2048, 64, 256, 256, 1024},
        {&StringObjectPool<4096>::Instance(), 4096, 32, 128, 128, 512},
        {&StringObjectPool<8192>::Instance(), 8192, 16, 64, 64, 256},
        {&StringObjectPool<16386>::Instance(), 16386, 7, 31, 31, 127},
        {&StringObjectPool<32770>::Instance(), 32770, 3, 15, 15, 63},
    };
    // Pools of other files may register before or after the library's; the library's own come
    // in one run, in table order.
    int expectedIndex = StringObjectPool<32>::Instance().index();
    // A pool that found the registry full keeps index -1, and counting up from that would make the
    // order checks below meaningless.
    ASSERT_GE(expectedIndex, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(c.pool->ObjectSize(), c.size);
        EXPECT_EQ(c.pool->ThreadCacheTrim(), c.cacheTrim);
        EXPECT_EQ(c.pool->ThreadCacheMax(), c.cacheMax);
        EXPECT_EQ(c.pool->FreeListTrim(), c.listTrim);
        EXPECT_EQ(c.pool->FreeListMax(), c.listMax);
        EXPECT_EQ(c.pool->index(), expectedIndex++) << "registered in table order";
        EXPECT_EQ(PoolAt(c.pool->index()), c.pool);
    }
    BaseObjectPool& sectors = BladderStreamSectorPool();
    // The loop has advanced the index once per string pool, so it now names the slot right after
    // the 32770-byte pool.
    EXPECT_EQ(sectors.index(), expectedIndex);
    EXPECT_EQ(sectors.ThreadCacheTrim(), 2);
    EXPECT_EQ(sectors.ThreadCacheMax(), 4);
    EXPECT_EQ(sectors.FreeListTrim(), 256);
    EXPECT_EQ(sectors.FreeListMax(), 1024);
}

TEST(ObjectPoolTest, FifthReleaseMovesTheOverflowToTheSharedList) {
    Drain(g_pool);
    OnThreadWithPoolCaches([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 5; ++i) {
            blocks.push_back(g_pool.NewBlock());
        }
        for (int i = 0; i < 4; ++i) {
            PoolRelease(blocks[i], g_pool.index());
        }
        PointerBTreeArray* cache = PoolCacheOf(Thread::Self(), g_pool.index());
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->Count(), 4);
        EXPECT_EQ(SharedFreeListCount(g_pool.index()), 0) << "no lock taken while the cache has room";

        // The cache is at its maximum of 4, so this release moves blocks[3] and then blocks[2] to
        // the shared list, leaving two, and puts blocks[4] on top. The list is then 3, 2, 4 from
        // oldest to newest.
        PoolRelease(blocks[4], g_pool.index());
        EXPECT_EQ(cache->Count(), 2);
        EXPECT_EQ(SharedFreeListCount(g_pool.index()), 3) << "two moved and the released one";

        // Both levels are stacks: the cache hands out its newest block first.
        EXPECT_EQ(PoolAcquire(g_pool.index()), blocks[1]);
        EXPECT_EQ(PoolAcquire(g_pool.index()), blocks[0]);
        EXPECT_EQ(PoolAcquire(g_pool.index()), blocks[4]) << "then the shared list, newest first";
        // Freed directly, because PoolRelease would put the blocks back into this thread's cache.
        // blocks[2] and blocks[3] are still in the shared list and are left to the final drain.
        g_pool.FreeObject(blocks[0]);
        g_pool.FreeObject(blocks[1]);
        g_pool.FreeObject(blocks[4]);
    });
    Drain(g_pool);
    EXPECT_EQ(g_pool.allocated, g_pool.freed);
}

TEST(ObjectPoolTest, ReleaseWithoutAThreadRecordFreesAtOnce) {
    ASSERT_EQ(Thread::Self(), nullptr) << "the main thread has no record";
    const int freedBefore = g_pool.freed;
    PoolRelease(g_pool.NewBlock(), g_pool.index());
    EXPECT_EQ(g_pool.freed, freedBefore + 1);
    // Null returns before the pool is even looked up, so the count must not move.
    PoolRelease(nullptr, g_pool.index());
    EXPECT_EQ(g_pool.freed, freedBefore + 1);
}

TEST(ObjectPoolTest, SharedListTrimsToAQuarterWhenItOverflows) {
    Drain(g_pool);
    OnThreadWithPoolCaches([] {
        // Fill the shared list to its maximum through releases that overflow the cache.
        while (SharedFreeListCount(g_pool.index()) < 1024) {
            PoolRelease(g_pool.NewBlock(), g_pool.index());
        }
        // Taken only after the fill, which itself trims once. Each overflow adds 3 blocks, so the
        // list goes from 1023 to 1026, is cut to 256, and then reaches exactly 1024 after 256 more
        // overflows.
        const int freedBefore = g_pool.freed;
        EXPECT_EQ(SharedFreeListCount(g_pool.index()), 1024);
        // The cache holds 2 or 3 now; fill it, then overflow once more.
        PointerBTreeArray* cache = PoolCacheOf(Thread::Self(), g_pool.index());
        while (cache->Count() < 4) {
            PoolRelease(g_pool.NewBlock(), g_pool.index());
        }
        // Two blocks from the cache and this one raise the list from 1024 to 1027, above the
        // maximum, so 771 blocks are freed to get down to 256.
        PoolRelease(g_pool.NewBlock(), g_pool.index());
        EXPECT_EQ(SharedFreeListCount(g_pool.index()), 256);
        EXPECT_EQ(g_pool.freed - freedBefore, 1024 + 3 - 256);
    });
    Drain(g_pool);
    EXPECT_EQ(g_pool.allocated, g_pool.freed);
}

TEST(ObjectPoolTest, AThreadsCacheGoesToTheSharedListWhenItEnds) {
    Drain(g_pool);
    OnThreadWithPoolCaches([] {
        PoolRelease(g_pool.NewBlock(), g_pool.index());
        PoolRelease(g_pool.NewBlock(), g_pool.index());
    });
    // Two blocks never overflow a cache of four, so they can only have arrived through FreeData,
    // which clears the ending thread's cache into the shared list.
    EXPECT_EQ(SharedFreeListCount(g_pool.index()), 2);
    Drain(g_pool);
    EXPECT_EQ(g_pool.allocated, g_pool.freed);
}

TEST(ObjectPoolTest, ForeignThreadsGetCachesToo) {
    Drain(g_pool);
    std::thread([] {
        void* block = g_pool.NewBlock();
        PoolRelease(block, g_pool.index());
        // The shared list was drained, so getting the same block back shows that the release kept
        // it. Without a thread record it would have been freed at once and this would return null.
        EXPECT_EQ(PoolAcquire(g_pool.index()), block);
        g_pool.FreeObject(block);
    }).join();
    EXPECT_EQ(g_pool.allocated, g_pool.freed);
}

// A block whose freeing releases another block of the same pool: while the list is being trimmed
// the inner release must go straight to the heap, not into the list under trim.
class NestingPool final : public BaseObjectPool {
public:
    void FreeObject(void* block) override {
        ++freed;
        // The link is stored in the block's own first bytes, so it has to be read before the block
        // is freed.
        void* inner = *static_cast<void**>(block);
        std::free(block);
        if (inner != nullptr) {
            PoolRelease(inner, index());
        }
    }
    std::atomic<int> freed{0};
};

NestingPool g_nestingPool;

TEST(ObjectPoolTest, ReleasesDuringATrimBypassTheLists) {
    OnThreadWithPoolCaches([] {
        auto newBlock = [](void* inner) {
            void** block = static_cast<void**>(std::malloc(sizeof(void*)));
            *block = inner;
            return static_cast<void*>(block);
        };
        for (int i = 0; i < 1100; ++i) {
            // Only the outer block is released here; its inner one follows when the outer is
            // freed. The 1028th release brings the list to 1026 and starts a trim that frees 770
            // outer blocks, and their inner blocks with them.
            PoolRelease(newBlock(newBlock(nullptr)), g_nestingPool.index());
        }
        EXPECT_LE(SharedFreeListCount(g_nestingPool.index()), 1024);
        // Runs on the same thread so that its cache is emptied too. No trim is active now, so each
        // inner block goes into the cache and a later pass of this loop picks it up.
        while (void* block = PoolAcquire(g_nestingPool.index())) {
            g_nestingPool.FreeObject(block);
        }
    });
    EXPECT_EQ(g_nestingPool.freed, 2200);
}

TEST(ObjectPoolTest, ConcurrentReleaseAndAcquireKeepEveryBlock) {
    Drain(g_pool);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            std::vector<void*> held;
            for (int round = 0; round < 2000; ++round) {
                // Two rounds acquire and the third releases both blocks. The last round, 1999, is
                // an acquiring one, so two blocks are still held after the loop and need the
                // release below.
                if (round % 3 != 2) {
                    void* block = PoolAcquire(g_pool.index());
                    held.push_back(block != nullptr ? block : g_pool.NewBlock());
                } else {
                    for (void* block : held) {
                        PoolRelease(block, g_pool.index());
                    }
                    held.clear();
                }
            }
            for (void* block : held) {
                PoolRelease(block, g_pool.index());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Drain(g_pool);
    EXPECT_EQ(g_pool.allocated, g_pool.freed);
}

TEST(ObjectPoolTest, RegistryHoldsAtMost256Pools) {
    // The child process runs the test binary afresh instead of continuing from a fork. Filling the
    // registry there matters because indexes are never reused: done in this process, no later pool
    // could register.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            class Extra final : public BaseObjectPool {
                void FreeObject(void*) override {}
            };
            std::vector<std::unique_ptr<Extra>> extras;
            while (RegisteredPoolCount() < kMaxObjectPools) {
                // The registry stores each pool's address, so the pools live on the heap, where
                // growth of the vector cannot move them.
                extras.push_back(std::make_unique<Extra>());
            }
            const bool lastFits = extras.back()->index() == kMaxObjectPools - 1;
            Extra oneTooMany;
            std::fflush(stderr);
            std::exit(lastFits && oneTooMany.index() == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ERROR: too many registered object pools");
}

TEST(MemAllocTest, AllocateReallocateAndFree) {
    EXPECT_EQ(MemAlloc(-1), nullptr);
    void* block = MemAlloc(16);
    ASSERT_NE(block, nullptr);
    block = MemRealloc(block, 4096);
    ASSERT_NE(block, nullptr);
    // Size 0 has already freed the block, so it must not be passed to MemFree afterwards.
    EXPECT_EQ(MemRealloc(block, 0), nullptr);
    void* fresh = MemRealloc(nullptr, 32);
    ASSERT_NE(fresh, nullptr);
    MemFree(fresh);
    MemFree(nullptr);
}

}  // namespace
}  // namespace sorvan
