/*
 * Checks the allocator through its public functions and its test hooks: chained lifetime, the fill
 * pattern, injected failure and argument checks. Lifetime is judged by the change in the
 * process-wide live block count, so a test that reads it must not overlap with other allocations.
 */
#include "platform/mapi/mapi_allocation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/mapi/mapi_errors.h"

namespace {

using mapi::test::LiveBlockCount;

TEST(MapiAllocationTest, FreeingTheRootFreesEveryChainedBlock) {
    const std::int64_t before = LiveBlockCount();
    void* root = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(40, &root), S_OK);
    void* more = nullptr;
    ASSERT_EQ(MAPIAllocateMore(10, root, &more), S_OK);
    // Chaining to a chained block chains to its root.
    void* deeper = nullptr;
    // A request for 0 bytes still makes a block with its own header, which is why the count below
    // rises by three.
    ASSERT_EQ(MAPIAllocateMore(0, more, &deeper), S_OK);
    EXPECT_EQ(LiveBlockCount(), before + 3);
    // Writes the full requested sizes, so a block that was too short would show under a memory
    // checker or as a damaged header.
    std::memset(root, 1, 40);
    std::memset(more, 2, 10);

    // A chained block goes with its root only.
    EXPECT_EQ(MAPIFreeBuffer(more), static_cast<ULONG>(S_OK));
    EXPECT_EQ(LiveBlockCount(), before + 3);
    EXPECT_EQ(MAPIFreeBuffer(root), static_cast<ULONG>(S_OK));
    EXPECT_EQ(LiveBlockCount(), before);
    EXPECT_EQ(MAPIFreeBuffer(nullptr), static_cast<ULONG>(S_OK));
}

TEST(MapiAllocationTest, BlocksAreNotZeroFilled) {
    void* block = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(4, &block), S_OK);
    EXPECT_EQ(static_cast<unsigned char*>(block)[0], 0xA5);
    MAPIFreeBuffer(block);
}

TEST(MapiAllocationTest, TheNthAllocationFails) {
    const std::int64_t before = LiveBlockCount();
    // Counts from here: the root below is attempt 1 and succeeds, the first chained block is
    // attempt 2 and fails. The destructor cancels the request if an assertion leaves the test
    // early.
    mapi::test::ScopedAllocationFailure failure(2);
    void* first = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(8, &first), S_OK);
    // Starts as non-null, so the null seen afterwards must have been written by the failing call.
    void* second = reinterpret_cast<void*>(1);
    EXPECT_EQ(MAPIAllocateMore(8, first, &second), MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(second, nullptr);
    // One failure only.
    void* third = nullptr;
    EXPECT_EQ(MAPIAllocateMore(8, first, &third), S_OK);
    MAPIFreeBuffer(first);
    EXPECT_EQ(LiveBlockCount(), before);
}

TEST(MapiAllocationTest, RefusesMissingArguments) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(MAPIAllocateMore(8, nullptr, &out), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(MAPIAllocateBuffer(8, nullptr), MAPI_E_INVALID_PARAMETER);
}

}  // namespace
