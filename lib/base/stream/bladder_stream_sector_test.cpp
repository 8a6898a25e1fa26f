/*
 * Follows sectors from Take through use and back to the pool, singly and as a chain. The tests
 * that count returned blocks run through OnThreadWithPoolCaches and create their PoolDrain before
 * the first Take, then read the count once the last sector has been given back.
 */
#include "lib/base/stream/bladder_stream_sector.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/base/testing/pool_drain.h"

namespace sorvan {
namespace {

using testing::OnThreadWithPoolCaches;
using testing::PoolDrain;

TEST(BladderStreamSectorTest, ATakenSectorIsEmptyEvenWhenItsBlockWasUsedBefore) {
    OnThreadWithPoolCaches([&] {
        PoolDrain drain(BladderStreamSectorPool().index());
        BladderStreamSector* used = BladderStreamSector::Take();
        ASSERT_NE(used, nullptr);
        // Each field is dirtied because Take gets a raw block and has to reset it itself; a
        // leftover self link in next, for one, would keep GiveChain looping forever.
        std::memset(used->data, 'x', sizeof used->data);
        used->fill = BladderStreamSector::kCapacity;
        used->start = 17;
        used->savedByte = 'y';
        used->next = used;
        BladderStreamSector::Give(used);

        BladderStreamSector* sector = BladderStreamSector::Take();
        EXPECT_EQ(sector, used) << "the pool hands out the block given back last";
        EXPECT_EQ(sector->fill, 0);
        EXPECT_EQ(sector->start, 0);
        EXPECT_EQ(sector->savedByte, 0);
        EXPECT_EQ(sector->next, nullptr);
        EXPECT_EQ(sector->data[0], 0);
        EXPECT_EQ(sector->Room(), BladderStreamSector::kCapacity);
        BladderStreamSector::Give(sector);
        // The sector went back twice but counts once, since both takes got the same block.
        EXPECT_EQ(drain.Returned(), 1);
    });
}

TEST(BladderStreamSectorTest, AFullSectorKeepsItsTerminatorInsideTheBlock) {
    BladderStreamSector* sector = BladderStreamSector::Take();
    ASSERT_NE(sector, nullptr);
    // With 4000 bytes in use the zero goes to data[4000], the extra byte of the array; without
    // that byte it would overwrite fill.
    std::memset(sector->data, 'a', BladderStreamSector::kCapacity);
    sector->fill = BladderStreamSector::kCapacity;
    sector->Terminate();
    EXPECT_EQ(sector->data[BladderStreamSector::kCapacity], 0);
    EXPECT_EQ(sector->Room(), 0);
    BladderStreamSector::Give(sector);
}

TEST(BladderStreamSectorTest, GivingAChainReturnsEverySectorAndIgnoresNull) {
    OnThreadWithPoolCaches([&] {
        PoolDrain drain(BladderStreamSectorPool().index());
        BladderStreamSector* head = BladderStreamSector::Take();
        head->next = BladderStreamSector::Take();
        head->next->next = BladderStreamSector::Take();
        BladderStreamSector::GiveChain(head);
        BladderStreamSector::Give(nullptr);
        BladderStreamSector::GiveChain(nullptr);
        EXPECT_EQ(drain.Returned(), 3);
    });
}

}  // namespace
}  // namespace sorvan
