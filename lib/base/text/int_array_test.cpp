/*
 * Exercises IntArray, a growable array of 32-bit integers whose At hands out a writable entry and
 * extends the count to reach it. The first three tests pin exact counts, capacities and values for
 * growth, refusal and resizing, and within a test the later steps build on the state the earlier
 * ones left. The last test runs random calls against a std::vector kept to the same rules and
 * compares the two.
 */
#include "lib/base/text/int_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/win32/error.h"

namespace sorvan {
namespace {

TEST(IntArrayTest, AtGrowsInStepsOf16AndZeroFills) {
    IntArray array;
    EXPECT_EQ(array.Count(), 0);
    std::int32_t* entry = array.At(0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(*entry, 0);
    *entry = 11;
    EXPECT_EQ(array.Count(), 1);
    EXPECT_EQ(array.Capacity(), 16);

    *array.At(16) = 22;
    // Index 16 needs 17 entries, which round up to a capacity of 32; the skipped entries 1 to 15
    // must read zero.
    EXPECT_EQ(array.Count(), 17);
    EXPECT_EQ(array.Capacity(), 32);
    for (std::int32_t i = 1; i < 16; ++i) {
        EXPECT_EQ(array.Values()[i], 0) << i;
    }
    EXPECT_EQ(array.Values()[0], 11);
    EXPECT_EQ(array.Values()[16], 22);

    // An index below the count neither grows nor changes the count.
    EXPECT_EQ(array.At(3), array.Values() + 3);
    EXPECT_EQ(array.Count(), 17);
    EXPECT_EQ(*array.At(47), 0);
    EXPECT_EQ(array.Capacity(), 48);
    EXPECT_EQ(array.Count(), 48);
}

TEST(IntArrayTest, RefusesIndexesItCannotHold) {
    IntArray array;
    *array.At(2) = 5;
    // INT32_MAX - 15 is 2147483632, so 2147483633 entries are needed; rounded up to a multiple of
    // 16 that is 2147483648, one more than an int32 holds.
    for (const std::int32_t index : {-1, -16, INT32_MIN, INT32_MAX, INT32_MAX - 15}) {
        // Cleared for each index, so an error code left by the previous round cannot satisfy the
        // check.
        SetLastError(0);
        EXPECT_EQ(array.At(index), nullptr) << index;
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    }
    EXPECT_EQ(array.Count(), 3);
    EXPECT_EQ(array.Values()[2], 5);
    EXPECT_FALSE(array.Resize(-1));
    EXPECT_FALSE(array.Reserve(-1));
    EXPECT_EQ(array.Count(), 3);
}

TEST(IntArrayTest, ReserveAndResize) {
    IntArray array;
    for (std::int32_t i = 0; i < 20; ++i) {
        *array.At(i) = i + 100;
    }
    ASSERT_TRUE(array.Reserve(64));
    EXPECT_EQ(array.Count(), 20);
    EXPECT_EQ(array.Values()[19], 119);

    // Below the count the values past the capacity go, and the count with them.
    ASSERT_TRUE(array.Reserve(8));
    EXPECT_EQ(array.Count(), 8);
    EXPECT_EQ(array.Values()[7], 107);
    EXPECT_EQ(*array.At(9), 0) << "entries past the count read zero";
    EXPECT_EQ(array.Count(), 10);

    // Entry 7 still holds 107 at this point, so reaching it again after the cut to 5 shows whether
    // dropped entries were zeroed.
    ASSERT_TRUE(array.Resize(5));
    EXPECT_EQ(array.Count(), 5);
    EXPECT_EQ(array.Capacity(), 16);
    EXPECT_EQ(*array.At(7), 0) << "a shrunk entry must not come back";

    ASSERT_TRUE(array.Resize(33));
    EXPECT_EQ(array.Capacity(), 48);
    EXPECT_EQ(array.Count(), 33);
    EXPECT_EQ(array.Values()[4], 104);
    EXPECT_EQ(array.Values()[32], 0);

    ASSERT_TRUE(array.Reserve(0));
    EXPECT_EQ(array.Values(), nullptr);
    EXPECT_EQ(array.Count(), 0);
    // With the storage gone, At has to allocate again and start from zero.
    EXPECT_EQ(*array.At(0), 0);

    ASSERT_TRUE(array.Resize(0));
    EXPECT_EQ(array.Values(), nullptr);
    EXPECT_EQ(array.Count(), 0);
}

TEST(IntArrayTest, RandomOperationsMatchAVector) {
    // The standard fixes the output of mt19937 for a given seed, so a failing step can be
    // replayed.
    const unsigned seed = 104;
    std::mt19937 random(seed);
    IntArray array;
    std::vector<std::int32_t> model;
    for (int step = 0; step < 20000; ++step) {
        const unsigned operation = random() % 10;
        if (operation < 7) {
            const auto index = static_cast<std::int32_t>(random() % 200);
            const auto value = static_cast<std::int32_t>(random());
            // At extends the count to index + 1 with zeros, so the model must grow the same way
            // before the two entries are compared.
            if (static_cast<std::size_t>(index) >= model.size()) {
                model.resize(static_cast<std::size_t>(index) + 1, 0);
            }
            std::int32_t* entry = array.At(index);
            ASSERT_NE(entry, nullptr);
            ASSERT_EQ(*entry, model[static_cast<std::size_t>(index)]) << "seed " << seed << " step " << step;
            *entry = value;
            model[static_cast<std::size_t>(index)] = value;
        } else if (operation < 9) {
            const auto n = static_cast<std::int32_t>(random() % 200);
            ASSERT_TRUE(array.Resize(n));
            model.resize(static_cast<std::size_t>(n), 0);
        } else {
            const auto capacity = static_cast<std::int32_t>(random() % 200);
            ASSERT_TRUE(array.Reserve(capacity));
            // Unlike Resize, Reserve changes the count only when the capacity falls below it.
            if (static_cast<std::size_t>(capacity) < model.size()) {
                model.resize(static_cast<std::size_t>(capacity));
            }
        }
        ASSERT_EQ(static_cast<std::size_t>(array.Count()), model.size())
            << "seed " << seed << " step " << step;
        ASSERT_GE(array.Capacity(), array.Count());
    }
    // The steps compared just the entry they touched; this catches damage to the others.
    for (std::size_t i = 0; i < model.size(); ++i) {
        EXPECT_EQ(array.Values()[i], model[i]) << i;
    }
}

}  // namespace
}  // namespace sorvan
