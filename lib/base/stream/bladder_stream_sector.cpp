#include "lib/base/stream/bladder_stream_sector.h"

#include <new>

namespace sorvan {

BladderStreamSector* BladderStreamSector::Take() {
    const int pool = BladderStreamSectorPool().index();
    void* block = pool >= 0 ? PoolAcquire(pool) : nullptr;
    if (block == nullptr) {
        // Always the pool's block size, so that any sector may later go back to the pool.
        block = MemAlloc(kBladderStreamSectorBlockSize);
        if (block == nullptr) {
            return nullptr;
        }
    }
    auto* sector = new (block) BladderStreamSector;
    sector->fill = 0;
    sector->start = 0;
    sector->savedByte = 0;
    sector->next = nullptr;
    sector->Terminate();
    return sector;
}

void BladderStreamSector::Give(BladderStreamSector* sector) {
    if (sector == nullptr) {
        return;
    }
    const int pool = BladderStreamSectorPool().index();
    if (pool >= 0) {
        PoolRelease(sector, pool);
    } else {
        // A pool that could not register has no lists: the block goes straight back to the heap.
        MemFree(sector);
    }
}

void BladderStreamSector::GiveChain(BladderStreamSector* first) {
    while (first != nullptr) {
        BladderStreamSector* next = first->next;
        Give(first);
        first = next;
    }
}

}  // namespace sorvan
