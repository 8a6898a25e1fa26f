/*
 * Checks the scaling arithmetic against exact values, and the functions that draw random numbers
 * by their bounds, spread and format, since single draws cannot be foretold. The calls to
 * FailNextRandS are there to bring Random31 onto its fallback path.
 */
#include "lib/base/text/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/random.h"

namespace sorvan {
namespace {

TEST(ScaleToRangeTest, MapsThe31BitRangeOntoTheEnds) {
    struct Case {
        std::uint32_t a;
        std::uint32_t b;
        std::uint32_t r;
        std::uint32_t expected;
    };
    // For 0..9 the width is 10: r = 0x40000000 is half of 2^31 and gives 5, while one less falls
    // just short of 5 and is truncated to 4. Over the full range the width is 2^32, so the offset
    // is 2 * r and the largest r gives 0xFFFFFFFE.
    const Case cases[] = {
        {5, 5, 0, 5},
        {5, 5, 0x7FFFFFFF, 5},
        {0, 9, 0, 0},
        {0, 9, 0x7FFFFFFF, 9},
        {0, 9, 0x40000000, 5},  // half way
        {0, 9, 0x3FFFFFFF, 4},
        {10, 20, 0x7FFFFFFF, 20},
        {20, 10, 0x7FFFFFFF, 20},  // ends in either order
        {20, 10, 0, 10},
        {0, 0xFFFFFFFF, 0x40000000, 0x80000000},  // the full range does not wrap to a width of 0
        {0, 0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFE},
        {0x80000000, 0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF},
        {3000, 40000, 0, 3000},
        {3000, 40000, 0x7FFFFFFF, 40000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScaleToRange(c.a, c.b, c.r), c.expected) << c.a << ".." << c.b << " r=" << c.r;
    }
}

TEST(RandomInRangeTest, StaysInRangeAndCoversIt) {
    int buckets[10] = {};
    for (int i = 0; i < 10000; ++i) {
        const std::uint32_t value = RandomInRange(0, 9);
        // This must be an ASSERT, as the value is the index into buckets on the next line.
        ASSERT_LE(value, 9u);
        ++buckets[value];
    }
    // 1000 expected per bucket, standard deviation 30: these bounds are never reached by chance.
    for (int bucket : buckets) {
        EXPECT_GT(bucket, 700);
        EXPECT_LT(bucket, 1300);
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(RandomInRange(42, 42), 42u);
    }
    bool upperHalf = false;
    for (int i = 0; i < 64 && !upperHalf; ++i) {
        // A width wrapped to 0 would make every result 0. With a correct one, 64 draws all below
        // the middle have a chance of 2^-64.
        upperHalf = RandomInRange(0, 0xFFFFFFFF) >= 0x80000000u;
    }
    EXPECT_TRUE(upperHalf);
}

TEST(RandomInRangeTest, FallsBackToThePlainGeneratorWithin31Bits) {
    win32::test::FailNextRandS(1000);
    bool wide = false;
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t r = Random31();
        ASSERT_LE(r, 0x3FFFFFFFu) << "two 15-bit draws make at most 30 bits";
        // One 15-bit draw cannot exceed 0x7FFF, so a larger value shows that the shifted first
        // draw takes part.
        wide = wide || r > 0x7FFF;
    }
    EXPECT_TRUE(wide);
    win32::test::FailNextRandS(1000);
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t value = RandomInRange(100, 199);
        ASSERT_GE(value, 100u);
        ASSERT_LE(value, 199u);
    }
    win32::test::FailNextRandS(0);
}

TEST(RandomIdTest, WritesSixHexDigitsAndTheFixedTail) {
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        // 14 is the smallest size RandomId accepts; the array of 13 below is the largest it
        // refuses.
        char buffer[14];
        std::memset(buffer, '#', sizeof buffer);
        ASSERT_TRUE(RandomId(buffer, sizeof buffer));
        const std::string id = buffer;
        ASSERT_EQ(id.size(), 12u) << id;
        // The tail's lower-case 'a' is not in the set, so position 6 means exactly six upper-case
        // digits come first.
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), 6u) << id;
        EXPECT_EQ(id.substr(6), "aX1@en");
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 16u);

    char small[13];
    std::memset(small, '#', sizeof small);
    SetLastError(0);
    EXPECT_FALSE(RandomId(small, sizeof small));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The refused buffer has no terminator, so it is compared by its length, which also shows that
    // no byte changed.
    EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, '#'));
}

}  // namespace
}  // namespace sorvan
