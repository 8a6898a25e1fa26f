#include "platform/win32/random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace {

TEST(RandSTest, DrawsVaryingFullWidthValues) {
    std::set<unsigned int> seen;
    bool highBitSeen = false;
    for (int i = 0; i < 64; ++i) {
        unsigned int value = 1;
        ASSERT_EQ(rand_s(&value), 0);
        seen.insert(value);
        highBitSeen = highBitSeen || (value & 0x80000000u) != 0;
    }
    // 64 draws of 32 bits: a repeat or a missing top bit would mean a broken source.
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_TRUE(highBitSeen);
}

TEST(RandSTest, FailuresStoreZero) {
    EXPECT_EQ(rand_s(nullptr), EINVAL);
    win32::test::FailNextRandS(2);
    unsigned int value = 7;
    EXPECT_NE(rand_s(&value), 0);
    EXPECT_EQ(value, 0u);
    value = 7;
    EXPECT_NE(rand_s(&value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(rand_s(&value), 0);
}

}  // namespace
