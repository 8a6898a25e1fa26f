/*
 * Runs the property holder against an in-memory store whose folder can be told to fail or to drop
 * a value. The tests follow the result, the count and the held pointer through successful and
 * failing reads on one holder, so they also show that each read replaces what the last one left.
 * The fixture compares the number of live MAPI blocks before and after, which exposes a buffer the
 * holder did not free.
 */
#include "mapi/values/mapi_prop_ptr.h"

#include <gtest/gtest.h>

#include <string>

#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

// A holder declared in a test body is destroyed before TearDown runs, so its buffer must already
// be gone when the blocks are counted.
class MapiPropPtrTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        // Taken before the store exists, so the store's own blocks must be gone as well at the
        // end.
        before_ = mapi::test::LiveBlockCount();
        store_ = mapi::test::MemoryStore::Create();
        folder_ = store_->IpmSubtree();
    }
    void TearDown() override {
        // The store has to go before the count, or its blocks would be reported as leaked.
        store_->Release();
        EXPECT_EQ(mapi::test::LiveBlockCount(), before_);
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    mapi::test::MemoryStore* store_ = nullptr;
    mapi::test::MemoryFolder* folder_ = nullptr;

private:
    std::int64_t before_ = 0;
};

TEST_F(MapiPropPtrTest, AtAnswersErrorValuesOutsideTheValues) {
    MapiPropPtr props;
    EXPECT_EQ(props.Result(), MAPI_E_UNCONFIGURED);
    EXPECT_EQ(props.At(0).ulPropTag, PROP_TAG(PT_ERROR, 0));
    EXPECT_EQ(props.At(0).Value.err, MAPI_E_UNCONFIGURED);

    SizedSPropTagArray<2> tags{2, {PR_ENTRYID, PR_DISPLAY_NAME_W}};
    // Both properties exist on the folder, so the strict `missingIsError` reading still gives
    // S_OK.
    ASSERT_EQ(props.GetProps(tags.AsTagArray(), folder_, 0, true), S_OK);
    EXPECT_EQ(props.Count(), 2u);
    EXPECT_EQ(props.At(1).ulPropTag, PR_DISPLAY_NAME_W);
    // Index 2 is the first one past two values. The holder is no longer empty, so the error code
    // differs from the one above.
    EXPECT_EQ(props.At(2).ulPropTag, PROP_TAG(PT_ERROR, 0));
    EXPECT_EQ(props.At(2).Value.err, E_INVALIDARG);
}

TEST_F(MapiPropPtrTest, GetPropsChecksTheCountAndMissingValues) {
    MapiPropPtr props;
    SizedSPropTagArray<3> tags{3, {PR_ENTRYID, PR_SUBJECT_W, PR_DISPLAY_NAME_W}};

    // Two values for three tags: E_FAIL, nothing held.
    folder_->DropLastValue(true);
    EXPECT_EQ(props.GetProps(tags.AsTagArray(), folder_, 0, false), E_FAIL);
    EXPECT_EQ(props.Count(), 0u);
    EXPECT_EQ(props.Values(), nullptr);
    folder_->DropLastValue(false);

    // A missing value: kept as a warning, or refused when missing means failure.
    EXPECT_EQ(props.GetProps(tags.AsTagArray(), folder_, 0, true), MAPI_E_NOT_FOUND);
    EXPECT_EQ(props.Count(), 0u);
    ASSERT_EQ(props.GetProps(tags.AsTagArray(), folder_, 0, false), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(props.Count(), 3u);
    // The error value keeps the identifier of the tag asked for and sits at that tag's position.
    EXPECT_EQ(props.At(1).ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_SUBJECT_W)));

    props.DropErrors();
    ASSERT_EQ(props.Count(), 2u);
    // The error stood at index 1, so the display name moves from index 2 to index 1.
    EXPECT_EQ(props.At(0).ulPropTag, PR_ENTRYID);
    EXPECT_EQ(props.At(1).ulPropTag, PR_DISPLAY_NAME_W);

    folder_->FailGetProps(MAPI_E_NO_ACCESS);
    // Two values were still held from the read above. The failing call must drop them and record
    // its own error.
    EXPECT_EQ(props.GetProps(nullptr, folder_, 0, false), MAPI_E_NO_ACCESS);
    EXPECT_EQ(props.Result(), MAPI_E_NO_ACCESS);
    EXPECT_EQ(props.Values(), nullptr);
    folder_->FailGetProps(S_OK);

    // All of them.
    ASSERT_EQ(props.GetProps(nullptr, folder_, 0, true), S_OK);
    EXPECT_EQ(props.Count(), 3u);
    props.Reset();
    EXPECT_EQ(props.Result(), MAPI_E_UNCONFIGURED);
}

TEST_F(MapiPropPtrTest, GetOnePropReadsOneValue) {
    MapiPropPtr props;
    ASSERT_EQ(props.GetOneProp(PR_DISPLAY_NAME_W, folder_), S_OK);
    EXPECT_EQ(props.Count(), 1u);
    EXPECT_EQ(std::u16string(props.At(0).Value.lpszW), u"Top");
    // The failed read also discards the display name read just before.
    EXPECT_EQ(props.GetOneProp(PR_SUBJECT_W, folder_), MAPI_E_NOT_FOUND);
    EXPECT_EQ(props.Count(), 0u);
}

}  // namespace
}  // namespace sorvan
