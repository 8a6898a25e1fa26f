/*
 * Tests the buffer holder and the binary list with counting allocators, an in-memory store and
 * forced allocation failures. Each test runs between two readings of the number of live blocks, so
 * a leak fails it even where the test itself does not look for one. Allocation counts are also
 * compared directly, to show when the arrays grow and when data is copied.
 */
#include "mapi/values/mapi_buffer_ptr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

class MapiBufferPtrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the first reading, so that blocks the holders allocate and free go
        // through the counted functions.
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        before_ = mapi::test::LiveBlockCount();
    }
    void TearDown() override {
        // Locals of the test body are already destroyed here, so whatever their destructors should
        // free must be gone.
        EXPECT_EQ(mapi::test::LiveBlockCount(), before_);
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    std::int64_t before_ = 0;
};

TEST_F(MapiBufferPtrTest, HoldsOneBufferAndComparesThroughTheStore) {
    testing::ScopedLogCapture log;
    BYTE id[kStoreEntryIdSize];
    MakeMessageEntryId(7, 12, 345, id);
    MapiBufferPtr buffer;
    // An empty holder hashes to 0 without looking at any bytes.
    EXPECT_EQ(buffer.HashEntryId(), 0u);
    ASSERT_EQ(buffer.Allocate(sizeof id, id), S_OK);
    EXPECT_EQ(buffer.Size(), sizeof id);
    EXPECT_EQ(std::memcmp(buffer.Data(), id, sizeof id), 0);
    // A fixed expected number: a change to the hash function would fail here.
    EXPECT_EQ(buffer.HashEntryId(), 0xF0E30C43u);

    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    EXPECT_TRUE(buffer.EqualsInStore(sizeof id, id, store));
    // One flipped bit keeps the length equal, so the store has to tell the identifiers apart by
    // content.
    id[30] ^= 1;
    EXPECT_FALSE(buffer.EqualsInStore(sizeof id, id, store));
    EXPECT_FALSE(buffer.EqualsInStore(sizeof id, id, nullptr));
    store->Release();

    {
        mapi::test::ScopedAllocationFailure failure(1);
        // Allocate lets go of the old identifier before it asks for memory, which is why the
        // holder is empty afterwards and does not keep the earlier bytes.
        EXPECT_EQ(buffer.Allocate(4, id), MAPI_E_NOT_ENOUGH_MEMORY);
    }
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);

    SBinary binary{};
    void* block = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(3, &block), S_OK);
    binary = {3, static_cast<LPBYTE>(block)};
    FreeSBinary(&binary);
    EXPECT_EQ(binary.cb, 0u);
    EXPECT_EQ(binary.lpb, nullptr);
}

TEST_F(MapiBufferPtrTest, BinaryArrayGrowsSixteenEntriesAtATime) {
    BYTE data[40] = {};
    MapiBinaryArray array;
    const std::int64_t start = mapi::test::AllocationCount();
    for (ULONG k = 0; k < 16; ++k) {
        ASSERT_EQ(array.Add(1, &data[k], kBinaryByReference), S_OK);
    }
    // One allocation serves all sixteen entries: it is made at count 0, and by-reference entries
    // copy nothing.
    EXPECT_EQ(mapi::test::AllocationCount() - start, 1);
    ASSERT_EQ(array.Add(1, &data[16], kBinaryByReference), S_OK);
    // The 17th entry finds the count at 16, a multiple of the growth step, so a larger array is
    // allocated.
    EXPECT_EQ(mapi::test::AllocationCount() - start, 2);
    EXPECT_EQ(array.Count(), 17u);
    EXPECT_EQ(array[16].lpb, &data[16]);

    // An owned entry grows the owned list too; a copied one also allocates its copy.
    void* owned = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(2, &owned), S_OK);
    const std::int64_t beforeOwned = mapi::test::AllocationCount();
    ASSERT_EQ(array.Add(2, static_cast<BYTE*>(owned), kBinaryOwned), S_OK);
    // The list has 17 entries and still has room; the single allocation is the first array for
    // owned entries.
    EXPECT_EQ(mapi::test::AllocationCount() - beforeOwned, 1);
    ASSERT_EQ(array.Add(3, data, kBinaryCopied), S_OK);
    // Both arrays have room now, so the one further allocation is the copy itself.
    EXPECT_EQ(mapi::test::AllocationCount() - beforeOwned, 2);
    EXPECT_NE(array[18].lpb, data);
    EXPECT_EQ(array.OwnedCount(), 2u);
    EXPECT_EQ(array.List()->cValues, 19u);

    // Clear frees the owned data (the test's leak check sees to that) and nothing else.
    array.Clear();
    EXPECT_EQ(array.Count(), 0u);
    EXPECT_EQ(array.List()->lpbin, nullptr);
}

TEST_F(MapiBufferPtrTest, BinaryArrayAddsNothingWhenMemoryRunsOut) {
    testing::ScopedLogCapture log;
    BYTE data[4] = {1, 2, 3, 4};
    MapiBinaryArray array;
    // An empty array needs three allocations for a copied entry: list, owned list, copy. Each
    // round lets a later one fail. As nothing was added, the counts are still 0 and the next round
    // begins again with the list.
    for (int n = 1; n <= 3; ++n) {
        mapi::test::ScopedAllocationFailure failure(n);
        const HRESULT hr = array.Add(4, data, kBinaryCopied);
        if (FAILED(hr)) {
            EXPECT_EQ(hr, MAPI_E_NOT_ENOUGH_MEMORY);
        }
    }
    EXPECT_EQ(array.Count(), array.OwnedCount());
}

TEST_F(MapiBufferPtrTest, BinaryArrayCopiesALists) {
    BYTE one[] = {1};
    BYTE two[] = {2, 2};
    SBinary entries[] = {{1, one}, {2, two}};
    const SBinaryArray source{2, entries};
    MapiBinaryArray array;
    ASSERT_EQ(array.CopyFrom(&source, kBinaryCopied), S_OK);
    ASSERT_EQ(array.Count(), 2u);
    EXPECT_NE(array[1].lpb, two);
    EXPECT_EQ(array[1].lpb[1], 2);
    // The copies from the first call are freed by the Clear inside CopyFrom; by reference, the
    // entries point at the source's own bytes.
    ASSERT_EQ(array.CopyFrom(&source, kBinaryByReference), S_OK);
    EXPECT_EQ(array[1].lpb, two);
    EXPECT_EQ(array.OwnedCount(), 0u);
    ASSERT_EQ(array.CopyFrom(nullptr, kBinaryCopied), S_OK);
    EXPECT_EQ(array.Count(), 0u);
}

}  // namespace
}  // namespace sorvan
