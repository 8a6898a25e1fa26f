/*
 * Tests the CRC-32 at two levels. Through Crc32Update it checks known values, piecewise use,
 * refused arguments, other masks and agreement with zlib on random data. Below that it calls the
 * table and folding paths directly and requires the same register from both, since Crc32Update
 * picks a path by itself and would not show which one ran. The random tests use fixed seeds and
 * trace them, so a failure can be repeated.
 */
#include "lib/base/codec/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/codec/crc32_paths.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

std::uint32_t Crc32Of(const std::string& text) {
    return Crc32Update(text.data(), static_cast<std::int32_t>(text.size()), 0, kCrc32Mask);
}

TEST(Crc32Test, KnownChecksums) {
    struct Case {
        std::string input;
        std::uint32_t expected;
    };
    // The mask starts the register at all ones, which is why even 32 zero bytes give a non-zero
    // checksum.
    const Case cases[] = {
        {"", 0},
        {"123456789", 0xCBF43926},
        {"abc", 0x352441C2},
        {"a", 0xE8B7BE43},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
        {std::string(32, '\0'), 0x190A55AD},
        {std::string(32, '\xFF'), 0xFF6CAB0B},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Crc32Of(c.input), c.expected) << '"' << c.input << '"';
    }
}

TEST(Crc32Test, PiecewiseEqualsWhole) {
    const std::uint32_t first = Crc32Update("a", 1, 0, kCrc32Mask);
    EXPECT_EQ(Crc32Update("bc", 2, first, kCrc32Mask), Crc32Of("abc"));
}

TEST(Crc32Test, EmptyOrRefusedInputLeavesCrcUnchanged) {
    EXPECT_EQ(Crc32Update("abc", 0, 0x12345678, kCrc32Mask), 0x12345678u);
    // Null is accepted when the length is 0; only null with a positive length is refused.
    EXPECT_EQ(Crc32Update(nullptr, 0, 0x12345678, kCrc32Mask), 0x12345678u);

    SetLastError(0);
    EXPECT_EQ(Crc32Update("abc", -1, 0x12345678, kCrc32Mask), 0x12345678u);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    // Cleared again, or the error left by the negative length would satisfy the next check.
    SetLastError(0);
    EXPECT_EQ(Crc32Update(nullptr, 3, 0x12345678, kCrc32Mask), 0x12345678u);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

TEST(Crc32Test, OtherMasksFollowTheDefinition) {
    // Without the mask the register runs unconditioned: zero bytes from zero stay zero.
    EXPECT_EQ(Crc32Update("\0\0\0\0", 4, 0, 0), 0u);
    // A crc of 0xFFFFFFFF with mask 0 loads the same register as crc 0 with the standard mask.
    // Only the final inversion is missing, and the next line applies it.
    const std::uint32_t unmasked = Crc32Update("abc", 3, 0xFFFFFFFF, 0);
    EXPECT_EQ(unmasked ^ 0xFFFFFFFF, Crc32Of("abc"));
}

// zlib's crc32 as the reference, over random buffers at every alignment, fed in random pieces.
TEST(Crc32Test, MatchesZlibOnRandomBuffersInRandomPieces) {
    const std::uint32_t seed = 20240601;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // Room for the largest size, 65535, at the largest offset, 7.
    std::vector<unsigned char> buffer(70000);
    for (int round = 0; round < 300; ++round) {
        // The first 100 rounds stay under 64 bytes, where the table path and the single-lane fold
        // do the work. Size 0 can occur: the loop below is then skipped and both sides are 0.
        const std::size_t size = round < 100 ? rng() % 64 : rng() % 65536;
        const std::size_t offset = rng() % 8;
        for (std::size_t k = 0; k < size; ++k) {
            buffer[offset + k] = static_cast<unsigned char>(rng());
        }
        const unsigned char* data = buffer.data() + offset;
        const auto expected = static_cast<std::uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
        std::uint32_t crc = 0;
        for (std::size_t done = 0; done < size;) {
            // Pieces of 1 to 300 bytes fall on both sides of the 16, 64 and 256 byte switch-overs,
            // so one checksum may pass through several paths.
            const std::size_t piece = std::min<std::size_t>(size - done, 1 + rng() % 300);
            crc = Crc32Update(data + done, static_cast<std::int32_t>(piece), crc, kCrc32Mask);
            done += piece;
        }
        ASSERT_EQ(crc, expected) << "round " << round << ", size " << size;
        ASSERT_EQ(Crc32Update(data, static_cast<std::int32_t>(size), 0, kCrc32Mask), expected)
            << "round " << round << ", size " << size;
    }
}

// Each folding path this CPU runs against the table path they replace on large inputs: random
// lengths up to 1 MiB (and the short ones around the switch-overs), at every offset from a
// 64-byte boundary, from random registers.
TEST(Crc32Test, FoldingMatchesTablesAtEveryAlignment) {
    using crc32_paths::FoldWidth;
    std::vector<FoldWidth> widths;
    for (const FoldWidth width : {FoldWidth::k128, FoldWidth::k512}) {
        // Relies on the enumerators being ordered from narrowest to widest. A width above
        // BestFold() would run instructions this machine does not support.
        if (width <= crc32_paths::BestFold()) {
            widths.push_back(width);
        }
    }
    // With no width to try, the loops below would pass without comparing anything.
    if (widths.empty()) {
        GTEST_SKIP() << "no carry-less multiply on this CPU";
    }
    const std::uint32_t seed = 20261212;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr std::size_t kMaxLength = std::size_t{1} << 20;
    // The 128 spare bytes cover up to 63 lost to aligning the base and an offset of up to 63, 126
    // together.
    std::vector<unsigned char> storage(kMaxLength + 128);
    for (unsigned char& b : storage) {
        b = static_cast<unsigned char>(rng());
    }
    // An aligned base, so the offset below is the offset from a 64-byte boundary.
    auto* const base = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<std::uintptr_t>(storage.data()) + 63) & ~std::uintptr_t{63});
    for (std::size_t offset = 0; offset < 64; ++offset) {
        const unsigned char* data = base + offset;
        // Lengths around each switch-over and its remainders. For the widest fold, 271 is one
        // 256-byte block and 15 bytes for the tables, 319 leaves three 16-byte blocks and 15
        // bytes, and 320 leaves one 64-byte step.
        std::vector<std::size_t> lengths = {0,   1,   15,  16,  17,  31,  32,  47,  48,  63,  64,
                                            65,  79,  80,  127, 128, 129, 191, 192, 255, 256, 257,
                                            271, 319, 320, 511, 512, 513, 575, 767, 768};
        lengths.push_back(rng() % 4096);
        lengths.push_back(rng() % (kMaxLength + 1));
        // The full 1 MiB, and a length 1 to 64 bytes short of it, are added at offsets 0, 16, 32
        // and 48.
        if (offset % 16 == 0) {
            lengths.push_back(kMaxLength);
            lengths.push_back(kMaxLength - 1 - rng() % 64);
        }
        for (const std::size_t length : lengths) {
            // Both paths take the bare register, so any value is valid here; it stands for a
            // checksum continued from earlier data.
            const std::uint32_t reg = rng();
            const std::uint32_t expected = crc32_paths::TableUpdate(data, length, reg);
            for (const FoldWidth width : widths) {
                ASSERT_EQ(crc32_paths::FoldUpdate(data, length, reg, width), expected)
                    << "width " << static_cast<int>(width) << ", offset " << offset << ", length " << length
                    << ", register " << reg;
            }
        }
    }
}

}  // namespace
}  // namespace sorvan
