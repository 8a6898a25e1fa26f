#include "mapi/values/uid_array.h"

#include <gtest/gtest.h>

#include <vector>

#include "mapi/values/ca_exception.h"

namespace sorvan {
namespace {

using Uids = std::vector<std::uint32_t>;

TEST(UidArrayTest, ReversedFlagTurnsLogicalIndexesAround) {
    UidArray uids;
    for (const std::uint32_t uid : {4u, 9u, 11u}) {
        uids.Add(uid);
    }
    EXPECT_EQ(uids.Logical(), (Uids{4, 9, 11}));
    EXPECT_EQ(uids.GetAt(0), 4u);
    uids.ToggleReversed();
    EXPECT_TRUE(uids.Reversed());
    EXPECT_EQ(uids.GetAt(0), 11u);
    EXPECT_EQ(uids.GetAt(2), 4u);
    EXPECT_EQ(uids.Logical(), (Uids{11, 9, 4}));
    EXPECT_EQ(uids.Stored(), (Uids{4, 9, 11}));
    uids.Truncate(2);
    EXPECT_EQ(uids.Logical(), (Uids{9, 4}));
    uids.RemoveAll();
    EXPECT_TRUE(uids.Empty());
    EXPECT_TRUE(uids.Reversed());
}

TEST(UidArrayTest, IndexOutsideTheArrayThrowsInvalidArgument) {
    UidArray uids;
    for (const bool reversed : {false, true}) {
        uids.SetReversed(reversed);
        try {
            (void)uids.GetAt(0);
            ADD_FAILURE() << "no exception";
        } catch (const CAException& e) {
            EXPECT_EQ(e.Code(), E_INVALIDARG);
        }
    }
    uids.Add(1);
    EXPECT_THROW((void)uids.GetAt(1), CAException);
    EXPECT_THROW((void)uids.GetAt(static_cast<std::size_t>(-1)), CAException);
}

}  // namespace
}  // namespace sorvan
