/*
 * Exercises the MAPI and private-heap allocation helpers against in-memory MAPI routines. The
 * fixture installs those routines before each test and afterwards compares the live block count
 * with its starting value, so a block left behind fails the test even where the body checks
 * nothing. Failures are injected to reach the error paths, and captured log lines confirm what was
 * reported. Tests that uninstall the routines put them back before they need to allocate or free
 * again.
 */
#include "mapi/values/provider_allocation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/base/testing/log_capture.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

class MapiAllocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        before_ = mapi::test::LiveBlockCount();
    }
    void TearDown() override {
        // This is the check behind the tests that only free a root: a chained block that outlived
        // its root would show up here as a difference.
        EXPECT_EQ(mapi::test::LiveBlockCount(), before_);
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

private:
    std::int64_t before_ = 0;
};

TEST_F(MapiAllocationTest, AllocatesZeroFilledBlocksChainedToTheParent) {
    void* root = nullptr;
    ASSERT_EQ(PrivMAPIAllocate(16, &root, nullptr), S_OK);
    // The explicit length makes the comparison cover all 16 bytes; a plain C string would stop at
    // the first zero.
    EXPECT_EQ(std::string(static_cast<char*>(root), 16), std::string(16, '\0'));
    void* more = nullptr;
    ASSERT_EQ(PrivMAPIAllocate(8, &more, root), S_OK);
    EXPECT_EQ(std::string(static_cast<char*>(more), 8), std::string(8, '\0'));
    MAPIFreeBufferAndNull(&root);
    EXPECT_EQ(root, nullptr);
}

TEST_F(MapiAllocationTest, FailuresAreLoggedAndReturned) {
    testing::ScopedLogCapture capture;
    // A non-null start value proves that the failing call itself writes null.
    void* block = reinterpret_cast<void*>(1);
    {
        // The inner scope ends the injected failure before the next root is allocated, which has
        // to succeed.
        mapi::test::ScopedAllocationFailure failure(1);
        EXPECT_EQ(PrivMAPIAllocate(16, &block, nullptr), MAPI_E_NOT_ENOUGH_MEMORY);
    }
    EXPECT_EQ(block, nullptr);
    void* root = nullptr;
    ASSERT_EQ(PrivMAPIAllocate(16, &root, nullptr), S_OK);
    {
        mapi::test::ScopedAllocationFailure failure(1);
        EXPECT_EQ(PrivMAPIAllocate(16, &block, root), MAPI_E_NOT_ENOUGH_MEMORY);
    }
    // Must come before the routines are uninstalled; without a free routine the call would leave
    // the block alive.
    MAPIFreeBufferAndNull(&root);
    InstallMapiAllocators(nullptr, nullptr, nullptr);
    EXPECT_EQ(PrivMAPIAllocate(16, &block, nullptr), MAPI_E_NO_SUPPORT);
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);

    const auto lines = capture.Lines();
    // Each of the three failed calls logs one line, in call order, and the successful allocation
    // in between logs none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "PrivMAPIAllocate: allocate buffer failed: 8007000E (MAPI_E_NOT_ENOUGH_MEMORY)");
    EXPECT_EQ(lines[1].text, "PrivMAPIAllocate: allocate more failed: 8007000E (MAPI_E_NOT_ENOUGH_MEMORY)");
    EXPECT_EQ(lines[2].text, "PrivMAPIAllocate: failed - no methods");
    EXPECT_EQ(lines[0].level, kLogError);
}

TEST_F(MapiAllocationTest, FreeAndNullNeedsAnInstalledRoutine) {
    void* block = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(4, &block), S_OK);
    InstallMapiAllocators(nullptr, nullptr, nullptr);
    // A second copy of the pointer, so the test can tell that the refused free left the value
    // untouched.
    void* kept = block;
    MAPIFreeBufferAndNull(&kept);
    EXPECT_EQ(kept, block);
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    MAPIFreeBufferAndNull(&kept);
    EXPECT_EQ(kept, nullptr);
    MAPIFreeBufferAndNull(&kept);
}

TEST_F(MapiAllocationTest, ChainWithoutParentFreesItsRootUnlessReleased) {
    {
        // The first block becomes the root and the second is chained to it, so leaving the scope
        // frees both with one call.
        MapiBlockChain chain(nullptr);
        void* first = nullptr;
        void* second = nullptr;
        ASSERT_EQ(chain.Allocate(8, &first), S_OK);
        ASSERT_EQ(chain.Allocate(8, &second), S_OK);
        EXPECT_EQ(chain.Anchor(), first);
    }
    void* kept = nullptr;
    {
        MapiBlockChain chain(nullptr);
        ASSERT_EQ(chain.Allocate(8, &kept), S_OK);
        void* more = nullptr;
        ASSERT_EQ(chain.Allocate(8, &more), S_OK);
        // After this the destructor finds no root, so `kept` outlives the chain and the direct
        // free below releases it together with `more`.
        chain.Release();
    }
    EXPECT_EQ(MAPIFreeBuffer(kept), static_cast<ULONG>(S_OK));

    void* parent = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
    {
        // With a parent the chain never sets a root of its own. Its destructor frees nothing, and
        // `more` goes when the parent is freed.
        MapiBlockChain chain(parent);
        void* more = nullptr;
        ASSERT_EQ(chain.Allocate(8, &more), S_OK);
        EXPECT_EQ(chain.Anchor(), parent);
    }
    MAPIFreeBuffer(parent);
}

TEST_F(MapiAllocationTest, PrivateHeapBlocks) {
    // The count is shared by the whole process, so the test compares against a baseline rather
    // than zero.
    const std::int64_t before = testing::PrivateHeapLiveBlocks();
    void* block = nullptr;
    ASSERT_EQ(HeapAllocBlock(32, &block), S_OK);
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), before + 1);
    HeapFreeBlock(&block);
    EXPECT_EQ(block, nullptr);
    // The pointer is already null, so this second call must not lower the count again.
    HeapFreeBlock(&block);
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), before);
    testing::FailNthHeapAllocation(1);
    EXPECT_EQ(HeapAllocBlock(32, &block), E_OUTOFMEMORY);
    EXPECT_EQ(block, nullptr);
}

TEST_F(MapiAllocationTest, CountedBlobHoldsItsLengthThenItsBytes) {
    const std::int64_t before = testing::PrivateHeapLiveBlocks();
    // The zero in second place would end a string-style copy early; comparing all five bytes shows
    // that the length governs the copy.
    const BYTE key[5] = {1, 0, 0xFF, 13, 7};
    void* block = nullptr;
    ASSERT_EQ(AllocCountedBlob(sizeof(key), key, &block), S_OK);
    std::uint32_t length = 0;
    std::memcpy(&length, block, sizeof(length));
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::memcmp(static_cast<BYTE*>(block) + 4, key, sizeof(key)), 0);
    HeapFreeBlock(&block);
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), before);

    // The size exceeds the 0xFFFFFFFB limit and is refused before `key` is read, so the five-byte
    // array is not overrun.
    EXPECT_EQ(AllocCountedBlob(0xFFFFFFFFu, key, &block), E_INVALIDARG);
    EXPECT_EQ(AllocCountedBlob(3, nullptr, &block), E_INVALIDARG);
    EXPECT_EQ(AllocCountedBlob(1, key, nullptr), E_INVALIDARG);
    // The next heap attempt is the blob's own block, so HeapAllocBlock's result comes back
    // unchanged and the live count stays at the baseline.
    testing::FailNthHeapAllocation(1);
    EXPECT_EQ(AllocCountedBlob(sizeof(key), key, &block), E_OUTOFMEMORY);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), before);
}

TEST_F(MapiAllocationTest, TrackedReferencesReachTheObject) {
    mapi::test::MemoryStream* stream = mapi::test::MemoryStream::Create();
    // The expected 2 and then 1 show that the new stream starts with one reference, which the
    // final Release gives up.
    EXPECT_EQ(AddRefTracked(stream, __FILE__, __LINE__), 2u);
    EXPECT_EQ(ReleaseTracked(stream, __FILE__, __LINE__), 1u);
    EXPECT_EQ(AddRefTracked(nullptr, __FILE__, __LINE__), 0u);
    EXPECT_EQ(ReleaseTracked(nullptr, __FILE__, __LINE__), 0u);
    stream->Release();
}

}  // namespace
}  // namespace sorvan
